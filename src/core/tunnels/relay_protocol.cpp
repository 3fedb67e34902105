// The relay protocol's writer and reader.
#include "core/tunnels/relay_protocol.hpp"

#include "core/base/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace orvex::tunnels::orvex_tunnel {

// ---------------------------------------------------------------- writer

namespace {

// Writes the comma that precedes a member, so it may follow only something already in the object.
// That holds because open_message puts "type" first without a comma, and no writer has to track
// whether it is at the first member.
void key(std::string& out, std::string_view k) {
    out += ',';
    json::append_string(out, k);
    out += ':';
}

void text_member(std::string& out, std::string_view k, std::string_view v) {
    key(out, k);
    json::append_string(out, v);
}

// Leaves the object open: the members that follow go through key, and write_message adds the
// closing brace once, for all kinds.
void open_message(std::string& out, std::string_view type) {
    out += "{\"type\":";
    json::append_string(out, type);
}

void ids(std::string& out, std::string_view lease_id, std::string_view rid) {
    text_member(out, "lease_id", lease_id);
    text_member(out, "rid", rid);
}

}  // namespace

// The visitor picks the branch by the type of the alternative held. The last branch takes whatever
// the earlier ones did not name, which is RespError, so a new alternative of AgentOutbound needs a
// branch of its own before it.
std::string write_message(const AgentOutbound& message) {
    std::string out;
    std::visit(
        [&](const auto& m) {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Attach>) {
                open_message(out, "ATTACH");
                text_member(out, "agent_id", m.agent_id);
                key(out, "leases");
                // The tree is spliced in as JSON; through text_member it would arrive as one
                // quoted string.
                out += json::dump(m.leases);
                key(out, "capabilities");
                out += json::dump(m.capabilities);
            } else if constexpr (std::is_same_v<M, RespHeaders>) {
                open_message(out, "RESP_HEADERS");
                ids(out, m.lease_id, m.rid);
                key(out, "status");
                out += std::to_string(m.status);
                key(out, "headers");
                out += '[';
                // Headers go out as a list of two-item lists, not as an object, so that order and
                // repeated names survive: a name "a" with the values "1" and "2" gives
                // [["a","1"],["a","2"]].
                for (std::size_t i = 0; i < m.headers.size(); ++i) {
                    if (i > 0) out += ',';
                    out += '[';
                    json::append_string(out, m.headers[i].first);
                    out += ',';
                    json::append_string(out, m.headers[i].second);
                    out += ']';
                }
                out += ']';
            } else if constexpr (std::is_same_v<M, RespBody>) {
                // Body pieces are the large messages, so the room is taken in one go. The fixed
                // text (braces, keys, quotes, commas and the longer "false") comes to 70
                // characters, which the 80 covers. Ids that need escaping may exceed the estimate;
                // the string then grows as usual.
                out.reserve(m.chunk_b64.size() + m.lease_id.size() + m.rid.size() + 80);
                open_message(out, "RESP_BODY");
                ids(out, m.lease_id, m.rid);
                text_member(out, "chunk_b64", m.chunk_b64);
                key(out, "eof");
                out += m.eof ? "true" : "false";
            } else if constexpr (std::is_same_v<M, RespEnd>) {
                open_message(out, "RESP_END");
                ids(out, m.lease_id, m.rid);
            } else {
                open_message(out, "RESP_ERROR");
                ids(out, m.lease_id, m.rid);
                text_member(out, "code", m.code);
                text_member(out, "message", m.message);
            }
        },
        message);
    out += '}';
    return out;
}

// The trees are built here and moved into the Attach, which shares nothing with the configuration
// afterwards. The single lease is still wrapped in an array, as the "leases" member is a list.
Attach attach_message(const types::OrvexTunnelConfig& config, std::string agent_id) {
    json::Value target = json::Value::object();
    target["host"] = config.local_host;
    target["port"] = config.local_port;
    json::Value lease = json::Value::object();
    lease["lease_id"] = config.lease_id;
    lease["local_target"] = std::move(target);
    json::Value caps = json::Value::object();
    caps["max_body_chunk_bytes"] = max_body_chunk_bytes;
    caps["max_inflight"] = config.max_inflight;
    caps["streaming"] = true;
    caps["supports_cancel"] = true;
    return Attach{std::move(agent_id), json::Value::array({std::move(lease)}), std::move(caps)};
}

// ---------------------------------------------------------------- reader

namespace {

using record::ReadError;
using record::Status;

// Nesting of the frame's arrays and objects allowed (the frame's own value is level 1).
constexpr std::size_t max_nesting = 127;

// Line and column (both from 1, the column in bytes) of the byte at `offset`.
std::string position_suffix(std::string_view text, std::size_t offset) {
    // An offset past the end is taken as the place just after the last byte, which also keeps the
    // loop below within the text.
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return fmt::format(" at line {} column {}", line, offset - line_start + 1);
}

// The position of the value's last byte (where the reader stood when it judged it).
std::string end_suffix(std::string_view text) {
    // Trailing white space is passed over: an 11-byte object followed by a space and a line break
    // is reported at column 11. A text of nothing but white space falls back to offset 0.
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) end = 0;
    return position_suffix(text, end);
}

// The JSON reader's failure in the frame's form: "{what} at line {} column {}", which is
// the reader's own text but for the nesting bound.
std::string syntax_error(const json::ParseFailure& failure) {
    if (failure.fault == json::Fault::too_deep)
        return fmt::format("recursion limit exceeded at line {} column {}", failure.line, failure.column);
    return failure.message;
}

// The order must match kind_names: read_kind turns an index of that array into a Kind, and
// read_array turns a Kind back into an index for its error text.
enum class Kind : std::uint8_t { AttachAck, ReqHeaders, ReqBody, ReqEnd, Cancel };
constexpr std::array<std::string_view, 5> kind_names = {"ATTACH_ACK", "REQ_HEADERS", "REQ_BODY", "REQ_END", "CANCEL"};

// The comparison is exact, so "cancel" in lower case is an unknown variant. A value that is not a
// string is refused before its text is looked at.
std::expected<Kind, ReadError> read_kind(const json::Value& v) {
    if (!v.is_string()) return std::unexpected(record::type_error(v, "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == s) return static_cast<Kind>(i);
    return std::unexpected(record::unknown_variant(s, std::span<const std::string_view>(kind_names)));
}

// The type of the destination field selects the codec, so changing a field's type in a message
// struct also changes which JSON values it accepts.
template <class T>
Status read_value(const json::Value& v, T& out) {
    return record::Codec<T>::read(v, out, record::Context{});
}

// A null gives no list at all, while an empty array gives a list with no pairs. The pairs are
// gathered apart and moved to the output at the end, so a bad entry leaves the output as it was.
Status read_headers(const json::Value& v, std::optional<HeaderPairs>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_array()) return std::unexpected(record::type_error(v, "a sequence"));
    HeaderPairs pairs;
    pairs.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_array()) return std::unexpected(record::type_error(e, "a tuple of size 2"));
        // The length is checked before the items are indexed; a name alone or a third item is
        // refused.
        if (e.size() != 2) return std::unexpected(record::invalid_length(e.size(), "a tuple of size 2"));
        std::pair<std::string, std::string> p;
        if (auto st = read_value(e[0], p.first); !st) return st;
        if (auto st = read_value(e[1], p.second); !st) return st;
        pairs.push_back(std::move(p));
    }
    out = std::move(pairs);
    return {};
}

// One row of a kind's table: how to find a field and store it in the message. The required flag
// counts in the object form only, since the array form wants every position filled. The readers
// capture nothing, which lets them be plain function pointers.
template <class M>
struct FieldDef {
    std::string_view key;
    bool required;
    Status (*read)(const json::Value&, M&);
};

// Each inbound kind supplies its table by a specialisation. Row order matters: it is the order of
// the positions in the array form and the order in which missing fields are reported. The tables
// are static because the returned span only points at them.
template <class M>
std::span<const FieldDef<M>> field_defs();

// The one field is optional, so {"type":"ATTACH_ACK"} is accepted, yet ["ATTACH_ACK"] is refused
// for having 0 fields where 1 is expected.
template <>
std::span<const FieldDef<AttachAck>> field_defs() {
    static const FieldDef<AttachAck> defs[] = {
        {"agent_id", false, [](const json::Value& v, AttachAck& m) { return read_value(v, m.agent_id); }}};
    return defs;
}
template <>
std::span<const FieldDef<ReqHeaders>> field_defs() {
    // The headers are row 5 here and so item 6 of the array form, after the "type" at item 0.
    // Moving a row means moving the matching entry of kMessagePositions.
    static const FieldDef<ReqHeaders> defs[] = {
        {"lease_id", true, [](const json::Value& v, ReqHeaders& m) { return read_value(v, m.lease_id); }},
        {"rid", true, [](const json::Value& v, ReqHeaders& m) { return read_value(v, m.rid); }},
        {"method", false, [](const json::Value& v, ReqHeaders& m) { return read_value(v, m.method); }},
        {"path", false, [](const json::Value& v, ReqHeaders& m) { return read_value(v, m.path); }},
        {"query", false, [](const json::Value& v, ReqHeaders& m) { return read_value(v, m.query); }},
        {"headers", false, [](const json::Value& v, ReqHeaders& m) { return read_headers(v, m.headers); }},
        {"deadline_ms", false, [](const json::Value& v, ReqHeaders& m) { return read_value(v, m.deadline_ms); }}};
    return defs;
}
template <>
std::span<const FieldDef<ReqBody>> field_defs() {
    // Only REQ_HEADERS reads a lease id; this kind and the two below identify their request by
    // "rid" alone.
    static const FieldDef<ReqBody> defs[] = {
        {"rid", true, [](const json::Value& v, ReqBody& m) { return read_value(v, m.rid); }},
        {"chunk_b64", false, [](const json::Value& v, ReqBody& m) { return read_value(v, m.chunk_b64); }}};
    return defs;
}
template <>
std::span<const FieldDef<ReqEnd>> field_defs() {
    static const FieldDef<ReqEnd> defs[] = {
        {"rid", true, [](const json::Value& v, ReqEnd& m) { return read_value(v, m.rid); }}};
    return defs;
}
template <>
std::span<const FieldDef<Cancel>> field_defs() {
    static const FieldDef<Cancel> defs[] = {
        {"rid", true, [](const json::Value& v, Cancel& m) { return read_value(v, m.rid); }}};
    return defs;
}

std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// Object form: the members of the variant's fields, in key order; a field given twice
// is refused; then the required ones that are missing, in declaration order.
template <class M>
std::expected<RelayInbound, std::string> read_object(const json::Value& obj, const std::vector<json::DuplicateKey>& dups) {
    const auto defs = field_defs<M>();
    M out{};
    std::vector<bool> seen(defs.size(), false);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].key != k) continue;
            // The parsed object has one value per key, so repeats are looked up in the parser's
            // separate list. Depth 1 limits this to the frame's own members. The test runs only
            // for keys in this kind's table: a repeated "rid" fails a CANCEL, a repeated "path" in
            // it does not.
            const bool twice = std::any_of(dups.begin(), dups.end(), [&](const auto& d) { return d.depth == 1 && d.key == k; });
            if (twice) return std::unexpected(record::duplicate_field(k).message);
            seen[i] = true;
            // Errors about fields are passed on as the bare message, with no line and column.
            if (auto st = defs[i].read(it.value(), out); !st) return std::unexpected(std::move(st.error().message));
            break;
        }
    }
    // An optional field that was not seen keeps the empty value from the initialisation of the
    // message.
    for (std::size_t i = 0; i < defs.size(); ++i)
        if (!seen[i] && defs[i].required) return std::unexpected(record::missing_field(defs[i].key).message);
    return RelayInbound(std::move(out));
}

// Array form: the fields by position after the "type", every one of them present.
template <class M>
std::expected<RelayInbound, std::string> read_array(const json::Value& arr, Kind kind) {
    const auto defs = field_defs<M>();
    // The caller has refused an empty array already; without that, the subtraction would wrap
    // around.
    const std::size_t count = arr.size() - 1;
    M out{};
    // The fields present are read before their number is judged, so a value of the wrong type is
    // reported ahead of a wrong count.
    for (std::size_t i = 0; i < std::min(count, defs.size()); ++i)
        if (auto st = defs[i].read(arr[i + 1], out); !st) return std::unexpected(std::move(st.error().message));
    // For example, ["REQ_BODY","r1"] has 1 field against 2 rows, and the expected part reads
    // "struct variant RelayInbound::REQ_BODY with 2 elements".
    if (count < defs.size())
        return std::unexpected(record::invalid_length(count, fmt::format("struct variant RelayInbound::{} with {}",
                                                                          kind_names[static_cast<std::size_t>(kind)],
                                                                          elements(defs.size())))
                                   .message);
    // For example, ["CANCEL","r1","x"] has 2 fields against 1 row, and the expected part reads "1
    // element in sequence".
    if (count > defs.size())
        return std::unexpected(record::invalid_length(count, elements(defs.size()) + " in sequence").message);
    return RelayInbound(std::move(out));
}

// Turns the run-time kind into a compile-time type: the callback receives an empty tag and deduces
// the message type from it, so both forms share this one switch.
template <class F>
std::expected<RelayInbound, std::string> by_kind(Kind kind, F&& read) {
    switch (kind) {
        case Kind::AttachAck: return read(std::type_identity<AttachAck>{});
        case Kind::ReqHeaders: return read(std::type_identity<ReqHeaders>{});
        case Kind::ReqBody: return read(std::type_identity<ReqBody>{});
        case Kind::ReqEnd: return read(std::type_identity<ReqEnd>{});
        case Kind::Cancel: return read(std::type_identity<Cancel>{});
    }
    // Reached only by a value outside the enumerators, which read_kind does not produce.
    return std::unexpected(std::string("unknown variant"));
}

// What the reading of a message looks at: the members of every kind's fields (all of
// them texts or numbers but the headers, a list of pairs), or in array form the kind
// and the fields by position; nothing else of a frame is kept.
using json::keep_kind;
// Wraps a shape constant in a function, so that its address can stand beside &keep_kind in the
// tables below.
template <const json::Shape& S>
const json::Shape& ref() {
    return S;
}
constexpr json::ShapeRef kPairItems[] = {&keep_kind, &keep_kind};
constexpr json::Shape kHeaderPair{.whole = false, .arrays = true, .positions = kPairItems, .objects = false};
constexpr json::Shape kHeaders{.whole = false, .arrays = true, .items = &ref<kHeaderPair>, .objects = false};
// This must hold "type" and every key of the field_defs tables. A field added to a table but not
// here would be dropped in parsing and then look absent.
constexpr json::ShapeMember kMessageMembers[] = {
    {"type", &keep_kind},        {"agent_id", &keep_kind}, {"lease_id", &keep_kind}, {"rid", &keep_kind},
    {"method", &keep_kind},      {"path", &keep_kind},     {"query", &keep_kind},    {"headers", &ref<kHeaders>},
    {"deadline_ms", &keep_kind}, {"chunk_b64", &keep_kind}};
// (Position 6 is the headers of REQ_HEADERS, the longest kind; a later item is counted.)
constexpr json::ShapeRef kMessagePositions[] = {&keep_kind, &keep_kind, &keep_kind,   &keep_kind,
                                                &keep_kind, &keep_kind, &ref<kHeaders>, &keep_kind};
// One shape serves every kind, because the kind is not known until parsing is done. The eight
// positions are the "type" and the seven fields of REQ_HEADERS.
constexpr json::Shape kMessage{
    .whole = false, .arrays = true, .positions = kMessagePositions, .objects = true, .members = kMessageMembers};

}  // namespace

// Works in three steps: parse the text while noting repeated keys, settle the kind from "type",
// then let that kind's table read the fields.
std::expected<RelayInbound, std::string> read_message(std::string_view text) {
    json::ParseOptions options;
    options.max_depth = max_nesting;
    auto parsed = json::parse_tracking_duplicates(text, kMessage, options);
    if (!parsed) return std::unexpected(syntax_error(parsed.error()));
    const json::Value& v = parsed->value;
    const auto fail_here = [&](ReadError e) { return std::unexpected(e.message + end_suffix(text)); };

    if (v.is_object()) {
        // Checked before "type" is read, since the object holds a single value for it and one of
        // two kinds would otherwise be chosen silently.
        const bool type_twice = std::any_of(parsed->duplicate_keys.begin(), parsed->duplicate_keys.end(),
                                            [](const auto& d) { return d.depth == 1 && d.key == "type"; });
        if (type_twice) return fail_here(record::duplicate_field("type"));
        auto t = v.find("type");
        if (t == v.end()) return fail_here(record::missing_field("type"));
        auto kind = read_kind(*t);
        if (!kind) return fail_here(std::move(kind.error()));
        return by_kind(*kind, [&]<class M>(std::type_identity<M>) { return read_object<M>(v, parsed->duplicate_keys); });
    }
    if (v.is_array()) {
        // Guards both the access to the first item below and the subtraction in read_array.
        if (v.empty()) return fail_here(record::missing_field("type"));
        auto kind = read_kind(v[0]);
        if (!kind) return fail_here(std::move(kind.error()));
        return by_kind(*kind, [&]<class M>(std::type_identity<M>) { return read_array<M>(v, *kind); });
    }
    return fail_here(record::type_error(v, "internally tagged enum RelayInbound"));
}

}  // namespace orvex::tunnels::orvex_tunnel
