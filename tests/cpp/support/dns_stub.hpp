// The stand-in DNS server for C++ tests: tests/python/support/dns_stub.py run as a child
// process with a zone given as JSON; it prints "PORT <n>" and serves until its stdin closes.
#pragma once

#include "support/stand_in.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace orvex::testing {

class DnsStandIn {
public:
    explicit DnsStandIn(const std::string& config) : proc_("dns_stub.py", {config}) {
        unsigned p = 0;
        proc_.announcement("PORT %u", "the DNS stand-in gave no port", &p);
        port = static_cast<std::uint16_t>(p);
    }
    std::string server() const { return fmt::format("127.0.0.1:{}", port); }

    std::uint16_t port = 0;

private:
    StandIn proc_;
};

}  // namespace orvex::testing
