// Waiting in tests for something that other threads bring about: a condition looked at
// every few milliseconds for at most a bound (never a sleep of a fixed length standing
// in for it), and the path of the stand-in cloudflared.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace orvex::testing {

// True once `pred` holds, looking every 5 ms for at most `limit`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// tests/python/support/cloudflared_stub.py, the stand-in of the tunnel executable.
inline std::filesystem::path cloudflared_stub() {
    return std::filesystem::path(ORVEX_SOURCE_DIR) / "tests/python/support/cloudflared_stub.py";
}

}  // namespace orvex::testing
