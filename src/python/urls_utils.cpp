// Python functions of the service URLs and of the path, file and JSON utilities.
#include "core/urls.hpp"
#include "core/utils.hpp"
#include "python/bridge/function.hpp"

namespace orvex::pyapi {
namespace {

using utils::fs::path;

// An absent path stays absent instead of becoming an empty text, so a caller can tell "nothing
// found" from a path.
std::optional<std::string> opt_path_text(const std::optional<path>& p) {
    if (!p) return std::nullopt;
    return utils::path_text(*p);
}

// Gives one text per path, in the order given; an empty list gives an empty list.
std::vector<std::string> path_texts(const std::vector<path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(utils::path_text(p));
    return out;
}

// I/O failures surface as ValueError with the platform's error text.
void or_io_value_error(const utils::IoResult<void>& r) {
    // A success falls through and does nothing. The functions that use this return void, so a
    // failure has to be raised here: they have no Result to carry it out.
    if (!r) py::raise(py::Exc::ValueError, r.error().message);
}

// Taken by value so that the error can be moved on unchanged. A success gives the text of the
// parsed URL, which may differ from the text the caller passed in.
Result<std::string> href(Result<url::Url> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return r->href();
}

}  // namespace

// ---------------------------------------------------------------- URLs (steps 1-15)

extern const py::Function normalize_backend_base{"normalize_backend_base", "(url)",
    [](std::string url) -> Result<std::string> {
        auto r = href(urls::normalize_backend_base(url));
        if (r)
            while (!r->empty() && r->back() == '/') r->pop_back();
        return r;
    }};

// Unlike normalize_backend_base, this returns the href as it stands, with its trailing slash if it
// has one.
extern const py::Function normalize_inference_base{"normalize_inference_base", "(url)",
    [](std::string url) -> Result<std::string> { return href(urls::normalize_inference_base(url)); }};

// The port is a std::uint16_t, so the core function cannot be handed more than 65535; 0 fits the
// type and is passed on.
extern const py::Function make_container_url{"make_container_url", "(host, port)",
    [](std::string host, std::uint16_t port) -> Result<std::string> {
        return href(urls::make_container_url(host, port));
    }};

// A URL that passes comes back as its href, not as a bool; one that does not comes back as the
// error of the Result.
extern const py::Function validate_container_url{"validate_container_url", "(url)",
    [](std::string url) -> Result<std::string> { return href(urls::validate_container_url(url)); }};

// The core is asked anew at each call: no base is kept here, nor in the functions below that take
// no argument.
extern const py::Function backend_url_base{"backend_url_base", "()",
    []() -> std::string { return urls::backend_url_base(); }};

extern const py::Function backend_url_api{"backend_url_api", "()",
    []() -> std::string { return urls::backend_url_api(); }};

extern const py::Function backend_url_orvex_research_base{"backend_url_orvex_research_base", "()",
    []() -> std::string { return urls::backend_url_orvex_research_base(); }};

extern const py::Function backend_url_orvex_research_openai{"backend_url_orvex_research_openai", "()",
    []() -> std::string { return urls::backend_url_orvex_research_openai(); }};

extern const py::Function backend_url_orvex_research_anthropic{"backend_url_orvex_research_anthropic", "()",
    []() -> std::string { return urls::backend_url_orvex_research_anthropic(); }};

extern const py::Function frontend_url_base{"frontend_url_base", "()",
    []() -> std::string { return urls::frontend_url_base(); }};

extern const py::Function join_url{"join_url", "(base, path)",
    [](std::string base, std::string p) -> std::string { return urls::join_url(base, p); }};

// The defaults stand in the signature text alone, and the lambda takes both values: a call without
// arguments reaches the core with "localhost" and 8000.
extern const py::Function local_backend_url{"local_backend_url", "(host=\"localhost\", port=8000)",
    [](std::string host, std::uint16_t port) -> std::string { return urls::local_backend_url(host, port); }};

// The base is handed on as given, without going through normalize_backend_base first; the same
// holds for the two functions below.
extern const py::Function backend_health_url{"backend_health_url", "(base_url)",
    [](std::string base_url) -> std::string { return urls::backend_health_url(base_url); }};

extern const py::Function backend_me_url{"backend_me_url", "(base_url)",
    [](std::string base_url) -> std::string { return urls::backend_me_url(base_url); }};

extern const py::Function backend_demo_keys_url{"backend_demo_keys_url", "(base_url)",
    [](std::string base_url) -> std::string { return urls::backend_demo_keys_url(base_url); }};

// ---------------------------------------------------------------- JSON files (steps 31-33)

extern const py::Function strip_json_comments{"strip_json_comments", "(raw)",
    [](std::string raw) -> std::string { return utils::strip_json_comments(raw); }};

extern const py::Function create_and_write_json{"create_and_write_json", "(path, content)",
    [](py::CString p, json::Value content) { or_io_value_error(utils::create_and_write_json(p, content)); }};

extern const py::Function load_json_to_dict{"load_json_to_dict", "(path)",
    [](py::CString p) -> json::Tree { return utils::load_json_to_value(p); }};

// ---------------------------------------------------------------- paths and files (steps 35-51)

extern const py::Function repo_root{"repo_root", "()",
    []() -> std::optional<std::string> { return opt_path_text(utils::repo_root()); }};

// The core gives a plain path here, not an optional one as for repo_root, so path_text is applied
// directly; likewise for the three functions below.
extern const py::Function orvex_home_dir{"orvex_home_dir", "()",
    []() -> std::string { return utils::path_text(utils::orvex_home_dir()); }};

extern const py::Function orvex_user_config_path{"orvex_user_config_path", "()",
    []() -> std::string { return utils::path_text(utils::orvex_user_config_path()); }};

extern const py::Function orvex_container_config_path{"orvex_container_config_path", "()",
    []() -> std::string { return utils::path_text(utils::orvex_container_config_path()); }};

extern const py::Function orvex_bin_dir{"orvex_bin_dir", "()",
    []() -> std::string { return utils::path_text(utils::orvex_bin_dir()); }};

extern const py::Function is_file_type{"is_file_type", "(path, ext)",
    [](py::CString p, std::string ext) -> bool { return utils::is_file_type(p, ext); }};

// The same question as is_file_type, but a mismatch is carried by the Result as an error instead
// of a false.
extern const py::Function validate_file_type{"validate_file_type", "(path, ext)",
    [](py::CString p, std::string ext) -> Result<void> { return utils::validate_file_type(p, ext); }};

extern const py::Function is_hidden_path{"is_hidden_path", "(path, root)",
    [](std::string p, std::string root) -> bool { return utils::is_hidden_path(p, root); }};

extern const py::Function get_bin_path{"get_bin_path", "(name)",
    [](py::CString name) -> std::optional<std::string> { return opt_path_text(utils::get_bin_path(name)); }};

extern const py::Function get_home_config_file_paths{"get_home_config_file_paths",
    "(dir_name, file_extension=\"json\")",
    [](py::CString dir_name, std::string file_extension) -> std::vector<std::string> {
        return path_texts(utils::get_home_config_file_paths(dir_name, file_extension));
    }};

extern const py::Function find_config_path{"find_config_path", "(bin, home_subdir, filename)",
    [](py::CString bin, py::CString home_subdir, py::CString filename) -> std::optional<std::string> {
        return opt_path_text(utils::find_config_path(bin, home_subdir, filename));
    }};

extern const py::Function compute_import_paths{"compute_import_paths", "(app, repo_root=None)",
    [](py::CString app, std::optional<std::string> root) -> std::vector<std::string> {
        // An omitted root stays nullopt, while a given one, even "", becomes a present path, so
        // the core can tell the two apart.
        std::optional<path> r;
        if (root) r = path(*root);
        // The result is already a list of texts, so it needs no path_texts.
        return utils::compute_import_paths(app, r);
    }};

// The core's error is returned in the Result and keeps its own kind; it does not pass through
// or_io_value_error as the failures of the writing functions below do.
extern const py::Function cleanup_paths{"cleanup_paths", "(file, dir)",
    [](py::CString file, py::CString dir) -> Result<void> { return utils::cleanup_paths(file, dir); }};

extern const py::Function ensure_private_dir{"ensure_private_dir", "(path)",
    [](py::CString p) { or_io_value_error(utils::ensure_private_dir(p)); }};

extern const py::Function write_private_text{"write_private_text", "(path, content, mode=None)",
    [](py::CString p, std::string content, std::optional<std::uint32_t> mode) {
        // Without a mode the file gets 0600 (octal: read and write for the owner alone). value_or
        // replaces an absent mode only, so an explicit 0 is passed on as 0.
        or_io_value_error(utils::write_private_text(p, content, mode.value_or(0600)));
    }};

// There is no mode parameter as in write_private_text: the permissions are left to the core
// function.
extern const py::Function write_private_json{"write_private_json", "(path, data)",
    [](py::CString p, json::Value data) { or_io_value_error(utils::write_private_json(p, data)); }};

// Only gives the verdict on one line; leaving the line out is up to the caller.
extern const py::Function should_filter_log_line{"should_filter_log_line", "(line)",
    [](std::string line) -> bool { return utils::should_filter_log_line(line); }};

}  // namespace orvex::pyapi
