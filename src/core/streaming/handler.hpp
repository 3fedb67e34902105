// The consumer interface of the job streamer. Implementations come from the code that
// uses a streamer; the streamer calls them one at a time, in the order they were added.
#pragma once

#include "core/streaming/types.hpp"

#include <optional>
#include <string_view>

namespace orvex::streaming {

class StreamHandler {
public:
    virtual ~StreamHandler() = default;

    // A message that passed de-duplication, when should_handle accepts it.
    virtual void handle(const StreamMessage& message) = 0;
    virtual bool should_handle(const StreamMessage&) { return true; }
    // After on_end, once the terminal status is in.
    virtual void flush() {}
    virtual void on_start(std::string_view /*job_id*/) {}
    // The terminal status word.
    virtual void on_end(std::string_view /*job_id*/, std::optional<std::string_view> /*status*/) {}
};

}  // namespace orvex::streaming
