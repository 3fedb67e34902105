// Tool calls recovered from a model's free text. The input is the model's answer.
// Checks:
// - recovery answers any text, the same way twice: each action trimmed and not empty;
// - the answer put into a chat completion gets a tool call exactly when actions are
//   found, and its arguments read back as those actions (valid UTF-8 answers, the only
//   ones a JSON text can carry);
// - the input repeated to 64 KB is recovered too, within the run's time-out per input,
//   so that no text takes time out of proportion to its length;
// - an input that reads as JSON is taken as a message and as a chat completion.
#include "core/container/helpers.hpp"
#include "core/container/proxy.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace proxy = orvex::container::proxy;
namespace helpers = orvex::container::helpers;
using orvex::json::Value;

void check_call(const proxy::ParsedCall& call, std::string_view input) {
    for (const auto& a : call.actions) {
        FUZZ_CHECK(!a.empty(), std::string(input));
        FUZZ_CHECK(orvex::text::trim(a) == a, a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const proxy::ParsedCall call = proxy::parse_tool_call_from_text(input);
    check_call(call, input);
    FUZZ_CHECK(proxy::parse_tool_call_from_text(input) == call, std::string(input));

    if (orvex::text::is_valid_utf8(input)) {
        const Value response{{"choices", Value::array({Value{{"message", Value{{"content", std::string(input)}}}}})}};
        const Value out = proxy::synthesize_tool_call_if_missing(response, "interact");
        const Value& message = out["choices"][0]["message"];
        FUZZ_CHECK(message.contains("tool_calls") == !call.actions.empty(), std::string(input));
        if (!call.actions.empty()) {
            const auto args = orvex::json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>());
            FUZZ_CHECK(args.has_value(), std::string(input));
            FUZZ_CHECK((*args)["actions"] == Value(call.actions), std::string(input));
            const auto calls = helpers::parse_tool_calls_from_response(out, "interact");
            FUZZ_CHECK(calls.has_value() && calls->size() == 1, std::string(input));
        } else {
            FUZZ_CHECK(out == response, std::string(input));
        }
    }

    if (size > 0) {
        std::string repeated;
        while (repeated.size() < 64 * 1024) repeated += input;
        check_call(proxy::parse_tool_call_from_text(repeated), input);
    }

    if (auto v = orvex::json::parse(input)) {
        (void)proxy::extract_message_text(*v);
        (void)proxy::parse_actions_candidate(*v);
        (void)helpers::parse_tool_calls_from_response(*v, "interact");
        (void)proxy::synthesize_tool_call_if_missing(*v, "interact");
    }
    return 0;
}
