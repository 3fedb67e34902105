// Artifacts: one piece of output of a rollout, plain text or a structured JSON object,
// with optional descriptive fields and free metadata; a bundle groups artifacts. The
// size measure `ArtifactContent::size_bytes` serves the container helpers' size limits.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvex::data::artifacts {

using StructuredContent = std::map<std::string, json::Value>;

// The content of an artifact: a JSON string is text content, a JSON object structured
// content; nothing else is an artifact's content.
struct ArtifactContent {
    std::variant<std::string, StructuredContent> value;

    bool is_text() const { return std::holds_alternative<std::string>(value); }
    const std::string* text() const { return std::get_if<std::string>(&value); }
    const StructuredContent* structured() const { return std::get_if<StructuredContent>(&value); }

    // The reading error of a value that is neither a string nor an object.
    static constexpr std::string_view not_a_variant = "data did not match any variant of untagged enum ArtifactContent";

    // Returned by size_bytes when the content cannot be measured: larger than any limit.
    static constexpr std::uint64_t unmeasurable = std::numeric_limits<std::uint64_t>::max();

    // The content's size in bytes: the UTF-8 length of text content, the length of the
    // compact JSON text of structured content. Never smaller than the content: content
    // that cannot be measured gives `unmeasurable`.
    std::uint64_t size_bytes() const noexcept;
};

}  // namespace orvex::data::artifacts

namespace orvex::record {

template <>
struct Codec<data::artifacts::ArtifactContent> {
    using Content = data::artifacts::ArtifactContent;

    template <class J>
    static Status read(const J& v, Content& out, const Context&) {
        if (v.is_string()) {
            out.value = v.template get_ref<const typename J::string_t&>();
            return {};
        }
        if (v.is_object()) {
            data::artifacts::StructuredContent map;
            for (auto it = v.begin(); it != v.end(); ++it) map.insert_or_assign(std::string(it.key()), json::Value(it.value()));
            out.value = std::move(map);
            return {};
        }
        return std::unexpected(ReadError{std::string(Content::not_a_variant)});
    }
    template <class J>
    static J write(const Content& c) {
        if (const auto* t = c.text()) return J(*t);
        J obj = J::object();
        for (const auto& [k, e] : *c.structured()) obj[k] = J(e);
        return obj;
    }
};

}  // namespace orvex::record

namespace orvex::data::artifacts {

// A declared size in bytes (size_bytes, total_size_bytes): null is absent; otherwise a
// JSON integer from 0 to the signed 64-bit maximum. A negative size is refused with
// "invalid value: integer `-1`, expected a non-negative i64".
struct DeclaredSizeCodec {
    static constexpr std::string_view expected = "a non-negative i64";

    template <class J>
    static record::Status read(const J& v, std::optional<std::int64_t>& out, const record::Context& ctx) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        std::int64_t n = 0;
        if (auto st = record::Codec<std::int64_t>::read(v, n, ctx); !st) return st;
        if (n < 0) return std::unexpected(record::invalid_value(record::found_integer(n, ctx), expected));
        out = n;
        return {};
    }
    template <class J>
    static J write(const std::optional<std::int64_t>& v) {
        return record::Codec<std::optional<std::int64_t>>::template write<J>(v);
    }
};

struct Artifact {
    ArtifactContent content;
    std::optional<std::string> content_type;
    std::map<std::string, json::Tree> metadata;
    std::optional<std::string> artifact_id;
    std::optional<std::string> trace_correlation_id;
    std::optional<std::int64_t> size_bytes;  // declared, never filled from the content
    std::optional<std::string> sha256;
    std::optional<std::map<std::string, json::Value>> storage;
    std::optional<std::string> created_at;
    std::optional<std::string> name;
    std::optional<std::string> description;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = Artifact;
        return fields("Artifact", field("content", &R::content).required(), field("content_type", &R::content_type),
                      field("metadata", &R::metadata), field("artifact_id", &R::artifact_id),
                      field("trace_correlation_id", &R::trace_correlation_id),
                      field<DeclaredSizeCodec>("size_bytes", &R::size_bytes), field("sha256", &R::sha256),
                      field("storage", &R::storage), field("created_at", &R::created_at), field("name", &R::name),
                      field("description", &R::description));
    }
};

struct ArtifactBundle {
    std::vector<Artifact> artifacts;
    std::optional<std::int64_t> total_size_bytes;  // declared, never computed
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ArtifactBundle;
        return fields("ArtifactBundle", field("artifacts", &R::artifacts),
                      field<DeclaredSizeCodec>("total_size_bytes", &R::total_size_bytes),
                      field("metadata", &R::metadata));
    }
};

// A JSON array of artifacts, in order; the first element that fails ends the read with
// that element's error, unchanged. Anything but an array: "invalid type: …, expected a
// sequence".
record::ReadResult<std::vector<Artifact>> read_artifact_list(const json::Value& value);

}  // namespace orvex::data::artifacts
