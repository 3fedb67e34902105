#include "core/base/secrets.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

namespace orvex::secrets {

std::string mask(std::string_view s) {
    if (s.size() <= 8) return std::string(s.size(), '*');
    return std::string(text::take_bytes(s, 8)) + "...";
}

namespace {

constexpr std::size_t window = 8;
static_assert(window == standalone_key_bytes);

// One spelling of a noted key and the text that replaces it.
struct Spelling {
    std::string text;
    std::string masked;
};

// The JSON string content of `s` with every character beyond ASCII as "\uXXXX" (a
// surrogate pair above U+FFFF), as a writer that keeps to ASCII (Python's json.dumps)
// puts it. `s` is valid UTF-8.
std::string json_ascii_content(std::string_view json_content) {
    std::string out;
    for (std::size_t i = 0; i < json_content.size();) {
        const auto c = static_cast<unsigned char>(json_content[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(json_content.data()) + i;
        std::uint32_t cp = 0;
        const std::size_t n = json::detail::utf8_decode(p, p + (json_content.size() - i), cp);
        if (n == 0) break;
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        }
    }
    return out;
}

// The spellings in which a server may echo `key`: as it is, percent-encoded, inside a
// JSON string.
std::vector<std::string> spellings_of(std::string_view key) {
    std::vector<std::string> out;
    const auto add = [&](std::string s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    add(std::string(key));
    add(url::percent_encode(key, url::EncodeSet::NonUnreserved));
    add(url::percent_encode(key, url::EncodeSet::Component));
    if (text::is_valid_utf8(key)) {
        std::string quoted = json::dump(json::Value(std::string(key)));
        std::string content = quoted.substr(1, quoted.size() - 2);
        std::string solidus;
        for (char c : content) {
            if (c == '/') solidus += '\\';
            solidus += c;
        }
        add(json_ascii_content(content));
        add(json_ascii_content(solidus));
        add(std::move(solidus));
        add(std::move(content));
    }
    return out;
}

std::uint64_t window_at(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Looks a key up without making a string of it (every request asks).
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Registry {
    std::mutex mu;
    std::unordered_set<std::string, KeyHash, std::equal_to<>> keys;
    // Spellings of at least `window` bytes, found by their first `window` bytes.
    std::vector<Spelling> long_spellings;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_window;
    // Spellings of the short keys (and the short spellings of long ones) to their masked
    // form, found only as a bearer credential.
    std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> short_spellings;
};

std::atomic<bool> g_any{false};

// Never destroyed: threads may mask texts while the process ends.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// Made as the library loads, before any fork handler can run, so that the handlers
// below always find it.
[[maybe_unused]] Registry* const g_made_at_load = &registry();

// A fork takes the lock first, so that the child (which has only the forking thread)
// gets the notes whole; there the lock is made anew, the parent lets go of its own.
void lock_before_fork() { registry().mu.lock(); }
void unlock_in_parent() { registry().mu.unlock(); }
void renew_in_child() { new (&registry().mu) std::mutex(); }
[[maybe_unused]] const int fork_handlers = ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &renew_in_child);

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_word_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == ';' ||
           c == '<' || c == '>' || c == '&' || c == ')' || c == ']' || c == '}' || c == '\\';
}

// Replaces the long spellings in `text`.
std::string mask_long(const Registry& r, std::string_view text) {
    std::string out;
    if (r.by_window.empty() || text.size() < window) return std::string(text);
    out.reserve(text.size());
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i + window <= text.size()) {
        auto it = r.by_window.find(window_at(text.data() + i));
        std::size_t best = 0;
        const Spelling* found = nullptr;
        if (it != r.by_window.end()) {
            for (std::uint32_t index : it->second) {
                const Spelling& s = r.long_spellings[index];
                const std::string_view rest = text.substr(i);
                std::size_t n = window;
                const std::size_t limit = std::min(rest.size(), s.text.size());
                while (n < limit && rest[n] == s.text[n]) ++n;
                bool match = n == s.text.size();
                if (!match && n > window) {
                    // Cut short: the text, or the excerpt it holds, ends within the key.
                    const std::string_view after = rest.substr(n);
                    match = after.empty() || after.starts_with("...") || after.starts_with("\u2026");
                }
                if (match && n > best) {
                    best = n;
                    found = &s;
                }
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        out.append(text.substr(kept, i - kept));
        out += found->masked;
        i += best;
        kept = i;
    }
    out.append(text.substr(kept));
    return out;
}

// Replaces the short spellings where they stand as "Bearer <spelling>".
std::string mask_bearer(const Registry& r, std::string text) {
    if (r.short_spellings.empty()) return text;
    constexpr std::string_view scheme = "bearer ";
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i + scheme.size() < text.size(); ++i) {
        if (text::ascii_lower(text[i]) != 'b' || !text::iequals_ascii(std::string_view(text).substr(i, scheme.size()), scheme))
            continue;
        if (i > 0 && is_ascii_alnum(text[i - 1])) continue;  // a longer word
        const std::size_t from = i + scheme.size();
        std::size_t to = from;
        while (to < text.size() && !is_word_end(text[to])) ++to;
        const std::string_view word = std::string_view(text).substr(from, to - from);
        if (auto found = r.short_spellings.find(word); found != r.short_spellings.end()) {
            out.append(text, kept, from - kept);
            out += found->second;
            kept = to;
        }
        i = to > i ? to - 1 : i;
    }
    if (kept == 0) return text;
    out.append(text, kept);
    return out;
}

}  // namespace

void note_api_key(std::string_view key) {
    if (key.empty()) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (r.keys.find(key) != r.keys.end()) return;
    const std::string masked = mask(key);
    const std::vector<std::string> spellings = spellings_of(key);
    // A failed allocation on the way leaves what was put in before it usable: a
    // spelling is indexed only once it is stored, and the key counts as noted (and is
    // tried again next time otherwise) only at the end.
    for (const std::string& s : spellings) {
        if (key.size() >= standalone_key_bytes && s.size() >= window) {
            const auto index = static_cast<std::uint32_t>(r.long_spellings.size());
            r.long_spellings.push_back({s, masked});
            r.by_window[window_at(s.data())].push_back(index);
        } else {
            r.short_spellings.emplace(s, masked);
        }
    }
    r.keys.emplace(key);
    g_any.store(true, std::memory_order_release);
}

bool any_noted() noexcept { return g_any.load(std::memory_order_acquire); }

std::string mask_api_keys(std::string_view text) {
    if (!any_noted()) return std::string(text);
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return mask_bearer(r, mask_long(r, text));
}

}  // namespace orvex::secrets
