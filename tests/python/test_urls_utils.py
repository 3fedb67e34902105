"""Backend URLs and the path, file and JSON utilities, as Python sees them."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import ValidationError

_NAME_VARS = ("ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT", "RAILWAY_ENVIRONMENT_NAME", "ENV")
_PREFIXES = ("ORVEX_", "DEV_", "PROD_", "LOCAL_", "X402", "CONTAINER_")
_OTHER = ("BACKEND_URL", "PYTHONPATH")


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith(_PREFIXES) or name in _NAME_VARS or name in _OTHER:
            monkeypatch.delenv(name)
    return monkeypatch


@pytest.fixture
def home(tmp_path, clean_env):
    h = tmp_path / "home"
    h.mkdir()
    clean_env.setenv("HOME", str(h))
    return h


def mode(p):
    return stat.S_IMODE(os.stat(p).st_mode)


# ---------------------------------------------------------------- registration


def test_registration_slots_and_signatures():
    names = m.__all__
    urls = ["normalize_backend_base", "normalize_inference_base", "make_container_url",
            "validate_container_url", "backend_url_base", "backend_url_api",
            "backend_url_orvex_research_base", "backend_url_orvex_research_openai",
            "backend_url_orvex_research_anthropic", "frontend_url_base", "join_url",
            "local_backend_url", "backend_health_url", "backend_me_url", "backend_demo_keys_url"]
    assert names[:15] == urls
    assert names[names.index("strip_json_comments"):][:3] == [
        "strip_json_comments", "create_and_write_json", "load_json_to_dict"]
    utils = ["repo_root", "orvex_home_dir", "orvex_user_config_path", "orvex_container_config_path",
             "orvex_bin_dir", "is_file_type", "validate_file_type", "is_hidden_path", "get_bin_path",
             "get_home_config_file_paths", "find_config_path", "compute_import_paths", "cleanup_paths",
             "ensure_private_dir", "write_private_text", "write_private_json", "should_filter_log_line"]
    i = names.index("repo_root")
    assert names[i:i + 17] == utils
    sigs = {
        "join_url": "(base, path)",
        "local_backend_url": '(host="localhost", port=8000)',
        "make_container_url": "(host, port)",
        "get_home_config_file_paths": '(dir_name, file_extension="json")',
        "write_private_text": "(path, content, mode=None)",
        "write_private_json": "(path, data)",
        "create_and_write_json": "(path, content)",
        "compute_import_paths": "(app, repo_root=None)",
        "find_config_path": "(bin, home_subdir, filename)",
        "strip_json_comments": "(raw)",
        "cleanup_paths": "(file, dir)",
    }
    for name, sig in sigs.items():
        assert getattr(m, name).__text_signature__ == sig, name
    with pytest.raises(TypeError):
        m.backend_url_base(1)


# ---------------------------------------------------------------- URL choice


def test_base_url_without_variables(clean_env):
    assert m.backend_url_base() == "http://localhost:8000"
    assert m.backend_url_api() == "http://localhost:8000/api"
    assert m.backend_url_orvex_research_base() == "http://localhost:8000/api/orvex-research"
    assert m.backend_url_orvex_research_openai() == "http://localhost:8000/api/orvex-research/v1"
    assert m.backend_url_orvex_research_anthropic() == "http://localhost:8000/api/orvex-research"
    assert m.frontend_url_base().startswith("https://")


@pytest.mark.parametrize("env, want", [
    ({"ENVIRONMENT": "PRODUCTION", "PROD_BACKEND_URL": "https://p"}, "https://p"),
    ({"ENVIRONMENT": " prod", "PROD_BACKEND_URL": "https://p"}, "http://localhost:8000"),
    ({"ENVIRONMENT": "", "ENV": "prod", "PROD_BACKEND_URL": "https://p"}, "http://localhost:8000"),
    ({"ENV": "main", "ORVEX_BACKEND_URL": "https://o", "PROD_BACKEND_URL": "https://p"}, "https://o"),
    ({"DEV_ORVEX_BACKEND_URL": "   ", "ORVEX_API_URL": "https://a"}, "https://a"),
    ({"DEV_ORVEX_BACKEND_URL": "\u2003", "BACKEND_URL": "https://b"}, "https://b"),
    ({"DEV_ORVEX_BACKEND_URL": " https://d ", "BACKEND_URL": "https://b"}, " https://d "),
    ({"ORVEX_BACKEND_URL_OVERRIDE": " 'Staging' ", "DEV_BACKEND_URL": "https://d"}, "https://d"),
    ({"ORVEX_BACKEND_URL_OVERRIDE": "staging-2", "BACKEND_URL": "https://b"}, "https://b"),
    ({"ORVEX_BACKEND_URL_OVERRIDE": '"http://localhost:9000/"'}, "http://localhost:9000/"),
    ({"ORVEX_BACKEND_URL_OVERRIDE": "HTTP://localhost:9000", "BACKEND_URL": "https://b"}, "https://b"),
    ({"ORVEX_BACKEND_URL_OVERRIDE": "local", "LOCAL_BACKEND_URL": "http://l:1"}, "http://l:1"),
    ({"ORVEX_BACKEND_URL_OVERRIDE": "prod", "PROD_ORVEX_BACKEND_URL": "https://pp",
      "ORVEX_BACKEND_URL": "https://o"}, "https://pp"),
])
def test_base_url_chains(clean_env, env, want):
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert m.backend_url_base() == want


def test_environment_is_read_on_every_call(clean_env):
    clean_env.setenv("BACKEND_URL", "https://one/")
    assert m.backend_url_api() == "https://one/api"
    clean_env.setenv("BACKEND_URL", "https://two")
    assert m.backend_url_api() == "https://two/api"
    clean_env.setenv("ORVEX_FRONTEND_URL", "https://front")
    assert m.frontend_url_base() == "https://front"


def test_derived_urls_and_join():
    assert m.backend_health_url("http://h///") == "http://h/health"
    assert m.backend_me_url("http://h/") == "http://h/api/v1/me"
    assert m.backend_demo_keys_url("http://h") == "http://h/api/demo/keys"
    assert m.join_url("http://h//", "x") == "http://h/x"
    assert m.join_url("http://h", "/x") == "http://h/x"
    assert m.join_url("http://h/", "") == "http://h"
    assert m.join_url(base="b", path="p") == "b/p"


# ---------------------------------------------------------------- parsed URLs


def test_local_and_container_urls():
    assert m.local_backend_url() == "http://localhost:8000"
    assert m.local_backend_url("127.0.0.1", 9) == "http://127.0.0.1:9"
    assert m.local_backend_url("::1", 8000) == "http://[::1]:8000"
    assert m.make_container_url("localhost", 8000) == "http://localhost:8000/"
    assert m.make_container_url("::1", 8000) == "http://[::1]:8000/"
    assert m.make_container_url("localhost", 80) == "http://localhost/"
    with pytest.raises(OverflowError):
        m.make_container_url("localhost", 70000)
    with pytest.raises(TypeError):
        m.make_container_url("localhost", "80")
    with pytest.raises(ValidationError):
        m.make_container_url("", 80)


def test_normalizers():
    assert m.normalize_backend_base("https://h/api/v1") == "https://h"
    assert m.normalize_backend_base("https://h/api/v1/?q=1#f") == "https://h"
    assert m.normalize_backend_base("https://h/v1/api") == "https://h/v1"
    assert m.normalize_backend_base("https://h/root/v1") == "https://h/root"
    assert m.normalize_inference_base("https://h/chat/completions") == "https://h/"
    assert m.normalize_inference_base("https://h/v1/chat/completions?x=1#f") == "https://h/v1?x=1"
    assert m.normalize_inference_base("https://h/chat/chat/completions") == "https://h/chat"
    assert m.validate_container_url("HTTP://H:80") == "http://h/"
    with pytest.raises(ValidationError) as e:
        m.validate_container_url("ftp://h")
    assert "unsupported scheme: ftp" in str(e.value)
    with pytest.raises(ValidationError):
        m.normalize_backend_base("no scheme")
    with pytest.raises(ValidationError):
        m.normalize_inference_base("http://[::1")


_NODE = shutil.which("node") or "/usr/bin/node"


@pytest.mark.skipif(not os.path.exists(_NODE), reason="node is needed as the URL oracle")
def test_parsed_urls_match_node():
    cases = {
        "container": [["localhost", 8000], ["LOCALHOST", 80], ["127.1", 8000], ["::1", 8000],
                      ["example.COM", 443], ["b\u00fccher.de", 1]],
        "validate": ["HTTP://H:80/a/./b/../c?q=1#f", "https://h", "http://h/a%2Fb/ c", "https://h:443/x"],
        "inference": ["https://h/v1/chat/completions?x=1#f", "https://h/chat/completions",
                      "http://h:8080/a//chat/", "https://h/v1/completions?a=b%20c"],
        "backend": ["https://h/api/v1/?q=1#f", "https://h/v1/api", "https://h/root/v1", "http://H:80/x/api//"],
    }
    script = textwrap.dedent(r"""
        const c = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        const strip = (p, sufs, once) => {
          p = p.replace(/\/+$/, '');
          for (const s of sufs) {
            if (p.endsWith(s)) { p = p.slice(0, -s.length).replace(/\/+$/, ''); if (once) break; }
          }
          return p;
        };
        const out = {
          container: c.container.map(([h, p]) => new URL(`http://${h.includes(':') ? '[' + h + ']' : h}:${p}`).href),
          validate: c.validate.map((s) => new URL(s).href),
          inference: c.inference.map((s) => {
            const u = new URL(s); u.pathname = strip(u.pathname, ['/chat/completions', '/completions', '/chat'], true);
            u.hash = ''; return u.href; }),
          backend: c.backend.map((s) => {
            const u = new URL(s); u.pathname = strip(u.pathname, ['/v1', '/api'], false);
            u.search = ''; u.hash = ''; return u.href.replace(/\/+$/, ''); }),
        };
        process.stdout.write(JSON.stringify(out));
    """)
    res = subprocess.run([_NODE, "-e", script], input=json.dumps(cases), capture_output=True, text=True,
                         check=True)
    want = json.loads(res.stdout)
    assert [m.make_container_url(h, p) for h, p in cases["container"]] == want["container"]
    assert [m.validate_container_url(s) for s in cases["validate"]] == want["validate"]
    assert [m.normalize_inference_base(s) for s in cases["inference"]] == want["inference"]
    assert [m.normalize_backend_base(s) for s in cases["backend"]] == want["backend"]


# ---------------------------------------------------------------- per-user paths and lookups


def test_per_user_paths(home):
    d = home / ".orvex-ai"
    assert m.orvex_home_dir() == str(d)
    assert m.orvex_bin_dir() == str(d / "bin")
    assert m.orvex_user_config_path() == str(d / "user_config.json")
    assert m.orvex_container_config_path() == str(d / "container_config.json")
    assert not d.exists()


def test_repo_root_is_the_source_tree():
    root = m.repo_root()
    assert root is not None
    assert os.path.isfile(os.path.join(root, "src", "core", "utils.hpp"))


def test_get_bin_path(tmp_path, clean_env):
    clean_env.delenv("PATH", raising=False)
    assert m.get_bin_path("sh") is None
    (tmp_path / "a" / "tool").mkdir(parents=True)
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "tool").write_text("x")
    clean_env.setenv("PATH", f"{tmp_path / 'a'}:{tmp_path / 'b'}")
    assert m.get_bin_path("tool") == str(tmp_path / "b" / "tool")
    assert m.get_bin_path("nothing") is None


def test_file_type_tests(tmp_path):
    (tmp_path / "a.JSON").write_text("{}")
    (tmp_path / "d.json").mkdir()
    assert m.is_file_type(str(tmp_path / "a.JSON"), "json") is False
    assert m.is_file_type(str(tmp_path / "a.JSON"), ".JSON") is True
    assert m.is_file_type(str(tmp_path / "d.json"), "json") is False
    assert m.validate_file_type(str(tmp_path / "a.JSON"), "JSON") is None
    with pytest.raises(ValidationError) as e:
        m.validate_file_type("x.txt", "json")
    assert "x.txt is not a json file" in str(e.value)


@pytest.mark.parametrize("path, root, want", [
    ("/r/a/.cache/b", "/r", True), ("/r/a/b", "/r", False), ("./a", "/r", True), ("/r", "/r", False),
    ("/r/a/../b", "/r", True), ("/rx/a", "/r", False),
])
def test_is_hidden_path(path, root, want):
    assert m.is_hidden_path(path, root) is want


def test_find_config_path_and_home_listing(home, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "c.toml").write_text("")
    assert m.find_config_path(str(bindir / "tool"), ".t", "c.toml") == str(bindir / "c.toml")
    (home / ".t").mkdir()
    (home / ".t" / "c.toml").write_text("")
    assert m.find_config_path(str(bindir / "tool"), ".t", "c.toml") == str(home / ".t" / "c.toml")
    assert m.find_config_path(str(bindir / "tool"), ".t", "x.toml") is None

    assert m.get_home_config_file_paths("cfgs") == []
    cfg = home / "cfgs"
    cfg.mkdir()
    for name in ("a.json", "b.JSON", "c.txt"):
        (cfg / name).write_text("")
    (cfg / "sub.json").mkdir()
    assert m.get_home_config_file_paths("cfgs") == [str(cfg / "a.json")]
    assert sorted(m.get_home_config_file_paths("cfgs", "txt")) == [str(cfg / "c.txt")]
    assert m.get_home_config_file_paths("cfgs", ".json") == []
    with pytest.raises(TypeError):
        m.get_home_config_file_paths("cfgs", None)


def test_compute_import_paths(tmp_path, clean_env):
    p = tmp_path / "p"
    (p / "pkg").mkdir(parents=True)
    (p / "pkg" / "__init__.py").write_text("")
    clean_env.setenv("PYTHONPATH", f"{p}::/q")
    assert m.compute_import_paths(str(p / "pkg" / "app.py"), str(p)) == [str(p / "pkg"), str(p), "/q"]
    clean_env.delenv("PYTHONPATH")
    assert m.compute_import_paths("app.py") == []
    assert m.compute_import_paths("app.py", None) == []
    assert m.compute_import_paths("app.py", "/r") == ["/r"]


# ---------------------------------------------------------------- cleanup


def test_cleanup_paths(home, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "ab").mkdir()
    (tmp_path / "ab" / "f").write_text("keep")
    with pytest.raises(ValidationError) as e:
        m.cleanup_paths(str(tmp_path / "ab" / "f"), str(tmp_path / "a"))
    assert f"{tmp_path / 'ab' / 'f'} is not inside {tmp_path / 'a'}" in str(e.value)
    with pytest.raises(ValidationError):
        m.cleanup_paths(str(tmp_path / "a" / ".." / "ab" / "f"), str(tmp_path / "a"))
    assert (tmp_path / "ab" / "f").read_text() == "keep"

    (home / "f").write_text("x")
    for d in ("/", str(home)):
        with pytest.raises(ValidationError):
            m.cleanup_paths(str(home / "f"), d)
    assert (home / "f").exists()

    assert m.cleanup_paths(str(tmp_path / "ab" / "f"), str(tmp_path / "ab")) is None
    assert not (tmp_path / "ab").exists()


def snapshot(root):
    """Every entry below `root`: links with their targets, files with their bytes."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def test_cleanup_paths_removes_nothing_through_a_link(home, tmp_path, monkeypatch):
    """A directory path that is a link (or a chain of links) goes as the link; its target
    and everything below it stay byte for byte. Links inside a real directory go as
    links, whether they lead inside or outside it."""
    data = tmp_path / "data"
    (data / "run-2024" / "sub").mkdir(parents=True)
    (data / "run-2024" / "out.json").write_text('{"keep": 1}')
    (data / "run-2024" / "sub" / "deep.txt").write_text("deep")
    (data / "other").mkdir()
    (data / "other" / "f").write_text("other")
    runs = tmp_path / "runs"
    runs.mkdir()
    before = snapshot(data)

    # The issue's case: runs/current -> data/run-2024, removed by relative paths.
    os.symlink(data / "run-2024", runs / "current")
    monkeypatch.chdir(tmp_path)
    assert m.cleanup_paths("runs/current/out.json", "runs/current") is None
    assert not os.path.lexists(runs / "current")
    assert snapshot(data) == before

    # A chain of links, a trailing separator, a dangling link.
    os.symlink(data / "run-2024", runs / "current")
    os.symlink(runs / "current", runs / "latest")
    assert m.cleanup_paths(str(runs / "latest" / "sub" / "deep.txt"), str(runs / "latest") + "/") is None
    assert not os.path.lexists(runs / "latest") and os.path.islink(runs / "current")
    os.symlink(tmp_path / "gone", runs / "dangling")
    assert m.cleanup_paths(str(runs / "dangling" / "x"), str(runs / "dangling")) is None
    assert sorted(os.listdir(runs)) == ["current"]
    assert snapshot(data) == before

    # A real directory holding links out of it and into it: removed whole, the links
    # as links, the targets outside untouched.
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    (work / "sub" / "mine.txt").write_text("mine")
    os.symlink(data / "other", work / "ext")
    os.symlink(data / "other" / "f", work / "ext-file")
    os.symlink(work / "sub", work / "inner")
    os.symlink(runs / "current", work / "chain")
    # A file that a link inside leads out to is no file of the directory.
    with pytest.raises(ValidationError, match="is not inside"):
        m.cleanup_paths(str(work / "ext" / "f"), str(work))
    assert os.path.islink(work / "ext") and (work / "sub" / "mine.txt").exists()
    assert m.cleanup_paths(str(work / "inner" / "mine.txt"), str(work)) is None
    assert not os.path.lexists(work)
    assert snapshot(data) == before and os.path.islink(runs / "current")

    # The component rule still decides what is inside, and the home directory stays.
    with pytest.raises(ValidationError, match="is not inside"):
        m.cleanup_paths(str(runs / "current" / ".." / "x"), str(runs / "current"))
    os.symlink(home, runs / "home-link")
    (home / "precious").write_text("p")
    assert m.cleanup_paths(str(runs / "home-link" / "precious"), str(runs / "home-link")) is None
    assert (home / "precious").read_text() == "p" and not os.path.lexists(runs / "home-link")
    assert snapshot(data) == before


def link_tree(root):
    """A tree whose links are all relative, so that a copy of it is a tree of its own:
    work/L leads out to far/away/dir, work/a/L2 out to far/away/dir/deeper, work/a/b/L4 to
    L2 through work/a; work/inner (to work/a/b) and work/a/b/L3 (to work/x/y) stay inside.
    Every file that a case names exists under both readings of its path."""
    for d in ("work/a/b", "work/a/sibling", "work/sibling", "work/x/y", "work/x/z",
              "far/away/dir/deeper", "far/away/sibling", "far/away/dir/sibling"):
        os.makedirs(root / d)
    for f in ("work/sibling/f.txt", "work/a/sibling/f.txt", "work/x/z/f", "work/a/f", "work/f",
              "far/away/sibling/f.txt", "far/away/dir/sibling/f.txt", "far/f", "far/away/f", "far/away/dir/f"):
        (root / f).write_text(f)
    os.symlink("../far/away/dir", root / "work/L")
    os.symlink("../../far/away/dir/deeper", root / "work/a/L2")
    os.symlink("../L2", root / "work/a/b/L4")
    os.symlink("a/b", root / "work/inner")
    os.symlink("../../x/y", root / "work/a/b/L3")


def entries(root):
    """Every entry below `root`, links as links (never followed)."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            out.add(os.path.relpath(os.path.join(dirpath, name), root))
    return out


# (file, dir) below the tree's root: ".." after links at several depths, in the file,
# in the directory, or both.
DOTDOT_AFTER_LINKS = [
    ("work/L/../sibling/f.txt", "work/L/../sibling"),            # a link out, one level
    ("work/a/L2/../../sibling/f.txt", "work/a/L2/../../sibling"),  # two levels up its target
    ("work/a/b/L4/../../../away/f", "work/a/b/L4/../../../away"),  # a link to a link, three up
    ("work/inner/../sibling/f.txt", "work/inner/../sibling"),    # a link inside, dir through it
    ("work/L/../sibling/f.txt", "work"),                         # file out through a link
    ("work/a/b/L4/../../../f", "work"),                           # the same, three levels up
    ("work/a/L2/../f", "work/a"),                                 # one up from a link's target
    ("work/inner/../sibling/f.txt", "work"),                     # file through a link inside
    ("work/a/b/L3/../z/f", "work/x"),                             # the same, to another dir
    ("work/inner/../../f", "work"),                               # up to the dir itself
]


@pytest.mark.parametrize("file, dir", DOTDOT_AFTER_LINKS)
def test_cleanup_paths_reads_dot_dot_after_a_link_as_rm_does(home, tmp_path, file, dir):
    """The real rm, on copies of the tree, says what the two paths name: the file that
    `rm FILE` removes and the entries that `rm -r DIR` removes. cleanup_paths then refuses a
    file outside that directory and a directory that a link on the way leads to, removing
    nothing, and otherwise removes exactly what rm -r removes."""
    root = tmp_path / "tree"
    link_tree(root)
    before = entries(root)
    copies = {}
    for what, args in (("file", ["rm", "-f", "--", file]), ("dir", ["rm", "-rf", "--", dir])):
        copy = tmp_path / what
        subprocess.run(["cp", "-a", "--", str(root), str(copy)], check=True, timeout=60)
        subprocess.run(args, cwd=copy, check=True, timeout=60)
        copies[what] = before - entries(copy)
    (file_gone,) = copies["file"]
    dir_gone = copies["dir"]
    parent = os.path.dirname(os.path.join(root, dir))
    through_link = os.path.realpath(parent) != os.path.abspath(parent)

    if file_gone not in dir_gone:
        with pytest.raises(ValidationError, match="is not inside"):
            m.cleanup_paths(str(root / file), str(root / dir))
        assert entries(root) == before
    elif through_link:
        with pytest.raises(ValidationError, match="reached through a symbolic link"):
            m.cleanup_paths(str(root / file), str(root / dir))
        assert entries(root) == before
    else:
        assert m.cleanup_paths(str(root / file), str(root / dir)) is None
        assert before - entries(root) == dir_gone


def test_cleanup_paths_refuses_a_directory_reached_through_a_link(home, tmp_path):
    """The reported case: work/L leads to far/away/dir, and "work/L/../sibling" is
    far/away/sibling for the system. Refused, and work/sibling (the path's reading as
    text) is untouched too. The same directory named without the link is removed."""
    root = tmp_path / "tree"
    link_tree(root)
    w = str(root / "work")
    with pytest.raises(ValidationError) as e:
        m.cleanup_paths(w + "/L/../sibling/f.txt", w + "/L/../sibling")
    assert str(e.value).endswith(f"refusing to remove {w}/L/../sibling: it is reached through a symbolic link")
    assert (root / "work/sibling/f.txt").exists() and (root / "far/away/sibling/f.txt").exists()
    # Through the link, to the directory itself or below it: refused as well.
    for d in (w + "/L/sub", w + "/L/..", w + "/L/."):
        with pytest.raises(ValidationError, match="reached through a symbolic link"):
            m.cleanup_paths(d + "/f", d)
    assert (root / "far/away/dir/deeper").is_dir() and (root / "far/away/f").exists()
    far = str(root / "far/away/sibling")
    assert m.cleanup_paths(far + "/f.txt", far) is None
    assert not (root / "far/away/sibling").exists() and (root / "work/sibling/f.txt").exists()


# ---------------------------------------------------------------- private files


def test_ensure_private_dir(tmp_path):
    d = tmp_path / "x" / "y"
    assert m.ensure_private_dir(str(d)) is None
    assert mode(d) == 0o700
    (tmp_path / "file").write_text("")
    with pytest.raises(ValueError) as e:
        m.ensure_private_dir(str(tmp_path / "file" / "sub"))
    assert "Not a directory" in str(e.value)


def test_write_private_text_modes(tmp_path):
    d = tmp_path / "d"
    target = d / "x.txt"
    m.write_private_text(str(target), "héllo")
    assert target.read_text(encoding="utf-8") == "héllo"
    assert mode(target) == 0o600
    assert mode(d) == 0o700
    assert os.listdir(d) == ["x.txt"]
    os.chmod(d, 0o755)
    m.write_private_text(str(target), "again", 420)
    assert mode(target) == 0o644
    assert mode(d) == 0o755  # an existing directory keeps its mode
    assert os.listdir(d) == ["x.txt"]
    m.write_private_text(str(target), "three", mode=None)
    assert mode(target) == 0o600
    with pytest.raises(OverflowError):
        m.write_private_text(str(target), "x", 2**32)
    with pytest.raises(TypeError):
        m.write_private_text(str(target), b"bytes")


def test_private_writes_into_a_shared_directory_keep_its_mode(home, tmp_path):
    """A file written straight into a shared directory (a sticky, world-writable one like
    the system's temporary directory) leaves that directory as it was; only directories
    that a write makes are private."""
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    writes = [
        lambda: m.write_private_json(str(shared / "a.json"), {"a": 1}),
        lambda: m.write_private_text(str(shared / "b.txt"), "b"),
        lambda: m.auth_store_credentials_atomic({"K": "v"}, str(shared / "c.json")),
    ]
    for write in writes:
        write()
        assert stat.S_IMODE(os.stat(shared).st_mode) == 0o1777
    assert sorted(os.listdir(shared)) == ["a.json", "b.txt", "c.json"]
    assert {name: mode(shared / name) for name in os.listdir(shared)} == {n: 0o600 for n in ("a.json", "b.txt", "c.json")}
    m.write_private_json(str(shared / "made" / "x.json"), {})
    assert mode(shared / "made") == 0o700
    assert stat.S_IMODE(os.stat(shared).st_mode) == 0o1777

    # The per-user configuration directory is the module's own: private even when it
    # exists already.
    (home / ".orvex-ai").mkdir(mode=0o755)
    os.chmod(home / ".orvex-ai", 0o755)
    m.auth_update_user_config({"a": 1})
    assert mode(home / ".orvex-ai") == 0o700
    os.chmod(home / ".orvex-ai", 0o755)
    m.auth_store_credentials_atomic({"K": "v"})
    assert mode(home / ".orvex-ai") == 0o700


def test_write_private_failures_leave_no_temporary_file(tmp_path):
    d = tmp_path / "d"
    (d / "target" / "inner").mkdir(parents=True)
    with pytest.raises(ValueError):
        m.write_private_text(str(d / "target"), "x")
    with pytest.raises(ValueError):
        m.write_private_json(str(d / "target"), {"a": 1})
    assert os.listdir(d) == ["target"]
    assert os.listdir(d / "target") == ["inner"]


def test_write_failure_names_the_temporary_file(tmp_path):
    # A file-size limit in a child process makes the write itself fail.
    d = tmp_path / "d"
    d.mkdir()
    (d / "x.txt").write_text("old")
    code = textwrap.dedent(f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2, 2))
        import orvex_ai_py as m
        try:
            m.write_private_text({str(d / 'x.txt')!r}, "far too long")
        except ValueError as e:
            print(str(e))
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert res.returncode == 0, res.stderr
    assert re.fullmatch(r'File too large at path "' + re.escape(str(d / "x.txt")) + r'\.[A-Za-z0-9]{6}"\n',
                        res.stdout), res.stdout
    assert (d / "x.txt").read_text() == "old"
    assert os.listdir(d) == ["x.txt"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch to an unprivileged user")
def test_unwritable_directory_reports_error():
    # pytest's own temporary tree is private to root: use one the other user can reach.
    import pathlib
    import tempfile

    base = pathlib.Path(tempfile.mkdtemp(prefix="orvex_locked_"))
    try:
        _check_unwritable(base)
    finally:
        shutil.rmtree(base)


def _check_unwritable(base):
    os.chmod(base, 0o755)
    d = base / "locked"
    d.mkdir()
    os.chmod(d, 0o755)
    code = textwrap.dedent(f"""
        import os
        import orvex_ai_py as m  # imported first: the other user may not read site-packages
        os.setuid(54321)
        try:
            m.write_private_text({str(d / 'x.txt')!r}, "x")
        except ValueError as e:
            print(str(e))
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith(f'Permission denied at path "{d / "x.txt"}.'), res.stdout
    assert os.listdir(d) == []


def test_write_private_json_and_load(tmp_path):
    p = tmp_path / "cfg" / "c.json"
    m.write_private_json(str(p), {"b": [1, 2.5, None], "a": {"y": True, "x": "é"}})
    assert p.read_text(encoding="utf-8") == (
        '{\n  "a": {\n    "x": "é",\n    "y": true\n  },\n  "b": [\n    1,\n    2.5,\n    null\n  ]\n}\n')
    assert mode(p) == 0o600
    assert m.load_json_to_dict(str(p)) == {"a": {"x": "é", "y": True}, "b": [1, 2.5, None]}
    with pytest.raises(ValueError):
        m.write_private_json(str(p), {1: object()})


def test_create_and_write_json(tmp_path):
    old = os.umask(0o022)
    try:
        p = tmp_path / "n1" / "n2" / "o.json"
        m.create_and_write_json(str(p), [3, {"k": "v"}])
        assert p.read_text() == '[\n  3,\n  {\n    "k": "v"\n  }\n]\n'
        assert mode(p) == 0o644
        with pytest.raises(ValueError):
            m.create_and_write_json(str(tmp_path / "n1"), {})
    finally:
        os.umask(old)


@pytest.mark.parametrize("content, want", [
    (b"[1, 2]", [1, 2]),
    (b'"text"', "text"),
    (b'{"a": 1,}', {}),
    (b"{oops", {}),
    (b'// c\n{"u": "http://x" /* y */}', {"u": "http://x"}),
    (b'{"a": "\xff"}', {}),
])
def test_load_json_to_dict(tmp_path, content, want):
    p = tmp_path / "f.json"
    p.write_bytes(content)
    assert m.load_json_to_dict(str(p)) == want


def test_load_json_to_dict_missing(tmp_path):
    assert m.load_json_to_dict(str(tmp_path / "missing.json")) == {}
    assert m.load_json_to_dict(str(tmp_path)) == {}


@pytest.mark.parametrize("raw, want", [
    ('{"a": "//x"} // c\n', '{"a": "//x"} \n'),
    (r'{"a": "q\"//"}', r'{"a": "q\"//"}'),
    ("a /* never closed\n b", "a "),
    ("a // c\nb", "a \nb"),
    ("a/*/b*/c", "ac"),
])
def test_strip_json_comments(raw, want):
    assert m.strip_json_comments(raw) == want


@pytest.mark.parametrize("line, want", [
    ("", False), ("   ", False), ("plain line", False),
    ("INFO CODEX_OTEL::OTEL_EVENT_MANAGER x", True),
    ('x event.name="codex.sse_event" y', True),
    ("2024-05-06T07:08:09Z codex_otel", True),
])
def test_should_filter_log_line(line, want):
    assert m.should_filter_log_line(line) is want
