"""Credentials from Python: the per-user files, key lookup, the user environment,
masking, demo keys and device login against a real HTTP server on 127.0.0.1."""

import json
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import AuthenticationError, ConfigError, TimeoutError as OrvexTimeoutError, ValidationError

sys.path.insert(0, os.path.dirname(__file__))
from support.auth_stub import AuthStub, Kind  # noqa: E402

_EXPLICIT = {
    "ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT", "RAILWAY_ENVIRONMENT_NAME", "ENV",
    "BACKEND_URL", "X_USER_ID", "X_ORG_ID", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
}
_PREFIXES = ("ORVEX_", "DEV_", "PROD_", "LOCAL_", "X402", "CONTAINER_")


def _steering(name):
    return name in _EXPLICIT or name.startswith(_PREFIXES)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A fresh HOME; the variables that steer the system are cleared."""
    for name in list(os.environ):
        if _steering(name):
            monkeypatch.delenv(name)
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def stub():
    s = AuthStub()
    yield s
    s.close()


def cfg_dir(home):
    return home / ".orvex-ai"


def cfg_file(home):
    return cfg_dir(home) / "user_config.json"


def write_cfg(home, text):
    cfg_dir(home).mkdir(exist_ok=True)
    p = cfg_file(home)
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return p


def mode(p):
    return stat.S_IMODE(os.stat(p).st_mode)


# ---------------------------------------------------------------- configuration files


def test_paths_follow_home(home):
    assert m.auth_config_dir() == str(home / ".orvex-ai")
    assert m.auth_config_path() == str(home / ".orvex-ai" / "user_config.json")
    assert not cfg_dir(home).exists()  # nothing is created


def test_missing_file_reads_empty_and_update_creates_it(home):
    assert m.auth_load_user_config() == {}
    assert m.auth_load_credentials() == {}
    assert m.auth_update_user_config({"a": 1}) == {"a": 1}
    assert cfg_file(home).read_text() == '{\n  "a": 1\n}\n'
    assert mode(cfg_dir(home)) == 0o700
    assert mode(cfg_file(home)) == 0o600
    assert os.listdir(cfg_dir(home)) == ["user_config.json"]


def test_settings_and_credentials_views(home):
    write_cfg(home, '{"retries": 3, "flags": {"b": true, "a": false}, "ORVEX_API_KEY": "sk"}')
    settings = m.auth_load_user_config()
    assert settings == {"ORVEX_API_KEY": "sk", "retries": 3, "flags": {"a": False, "b": True}}
    assert type(settings["retries"]) is int
    assert m.auth_load_credentials() == {"ORVEX_API_KEY": "sk"}
    m.auth_save_user_config(settings)
    assert cfg_file(home).read_text() == (
        '{\n  "ORVEX_API_KEY": "sk",\n  "flags": {\n    "a": false,\n    "b": true\n  },\n  "retries": 3\n}\n'
    )


@pytest.mark.parametrize("doc", ["[]", '"text"', "null", "12"])
def test_non_object_documents_read_as_empty_views(home, doc):
    write_cfg(home, doc)
    assert m.auth_load_user_config() == {}
    assert m.auth_load_credentials() == {}


def test_save_then_load_and_update_with_null(home):
    m.auth_save_user_config({"retries": 3})
    assert m.auth_load_user_config() == {"retries": 3}
    assert m.auth_load_credentials() == {}
    merged = m.auth_update_user_config({"retries": None, "name": "x"})
    assert merged == {"retries": None, "name": "x"}
    assert json.loads(cfg_file(home).read_text()) == {"name": "x", "retries": None}


@pytest.mark.parametrize("store", [m.auth_store_credentials, m.auth_store_credentials_atomic])
def test_store_merges_and_keeps_other_members(home, store):
    write_cfg(home, '{"retries": 3, "nested": {"x": [1, 2.5]}, "off": false, "z": null, "OLD": "o"}')
    store({"ORVEX_API_KEY": "k1"})
    store({"ORVEX_API_KEY": "k2", "OTHER": "v"})
    text = cfg_file(home).read_text()
    assert text.endswith("}")
    assert json.loads(text) == {
        "retries": 3, "nested": {"x": [1, 2.5]}, "off": False, "z": None,
        "OLD": "o", "ORVEX_API_KEY": "k2", "OTHER": "v",
    }
    assert m.auth_load_credentials() == {"OLD": "o", "ORVEX_API_KEY": "k2", "OTHER": "v"}
    assert mode(cfg_file(home)) == 0o600
    assert os.listdir(cfg_dir(home)) == ["user_config.json"]


def test_store_one_credential_is_three_lines(tmp_path):
    target = tmp_path / "fresh" / "c.json"
    m.auth_store_credentials_atomic({"ORVEX_API_KEY": "sk-é"}, str(target))
    assert target.read_bytes() == '{\n  "ORVEX_API_KEY": "sk-é"\n}'.encode()
    assert m.auth_load_credentials(str(target)) == {"ORVEX_API_KEY": "sk-é"}
    assert mode(target) == 0o600 and mode(target.parent) == 0o700


def test_stores_leave_an_existing_directory_of_another_path_as_it_is(tmp_path):
    """A directory of the caller's (possibly shared) keeps its mode; one that the atomic
    store makes is private; the file itself is private either way."""
    plain, atomic = tmp_path / "plain", tmp_path / "atomic"
    for d in (plain, atomic):
        d.mkdir()
        d.chmod(0o755)
    m.auth_store_credentials({"A": "a"}, str(plain / "c.json"))
    m.auth_store_credentials_atomic({"A": "a"}, str(atomic / "c.json"))
    assert mode(plain) == 0o755
    assert mode(atomic) == 0o755
    assert mode(plain / "c.json") == 0o600 and mode(atomic / "c.json") == 0o600
    assert os.listdir(plain) == ["c.json"] and os.listdir(atomic) == ["c.json"]
    m.auth_store_credentials_atomic({"A": "a"}, str(tmp_path / "new" / "deeper" / "c.json"))
    assert mode(tmp_path / "new" / "deeper") == 0o700


def test_bare_file_name_goes_to_current_directory(home, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    work.chmod(0o755)
    monkeypatch.chdir(work)
    m.auth_store_credentials({"A": "a"}, "plain.json")
    m.auth_store_credentials_atomic({"B": "b"}, "atomic.json")
    assert sorted(os.listdir(work)) == ["atomic.json", "plain.json"]
    assert mode(work) == 0o755
    assert not cfg_dir(home).exists()


SECRET = "sk-live-0123456789abcdef"

_UNPARSABLE = [
    b"", b'{"a": 1,}', b'{"ORVEX_API_KEY": "x"', b"\xff\xfe{}", b"// comment\n{}",
    # A NUL byte does not end the text: what follows it is refused, not dropped.
    b'{"a":1}\x00{"b":2}',
    # Files that hold a key: the errors quote nothing of them.
    ('{"ORVEX_API_KEY": "%s\n"}' % SECRET).encode(),
    ('{"ORVEX_API_KEY": "%s' % SECRET).encode(),
    ('{\n  "ORVEX_API_KEY": "%s",\n  "retries": tru\n}\n' % SECRET).encode(),
    ('{"%s": 1 2}' % SECRET).encode(),
]


@pytest.mark.parametrize("content", _UNPARSABLE)
def test_unparsable_config_survives_every_store_call(home, content):
    p = write_cfg(home, content)
    texts = []
    for call in (
        lambda: m.auth_store_credentials({"ORVEX_API_KEY": "new"}),
        lambda: m.auth_store_credentials_atomic({"ORVEX_API_KEY": "new"}),
        lambda: m.auth_store_credentials({"ORVEX_API_KEY": "new"}, str(p)),
        lambda: m.auth_update_user_config({"a": 2}),
        m.auth_load_user_config,
        m.auth_load_credentials,
    ):
        with pytest.raises(ConfigError) as info:
            call()
        texts.append(str(info.value))
        assert p.read_bytes() == content
        assert os.listdir(cfg_dir(home)) == ["user_config.json"]
    with pytest.raises(ConfigError) as info:
        m.auth_store_credentials_atomic({"ORVEX_API_KEY": "new"})
    assert "refusing to replace" in str(info.value)
    assert str(p) in str(info.value)
    out = run_child(home, names=["ORVEX_API_KEY"])
    assert out["error"] == "ConfigError" and out["env"] == {"ORVEX_API_KEY": None}
    texts.append(out["message"])
    assert m.get_api_key() is None
    for text in texts:
        assert "0123456789" not in text and len(text) < len(str(p)) + 200, text


def test_a_nul_byte_in_the_config_is_named_where_it_stands(home):
    write_cfg(home, b'{"a":1}\x00{"b":2}')
    with pytest.raises(ConfigError) as info:
        m.auth_load_user_config()
    assert str(info.value) == "invalid config JSON: trailing characters at line 1 column 8"


# A file as the writers write it, with numbers that the writer alone would not give back
# as they were: an integer beyond 64 bits (a float to the reader), more digits than a
# float holds, forms of its own ("1.50", "1E2", "-0").
_EXACT = {
    "big": "123456789012345678901234567890",
    "nested": '{\n    "list": [\n      -98765432109876543210987654321,\n      1.50,\n      1E2,\n      -0\n    ],'
              '\n    "tiny": 0.1000000000000000055511151231257827\n  }',
    "retries": "3",
    "zkey": '"sk-old"',
}


def _config_text(members, final_newline):
    body = ",\n".join('  "%s": %s' % (k, members[k]) for k in sorted(members))
    return "{\n" + body + "\n}" + ("\n" if final_newline else "")


@pytest.mark.parametrize(
    "write, final_newline",
    [
        (lambda path: m.auth_update_user_config({"x": 1}), True),
        (lambda path: m.auth_update_user_config({"big": 5}), True),
        (lambda path: m.auth_store_credentials({"ORVEX_API_KEY": "k"}), False),
        (lambda path: m.auth_store_credentials_atomic({"ORVEX_API_KEY": "k"}), False),
        (lambda path: m.auth_store_credentials({"zkey": "sk-new"}, str(path)), False),
        (lambda path: m.auth_store_credentials_atomic({"x": "v"}, str(path)), False),
    ],
    ids=["update", "update-named", "store", "store-atomic", "store-path", "store-atomic-path"],
)
def test_rewrites_give_back_every_member_they_do_not_set_exactly(home, write, final_newline):
    p = write_cfg(home, _config_text(_EXACT, True))
    write(p)
    text = p.read_text()
    written = json.loads(text)
    named = set(written) - set(_EXACT) | {k for k in _EXACT if written[k] != json.loads(_EXACT[k])}
    assert len(named) == 1, named
    want = dict(_EXACT)
    want.update({k: json.dumps(written[k]) for k in named})
    assert text == _config_text(want, final_newline)
    assert written["nested"]["list"][0] == -98765432109876543210987654321
    if "big" not in named:
        assert written["big"] == 123456789012345678901234567890
        # The settings view reads the wide integer as a float, as before.
        assert m.auth_load_user_config()["big"] == 1.2345678901234568e29


def test_invalid_config_errors(home):
    write_cfg(home, "")
    for load in (m.auth_load_user_config, m.auth_load_credentials):
        with pytest.raises(ConfigError) as info:
            load()
        assert str(info.value).startswith("invalid config JSON: ")
    write_cfg(home, b'{"a": "\xc3"}')
    with pytest.raises(ConfigError) as info:
        m.auth_load_credentials()
    assert str(info.value).startswith("failed to read config: ")


@pytest.mark.parametrize(
    "fn, arg",
    [
        (m.auth_store_credentials, {"ORVEX_API_KEY": 5}),
        (m.auth_store_credentials_atomic, {"ORVEX_API_KEY": None}),
        (m.auth_store_credentials, {1: "x"}),
        (m.auth_store_credentials, ["ORVEX_API_KEY", "x"]),
        (m.auth_save_user_config, {"when": object()}),
        (m.auth_save_user_config, [("a", 1)]),
        (m.auth_update_user_config, {2: 1}),
        (m.auth_update_user_config, None),
    ],
)
def test_maps_that_do_not_convert_raise_value_error_and_touch_nothing(home, fn, arg):
    with pytest.raises(ValueError):
        fn(arg)
    assert not cfg_dir(home).exists()


def test_credential_value_error_names_the_member(home):
    with pytest.raises(ValueError, match="ORVEX_API_KEY.*invalid type: integer `5`, expected a string"):
        m.auth_store_credentials({"ORVEX_API_KEY": 5})


# ---------------------------------------------------------------- keys


def test_key_lookup_order(home, monkeypatch):
    assert m.get_api_key() is None
    with pytest.raises(AuthenticationError) as info:
        m.get_or_mint_api_key(allow_mint=False)
    assert str(info.value) == "ORVEX_API_KEY is required but missing"

    m.auth_store_credentials({"ORVEX_API_KEY": "stored", "MY_KEY": "mine"})
    assert m.get_api_key() == "stored"
    assert m.get_api_key_from_env() is None

    monkeypatch.setenv("ORVEX_API_KEY", "   ")
    assert m.get_api_key() == "stored"
    assert m.get_api_key_from_env() is None

    monkeypatch.setenv("ORVEX_API_KEY", " env-key")
    assert m.get_api_key() == " env-key"
    assert m.get_api_key_from_env() == " env-key"
    assert m.get_api_key(env_key=None) == " env-key"

    # Another name: that variable, then that member; ORVEX_API_KEY plays no part.
    assert m.get_api_key("MY_KEY") == "mine"
    assert m.get_api_key_from_env("MY_KEY") is None
    monkeypatch.setenv("MY_KEY", "from-env")
    assert m.get_api_key(env_key="MY_KEY") == "from-env"
    assert m.get_api_key("NOPE") is None


def test_key_lookup_ignores_a_broken_file(home):
    write_cfg(home, "{oops")
    assert m.get_api_key() is None


@pytest.mark.parametrize(
    "s, masked",
    [("", ""), ("abc", "***"), ("12345678", "********"), ("123456789", "12345678..."), ("é", "**")],
)
def test_mask_str(s, masked):
    assert m.mask_str(s) == masked


def test_mask_str_takes_a_str_only():
    with pytest.raises(TypeError):
        m.mask_str(b"abc")


# ---------------------------------------------------------------- user environment (in a child)

_CHILD = textwrap.dedent(
    """
    import ctypes, json, os, sys
    import orvex_ai_py as m
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    def getenv(name):
        v = libc.getenv(name.encode())
        return None if v is None else v.decode()
    args = json.loads(sys.argv[1])
    try:
        applied = m.auth_load_user_env(*args["call"])
        out = {"applied": applied}
    except Exception as e:
        out = {"error": type(e).__name__, "message": str(e)}
    out["env"] = {n: getenv(n) for n in args["names"]}
    out["os_environ"] = {n: os.environ.get(n) for n in args["names"]}
    print(json.dumps(out))
    """
)


def run_child(home, call=(), names=(), preset=None, cwd=None):
    env = {k: v for k, v in os.environ.items() if not _steering(k)}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env.update(preset or {})
    r = subprocess.run(
        [sys.executable, "-c", _CHILD, json.dumps({"call": list(call), "names": list(names)})],
        env=env, cwd=cwd or str(home), capture_output=True, text=True, timeout=60,
    )
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_user_env_applies_settings_without_override(home):
    write_cfg(home, '{"A": "x", "N": 5, "T": true, "Z": null, "L": [1, 2], "O": {"b": 1, "a": 2}}')
    out = run_child(home, call=[False], names=["A", "N", "T", "Z", "L", "O"])
    assert out["applied"] == {"A": "x", "N": "5", "T": "true", "L": "[1,2]", "O": '{"a":2,"b":1}'}
    assert out["env"] == {"A": "x", "N": "5", "T": "true", "Z": None, "L": "[1,2]", "O": '{"a":2,"b":1}'}
    # Python's own mapping is not touched.
    assert out["os_environ"]["A"] is None


def test_user_env_keeps_set_variables_unless_overriding(home):
    write_cfg(home, '{"A": "x"}')
    kept = run_child(home, call=[False], names=["A"], preset={"A": "y"})
    assert kept["applied"] == {"A": "x"} and kept["env"]["A"] == "y"
    replaced = run_child(home, call=[], names=["A"], preset={"A": "y"})  # override_env=True by default
    assert replaced["applied"] == {"A": "x"} and replaced["env"]["A"] == "x"


def _container_config(home, apps):
    cfg_dir(home).mkdir(exist_ok=True)
    (cfg_dir(home) / "container_config.json").write_text(json.dumps({"apps": apps}))


_CONTAINER_NAMES = ["CONTAINER_BASE_URL", "CONTAINER_NAME", "CONTAINER_SECRET_NAME"]


def test_user_env_container_entry_of_current_directory(home, tmp_path):
    here, other = tmp_path / "here", tmp_path / "other"
    here.mkdir()
    other.mkdir()
    _container_config(home, {
        str(here): {"last_used": "2020-01-01T00:00:00Z", "modal": {"base_url": "https://here", "app_name": 7}},
        str(other): {"last_used": "2030-01-01T00:00:00Z", "modal": {"base_url": "https://other", "secret_name": "s"}},
    })
    out = run_child(home, call=[True], names=_CONTAINER_NAMES, cwd=str(here))
    assert out["applied"] == {"CONTAINER_BASE_URL": "https://here", "CONTAINER_NAME": "7"}
    assert out["env"] == {"CONTAINER_BASE_URL": "https://here", "CONTAINER_NAME": "7", "CONTAINER_SECRET_NAME": None}
    # Elsewhere: the most recently used entry.
    out = run_child(home, call=[True], names=_CONTAINER_NAMES, cwd=str(tmp_path))
    assert out["applied"] == {"CONTAINER_BASE_URL": "https://other", "CONTAINER_SECRET_NAME": "s"}


def test_user_env_container_values_and_settings_of_the_same_name(home, tmp_path):
    write_cfg(home, '{"CONTAINER_NAME": "from-settings"}')
    _container_config(home, {str(home): {"modal": {"app_name": "from-container"}}})
    kept = run_child(home, call=[False], names=["CONTAINER_NAME"])
    assert kept["applied"] == {"CONTAINER_NAME": "from-container"}
    assert kept["env"]["CONTAINER_NAME"] == "from-settings"
    over = run_child(home, call=[True], names=["CONTAINER_NAME"])
    assert over["env"]["CONTAINER_NAME"] == "from-container"


def test_user_env_without_usable_container_entry(home):
    _container_config(home, {"/no/where": {"modal": {"base_url": "u"}}})  # no last_used: never chosen
    assert run_child(home, names=_CONTAINER_NAMES)["applied"] == {}
    (cfg_dir(home) / "container_config.json").write_text("{not json")
    out = run_child(home, names=_CONTAINER_NAMES)
    assert out["applied"] == {} and out["env"]["CONTAINER_BASE_URL"] is None


def test_user_env_errors(home):
    write_cfg(home, "[1,")
    out = run_child(home, names=["A"])
    assert out["error"] == "ConfigError" and out["message"].startswith("invalid config JSON: ")

    write_cfg(home, '{"A": "x"}')
    (cfg_dir(home) / "container_config.json").mkdir()
    out = run_child(home, names=["A"])
    assert out["error"] == "ConfigError"
    assert out["message"].startswith("failed to read container config: ")
    assert out["env"]["A"] == "x"  # the settings were applied before


def test_user_env_skips_names_the_environment_cannot_hold(home):
    write_cfg(home, '{"": "e", "A=B": "x", "GOOD": "g", "NUL": "a\\u0000b"}')
    out = run_child(home, names=["GOOD", "A", "NUL"])
    assert out["applied"] == {"GOOD": "g"}
    assert out["env"] == {"GOOD": "g", "A": None, "NUL": None}


# ---------------------------------------------------------------- demo keys


def test_mint_demo_key_request_and_result(stub):
    stub.program("/api/demo/keys", [(200, {"api_key": "demo-1", "expires": "later"})])
    assert m.mint_demo_key(stub.base + "///") == "demo-1"
    assert m.mint_demo_key(backend_url=stub.base, ttl_hours=0) == "demo-1"
    assert m.mint_demo_key(stub.base, 4294967295) == "demo-1"
    reqs = stub.taken()
    assert [r["path"] for r in reqs] == ["/api/demo/keys"] * 3
    assert [json.loads(r["body"]) for r in reqs] == [{"ttl_hours": 4}, {"ttl_hours": 0}, {"ttl_hours": 4294967295}]
    for r in reqs:
        assert r["method"] == "POST"
        assert r["headers"]["content-type"] == "application/json"
        assert not {"authorization", "x-user-id", "x-org-id"} & set(r["headers"])


def test_mint_demo_key_uses_backend_url_of_environment(stub, monkeypatch):
    monkeypatch.setenv("ORVEX_BACKEND_URL", stub.base + "/")
    stub.program("/api/demo/keys", [(201, {"api_key": "env-demo"})])
    assert m.mint_demo_key() == "env-demo"


@pytest.mark.parametrize("ttl", [-1, 2**32, "4"])
def test_mint_demo_key_bad_ttl_sends_nothing(stub, ttl):
    stub.program("/api/demo/keys", [(200, {"api_key": "k"})])
    with pytest.raises((TypeError, OverflowError)):
        m.mint_demo_key(stub.base, ttl)
    assert stub.taken() == []


@pytest.mark.parametrize(
    "status, body, message",
    [
        (200, {"api_key": ""}, "no api_key in response"),
        (200, {"api_key": 5}, "no api_key in response"),
        (200, {"key": "x"}, "no api_key in response"),
        (200, [1], "no api_key in response"),
        (401, "  nope \n", "demo key minting failed (401 Unauthorized): nope"),
        (503, "", "demo key minting failed (503 Service Unavailable): "),
        (599, "x", "demo key minting failed (599 <unknown status code>): x"),
    ],
)
def test_mint_demo_key_failures(stub, status, body, message):
    stub.program("/api/demo/keys", [(status, body)])
    with pytest.raises(AuthenticationError) as info:
        m.mint_demo_key(stub.base)
    assert str(info.value) == message


def test_mint_demo_key_not_json_and_unreachable(stub):
    stub.program("/api/demo/keys", [(200, "plain text")])
    with pytest.raises(AuthenticationError) as info:
        m.mint_demo_key(stub.base)
    assert str(info.value).startswith("invalid JSON: ") and len(str(info.value)) > len("invalid JSON: ")
    closed = AuthStub()
    base = closed.base
    closed.close()
    with pytest.raises(AuthenticationError) as info:
        m.mint_demo_key(base)
    assert str(info.value).startswith("failed to mint demo key: ")


def test_get_or_mint_api_key(stub, monkeypatch):
    stub.program("/api/demo/keys", [(200, {"api_key": "minted"})])
    monkeypatch.setenv("ORVEX_API_KEY", "own")
    assert m.get_or_mint_api_key(stub.base) == "own"
    assert m.get_or_mint_api_key(stub.base, allow_mint=False) == "own"
    assert stub.taken() == []

    monkeypatch.setenv("ORVEX_API_KEY", "  ")
    assert m.get_or_mint_api_key(stub.base) == "minted"
    assert json.loads(stub.taken()[0]["body"]) == {"ttl_hours": 4}
    with pytest.raises(AuthenticationError, match="ORVEX_API_KEY is required but missing"):
        m.get_or_mint_api_key(stub.base, False)
    # A minted key is not kept anywhere.
    assert m.get_api_key() is None
    assert m.auth_load_credentials() == {}


# ---------------------------------------------------------------- device login: start


def test_init_device_auth_session(stub):
    stub.program("/api/auth/device/init", [(200, {"device_code": "dc", "verification_uri": "https://v", "expires_in": 900})])
    before = time.time()
    session = m.init_device_auth(stub.base + "///")
    after = time.time()
    assert list(session) == ["device_code", "verification_uri", "expires_at"]
    assert session["device_code"] == "dc" and session["verification_uri"] == "https://v"
    assert isinstance(session["expires_at"], float)
    assert before + 900 <= session["expires_at"] <= after + 900
    (req,) = stub.taken()
    assert req["method"] == "POST" and req["path"] == "/api/auth/device/init"
    assert req["body"] == "" and req["headers"].get("content-length", "0") == "0"
    assert "authorization" not in req["headers"]


def test_init_device_auth_sends_no_content_type(stub):
    stub.program("/api/auth/device/init", [(200, {"device_code": "dc", "verification_uri": "v"})])
    m.init_device_auth(stub.base)
    (req,) = stub.taken()
    assert "content-type" not in req["headers"]


@pytest.mark.parametrize("expires_in, offset", [(None, 600), ("absent", 600), (900.0, 600), ("900", 600), (-5, -5), (2**63, 600)])
def test_init_device_auth_lifetime(stub, expires_in, offset):
    reply = {"device_code": "dc", "verification_uri": "v"}
    if expires_in != "absent":
        reply["expires_in"] = expires_in
    stub.program("/api/auth/device/init", [(200, reply)])
    before = time.time()
    expires_at = m.init_device_auth(frontend_url=stub.base)["expires_at"]
    after = time.time()
    assert before + offset - 0.01 <= expires_at <= after + offset + 0.01


@pytest.mark.parametrize(
    "reply, message",
    [
        ({"device_code": "", "verification_uri": "v"}, "missing device_code"),
        ({"device_code": 5, "verification_uri": "v"}, "missing device_code"),
        ({"device_code": None, "verification_uri": "v"}, "missing device_code"),
        ({}, "missing device_code"),
        ([], "missing device_code"),
        (None, "missing device_code"),
        ({"device_code": "dc"}, "missing verification_uri"),
        ({"device_code": "dc", "verification_uri": ""}, "missing verification_uri"),
    ],
)
def test_init_device_auth_unusable_replies(stub, reply, message):
    stub.program("/api/auth/device/init", [(200, reply)])
    with pytest.raises(AuthenticationError) as info:
        m.init_device_auth(stub.base)
    assert str(info.value) == message


def test_init_device_auth_failures(stub):
    stub.program("/api/auth/device/init", [(503, "  busy\n"), (503, ""), (200, "<html>")])
    with pytest.raises(AuthenticationError, match=r"^init failed \(503 Service Unavailable\): busy$"):
        m.init_device_auth(stub.base)
    with pytest.raises(AuthenticationError) as info:
        m.init_device_auth(stub.base)
    assert str(info.value) == "init failed (503 Service Unavailable): "
    with pytest.raises(AuthenticationError) as info:
        m.init_device_auth(stub.base)
    assert str(info.value).startswith("invalid JSON response: ")
    with pytest.raises(AuthenticationError) as info:
        m.init_device_auth("")
    assert str(info.value).startswith("failed to reach init endpoint: ")


# ---------------------------------------------------------------- device login: poll

_TOKEN = "/api/auth/device/token"


def test_poll_pending_statuses_then_success(stub):
    stub.program(_TOKEN, [(400, "{}"), (428, ""), (500, "x"), (200, {"orvex_api_key": "sk", "keys": {"orvex": "other"}})])
    creds = m.poll_device_token(stub.base + "/", "dc-1", poll_interval_secs=0, timeout_secs=60)
    assert creds == {"ORVEX_API_KEY": "sk"}
    reqs = stub.taken()
    assert len(reqs) == 4
    for r in reqs:
        assert r["method"] == "POST" and r["path"] == _TOKEN
        assert json.loads(r["body"]) == {"device_code": "dc-1"}
        assert r["headers"]["content-type"] == "application/json"
        assert "authorization" not in r["headers"]
    # Nothing is stored.
    assert m.auth_load_credentials() == {}


@pytest.mark.parametrize(
    "reply, key",
    [
        ({"orvex_api_key": "", "keys": {"orvex": "from-keys"}}, "from-keys"),
        ({"keys": {"orvex": "  spaced  ", "x": "y"}}, "  spaced  "),
        (["positional", None], "positional"),
    ],
)
def test_poll_key_sources(stub, reply, key):
    stub.program(_TOKEN, [(200, reply)])
    assert m.poll_device_token(stub.base, "dc") == {"ORVEX_API_KEY": key}


@pytest.mark.parametrize("status", [404, 410])
def test_poll_expired_code_ends_at_once(stub, status):
    stub.program(_TOKEN, [(status, {"orvex_api_key": "ignored"})])
    with pytest.raises(AuthenticationError) as info:
        m.poll_device_token(stub.base, "dc", 0, 60)
    assert str(info.value) == "device code expired or was revoked"
    assert len(stub.taken()) == 1


@pytest.mark.parametrize(
    "body, start",
    [
        ({}, "device token response holds no API key"),
        ({"keys": {"other": "x"}}, "device token response holds no API key"),
        ("null", "invalid JSON: "),
        ("not json", "invalid JSON: "),
        ({"keys": {"orvex": 5}}, "invalid JSON: "),
        ('{"orvex_api_key": "a", "orvex_api_key": "b"}', "invalid JSON: duplicate field `orvex_api_key`"),
    ],
)
def test_poll_successful_status_without_a_usable_key_is_an_error(stub, body, start):
    stub.program(_TOKEN, [(200, body)])
    with pytest.raises(AuthenticationError) as info:
        m.poll_device_token(stub.base, "dc", 0, 60)
    assert str(info.value).startswith(start)
    assert len(stub.taken()) == 1


# Cut-off and broken answers that carry a key or a code: the errors show the reader's
# words and place, nothing of the answer.
@pytest.mark.parametrize(
    "body",
    ['{"%s": "' + SECRET, '{"%s": "' + SECRET + '\n"}', '{"%s": "' + SECRET + '", "more": tru}',
     '{"%s": "' + SECRET + '"} {}'],
    ids=["cut-off", "line-feed", "literal", "trailing"],
)
def test_answers_holding_a_key_show_it_in_no_error(stub, body):
    for path, member, call in [
        ("/api/demo/keys", "api_key", lambda: m.mint_demo_key(stub.base)),
        (_TOKEN, "orvex_api_key", lambda: m.poll_device_token(stub.base, "dc", 0, 60)),
        ("/api/auth/device/init", "device_code", lambda: m.init_device_auth(stub.base)),
    ]:
        stub.program(path, [(200, body % member)])
        with pytest.raises(AuthenticationError) as info:
            call()
        text = str(info.value)
        assert text.startswith("invalid JSON") and " at line 1 column " in text, text
        assert "0123456789" not in text and len(text) < 120, text


# Well-formed answers whose members carrying a key or a code have the wrong type: the
# reader names the kinds ("invalid type: string, expected a map"), never a value.
@pytest.mark.parametrize(
    "path, body, message",
    [
        (_TOKEN, {"keys": SECRET}, "invalid JSON: invalid type: string, expected a map"),
        (_TOKEN, {"keys": [SECRET]}, "invalid JSON: invalid type: sequence, expected a map"),
        (_TOKEN, {"keys": {"orvex": [SECRET]}}, "invalid JSON: invalid type: sequence, expected a string"),
        (_TOKEN, {"keys": {"orvex": 12345678901}}, "invalid JSON: invalid type: integer, expected a string"),
        (_TOKEN, {"orvex_api_key": {"k": SECRET}}, "invalid JSON: invalid type: map, expected a string"),
        (_TOKEN, {"orvex_api_key": 1.5e300}, "invalid JSON: invalid type: floating point, expected a string"),
        (_TOKEN, {"orvex_api_key": True}, "invalid JSON: invalid type: boolean, expected a string"),
        (_TOKEN, '"%s"' % SECRET, "invalid JSON: invalid type: string, expected struct DeviceAuthResponse"),
        (_TOKEN, [12345678901], "invalid JSON: invalid type: integer, expected a string"),
        (_TOKEN, [SECRET, {"orvex": 5}, 3],
         "invalid JSON: invalid type: integer, expected a string"),
        ("/api/demo/keys", {"api_key": [SECRET]}, "no api_key in response"),
        ("/api/demo/keys", '"%s"' % SECRET, "no api_key in response"),
        ("/api/auth/device/init", {"device_code": [SECRET], "verification_uri": "u"}, "missing device_code"),
    ],
)
def test_wrong_typed_secret_members_are_not_quoted(stub, path, body, message):
    stub.program(path, [(200, body)])
    call = {
        _TOKEN: lambda: m.poll_device_token(stub.base, "dc", 0, 60),
        "/api/demo/keys": lambda: m.mint_demo_key(stub.base),
        "/api/auth/device/init": lambda: m.init_device_auth(stub.base),
    }[path]
    with pytest.raises(AuthenticationError) as info:
        call()
    assert str(info.value) == message
    assert SECRET not in repr(info.value) and "12345678901" not in str(info.value)


def test_poll_a_2xx_body_cut_off_ends_the_poll_at_once(stub):
    # Read as a body that cannot be parsed: the poll asks no more, though the next answer
    # would carry a key.
    stub.program(_TOKEN, [(200, Kind(cut='{"orvex_api_key": "' + SECRET)), (200, {"orvex_api_key": "k"})])
    with pytest.raises(AuthenticationError) as info:
        m.poll_device_token(stub.base, "dc", 0, 60)
    text = str(info.value)
    assert text.startswith("invalid JSON: error ") and "(%s%s): " % (stub.base, _TOKEN) in text, text
    assert "transfer closed with 1000 bytes remaining" in text and SECRET not in text, text
    assert len(stub.taken()) == 1


# Past the answer cap (lowered for the child, as the transport reads it once per
# process): the transfer ends there, the poll with it, and nothing more is downloaded.
_OVER_CAP_CHILD = textwrap.dedent("""
    import sys, orvex_ai_py as m
    try:
        m.poll_device_token(sys.argv[1], "dc", 0, 60)
    except Exception as e:
        print(type(e).__name__, e)
""")


def test_poll_a_2xx_body_past_the_cap_ends_the_poll_at_once(stub, tmp_path):
    limit = 1 << 20
    stub.program(_TOKEN, [(200, Kind(fill=256 << 20)), (200, {"orvex_api_key": "k"})])
    env = dict(os.environ, HOME=str(tmp_path), ORVEX_HTTP_BODY_LIMIT_BYTES=str(limit),
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", _OVER_CAP_CHILD, stub.base], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.stdout.strip() == (
        "AuthenticationError invalid JSON: error reading response body for url (%s%s): body exceeds the limit of "
        "%d bytes" % (stub.base, _TOKEN, limit)), r.stdout + r.stderr
    assert len(stub.taken()) == 1
    # What the stand-in got out: the cap and what the connection's buffers held.
    assert stub.sent() < 32 << 20


def test_poll_timeout_zero_sends_nothing(stub):
    stub.program(_TOKEN, [(200, {"orvex_api_key": "k"})])
    with pytest.raises(OrvexTimeoutError) as info:
        m.poll_device_token(stub.base, "dc", timeout_secs=0)
    assert str(info.value) == "device auth timed out before credentials were returned"
    assert stub.taken() == []
    # A time-out beyond what the clock's duration holds (2^63 ns, about 292 years).
    for big in (9223372037, 2**64 - 1):
        with pytest.raises(ValidationError) as info:
            m.poll_device_token(stub.base, "dc", timeout_secs=big)
        assert str(info.value) == "device auth timeout must be a number of seconds that a duration can hold, not %d" % big
    assert stub.taken() == []


def test_poll_arguments(stub):
    stub.program(_TOKEN, [(200, {"orvex_api_key": "k"})])
    assert m.poll_device_token(stub.base) == {"ORVEX_API_KEY": "k"}
    assert json.loads(stub.taken()[0]["body"]) == {"device_code": ""}
    with pytest.raises(TypeError):
        m.poll_device_token(stub.base, None)
    with pytest.raises((TypeError, OverflowError)):
        m.poll_device_token(stub.base, "dc", -1)
    with pytest.raises(TypeError):
        m.poll_device_token(stub.base, "dc", timeout_secs=1.5)
    assert stub.taken() == []


def test_signatures():
    sigs = {
        "mask_str": "(s)",
        "get_api_key": "(env_key=None)",
        "get_api_key_from_env": "(env_key=None)",
        "auth_config_dir": "()",
        "auth_config_path": "()",
        "auth_load_user_config": "()",
        "auth_save_user_config": "(config)",
        "auth_update_user_config": "(updates)",
        "auth_load_credentials": "(config_path=None)",
        "auth_store_credentials": "(credentials, config_path=None)",
        "auth_store_credentials_atomic": "(credentials, config_path=None)",
        "auth_load_user_env": "(override_env=True)",
        "mint_demo_key": "(backend_url=None, ttl_hours=None)",
        "get_or_mint_api_key": "(backend_url=None, allow_mint=True)",
        "init_device_auth": "(frontend_url=None)",
        "poll_device_token": '(frontend_url=None, device_code="", poll_interval_secs=None, timeout_secs=None)',
    }
    for name, sig in sigs.items():
        assert getattr(m, name).__text_signature__ == sig, name
