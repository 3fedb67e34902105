// Python functions declared in a few lines: a descriptor built from the Python name,
// the text signature and a C++ callable.
//
// How an area file declares a module-level function (src/python/<area>.cpp):
//
//     #include "python/bridge/function.hpp"
//
//     namespace orvex::pyapi {
//
//     // join_url(base, path)  -- arguments converted by their C++ types (convert.hpp)
//     extern const py::Function join_url{"join_url", "(base, path)",
//         [](std::string base, std::string path) -> Result<std::string> {
//             return urls::join_url(base, path);
//         }};
//
//     // Defaults come from the signature text. A parameter whose default is None takes
//     // std::optional<T> (absent and None both give nullopt), PyObject* (Py_None) or
//     // json::Value (null); a parameter with another default (timeout_secs=30) gets
//     // that value when omitted and refuses an explicit None with TypeError.
//     extern const py::Function make_thing{"make_thing", "(url, path=None, timeout_secs=30)",
//         [](std::string url, std::optional<std::string> path, std::uint64_t timeout_secs)
//             -> Result<json::Value> { ... }};
//
//     // An empty signature gives a METH_NOARGS function: any argument is a TypeError.
//     extern const py::Function backend_url_base{"backend_url_base", "()",
//         []() -> std::string { return urls::backend_url_base(); }};
//
//     // Free-form values: take PyObject* (borrowed, passed through) or json::Value
//     // (value_from_pyobject); return json::Value (value_to_pyobject) or py::ref.
//     extern const py::Function normalize_for_json{"normalize_for_json", "(payload)",
//         [](PyObject* payload) -> py::ref { return py::normalize_python_json(payload); }};
//
//     // Asynchronous work: the one wait of wait.hpp (the interpreter lock is released
//     // while the work runs on the shared runtime).
//     extern const py::Function fetch{"fetch", "(url)",
//         [](std::string url) -> Result<json::Value> { return py::block_on(http::fetch(url)); }};
//
//     }  // namespace orvex::pyapi
//
// and the registration table in src/python/module.cpp gets one line at the function's
// slot (plus its `extern const py::Function join_url;` declaration there).
//
// The call: arguments are bound by the signature (positional first, then keywords;
// TypeErrors for missing, unexpected and duplicate arguments), converted by the C++
// parameter types, the callable runs inside the fault guard (frame.hpp), and the result
// is converted by its type: `Result<T>` errors are raised through set_core_error; code
// that must raise something else calls py::raise(PyExc_ValueError, text) or
// py::or_value_error(result). Any other C++ exception becomes PanicException.
//
// Signature text: "(a, b=None, *, c=1, **kwargs)"; "/" and "*args" are understood too.
// Defaults are literals: None, True, False, ints, floats, quoted strings. `*args` takes a
// PyObject* (a tuple), `**kwargs` a PyObject* (a dict of the extra keywords, or null when
// there were none).
//
// Each Python callable needs its own lambda: the lambda's type selects the C entry point.
// The same stateless lambda may back several argument-less names (to_dict, model_dump,
// dict); the descriptor reports any other reuse at registration.
//
// Classes: see class.hpp.
#pragma once

#include "python/bridge/convert.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/signature.hpp"

#include <array>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvex::py {

// How a callable receives `self`.
enum class CallMode : std::uint8_t {
    Function,     // module-level function: no self
    Static,       // static method: no self
    Instance,     // method: first C++ parameter is `const C&` (shared) or `C&` (exclusive)
    ClassMethod,  // class method: first C++ parameter is PyObject* (the class)
    Constructor,  // __new__: no self; the result becomes the new instance
};

// The descriptor of one Python callable. Lives for the life of the process.
struct CallableInfo {
    std::string name;       // Python name, "join_url"
    std::string full_name;  // for messages: "join_url()", "HttpClient.get_json()"
    std::string doc;        // "join_url(base, path)\n--\n\n"
    Signature sig;
    CallMode mode = CallMode::Function;
    std::string error;      // a broken descriptor: why (reported at registration)
    PyMethodDef def{};
};

// Fills the parts of `info` that do not depend on the callable's C++ type and checks
// the signature against the parameters' properties. `params` describes the C++
// parameters after self: accepts_absent and is_raw_object for each.
struct ParamProps {
    bool accepts_absent;
    bool raw_object;
};
void init_callable(CallableInfo& info, std::string_view owner, std::string_view name, std::string_view signature,
                   CallMode mode, const ParamProps* params, std::size_t n_params);

// Throws std::logic_error when the descriptor is broken.
void check_callable(const CallableInfo& info);

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct fn_traits<R (*)(A...) noexcept> : fn_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct fn_traits<R (C::*)(A...) noexcept> : fn_traits<R (*)(A...)> {};

template <CallMode M>
inline constexpr std::size_t self_count = (M == CallMode::Instance || M == CallMode::ClassMethod) ? 1 : 0;

template <class F, std::size_t S>
constexpr auto param_props() {
    using args = typename fn_traits<F>::args;
    constexpr std::size_t n = fn_traits<F>::arity - S;
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParamProps, sizeof...(I) == 0 ? 1 : sizeof...(I)>{
            ParamProps{Param<std::tuple_element_t<I + S, args>>::accepts_absent,
                       std::is_same_v<std::tuple_element_t<I + S, args>, PyObject*>}...};
    }(std::make_index_sequence<n>{});
}

// Loads one argument by the default/None rules of the signature.
template <class P>
void load_arg(Param<P>& p, SigParam& sp, PyObject* obj) {
    using Prm = Param<P>;
    if (sp.kind == SigParam::Kind::VarPositional || sp.kind == SigParam::Kind::VarKeyword) {
        if constexpr (std::is_same_v<P, PyObject*>) p.value = obj;
        return;
    }
    if (!obj) {
        if (sp.has_default && !sp.default_is_none) obj = default_value(sp);
    } else if (obj == Py_None) {
        if (sp.default_is_none) obj = nullptr;
        else if constexpr (Prm::optional) raise_arg_type_error(sp.name.c_str(), Prm::expected, obj);
    }
    p.load(obj, sp.name.c_str());
}

// Loads self (for S == 1) and the bound arguments and calls `f`; returns its result.
// The borrows of class-instance parameters end when this returns.
template <std::size_t S, class F>
decltype(auto) load_and_call(const F& f, CallableInfo& info, PyObject* self, PyObject** slots) {
    using traits = fn_traits<F>;
    using args = typename traits::args;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> typename traits::result {
        std::tuple<Param<std::tuple_element_t<I, args>>...> params;
        auto load = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            auto& p = std::get<J>(params);
            if constexpr (J < S) p.load(self, "self");
            else load_arg(p, info.sig.params[J - S], slots[J - S]);
        };
        (load(std::integral_constant<std::size_t, I>{}), ...);
        (void)load;
        return f(std::get<I>(params).get()...);
    }(std::make_index_sequence<traits::arity>{});
}

// load_and_call, then the result converted to Python.
template <std::size_t S, class F>
ref invoke(const F& f, CallableInfo& info, PyObject* self, PyObject** slots) {
    using R = typename fn_traits<F>::result;
    if constexpr (std::is_void_v<R>) {
        load_and_call<S>(f, info, self, slots);
        return ref::borrow(Py_None);
    } else {
        return to_py(load_and_call<S>(f, info, self, slots));
    }
}

// The C entry points of one callable type F in one mode.
template <class F, CallMode M>
struct Entry {
    static constexpr std::size_t S = self_count<M>;
    static constexpr std::size_t N = fn_traits<F>::arity - S;
    static inline CallableInfo* info = nullptr;
    static inline std::optional<F> fn;

    static ref call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwdict) {
        std::array<PyObject*, N == 0 ? 1 : N> slots{};
        std::array<ref, N == 0 ? 1 : N> owned{};
        bind_arguments(info->sig, info->full_name, args, nargs, kwnames, kwnames ? args + nargs : nullptr, kwdict,
                       slots.data(), owned.data());
        return invoke<S>(*fn, *info, self, slots.data());
    }

    static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] { return call(self, args, nargs, kwnames, nullptr); });
    }

    static PyObject* noargs(PyObject* self, PyObject*) {
        return guard([&] { return invoke<S>(*fn, *info, self, nullptr); });
    }
};

// Builds the CallableInfo of `f` in mode M and links the entry points.
template <CallMode M, class F>
CallableInfo* make_callable(std::string_view owner, std::string_view name, std::string_view signature, F f) {
    using E = Entry<F, M>;
    constexpr std::size_t S = self_count<M>;
    static_assert(fn_traits<F>::arity >= S, "a method takes self (or the class) as its first parameter");
    constexpr auto props = param_props<F, S>();
    auto* info = new CallableInfo;  // lives for the life of the process
    init_callable(*info, owner, name, signature, M, props.data(), fn_traits<F>::arity - S);
    if (!E::info) {
        E::info = info;
        E::fn.emplace(std::move(f));
    } else if (!(std::is_empty_v<F> && info->sig.empty() && E::info->sig.text == info->sig.text)) {
        info->error = "the same callable type backs two Python callables; give each its own lambda";
    }
    if constexpr (M != CallMode::Constructor) {
        if (info->sig.empty()) {
            info->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::noargs));
            info->def.ml_flags = METH_NOARGS;
        } else {
            info->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall));
            info->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        }
        if (M == CallMode::Static) info->def.ml_flags |= METH_STATIC;
        if (M == CallMode::ClassMethod) info->def.ml_flags |= METH_CLASS;
    }
    return info;
}

}  // namespace detail

// A module-level function. Declare it at namespace scope with static storage duration
// (see the top of this file); the handle is cheap to copy.
class Function {
public:
    template <class F>
    Function(const char* name, const char* signature, F f)
        : info_(detail::make_callable<CallMode::Function>("", name, signature, std::move(f))) {}

    CallableInfo& info() const { return *info_; }

private:
    CallableInfo* info_;  // lives for the life of the process
};

}  // namespace orvex::py
