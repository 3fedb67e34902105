// The tunnel records: a JSON text that reads as one of them (object or positional form)
// is written as compact text, as a sorted value and as a declaration-order value; each
// written form reads back as the same record, the text is the ordered value's text, and
// the masked text form of a lease or tunnel handle is a JSON object again. A read that
// fails gives a message.
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/tunnels/types.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
namespace types = orvex::tunnels::types;

template <class T>
void round_trip(const json::Value& v) {
    auto first = record::read<T>(v);
    if (!first) {
        FUZZ_CHECK(!first.error().message.empty());
        return;
    }
    const std::string text = record::to_json_text(*first);
    const json::Ordered ordered = record::to_ordered(*first);
    FUZZ_CHECK(json::dump(ordered) == text, text);

    auto from_value = record::read<T>(record::to_value(*first));
    FUZZ_CHECK(from_value && *from_value == *first, text);
    auto from_ordered = record::read<T>(ordered);
    FUZZ_CHECK(from_ordered && *from_ordered == *first, text);
    auto parsed = json::parse(text);
    FUZZ_CHECK(parsed.has_value(), text);
    auto from_text = record::read<T>(*parsed);
    FUZZ_CHECK(from_text && *from_text == *first, text);
    FUZZ_CHECK(record::to_json_text(*from_text) == text, text);

    if constexpr (std::is_same_v<T, types::LeaseInfo> || std::is_same_v<T, types::TunnelHandle>) {
        std::string masked;
        if constexpr (std::is_same_v<T, types::LeaseInfo>) masked = types::lease_text(*first);
        else masked = types::tunnel_handle_text(*first);
        auto m = json::parse(masked);
        FUZZ_CHECK(m && m->is_object(), masked);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    round_trip<types::LeaseInfo>(*v);
    round_trip<types::ConnectorStatus>(*v);
    round_trip<types::GatewayStatus>(*v);
    round_trip<types::TunnelHandle>(*v);
    round_trip<types::Diagnostics>(*v);
    return 0;
}
