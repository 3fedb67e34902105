// TOML documents as JSON values, on toml++ (kept out of every header: it is heavy).
#include "core/orchestration/prompt_learning.hpp"

#include "core/base/interrupt.hpp"
#include "core/base/text.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <malloc.h>
#include <streambuf>

namespace orvex::orchestration {
namespace {

// The source text by lines, to look at what the parser does not keep (whether a UTC
// offset was written "Z" or "+00:00"). The lines are found when first asked for: most
// documents hold no such value.
class SourceLines {
public:
    explicit SourceLines(std::string_view text) : text_(text) {}

    // The character (as UTF-8 bytes) at a 1-based line and code-point column.
    std::string_view char_at(std::size_t line, std::size_t column) {
        if (!split_) split();
        if (line == 0 || line > lines_.size() || column == 0) return {};
        std::string_view l = lines_[line - 1];
        std::size_t i = 0, col = 1;
        while (i < l.size() && col < column) {
            ++i;
            while (i < l.size() && (static_cast<unsigned char>(l[i]) & 0xC0) == 0x80) ++i;
            ++col;
        }
        if (i >= l.size()) return {};
        return l.substr(i, 1);
    }

private:
    void split() {
        split_ = true;
        std::size_t start = 0;
        while (start <= text_.size()) {
            std::size_t nl = text_.find('\n', start);
            if (nl == std::string_view::npos) {
                lines_.push_back(text_.substr(start));
                break;
            }
            lines_.push_back(text_.substr(start, nl - start));
            start = nl + 1;
        }
    }

    std::string_view text_;
    bool split_ = false;
    std::vector<std::string_view> lines_;
};

// Every so many bytes scanned or values converted, a long step looks whether its caller
// wants it to stop (core/base/interrupt.hpp).
constexpr std::size_t kLookEveryBytes = std::size_t{1} << 20;
constexpr std::uint32_t kLookEveryValues = 4096;

// The bound that nesting_bound gives for a scan that stopped for its caller.
constexpr std::size_t kScanStopped = std::numeric_limits<std::size_t>::max();

// The text handed to the parser a piece at a time, so that a large document answers its
// caller while it is parsed: once the caller wants the step to stop, the text ends there
// (the parser's verdict on what it read is then of no account).
class TextPieces : public std::streambuf {
public:
    explicit TextPieces(std::string_view text)
        : begin_(const_cast<char*>(text.data())), end_(begin_ + text.size()) {
        setg(begin_, begin_, begin_);
    }

    bool stopped() const { return stopped_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        char* from = egptr();
        if (from == end_ || stopped_) return traits_type::eof();
        if (rt::interrupted()) {
            stopped_ = true;
            return traits_type::eof();
        }
        setg(from, from, from + std::min<std::size_t>(static_cast<std::size_t>(end_ - from), kPiece));
        return traits_type::to_int_type(*gptr());
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - begin_ : end_ - begin_;
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type at = off_type(pos);
        if (at < 0 || at > end_ - begin_) return pos_type(off_type(-1));
        setg(begin_ + at, begin_ + at, begin_ + at);
        return pos;
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    char* begin_;
    char* end_;
    bool stopped_ = false;
};

// An upper bound, from a lexical scan, of how deep the tables and arrays of a TOML
// document nest: table headers, dotted keys, arrays and inline tables, with strings and
// comments skipped. It may count one level too many (an empty array) and, under arrays
// of tables, too few; it exists because the parser builds and walks its tree by
// recursion, so a document of a million dotted segments must be refused before it is
// parsed. The exact bound is applied while converting. kScanStopped when the caller
// wanted the scan to stop.
std::size_t nesting_bound(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto skip_string = [&] {
        const char q = s[i];
        const bool escapes = q == '"';
        const std::string_view triple = escapes ? std::string_view("\"\"\"") : std::string_view("'''");
        if (s.substr(i, 3) == triple) {
            i += 3;
            while (i < n) {
                if (escapes && s[i] == '\\') {
                    i += 2;
                } else if (s.substr(i, 3) == triple) {
                    i += 3;
                    while (i < n && s[i] == q) ++i;  // up to two quotes end the content
                    break;
                } else {
                    ++i;
                }
            }
        } else {
            ++i;
            while (i < n && s[i] != '\n') {
                if (escapes && s[i] == '\\') {
                    i += 2;
                } else if (s[i++] == q) {
                    break;
                }
            }
        }
        i = std::min(i, n);
    };
    // The segments of the key that starts at `i`, which is left after `stop`.
    auto key_segments = [&](char stop) {
        std::size_t segments = 1;
        while (i < n && s[i] != stop && s[i] != '\n') {
            if (s[i] == '"' || s[i] == '\'') {
                skip_string();
            } else {
                if (s[i] == '.') ++segments;
                ++i;
            }
        }
        if (i < n && s[i] == stop) ++i;
        return segments;
    };

    struct Open {
        char close;
        std::size_t depth;  // the array's or inline table's own depth
    };
    std::vector<Open> open;
    std::size_t table = 0;  // depth of the current table (the root is 0)
    std::size_t current = 0;  // depth of the value being scanned
    std::size_t deepest = 0;
    bool key_next = true;
    std::size_t next_look = kLookEveryBytes;
    while (i < n) {
        if (i >= next_look) {
            next_look = i + kLookEveryBytes;
            if (rt::interrupted()) return kScanStopped;
        }
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '\n') {
            ++i;
            if (open.empty()) key_next = true;
            continue;
        }
        if (c == '#') {
            while (i < n && s[i] != '\n') ++i;
            continue;
        }
        if (key_next && !(c == '}' && !open.empty())) {
            key_next = false;
            if (open.empty() && c == '[') {
                const bool array_of_tables = i + 1 < n && s[i + 1] == '[';
                i += array_of_tables ? 2 : 1;
                table = key_segments(']') + (array_of_tables ? 1 : 0);
                deepest = std::max(deepest, table);
                continue;
            }
            current = (open.empty() ? table : open.back().depth) + key_segments('=');
            deepest = std::max(deepest, current);
            continue;
        }
        key_next = false;
        switch (c) {
            case '"':
            case '\'': skip_string(); continue;
            case '[':
                open.push_back({']', current});
                deepest = std::max(deepest, ++current);
                break;
            case '{':
                open.push_back({'}', current});
                key_next = true;
                break;
            case ',':
                if (!open.empty() && open.back().close == '}') key_next = true;
                else if (!open.empty()) current = open.back().depth + 1;
                break;
            case ']':
            case '}':
                if (!open.empty()) open.pop_back();
                break;
            default: break;
        }
        ++i;
    }
    return deepest;
}

struct Fail {
    CoreError error;
};

CoreError too_deep() {
    return CoreError::config(fmt::format("failed to parse TOML: nesting deeper than {} levels", kMaxNesting));
}

std::string two(unsigned v) { return fmt::format("{:02}", v); }

std::string date_time_text(const toml::node& node, SourceLines& src) {
    std::optional<toml::date> date;
    std::optional<toml::time> time;
    std::optional<toml::time_offset> offset;
    if (auto* d = node.as_date()) {
        date = d->get();
    } else if (auto* t = node.as_time()) {
        time = t->get();
    } else if (auto* dt = node.as_date_time()) {
        date = dt->get().date;
        time = dt->get().time;
        offset = dt->get().offset;
    }
    std::string out;
    if (date) {
        out += fmt::format("{:04}-{}-{}", date->year, two(date->month), two(date->day));
    }
    if (time) {
        if (date) out += 'T';
        out += fmt::format("{}:{}:{}", two(time->hour), two(time->minute), two(time->second));
        if (time->nanosecond != 0) {
            std::string frac = fmt::format("{:09}", time->nanosecond);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            out += '.';
            out += frac;
        }
    }
    if (offset) {
        // The parser keeps only the minutes; the last character of the value tells
        // whether the offset was written as Z.
        const auto& end = node.source().end;
        std::string_view last = end.column > 1 ? src.char_at(end.line, end.column - 1) : std::string_view{};
        if (offset->minutes == 0 && (last == "Z" || last == "z")) {
            out += 'Z';
        } else {
            int m = offset->minutes;
            char sign = m < 0 ? '-' : '+';
            if (m < 0) m = -m;
            out += fmt::format("{}{}:{}", sign, two(static_cast<unsigned>(m / 60)), two(static_cast<unsigned>(m % 60)));
        }
    }
    return out;
}

CoreError interrupted() { return CoreError::config(fmt::format("failed to parse TOML: {}", rt::interrupted_text)); }

struct Converter {
    SourceLines& src;
    std::uint32_t until_look = kLookEveryValues;

    json::Value convert(const toml::node& node, std::size_t depth);
};

json::Value Converter::convert(const toml::node& node, std::size_t depth) {
    if (depth > kMaxNesting) throw Fail{too_deep()};
    if (--until_look == 0) {
        until_look = kLookEveryValues;
        if (rt::interrupted()) throw Fail{interrupted()};
    }
    switch (node.type()) {
        case toml::node_type::table: {
            json::Value out = json::Value::object();
            for (auto&& [k, v] : *node.as_table()) out[std::string(k.str())] = convert(v, depth + 1);
            return out;
        }
        case toml::node_type::array: {
            const toml::array& items = *node.as_array();
            json::Value out = json::Value::array();
            out.get_ref<json::Value::array_t&>().reserve(items.size());  // no growth by copies
            for (const auto& v : items) out.push_back(convert(v, depth + 1));
            return out;
        }
        case toml::node_type::string: return json::Value(node.as_string()->get());
        case toml::node_type::integer: return json::Value(node.as_integer()->get());
        case toml::node_type::floating_point: {
            double d = node.as_floating_point()->get();
            if (!std::isfinite(d)) throw Fail{CoreError::config("invalid float value")};
            return json::Value(d);
        }
        case toml::node_type::boolean: return json::Value(node.as_boolean()->get());
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return json::Value(date_time_text(node, src));
        default: return json::Value(nullptr);
    }
}

}  // namespace

namespace {

// Documents from this size on give the memory of the parser's tree back to the system
// once it is converted (it would otherwise stay with the process, beside the objects
// that the caller then builds from the value).
constexpr std::size_t kGiveBackFromBytes = std::size_t{1} << 20;

// The TOML text parsed and converted; the parser's tree is gone on return.
Result<json::Value> parse_and_convert(std::string_view content) {
    toml::table table;
    TextPieces pieces(content);
    try {
        std::istream in(&pieces);
        table = toml::parse(in);
    } catch (const toml::parse_error& e) {
        if (pieces.stopped()) return std::unexpected(interrupted());
        const auto& at = e.source().begin;
        return std::unexpected(CoreError::config(
            fmt::format("failed to parse TOML: {} (line {}, column {})", e.description(), at.line, at.column)));
    }
    if (pieces.stopped()) return std::unexpected(interrupted());
    SourceLines src(content);
    try {
        Converter converter{src};
        json::Value out = json::Value::object();
        for (auto&& [k, v] : table) out[std::string(k.str())] = converter.convert(v, 1);
        return out;
    } catch (const Fail& f) {
        return std::unexpected(f.error);
    }
}

}  // namespace

Result<json::Value> parse_toml(std::string_view content) {
    // Checked, parsed and converted in one long step: with the interpreter lock released,
    // answering Ctrl-C all along (a step stopped for its caller fails with "interrupted").
    return rt::long_step([&]() -> Result<json::Value> {
        if (content.size() > kMaxTomlBytes)
            return std::unexpected(CoreError::config(fmt::format(
                "failed to parse TOML: the text is larger than {} bytes, the most that a TOML document may hold",
                kMaxTomlBytes)));
        if (!text::is_valid_utf8(content))
            return std::unexpected(CoreError::config("failed to parse TOML: the text is not valid UTF-8"));
        // One level of slack for the bound's over-count; deeper documents fail the exact
        // check during the conversion.
        const std::size_t bound = nesting_bound(content);
        if (bound == kScanStopped) return std::unexpected(interrupted());
        if (bound > kMaxNesting + 1) return std::unexpected(too_deep());
        auto out = parse_and_convert(content);
        // The tree's many small blocks lie below the value's in the heap, freed but
        // still the process's: handed back, the peak is the tree's or the value's with
        // the caller's objects, never all three.
        if (content.size() >= kGiveBackFromBytes) ::malloc_trim(0);
        return out;
    });
}

Result<json::Value> load_toml(const std::string& path) {
    return rt::long_step([&]() -> Result<json::Value> {
        auto content = utils::read_whole_file(path, kMaxTomlBytes);
        if (!content)
            return std::unexpected(CoreError::config(fmt::format("failed to read TOML file: {}", content.error().message)));
        if (!text::is_valid_utf8(*content))
            return std::unexpected(CoreError::config("failed to read TOML file: stream did not contain valid UTF-8"));
        return parse_toml(*content);
    });
}

}  // namespace orvex::orchestration
