#include "core/trace_upload_scrub.hpp"

#include "core/base/interrupt.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <unicode/utf8.h>

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace orvex::trace_upload {

namespace {

using Clock = std::chrono::steady_clock;

// When a scrub must give up: its caller was interrupted (Ctrl-C) or its deadline passed.
// Looked at every `stride` steps.
class Stop {
public:
    static constexpr std::size_t stride = 4096;

    explicit Stop(ScrubDeadline deadline) : deadline_(deadline) {}

    // True once the scrub must give up; cheap between strides.
    bool at(std::size_t step) {
        if (stopped_) return true;
        if (step % stride != 0) return false;
        if (rt::interrupted() || (deadline_ && Clock::now() >= *deadline_)) stopped_ = true;
        return stopped_;
    }
    bool now() { return at(0); }

private:
    ScrubDeadline deadline_;
    bool stopped_ = false;
};

// ---------------------------------------------------------------- linear search

// The first place of `needle` in `hay` at or after `from`. glibc's memmem never costs
// the product of their lengths (the two-way algorithm for long needles, a bounded
// factor of the text for short ones), where std::string::find may.
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
    const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// `s` with each occurrence of `from` replaced by `to`, left to right, none overlapping.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to, Stop& stop) {
    if (from.empty()) return std::string(s);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = find_linear(s, from, 0); at != std::string_view::npos;
         at = find_linear(s, from, copied)) {
        if (stop.now()) break;
        out.append(s.substr(copied, at - copied));
        out.append(to);
        copied = at + from.size();
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

// The characters that end a URL written in a text (JSON strings, messages, markup).
bool ends_url(char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == ')' || c == '`';
}

// `s` without the query and fragment of every http(s) URL in it, in one pass.
std::string cut_url_queries(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::string_view rest = s.substr(i);
        const std::size_t scheme = rest.starts_with("http://") ? 7 : rest.starts_with("https://") ? 8 : 0;
        if (scheme == 0) {
            out += s[i++];
            continue;
        }
        std::size_t end = i + scheme;
        while (end < s.size() && !ends_url(s[end])) ++end;
        std::size_t cut = i + scheme;
        while (cut < end && s[cut] != '?' && s[cut] != '#') ++cut;
        out.append(s.substr(i, cut - i));
        i = end;
    }
    return out;
}

// ---------------------------------------------------------------- query values
//
// A server may echo the query of the URL it was asked for in many spellings: as sent,
// percent-decoded, percent-encoded once more or several times, inside a JSON string
// ("\u0026", "\/"), inside XML ("&amp;"), or one parameter alone. Each value of the
// presigned URL's query is looked for in the text with every escape undone once, then
// twice, and so on (at most `max_escape_depth` times), and removed wherever it stands:
// a value of at least `standalone_length` bytes anywhere, a shorter one (an expiry,
// "host") where it follows its own name ("name=value", "\"name\":\"value\"",
// "<name>value</name>"). All the spellings of all the values are looked for at once, in
// one pass over each layer (an Aho-Corasick automaton).

constexpr std::size_t standalone_length = 8;

void append_utf8(std::string& out, char32_t cp) {
    char bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(cp));
    out.append(bytes, static_cast<std::size_t>(n));
}

// A text with every escape undone once, and for each of its bytes the span of the
// original text it was read from. (Texts scrubbed are bounded far below 4 GiB.)
struct Unescaped {
    std::string bytes;
    std::vector<std::uint32_t> begin, end;  // of the original text's piece that gave bytes[i]
};

// `t` with every escape undone once; spans relative to `t`. False when stopped.
bool unescape(std::string_view t, Unescaped& u, Stop& stop) {
    u.bytes.clear();
    u.begin.clear();
    u.end.clear();
    u.bytes.reserve(t.size());
    u.begin.reserve(t.size());
    u.end.reserve(t.size());
    // The JSON reader's hexadecimal digits: four at `at` as a code unit, two as a byte.
    const auto hex4 = [&](std::size_t at) -> std::optional<char32_t> {
        std::uint32_t v = 0;
        if (at > t.size() || !json::detail::hex4(t.data() + at, t.data() + t.size(), v)) return std::nullopt;
        return static_cast<char32_t>(v);
    };
    const auto hex2 = [&](std::size_t at) -> int {
        if (at + 2 > t.size()) return -1;
        const int hi = json::detail::hex_digit(t[at]), lo = json::detail::hex_digit(t[at + 1]);
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    };
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}, {"&#x27;", '\''}};
    for (std::size_t i = 0; i < t.size();) {
        if (stop.at(i)) return false;
        const std::size_t start = i;
        const std::size_t before = u.bytes.size();
        const char c = t[i];
        if (const int byte = c == '%' ? hex2(i + 1) : -1; byte >= 0) {
            u.bytes += static_cast<char>(byte);
            i += 3;
        } else if (c == '\\' && i + 1 < t.size() && t[i + 1] == 'u' && hex4(i + 2)) {
            char32_t cp = *hex4(i + 2);
            i += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u') {
                if (auto low = hex4(i + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            append_utf8(u.bytes, cp);
        } else if (c == '\\' && i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '\\' || t[i + 1] == '"')) {
            u.bytes += t[i + 1];
            i += 2;
        } else {
            bool entity = false;
            if (c == '&') {
                for (const auto& [name, ch] : entities) {
                    if (t.substr(i).starts_with(name)) {
                        u.bytes += ch;
                        i += name.size();
                        entity = true;
                        break;
                    }
                }
            }
            if (!entity) {
                u.bytes += c;
                ++i;
            }
        }
        for (std::size_t k = before; k < u.bytes.size(); ++k) {
            u.begin.push_back(static_cast<std::uint32_t>(start));
            u.end.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return true;
}

// `s` with its percent escapes undone until none is left, in one pass. Undoing one
// escape never touches another (a "%" is no hex digit), so every order of undoing ends
// in the same text: the one that undoing the whole text again and again reaches. The
// output never holds an escape, so only its last three bytes can form a new one.
std::string percent_decode_fully(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        out += c;
        while (out.size() >= 3 && out[out.size() - 3] == '%') {
            const int hi = json::detail::hex_digit(out[out.size() - 2]), lo = json::detail::hex_digit(out.back());
            if (hi < 0 || lo < 0) break;
            out.resize(out.size() - 3);
            out += static_cast<char>(hi * 16 + lo);
        }
    }
    return out;
}

// The spellings, with escapes undone, of one piece of a query as it stands in the URL:
// as written, percent-decoded (once, and until nothing changes), form-decoded ("+" as a
// space) and form-encoded (a space as "+").
std::vector<std::string> spellings(std::string_view raw) {
    std::vector<std::string> out;
    const auto add = [&](std::string s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    add(std::string(raw));
    const std::string decoded = url::percent_decode(raw);
    add(decoded);
    std::string plus_as_space(raw);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    add(url::percent_decode(plus_as_space));
    std::string space_as_plus = decoded;
    std::replace(space_as_plus.begin(), space_as_plus.end(), ' ', '+');
    add(std::move(space_as_plus));
    add(percent_decode_fully(decoded));
    return out;
}

// Spans of the original text, to be removed.
class Marks {
public:
    void add(std::uint32_t from, std::uint32_t to) {
        if (from >= to) return;
        // Marks mostly come in order and overlapping (one echo after another).
        if (!spans_.empty() && from <= spans_.back().second && from >= spans_.back().first) {
            spans_.back().second = std::max(spans_.back().second, to);
            return;
        }
        spans_.emplace_back(from, to);
    }
    // Sorted, merged.
    void settle() {
        std::sort(spans_.begin(), spans_.end());
        std::size_t n = 0;
        for (const auto& s : spans_) {
            if (n > 0 && s.first <= spans_[n - 1].second)
                spans_[n - 1].second = std::max(spans_[n - 1].second, s.second);
            else
                spans_[n++] = s;
        }
        spans_.resize(n);
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans() const { return spans_; }
    // Whether [from, to) lies inside one span (after settle()).
    bool covers(std::uint32_t from, std::uint32_t to) const {
        auto it = std::upper_bound(spans_.begin(), spans_.end(), std::pair(from, std::numeric_limits<std::uint32_t>::max()));
        return it != spans_.begin() && std::prev(it)->second >= to;
    }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
};

// The edges of a trie: (node, byte) -> child, open addressing in two flat arrays, sized
// once for all the edges it will hold.
class EdgeTable {
public:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    void reserve(std::size_t edges) {
        std::size_t capacity = 16;
        while (capacity < 2 * edges) capacity *= 2;
        keys_.assign(capacity, empty);
        values_.assign(capacity, none);
        mask_ = capacity - 1;
    }
    std::uint32_t find(std::uint64_t key) const {
        for (std::size_t h = slot(key);; h = (h + 1) & mask_) {
            if (keys_[h] == key) return values_[h];
            if (keys_[h] == empty) return none;
        }
    }
    void insert(std::uint64_t key, std::uint32_t value) {
        std::size_t h = slot(key);
        while (keys_[h] != empty) h = (h + 1) & mask_;
        keys_[h] = key;
        values_[h] = value;
    }

private:
    static constexpr std::uint64_t empty = std::numeric_limits<std::uint64_t>::max();
    std::size_t slot(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_; }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
    std::size_t mask_ = 0;
};

// Every spelling of every value of one query, as one automaton.
//
// A node stands for the text read so far, as the longest pattern prefix it ends with.
// `plain_max` is the longest value (of `standalone_length` bytes or more) ending there,
// its own or one of its suffixes' (a shorter one ending at the same place lies inside
// it). `named` is the node's own name prefix ("name=", "\"name\":\"", ...): the short
// values that may follow it; `dict` the next shorter suffix node that has one.
class QueryPatterns {
public:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    explicit QueryPatterns(std::string_view query) {
        // The patterns first, then the trie, its edge table sized for them at once.
        std::vector<std::string> plains;
        std::vector<std::pair<std::string, std::vector<std::string>>> prefixes;  // name prefix, short values
        std::size_t bytes = 0;
        std::size_t from = 0;
        while (from <= query.size()) {
            std::size_t amp = query.find('&', from);
            if (amp == std::string_view::npos) amp = query.size();
            const std::string_view piece = query.substr(from, amp - from);
            from = amp + 1;
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            std::vector<std::string> shorts;
            for (std::string& value : spellings(piece.substr(eq + 1))) {
                if (value.size() >= standalone_length) {
                    bytes += value.size();
                    plains.push_back(std::move(value));
                } else {
                    shorts.push_back(std::move(value));
                }
            }
            if (shorts.empty()) continue;
            for (const std::string& name : spellings(piece.substr(0, eq))) {
                for (std::string before :
                     {name + "=", "\"" + name + "\":\"", "\"" + name + "\": \"", "<" + name + ">"}) {
                    bytes += before.size();
                    prefixes.emplace_back(std::move(before), shorts);
                }
            }
        }
        nodes_.reserve(bytes + 1);
        nodes_.push_back({});
        edges_.reserve(bytes);
        for (const std::string& p : plains) set_plain(insert(p), static_cast<std::uint32_t>(p.size()));
        for (auto& [before, shorts] : prefixes) {
            const std::uint32_t n = insert(before);
            if (nodes_[n].named == none) {
                nodes_[n].named = static_cast<std::uint32_t>(named_.size());
                named_.push_back({before.front(), {}});
            }
            auto& values = named_[nodes_[n].named].values;
            for (std::string& v : shorts)
                if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(std::move(v));
        }
        link();
    }

    bool empty() const { return nodes_.size() == 1; }
    std::size_t size() const { return nodes_.size(); }

    // Marks in `marks` every place where `u` spells a value; false when stopped or out of
    // `budget` (the checks of short values after their names).
    bool find(const Unescaped& u, Marks& marks, Stop& stop, std::size_t& budget) const {
        const std::string& b = u.bytes;
        const auto mark = [&](std::size_t from, std::size_t to) { marks.add(u.begin[from], u.end[to - 1]); };
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (stop.at(i)) return false;
            state = step(state, static_cast<unsigned char>(b[i]));
            const Node& node = nodes_[state];
            const std::size_t at = i + 1;
            if (node.plain_max > 0) mark(at - node.plain_max, at);
            for (std::uint32_t n = node.named != none ? state : node.dict; n != none; n = nodes_[n].dict) {
                const Named& named = named_[nodes_[n].named];
                if (budget < named.values.size() + 1) return false;
                budget -= named.values.size() + 1;
                for (const std::string& value : named.values) {
                    if (b.compare(at, value.size(), value) != 0) continue;
                    const std::size_t after = at + value.size();
                    // The whole value, not the start of a longer one.
                    const char next = after < b.size() ? b[after] : '\0';
                    const bool whole = named.opener == '"'   ? next == '"'
                                       : named.opener == '<' ? next == '<'
                                                             : (next == '\0' || next == '&' || next == ' ' || next == '"' ||
                                                                next == '\'' || next == '<' || next == '\n' ||
                                                                next == '\r' || next == '#' || next == ',' ||
                                                                next == ';' || next == ')');
                    if (whole) mark(at, after);
                }
            }
        }
        return true;
    }

private:
    struct Node {
        std::uint32_t parent = 0;
        std::uint32_t depth = 0;
        std::uint32_t fail = 0;
        std::uint32_t dict = none;
        std::uint32_t plain = 0;      // the length of the value that ends here, if any
        std::uint32_t plain_max = 0;  // the longest value ending here or at a suffix
        std::uint32_t named = none;   // index in named_
        unsigned char byte = 0;
    };
    struct Named {
        char opener;  // the first byte of the name prefix: what ends the value
        std::vector<std::string> values;
    };

    static std::uint64_t key(std::uint32_t node, unsigned char c) { return (std::uint64_t{node} << 8) | c; }

    std::uint32_t child(std::uint32_t node, unsigned char c) const {
        if (node == 0) return root_[c];
        return edges_.find(key(node, c));
    }

    std::uint32_t insert(std::string_view p) {
        std::uint32_t n = 0;
        for (const char ch : p) {
            const auto c = static_cast<unsigned char>(ch);
            std::uint32_t next = child(n, c);
            if (next == none || next == 0) {
                next = static_cast<std::uint32_t>(nodes_.size());
                Node node;
                node.parent = n;
                node.depth = nodes_[n].depth + 1;
                node.byte = c;
                nodes_.push_back(node);
                if (n == 0)
                    root_[c] = next;
                else
                    edges_.insert(key(n, c), next);
            }
            n = next;
        }
        return n;
    }

    void set_plain(std::uint32_t n, std::uint32_t length) { nodes_[n].plain = std::max(nodes_[n].plain, length); }

    // Failure links, in order of depth (a node's parent and its failure come before it).
    void link() {
        // Counting sort by depth.
        std::uint32_t deepest = 0;
        for (const Node& n : nodes_) deepest = std::max(deepest, n.depth);
        std::vector<std::uint32_t> start(deepest + 2, 0);
        for (std::uint32_t i = 1; i < nodes_.size(); ++i) ++start[nodes_[i].depth + 1];
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        std::vector<std::uint32_t> order(nodes_.size() - 1);
        for (std::uint32_t i = 1; i < nodes_.size(); ++i) order[start[nodes_[i].depth]++] = i;
        for (const std::uint32_t n : order) {
            Node& node = nodes_[n];
            if (node.depth > 1) node.fail = step(nodes_[node.parent].fail, node.byte);
            const Node& fail = nodes_[node.fail];
            node.plain_max = std::max(node.plain, fail.plain_max);
            node.dict = fail.named != none ? node.fail : fail.dict;
        }
    }

    std::uint32_t step(std::uint32_t state, unsigned char c) const {
        while (state != 0) {
            if (const std::uint32_t next = child(state, c); next != none) return next;
            state = nodes_[state].fail;
        }
        return root_[c];
    }

    std::vector<Node> nodes_;
    std::array<std::uint32_t, 256> root_{};  // 0: the root itself
    EdgeTable edges_;
    std::vector<Named> named_;
};

// `text` without every spelling of the values of `url`'s query; nothing when stopped, or
// when escapes deeper than `max_escape_depth` are left or the work allowed runs out.
std::optional<std::string> without_query_values(std::string_view text, std::string_view url, Stop& stop) {
    const std::size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(text);
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (query.empty() || text.empty()) return std::string(text);
    const QueryPatterns patterns(query);
    if (patterns.empty()) return std::string(text);

    // The checks of short values after their names: a multiple of all that is read.
    std::size_t budget = 64 * (text.size() + patterns.size()) + Stop::stride;
    Marks marks;
    Unescaped u, next;
    if (!unescape(text, u, stop)) return std::nullopt;
    for (std::size_t depth = 1;; ++depth) {
        if (!patterns.find(u, marks, stop, budget)) return std::nullopt;
        if (!unescape(u.bytes, next, stop)) return std::nullopt;
        if (next.bytes.size() == u.bytes.size()) break;  // no escape left
        if (depth == max_escape_depth) {
            // Deeper than we look: fine inside what goes anyway (an echo of a value
            // encoded many times), a text we cannot tell apart from a value elsewhere.
            marks.settle();
            for (std::size_t i = 0; i < next.bytes.size(); ++i)
                if (next.end[i] - next.begin[i] > 1 && !marks.covers(u.begin[next.begin[i]], u.end[next.end[i] - 1]))
                    return std::nullopt;
            break;
        }
        for (std::size_t i = 0; i < next.bytes.size(); ++i) {
            next.begin[i] = u.begin[next.begin[i]];
            next.end[i] = u.end[next.end[i] - 1];
        }
        std::swap(u, next);
    }
    marks.settle();
    if (marks.spans().empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (const auto& [a, e] : marks.spans()) {
        if (a > kept) out.append(text.substr(kept, a - kept));
        kept = std::max<std::size_t>(kept, e);
    }
    if (kept < text.size()) out.append(text.substr(kept));
    return out;
}

std::optional<std::string> scrub(std::string_view text, std::string_view url, Stop& stop) {
    std::string out(text);
    const std::size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) {
        if (url.size() > max_scrubbed_url_bytes) return std::nullopt;
        const std::string redacted = redact_url(url);
        out = replace_all(out, url, redacted, stop);
        // As the transport writes it in its texts (the serialisation, without fragment).
        if (auto u = url::Url::parse(url)) {
            for (const std::string& written : {u->href(), u->serialize(true)})
                if (written != url) out = replace_all(out, written, redacted, stop);
        }
        // The query and the fragment, each on its own and together.
        const std::string_view tail = url.substr(cut);
        out = replace_all(out, tail, "", stop);
        const std::size_t hash = tail.find('#', 1);
        if (tail.front() == '?' && hash != std::string_view::npos) {
            out = replace_all(out, tail.substr(0, hash), "", stop);
            out = replace_all(out, tail.substr(hash), "", stop);
        }
        auto rest = without_query_values(out, url, stop);
        if (!rest) return std::nullopt;
        out = std::move(*rest);
    }
    if (stop.now()) return std::nullopt;
    return cut_url_queries(out);
}

}  // namespace

std::string redact_url(std::string_view url) {
    const std::string shown = url::without_userinfo(url.substr(0, url.find_first_of("?#")));
    if (shown.size() <= max_scrubbed_url_bytes) return shown;
    return text::excerpt(shown, max_scrubbed_url_bytes);
}

std::string scrub_url(std::string_view text, std::string_view url, ScrubDeadline deadline) {
    Stop stop(deadline);
    auto out = scrub(text, url, stop);
    return out ? std::move(*out) : std::string(withheld_text);
}

std::string scrubbed_excerpt(std::string_view body, std::string_view url, std::size_t chars, ScrubDeadline deadline) {
    if (body.empty()) return {};
    // A spelling of a value cut off by the end of the window scrubbed is not found: what
    // is shown must lie well before the window's end, unless the window is the body.
    const std::size_t margin = 6 * std::min(url.size(), max_scrubbed_url_bytes) + 64;
    const std::size_t window = 4 * chars + 4 * margin;
    const bool whole = window >= body.size();
    Stop stop(deadline);
    const auto scrubbed = scrub(text::decode_utf8_lossy(body.substr(0, window)), url, stop);
    if (!scrubbed) return std::string(withheld_text);
    const std::string_view shown = text::take_chars(*scrubbed, chars);
    if (whole || shown.size() + 3 * margin <= scrubbed->size()) return std::string(shown);
    return std::string(withheld_text);
}

}  // namespace orvex::trace_upload
