// The one asynchronous runtime of the process.
//
// Built lazily by the first caller that needs it (one worker thread per core) and
// never shut down. A failed build poisons the slot: every later caller gets the same
// failure and no new attempt is made.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <utility>

namespace orvex::rt {

// Raised when the runtime cannot be had; the binding layer turns it into a panic.
class RuntimeUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shared runtime, built on first use. Throws RuntimeUnavailable when the build
// failed, now or earlier.
boost::asio::thread_pool& runtime();

// True once the runtime's worker threads exist.
bool runtime_started();

// Runs `aw` to completion on the runtime and waits for it on the calling thread.
// An exception escaping the coroutine is rethrown here.
template <class T>
T block_on(boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(runtime(), std::move(aw), boost::asio::use_future);
    return fut.get();
}

}  // namespace orvex::rt
