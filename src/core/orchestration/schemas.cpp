/*
 * Gives the candidate record its default texts and builds a prompt summary in two cuts: each
 * instruction first, then the joined text.
 */
#include "core/orchestration/schemas.hpp"

#include "core/base/text.hpp"

namespace orvex::orchestration {

std::string default_status() { return "evaluated"; }

std::string default_mutation_type() { return "unknown"; }

namespace {

// At most `max_bytes` bytes of `s` (whole characters) followed by "..." when `s` is longer.
std::string cut_with_ellipsis(std::string s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::string out(text::take_bytes(s, max_bytes));
    // The dots come on top of the limit: a text cut at 10 bytes can return 13.
    out += "...";
    return out;
}

}  // namespace

std::string ProgramCandidate::prompt_summary(std::size_t max_length) const {
    std::string joined;
    bool any = false;
    for (const auto& [id, stage] : stages) {
        std::string instruction = cut_with_ellipsis(stage.instruction, kMaxInstructionLength);
        // A stage without an instruction gets no heading, and `any` keeps the separator from
        // appearing before the first part shown.
        if (instruction.empty()) continue;
        if (any) joined += "\n\n";
        any = true;
        joined += '[';
        joined += text::to_upper(id);
        joined += "]: ";
        joined += instruction;
    }
    return cut_with_ellipsis(std::move(joined), max_length);
}

}  // namespace orvex::orchestration
