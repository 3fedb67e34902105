// The error of the HTTP transport itself: what failed when connecting, sending or
// reading, or a time-out. The service's error value (core/errors.hpp) carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// An error of the HTTP transport itself (connecting, sending, reading, time-out).
struct TransportError {
    // What failed and why: "error sending request for url (https://h/p): Could not
    // resolve host: h".
    std::string message;
    std::uint16_t status = 0;  // the HTTP status when raised for a response status, else 0
    bool is_connect = false;
    bool is_timeout = false;
    bool out_of_memory = false;  // the exchange failed for memory that could not be had
    // The why alone, when the message ends with it after ": " (libcurl's text, "connect
    // timed out"); empty when the message has no such part.
    std::string cause;

    // The message without its cause: "error sending request for url (https://h/p)".
    std::string_view headline() const {
        std::string_view m = message;
        if (!cause.empty() && m.size() > cause.size() + 2 && m.ends_with(cause) &&
            m.substr(m.size() - cause.size() - 2, 2) == ": ")
            m.remove_suffix(cause.size() + 2);
        return m;
    }
};

}  // namespace orvex
