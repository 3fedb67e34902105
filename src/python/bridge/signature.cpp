/*
 * Turns a signature's text into a table of parameters, then binds the arguments of a call to that
 * table by filling one slot per parameter. Parsing works on text alone and reports a bad signature
 * through `error`; the binding works on Python objects and throws. A call goes through in a fixed
 * order: names are interned, positional arguments placed, keywords matched, and what is still
 * absent is checked last. Binding does not fill in defaults: an optional parameter that was not
 * given keeps a null slot, and default_value makes its object on request. Names and defaults are
 * cached inside the Signature, which is why it is passed as non-const.
 */
#include "python/bridge/signature.hpp"

#include "python/bridge/frame.hpp"
#include "python/bridge/object.hpp"

#include <fmt/format.h>

#include <cctype>

namespace orvex::py {
namespace {

// The result is a view into the caller's text. The casts matter because the <cctype> functions are
// undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Refusing an empty name also refuses a trailing comma: "(a,)" splits into "a" and "", and the
// second part fails here.
bool is_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

bool is_int_literal(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    // A sign alone is no number.
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Needs a digit and a dot or exponent, so "30" is left to is_int_literal, while ".5" and "1e-5"
// pass. Words such as "inf" fail at their first letter.
bool is_float_literal(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    bool digit = false, dot_or_exp = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
        else if (c == '.') dot_or_exp = true;
        else if ((c == 'e' || c == 'E') && digit) {
            dot_or_exp = true;
            // The sign of an exponent is consumed here, as the loop would otherwise refuse it as a
            // foreign character.
            if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
        } else return false;
    }
    return digit && dot_or_exp;
}

// With no backslash or quote of either kind inside, the characters between the quotes are the
// value itself; default_value relies on this. The size test keeps a single quote mark from
// counting as both ends.
bool is_string_literal(std::string_view s) {
    return s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front() &&
           s.substr(1, s.size() - 2).find_first_of("\\'\"") == std::string_view::npos;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string name_list(const std::vector<const SigParam*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) out += ',';
            out += i == names.size() - 1 ? " and " : " ";
        }
        out += '\'';
        out += names[i]->name;
        out += '\'';
    }
    return out;
}

[[noreturn]] void raise_missing(std::string_view full_name, const std::vector<const SigParam*>& names,
                                std::string_view kind) {
    // For one name this reads "join_url() missing 1 required positional argument: 'base'".
    raise(PyExc_TypeError, fmt::format("{} missing {} required {} {}: {}", full_name, names.size(), kind,
                                       names.size() == 1 ? "argument" : "arguments", name_list(names)));
}

bool name_matches(const SigParam& p, PyObject* name) {
    // Identity settles the case of an interned keyword without reading its text; equal but
    // distinct str objects need the comparison below.
    if (name == p.name_obj) return true;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) throw error_already_set{};
    return std::string_view(s, static_cast<std::size_t>(n)) == p.name;
}

}  // namespace

// On an error the parameters read so far stay in the result and n_positional is still 0, so
// `error` has to be tested before the rest is used.
Signature parse_signature(std::string_view text) {
    Signature sig;
    sig.text = std::string(text);
    std::string_view s = trim(text);
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') {
        sig.error = "a signature must be enclosed in parentheses";
        return sig;
    }
    s = trim(s.substr(1, s.size() - 2));
    // "()" is valid and has no parameters. Going on would split the empty text into one empty
    // part, which is not a name.
    if (s.empty()) return sig;

    std::vector<std::string_view> parts;
    {
        // Commas inside quotes do not split: "sep=',', n=1" gives "sep=','" and "n=1". An unclosed
        // quote swallows the rest into one part, which the checks below refuse.
        char quote = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == ',') {
                parts.push_back(trim(s.substr(start, i - start)));
                start = i + 1;
            }
        }
        parts.push_back(trim(s.substr(start)));
    }

    bool keyword_only = false, seen_default = false, seen_slash = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        // The marker is recognised only in first place and gets no entry in `params`: in "($self,
        // path)" the parameter `path` has index 0. Elsewhere the '$' fails the name check.
        if (i == 0 && !part.empty() && part.front() == '$') {
            if (part != "$self" && part != "$cls" && part != "$type" && part != "$module") {
                sig.error = fmt::format("unknown marker parameter '{}'", part);
                return sig;
            }
            sig.self_marker = std::string(part);
            continue;
        }
        if (part == "/") {
            if (seen_slash || keyword_only) {
                sig.error = "misplaced '/'";
                return sig;
            }
            seen_slash = true;
            // The slash acts backwards: in "(a, b, /, c)" it changes `a` and `b`, and `c` stays
            // Normal. The test above ensures that only positional parameters precede it.
            for (auto& p : sig.params) p.kind = SigParam::Kind::PositionalOnly;
            continue;
        }
        if (part == "*") {
            if (keyword_only) {
                sig.error = "misplaced '*'";
                return sig;
            }
            keyword_only = true;
            continue;
        }
        SigParam p;
        // Tested before the single star, which "**kwargs" would match as well.
        if (part.starts_with("**")) {
            p.kind = SigParam::Kind::VarKeyword;
            part.remove_prefix(2);
            if (i + 1 != parts.size()) {
                sig.error = "'**' parameter must come last";
                return sig;
            }
        } else if (part.starts_with("*")) {
            if (keyword_only) {
                sig.error = "misplaced '*' parameter";
                return sig;
            }
            p.kind = SigParam::Kind::VarPositional;
            part.remove_prefix(1);
            // Parameters after *args can be reached only by keyword, just as after a bare '*'.
            keyword_only = true;
        } else if (keyword_only) {
            p.kind = SigParam::Kind::KeywordOnly;
        }
        std::string_view name = part, def;
        // The first '=' separates name and default, so "sep='='" keeps its quoted one.
        if (auto eq = part.find('='); eq != std::string_view::npos) {
            name = trim(part.substr(0, eq));
            def = trim(part.substr(eq + 1));
            if (p.kind == SigParam::Kind::VarPositional || p.kind == SigParam::Kind::VarKeyword) {
                sig.error = "a '*' parameter takes no default";
                return sig;
            }
            // Limiting defaults to these literals lets default_value build them without evaluating
            // Python code.
            if (!(def == "None" || def == "True" || def == "False" || is_int_literal(def) ||
                  is_float_literal(def) || is_string_literal(def))) {
                sig.error = fmt::format("unsupported default '{}'", def);
                return sig;
            }
            p.has_default = true;
            p.default_is_none = def == "None";
            p.default_text = std::string(def);
            // Keyword-only parameters have no order to keep, so "(*, a=1, b)" is accepted while
            // "(a=1, b)" is not.
            if (p.kind != SigParam::Kind::KeywordOnly) seen_default = true;
        } else if (seen_default && p.kind != SigParam::Kind::KeywordOnly &&
                   p.kind != SigParam::Kind::VarPositional && p.kind != SigParam::Kind::VarKeyword) {
            sig.error = fmt::format("parameter '{}' without a default follows one with a default", name);
            return sig;
        }
        if (!is_identifier(name)) {
            sig.error = fmt::format("'{}' is not a parameter name", name);
            return sig;
        }
        // Keyword binding stops at the first matching name, so a second parameter of that name
        // could not be reached by keyword.
        for (auto& q : sig.params)
            if (q.name == name) {
                sig.error = fmt::format("duplicate parameter '{}'", name);
                return sig;
            }
        p.name = std::string(name);
        // Read before the push_back below, the size is the index this parameter is about to get.
        if (p.kind == SigParam::Kind::VarPositional) sig.var_positional = static_cast<int>(sig.params.size());
        if (p.kind == SigParam::Kind::VarKeyword) sig.var_keyword = static_cast<int>(sig.params.size());
        sig.params.push_back(std::move(p));
    }
    // Positional parameters form the front of the list, so counting stops at the first other kind:
    // "(a, b=1, *args, c)" gives 2. This lets the binding use one index for both `args` and
    // `slots`.
    for (auto& p : sig.params) {
        if (p.kind == SigParam::Kind::PositionalOnly || p.kind == SigParam::Kind::Normal) ++sig.n_positional;
        else break;
    }
    return sig;
}

void prepare_signature(Signature& sig) {
    for (auto& p : sig.params) {
        // Names made by an earlier call are kept, so repeated calls create nothing new.
        if (!p.name_obj) p.name_obj = check(PyUnicode_InternFromString(p.name.c_str()));
    }
}

PyObject* default_value(SigParam& p) {
    // The parameter keeps the reference; callers receive a borrowed one and must not release it.
    if (p.default_obj) return p.default_obj;
    std::string_view d = p.default_text;
    PyObject* v = nullptr;
    // The text still has its quotes, so the default "'None'" becomes a str and only a bare None
    // becomes the None object.
    if (d == "None") v = Py_NewRef(Py_None);
    else if (d == "True") v = Py_NewRef(Py_True);
    else if (d == "False") v = Py_NewRef(Py_False);
    else if (is_int_literal(d)) v = PyLong_FromString(p.default_text.c_str(), nullptr, 10);
    else if (is_string_literal(d)) v = PyUnicode_FromStringAndSize(d.data() + 1, static_cast<Py_ssize_t>(d.size() - 2));
    else {
        // PyFloat_FromString takes a Python object, so the literal is first made into a temporary
        // str.
        ref text = ref::checked(PyUnicode_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size())));
        v = PyFloat_FromString(text.get());
    }
    p.default_obj = check(v);
    return p.default_obj;
}

// Both `slots` and `owned` need an entry per parameter, and the `owned` entry of **kwargs must
// start empty, as that is how the first extra keyword is recognised. Filled slots are valid only
// while the call's arguments and `owned` are alive.
void bind_arguments(Signature& sig, std::string_view full_name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject* const* kwvalues, PyObject* kwdict, PyObject** slots,
                    ref* owned) {
    prepare_signature(sig);
    const std::size_t n = sig.params.size();
    // Null means "not given"; the tests for a second value and for missing arguments both depend
    // on it.
    for (std::size_t i = 0; i < n; ++i) slots[i] = nullptr;

    // Positional arguments.
    const auto given = static_cast<std::size_t>(nargs);
    // With *args there is no upper limit. For "(a, b=1)" and three arguments the message says
    // "takes from 1 to 2 positional arguments but 3 were given".
    if (given > sig.n_positional && sig.var_positional < 0) {
        std::size_t required = 0;
        for (std::size_t i = 0; i < sig.n_positional; ++i)
            if (!sig.params[i].has_default) ++required;
        const char* was = given == 1 ? "was" : "were";
        if (required != sig.n_positional)
            raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                               full_name, required, sig.n_positional, given, was));
        raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given", full_name,
                                           sig.n_positional, given, was));
    }
    for (std::size_t i = 0; i < given && i < sig.n_positional; ++i) slots[i] = args[i];
    if (sig.var_positional >= 0) {
        // The comparison keeps the unsigned subtraction from wrapping when fewer are given. With
        // two positional parameters and five arguments, the last three go into the tuple; with no
        // extras the slot holds an empty tuple, not null.
        std::size_t extra = given > sig.n_positional ? given - sig.n_positional : 0;
        ref tuple = py::tuple(static_cast<Py_ssize_t>(extra));
        // PyTuple_SetItem takes over a reference, and those in `args` are borrowed, hence the new
        // one.
        for (std::size_t i = 0; i < extra; ++i)
            PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(args[sig.n_positional + i]));
        // The pointer has to be read before the move empties `tuple`.
        slots[sig.var_positional] = tuple.get();
        owned[sig.var_positional] = std::move(tuple);
    }

    // Keyword arguments.
    auto bind_keyword = [&](PyObject* name, PyObject* value) {
        for (std::size_t i = 0; i < n; ++i) {
            SigParam& p = sig.params[i];
            // Positional-only names are passed over, so with "(a, /, **kw)" a keyword `a` lands in
            // `kw` instead of filling the parameter.
            if (p.kind != SigParam::Kind::Normal && p.kind != SigParam::Kind::KeywordOnly) continue;
            if (!name_matches(p, name)) continue;
            // Reached when a positional argument already filled the slot, as in f(1, a=2).
            if (slots[i]) raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'", full_name, p.name));
            slots[i] = value;
            return;
        }
        if (sig.var_keyword >= 0) {
            ref& dict = owned[sig.var_keyword];
            // The dict is made at the first extra keyword, so a call without extras leaves the
            // slot null.
            if (!dict) {
                dict = py::dict();
                slots[sig.var_keyword] = dict.get();
            }
            set_item(dict.get(), name, value);
            return;
        }
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(name, &len);
        if (!s) throw error_already_set{};
        raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", full_name,
                                           std::string_view(s, static_cast<std::size_t>(len))));
    };
    // Names take precedence: when `kwnames` is given, `kwdict` is not looked at.
    if (kwnames) {
        Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) bind_keyword(check(PyTuple_GetItem(kwnames, j)), kwvalues[j]);
    } else if (kwdict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value)) {
            // Checked before binding because name_matches reads the key as a str.
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, fmt::format("{} keywords must be strings", full_name));
            bind_keyword(key, value);
        }
    }

    // Missing arguments: positional ones first, then keyword-only ones.
    std::vector<const SigParam*> missing;
    // *args and **kwargs do not count as required, so a null **kwargs slot is not reported.
    for (std::size_t i = 0; i < n; ++i)
        if (!slots[i] && sig.params[i].required() && sig.params[i].kind != SigParam::Kind::KeywordOnly)
            missing.push_back(&sig.params[i]);
    // raise_missing does not return, so `missing` is still empty when the keyword-only pass below
    // reuses it.
    if (!missing.empty()) raise_missing(full_name, missing, "positional");
    for (std::size_t i = 0; i < n; ++i)
        if (!slots[i] && sig.params[i].required() && sig.params[i].kind == SigParam::Kind::KeywordOnly)
            missing.push_back(&sig.params[i]);
    if (!missing.empty()) raise_missing(full_name, missing, "keyword");
}

}  // namespace orvex::py
