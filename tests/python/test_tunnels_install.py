"""Where cloudflared is found, and its installation from an https stand-in of the
vendor's release metadata service."""

import hashlib
import json
import os
import stat

import orvex_ai_py as m
import pytest
from orvex_ai.core.tunnels import errors as te

from support.tunnel_env import Server, certs, dns, tunnel_env  # noqa: F401

META = "/launcher/v1/linux/amd64/versions/stable"
BINARY = b"#!/bin/sh\necho stand-in cloudflared\n"


def executable(path, content=b"#!/bin/sh\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def dirs(tmp_path, monkeypatch):
    home = tmp_path / "home"
    path_dir = tmp_path / "path"
    path_dir.mkdir()
    monkeypatch.setenv("PATH", str(path_dir))
    return home, path_dir


def test_search_order(dirs, monkeypatch):
    home, path_dir = dirs
    assert m.get_cloudflared_path() is None
    in_home_bin = executable(home / "bin" / "cloudflared")
    assert m.get_cloudflared_path() == in_home_bin
    on_path = executable(path_dir / "cloudflared")
    assert m.get_cloudflared_path() == on_path  # the search path wins over the fixed places
    assert m.get_cloudflared_path(False) == in_home_bin  # without the system search
    per_user = executable(home / ".orvex" / "bin" / "cloudflared")
    assert m.get_cloudflared_path() == per_user  # the per-user directory wins over everything
    assert m.get_cloudflared_path(None) == per_user
    assert m.require_cloudflared() == per_user
    with pytest.raises(TypeError):
        m.get_cloudflared_path(1)


def test_the_search_path_needs_an_executable_file(dirs):
    _, path_dir = dirs
    (path_dir / "cloudflared").write_bytes(b"not executable")
    (path_dir / "sub").mkdir()
    assert m.get_cloudflared_path() is None
    with pytest.raises(te.TunnelConfigurationError, match="^cloudflared not found$"):
        m.require_cloudflared()


def test_without_home_nothing_relative_is_found(dirs, monkeypatch, tmp_path):
    # bin/cloudflared under the working directory is never found, let alone run.
    monkeypatch.chdir(tmp_path)
    executable(tmp_path / "bin" / "cloudflared")
    executable(tmp_path / ".orvex" / "bin" / "cloudflared")
    for value in (None, ""):
        if value is None:
            monkeypatch.delenv("HOME")
        else:
            monkeypatch.setenv("HOME", value)
        assert m.get_cloudflared_path() is None
        with pytest.raises(te.TunnelConfigurationError, match="^HOME not set$"):
            m.ensure_cloudflared_installed()
    on_path = executable(dirs[1] / "cloudflared")
    assert m.ensure_cloudflared_installed(False) == on_path


@pytest.fixture
def releases(certs, monkeypatch):
    s = Server(certs)
    monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca))
    monkeypatch.setenv("ORVEX_CLOUDFLARED_RELEASES_URL", s.url("/launcher/"))
    yield s
    s.close()


def publish(releases, body=BINARY, checksum=True, path="/dl/cloudflared-linux-amd64"):
    meta = {"url": releases.url(path), "version": "2025.1.0"}
    if checksum:
        meta["checksum"] = hashlib.sha256(body).hexdigest()
    releases.routes[META] = (200, {"Content-Type": "application/json"}, json.dumps(meta))
    releases.routes[path] = (200, {"Content-Type": "application/octet-stream"}, body)


def bin_dir(dirs):
    return dirs[0] / ".orvex" / "bin"


def test_an_existing_executable_is_used_without_a_request(dirs, releases):
    on_path = executable(dirs[1] / "cloudflared")
    assert m.ensure_cloudflared_installed() == on_path
    assert m.ensure_cloudflared_installed(False) == on_path
    assert releases.log == []
    assert not (dirs[0] / ".orvex").exists()


def test_install_downloads_checks_and_renames(dirs, releases):
    publish(releases)
    old = executable(bin_dir(dirs) / "cloudflared", b"old build")
    old_inode = os.stat(old).st_ino
    target = m.ensure_cloudflared_installed(True)
    assert target == old
    assert open(target, "rb").read() == BINARY
    st = os.stat(target)
    assert stat.S_IMODE(st.st_mode) == 0o755
    assert st.st_ino != old_inode  # a new file renamed into place, never written over
    assert sorted(os.listdir(bin_dir(dirs))) == ["cloudflared"]  # no temporary file left
    assert [r["path"] for r in releases.log] == [META, "/dl/cloudflared-linux-amd64"]
    assert m.get_cloudflared_path() == target


def test_install_without_a_checksum_in_the_metadata(dirs, releases):
    publish(releases, checksum=False)
    target = m.ensure_cloudflared_installed(True)
    assert open(target, "rb").read() == BINARY


def test_a_wrong_checksum_installs_nothing(dirs, releases):
    publish(releases)
    meta = json.loads(releases.routes[META][2])
    meta["checksum"] = "0" * 64
    releases.routes[META] = (200, {}, json.dumps(meta))
    old = executable(bin_dir(dirs) / "cloudflared", b"old build")
    with pytest.raises(te.TunnelError, match=r"^download checksum mismatch: expected 0{64}, got [0-9a-f]{64}$"):
        m.ensure_cloudflared_installed(True)
    assert open(old, "rb").read() == b"old build"
    assert os.listdir(bin_dir(dirs)) == ["cloudflared"]


@pytest.mark.parametrize(
    "answer, message",
    [
        ((200, "[1, 2]"), "^cloudflared metadata missing url$"),
        ((200, "{}"), "^cloudflared metadata missing url$"),
        ((200, '{"url": 5}'), "^cloudflared metadata missing url$"),
        ((200, '{"url": "http://127.0.0.1/x"}'), "^cloudflared metadata missing url$"),
        ((200, "not json"), "^cloudflared metadata parse failed: "),
        ((200, '{"url": "https://127.0.0.1/x", "checksum": "abc"}'), "checksum is not a SHA-256 digest$"),
        ((500, '{"url": "https://127.0.0.1/x"}'), "^cloudflared metadata fetch failed: HTTP 500$"),
    ],
)
def test_metadata_that_is_refused(dirs, releases, answer, message):
    releases.routes[META] = (answer[0], {}, answer[1])
    with pytest.raises(te.TunnelError, match=message):
        m.ensure_cloudflared_installed(True)
    assert os.listdir(bin_dir(dirs)) == []


def test_download_failures_write_nothing(dirs, releases, monkeypatch):
    publish(releases)
    releases.routes["/dl/cloudflared-linux-amd64"] = (404, {}, "<html>error page</html>")
    with pytest.raises(te.TunnelError, match="^download failed: HTTP 404$"):
        m.ensure_cloudflared_installed(True)
    assert os.listdir(bin_dir(dirs)) == []
    # A redirect to anything but https is not followed.
    plain = Server()
    try:
        releases.routes["/dl/cloudflared-linux-amd64"] = (302, {"Location": plain.url("/x")}, "")
        with pytest.raises(te.TunnelError, match=r"^download failed: not an https URL: http://127\.0\.0\.1:\d+/x$"):
            m.ensure_cloudflared_installed(True)
        assert plain.log == []
    finally:
        plain.close()
    # A redirect to https is followed.
    releases.routes["/dl/cloudflared-linux-amd64"] = (302, {"Location": "/dl/real"}, "")
    releases.routes["/dl/real"] = (200, {}, BINARY)
    assert open(m.ensure_cloudflared_installed(True), "rb").read() == BINARY


def test_the_stand_in_certificate_must_be_trusted(dirs, releases, monkeypatch):
    publish(releases)
    monkeypatch.delenv("SSL_CERT_FILE")
    with pytest.raises(te.TunnelError, match="^cloudflared metadata fetch failed: error sending request"):
        m.ensure_cloudflared_installed(True)
    assert releases.log == []
