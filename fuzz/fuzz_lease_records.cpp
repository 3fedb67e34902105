// The readers of the lease API's answers: any bytes as the answer to a lease creation,
// to a list and to a heartbeat give a result or an API error with a message, never a
// crash. A created or listed lease writes as a LeaseInfo record that reads back the
// same; a created lease carries the caller's host and port and is pending. The answers'
// records read from the parts of the text that their reading keeps as from the whole.
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/tunnels/lease_client.hpp"
#include "fuzz_check.hpp"
#include "record_round_trip.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
namespace lc = orvex::tunnels::lease_client;
namespace types = orvex::tunnels::types;
using Kind = orvex::tunnels::TunnelError::Kind;

void check_lease(const types::LeaseInfo& lease) {
    const std::string text = record::to_json_text(lease);
    auto parsed = json::parse(text);
    FUZZ_CHECK(parsed.has_value(), text);
    auto back = record::read<types::LeaseInfo>(*parsed);
    FUZZ_CHECK(back && *back == lease, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto created = lc::lease_from_create_answer(body, "127.0.0.1", 8000);
    if (created) {
        FUZZ_CHECK(created->state == types::LeaseState::Pending);
        FUZZ_CHECK(created->local_host == "127.0.0.1" && created->local_port == 8000);
        check_lease(*created);
    } else {
        FUZZ_CHECK(created.error().kind() == Kind::Api);
        FUZZ_CHECK(!created.error().message().empty());
    }

    auto listed = lc::leases_from_list_answer(body);
    if (listed) {
        for (const auto& lease : *listed) {
            FUZZ_CHECK(lease.local_port == 0 && lease.tunnel_token.empty() && !lease.access_client_secret);
            check_lease(lease);
        }
    } else {
        FUZZ_CHECK(listed.error().kind() == Kind::Api);
        FUZZ_CHECK(!listed.error().message().empty());
    }

    if (auto v = json::parse(body)) {
        orvex::fuzz::check_kept_parts<lc::LeasePayload>(body, *v);
        orvex::fuzz::check_kept_parts<std::vector<lc::LeaseListItem>>(body, *v);
        auto reply = lc::heartbeat_from_answer(*v);
        FUZZ_CHECK(!reply.action.empty() || (v->is_object() && v->contains("action")));
    }
    return 0;
}
