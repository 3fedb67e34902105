/*
 * Turns a lease or a tunnel handle into compact JSON text for showing, masking secrets in the JSON
 * form so that the record itself keeps them.
 */
#include "core/tunnels/types.hpp"

namespace orvex::tunnels::types {
namespace {

// "***" in place of the lease's secrets that are set.
void mask_lease(json::Ordered& lease) {
    for (const char* key : {"tunnel_token", "access_client_secret"}) {
        auto it = lease.find(key);
        if (it != lease.end() && !it->is_null()) *it = "***";
    }
}

}  // namespace

std::string lease_text(const LeaseInfo& lease) {
    json::Ordered form = record::to_ordered(lease);
    mask_lease(form);
    return json::dump(form);
}

std::string tunnel_handle_text(const TunnelHandle& handle) {
    json::Ordered form = record::to_ordered(handle);
    // An absent lease is written as null, which has nothing to mask.
    if (auto it = form.find("lease"); it != form.end() && it->is_object()) mask_lease(*it);
    return json::dump(form);
}

}  // namespace orvex::tunnels::types
