// The Python class HttpClient: any route of the service by path, through the service
// HTTP client (bearer and identity headers, its own pool, the paid 402 re-send).
#include "core/http.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/json_answer.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orvex::pyapi {

// The one value behind a Python HttpClient; never changed after construction.
struct HttpClientPy {
    http::HttpClient client;
};

namespace {

// The answer's JSON text as Python objects, read straight from the text.
Result<py::ref> answer(http::HttpResult<http::JsonText> r) { return py::answer_to_pyobject(py::unwrap(std::move(r))); }

// A str (dict keys); the string conversion's TypeError otherwise.
std::string key_text(PyObject* key, const char* arg) {
    if (!py::is_str(key)) py::raise_key_type_error(arg, key);
    return py::from_py<std::string>(key, arg);
}

// params: None, a dict (values through str() unless str, in its iteration order: a
// dict subclass such as OrderedDict may iterate in another order than its storage), or
// a sequence of (str, str) tuples. No pairs: no query string at all.
std::optional<http::QueryPairs> query_pairs(PyObject* params) {
    http::QueryPairs pairs;
    if (params == Py_None) return std::nullopt;
    if (py::is_dict(params)) {
        py::for_each_entry(params, py::MappingWalk::iteration, [&](PyObject* key, PyObject* value) {
            std::string name = key_text(key, "params");
            if (py::is_str(value)) {
                pairs.emplace_back(std::move(name), py::from_py<std::string>(value));
            } else {
                py::ref text = py::str(value);
                pairs.emplace_back(std::move(name), py::from_py<std::string>(text.get()));
            }
        });
    } else {
        constexpr const char* shape = "params must be dict or list of (str, str) tuples";
        if (py::is_str(params) || !py::has_sequence_protocol(params)) py::raise(py::Exc::ValueError, shape);
        // A sequence whose length or items cannot be had is of the wrong shape.
        auto or_shape = [&](auto step) {
            try {
                return step();
            } catch (const py::error_already_set&) {
                py::skip_or_throw();
                py::raise(py::Exc::ValueError, shape);
            }
        };
        const Py_ssize_t n = or_shape([&] { return py::sequence_size(params); });
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::ref item = or_shape([&] { return py::sequence_item(params, i); });
            if (!py::is_tuple_of(item.get(), 2)) py::raise(py::Exc::ValueError, shape);
            PyObject* name = py::tuple_item(item.get(), 0);
            PyObject* value = py::tuple_item(item.get(), 1);
            if (!py::is_str(name) || !py::is_str(value)) py::raise(py::Exc::ValueError, shape);
            pairs.emplace_back(py::from_py<std::string>(name), py::from_py<std::string>(value));
        }
    }
    if (pairs.empty()) return std::nullopt;
    return pairs;
}

// data: None or a dict; string members as they are, others as compact JSON text.
std::vector<std::pair<std::string, std::string>> form_fields(PyObject* data) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (data == Py_None) return fields;
    json::Value v = py::direct_arg(data);
    if (!v.is_object()) py::raise(py::Exc::ValueError, "data must be a dict");
    for (auto& [name, member] : v.items()) {
        if (member.is_string()) fields.emplace_back(name, member.get<std::string>());
        else fields.emplace_back(name, json::dump(member));
    }
    return fields;
}

// files: None or a dict of (filename, bytes[, content_type]) tuples.
std::vector<http::MultipartFile> file_parts(PyObject* files) {
    std::vector<http::MultipartFile> parts;
    if (files == Py_None) return parts;
    if (!py::is_dict(files)) py::raise(py::Exc::ValueError, "files must be a dict");
    constexpr const char* shape = "file entries must be (filename, bytes[, content_type]) tuples";
    py::for_each_entry(files, py::MappingWalk::iteration, [&](PyObject* key, PyObject* entry) {
        std::string field = key_text(key, "files");
        if (!py::is_tuple(entry)) py::raise(py::Exc::ValueError, shape);
        Py_ssize_t n = py::tuple_size(entry);
        if (n != 2 && n != 3) py::raise(py::Exc::ValueError, shape);
        PyObject* filename = py::tuple_item(entry, 0);
        PyObject* content = py::tuple_item(entry, 1);
        PyObject* ctype = n == 3 ? py::tuple_item(entry, 2) : Py_None;
        if (!py::is_str(filename) || !py::is_bytes(content) || (ctype != Py_None && !py::is_str(ctype)))
            py::raise(py::Exc::ValueError, shape);
        const std::string_view data = py::bytes_view(content);
        std::optional<std::string> content_type;
        if (ctype != Py_None) content_type = py::from_py<std::string>(ctype);
        parts.emplace_back(field, py::from_py<std::string>(filename), std::string(data), std::move(content_type));
    });
    return parts;
}

}  // namespace

extern const py::Class<HttpClientPy> HttpClient =
    py::Class<HttpClientPy>("HttpClient")
        .constructor("(base_url, api_key, timeout_secs=30)",
                     [](py::CString base_url, py::CString api_key, std::uint64_t timeout_secs) -> HttpClientPy {
                         return HttpClientPy{py::unwrap(http::HttpClient::create(base_url, api_key, timeout_secs))};
                     })
        .method("get_json", "($self, path, params=None)",
                [](const HttpClientPy& self, py::CString path, PyObject* params) -> Result<py::ref> {
                    auto query = query_pairs(params);
                    return answer(py::block_on(self.client.get_text(std::move(path), std::move(query))));
                })
        .method("post_json", "($self, path, body)",
                [](const HttpClientPy& self, py::CString path, PyObject* body) -> Result<py::ref> {
                    // The text is written with the lock released (a large body takes a while);
                    // a Ctrl-C meanwhile ends the call before anything is sent.
                    const json::Value tree = py::direct_arg(body);
                    http::JsonBody payload = rt::long_step([&] { return http::JsonBody(tree); });
                    return answer(py::block_on(self.client.post_json_text(std::move(path), std::move(payload))));
                })
        .method("post_multipart", "($self, path, data=None, files=None)",
                [](const HttpClientPy& self, py::CString path, PyObject* data, PyObject* files) -> Result<py::ref> {
                    auto fields = form_fields(data);
                    auto parts = file_parts(files);
                    return answer(py::block_on(
                        self.client.post_multipart_text(std::move(path), std::move(fields), std::move(parts))));
                })
        .method("delete", "($self, path)", [](const HttpClientPy& self, py::CString path) -> http::HttpResult<void> {
            return py::block_on(self.client.delete_(std::move(path)));
        });

}  // namespace orvex::pyapi
