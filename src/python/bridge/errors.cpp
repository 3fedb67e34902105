// Core errors at the Python boundary: the exception classes of the host package's
// `orvex_ai.core.errors`, looked up by name on every error, with ValueError and the
// error's display text when the module, a class or a constructor fails.
#include "python/bridge/errors.hpp"

#include "core/base/json.hpp"
#include "core/base/secrets.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/values.hpp"

#include <new>
#include <string>
#include <string_view>

namespace orvex::py {
namespace {

constexpr const char* kErrorsModule = "orvex_ai.core.errors";

// Every text handed to an error class, the caller's API keys masked.
ref str_obj(std::string_view s) { return ref::checked(new_exception_text(s)); }

// An argument tuple from owned references; throws error_already_set when building one
// failed.
ref make_args(std::initializer_list<ref> items) {
    ref args = tuple(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    for (const ref& item : items) {
        if (!item) throw error_already_set{};
        PyTuple_SetItem(args.get(), i++, ref(item).release());
    }
    return args;
}

// module.<name>(*args); throws error_already_set on a missing class or a failing call.
ref construct(PyObject* module, const char* name, PyObject* args) {
    ref cls = attr(module, name);
    return check_ref(attempt::call(cls.get(), args, nullptr));
}

ref none() { return ref::borrow(Py_None); }

// The parsed body snippet: the whole snippet (the caller's API keys masked, as in the
// snippet's text) as one JSON value, else None.
ref parsed_snippet(const std::optional<std::string>& snippet) {
    if (!snippet) return none();
    std::string masked;
    try {
        masked = secrets::mask_api_keys(*snippet);
    } catch (const std::bad_alloc&) {
        return none();  // (the snippet's text says the same, or the call fails for memory)
    }
    try {
        auto value = json_to_pyobject(masked);
        if (!value) return none();
        return std::move(*value);
    } catch (const error_already_set&) {
        skip_or_throw();
        return none();
    }
}

ref http_error_args(const HttpErrorInfo& info) {
    return make_args({ref::steal(PyLong_FromUnsignedLong(info.status)), str_obj(info.url), str_obj(info.message),
                      info.body_snippet ? str_obj(*info.body_snippet) : none(), parsed_snippet(info.body_snippet)});
}

// HTTPError built from the arguments and handed to PaymentRequiredError.from_http_error;
// null (the failure discarded) when any step fails. A failure that must reach the
// caller (pending.hpp) is thrown.
ref payment_required(PyObject* module, PyObject* http_args) {
    try {
        ref http_error = construct(module, "HTTPError", http_args);
        ref cls = attr(module, "PaymentRequiredError");
        return call_method(cls.get(), "from_http_error", http_error);
    } catch (const error_already_set&) {
        skip_or_throw();
        return {};
    }
}

ref map_with_module(PyObject* module, const CoreError& error) {
    using Kind = CoreError::Kind;
    auto message_call = [&](const char* cls) { return construct(module, cls, make_args({str_obj(error.message())}).get()); };
    switch (error.kind()) {
        case Kind::InvalidInput:
        case Kind::UrlParse:
        case Kind::Validation:
        case Kind::Protocol: return message_call("ValidationError");
        case Kind::Authentication: return message_call("AuthenticationError");
        case Kind::Config: return message_call("ConfigError");
        case Kind::Timeout: return message_call("TimeoutError");
        case Kind::Internal: return message_call("OrvexError");
        case Kind::Http: {
            const TransportError* t = error.transport();
            std::uint16_t status = t ? t->status : 0;
            ref args = make_args({ref::steal(PyLong_FromUnsignedLong(status)), str_obj(""), str_obj(error.message()),
                                  none(), none()});
            return construct(module, "HTTPError", args.get());
        }
        case Kind::HttpResponse: {
            const HttpErrorInfo& info = *error.http_info();
            ref args = http_error_args(info);
            if (info.status == 402) {
                if (ref paid = payment_required(module, args.get())) return paid;
            }
            return construct(module, "HTTPError", args.get());
        }
        case Kind::UsageLimit: {
            const UsageLimitInfo& u = *error.usage_limit_info();
            ref args = make_args({str_obj(u.reason), str_obj(u.api_name), ref::steal(PyFloat_FromDouble(u.current)),
                                  ref::steal(PyFloat_FromDouble(u.limit)), str_obj(u.tier),
                                  u.retry_after_seconds ? ref::steal(PyLong_FromLongLong(*u.retry_after_seconds)) : none(),
                                  str_obj(u.upgrade_url)});
            return construct(module, "UsageLimitError", args.get());
        }
        case Kind::JobFailed: {
            const JobErrorInfo& j = *error.job_info();
            std::string text = "Job " + j.job_id + " failed: " + j.message;
            return construct(module, "JobError", make_args({str_obj(text)}).get());
        }
    }
    return message_call("OrvexError");
}

// The pending exception as an object to raise: the one that could not be replaced, or
// the failure of building the fallback itself.
ref pending_object() {
    Pending e = Pending::take();
    if (ref value = e.release_value()) return value;
    return ref::borrow(PyExc_MemoryError);
}

}  // namespace

ref map_core_err(const CoreError& error) {
    // Memory that could not be had is a MemoryError whatever the kind, with the text.
    if (error.out_of_memory()) return memory_error_object(error.to_string());
    try {
        ref module = import(kErrorsModule);
        return map_with_module(module.get(), error);
    } catch (const error_already_set&) {
        // Python code ran (the import, a constructor): what a signal handler raised
        // meanwhile, or MemoryError, is the call's error instead.
        if (!skip_failure()) return pending_object();
    }
    return value_error_object(error.to_string());
}

namespace {
ref error_object(PyObject* type, std::string_view text) {
    try {
        ref args = make_args({str_obj(text)});
        return check_ref(attempt::call(type, args.get(), nullptr));
    } catch (const error_already_set&) {
        return pending_object();
    }
}
}  // namespace

ref value_error_object(std::string_view text) { return error_object(PyExc_ValueError, text); }
ref memory_error_object(std::string_view text) { return error_object(PyExc_MemoryError, text); }

void set_core_error(const CoreError& error) {
    ref exc = map_core_err(error);
    set_exception_object(exc.get());
}

void set_exception_object(PyObject* obj) {
    if (PyExceptionInstance_Check(obj)) {
        set_exception(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
    } else if (PyExceptionClass_Check(obj)) {
        set_exception(obj, nullptr);
    } else {
        set_error_text(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

}  // namespace orvex::py
