// Python classes over PyType_FromSpec, declared in a few lines per member.
//
// Each class wraps one C++ object of type T (its own type per class) stored inside the
// Python object. The type is named "builtins.<Name>" (so `__module__` is "builtins" and
// `__qualname__` the bare name), derives from object, cannot be subclassed and has no
// instance dict and no weak references. A class without a constructor cannot be
// instantiated from Python; its instances come from functions returning T. A class
// whose objects hold Python objects says which (`python_refs`), and takes part in the
// cycle collector.
//
// How an area file declares a class:
//
//     struct HttpClientPy { http::HttpClient client; };
//
//     extern const py::Class<HttpClientPy> HttpClient =
//         py::Class<HttpClientPy>("HttpClient")
//             // __new__ with its text signature (also the class's __text_signature__);
//             // returns T or Result<T>.
//             .constructor("(base_url, api_key, timeout_secs=30)",
//                 [](std::string base_url, std::string api_key, std::uint64_t timeout_secs)
//                     -> Result<HttpClientPy> { ... })
//             // Methods: the signature starts with $self; the first C++ parameter is
//             // `const T&` (shared borrow) or `T&` (exclusive borrow).
//             // (a docstring may follow the signature: .method(name, sig, doc, fn))
//             .method("get_json", "($self, path, params=None)",
//                 [](const HttpClientPy& self, std::string path, PyObject* params)
//                     -> Result<json::Value> { ... })
//             // Static methods: no self ("from_dict(payload)" is written "(payload)").
//             .static_method("from_dict", "(payload)", [](json::Value payload) -> Result<HttpClientPy> { ... })
//             // Class methods: "($cls, ...)", first C++ parameter PyObject* (the class).
//             .class_method("make", "($cls)", [](PyObject* cls) -> py::ref { ... })
//             // Attributes: getter(const T&) -> R; setter(T&, V) with V converted like an
//             // argument (deleting the attribute is a TypeError).
//             .getter("base_url", [](const HttpClientPy& s) { return s.client.base_url(); })
//             .property("name", [](const T& s) { return s.name; }, [](T& s, std::string v) { s.name = v; })
//             // __repr__: (const T&) -> std::string
//             .repr([](const HttpClientPy& s) { return std::string("HttpClient(...)"); })
//             // Iterator protocol: __iter__ returns self; next(T&) -> std::optional<R> (or
//             // Result<std::optional<R>>); nullopt ends the iteration.
//             .iterator([](SseIteratorPy& s) -> Result<std::optional<json::Value>> { ... })
//             // Attribute hooks: getattr(const T&, std::string_view name) -> R runs when
//             // the ordinary lookup fails with AttributeError; setattr(T&, std::string_view
//             // name, PyObject* value /* null: deletion */) handles every assignment.
//             // Held Python objects (callables, cached values): visit(const T&,
//             // py::RefVisitor&) hands each to the visitor; see python_refs below.
//             .python_refs([](const RegistryPy& s, py::RefVisitor& visit) { visit(s.loader); })
//             ;
//
// In the registration table (module.cpp) a class is one line, like a function.
// Functions and methods returning T (by value) produce a new instance; parameters of
// type `const T&` / `T&` accept only instances of the class. While a method holds the
// object exclusively (T&), another access raises RuntimeError "Already mutably
// borrowed"; changing it while it is read raises RuntimeError "Already borrowed".
#pragma once

#include "python/bridge/function.hpp"
#include "python/bridge/instance.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex::py {

// Hands the Python references an object holds to the cycle collector's visit function
// (see Class::python_refs); null references are passed over.
class RefVisitor {
public:
    RefVisitor(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}
    void operator()(PyObject* obj) {
        if (obj && result_ == 0) result_ = visit_(obj, arg_);
    }
    void operator()(const ref& r) { (*this)(r.get()); }
    int result() const { return result_; }

private:
    visitproc visit_;
    void* arg_;
    int result_ = 0;
};

class ClassInfo {
public:
    struct GetSet {
        std::string name;
        std::function<ref(PyObject*)> get;
        std::function<void(PyObject*, PyObject*)> set;  // empty: read-only
    };

    std::string name;       // Python name
    std::string type_name;  // "builtins.<name>"
    std::string doc;        // "<name>(sig)\n--\n\n" when there is a constructor, else empty
    Py_ssize_t basicsize = 0;
    CallableInfo* constructor = nullptr;
    std::vector<CallableInfo*> methods;
    std::vector<std::unique_ptr<GetSet>> getsets;
    std::vector<PyType_Slot> slots;  // type-specific slots (dealloc, new, repr, ...)
    std::function<ref(PyObject*)> repr;
    std::function<ref(PyObject*)> next;  // null result without error: exhausted
    std::function<ref(PyObject*, PyObject*)> getattr;
    std::function<void(PyObject*, PyObject*, PyObject*)> setattr;
    std::function<void(PyObject*, RefVisitor&)> traverse;  // set: the class takes part in the cycle collector
    std::string error;  // a broken declaration: why

    PyTypeObject* type = nullptr;  // created by class_type(), kept for the process
    std::vector<PyMethodDef> method_defs;
    std::vector<PyGetSetDef> getset_defs;

    void add_slot(int slot, void* fn);
};

namespace detail {

// The C++ object goes: marked gone first, so that code run by the references it
// releases (a finalizer) finds no object instead of one half destroyed.
template <class T>
void destroy_value(Instance<T>* inst) {
    if (!inst->head.constructed) return;
    inst->head.constructed = false;
    inst->value().~T();
}

template <class T>
void dealloc_slot(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Out of the collector's sight before anything is released.
    if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
    destroy_value(reinterpret_cast<Instance<T>*>(self));
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// The collector's walk over what the object holds: its type (an instance keeps its
// heap type alive) and the references its class declared. It takes no borrow and only
// reads: a class that declares its references keeps them whole whenever Python code can
// run (no Python call in the middle of changing them).
template <class T>
int traverse_slot(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (!inst->head.constructed) return 0;
    RefVisitor visitor(visit, arg);
    ClassSlot<T>::info->traverse(self, visitor);
    return visitor.result();
}

// Breaking a cycle: the C++ object is destroyed, and every reference with it (later
// calls on the object raise, as on any object whose native value is gone). An object
// that a call is using is no garbage; it is left as it is.
template <class T>
int clear_slot(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (inst->head.borrow == 0) destroy_value(inst);
    return 0;
}

template <class T>
PyObject* repr_slot(PyObject* self) {
    return guard([&] { return ClassSlot<T>::info->repr(self); });
}

template <class T>
PyObject* iternext_slot(PyObject* self) {
    InterpreterHeld held;
    rt::CallScope call;     // one call into the core, as guard() makes it
    diag::CallLines lines;  // and its lines
    try {
        ref r = ClassSlot<T>::info->next(self);
        if (!r) (void)pending_memory_error();
        if (!write_lines_at_end(!r)) return held.finish(static_cast<PyObject*>(nullptr));
        return held.finish(r.release());
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended at interpreter exit (frame.hpp)
    } catch (...) {
        set_error_from_current_exception();
    }
    (void)write_lines_at_end(true);
    return held.finish(static_cast<PyObject*>(nullptr));
}

template <class T>
PyObject* getattro_slot(PyObject* self, PyObject* name) {
    ref found = attempt::generic_attr(self, name);
    if (found || !skip_failure_of(PyExc_AttributeError)) return found.release();
    return guard([&] { return ClassSlot<T>::info->getattr(self, name); });
}

template <class T>
int setattro_slot(PyObject* self, PyObject* name, PyObject* value) {
    return guard_int([&] { ClassSlot<T>::info->setattr(self, name, value); });
}

template <class T, class F>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using E = Entry<F, CallMode::Constructor>;
    return guard([&]() -> ref {
        Py_ssize_t n = PyTuple_Size(args);
        std::vector<PyObject*> items(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = check(PyTuple_GetItem(args, i));
        std::array<PyObject*, E::N == 0 ? 1 : E::N> slots{};
        std::array<ref, E::N == 0 ? 1 : E::N> owned{};
        bind_arguments(E::info->sig, E::info->full_name, items.data(), n, nullptr, nullptr, kwargs, slots.data(),
                       owned.data());
        auto result = load_and_call<0>(*E::fn, *E::info, nullptr, slots.data());
        T value = [&]() -> T {
            if constexpr (std::is_same_v<decltype(result), T>) {
                return std::move(result);
            } else {
                if (!result) raise_core_error(result.error());
                return std::move(*result);
            }
        }();
        return wrap_instance<T>(type, std::move(value));
    });
}

// Runs `body(self_value)` with self loaded as the hook's first parameter type P
// (`const T&`: shared borrow, `T&`: exclusive borrow).
template <class P, class Body>
decltype(auto) with_self(PyObject* self, Body&& body) {
    Param<P> p;
    p.load(self, "self");
    return body(p.get());
}

template <class F, std::size_t I>
using arg_t = std::tuple_element_t<I, typename fn_traits<F>::args>;

}  // namespace detail

template <class T>
class Class {
public:
    explicit Class(const char* name) : info_(new ClassInfo) {
        info_->name = name;
        info_->type_name = std::string("builtins.") + name;
        info_->basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>));
        if (ClassSlot<T>::info) info_->error = "two Python classes are declared for one C++ type";
        else ClassSlot<T>::info = info_;
        info_->add_slot(Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc_slot<T>));
    }

    template <class F>
    Class& constructor(const char* signature, F f) {
        using R = typename detail::fn_traits<F>::result;
        static_assert(std::is_same_v<R, T> || std::is_same_v<R, Result<T>>,
                      "a constructor returns T or Result<T>");
        info_->constructor = detail::make_callable<CallMode::Constructor>(info_->name, "__new__", signature, std::move(f));
        info_->doc = info_->name + signature + "\n--\n\n";
        info_->add_slot(Py_tp_new, reinterpret_cast<void*>(&detail::new_slot<T, F>));
        return *this;
    }

    template <class F>
    Class& method(const char* name, const char* signature, F f) {
        static_assert(detail::fn_traits<F>::arity >= 1 &&
                          std::is_same_v<std::remove_cvref_t<detail::arg_t<F, 0>>, T> &&
                          std::is_lvalue_reference_v<detail::arg_t<F, 0>>,
                      "a method's first parameter is const T& or T&");
        info_->methods.push_back(detail::make_callable<CallMode::Instance>(info_->name, name, signature, std::move(f)));
        return *this;
    }

    // The same with a docstring after the signature.
    template <class F>
    Class& method(const char* name, const char* signature, const char* doc, F f) {
        method(name, signature, std::move(f));
        CallableInfo* info = info_->methods.back();
        info->doc += doc;
        info->def.ml_doc = info->doc.c_str();
        return *this;
    }

    template <class F>
    Class& static_method(const char* name, const char* signature, F f) {
        info_->methods.push_back(detail::make_callable<CallMode::Static>(info_->name, name, signature, std::move(f)));
        return *this;
    }

    template <class F>
    Class& class_method(const char* name, const char* signature, F f) {
        static_assert(detail::fn_traits<F>::arity >= 1 && std::is_same_v<detail::arg_t<F, 0>, PyObject*>,
                      "a class method's first parameter is PyObject* (the class)");
        info_->methods.push_back(
            detail::make_callable<CallMode::ClassMethod>(info_->name, name, signature, std::move(f)));
        return *this;
    }

    template <class G>
    Class& getter(const char* name, G g) {
        add_getset(name, make_getter(std::move(g)), {});
        return *this;
    }

    template <class G, class S>
    Class& property(const char* name, G g, S s) {
        using V = std::remove_cvref_t<detail::arg_t<S, 1>>;
        static_assert(std::is_same_v<detail::arg_t<S, 0>, T&>, "a setter takes T& and the new value");
        std::string attr = name;
        add_getset(name, make_getter(std::move(g)), [s = std::move(s), attr](PyObject* self, PyObject* value) {
            if (!value) raise(PyExc_TypeError, "can't delete attribute '" + attr + "'");
            Param<V> v;
            v.load(value, attr.c_str());  // converted before the object is borrowed
            ExclusiveBorrow borrow(self);
            s(instance_value<T>(self), v.get());
        });
        return *this;
    }

    template <class F>
    Class& repr(F f) {
        info_->repr = [f = std::move(f)](PyObject* self) -> ref {
            return to_py(detail::with_self<detail::arg_t<F, 0>>(self, f));
        };
        info_->add_slot(Py_tp_repr, reinterpret_cast<void*>(&detail::repr_slot<T>));
        return *this;
    }

    template <class F>
    Class& iterator(F next) {
        info_->next = [f = std::move(next)](PyObject* self) -> ref {
            auto r = detail::with_self<detail::arg_t<F, 0>>(self, f);
            auto unwrap = [](auto&& opt) -> ref {
                if (!opt) return ref();
                return to_py(std::move(*opt));
            };
            if constexpr (requires { r.error(); }) {
                if (!r) raise_core_error(r.error());
                return unwrap(std::move(*r));
            } else {
                return unwrap(std::move(r));
            }
        };
        info_->add_slot(Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter));
        info_->add_slot(Py_tp_iternext, reinterpret_cast<void*>(&detail::iternext_slot<T>));
        return *this;
    }

    template <class F>
    Class& getattr(F f) {
        info_->getattr = [f = std::move(f)](PyObject* self, PyObject* name) -> ref {
            std::string_view n = from_py<std::string_view>(name);
            return to_py(detail::with_self<detail::arg_t<F, 0>>(self, [&](auto&& s) { return f(s, n); }));
        };
        info_->add_slot(Py_tp_getattro, reinterpret_cast<void*>(&detail::getattro_slot<T>));
        return *this;
    }

    template <class F>
    Class& setattr(F f) {
        info_->setattr = [f = std::move(f)](PyObject* self, PyObject* name, PyObject* value) {
            std::string_view n = from_py<std::string_view>(name);
            using R = typename detail::fn_traits<F>::result;
            detail::with_self<detail::arg_t<F, 0>>(self, [&](auto&& s) {
                if constexpr (std::is_void_v<R>) f(s, n, value);
                else to_py(f(s, n, value));  // raises a Result's error
            });
        };
        info_->add_slot(Py_tp_setattro, reinterpret_cast<void*>(&detail::setattro_slot<T>));
        return *this;
    }

    // The Python objects that the objects of the class hold: `visit(const T&,
    // py::RefVisitor& v)` calls v(ref) for each (loaders, callbacks, cached values).
    // The class then takes part in the cycle collector, so that a cycle through its
    // objects (a loader that is a method of the object holding the registry) is freed.
    template <class F>
    Class& python_refs(F visit) {
        info_->traverse = [f = std::move(visit)](PyObject* self, RefVisitor& v) {
            f(static_cast<const T&>(instance_value<T>(self)), v);
        };
        info_->add_slot(Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_slot<T>));
        info_->add_slot(Py_tp_clear, reinterpret_cast<void*>(&detail::clear_slot<T>));
        return *this;
    }

    // The Python type (created on first need).
    PyTypeObject* type() const { return class_type(info_); }
    // A new instance holding `value`.
    ref wrap(T value) const { return wrap_instance<T>(std::move(value)); }
    ClassInfo* info() const { return info_; }
    const std::string& name() const { return info_->name; }

private:
    template <class G>
    static std::function<ref(PyObject*)> make_getter(G g) {
        return [g = std::move(g)](PyObject* self) -> ref {
            return to_py(detail::with_self<detail::arg_t<G, 0>>(self, g));
        };
    }

    void add_getset(const char* name, std::function<ref(PyObject*)> get, std::function<void(PyObject*, PyObject*)> set) {
        auto gs = std::make_unique<ClassInfo::GetSet>();
        gs->name = name;
        gs->get = std::move(get);
        gs->set = std::move(set);
        info_->getsets.push_back(std::move(gs));
    }

    ClassInfo* info_;  // lives for the life of the process
};

}  // namespace orvex::py
