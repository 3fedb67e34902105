/*
 * Turns job events into their dict form. The base conversion writes the shared fields, and the
 * job-level and candidate-level conversions extend its result, placing their own values inside
 * "data".
 */
#include "core/orchestration/base_events.hpp"

namespace orvex::orchestration::base_events {

json::Value BaseJobEvent::to_dict_value() const {
    json::Value dict = json::Value::object();
    dict["job_id"] = job_id;
    dict["seq"] = seq;
    dict["ts"] = ts;
    dict["type"] = type;
    dict["level"] = level;
    dict["message"] = message;
    dict["data"] = data;
    if (run_id) dict["run_id"] = *run_id;
    return dict;
}

json::Value JobEvent::to_dict_value() const {
    json::Value dict = base.to_dict_value();
    auto& data = dict["data"];
    // When "data" is null, an array or a scalar it stays as it is and the status is dropped.
    if (status && data.is_object()) data["status"] = *status;
    return dict;
}

json::Value CandidateEvent::to_dict_value() const {
    json::Value dict = base.to_dict_value();
    auto& data = dict["data"];
    if (data.is_object()) {
        if (candidate_id) data["candidate_id"] = *candidate_id;
        if (status) data["status"] = *status;
    }
    return dict;
}

}  // namespace orvex::orchestration::base_events
