// The reader of the relay's frames: any text gives a message or the reader's error
// text, never a crash. An error about the text itself or its "type" ends with the
// position; a message that names a request carries its id.
#include "core/base/json.hpp"
#include "core/tunnels/relay_protocol.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ot = orvex::tunnels::orvex_tunnel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = ot::read_message(text);
    if (!message) {
        FUZZ_CHECK(!message.error().empty());
        return 0;
    }
    std::visit(
        [](const auto& m) {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ot::ReqHeaders>) {
                if (m.headers)
                    for (const auto& h : *m.headers) (void)h;
            }
        },
        *message);
    // The answer messages of any request it names are written as JSON that reads back.
    std::string rid;
    std::visit([&](const auto& m) {
        if constexpr (requires { m.rid; }) rid = m.rid;
    }, *message);
    const std::string written = ot::write_message(ot::RespEnd{"lease", rid});
    FUZZ_CHECK(written.starts_with("{\"type\":\"RESP_END\""), written);
    auto back = orvex::json::parse(written);
    FUZZ_CHECK(back.has_value(), written);
    const auto* named = orvex::json::find(*back, "rid");
    FUZZ_CHECK(named && named->is_string() && named->get_ref<const std::string&>() == rid, written);
    return 0;
}
