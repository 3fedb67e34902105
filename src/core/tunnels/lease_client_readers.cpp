// The readers of the lease API's answers: a created lease, the listed leases, a
// heartbeat's answer.
#include "core/base/datetime.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/tunnels/lease_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orvex::tunnels::lease_client {
namespace {

using types::LeaseInfo;
using types::LeaseState;

// Shared by the parse, the field checks and the expiry, so a reader's failures are all of the Api
// kind.
TunnelError lease_api_error(std::string m) { return TunnelError::api(std::move(m)); }

// The body as one JSON document (of it what `keep` keeps), with the keys that its
// objects give twice.
TunnelResult<json::Parsed> parse_lease_answer(std::string_view body, const json::Shape& keep) {
    // Repeated keys have to be collected during the parse: the finished object holds a key once,
    // and the repetition can no longer be seen in it.
    auto parsed = json::parse_tracking_duplicates(body, keep);
    if (!parsed) return std::unexpected(lease_api_error(std::move(parsed.error().message)));
    return std::move(*parsed);
}

// Must name the same fields as LeasePayload::record_fields. A field added there but not here could
// be given twice without being refused; repeated keys that are not listed are ignored.
constexpr std::string_view payload_keys[] = {"lease_id", "managed_tunnel_id", "hostname", "route_prefix",
                                             "public_url", "expires_at", "tunnel_token", "access_client_id",
                                             "access_client_secret", "gateway_port", "diagnostics_hint"};
// Goes with LeaseListItem in the same way. It has "state", which a created lease does not carry,
// and lacks the token and access fields, which a listed lease does not.
constexpr std::string_view list_item_keys[] = {"lease_id", "managed_tunnel_id", "hostname", "route_prefix",
                                               "public_url", "expires_at", "gateway_port", "diagnostics_hint",
                                               "state"};

// The first field of `keys` that an object at `depth` gives twice.
template <std::size_t N>
std::optional<std::string> duplicated_field(const json::Parsed& parsed, std::size_t depth,
                                            const std::string_view (&keys)[N]) {
    // Depth 1 stands for the members of the outermost object, depth 2 for those of objects inside
    // an outermost array. A created lease {"hostname":"a","hostname":"b"} gives "hostname" at
    // depth 1. With several repeats, the order of duplicate_keys decides, not that of `keys`.
    for (const auto& d : parsed.duplicate_keys)
        if (d.depth == depth && std::find(std::begin(keys), std::end(keys), d.key) != std::end(keys)) return d.key;
    return std::nullopt;
}

// Used by both readers, so a bad timestamp gives the same text for a created and a listed lease.
TunnelResult<datetime::UtcTime> expiry(const std::string& text) {
    auto t = datetime::parse_rfc3339(text);
    if (!t) return std::unexpected(lease_api_error(fmt::format("invalid expires_at: {}", t.error().message())));
    return *t;
}

}  // namespace

types::LeaseState lease_state_from_word(const std::optional<std::string>& word) {
    if (!word) return LeaseState::Active;
    if (*word == "pending") return LeaseState::Pending;
    if (*word == "released") return LeaseState::Released;
    if (*word == "expired") return LeaseState::Expired;
    if (*word == "failed") return LeaseState::Failed;
    // The comparison is exact, so "Expired" with a capital ends here as Active, and so does a word
    // this code does not know.
    return LeaseState::Active;
}

TunnelResult<types::LeaseInfo> lease_from_create_answer(std::string_view body, std::string_view local_host,
                                                        std::uint16_t local_port) {
    auto parsed = parse_lease_answer(body, record::shape_of<LeasePayload>());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Runs before the fields are read, because record::read gets only the finished value, where a
    // repeated key looks like an ordinary one.
    if (auto dup = duplicated_field(*parsed, 1, payload_keys))
        return std::unexpected(lease_api_error(fmt::format("invalid lease payload: {}", record::duplicate_field(*dup).message)));
    auto p = record::read<LeasePayload>(parsed->value, record::secret_bearing);
    if (!p) return std::unexpected(lease_api_error(fmt::format("invalid lease payload: {}", p.error().message)));
    // One unreadable timestamp fails the whole creation, so a returned lease has a real expiry.
    auto expires = expiry(p->expires_at);
    if (!expires) return std::unexpected(std::move(expires.error()));
    LeaseInfo lease;
    lease.lease_id = std::move(p->lease_id);
    lease.managed_tunnel_id = std::move(p->managed_tunnel_id);
    lease.hostname = std::move(p->hostname);
    lease.route_prefix = std::move(p->route_prefix);
    lease.public_url = std::move(p->public_url);
    // Host and port come from the caller's arguments; the payload has no field for them.
    lease.local_host = std::string(local_host);
    lease.local_port = local_port;
    lease.expires_at = *expires;
    lease.tunnel_token = std::move(p->tunnel_token);
    lease.access_client_id = std::move(p->access_client_id);
    lease.access_client_secret = std::move(p->access_client_secret);
    // Only an absent port becomes 8016; a port that was read is kept as it is.
    lease.gateway_port = p->gateway_port.value_or(default_gateway_port);
    // Fixed, since the payload has no state field: a lease just created starts as pending, unlike
    // a listed one, whose state comes from its word.
    lease.state = LeaseState::Pending;
    lease.diagnostics_hint = p->diagnostics_hint.value_or("");
    return lease;
}

// All or nothing: the first bad entry ends the reading with its failure, and the leases already
// collected are discarded. An empty array is a success with no leases.
TunnelResult<std::vector<types::LeaseInfo>> leases_from_list_answer(std::string_view body) {
    auto parsed = parse_lease_answer(body, record::shape_of<std::vector<LeaseListItem>>());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->value.is_array()) return std::unexpected(lease_api_error("invalid lease list payload"));
    // A field given twice inside an entry (the members of the entries' objects).
    const auto dup = duplicated_field(*parsed, 2, list_item_keys);
    std::vector<LeaseInfo> out;
    out.reserve(parsed->value.size());
    for (const auto& element : parsed->value) {
        // `dup` names a field, not the entry that repeats it, so the first entry holding that
        // field ends the reading. The text names no entry either. An earlier entry without the
        // field is still read first and may fail for its own reason.
        if (dup && element.is_object() && element.contains(*dup))
            return std::unexpected(
                lease_api_error(fmt::format("invalid lease list entry: {}", record::duplicate_field(*dup).message)));
        auto item = record::read<LeaseListItem>(element, record::secret_bearing);
        if (!item) return std::unexpected(lease_api_error(fmt::format("invalid lease list entry: {}", item.error().message)));
        auto expires = expiry(item->expires_at);
        if (!expires) return std::unexpected(std::move(expires.error()));
        LeaseInfo lease;
        lease.lease_id = std::move(item->lease_id);
        lease.managed_tunnel_id = std::move(item->managed_tunnel_id);
        lease.hostname = std::move(item->hostname);
        lease.route_prefix = std::move(item->route_prefix);
        lease.public_url = std::move(item->public_url);
        // The list answer does not say which local app a lease serves, so these are fillers. Port
        // 0 tells that no target is known, and callers must not connect to it.
        lease.local_host = "127.0.0.1";
        lease.local_port = 0;
        lease.expires_at = *expires;
        lease.gateway_port = item->gateway_port.value_or(default_gateway_port);
        // The token and access fields are left as LeaseInfo sets them, because list entries carry
        // none; a listed lease cannot stand in for a created one where the token is needed.
        lease.state = lease_state_from_word(item->state);
        lease.diagnostics_hint = item->diagnostics_hint.value_or("");
        out.push_back(std::move(lease));
    }
    return out;
}

HeartbeatReply heartbeat_from_answer(const json::Value& answer) {
    HeartbeatReply r;
    // Covers the null value and arrays or plain values too, before the member lookups below, which
    // need an object.
    if (!answer.is_object()) return r;
    if (auto it = answer.find("action"); it != answer.end() && it->is_string()) r.action = it->get<std::string>();
    if (auto it = answer.find("next_heartbeat_seconds"); it != answer.end()) {
        // The signed branch excludes unsigned numbers so that those reach the limit test below. So
        // 45 gives 45 and -5 gives -5, while 9223372036854775808, one past the signed maximum,
        // keeps 30, as do 12.5 and the text "45". The sign is not checked, so the caller has to
        // expect zero or a negative pause.
        if (it->is_number_integer() && !it->is_number_unsigned()) r.next_heartbeat_seconds = it->get<std::int64_t>();
        else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            r.next_heartbeat_seconds = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return r;
}

}  // namespace orvex::tunnels::lease_client
