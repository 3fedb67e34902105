// The removal of a presigned upload URL's query (its signature) from the texts of upload
// errors: the transport's messages and the excerpt of a refused PUT's body.
//
// What it costs is in proportion to the text scrubbed and to the URL, whatever their
// encoding: the URL is bounded (`max_scrubbed_url_bytes`), the text undone at most
// `max_escape_depth` layers deep, every spelling of every value looked for in one pass
// over each layer, and an excerpt is cut from a bounded window of the body before
// anything is scrubbed. Where a value cannot be told apart from the text within these
// bounds, the text is withheld (`withheld_text`) instead of being shown. A scrub looks
// for its caller now and then (rt::interrupted: Ctrl-C) and for its deadline, and gives
// up, withholding the text, once either says stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::trace_upload {

// The longest upload URL whose query a text is scrubbed of; a text that would have to
// be scrubbed of a longer one is withheld. It is also the most bytes of a URL that an
// error text quotes.
inline constexpr std::size_t max_scrubbed_url_bytes = 16 * 1024;

// The layers of escapes (percent, JSON, XML) undone in a text; a text that still holds
// escapes after that many is withheld.
inline constexpr std::size_t max_escape_depth = 8;

// What an error shows instead of a text that could not be scrubbed within the bounds.
inline constexpr std::string_view withheld_text = "[withheld: it may spell the upload URL's signed query]";

using ScrubDeadline = std::optional<std::chrono::steady_clock::time_point>;

// `url` without its query and fragment (cut at the first "?" or "#") and without its
// user information (url::without_userinfo), at most `max_scrubbed_url_bytes` bytes of it
// (a longer one is cut and ends in "...").
std::string redact_url(std::string_view url);

// `text` with every trace of `url`'s query and fragment removed: the whole URL (as
// given or as the transport writes it) becomes redact_url(url), any other occurrence of
// its query or fragment goes, every value of its query goes in whatever spelling a
// server may echo it (as sent, percent-decoded or encoded once more, JSON- or
// XML-escaped, one parameter alone; a value shorter than 8 bytes only after its own
// name), and so does the query and fragment of every http(s) URL written in the text.
// `withheld_text` when that cannot be done within the bounds above (a URL with a query
// longer than `max_scrubbed_url_bytes`, escapes deeper than `max_escape_depth`), or when
// the caller or the deadline stopped it.
std::string scrub_url(std::string_view text, std::string_view url, ScrubDeadline deadline = std::nullopt);

// The first `chars` characters of `body` (bytes, invalid UTF-8 replaced) after
// scrub_url: a spelling that begins within them is removed whole, wherever it ends.
// Only a window at the start of the body is scrubbed, of a size set by `chars` and the
// URL's length; when what survives the scrub does not lie well within that window (a
// body made mostly of echoes of the URL), or scrub_url withholds it, the excerpt is
// `withheld_text`.
std::string scrubbed_excerpt(std::string_view body, std::string_view url, std::size_t chars,
                             ScrubDeadline deadline = std::nullopt);

}  // namespace orvex::trace_upload
