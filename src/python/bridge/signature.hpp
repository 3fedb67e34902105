// Text signatures ("(base, path=None)", "($self, path, params=None)", "(**kwargs)") and
// the binding of a call's positional and keyword arguments to their parameters.
#pragma once

#include "python/bridge/ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::py {

struct SigParam {
    enum class Kind : std::uint8_t { PositionalOnly, Normal, KeywordOnly, VarPositional, VarKeyword };
    std::string name;
    Kind kind = Kind::Normal;
    bool has_default = false;
    bool default_is_none = false;
    std::string default_text;   // the literal as written ("30", "'x'", "True")
    PyObject* name_obj = nullptr;     // interned, created on first use, never released
    PyObject* default_obj = nullptr;  // the literal's value, created on first use, never released

    bool required() const {
        return !has_default && kind != Kind::VarPositional && kind != Kind::VarKeyword;
    }
};

struct Signature {
    std::string text;                 // as given, e.g. "($self, path, params=None)"
    std::string self_marker;          // "$self", "$cls", "$type", "$module" or empty
    std::vector<SigParam> params;     // without the $-parameter
    std::size_t n_positional = 0;     // parameters that can be given by position
    int var_positional = -1;          // index of *args, or -1
    int var_keyword = -1;             // index of **kwargs, or -1
    std::string error;                // non-empty when the text does not parse

    bool empty() const { return params.empty(); }
};

// Parses a text signature. Defaults may be None, True, False, an int, a float or a
// quoted string without escapes; anything else sets `error`.
Signature parse_signature(std::string_view text);

// Creates the interned names and default values (first call only).
void prepare_signature(Signature& sig);

// The default value of a parameter with a literal default (borrowed; None for None).
PyObject* default_value(SigParam& p);

// Binds one call. `slots` (one per parameter) receives borrowed references to the given
// arguments, null for absent ones; a *args slot receives a tuple (new reference kept in
// `owned`), a **kwargs slot a dict of the extra keywords, or null when there were none.
// Keywords come either as vectorcall names + values (`kwnames` tuple, values at
// `kwvalues`) or as a dict `kwdict`. Raises TypeError (throws error_already_set) for too
// many positional arguments, an unexpected keyword, a second value for one parameter and
// missing required arguments; `full_name` ("join_url()", "HttpClient.get_json()") opens
// each message.
void bind_arguments(Signature& sig, std::string_view full_name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject* const* kwvalues, PyObject* kwdict, PyObject** slots,
                    ref* owned);

}  // namespace orvex::py
