// In-process hooks of the session tracer: callbacks by lifecycle point.
#pragma once

#include "core/tracing/models.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::tracing {

enum class HookKind : std::uint8_t {
    SessionStart = 0,
    SessionEnd = 1,
    TimestepStart = 2,
    TimestepEnd = 3,
    EventRecorded = 4,
    MessageRecorded = 5,
};

// What a hook is told. `session_id` is set for every kind; `step_id` for the two step
// kinds; `event` / `message` carry a copy of what was recorded.
struct HookContext {
    std::optional<std::string> session_id;
    std::optional<std::string> step_id;
    std::optional<models::TracingEvent> event;
    std::optional<models::MarkovBlanketMessage> message;

    static HookContext for_session(std::string id) {
        HookContext c;
        c.session_id = std::move(id);
        return c;
    }
    HookContext with_step(std::string id) && {
        step_id = std::move(id);
        return std::move(*this);
    }
    HookContext with_event(models::TracingEvent e) && {
        event = std::move(e);
        return std::move(*this);
    }
    HookContext with_message(models::MarkovBlanketMessage m) && {
        message = std::move(m);
        return std::move(*this);
    }
};

using HookCallback = std::shared_ptr<const std::function<void(const HookContext&)>>;

class HookManager {
public:
    // Adds a callback of one kind; `priority` is kept with it (callbacks run in the
    // order they were added).
    void add(HookKind kind, HookCallback callback, std::int64_t priority = 0) {
        hooks_[kind].push_back({std::move(callback), priority});
    }

    bool empty() const { return hooks_.empty(); }

    // Runs the callbacks of `kind` in order, each with the same context.
    void trigger(HookKind kind, const HookContext& context) const {
        if (hooks_.empty()) return;
        auto it = hooks_.find(kind);
        if (it == hooks_.end()) return;
        for (const auto& e : it->second)
            if (e.callback) (*e.callback)(context);
    }

private:
    struct Entry {
        HookCallback callback;
        std::int64_t priority;
    };
    std::unordered_map<HookKind, std::vector<Entry>> hooks_;
};

}  // namespace orvex::tracing
