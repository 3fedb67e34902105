/*
 * Builds the text half of a callable's descriptor and checks its signature against the C++
 * parameters. A mismatch is only recorded in `info.error`, the first one found ending the checks,
 * because descriptors are built during static initialisation, where a throw would end the process.
 * `check_callable` later turns the record into an exception.
 */
#include "python/bridge/function.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace orvex::py {

void init_callable(CallableInfo& info, std::string_view owner, std::string_view name, std::string_view signature,
                   CallMode mode, const ParamProps* params, std::size_t n_params) {
    info.name = std::string(name);
    info.mode = mode;
    info.sig = parse_signature(signature);
    if (mode == CallMode::Constructor) {
        info.full_name = fmt::format("{}.__new__()", owner);
        // CPython splits the docstring at "--\n\n" to get `__text_signature__`; a constructor's
        // starts with the class name, as callers write it.
        info.doc = fmt::format("{}{}\n--\n\n", owner, signature);
    } else {
        info.full_name = owner.empty() ? fmt::format("{}()", name) : fmt::format("{}.{}()", owner, name);
        info.doc = fmt::format("{}{}\n--\n\n", name, signature);
    }
    // These pointers borrow from `info`'s own strings, so `info` must stay in place with both
    // strings unchanged.
    info.def.ml_name = info.name.c_str();
    info.def.ml_doc = info.doc.c_str();

    const Signature& sig = info.sig;
    if (!sig.error.empty()) {
        info.error = "signature " + std::string(signature) + ": " + sig.error;
        return;
    }
    bool wants_marker = mode == CallMode::Instance || mode == CallMode::ClassMethod;
    if (wants_marker && sig.self_marker.empty()) {
        info.error = "a method's signature starts with $self (or $cls)";
        return;
    }
    if (!wants_marker && !sig.self_marker.empty()) {
        info.error = "only methods have a $-parameter";
        return;
    }
    // Self counts on neither side: "($self, path)" over `(const C&, std::string)` compares 1 with
    // 1.
    if (sig.params.size() != n_params) {
        info.error = fmt::format("the signature has {} parameters, the C++ callable {}", sig.params.size(), n_params);
        return;
    }
    for (std::size_t i = 0; i < n_params; ++i) {
        const SigParam& p = sig.params[i];
        bool var = p.kind == SigParam::Kind::VarPositional || p.kind == SigParam::Kind::VarKeyword;
        if (var && !params[i].raw_object) {
            info.error = fmt::format("parameter '{}' collects arguments and must be PyObject*", p.name);
            return;
        }
        // An omitted argument or None reaches such a parameter as a null pointer, so its type must
        // accept absence.
        if (p.default_is_none && !params[i].accepts_absent) {
            info.error = fmt::format(
                "parameter '{}' defaults to None and must be std::optional, PyObject*, py::ref or json::Value",
                p.name);
            return;
        }
    }
}

void check_callable(const CallableInfo& info) {
    if (!info.error.empty())
        throw std::logic_error(fmt::format("invalid Python callable {}: {}", info.full_name, info.error));
}

}  // namespace orvex::py
