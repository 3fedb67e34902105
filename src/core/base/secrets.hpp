// The caller's API keys, kept out of every text the module shows.
//
// A server may quote in its error answer the key a request carried (an echo of the
// Authorization header, of a request body), and error texts quote excerpts of such
// answers. So the keys are noted where they leave the process (the transport notes the
// credential of every request's authorization header: http_transport.hpp), and the two
// places where a text leaves the module for its user pass every text through
// `mask_api_keys`: the bridge's making of an exception's text, and the lines written for
// the user (diagnostics.hpp). No caller has to remember it.
//
// The notes are process-wide and thread-safe, held in memory only (never written, never
// logged, never freed: a key that a client still uses may be echoed at any time), one
// entry per distinct key. A process forked from this one keeps them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::secrets {

// The masked form of a secret, lengths counted in bytes of UTF-8: eight bytes or fewer
// give one "*" per byte; a longer one gives its first 8 bytes (cut back to a character
// boundary) followed by "...".
std::string mask(std::string_view s);

// Keys shorter than this are masked only where they stand as a bearer credential
// ("Bearer <key>"); longer ones wherever they stand. (A key of a few bytes, such as
// "k", stands in every other word of a text.)
inline constexpr std::size_t standalone_key_bytes = 8;

// Notes `key` (the empty key is nothing to hide). Allocates once per distinct key;
// throws std::bad_alloc when that fails.
void note_api_key(std::string_view key);

// `text` with every noted key replaced by mask(key): as it is, percent-encoded
// (every byte but the unreserved ones, or as a URL component) and JSON-escaped ("/" as
// is or as "\/"). A key of at least `standalone_key_bytes` is found wherever it stands,
// also cut short (the excerpt of a peer's text ends within it: more than its first 8
// bytes running to the end of `text` or to an excerpt's "..." or "…"); a shorter one
// where it follows "Bearer " (any case) as a whole word. Costs time in proportion to
// the text (each place compared with the keys whose first 8 bytes stand there). Throws
// std::bad_alloc only.
std::string mask_api_keys(std::string_view text);

// True when some key has been noted (a text then needs mask_api_keys at all).
bool any_noted() noexcept;

}  // namespace orvex::secrets
