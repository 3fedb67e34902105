"""The README against the code.

- Its Python examples run as written: each ```python block of README.md runs in a fresh
  interpreter, in a directory of its own, against the demo's stand-ins started with the
  command that the README gives and with the settings that command prints. A ```text block
  right after an example is what it prints, a ```text stderr block what it writes on
  standard error ("..." stands for any text within a line).
- Its table of settings names exactly the environment variables that the module reads:
  the names are found in the sources at test time (the scanner below), so a new setting
  fails here until the table has it, and a row whose variable nothing reads any longer
  fails too.
"""

import json
import os
import pathlib
import re
import select
import shlex
import signal
import site
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


# ------------------------------------------------------------------ the README's parts

FENCE = re.compile(r"^```(\w*)[ \t]*([^\n]*)\n(.*?)^```[ \t]*$", re.M | re.S)


def readme_text():
    return README.read_text(encoding="utf-8")


def section(text, title):
    """The text of the README's "## <title>" section (up to the next "## ")."""
    m = re.search(r"^## %s[ \t]*\n(.*?)(?=^## |\Z)" % re.escape(title), text, re.M | re.S)
    assert m, "README.md has no section '## %s'" % title
    return m.group(1)


def examples(text):
    """(line, code, expected standard output, expected standard error) of every ```python
    block of the README. The expected texts are the ```text (and ```text stderr) blocks
    that follow the example with no more than a line or two of prose between; None where
    there is none."""
    blocks = list(FENCE.finditer(text))
    out = []
    for i, m in enumerate(blocks):
        if m.group(1) != "python":
            continue
        expected = {}
        for prev, nxt in zip(blocks[i:], blocks[i + 1:]):
            if nxt.group(1) != "text" or len(text[prev.end():nxt.start()].strip().splitlines()) > 2:
                break
            expected[nxt.group(2).strip() or "stdout"] = nxt.group(3)
        out.append((text.count("\n", 0, m.start()) + 1, m.group(3), expected.get("stdout"), expected.get("stderr")))
    return out


def output_matches(expected, got):
    """Line by line; "..." in an expected line stands for any text."""
    want, have = expected.rstrip("\n").splitlines(), got.rstrip("\n").splitlines()
    if len(want) != len(have):
        return False
    for w, h in zip(want, have):
        pattern = ".*".join(re.escape(part) for part in w.split("..."))
        if not re.fullmatch(pattern, h):
            return False
    return True


def table_rows(text):
    """The rows of the first Markdown table in `text`, as lists of cell texts."""
    rows = []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            continue
        rows.append(cells)
    return rows[1:]  # without the header


def settings_table():
    """{name: (secret marker, row)} of the README's table of environment variables."""
    rows = table_rows(section(readme_text(), "Settings"))
    out = {}
    for row in rows:
        for name in re.findall(r"`([^`]+)`", row[0]):
            assert name not in out, "%s stands twice in the table of settings" % name
            out[name] = (row[1], row)
    return out


# ------------------------------------------------------------------ the examples

# The stand-ins run in the interpreter that the package is installed for, the project's
# virtual environment (this interpreter stands in for it).
STANDIN_COMMAND = re.compile(r"^\s*\.venv/bin/python (examples/service_standin\.py)\s*(?:#.*)?$", re.M)


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    """The stand-ins, started as the README says, and the settings they print."""
    m = STANDIN_COMMAND.search(section(readme_text(), "First use from Python"))
    assert m, "the README's first use no longer starts the stand-ins with .venv/bin/python examples/service_standin.py"
    scratch = tmp_path_factory.mktemp("standins")
    errors = scratch / "stderr"
    with open(errors, "w") as err:
        proc = subprocess.Popen([sys.executable, str(ROOT / m.group(1))], cwd=ROOT, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, bufsize=0,
                                env=example_env({}, scratch), preexec_fn=default_sigint)
    try:
        out = b""
        deadline = time.monotonic() + 60
        while out.count(b"\n") < 3:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
            assert chunk, "the stand-ins did not start (%s): %s" % (proc.poll(), errors.read_text())
            out += chunk
        exports = {}
        for line in out.decode().splitlines():
            word, assignment = shlex.split(line)
            assert word == "export", line
            name, _, value = assignment.partition("=")
            exports[name] = value
        assert sorted(exports) == ["CONTAINER_URL", "ORVEX_API_KEY", "ORVEX_BACKEND_URL"]
        yield exports
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        proc.stdout.close()
    assert code == 0, errors.read_text()


def default_sigint():
    """In the child: Ctrl-C as a terminal gives it, even where this process ignores it
    (started in the background), so that Python raises KeyboardInterrupt on SIGINT."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def example_env(exports, home):
    """The caller's environment without any of the module's settings (a reader's shell
    has none of them), PATH kept, PYTHONPATH made absolute (the examples run in a
    directory of their own), HOME a fresh directory, and the stand-ins' settings."""
    settings = set(settings_table())
    env = {k: v for k, v in os.environ.items() if k not in settings or k == "PATH"}
    if os.environ.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep))
    # A package installed with pip --user stays importable under another HOME.
    env.setdefault("PYTHONUSERBASE", site.getuserbase())
    env.update(exports, HOME=str(home))
    return env


README_EXAMPLES = examples(readme_text())


def test_the_readme_has_its_examples():
    assert len(README_EXAMPLES) >= 4
    code = "\n".join(e[1] for e in README_EXAMPLES)
    for call in ("HttpClient(", "OrvexClient(", "PromptLearningJob", "stream_until_complete", "SessionTracer(",
                 "orvex_ai.core.errors", "orvex_ai.core.tunnels.errors", "KeyboardInterrupt",
                 # what the README says of the headers, the errors and the progress lines
                 "X-User-ID", "stream_sse_events(", "poll_events(", "LeaseClient(", "UsageLimitError",
                 "ValidationError", "tunnel_open(", "redirect_stderr",
                 # which arguments raise TypeError, and which what their reading raises
                 "record_message(\"hello\")", "expand_gepa_config(\"x\")"):
        assert call in code, "no README example shows " + call


@pytest.mark.parametrize("line,code,stdout,stderr", README_EXAMPLES, ids=["line%d" % e[0] for e in README_EXAMPLES])
def test_a_readme_example_runs_as_written(standins, tmp_path, line, code, stdout, stderr):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    run = subprocess.run([sys.executable, "-c", code], cwd=work, env=example_env(standins, home),
                         capture_output=True, text=True, timeout=120, preexec_fn=default_sigint)
    assert run.returncode == 0, "README.md line %d failed:\n%s\n%s" % (line, run.stdout, run.stderr)
    for name, want, got in (("standard output", stdout, run.stdout), ("standard error", stderr, run.stderr)):
        if want is not None:
            assert output_matches(want, got), "README.md line %d wrote on its %s:\n%s\nand not:\n%s" % (
                line, name, got, want)
    # The example wrote nothing into the home directory.
    assert list(home.iterdir()) == []


# ------------------------------------------------------------------ what the README says of the module

BACKENDS = re.compile(r"^`tunnel_open` takes as its backend .*?(?=\n\n)", re.M | re.S)
BACKEND_PROBE = """
import json, sys
import orvex_ai_py as m
out = {}
for name in json.loads(sys.argv[1]):
    try:
        m.tunnel_open(name, 8000, backend_url="http://127.0.0.1:9")
        out[name] = "taken"
    except ValueError as e:   # the refusal of a name, not a tunnel error
        out[name] = str(e)
    except Exception as e:
        out[name] = "taken"  # the open failed afterwards: no cloudflared, no key
print(json.dumps(out))
"""


def test_the_backends_that_the_readme_names_are_those_that_tunnel_open_takes(tmp_path):
    m = BACKENDS.search(readme_text())
    assert m, "the README no longer says which backends tunnel_open takes"
    named, _, others = m.group(0).partition("Any other name")
    named = re.findall(r'`"([^"`]*)"`', named)
    refused = re.findall(r'`"([^"`]*)"`', others)
    assert named and refused
    # The names the README gives, the names that the sources compare a backend with (so
    # that one the README leaves out is found too), and names close to them: only the
    # README's are taken.
    source = (ROOT / "src" / "python" / "tunnels.cpp").read_text(encoding="utf-8")
    body = re.search(r"backend_named\(std::string_view name\) \{(.*?)\n\}", source, re.S)
    assert body, "src/python/tunnels.cpp no longer has backend_named"
    compared = re.findall(r'name == "([^"]*)"', body.group(1))
    assert compared
    near = [n.upper() for n in named] + [" " + n for n in named] + [n + " " for n in named] + ["cloudflare", ""]
    near = [n for n in near if n not in compared]
    # Nothing opens for real: no cloudflared on PATH or in HOME, no API key set.
    (tmp_path / "home").mkdir()
    (tmp_path / "bin").mkdir()
    env = example_env({}, tmp_path / "home")
    env["PATH"] = str(tmp_path / "bin")
    run = subprocess.run([sys.executable, "-c", BACKEND_PROBE, json.dumps(named + refused + compared + near)], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=120, preexec_fn=default_sigint)
    assert run.returncode == 0, run.stderr
    answers = json.loads(run.stdout)
    assert {n for n, a in answers.items() if a == "taken"} == set(named), answers
    assert all(answers[n] == "unknown backend" for n in refused + near), answers


def test_the_readme_gives_the_trace_database_that_the_module_answers(tmp_path):
    table = settings_table()
    first = table["TURSO_LOCAL_DB_URL"][1]
    fallback = table["LIBSQL_DEFAULT_URL"][1]
    assert "`LIBSQL_DEFAULT_URL`" in first[2], first
    default = re.fullmatch(r"`([^`]+)`", fallback[2].strip())
    assert default, fallback
    # None of the four set, then only the fallback: its default, then its value; either
    # way a new path under ./traces/ is named (the folder made, no file).
    env = example_env({}, tmp_path)
    for extra, want in (({}, default.group(1)), ({"LIBSQL_DEFAULT_URL": "http://127.0.0.1:9"}, "http://127.0.0.1:9")):
        work = tmp_path / ("work%d" % len(extra))
        work.mkdir()
        run = subprocess.run([sys.executable, "-c", "import orvex_ai_py as m; print(m.container_resolve_tracing_db_url())"],
                             cwd=work, env=dict(env, **extra), capture_output=True, text=True, timeout=60)
        assert (run.returncode, run.stdout.strip()) == (0, want), run.stderr
        assert [p.name for p in work.iterdir()] == ["traces"] and list((work / "traces").iterdir()) == []


def test_output_matching():
    assert output_matches("a ... b\nc\n", "a 1 2 b\nc")
    assert output_matches("...", "anything at all")
    assert not output_matches("a ... b", "a 1 2 c")
    assert not output_matches("a\nb", "a")
    assert not output_matches("a.b", "axb")  # only "..." is a wildcard


# ------------------------------------------------------------------ the names the sources read
#
# C++: every read goes through the environment facility (src/core/base/env.hpp):
# env::get, env::get_raw and env::get_non_blank. A read names its variable
#   - with a string literal: env::get("HOME");
#   - through a constant: env::get(issuer_var), with inline constexpr ... issuer_var = "...";
#   - through a loop over a list or a table of names: for (auto name : {"A", "B"}),
#     for (std::string_view name : kKeyVariables), for (const auto& [member, var] : kTable);
#   - through a parameter: chain({"A", "B"}, ...), env_identity("A", "B"), a lambda's
#     first({"A", "B"}): the names are the arguments at the function's call sites;
#   - through a local that is assigned or filled from one of these (x = ..., m.emplace(k, v)).
# The scanner follows these links (a few steps deep) from every read to the string literals
# they lead to; the names are the literals that have the shape of a variable name. A read
# that leads to no name fails the test unless it is listed in CALLER_CHOSEN (its names come
# from the caller or from a file); so does a name put together where it is read, and a
# getenv call outside the facility. Python: os.environ and os.getenv in python/orvex_ai.

CPP_READ = re.compile(r"\benv::(?:get|get_raw|get_non_blank)\s*\(")
RAW_GETENV = re.compile(r"\b(?:std::)?(?:secure_)?getenv\s*\(")
PY_READ = re.compile(r"""\bos\.(?:environ\.get|getenv|environ\.setdefault)\s*\(\s*(?P<a>[^,)]*)|\bos\.environ\s*\[\s*(?P<b>[^\]]*)\]""")
BUILT_NAME = re.compile(r"(?<!\+)\+(?![+=])|\bformat\s*\(|\bappend\s*\(")
VARIABLE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
WORD = re.compile(r"[A-Za-z_]\w*")

# Reads whose variables (some or all) the caller names, or a file: (file, enclosing
# function) -> the Python function that the README's settings name for it. A read that
# leads to no name at all must be one of these.
CALLER_CHOSEN = {
    ("src/core/auth.cpp", "get_api_key_from_env"): "get_api_key_from_env(env_key)",
    ("src/core/container/helpers.cpp", "extract_api_key"): "container_extract_api_key(",
    ("src/core/auth.cpp", "apply_map"): "auth_load_user_env",  # the entries of user_config.json
}

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "static_assert",
            "new", "delete", "co_return", "co_await", "co_yield", "throw", "noexcept", "requires", "const",
            "constexpr", "static", "auto", "inline", "nullptr", "true", "false", "this", "operator", "template",
            "typename", "using", "namespace", "struct", "class", "enum", "std", "mutable", "override", "explicit"}
CONTAINER_FILLS = ("emplace", "insert", "insert_or_assign", "try_emplace", "push_back", "emplace_back")


def raw_string_at(text, i):
    """Whether the quote at `i` opens a raw string literal (R"(...)", u8R"(...)", ...)."""
    if i == 0 or text[i - 1] != "R":
        return False
    j = i - 1
    for prefix in ("u8", "u", "U", "L"):
        if text[max(0, j - len(prefix)):j] == prefix:
            j -= len(prefix)
            break
    return j == 0 or not (text[j - 1].isalnum() or text[j - 1] == "_")


def lex(text):
    """The code with comments and the contents of string and character literals blanked
    (positions kept), and {opening quote position: literal text} of the string literals."""
    code = list(text)
    literals = {}
    n = len(text)
    i = 0

    def blank(a, b):
        for k in range(a, b):
            if code[k] != "\n":
                code[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == '"' and raw_string_at(text, i):
            k = text.index("(", i)
            close = ")" + text[i + 1:k] + '"'
            end = text.index(close, k)
            literals[i] = text[k + 1:end]
            blank(i + 1, end + len(close) - 1)
            i = end + len(close)
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            literals[i] = text[i + 1:j]
            blank(i + 1, j)
            i = j + 1
        elif c == "'" and not (i > 0 and text[i - 1].isalnum()):  # not a digit separator
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(code), literals


def split_top(code, a, b, sep=","):
    """[a, b) split at the separators that stand outside brackets: [(start, end)]."""
    parts, depth, start = [], 0, a
    for k in range(a, b):
        ch = code[k]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == sep and depth == 0:
            if sep == ":" and (code[k - 1] == ":" or code[k + 1] == ":"):
                continue
            parts.append((start, k))
            start = k + 1
    parts.append((start, b))
    return [(s, e) for s, e in parts if code[s:e].strip()]


class Source:
    def __init__(self, rel, text):
        self.rel = rel
        self.code, self.literals = lex(text)
        self.match = {}
        stack = []
        for k, ch in enumerate(self.code):
            if ch in "([{":
                stack.append(k)
            elif ch in ")]}" and stack:
                o = stack.pop()
                self.match[o], self.match[k] = k, o
        self.functions = self._functions()

    def skip_back(self, k):
        while k >= 0 and self.code[k].isspace():
            k -= 1
        return k

    def _word_before(self, k):
        k = self.skip_back(k)
        e = k + 1
        while k >= 0 and (self.code[k].isalnum() or self.code[k] == "_"):
            k -= 1
        return self.code[k + 1:e], k + 1

    def _functions(self):
        """Functions and lambdas with a body: (name, parameter names, body start, body end)."""
        out = []
        for o, ch in enumerate(self.code):
            if ch != "{" or o not in self.match:
                continue
            close_paren = self.code.rfind(")", 0, o)
            if close_paren < 0:
                continue
            between = self.code[close_paren + 1:o]
            if not re.fullmatch(r"(\s|const|noexcept|override|mutable|final)*(->[\w\s:<>,*&]+)?\s*", between):
                continue
            open_paren = self.match.get(close_paren)
            if open_paren is None:
                continue
            k = self.skip_back(open_paren - 1)
            if k >= 0 and self.code[k] == "]":  # a lambda: named after the variable it is given to
                k = self.skip_back(self.match.get(k, k) - 1)
                name = None
                if k >= 0 and self.code[k] == "=":
                    name, _ = self._word_before(k - 1)
            else:
                name, _ = self._word_before(open_paren - 1)
                if not name or name in KEYWORDS or name[0].isdigit():
                    continue
            params = []
            for s, e in split_top(self.code, open_paren + 1, close_paren):
                decl = split_top(self.code, s, e, "=")[0]
                words = WORD.findall(self.code[decl[0]:decl[1]])
                params.append(words[-1] if words else None)
            out.append((name, params, o, self.match[o], open_paren))
        return out

    def declares(self, pos):
        """Whether the name at `pos` is declared there (a type before it), not called."""
        k = self.skip_back(pos - 1)
        if k < 0 or not (self.code[k].isalnum() or self.code[k] in "_>"):
            return False
        word, _ = self._word_before(k)
        return word not in ("return", "co_return", "co_await", "else", "case", "throw", "new")

    def enclosing(self, pos):
        """The functions around `pos`, innermost first."""
        inside = [f for f in self.functions if f[2] < pos < f[3]]
        return sorted(inside, key=lambda f: -f[2])

    def in_function(self, pos):
        return any(f[2] < pos < f[3] for f in self.functions)


class Scanner:
    def __init__(self, root):
        self.sources = {}
        for path in sorted((root / "src").rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".inc") and path.is_file():
                rel = path.relative_to(root).as_posix()
                self.sources[rel] = Source(rel, path.read_text(encoding="utf-8"))
        self.headers = "\n".join(s.code for r, s in self.sources.items() if r.endswith((".hpp", ".h")))
        self.memo = {}

    # An expression: the literals it leads to. `element` picks the element of each entry
    # of a table (a structured binding's position).
    def expr(self, src, a, b, element, depth):
        key = (src.rel, a, b, element)
        if key in self.memo:
            return self.memo[key]
        self.memo[key] = set()
        out = set()
        if depth > 0:
            k = a
            while k < b:
                ch = src.code[k]
                if ch == '"':
                    if element is None:
                        out.add(src.literals.get(k, ""))
                    k = src.code.index('"', k + 1) + 1
                elif ch == "{" and k in src.match:
                    end = src.match[k]
                    for s, e in split_top(src.code, k + 1, end):
                        if element is not None and src.code[s:e].strip().startswith("{"):
                            inner = src.code.index("{", s)
                            items = split_top(src.code, inner + 1, src.match[inner])
                            if element < len(items):
                                out |= self.expr(src, *items[element], None, depth - 1)
                        else:
                            out |= self.expr(src, s, e, element, depth - 1)
                    k = end + 1
                elif ch.isalpha() or ch == "_":
                    m = WORD.match(src.code, k)
                    word, k = m.group(), m.end()
                    j = src.skip_back(m.start() - 1)
                    if word in KEYWORDS or src.code[j] == "." or src.code[j - 1:j + 1] in ("->", "::"):
                        continue
                    after = src.code[k:b].lstrip()
                    if after.startswith("("):
                        paren = src.code.index("(", k)
                        out |= self.call_result(word, depth - 1, element)
                        out |= self.expr(src, paren + 1, src.match[paren], element, depth - 1)
                        k = src.match[paren] + 1
                    else:
                        out |= self.ident(src, word, m.start(), element, depth - 1)
                else:
                    k += 1
        self.memo[key] = out
        return out

    def call_result(self, name, depth, element):
        """What a function of the sources returns, when one of that name has a body."""
        out = set()
        for src in self.sources.values():
            for fname, _, body, end, _ in src.functions:
                if fname != name:
                    continue
                for m in re.finditer(r"\b(?:co_)?return\b", src.code[body:end]):
                    s = body + m.end()
                    e = self.statement_end(src, s)
                    out |= self.expr(src, s, e, element, depth)
        return out

    @staticmethod
    def statement_end(src, s):
        k = s
        while src.code[k] != ";":
            k = src.match[k] + 1 if src.code[k] in "([{" and k in src.match else k + 1
        return k

    def ident(self, src, word, pos, element, depth):
        """The literals that the name `word`, used at `pos`, can hold."""
        if depth <= 0:
            return set()
        out = set()
        w = re.escape(word)
        for fname, params, body, end, open_paren in src.enclosing(pos):
            found = False
            scope = src.code[body:pos]
            # A loop variable or a structured binding of a range-for.
            for m in re.finditer(r"\bfor\s*\(", scope):
                paren = body + m.end() - 1
                if paren not in src.match:
                    continue
                parts = split_top(src.code, paren + 1, src.match[paren], ":")
                if len(parts) != 2:
                    continue
                decl = src.code[parts[0][0]:parts[0][1]]
                binding = re.search(r"\[([^\]]*)\]", decl)
                if binding:
                    names = [x.strip() for x in binding.group(1).split(",")]
                    if word in names:
                        found = True
                        out |= self.expr(src, *parts[1], names.index(word), depth)
                elif WORD.findall(decl)[-1:] == [word]:
                    found = True
                    out |= self.expr(src, *parts[1], element, depth)
            # A local given a value, or filled.
            for m in re.finditer(r"(?<![\w.>:])%s\s*(?:\[\s*\])?\s*=(?!=)" % w, scope):
                found = True
                s = body + m.end()
                out |= self.expr(src, s, self.statement_end(src, s), element, depth)
            for m in re.finditer(r"(?<![\w.>:])%s\s*(?:\.|->)\s*(%s)\s*\(" % (w, "|".join(CONTAINER_FILLS)), scope):
                found = True
                paren = body + m.end() - 1
                args = split_top(src.code, paren + 1, src.match[paren])
                pick = args if element is None else args[element:element + 1]
                for s, e in pick:
                    out |= self.expr(src, s, e, None, depth)
            # A parameter: the arguments at the call sites.
            if word in params:
                found = True
                out |= self.arguments(src, fname, params.index(word), element, depth)
            if found:
                return out
        # A constant (outside any function).
        for other in self.sources.values():
            for m in re.finditer(r"(?<![\w.>:])%s\s*(?:\[\s*\])?\s*=(?!=)" % w, other.code):
                if other.in_function(m.start()):
                    continue
                s = m.end()
                out |= self.expr(other, s, self.statement_end(other, s), element, depth)
        return out

    def arguments(self, src, fname, index, element, depth):
        if fname is None:
            return set()
        sites = [src]
        if re.search(r"\b%s\s*\(" % re.escape(fname), self.headers):
            sites = list(self.sources.values())
        out = set()
        for other in sites:
            heads = {f[4] for f in other.functions}
            for m in re.finditer(r"(?<![\w])%s\s*\(" % re.escape(fname), other.code):
                paren = m.end() - 1
                if paren in heads or paren not in other.match or other.declares(m.start()):
                    continue
                args = split_top(other.code, paren + 1, other.match[paren])
                if index < len(args):
                    out |= self.expr(other, *args[index], element, depth - 1)
        return out

    def reads(self):
        """{(file, line, enclosing function): names} of every read of the environment;
        None for a name put together where it is read (a concatenation, a format)."""
        out = {}
        for rel, src in self.sources.items():
            if rel == "src/core/base/env.cpp":
                continue
            for m in CPP_READ.finditer(src.code):
                paren = m.end() - 1
                args = split_top(src.code, paren + 1, src.match[paren])
                around = src.enclosing(m.start())
                fname = next((f[0] for f in around if f[0]), None)
                line = src.code.count("\n", 0, m.start()) + 1
                if BUILT_NAME.search(src.code, *args[0]):
                    out[(rel, line, fname)] = None
                    continue
                names = self.expr(src, *args[0], None, 8)
                out[(rel, line, fname)] = {n for n in names if VARIABLE_NAME.fullmatch(n)}
        return out

    def bare_getenv(self):
        return ["%s:%d" % (rel, src.code.count("\n", 0, m.start()) + 1)
                for rel, src in self.sources.items() if rel != "src/core/base/env.cpp"
                for m in RAW_GETENV.finditer(src.code)]


def python_reads(root):
    """{(file, line): name or None} of the package's reads of os.environ."""
    out = {}
    for path in sorted((root / "python").rglob("*.py")):
        text = path.read_text(encoding="utf-8")
        for m in PY_READ.finditer(text):
            arg = (m.group("a") or m.group("b") or "").strip()
            lit = re.fullmatch(r"""(['"])(\w+)\1""", arg)
            out[(path.relative_to(root).as_posix(), text.count("\n", 0, m.start()) + 1)] = lit and lit.group(2)
    return out


@pytest.fixture(scope="module")
def source_reads():
    scanner = Scanner(ROOT)
    reads = scanner.reads()
    return reads, scanner.bare_getenv(), python_reads(ROOT)


def test_every_read_of_the_environment_names_its_variables(source_reads):
    reads, bare, py = source_reads
    assert bare == [], "the environment is read past its lock (use env::get*): %s" % ", ".join(bare)
    built = ["%s:%d (%s)" % site for site, names in reads.items() if names is None]
    assert built == [], "reads of names put together at run time (name them whole, or list them in the " \
        "README and in CALLER_CHOSEN): %s" % ", ".join(built)
    unnamed = ["%s:%d (%s)" % site for site, names in reads.items()
               if names == set() and (site[0], site[2]) not in CALLER_CHOSEN]
    assert unnamed == [], "reads of the environment whose variables the scanner cannot tell: %s" % ", ".join(unnamed)
    dynamic = ["%s:%d" % site for site, name in py.items() if name is None]
    assert dynamic == [], "the package reads variables it does not name: %s" % ", ".join(dynamic)
    settings = section(readme_text(), "Settings")
    for site, function in CALLER_CHOSEN.items():
        assert any((s[0], s[2]) == site for s in reads), "no read in %s:%s any longer" % site
        assert function in settings, "the README's settings do not say that %s reads a variable its caller " \
            "names" % function


def test_the_table_of_settings_names_every_variable_that_the_sources_read(source_reads):
    reads, _, py = source_reads
    read = set().union(*(names for names in reads.values() if names)) | {n for n in py.values() if n}
    table = settings_table()
    missing = sorted(read - set(table))
    stale = sorted(set(table) - read)
    assert missing == [], "read by the sources but not in the README's table of settings: %s" % ", ".join(missing)
    assert stale == [], "in the README's table of settings but read nowhere: %s" % ", ".join(stale)


def test_the_secrets_are_marked():
    for name, (secret, row) in settings_table().items():
        assert secret in ("", "yes", "may"), "the secret column of %s says %r" % (name, secret)
        if re.search(r"(?i)(api_key|private_key|token)$", name):
            assert secret == "yes", "%s holds a secret: mark it in the table" % name


SYNTHETIC = {
    "src/core/names.hpp": """
inline constexpr std::string_view kIssuer = "A_ISSUER";
std::optional<std::string> pick(std::string_view name);
""",
    "src/core/names.cpp": r'''
namespace {
constexpr std::string_view kKeys[] = {"KEY_ONE", "KEY_TWO"};
struct Alias { std::string_view canonical; std::array<std::string_view, 2> aliases; };
constexpr Alias kAliases[] = {{"VENDOR_KEY", {"vendor_key", "DEV_VENDOR_KEY"}}};
std::string chain(std::initializer_list<std::string_view> names, std::string_view fallback) {
    for (auto name : names)
        if (auto v = env::get_non_blank(name)) return *v;
    return std::string(fallback);
}
std::optional<std::string> pair(std::string_view primary, std::string_view fallback) {
    auto v = env::get(primary);
    if (!v) v = env::get(fallback);
    return v;
}
}  // namespace
std::string literal() { return env::get("HOME").value_or("/"); }  // env::get("IN_A_COMMENT")
std::string issuer() { return env::get(kIssuer).value_or("NOT_A_NAME_EITHER"); }
void loops() {
    for (std::string_view name : kKeys) (void)env::get(name);
    for (auto name : {"LIST_ONE", "list_two"}) (void)env::get(name);
    const Alias* alias = nullptr;
    for (const auto& a : kAliases) alias = &a;
    for (std::string_view n : alias->aliases) (void)env::get(n);
}
std::string urls() { return chain({"URL_ONE", "URL_TWO"}, "fallback") + chain({"URL_THREE"}, "x"); }
void ids() { (void)pair("ID_PRIMARY", "ID_FALLBACK"); }
void table() {
    static constexpr std::pair<std::string_view, std::string_view> kVars[] = {{"member", "TABLE_VAR"}};
    std::map<std::string, std::string> vars;
    for (const auto& [member, var] : kVars) vars.emplace(std::string(var), std::string(member));
    for (const auto& [name, value] : vars) (void)env::get(name);
}
std::optional<std::string> pick(std::string_view name) { return env::get(name); }
std::optional<std::string> chosen(std::string_view name) { return env::get(name); }
std::optional<std::string> built(std::string_view prefix) { return env::get(std::string(prefix) + "_KEY"); }
const char* text = R"x(env::get("IN_A_RAW_STRING") "quote)x";
''',
    "src/python/names.cpp": """
extern const py::Function f{"f", "(name)", [](std::string name) { return chosen(name); }};
void other() { (void)pick("PICKED"); (void)std::getenv("BARE"); char q = '"'; (void)env::get("AFTER_A_QUOTE"); }
""",
    "python/pkg/__init__.py": """
import os
A = os.environ.get("PY_SETTING")
B = os.environ["PY_OTHER"]
C = os.getenv(name)
""",
}


def test_the_scanner_follows_each_way_of_naming_a_variable(tmp_path):
    for rel, text in SYNTHETIC.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    scanner = Scanner(tmp_path)
    reads = scanner.reads()
    by_function = {}
    for (_, _, fname), names in reads.items():
        if names is None:
            by_function[fname] = None
        else:
            by_function.setdefault(fname, set()).update(names)
    assert by_function == {
        "literal": {"HOME"},
        "issuer": {"A_ISSUER"},
        "loops": {"KEY_ONE", "KEY_TWO", "LIST_ONE", "list_two", "VENDOR_KEY", "vendor_key", "DEV_VENDOR_KEY"},
        "chain": {"URL_ONE", "URL_TWO", "URL_THREE"},
        "pair": {"ID_PRIMARY", "ID_FALLBACK"},
        "table": {"TABLE_VAR"},
        "pick": {"PICKED"},
        "chosen": set(),  # named by the caller only: reported as such
        "built": None,  # put together where it is read: reported as such
        "other": {"AFTER_A_QUOTE"},
    }
    assert scanner.bare_getenv() == ["src/python/names.cpp:3"]
    assert python_reads(tmp_path) == {("python/pkg/__init__.py", 3): "PY_SETTING",
                                      ("python/pkg/__init__.py", 4): "PY_OTHER",
                                      ("python/pkg/__init__.py", 5): None}
