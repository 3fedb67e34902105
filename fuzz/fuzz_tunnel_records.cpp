// The tunnel records: a JSON text that reads as one of them (object or positional form)
// is written as compact text, as a sorted value and as a declaration-order value; each
// written form reads back as the same record, the text is the ordered value's text, and
// the masked text form of a lease or tunnel handle is a JSON object again. A read that
// fails gives a message.
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/tunnels/types.hpp"
#include "record_round_trip.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
namespace types = orvex::tunnels::types;

template <class T>
void round_trip(const json::Value& v) {
    auto first = orvex::fuzz::check_round_trip<T>(v);
    if (!first) return;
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
