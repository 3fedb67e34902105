#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

namespace orvex::json {
namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent of
// the first digit: v = d.ddd x 10^exp.
void shortest_digits(double v, std::string& digits, int& exp) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    exp = std::atoi(std::string(text.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string format(double v, bool signed_exponent, bool always_positional = false) {
    if (!std::isfinite(v)) return "null";
    std::string out;
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += "0.0";
        return out;
    }
    std::string digits;
    int exp = 0;
    shortest_digits(v, digits, exp);
    double mag = std::fabs(v);
    if (always_positional || (mag >= 1e-5 && mag < 1e16)) {
        if (exp >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len, std::string::npos);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    if (exp >= 0 && signed_exponent) out += '+';
    out += std::to_string(exp);
    return out;
}

}  // namespace

std::string format_float(double v) { return format(v, false); }
std::string format_float_signed_exponent(double v) { return format(v, true); }
std::string format_float_positional(double v) { return format(v, false, true); }

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void merge_json_map(Value::object_t& target, Value source) {
    if (!source.is_object()) return;
    for (auto& [key, value] : source.get_ref<Value::object_t&>()) target.insert_or_assign(key, std::move(value));
}

void merge_json_map(Value& target, Value source) {
    if (!source.is_object()) return;
    if (target.is_null()) target = Value::object();
    merge_json_map(target.get_ref<Value::object_t&>(), std::move(source));
}

namespace {

// Builds the DOM through the SAX interface: keeps the reader's error text, bounds the
// nesting and notes repeated keys.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
    using Base = nlohmann::detail::json_sax_dom_parser<Value>;

public:
    DomBuilder(Value& root, const ParseOptions& options, bool track)
        : Base(root, false), max_depth_(options.max_depth), track_(track) {}

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (track_) keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        --depth_;
        if (track_) keys_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(std::string& k) {
        if (track_ && !keys_.back().insert(k).second) duplicates.push_back({depth_, k});
        return Base::key(k);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ...": keep the part after the tag.
        if (!what.empty() && what.front() == '[') {
            auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        message = what;
        return false;
    }

    std::string message;
    std::vector<DuplicateKey> duplicates;

private:
    bool enter() {
        if (++depth_ > max_depth_) {
            message = "nesting too deep";
            return false;
        }
        return true;
    }

    std::size_t max_depth_;
    bool track_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
};

std::expected<Parsed, ParseFailure> parse_impl(std::string_view text, const ParseOptions& options, bool track) {
    Parsed out;
    DomBuilder sax(out.value, options, track);
    bool ok = Value::sax_parse(text, &sax);
    if (!ok || !sax.message.empty()) {
        return std::unexpected(ParseFailure{sax.message.empty() ? std::string("invalid JSON") : sax.message});
    }
    out.duplicate_keys = std::move(sax.duplicates);
    return out;
}

}  // namespace

std::expected<Value, ParseFailure> parse(std::string_view text, const ParseOptions& options) {
    auto r = parse_impl(text, options, false);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->value);
}

std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const ParseOptions& options) {
    return parse_impl(text, options, true);
}

namespace detail {
void append_float(std::string& out, double v) { out += format(v, false); }
void append_indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}
}  // namespace detail

}  // namespace orvex::json
