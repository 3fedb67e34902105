// The Python side of the tunnels, shared by the files of the area: the record class of
// a lease (the lease client returns leases as LeaseInfo objects). The mapping of
// TunnelError to Python exceptions is the bridge's (tunnel_errors.hpp).
#pragma once

#include "core/tunnels/types.hpp"
#include "python/bridge/tunnel_errors.hpp"

namespace orvex::pyapi {

// The record class LeaseInfo (to_py of a LeaseInfoPy makes a new LeaseInfo object).
struct LeaseInfoPy {
    tunnels::types::LeaseInfo record;
};

}  // namespace orvex::pyapi
