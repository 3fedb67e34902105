// The built-in exception classes the module raises and tests for, by name, so that
// callers name no interpreter object.
#pragma once

#include <Python.h>

#include <cstdint>

namespace orvex::py {

enum class Exc : std::uint8_t { ValueError, TypeError, KeyError, RuntimeError, MemoryError, OverflowError };

inline PyObject* exception_class(Exc e) noexcept {
    switch (e) {
        case Exc::ValueError: return PyExc_ValueError;
        case Exc::TypeError: return PyExc_TypeError;
        case Exc::KeyError: return PyExc_KeyError;
        case Exc::RuntimeError: return PyExc_RuntimeError;
        case Exc::MemoryError: return PyExc_MemoryError;
        case Exc::OverflowError: return PyExc_OverflowError;
    }
    return PyExc_ValueError;
}

}  // namespace orvex::py
