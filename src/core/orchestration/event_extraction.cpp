/*
 * Reads candidate events whose data may sit at several places and turns them into one candidate
 * object, a map of prompt stages or a single prompt text. build_program_candidate drives the rest:
 * it asks extract_stages_from_candidate for stages and, when there are none, wraps the text of
 * extract_program_candidate_content in a "system" stage. The lookups try sources in a fixed order
 * and take the first that yields something, without merging sources. Input values are read through
 * pointers into the caller's JSON, which must outlive them, while results are copies. The
 * functions share no state; the one outside input is the system clock.
 */
#include "core/orchestration/event_extraction.hpp"

#include "core/orchestration/events.hpp"
#include "core/base/record.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace orvex::orchestration::event_extraction {

using json::Value;

namespace {

// Gives a pointer into `obj`, not a copy, so it is good only while `obj` lives unchanged. A value
// of another type counts as absent; an empty text does not.
const std::string* string_member(const Value& obj, std::string_view key) {
    const Value* v = json::find(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Folds four cases into null: no value, JSON null, another type and an empty text. Callers can
// thus pass a lookup result straight in and make one check.
const std::string* nonempty_string(const Value* v) {
    if (v == nullptr || !v->is_string()) return nullptr;
    const auto& s = v->get_ref<const std::string&>();
    return s.empty() ? nullptr : &s;
}

// The value under `key` of the candidate, or of the object map when the candidate
// lacks the key altogether.
const Value* own_or_object(const Value& candidate, const Value* object_map, std::string_view key) {
    // The key's presence decides, not its value: a candidate with "genome": null hides a good
    // genome in the object map.
    if (const Value* v = json::find(candidate, key)) return v;
    return object_map ? json::find(*object_map, key) : nullptr;
}

// Accepts a null `obj`, so the result of object_map_of can be passed on unchecked. A value that is
// no array reads as absent, which lets callers go on to the next place.
const Value* array_member(const Value* obj, std::string_view key) {
    if (obj == nullptr) return nullptr;
    const Value* v = json::find(*obj, key);
    return v && v->is_array() ? v : nullptr;
}

// An "object" that is a text, a list or null gives no map, so later lookups see the candidate
// alone.
const Value* object_map_of(const Value& candidate) {
    const Value* obj = json::find(candidate, "object");
    return obj && obj->is_object() ? obj : nullptr;
}

// Label "system" and text "Be brief" give "[SYSTEM]: Be brief". The text is taken as it is, line
// breaks included.
std::string line(std::string_view label, std::string_view text) {
    std::string out = "[";
    out += text::to_upper(label);
    out += "]: ";
    out += text;
    return out;
}

// The break goes between lines, with none at the end; an empty list gives an empty text.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// `role` when it is a text, else "system".
std::string_view role_or_system(const Value* role) {
    // The view points into the JSON value or at a literal, so it must not outlive the message it
    // came from.
    if (role && role->is_string()) return role->get_ref<const std::string&>();
    return "system";
}

// The "role" of a message, or its "name" when it has no "role" key.
std::string_view role_or_name(const Value& message) {
    const Value* role = json::find(message, "role");
    // The name is a stand-by for a missing key alone: a "role" that is present but no text leads
    // to "system", even beside a usable "name".
    if (role == nullptr) role = json::find(message, "name");
    return role_or_system(role);
}

// The order of `keys` is the order of preference. An empty text counts as found and ends the
// search, so {"instruction": "", "text": "x"} gives "".
std::optional<std::string_view> first_string_of(const Value& obj, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys)
        if (const std::string* s = string_member(obj, key)) return std::string_view(*s);
    return std::nullopt;
}

// The text of a replacement's "new_text"; none for null.
std::optional<std::string> replacement_text(const Value& new_text) {
    // No value here makes stages_from_replacements drop the replacement, while an empty text is
    // dropped there by its own check.
    if (new_text.is_null()) return std::nullopt;
    if (new_text.is_string()) {
        const auto& s = new_text.get_ref<const std::string&>();
        const std::string_view t = text::trim(s);
        // A text may itself hold a JSON object: "{\"instruction\": \"Be brief\"}" gives "Be
        // brief". The cheap look at the outer braces spares ordinary prose a parse, and text such
        // as "{name}" that fails to parse is kept as prose.
        if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
            if (auto parsed = json::parse(t); parsed && parsed->is_object()) {
                if (auto v = first_string_of(*parsed, {"instruction", "text", "content", "prompt"})) return std::string(*v);
                // With none of the known keys, the first member text longer than 10 bytes is taken
                // as the prompt, so short values such as {"role": "user"} are passed over.
                for (const auto& [k, v] : parsed->get_ref<const Value::object_t&>()) {
                    if (v.is_string() && v.get_ref<const std::string&>().size() > 10) return v.get<std::string>();
                }
            }
        }
        // The text goes back untrimmed; trimming served the brace test and the parse.
        return s;
    }
    // A real object gets the known keys but not the search for a long member; without a known key
    // it is written out as JSON below.
    if (new_text.is_object()) {
        if (auto v = first_string_of(new_text, {"instruction", "text", "content", "prompt"})) return std::string(*v);
    }
    // Numbers, booleans, lists and unmatched objects become their JSON text, so 42 gives "42".
    return json::dump(new_text);
}

// Sets the instruction alone; the other stage fields keep their defaults.
StageInfo stage_with(std::string instruction) {
    StageInfo s;
    s.instruction = std::move(instruction);
    return s;
}

// Entries that don't have the expected shape are skipped one by one, so one bad stage doesn't lose
// the others. An empty result tells extract_stages_from_candidate to try the next source.
StageMap stages_from_genome(const Value* genome) {
    StageMap stages;
    if (genome == nullptr || !genome->is_object()) return stages;
    for (const auto& [id, stage] : genome->get_ref<const Value::object_t&>()) {
        if (!stage.is_object()) continue;
        const Value* lines = json::find(stage, "instruction_lines");
        // An empty list makes no stage, but [""] does make one, with an empty instruction. Such a
        // stage still counts as found and keeps replacements and messages from being tried.
        if (lines == nullptr || !lines->is_array() || lines->empty()) continue;
        StageInfo info;
        bool first = true;
        for (const auto& l : *lines) {
            // A flag is used rather than a test for an empty instruction, so a blank first line
            // keeps its break: ["", "a"] gives "\na".
            if (!first) info.instruction += '\n';
            first = false;
            // A line that is no text is appended as JSON, so ["Use", 3] gives "Use\n3".
            if (l.is_string()) info.instruction += l.get_ref<const std::string&>();
            else json::dump_to(info.instruction, l);
        }
        if (const Value* rules = json::find(stage, "rules"); rules && rules->is_object()) {
            for (const auto& [k, v] : rules->get_ref<const Value::object_t&>()) info.rules.emplace(k, v);
        }
        // A temperature written as text is not read; the field then keeps its default.
        if (const Value* t = json::find(stage, "temperature"); t && t->is_number()) info.temperature = t->get<double>();
        stages.emplace(id, std::move(info));
    }
    return stages;
}

// Texts are gathered per role first and joined afterwards, so replacements for one role form one
// stage in their input order, even when other roles stand between them.
StageMap stages_from_replacements(const std::vector<Value>& replacements) {
    std::map<std::string, std::vector<std::string>> texts;
    for (const auto& r : replacements) {
        if (!r.is_object()) continue;
        const Value* new_text = json::find(r, "new_text");
        if (new_text == nullptr) continue;
        auto t = replacement_text(*new_text);
        if (!t || t->empty()) continue;
        // Lower case makes "System" and "system" the same stage; a missing role, or one that is no
        // text, falls to "system".
        texts[text::to_lower(role_or_system(json::find(r, "apply_to_role")))].push_back(std::move(*t));
    }
    StageMap stages;
    for (auto& [role, list] : texts) stages.emplace(role, stage_with(join_lines(list)));
    return stages;
}

// Builds one stage per lower-cased role: user "a", system "b", User "c" give user "a\nc" and
// system "b". Unlike the prompt rendering, it has no limit of five messages.
StageMap stages_from_messages(const std::vector<Value>& messages) {
    StageMap stages;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        const Value* content = json::find(m, "content");
        // "pattern" is read when the "content" key is missing, not when it is null or empty; such
        // a message is skipped below.
        if (content == nullptr) content = json::find(m, "pattern");
        const std::string* text = nonempty_string(content);
        if (text == nullptr) continue;
        // The local `text` doesn't get in the way here: a name before :: is looked up among
        // namespaces and types, not variables.
        std::string role = text::to_lower(role_or_system(json::find(m, "role")));
        auto it = stages.find(role);
        if (it != stages.end()) {
            it->second.instruction += '\n';
            it->second.instruction += *text;
        } else {
            stages.emplace(std::move(role), stage_with(*text));
        }
    }
    return stages;
}

// Writes the keys for the error message, as in ["genome", "id"]. Quotes and backslashes are
// escaped so that an odd key can't blur where it ends; a null or non-object argument gives [].
std::string key_list(const Value* obj) {
    std::string out = "[";
    if (obj && obj->is_object()) {
        bool first = true;
        for (const auto& [k, v] : obj->get_ref<const Value::object_t&>()) {
            if (!first) out += ", ";
            first = false;
            out += '"';
            text::append_escaped(out, k, "\"\\");
            out += '"';
        }
    }
    out += ']';
    return out;
}

// Lines of the first five elements of `list` that `make` turns into a line.
template <class Make>
std::vector<std::string> first_five_lines(const Value* list, Make make) {
    std::vector<std::string> lines;
    if (list == nullptr || !list->is_array()) return lines;
    std::size_t taken = 0;
    for (const auto& e : *list) {
        // Counts elements looked at, not lines made. An element that is skipped still uses one of
        // the five places, so a list whose first five have no text gives no lines even if the
        // sixth has.
        if (taken++ == 5) break;
        if (!e.is_object()) continue;
        if (auto l = make(e)) lines.push_back(std::move(*l));
    }
    return lines;
}

// Sections without text give no value, so first_five_lines leaves them out instead of writing a
// bare label.
std::optional<std::string> section_line(const Value& section) {
    const std::string* content = nonempty_string(json::find(section, "content"));
    if (content == nullptr) return std::nullopt;
    return line(role_or_name(section), *content);
}

// The "instruction_text" of `obj`, or its "prompt_text" when it has no
// "instruction_text" key, when that is a text.
const std::string* instruction_text_of(const Value& obj) {
    const Value* v = json::find(obj, "instruction_text");
    if (v == nullptr) v = json::find(obj, "prompt_text");
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// JSON has no NaN or infinity, so such a number becomes an explicit null.
Value finite_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 rather than a negative time stamp.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

// ---------------------------------------------------------------- number readers

std::optional<std::int64_t> value_to_i64(const Value& value) {
    // (An unsigned JSON number is an integer too: test it first.)
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Clamped before the cast, as a value above the signed maximum would come out negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return 0;
        // The bound is 2^63 because the largest int64, 2^63 - 1, has no exact double. The lower
        // test is strict since -2^63 itself fits. Both must come before the cast, which is
        // undefined for values out of range; within it, 2.9 gives 2 and -2.9 gives -2.
        if (d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
        if (d < -0x1p63) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) return text::integer_from_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Number text may come back as NaN or an infinity, so callers test std::isfinite before they store
// the result. Booleans, lists and null give nothing.
std::optional<double> value_to_f64(const Value& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return text::float_from_text(value.get_ref<const std::string&>(), {.words = true});
    return std::nullopt;
}

// ---------------------------------------------------------------- entries

Value seed_reward_entry(std::int64_t seed, const Value* score) {
    // A finite reward carries no "status" key at all, so readers tell success by its absence.
    Value entry = Value::object();
    entry["seed"] = seed;
    if (score == nullptr || score->is_null()) {
        entry["reward"] = nullptr;
        entry["status"] = "failed";
        return entry;
    }
    // Score 0.5 gives reward 0.5, while true, a list, "abc" or an infinite number ends as
    // "invalid". Null was taken out above because it means "failed".
    const auto x = score->is_number() || score->is_string() ? value_to_f64(*score) : std::nullopt;
    if (x && std::isfinite(*x)) {
        entry["reward"] = *x;
    } else {
        entry["reward"] = nullptr;
        entry["status"] = "invalid";
    }
    return entry;
}

std::optional<Value> normalize_transformation(const Value& transformation) {
    // The inner pair starts with a text, which the JSON library's list constructor reads as one
    // key and its value, giving an object.
    if (transformation.is_array()) return Value{{"text_replacements", transformation}};
    if (!transformation.is_object()) return std::nullopt;
    Value out = Value::object();
    if (const Value* r = json::find(transformation, "text_replacements")) out["text_replacements"] = *r;
    // Runs second on purpose: a list nested under "data" replaces one found at the top level.
    if (const Value* data = json::find(transformation, "data"); data && data->is_object()) {
        if (const Value* r = json::find(*data, "text_replacements")) out["text_replacements"] = *r;
    }
    for (const std::string_view key : {"mutation_type", "parent_id", "version_id"}) {
        if (const Value* v = json::find(transformation, key)) out[std::string(key)] = *v;
    }
    // With none of the known keys found, the object goes back whole, so its content isn't lost.
    // Otherwise keys outside the known ones are dropped.
    if (!out.empty()) return out;
    return transformation;
}

// ---------------------------------------------------------------- stages and content

std::vector<Value> collect_messages(const Value& candidate, const Value* object_map) {
    // Looks in the pattern, then at "messages", then in the transformation. The first array ends
    // the search even when it is empty, so "messages": [] in a pattern hides messages elsewhere.
    if (const Value* pattern = own_or_object(candidate, object_map, "pattern"); pattern && pattern->is_object()) {
        if (const Value* list = array_member(pattern, "messages")) return std::vector<Value>(list->begin(), list->end());
    }
    if (const Value* list = own_or_object(candidate, object_map, "messages"); list && list->is_array()) {
        return std::vector<Value>(list->begin(), list->end());
    }
    if (const Value* t = json::find(candidate, "transformation"); t && t->is_object()) {
        if (const Value* list = array_member(t, "messages")) return std::vector<Value>(list->begin(), list->end());
    }
    return {};
}

// Starts with the object map and leaves the candidate's own key for last, the reverse of
// own_or_object. As in collect_messages, an empty array ends the search.
std::vector<Value> collect_text_replacements(const Value& candidate, const Value* object_map) {
    const Value* found = array_member(object_map, "text_replacements");
    if (!found && object_map) {
        const Value* data = json::find(*object_map, "data");
        if (data && data->is_object()) found = array_member(data, "text_replacements");
    }
    if (!found) {
        const Value* t = json::find(candidate, "transformation");
        if (t && t->is_object()) found = array_member(t, "text_replacements");
    }
    if (!found) found = array_member(&candidate, "text_replacements");
    if (!found) return {};
    return std::vector<Value>(found->begin(), found->end());
}

Result<std::optional<StageMap>> extract_stages_from_candidate(const Value& candidate, bool require_stages,
                                                              const std::optional<std::string>& candidate_id) {
    const Value* object_map = object_map_of(candidate);
    // Sources are tried by result, not by presence: a genome whose stages are all malformed gives
    // an empty map, and the replacements get their turn. Once one source gives a stage, the later
    // ones are ignored.
    StageMap stages = stages_from_genome(own_or_object(candidate, object_map, "genome"));
    if (stages.empty()) stages = stages_from_replacements(collect_text_replacements(candidate, object_map));
    if (stages.empty()) stages = stages_from_messages(collect_messages(candidate, object_map));
    if (!stages.empty()) return std::optional<StageMap>(std::move(stages));
    // Returning here makes an error impossible for callers that pass false; they see a good result
    // without a map.
    if (!require_stages) return std::optional<StageMap>();

    std::string id = "unknown";
    if (candidate_id) id = *candidate_id;
    else if (const std::string* v = string_member(candidate, "version_id")) id = *v;
    // The keys of both places go into the message so that a wrongly shaped candidate can be
    // diagnosed without its values.
    return std::unexpected(CoreError::validation(fmt::format(
        "Failed to extract stages for candidate {}. candidate keys: {}, object keys: {}. Expected one of: genome, "
        "text_replacements, messages",
        id, key_list(&candidate), key_list(object_map))));
}

// Works down nine places and returns at the first that yields text. A place that exists but
// renders no line doesn't stop the search, so order matters more than presence.
std::string extract_program_candidate_content(const Value& candidate) {
    const Value* object_map = object_map_of(candidate);

    // 1. The messages of a pattern.
    if (const Value* pattern = own_or_object(candidate, object_map, "pattern"); pattern && pattern->is_object()) {
        auto lines = first_five_lines(array_member(pattern, "messages"), [](const Value& m) -> std::optional<std::string> {
            // Here "pattern" is preferred to "content", the reverse of stages_from_messages, so a
            // message with both can read differently in the two results.
            const Value* text = json::find(m, "pattern");
            if (text == nullptr) text = json::find(m, "content");
            const std::string* s = nonempty_string(text);
            if (s == nullptr) return std::nullopt;
            return line(role_or_name(m), *s);
        });
        if (!lines.empty()) return join_lines(lines);
    }
    // 2. The sections of a template.
    if (const Value* tmpl = own_or_object(candidate, object_map, "template"); tmpl && tmpl->is_object()) {
        auto lines = first_five_lines(array_member(tmpl, "sections"), section_line);
        if (!lines.empty()) return join_lines(lines);
    }
    // 3. The stages.
    if (auto stages = extract_stages_from_candidate(candidate, false, std::nullopt); stages && *stages) {
        // Stages with an empty instruction are left out. If that leaves no line, the search goes
        // on, which is how the replacements and messages below can still be reached after a genome
        // stage made from [""].
        std::vector<std::string> lines;
        for (const auto& [id, stage] : **stages)
            if (!stage.instruction.empty()) lines.push_back(line(id, stage.instruction));
        if (!lines.empty()) return join_lines(lines);
    }
    // 4. Plain prompt text.
    if (const std::string* s = nonempty_string(json::find(candidate, "prompt_text"))) return *s;
    // 5. Text replacements.
    {
        // Takes each "new_text" as it stands, without the unwrapping of replacement_text, and
        // gives each replacement its own line instead of joining them by role.
        const std::vector<Value> replacements = collect_text_replacements(candidate, object_map);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < replacements.size() && i < 5; ++i) {
            const Value& r = replacements[i];
            if (!r.is_object()) continue;
            if (const std::string* s = nonempty_string(json::find(r, "new_text")))
                lines.push_back(line(role_or_system(json::find(r, "apply_to_role")), *s));
        }
        if (!lines.empty()) return join_lines(lines);
    }
    // 6. Messages.
    {
        const std::vector<Value> messages = collect_messages(candidate, object_map);
        std::vector<std::string> lines;
        // The limit is on positions, as in first_five_lines: skipped messages use up places too.
        for (std::size_t i = 0; i < messages.size() && i < 5; ++i) {
            const Value& m = messages[i];
            if (!m.is_object()) continue;
            if (const std::string* s = nonempty_string(json::find(m, "content")))
                lines.push_back(line(role_or_system(json::find(m, "role")), *s));
        }
        if (!lines.empty()) return join_lines(lines);
    }
    // 7. Sections.
    {
        // Tries the object map, its "data", then the candidate itself, in the same order as
        // collect_text_replacements but without the transformation.
        const Value* sections = array_member(object_map, "sections");
        if (!sections && object_map) {
            const Value* data = json::find(*object_map, "data");
            if (data && data->is_object()) sections = array_member(data, "sections");
        }
        if (!sections) sections = array_member(&candidate, "sections");
        auto lines = first_five_lines(sections, section_line);
        if (!lines.empty()) return join_lines(lines);
    }
    // 8. Instruction text of the object map.
    if (object_map) {
        // An empty instruction text counts as found here, so it is returned and the transformation
        // isn't consulted.
        if (const std::string* s = instruction_text_of(*object_map)) return *s;
    }
    // 9. Instruction text of the transformation.
    if (const Value* t = json::find(candidate, "transformation"); t && t->is_object()) {
        if (const std::string* s = instruction_text_of(*t)) return *s;
    }
    return {};
}

// ---------------------------------------------------------------- the candidate object

Value build_program_candidate(const Value& candidate, const std::optional<std::string>& candidate_id,
                              const Value* seed_info, const Value* token_usage, std::optional<double> cost_usd,
                              std::optional<std::int64_t> timestamp_ms) {
    Value out = Value::object();
    // Copies the value unchanged, null included; an absent key leaves no key in `out`.
    auto copy_if_present = [&](std::string_view key) {
        if (const Value* v = json::find(candidate, key)) out[std::string(key)] = *v;
    };

    // A given id wins, even an empty one, then "version_id", then "candidate_id". Ids that are no
    // text are passed over.
    std::string id = "unknown";
    if (candidate_id) id = *candidate_id;
    else if (const std::string* v = string_member(candidate, "version_id")) id = *v;
    else if (const std::string* c = string_member(candidate, "candidate_id")) id = *c;
    out["candidate_id"] = id;

    const Value* generation = json::find(candidate, "generation");
    // A missing or unreadable generation becomes 0, while 2.7 is cut to 2 and "3" is read as 3.
    out["generation"] = (generation ? value_to_i64(*generation) : std::nullopt).value_or(0);

    auto stages = extract_stages_from_candidate(candidate, false, id);
    Value stage_object = Value::object();
    if (stages && *stages) {
        for (const auto& [sid, stage] : **stages) stage_object[sid] = record::to_value(stage);
    } else {
        // Keeps "stages" from ever being empty: a candidate without stages gets one "system"
        // stage, whose instruction may be an empty text.
        stage_object["system"] = record::to_value(stage_with(extract_program_candidate_content(candidate)));
    }
    out["stages"] = std::move(stage_object);

    if (const std::string* p = string_member(candidate, "parent_id")) out["parent_id"] = *p;
    if (const std::string* m = string_member(candidate, "mutation_type")) out["mutation_type"] = *m;
    else if (const std::string* o = string_member(candidate, "operator")) out["mutation_type"] = *o;
    else out["mutation_type"] = "unknown";
    copy_if_present("mutation_params");

    // The record's own key first, then its older alias.
    std::optional<double> reward;
    for (const std::string_view key : {"reward", "accuracy"}) {
        // The first readable value wins, so {"reward": null, "accuracy": 0.8} gives 0.8. A NaN
        // counts as read: it stops the search and is written as null.
        if (reward) break;
        if (const Value* v = json::find(candidate, key)) reward = value_to_f64(*v);
    }
    // Three outcomes differ here: a finite value as it is, null for one that isn't finite, and 0.0
    // when neither key could be read.
    out["reward"] = finite_or_null(reward.value_or(0.0));

    std::optional<double> val_reward;
    for (const std::string_view key : {"val_reward", "val_accuracy", "full_reward"}) {
        if (val_reward) break;
        if (const Value* v = json::find(candidate, key)) val_reward = value_to_f64(*v);
    }
    // Unlike "reward", this key is left out when no finite value was read; there is no default.
    if (val_reward && std::isfinite(*val_reward)) out["val_reward"] = *val_reward;

    if (const Value* v = json::find(candidate, "minibatch_reward")) {
        if (auto x = value_to_f64(*v); x && std::isfinite(*x)) out["minibatch_reward"] = *x;
    }

    if (const Value* v = json::find(candidate, "seed_rewards")) {
        // A ready-made list is copied unchecked and keeps the pairing below from running, even if
        // it is null.
        out["seed_rewards"] = *v;
    } else {
        const Value* rewards = json::find(candidate, "instance_rewards");
        const Value* eval_info = json::find(candidate, "seed_eval_info");
        const Value* seeds = eval_info && eval_info->is_object() ? json::find(*eval_info, "seeds") : nullptr;
        if (rewards && rewards->is_array() && seeds && seeds->is_array()) {
            Value list = Value::array();
            // Rewards and seeds are paired by position up to the shorter list. Rewards [1, null]
            // with seeds [3, "4", 5] give seed 3 with reward 1 and seed 4 as "failed"; seed 5 gets
            // no entry.
            const std::size_t n = std::min(rewards->size(), seeds->size());
            for (std::size_t i = 0; i < n; ++i) {
                // A reward whose seed cannot be read belongs to no seed.
                const auto seed = value_to_i64((*seeds)[i]);
                if (!seed) continue;
                list.push_back(seed_reward_entry(*seed, &(*rewards)[i]));
            }
            out["seed_rewards"] = std::move(list);
        }
    }

    if (seed_info) {
        // Reading into records and writing them back gives the records' own shape. If the list
        // can't be read as records, the input is kept as it came rather than dropped.
        if (auto list = record::read<std::vector<SeedInfo>>(*seed_info)) {
            Value written = Value::array();
            for (const auto& s : *list) written.push_back(record::to_value(s));
            out["seed_info"] = std::move(written);
        } else {
            out["seed_info"] = *seed_info;
        }
    }
    for (const std::string_view key : {"instance_rewards", "objectives", "instance_objectives", "newly_solved_seeds",
                                       "artifact_refs", "success_statuses"}) {
        copy_if_present(key);
    }
    if (token_usage) {
        if (auto usage = record::read<TokenUsage>(*token_usage)) out["token_usage"] = record::to_value(*usage);
        else out["token_usage"] = *token_usage;
    }
    if (cost_usd && std::isfinite(*cost_usd)) out["cost_usd"] = *cost_usd;
    // A given time stamp, 0 included, is used as it is, so passing one makes the result
    // repeatable.
    out["timestamp_ms"] = timestamp_ms ? *timestamp_ms : now_millis();
    copy_if_present("evaluation_duration_ms");
    if (const Value* t = json::find(candidate, "transformation")) {
        // A transformation that is neither list nor object gives nothing, and the key is then left
        // out.
        if (auto normalized = normalize_transformation(*t)) out["transformation"] = std::move(*normalized);
    }
    copy_if_present("prompt_length");
    if (const std::string* s = string_member(candidate, "status")) out["status"] = *s;
    else out["status"] = "evaluated";
    for (const std::string_view key : {"context_override_bundle_id", "context_overrides", "override_application_status",
                                       "override_application_errors", "context_snapshot_ref"}) {
        copy_if_present(key);
    }
    return out;
}

}  // namespace orvex::orchestration::event_extraction
