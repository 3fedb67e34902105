"""URL classes, input limits and container_to_jsonable from Python."""

import dataclasses

import pytest

import orvex_ai_py as m
from orvex_ai.core import errors


@pytest.fixture(autouse=True)
def no_extra_hosts(monkeypatch):
    monkeypatch.delenv("ORVEX_TUNNEL_TRUSTED_HOSTS", raising=False)
    monkeypatch.delenv("ORVEX_MANAGED_TUNNEL_HOSTS", raising=False)


def test_url_classes():
    assert m.container_is_orvextunnel_url("http://localhost:8000/s/rt_abc") is True
    assert m.container_is_orvextunnel_url("http://[::1]/s/rt_abc") is True
    assert m.container_is_orvextunnel_url("http://localhost/S/rt_abc") is False
    assert m.container_is_orvex_managed_ngrok_url("https://abc.trycloudflare.com") is True
    assert m.container_is_orvex_managed_ngrok_url("http://abc.trycloudflare.com") is False
    assert m.container_is_orvex_managed_ngrok_url("https://trycloudflare.com") is False
    assert m.container_is_local_http_url(" http://0.0.0.0:8000 ") is True
    assert m.container_is_local_http_url("https://localhost") is False
    for f in (m.container_is_orvextunnel_url, m.container_is_orvex_managed_ngrok_url, m.container_is_local_http_url):
        assert f("::not a url::") is False
        with pytest.raises(TypeError):
            f(None)


def test_extra_hosts_are_read_at_every_call(monkeypatch):
    url = "https://x.corp.test/s/rt_1"
    assert not m.container_is_orvextunnel_url(url)
    monkeypatch.setenv("ORVEX_TUNNEL_TRUSTED_HOSTS", " *.corp.test ,, ")
    assert m.container_is_orvextunnel_url(url)
    monkeypatch.setenv("ORVEX_MANAGED_TUNNEL_HOSTS", ".corp.test")
    assert m.container_is_orvex_managed_ngrok_url("https://corp.test.corp.test")


@pytest.mark.parametrize(
    "url, key, result",
    [
        ("http://localhost:8000", False, None),
        ("http://localhost:8000", True, None),
        ("https://localhost/s/rt_x", False, "OrvexTunnel URL requires a container token signing key"),
        ("https://localhost/s/rt_x", True, None),
        ("https://example.test", False, "Remote container URL requires a container token signing key"),
        ("not a url at all", False, "Remote container URL requires a container token signing key"),
        ("not a url at all", True, None),
    ],
)
def test_gepa_auth(url, key, result):
    assert m.container_validate_gepa_auth(url, key) == result


def test_gepa_auth_takes_a_bool():
    with pytest.raises(TypeError):
        m.container_validate_gepa_auth("http://localhost", 1)


def raised(f, *args):
    with pytest.raises(Exception) as info:
        f(*args)
    return type(info.value), str(info.value)


def test_artifact_size():
    big = {"content": "x" * 65537}
    assert m.container_validate_artifact_size({"content": "x" * 65536}) is None
    assert m.container_validate_artifact_size({"content": "x" * 65536}, None) is None
    assert raised(m.container_validate_artifact_size, big) == (
        errors.ValidationError, "Artifact size 65537 bytes exceeds maximum 65536 bytes")
    # The larger of the declared and the measured size decides.
    assert raised(m.container_validate_artifact_size, {"content": "x" * (1 << 20), "size_bytes": 10}) == (
        errors.ValidationError, "Artifact size 1048576 bytes exceeds maximum 65536 bytes")
    assert raised(m.container_validate_artifact_size, {"content": "x", "size_bytes": 65537}) == (
        errors.ValidationError, "Artifact size 65537 bytes exceeds maximum 65536 bytes")
    assert m.container_validate_artifact_size({"content": "x" * 100, "size_bytes": 65536}) is None
    assert m.container_validate_artifact_size(m.Artifact(content="abc", size_bytes=0), 3) is None
    assert m.container_validate_artifact_size({"content": "abc", "size_bytes": None}, 3) is None
    assert m.container_validate_artifact_size(m.Artifact(content="abc"), 3) is None
    assert raised(m.container_validate_artifact_size, {"content": "a"}, 0) == (
        errors.ValidationError, "Artifact size 1 bytes exceeds maximum 0 bytes")
    assert m.container_validate_artifact_size(big, 2**63 - 1) is None
    # The size argument is bound before the artifact is read; a limit beyond the signed
    # 64-bit range is refused like a negative one, never read as a negative limit.
    for limit in (-1, 2**63, 2**64 - 1, 2**64):
        with pytest.raises(OverflowError):
            m.container_validate_artifact_size(5, limit)
    with pytest.raises(TypeError):
        m.container_validate_artifact_size(5, 1.5)
    assert raised(m.container_validate_artifact_size, {"content": 5}) == (
        ValueError, "data did not match any variant of untagged enum ArtifactContent")
    assert raised(m.container_validate_artifact_size, {}) == (ValueError, "missing field `content`")


def test_artifacts_list():
    assert m.container_validate_artifacts_list([]) is None
    assert m.container_validate_artifacts_list([m.Artifact(content="a")] * 10) is None
    assert raised(m.container_validate_artifacts_list, [{"content": ""}] * 11) == (
        errors.ValidationError, "Too many artifacts: 11 > 10")
    assert raised(m.container_validate_artifacts_list, [{"content": "x", "content_type": "\u20ac" * 43}]) == (
        errors.ValidationError, "Artifact content_type too long: 129 > 128")
    assert raised(m.container_validate_artifacts_list, [{"content": "x" * 200000}, {"content": "y" * 62145}]) == (
        errors.ValidationError, "Total artifacts size 262145 exceeds 262144 bytes")
    # Each artifact counts toward the total with the larger of its declared and measured size.
    assert raised(m.container_validate_artifacts_list, [{"content": "x" * 200000, "size_bytes": 1},
                                                        {"content": "y", "size_bytes": 62145}]) == (
        errors.ValidationError, "Total artifacts size 262145 exceeds 262144 bytes")
    assert m.container_validate_artifacts_list([{"content": "x", "size_bytes": 262143}, {"content": "y"}]) is None
    assert raised(m.container_validate_artifacts_list, None) == (
        ValueError, "invalid type: null, expected a sequence")
    assert raised(m.container_validate_artifacts_list, {"content": "x"}) == (
        ValueError, "invalid type: map, expected a sequence")


def test_context_snapshot():
    assert m.container_validate_context_snapshot("x" * (1048576 - 2)) is None
    assert raised(m.container_validate_context_snapshot, "x" * (1048576 - 1)) == (
        errors.ValidationError, "Context snapshot size 1048577 exceeds 1048576 bytes")

    @dataclasses.dataclass
    class Snapshot:
        files: list

    assert m.container_validate_context_snapshot(Snapshot(files=["a", "b"])) is None


def test_context_overrides():
    assert m.container_validate_context_overrides([{}] * 20) is None
    assert m.container_validate_context_overrides([m.ContextOverride(env_vars={"A": "1"})]) is None
    assert raised(m.container_validate_context_overrides, [{}] * 21) == (
        errors.ValidationError, "Too many context overrides: 21 > 20")
    many = [{"file_artifacts": {f"f{i}": "" for i in range(26)}}] * 2
    assert raised(m.container_validate_context_overrides, many) == (
        errors.ValidationError, "Too many file artifacts across overrides: 52 > 50")
    assert raised(m.container_validate_context_overrides, None) == (
        ValueError, "invalid type: null, expected a sequence")
    assert raised(m.container_validate_context_overrides, [{"priority": "high"}])[0] is ValueError


def test_to_jsonable():
    loop = [1]
    loop.append(loop)
    assert m.container_to_jsonable(loop) == [1, "<circular type=list>"]
    assert m.container_to_jsonable({"b": b"abc", "t": (1, 2.5, None, True)}) == {
        "b": "<bytes len=3>", "t": [1, 2.5, None, True]}
    deep = []
    cur = deep
    for _ in range(40):
        nxt = []
        cur.append(nxt)
        cur = nxt
    text = repr(m.container_to_jsonable(deep))
    assert "<max_depth type=list>" in text

    class Model:
        def to_dict(self):
            return {"k": (1, 2), "m": Model2()}

    class Model2:
        def model_dump(self):
            return {"z": 1}

    assert m.container_to_jsonable(Model()) == {"k": [1, 2], "m": {"z": 1}}
