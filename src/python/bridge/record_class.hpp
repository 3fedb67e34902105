// Record classes: the Python class of one core record, declared in a line or two.
//
// A record class holds exactly one record by value and exposes it the same way for
// every record of the system:
//
//     Name(**kwargs)          keyword arguments only, read as the record's object form
//     Name.from_dict(payload) any Python value (a dict: object form, a list: array form)
//     to_dict(), model_dump(), dict()
//                             a new dict from the record's JSON value (keys sorted)
//     repr(obj)               "Name(" + the record's compact JSON text + ")"
//     obj.field               the field's JSON value as a new Python object
//     obj.field = value       the record re-read from its JSON form with that key replaced
//     del obj.field           AttributeError "can't delete attribute"
//
// How an area file declares one (src/python/<area>.cpp):
//
//     struct RubricPy { data::rubrics::Rubric record; };
//     extern const py::Class<RubricPy> Rubric = py::record_class<RubricPy>("Rubric");
//
// and the registration table gets the one line `Rubric,`. The wrapper type is any
// aggregate whose first (and only) member is `record`; the record needs the record
// kit's field table (core/base/record.hpp), or faces (below) that read and write it. The
// result is an ordinary py::Class<W>, so further members chain on as usual:
//
//     extern const py::Class<ProgramCandidatePy> ProgramCandidate =
//         py::record_class<ProgramCandidatePy>("ProgramCandidate")
//             .method("get_prompt_summary", "($self, max_length=500)",
//                     [](const ProgramCandidatePy& self, std::uint64_t max_length) { ... });
//
// Faces. A record whose Python face differs from the record kit's defaults names a
// struct of static functions as the second template argument; each one is optional and
// replaces one default:
//
//     struct TracingEventFaces {
//         using R = tracing::models::TracingEvent;
//         // constructor, from_dict: the reader (default record::read<R>)
//         static record::ReadResult<R> read(const json::Value& value);
//         // attribute assignment: the changed JSON form read back (default: read);
//         // `before` is the record held now, kept when this fails
//         static record::ReadResult<R> read_back(const json::Value& changed, const R& before);
//         // attribute names and values (default record::to_value)
//         static json::Value to_value(const R& r);
//         // to_dict / model_dump / dict (default: to_value)
//         static json::Value to_dict(const R& r);
//         // the text inside the repr's parentheses (default record::to_json_text)
//         static std::string to_text(const R& r);
//         // the constructor's keyword dict (may be null) as a JSON object
//         // (default py::kwargs_to_value)
//         static json::Value kwargs(PyObject* kwargs);
//     };
//     extern const py::Class<TracingEventPy> TracingEvent =
//         py::record_class<TracingEventPy, TracingEventFaces>("TracingEvent");
//
// Texts and order of checks (the same for every record class; "Name" is the Python
// name given to record_class, which may differ from the record's own name in the
// reader's "struct R" texts):
//   - a reader's refusal: ValueError with the reader's message alone;
//   - a positional argument to the constructor: TypeError "Name.__new__() takes 0
//     positional arguments but 1 was given"; from_dict's argument errors are the
//     binding layer's texts for "Name.from_dict()";
//   - the conversions of the value bridge raise what they raise (values.hpp);
//   - attribute get: the ordinary lookup first (methods, type attributes; an error
//     other than AttributeError passes unchanged), then, under a shared borrow, the
//     record's JSON value: not an object gives AttributeError "Name does not expose
//     attributes", a name that is no key "Name has no attribute 'x'";
//   - attribute set: deletion is refused first; then, under an exclusive borrow for the
//     whole assignment, the value is converted (value_from_pyobject, before the name is
//     looked at), the record written, the name checked as for get (no other attribute
//     can ever be set, method names included), the key replaced and the whole form read
//     back; a refusal leaves the record exactly as it was;
//   - a read while an assignment holds the object: RuntimeError "Already mutably
//     borrowed"; an assignment while it is read: "Already borrowed".
// Nothing is cached: every access writes the whole record afresh.
//
// Normalisers (a payload checked by a record's reader and handed back as a dict in
// declaration order, with no Python-side normalisation) are one line too:
//
//     extern const py::Function normalize_rubric{"normalize_rubric", "(payload)",
//         [](PyObject* payload) { return py::normalize_record<data::rubrics::Rubric>(payload); }};
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/direct.hpp"
#include "python/bridge/ordered.hpp"
#include "python/bridge/values.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvex::py {

// The faces of a record that uses every default.
struct RecordDefaults {};

// The value of a successful read, or ValueError with the reader's message.
template <class T>
T or_value_error(record::ReadResult<T> r) {
    if (!r) raise(PyExc_ValueError, r.error().message);
    return std::move(*r);
}

// A record argument: `obj` converted by value_from_pyobject and read by `read` (the
// core's reader of R, record::read<R> when none is named); ValueError with the reader's
// bare message.
template <class R, class Read>
R record_arg(PyObject* obj, Read&& read) {
    return or_value_error(std::forward<Read>(read)(value_from_pyobject(obj)));
}
template <class R>
R record_arg(PyObject* obj) {
    return or_value_error(record::read<R>(value_from_pyobject(obj)));
}

// record_arg, read in place first when `obj` is plain (read_plain_record): the same
// record without a JSON value on the way, or the full way's record or error.
template <class R, class Read>
R plain_record_arg(PyObject* obj, Read&& read) {
    if (auto r = read_plain_record<R>(obj)) return std::move(*r);
    return record_arg<R>(obj, std::forward<Read>(read));
}
template <class R>
R plain_record_arg(PyObject* obj) {
    if (auto r = read_plain_record<R>(obj)) return std::move(*r);
    return record_arg<R>(obj);
}

// A Python value converted directly (no normalisation: dataclasses, objects with
// to_dict() and record instances are refused), read as R, and written straight into a
// dict whose keys follow R's declaration order at every level (record_dict).
// ValueError with the converter's or the reader's message.
template <class R>
ref normalize_record(PyObject* payload, NonFinite non_finite = NonFinite::none) {
    json::Tree value;
    std::string message;
    if (!direct_value_from_pyobject(payload, value, message)) raise(PyExc_ValueError, message);
    R r = or_value_error(record::read<R>(value));
    return record_to_pyobject(r, non_finite);
}

// A record written straight into a dict in declaration order at every level (JSON
// values inside it with their keys sorted); no JSON value is built on the way.
template <class R>
ref record_dict(const R& r, NonFinite non_finite = NonFinite::none) {
    return record_to_pyobject(r, non_finite);
}

namespace detail {

template <class W>
using record_of = std::remove_cvref_t<decltype(std::declval<W&>().record)>;

// The faces of W with the defaults filled in.
template <class W, class F>
struct RecordOps {
    using R = record_of<W>;

    static record::ReadResult<R> read(const json::Value& v) {
        if constexpr (requires { F::read(v); }) return F::read(v);
        else return record::read<R>(v);
    }
    static record::ReadResult<R> read_back(const json::Value& changed, const R& before) {
        if constexpr (requires { F::read_back(changed, before); }) return F::read_back(changed, before);
        else return read(changed);
    }
    static json::Value to_value(const R& r) {
        if constexpr (requires { F::to_value(r); }) return F::to_value(r);
        else return record::to_value(r);
    }
    static json::Value to_dict(const R& r) {
        if constexpr (requires { F::to_dict(r); }) return F::to_dict(r);
        else return to_value(r);
    }
    static std::string to_text(const R& r) {
        if constexpr (requires { F::to_text(r); }) return F::to_text(r);
        else return record::to_json_text(r);
    }
    static json::Value kwargs(PyObject* kw) {
        if constexpr (requires { F::kwargs(kw); }) return F::kwargs(kw);
        else return kwargs_to_value(kw);
    }

    static const std::string& name() { return ClassSlot<W>::info->name; }

    static W make(const json::Value& v) { return W{or_value_error(read(v))}; }

    // The record's JSON value form as an object, or the AttributeError of a form that
    // is none.
    static json::Value attribute_form(const R& r) {
        json::Value form = to_value(r);
        if (!form.is_object()) raise(PyExc_AttributeError, fmt::format("{} does not expose attributes", name()));
        return form;
    }

    [[noreturn]] static void no_attribute(std::string_view attr) {
        raise(PyExc_AttributeError, fmt::format("{} has no attribute '{}'", name(), attr));
    }

    static ref getattr(PyObject* self, PyObject* py_name) {
        SharedBorrow borrow(self);
        const std::string attr(from_py<std::string_view>(py_name));
        json::Value form = attribute_form(instance_value<W>(self).record);
        auto it = form.find(attr);
        if (it == form.end()) no_attribute(attr);
        return value_to_pyobject(*it);
    }

    static void setattr(PyObject* self, PyObject* py_name, PyObject* value) {
        if (!value) raise(PyExc_AttributeError, "can't delete attribute");
        ExclusiveBorrow borrow(self);
        const std::string attr(from_py<std::string_view>(py_name));
        json::Value converted = value_from_pyobject(value);
        W& w = instance_value<W>(self);
        json::Value form = attribute_form(w.record);
        auto it = form.find(attr);
        if (it == form.end()) no_attribute(attr);
        *it = std::move(converted);
        w.record = or_value_error(read_back(form, w.record));
    }
};

}  // namespace detail

// The record class of W (see the top of this file), named `name` in Python.
template <class W, class Faces = RecordDefaults>
Class<W> record_class(const char* name) {
    using Ops = detail::RecordOps<W, Faces>;
    static_assert(std::is_aggregate_v<W>, "a record class wraps an aggregate { R record; }");
    // One entry behind model_dump and dict; to_dict is an entry of its own.
    auto dump = [](const W& self) -> json::Value { return Ops::to_dict(self.record); };
    Class<W> cls = Class<W>(name)
                       .constructor("(**kwargs)", [](PyObject* kwargs) -> W { return Ops::make(Ops::kwargs(kwargs)); })
                       .static_method("from_dict", "(payload)",
                                      [](PyObject* payload) -> W { return Ops::make(value_from_pyobject(payload)); })
                       .method("to_dict", "($self)",
                               [](const W& self) -> json::Value { return Ops::to_dict(self.record); })
                       .method("model_dump", "($self)", dump)
                       .method("dict", "($self)", dump)
                       .repr([](const W& self) { return Ops::name() + "(" + Ops::to_text(self.record) + ")"; });
    ClassInfo* info = cls.info();
    info->getattr = &Ops::getattr;
    info->add_slot(Py_tp_getattro, reinterpret_cast<void*>(&detail::getattro_slot<W>));
    info->setattr = &Ops::setattr;
    info->add_slot(Py_tp_setattro, reinterpret_cast<void*>(&detail::setattro_slot<W>));
    return cls;
}

}  // namespace orvex::py
