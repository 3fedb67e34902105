// Server-sent-event streams. The input is a stream body; the parser gives the same
// events and issues whatever chunks the body arrives in: whole, split in two at every
// byte boundary, one byte at a time, in chunks of lengths drawn from the input, and
// taken one item at a time.
// Every event is well-formed: a non-empty type, data, type and id free of line ends,
// valid UTF-8 throughout, an id without NUL.
#include "core/streaming/sse_parser.hpp"
#include "core/base/text.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using orvex::sse::ParseIssue;
using orvex::sse::Parser;
using orvex::sse::ParserItem;
using orvex::sse::SseEvent;

// Whole-body splits in two are tried at every boundary up to this length, and at a
// spread of boundaries beyond it, so that one input stays well below a millisecond.
constexpr std::size_t kEveryBoundaryUpTo = 2048;

std::string show(const std::vector<ParserItem>& items) {
    std::string out;
    for (const auto& it : items) {
        if (const auto* e = std::get_if<SseEvent>(&it)) {
            out += "event{" + e->event + "|" + e->data + "|" + std::string(e->id.view()) + "|" +
                   (e->retry ? std::to_string(e->retry->count()) : "-") + "}\n";
        } else {
            const auto& i = std::get<ParseIssue>(it);
            out += "issue{" + i.message + (i.fatal ? "|fatal" : "") + "}\n";
        }
    }
    return out;
}

template <class Chunks>
std::vector<ParserItem> parse(Chunks&& next_chunk) {
    Parser p;
    std::vector<ParserItem> out;
    std::string_view chunk;
    while (next_chunk(chunk)) p.feed(chunk, out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    Parser whole_parser;
    std::vector<ParserItem> whole;
    whole_parser.feed(body, whole);
    for (const auto& it : whole) {
        if (const auto* e = std::get_if<SseEvent>(&it)) {
            FUZZ_CHECK(!e->event.empty());
            FUZZ_CHECK(orvex::text::is_valid_utf8(e->data) && orvex::text::is_valid_utf8(e->event) &&
                       orvex::text::is_valid_utf8(e->id));
            FUZZ_CHECK(e->data.find_first_of("\r") == std::string::npos, e->data);
            FUZZ_CHECK(e->event.find_first_of("\r\n") == std::string::npos, e->event);
            FUZZ_CHECK(e->id.view().find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, std::string(e->id.view()));
        } else {
            FUZZ_CHECK(!std::get<ParseIssue>(it).message.empty());
        }
    }
    const std::string want = show(whole);

    // Two chunks, at every boundary (or a spread of them).
    const std::size_t step = size <= kEveryBoundaryUpTo ? 1 : size / kEveryBoundaryUpTo + 1;
    for (std::size_t cut = 0; cut <= size; cut += step) {
        int n = 0;
        auto got = parse([&](std::string_view& c) {
            if (n == 2) return false;
            c = n++ == 0 ? body.substr(0, cut) : body.substr(cut);
            return true;
        });
        FUZZ_CHECK(show(got) == want, "split at " + std::to_string(cut) + "\n" + show(got) + "---\n" + want);
    }

    // One byte at a time.
    std::size_t pos = 0;
    auto bytes = parse([&](std::string_view& c) {
        if (pos >= size) return false;
        c = body.substr(pos++, 1);
        return true;
    });
    FUZZ_CHECK(show(bytes) == want, "byte by byte\n" + show(bytes) + "---\n" + want);

    // Chunk lengths from the body itself (empty chunks included).
    pos = 0;
    std::size_t draw = 0;
    bool was_empty = false;
    auto drawn = parse([&](std::string_view& c) {
        if (pos >= size) return false;
        std::size_t len = static_cast<unsigned char>(body[draw++ % size]) % 9;
        if (len == 0 && was_empty) len = 1;  // no two empty chunks in a row
        was_empty = len == 0;
        c = body.substr(pos, len);
        pos += c.size();
        return true;
    });
    FUZZ_CHECK(show(drawn) == want, "drawn chunks\n" + show(drawn) + "---\n" + want);

    // Item by item, as a stream takes them: each call leaves the rest of its bytes.
    Parser one;
    std::vector<ParserItem> taken;
    std::string_view rest = body;
    ParserItem item;
    while (!rest.empty()) {
        const std::size_t before = rest.size();
        if (one.next(rest, item)) taken.push_back(std::move(item));
        FUZZ_CHECK(rest.size() < before || one.failed(), "next took no byte");
    }
    FUZZ_CHECK(show(taken) == want, "item by item\n" + show(taken) + "---\n" + want);
    return 0;
}
