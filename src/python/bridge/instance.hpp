// Layout of a Python object that holds a C++ object, its borrow flag, and the link
// from a C++ type to its Python class (set by py::Class<T>, see class.hpp).
#pragma once

#include "python/bridge/frame.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/ref.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace orvex::py {

class ClassInfo;  // class.hpp

struct InstanceHead {
    PyObject ob_base;
    Py_ssize_t borrow;  // > 0: that many shared borrows; -1: borrowed exclusively
    bool constructed;   // the C++ object exists
};

template <class T>
struct Instance {
    InstanceHead head;
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
struct ClassSlot {
    static inline ClassInfo* info = nullptr;
};

// The Python type of T's class, created on first need. Throws std::logic_error when no
// class was declared for T, error_already_set when the type cannot be created.
PyTypeObject* class_type(ClassInfo* info);

template <class T>
PyTypeObject* class_type() {
    if (!ClassSlot<T>::info) throw std::logic_error("no Python class is declared for this C++ type");
    return class_type(ClassSlot<T>::info);
}

// A new Python instance of `type` (T's class) holding `value`.
template <class T>
ref wrap_instance(PyTypeObject* type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ref obj = check_ref(attempt::alloc_instance(type, alloc));
    auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
    new (inst->storage) T(std::move(value));
    inst->head.constructed = true;
    return obj;
}

// A new Python instance of T's class holding `value`.
template <class T>
ref wrap_instance(T value) {
    return wrap_instance<T>(class_type<T>(), std::move(value));
}

// Borrow guards: a shared borrow fails while the object is borrowed exclusively, an
// exclusive one while it is borrowed at all. Both throw error_already_set (RuntimeError).
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* obj) : head_(reinterpret_cast<InstanceHead*>(obj)) {
        if (head_->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++head_->borrow;
    }
    ~SharedBorrow() { --head_->borrow; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    InstanceHead* head_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* obj) : head_(reinterpret_cast<InstanceHead*>(obj)) {
        if (head_->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
        head_->borrow = -1;
    }
    ~ExclusiveBorrow() { head_->borrow = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    InstanceHead* head_;
};

// The C++ object inside `obj`, which must be an instance of T's class.
template <class T>
T& instance_value(PyObject* obj) {
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    if (!inst->head.constructed) throw std::logic_error("the native object is not initialised");
    return inst->value();
}

// True when `obj` is an instance of T's class.
template <class T>
bool is_instance(PyObject* obj) {
    return ClassSlot<T>::info && Py_TYPE(obj) == class_type<T>();
}

}  // namespace orvex::py
