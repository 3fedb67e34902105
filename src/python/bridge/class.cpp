#include "python/bridge/class.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace orvex::py {
namespace {

PyObject* getset_get(PyObject* self, void* closure) {
    return guard([&] { return static_cast<ClassInfo::GetSet*>(closure)->get(self); });
}

int getset_set(PyObject* self, PyObject* value, void* closure) {
    return guard_int([&] { static_cast<ClassInfo::GetSet*>(closure)->set(self, value); });
}

// __new__ of a class without constructor: "No constructor defined for <Name>".
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    return guard([&]() -> ref {
        ref name = ref::checked(PyType_GetName(type));
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), &n);
        if (!text) throw error_already_set{};
        raise(PyExc_TypeError, "No constructor defined for " + std::string(text, static_cast<std::size_t>(n)));
    });
}

}  // namespace

void ClassInfo::add_slot(int slot, void* fn) {
    for (auto& s : slots)
        if (s.slot == slot) {
            s.pfunc = fn;
            return;
        }
    slots.push_back(PyType_Slot{slot, fn});
}

PyTypeObject* class_type(ClassInfo* info) {
    if (info->type) return info->type;
    if (!info->error.empty())
        throw std::logic_error(fmt::format("invalid Python class {}: {}", info->name, info->error));
    if (info->constructor) check_callable(*info->constructor);
    info->method_defs.clear();
    for (CallableInfo* m : info->methods) {
        check_callable(*m);
        info->method_defs.push_back(m->def);
    }
    info->method_defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    info->getset_defs.clear();
    // Attributes and classes carry the empty documentation text (a class with a
    // constructor: its text signature and nothing more), never none.
    static constexpr char no_text[] = "";
    for (auto& gs : info->getsets)
        info->getset_defs.push_back(PyGetSetDef{gs->name.c_str(), &getset_get, gs->set ? &getset_set : nullptr,
                                                no_text, gs.get()});
    info->getset_defs.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots = info->slots;
    slots.push_back({Py_tp_methods, info->method_defs.data()});
    slots.push_back({Py_tp_getset, info->getset_defs.data()});
    slots.push_back({Py_tp_doc, const_cast<char*>(info->doc.c_str())});
    // A class without constructor gets a __new__ that refuses, in the binding layer's
    // words (instances come from native code, which does not call __new__).
    if (!info->constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT;
    if (info->traverse) flags |= Py_TPFLAGS_HAVE_GC;
    PyType_Spec spec{info->type_name.c_str(), static_cast<int>(info->basicsize), 0, flags, slots.data()};
    info->type = reinterpret_cast<PyTypeObject*>(check_ref(attempt::new_type(&spec)).release());
    return info->type;
}

}  // namespace orvex::py
