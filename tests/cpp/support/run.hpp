// The tests' blocking wait: runs work to its end on the shared runtime.
#pragma once

#include "core/base/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace orvex::testing {

template <class T>
T run(boost::asio::awaitable<T> aw) {
    return rt::block_on(std::move(aw));
}

}  // namespace orvex::testing
