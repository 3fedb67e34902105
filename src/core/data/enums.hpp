// The closed enumerations of the evaluation vocabulary that data records carry. Each
// value travels as one lower snake_case word; the record kit reads a value from its
// word or from a one-key object {word: null} and writes the word (core/base/record.hpp).
#pragma once

#include "core/base/record.hpp"

namespace orvex::data::enums {

// The enumerators and their words are written in two separate lists, so an enumerator added here
// also needs a pair in the record_enum overload for this type.
enum class ObjectiveDirection { Maximize, Minimize };

// Evaluator and Human also occur in RewardSource with the same words. Both enums are scoped, so
// the compiler refuses one where the other is expected.
enum class RewardType {
    Shaped,
    Sparse,
    Penalty,
    Evaluator,
    Human,
    Achievement,
    AchievementDelta,
    UniqueAchievementDelta,
};

enum class RewardScope { Event, Outcome };

// ObjectiveSpec and RewardObservation are limited to these values. The objective maps in
// objectives.hpp are keyed by plain strings instead and can hold other names.
enum class ObjectiveKey { Reward, LatencyMs, CostUsd, TokensTotal, TurnsCount };

enum class RewardSource { Container, Verifier, Fused, Environment, Runner, Evaluator, Human };

// Five of the six values mean something other than success, so code that looks for a failed run
// must compare with Success; a comparison with Failure alone misses Timeout, for instance.
enum class SuccessStatus { Success, Timeout, NetworkError, ApplyFailed, RuntimeError, Failure };

// The parameter has no name because its value is not read: its type alone selects the overload.
constexpr auto record_enum(ObjectiveDirection) {
    using E = ObjectiveDirection;
    return record::enum_words<E>({{E::Maximize, "maximize"}, {E::Minimize, "minimize"}});
}

constexpr auto record_enum(RewardType) {
    using E = RewardType;
    // Each pair names its enumerator, so the words do not depend on declaration order. Changing a
    // word changes the data format, and records already written with the old word no longer match.
    return record::enum_words<E>({{E::Shaped, "shaped"},
                                  {E::Sparse, "sparse"},
                                  {E::Penalty, "penalty"},
                                  {E::Evaluator, "evaluator"},
                                  {E::Human, "human"},
                                  {E::Achievement, "achievement"},
                                  {E::AchievementDelta, "achievement_delta"},
                                  {E::UniqueAchievementDelta, "unique_achievement_delta"}});
}

constexpr auto record_enum(RewardScope) {
    using E = RewardScope;
    return record::enum_words<E>({{E::Event, "event"}, {E::Outcome, "outcome"}});
}

constexpr auto record_enum(ObjectiveKey) {
    using E = ObjectiveKey;
    return record::enum_words<E>({{E::Reward, "reward"},
                                  {E::LatencyMs, "latency_ms"},
                                  {E::CostUsd, "cost_usd"},
                                  {E::TokensTotal, "tokens_total"},
                                  {E::TurnsCount, "turns_count"}});
}

constexpr auto record_enum(RewardSource) {
    using E = RewardSource;
    return record::enum_words<E>({{E::Container, "container"},
                                  {E::Verifier, "verifier"},
                                  {E::Fused, "fused"},
                                  {E::Environment, "environment"},
                                  {E::Runner, "runner"},
                                  {E::Evaluator, "evaluator"},
                                  {E::Human, "human"}});
}

constexpr auto record_enum(SuccessStatus) {
    using E = SuccessStatus;
    return record::enum_words<E>({{E::Success, "success"},
                                  {E::Timeout, "timeout"},
                                  {E::NetworkError, "network_error"},
                                  {E::ApplyFailed, "apply_failed"},
                                  {E::RuntimeError, "runtime_error"},
                                  {E::Failure, "failure"}});
}

}  // namespace orvex::data::enums
