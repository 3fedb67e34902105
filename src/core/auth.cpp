// The user configuration file, API-key lookup, the user environment and masking.
#include "core/auth.hpp"

#include "core/base/env.hpp"
#include "core/base/secrets.hpp"
#include "core/http.hpp"
#include "core/base/text.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <mutex>
#include <system_error>

namespace orvex::auth {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

enum class ReadFailure { Read, Parse };

struct FileReadError {
    ReadFailure kind;
    std::string message;  // the OS error text or the parser's message
};

// The whole content of a file (utils::read_whole_file). A missing file (no metadata) is
// nothing.
std::expected<std::optional<std::string>, FileReadError> read_text_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto content = utils::read_whole_file(path);
    if (!content) return std::unexpected(FileReadError{ReadFailure::Read, std::move(content.error().message)});
    if (!text::is_valid_utf8(*content)) return std::unexpected(FileReadError{ReadFailure::Read, std::string(kNotUtf8)});
    return std::move(*content);
}

CoreError config_read_error(const FileReadError& e) {
    if (e.kind == ReadFailure::Read) return CoreError::config(fmt::format("failed to read config: {}", e.message));
    return CoreError::config(fmt::format("invalid config JSON: {}", e.message));
}

// The members of the user configuration at `path` (none for a missing file or a
// document that is not an object), with the texts of their numbers that the writer
// would not give back as read: a rewrite gives every member that it does not set
// exactly as it was (an integer beyond 64 bits keeps all its digits). The error text
// is the reader's, which quotes nothing of the file (it may hold keys).
struct ConfigDocument {
    json::Value members = json::Value::object();
    json::NumberTexts numbers;

    // Sets a member; the texts kept for its old value go.
    void set(const std::string& name, json::Value value) {
        members[name] = std::move(value);
        numbers.members.erase(name);
    }
    std::string pretty_text(bool final_newline) const { return json::dump_pretty(members, numbers, final_newline); }
};

Result<ConfigDocument> read_config_document(const fs::path& path) {
    auto content = read_text_file(path);
    if (!content) return std::unexpected(config_read_error(content.error()));
    ConfigDocument doc;
    if (!*content) return doc;
    auto parsed = json::parse_keeping_numbers(**content);
    if (!parsed) return std::unexpected(config_read_error(FileReadError{ReadFailure::Parse, parsed.error().message}));
    if (parsed->value.is_object()) {
        doc.members = std::move(parsed->value);
        doc.numbers = std::move(parsed->numbers);
    }
    return doc;
}

// The members alone.
Result<json::Value::object_t> read_config_object(const fs::path& path) {
    auto doc = read_config_document(path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::move(doc->members.get_ref<json::Value::object_t&>());
}

// Writes the user configuration file: pretty JSON and a final newline, as
// save_user_config does.
Result<void> write_user_config(const std::string& text) {
    // The configuration directory is ours: private even when it exists already.
    auto w = utils::ensure_private_dir(get_config_dir());
    if (w) w = utils::write_private_text(get_config_path(), text, 0600);
    if (!w) return std::unexpected(CoreError::config(fmt::format("failed to write config: {}", w.error().message)));
    return {};
}

// The directory part of a store's target: nothing for a path that has none (empty, or
// the root), an empty path for a bare file name.
std::optional<fs::path> parent_part(const fs::path& target) {
    if (target.empty() || target.relative_path().empty()) return std::nullopt;
    return target.parent_path();
}

enum class StoreKind { Plain, Atomic };

Result<void> store(const Credentials& credentials, const std::optional<std::string>& config_path, StoreKind kind) {
    const fs::path target = config_path ? fs::path(*config_path) : get_config_path();
    const auto parent = parent_part(target);

    if (parent && !parent->empty()) {
        // The atomic store keeps credentials private: the configuration directory (ours)
        // always, the directories it makes for another path too; an existing directory
        // of another path (the system's temporary directory, say) keeps its mode.
        utils::IoResult<void> made;
        if (kind == StoreKind::Plain) {
            std::error_code ec;
            fs::create_directories(*parent, ec);
            if (ec) made = std::unexpected(utils::IoError::from_code(ec));
        } else if (!config_path) {
            made = utils::ensure_private_dir(*parent);
        } else {
            made = utils::create_private_dirs(*parent);
        }
        if (!made)
            return std::unexpected(CoreError::config(fmt::format("failed to create config dir: {}", made.error().message)));
    }

    // Start from every member of the file as it is. A file that exists but cannot be
    // read or parsed is not replaced: its content would be lost.
    auto merged = read_config_document(target);
    if (!merged)
        return std::unexpected(CoreError::config(fmt::format("refusing to replace {} that cannot be read: {}",
                                                             utils::path_text(target), merged.error().message())));
    for (const auto& [name, value] : credentials) merged->set(name, value);
    const std::string bytes = merged->pretty_text(false);

    if (kind == StoreKind::Plain) {
        utils::AtomicWriteOptions options;
        options.mode = 0600;
        auto w = utils::write_atomic(target, bytes, options);
        if (!w) return std::unexpected(CoreError::config(fmt::format("failed to write config: {}", w.error().error.message)));
        return {};
    }

    if (!parent) return std::unexpected(CoreError::config("no parent directory"));
    utils::AtomicWriteOptions options;
    options.temp_prefix = ".tmp";
    options.mode = 0600;
    options.fail_on_sync_error = true;
    auto w = utils::write_atomic(target, bytes, options);
    if (!w) {
        const auto& e = w.error();
        switch (e.step) {
            case utils::AtomicStep::CreateTemp:
                return std::unexpected(CoreError::config(fmt::format("failed to create temp file: {}", e.error.message)));
            case utils::AtomicStep::Write:
                return std::unexpected(CoreError::config(fmt::format("failed to write: {}", e.error.message)));
            case utils::AtomicStep::Sync:
                return std::unexpected(CoreError::config(fmt::format("failed to sync: {}", e.error.message)));
            case utils::AtomicStep::Rename:
                return std::unexpected(CoreError::config(
                    fmt::format("failed to persist: failed to persist temporary file: {}", e.error.message)));
        }
    }
    return {};
}

// An entry that the environment can hold.
bool env_safe(std::string_view name, std::string_view value) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           value.find('\0') == std::string_view::npos;
}

// Applies `entries` (name to JSON value) and records them in `applied`.
void apply_map(const Settings& entries, bool override_env, std::map<std::string, std::string>& applied) {
    std::lock_guard g(env::lock());
    for (const auto& [name, value] : entries) {
        auto text = env_text(value);
        if (!text || !env_safe(name, *text)) continue;
        // The native environment only: Python's os.environ is left as it is.
        if (override_env || !env::get(name)) env::set_native(name, *text);
        applied.insert_or_assign(name, std::move(*text));
    }
}

}  // namespace

// ---------------------------------------------------------------- configuration files

fs::path get_config_dir() { return utils::orvex_home_dir(); }

fs::path get_config_path() { return get_config_dir() / "user_config.json"; }

Result<Settings> load_user_config() {
    auto obj = read_config_object(get_config_path());
    if (!obj) return std::unexpected(std::move(obj.error()));
    Settings out;
    for (auto& [k, v] : *obj) out.emplace(k, std::move(v));
    return out;
}

Result<void> save_user_config(const Settings& settings) {
    json::Value doc = json::Value::object();
    for (const auto& [k, v] : settings) doc[k] = v;
    return write_user_config(json::dump_pretty(doc, true));
}

Result<Settings> update_user_config(const Settings& updates) {
    auto doc = read_config_document(get_config_path());
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& [k, v] : updates) doc->set(k, v);
    if (auto saved = write_user_config(doc->pretty_text(true)); !saved) return std::unexpected(std::move(saved.error()));
    Settings merged;
    for (auto& [k, v] : doc->members.get_ref<json::Value::object_t&>()) merged.emplace(k, std::move(v));
    return merged;
}

Result<Credentials> load_credentials(const std::optional<std::string>& config_path) {
    const fs::path path = config_path ? fs::path(*config_path) : get_config_path();
    auto obj = read_config_object(path);
    if (!obj) return std::unexpected(std::move(obj.error()));
    Credentials out;
    for (auto& [k, v] : *obj)
        if (v.is_string()) out.emplace(k, std::move(v.get_ref<std::string&>()));
    return out;
}

Result<void> store_credentials(const Credentials& credentials, const std::optional<std::string>& config_path) {
    return store(credentials, config_path, StoreKind::Plain);
}

Result<void> store_credentials_atomic(const Credentials& credentials, const std::optional<std::string>& config_path) {
    return store(credentials, config_path, StoreKind::Atomic);
}

// ---------------------------------------------------------------- API keys

std::optional<std::string> get_api_key_from_env(const std::optional<std::string>& env_key) {
    const std::string_view name = env_key ? std::string_view(*env_key) : kApiKeyName;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    auto value = env::get(name);
    if (!value || text::is_blank(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> get_api_key(const std::optional<std::string>& env_key) {
    if (auto key = get_api_key_from_env(env_key)) return key;
    auto creds = load_credentials();
    if (!creds) return std::nullopt;
    const std::string name = env_key ? *env_key : std::string(kApiKeyName);
    auto it = creds->find(name);
    if (it == creds->end() || text::is_blank(it->second)) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------- user environment

std::optional<std::string> env_text(const json::Value& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return json::dump(value);
}

std::optional<json::Value> select_container_entry(const json::Value& apps) {
    if (!apps.is_object() || apps.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        auto it = apps.find(text::decode_utf8_lossy(cwd.native()));
        if (it != apps.end() && it->is_object()) return *it;
    }
    const json::Value* best = nullptr;
    std::string best_text;
    for (auto it = apps.begin(); it != apps.end(); ++it) {  // ascending byte order of the names
        if (!it->is_object()) continue;
        auto lu = it->find("last_used");
        std::string candidate = (lu != it->end() && lu->is_string()) ? lu->get<std::string>() : std::string();
        if (candidate > best_text) {
            best_text = std::move(candidate);
            best = &*it;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

Result<std::map<std::string, std::string>> load_user_env_with(bool override_env) {
    auto settings = load_user_config();
    if (!settings) return std::unexpected(std::move(settings.error()));
    std::map<std::string, std::string> applied;
    apply_map(*settings, override_env, applied);

    auto content = read_text_file(utils::orvex_container_config_path());
    if (!content)
        return std::unexpected(
            CoreError::config(fmt::format("failed to read container config: {}", content.error().message)));
    if (!*content) return applied;
    json::Tree doc;
    if (http::detail::parse_value(**content, doc)) return applied;  // not JSON: nothing to take
    if (!doc.is_object()) return applied;
    auto apps = doc.find("apps");
    if (apps == doc.end() || !apps->is_object()) return applied;
    auto entry = select_container_entry(*apps);
    if (!entry) return applied;
    auto modal = entry->find("modal");
    if (modal == entry->end() || !modal->is_object()) return applied;

    static constexpr std::pair<std::string_view, std::string_view> kContainerVars[] = {
        {"base_url", "CONTAINER_BASE_URL"},
        {"app_name", "CONTAINER_NAME"},
        {"secret_name", "CONTAINER_SECRET_NAME"},
    };
    Settings container;
    for (const auto& [member, var] : kContainerVars) {
        auto it = modal->find(member);
        if (it != modal->end()) container.emplace(std::string(var), *it);
    }
    apply_map(container, override_env, applied);
    return applied;
}

std::string mask_str(std::string_view s) { return secrets::mask(s); }

}  // namespace orvex::auth
