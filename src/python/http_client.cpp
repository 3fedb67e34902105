// The Python class HttpClient: any route of the service by path, through the service
// HTTP client (bearer and identity headers, its own pool, the paid 402 re-send).
#include "core/http.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/json_answer.hpp"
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

template <class T>
Result<T> core_result(http::HttpResult<T> r) {
    if (!r) return std::unexpected(http::to_core_error(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// The answer's JSON text as Python objects, read straight from the text.
Result<py::ref> answer(http::HttpResult<http::JsonText> r) {
    if (!r) return std::unexpected(http::to_core_error(r.error()));
    return py::answer_to_pyobject(*r);
}

// A str (dict keys); the string conversion's TypeError otherwise.
std::string key_text(PyObject* key, const char* arg) {
    if (!PyUnicode_Check(key)) py::raise_key_type_error(arg, key);
    return py::from_py<std::string>(key, arg);
}

// Calls fn(key, value) for each entry of a dict in its iteration order (a dict
// subclass such as OrderedDict may iterate in another order than its storage).
template <class F>
void for_each_item(PyObject* dict, F&& fn) {
    if (PyDict_CheckExact(dict)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) fn(key, value);
        return;
    }
    py::ref it = py::ref::checked(PyObject_GetIter(dict));
    while (py::ref key = py::ref::steal(PyIter_Next(it.get()))) {
        py::ref value = py::ref::checked(PyObject_GetItem(dict, key.get()));
        fn(key.get(), value.get());
    }
    if (PyErr_Occurred()) throw py::error_already_set{};
}

// params: None, a dict (values through str() unless str), or a sequence of (str, str)
// tuples. No pairs: no query string at all.
std::optional<http::QueryPairs> query_pairs(PyObject* params) {
    http::QueryPairs pairs;
    if (params == Py_None) return std::nullopt;
    if (PyDict_Check(params)) {
        for_each_item(params, [&](PyObject* key, PyObject* value) {
            std::string name = key_text(key, "params");
            if (PyUnicode_Check(value)) {
                pairs.emplace_back(std::move(name), py::from_py<std::string>(value));
            } else {
                py::ref text = py::ref::checked(PyObject_Str(value));
                pairs.emplace_back(std::move(name), py::from_py<std::string>(text.get()));
            }
        });
    } else {
        constexpr const char* shape = "params must be dict or list of (str, str) tuples";
        if (PyUnicode_Check(params) || !PySequence_Check(params)) py::raise(PyExc_ValueError, shape);
        Py_ssize_t n = PySequence_Size(params);
        if (n < 0) {
            py::skip_or_throw();
            py::raise(PyExc_ValueError, shape);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::ref item = py::ref::steal(PySequence_GetItem(params, i));
            if (!item) {
                py::skip_or_throw();
                py::raise(PyExc_ValueError, shape);
            }
            if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) py::raise(PyExc_ValueError, shape);
            PyObject* name = PyTuple_GetItem(item.get(), 0);
            PyObject* value = PyTuple_GetItem(item.get(), 1);
            if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) py::raise(PyExc_ValueError, shape);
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
    if (!v.is_object()) py::raise(PyExc_ValueError, "data must be a dict");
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
    if (!PyDict_Check(files)) py::raise(PyExc_ValueError, "files must be a dict");
    constexpr const char* shape = "file entries must be (filename, bytes[, content_type]) tuples";
    for_each_item(files, [&](PyObject* key, PyObject* entry) {
        std::string field = key_text(key, "files");
        if (!PyTuple_Check(entry)) py::raise(PyExc_ValueError, shape);
        Py_ssize_t n = PyTuple_Size(entry);
        if (n != 2 && n != 3) py::raise(PyExc_ValueError, shape);
        PyObject* filename = PyTuple_GetItem(entry, 0);
        PyObject* content = PyTuple_GetItem(entry, 1);
        PyObject* ctype = n == 3 ? PyTuple_GetItem(entry, 2) : Py_None;
        if (!PyUnicode_Check(filename) || !PyBytes_Check(content) || (ctype != Py_None && !PyUnicode_Check(ctype)))
            py::raise(PyExc_ValueError, shape);
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(content, &data, &size) < 0) throw py::error_already_set{};
        std::optional<std::string> content_type;
        if (ctype != Py_None) content_type = py::from_py<std::string>(ctype);
        parts.emplace_back(field, py::from_py<std::string>(filename), std::string(data, static_cast<std::size_t>(size)),
                           std::move(content_type));
    });
    return parts;
}

}  // namespace

extern const py::Class<HttpClientPy> HttpClient =
    py::Class<HttpClientPy>("HttpClient")
        .constructor("(base_url, api_key, timeout_secs=30)",
                     [](py::CString base_url, py::CString api_key, std::uint64_t timeout_secs) -> Result<HttpClientPy> {
                         auto c = http::HttpClient::create(base_url, api_key, timeout_secs);
                         if (!c) return std::unexpected(http::to_core_error(c.error()));
                         return HttpClientPy{std::move(*c)};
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
        .method("delete", "($self, path)", [](const HttpClientPy& self, py::CString path) -> Result<void> {
            return core_result(py::block_on(self.client.delete_(std::move(path))));
        });

}  // namespace orvex::pyapi
