#!/usr/bin/env python3
"""The unity build's rule: names private to a file are unique within its target.

A unity build compiles several sources of a target as one file, so two files that each
define a helper of the same name in an anonymous namespace (or a namespace-scope
`static` or `const` of the same name) stop compiling, or worse, compile with one
helper standing in for the other, as soon as a batch size or the order of the files
puts them together. This check reads every source of the target, whatever the batches,
and fails on such a pair.

    check_unity_names.py [--allow FILE] [--stamp FILE] --target NAME source...

A name is keyed by the named namespaces around it; the rule is about names, so two
overloads in two files are a clash too. Allowed: an alias (`using X = ...;`,
`namespace X = ...;`) declared alike in several files. The allow list holds lines
`<target> <key>` (a `#` begins a comment) for clashes that are known and in hand.
"""

import argparse
import re
import sys
from pathlib import Path

IDENT = re.compile(r"[A-Za-z_]\w*")
MACRO = re.compile(r"[A-Z][A-Z0-9_]*")
TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|\.\.\.|[^\s\w]")
KEYWORDS = {
    "alignas", "auto", "bool", "char", "class", "const", "consteval", "constexpr",
    "constinit", "decltype", "double", "enum", "extern", "float", "inline", "int", "long",
    "noexcept", "operator", "return", "short", "signed", "static", "struct", "template",
    "thread_local", "typename", "union", "unsigned", "void", "volatile", "final",
    "override", "requires", "mutable", "explicit",
}


def strip(text):
    """The text without comments, string and character literals, and preprocessor lines
    (line breaks kept, so that line numbers still hold)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        line_start = False
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) \
                or (c in "uUL8" and re.match(r'(u8|u|U|L)R"', text[i:i + 4]) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_"))):
            start = text.index('"', i)
            paren = text.index("(", start)
            delim = text[start + 1:paren]
            end = text.find(")" + delim + '"', paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append('""' if c == '"' else "0")
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokens(text):
    for line_no, line in enumerate(text.split("\n"), 1):
        for m in TOKEN.finditer(line):
            yield m.group(0), line_no


def skip_group(toks, i, open_, close):
    """Index after the group opened at toks[i]."""
    depth = 0
    while i < len(toks):
        t = toks[i][0]
        if t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def past_group(words, k, open_, close):
    """The index just past the group that opens with `open_` at words[k] and ends with its
    matching `close` (or the end of `words`)."""
    depth = 0
    while k < len(words):
        depth += {open_: 1, close: -1}.get(words[k], 0)
        k += 1
        if depth == 0:
            break
    return k


def declared_name(stmt, ends_with_brace):
    """(kind, name, rhs) of a declaration at namespace scope, or None."""
    words = [t for t, _ in stmt]
    # Leading attributes and template heads.
    while words:
        if words[:2] == ["[", "["]:
            words = words[past_group(words, 0, "[", "]"):]
        elif words[0] == "template" and len(words) > 1 and words[1] == "<":
            words = words[past_group(words, 1, "<", ">"):]
        else:
            break
    if not words:
        return None
    head = words[0]
    if head in ("static_assert", "friend", "extern", "typedef") and head != "typedef":
        return None
    if head == "using":
        if len(words) > 2 and words[1] == "namespace":
            return None
        if len(words) > 2 and IDENT.fullmatch(words[1]) and words[2] == "=":
            return ("alias", words[1], " ".join(words[3:]))
        return None
    if head == "namespace":
        if len(words) > 2 and words[2] == "=":
            return ("alias", words[1], " ".join(words[3:]))
        return None
    if head == "typedef":
        idents = [w for w in words if IDENT.fullmatch(w)]
        return ("alias", idents[-1], " ".join(words[1:-1])) if idents else None
    for k, w in enumerate(words):
        if w in ("struct", "class", "union", "enum"):
            rest = words[k + 1:]
            while rest and rest[0] in ("class", "struct", "final"):
                rest = rest[1:]
            while rest and rest[0] in ("alignas",) :
                rest = rest[1:]
            if rest and IDENT.fullmatch(rest[0]) and rest[0] not in KEYWORDS:
                # A definition has a body; `struct X;` only declares.
                if ends_with_brace:
                    return ("type", rest[0], None)
                if len(rest) > 1 and rest[1] not in (";",):
                    break  # `struct X x;`: a variable of that type
                return None
            break
        if w not in ("const", "constexpr", "inline", "static", "typename"):
            break
    # A function or a variable: the name before the first `(` (a function) or before
    # `=`, `{`, `[` or `;` (a variable), at bracket depth 0.
    depth = 0
    for k, w in enumerate(words):
        if w in ("<",) and k > 0 and IDENT.fullmatch(words[k - 1]):
            depth += 1
            continue
        if w == ">" and depth:
            depth -= 1
            continue
        if w == ">>" and depth:
            depth = max(0, depth - 2)
            continue
        if depth:
            continue
        if w == "(":
            if k > 0 and words[k - 1] == "operator":
                return None
            if "operator" in words[:k]:
                at = words.index("operator")
                return ("function" if ends_with_brace else None, "operator" + "".join(words[at + 1:k]), None) if ends_with_brace else None
            name = words[k - 1] if k > 0 else ""
            if not IDENT.fullmatch(name) or name in KEYWORDS or MACRO.fullmatch(name):
                return None  # (a macro such as TEST(...) { ... } defines no name of its own)
            if words[k - 2:k - 1] == ["::"]:
                return None  # a member defined out of its class
            return ("function", name, None) if ends_with_brace else None
        if w in ("=", "{", "[", ";", ","):
            name = words[k - 1] if k > 0 else ""
            if not IDENT.fullmatch(name) or name in KEYWORDS:
                return None
            if words[k - 2:k - 1] == ["::"]:
                return None
            return ("variable", name, None)
    if ends_with_brace:
        return None
    return None


def scan(path):
    """Every private name of one file: {key: (line, kind, rhs)}."""
    text = strip(Path(path).read_text(encoding="utf-8", errors="replace"))
    toks = list(tokens(text))
    found = {}
    # The scope stack: ("ns", name) for a named namespace, ("anon",) for an anonymous
    # one, ("other",) for anything else (a class, a function, an initialiser).
    stack = []
    stmt = []
    i = 0

    def key_prefix():
        return "::".join(s[1] for s in stack if s[0] == "ns")

    def at_namespace_scope():
        return all(s[0] in ("ns", "anon", "end", "linkage") for s in stack)

    def record(stmt, ends_with_brace):
        if not stmt or not at_namespace_scope():
            return
        in_anon = any(s[0] == "anon" for s in stack)
        words = [t for t, _ in stmt]
        private = in_anon
        if not private:
            # `static` at namespace scope, and a `const` variable (internal linkage).
            if words[:1] == ["static"] or words[:2] in (["inline", "static"], ["constexpr", "static"]):
                private = True
            elif words[:1] in (["const"], ["constexpr"]) and "extern" not in words and "inline" not in words:
                decl = declared_name(stmt, ends_with_brace)
                private = decl is not None and decl[0] == "variable"
        if not private:
            return
        decl = declared_name(stmt, ends_with_brace)
        if decl is None or decl[0] is None:
            return
        kind, name, rhs = decl
        prefix = key_prefix()
        key = f"{prefix}::{name}" if prefix else name
        found.setdefault(key, (stmt[0][1], kind, rhs))

    while i < len(toks):
        t, line = toks[i]
        if t == "namespace" and not stmt:
            # namespace a::b {   namespace {   inline namespace v1 {   namespace x = y;
            j = i + 1
            names = []
            while j < len(toks) and toks[j][0] not in ("{", "=", ";"):
                if IDENT.fullmatch(toks[j][0]):
                    names.append(toks[j][0])
                j += 1
            if j < len(toks) and toks[j][0] == "{":
                if names:
                    for nm in names:
                        stack.append(("ns", nm))
                    stack.append(("end", len(names)))
                else:
                    stack.append(("anon",))
                i = j + 1
                continue
        if t == "extern" and i + 2 < len(toks) and toks[i + 1][0] == '""' and toks[i + 2][0] == "{" and not stmt:
            stack.append(("linkage",))
            i += 3
            continue
        if t == "{":
            if at_namespace_scope() and stmt:
                record(stmt, True)
            stmt = []
            i = skip_group(toks, i, "{", "}")
            continue
        if t == "}":
            stmt = []
            if stack:
                top = stack.pop()
                if top[0] == "end":
                    del stack[len(stack) - top[1]:]
            i += 1
            continue
        if t == ";":
            record(stmt, False)
            stmt = []
            i += 1
            continue
        if t == "(" or t == "[":
            close = ")" if t == "(" else "]"
            j = skip_group(toks, i, t, close)
            stmt.extend(toks[i:j])
            i = j
            continue
        stmt.append((t, line))
        i += 1
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", required=True)
    ap.add_argument("--allow")
    ap.add_argument("--stamp")
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()

    allowed = set()
    if args.allow and Path(args.allow).exists():
        for raw in Path(args.allow).read_text().splitlines():
            line = raw.split("#", 1)[0].split()
            if len(line) == 2 and line[0] == args.target:
                allowed.add(line[1])

    seen = {}
    clashes = []
    for src in args.sources:
        for key, (line, kind, rhs) in scan(src).items():
            if key in seen:
                other_src, other_line, other_kind, other_rhs = seen[key]
                if kind == "alias" and other_kind == "alias" and rhs == other_rhs:
                    continue
                if key in allowed:
                    continue
                clashes.append(f"{src}:{line}: '{key}' is also private to {other_src}:{other_line}")
            else:
                seen[key] = (src, line, kind, rhs)
    if clashes:
        print(f"{args.target}: names private to a file must be unique within the target "
              "(its sources compile together in a unity build):", file=sys.stderr)
        for c in clashes:
            print("  " + c, file=sys.stderr)
        return 1
    if args.stamp:
        Path(args.stamp).write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
