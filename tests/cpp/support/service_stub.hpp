// The stand-in service for C++ tests: tests/python/support/service_stub.py run as a
// child process. It prints "PORTS <first> <second>" and exits when its stdin closes.
#pragma once

#include "core/base/env.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "support/json_text.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

class ServiceStub {
public:
    ServiceStub() {
        unsigned a = 0, b = 0;
        proc_.announcement("PORTS %u %u", "stub server gave no ports", &a, &b);
        port1 = static_cast<std::uint16_t>(a);
        port2 = static_cast<std::uint16_t>(b);
    }

    std::string base(int which = 1) const {
        return "http://127.0.0.1:" + std::to_string(which == 1 ? port1 : port2);
    }

    std::uint16_t port1 = 0, port2 = 0;

private:
    StandIn proc_{"service_stub.py"};
};

// One server for the whole test program.
inline ServiceStub& service_stub() {
    static ServiceStub s;
    return s;
}

// Shorthands: the one server, and the base URL of its first port.
inline ServiceStub& stub() { return service_stub(); }
inline std::string stub_base() { return service_stub().base(1); }

// The values of a header in one of the stub's echo records ({"headers": [[name, value], ...]}),
// names compared without regard to case.
inline std::vector<std::string> header_values(const orvex::json::Value& rec, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : rec.at("headers")) {
        std::string n = h.at(0).get<std::string>();
        if (text::iequals_ascii(n, name)) out.push_back(h.at(1).get<std::string>());
    }
    return out;
}

// A request to one of the stub's control routes (/__log, /__script); the answer's JSON.
inline orvex::json::Value control_request(const std::string& method, const std::string& url,
                                          std::optional<std::string> body = std::nullopt) {
    orvex::http::HttpTransport t;
    orvex::http::Request req;
    req.method = method;
    req.url = url;
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(body);
    }
    auto r = orvex::rt::block_on(t.send(std::move(req)));
    if (!r) throw std::runtime_error("stub control request failed: " + r.error().message);
    return orvex::test::parse(r->body);
}

// The requests the server at `base` received since the last call.
inline orvex::json::Value stub_log(const std::string& base) { return control_request("GET", base + "/__log"); }

// Programs the answers of one route (service_stub.py, /__script).
inline void script(const std::string& base, std::string_view method, std::string_view path,
                   const orvex::json::Value& replies) {
    orvex::json::Value spec = {{"method", method}, {"path", path}, {"replies", replies}};
    control_request("POST", base + "/__script", orvex::json::dump(spec));
}

inline void reset_scripts(const std::string& base) { control_request("DELETE", base + "/__script"); }

// A test against the one stand-in service: no identity or payment variables set, the
// stand-in's scripts reset and its log emptied before the test, its scripts reset after.
class ServiceStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"ORVEX_USER_ID", "X_USER_ID", "ORVEX_ORG_ID", "X_ORG_ID", "ORVEX_X402_PRIVATE_KEY",
                                 "ORVEX_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY"})
            env::unset(name);
        base_ = service_stub().base();
        reset_scripts(base_);
        stub_log(base_);
    }
    void TearDown() override { reset_scripts(base_); }

    // The requests received since the last call.
    json::Value log() const { return stub_log(base_); }
    // Programs the answers of one route.
    void script(std::string_view method, std::string_view path, const json::Value& replies) const {
        testing::script(base_, method, path, replies);
    }

    std::string base_;
};

}  // namespace orvex::testing
