"""The trusted certificates and the key log that the environment names, for every TLS
client of the module: an HttpClient over https to a local TLS stand-in and the relay
agent (orvex_tunnel_start) to a wss:// stand-in relay.

What SSL_CERT_FILE names, and the entries of SSL_CERT_DIR under a certificate's hash
name, are read only when they are regular files: a named pipe, a silent pipe
(/dev/stdin) or a directory there gives a clear error that names it, at once, where a
TLS library opening it would wait for ever. SSLKEYLOGFILE naming anything but a regular
file (or a file to create) is ignored with one warning line, the calls working as
without it. Each scenario runs in a child process (the key log is set up once per
process), under a time limit: a child that does not answer in time gets a SIGINT, and
then must end at once."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from support.processes import end  # noqa: E402
from support.relay_stub import RelayStub  # noqa: E402
from support.service_env import remove_steering_variables  # noqa: E402
from support.tunnel_env import Certs, Server  # noqa: E402

# For each set of variables in argv[3] (JSON list), in turn: one HttpClient request and
# one relay agent start under them; what each gave, and how long the two took.
CHILD = textwrap.dedent(r"""
    import json, os, sys, time
    import orvex_ai_py as m

    https_url, relay_url, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    out = []
    for case in cases:
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            os.environ.pop(name, None)
        os.environ.update(case)
        row = {}
        t0 = time.monotonic()
        try:
            row["http"] = ["ok", m.HttpClient(https_url, "sk-test", 5).get_json("/x")]
        except Exception as e:
            row["http"] = [type(e).__name__, str(e)]
        try:
            agent = m.orvex_tunnel_start(ws_url=relay_url, agent_token="agent-tok", lease_id="lease-1",
                                         local_host="127.0.0.1", local_port=9, public_url="https://pub.example",
                                         worker_token="wt", container_keys=["k1"])
            agent.close()
            row["relay"] = ["ok", None]
        except Exception as e:
            row["relay"] = [type(e).__name__, str(e)]
        row["seconds"] = time.monotonic() - t0
        out.append(row)
    print(json.dumps(out), flush=True)
""")

LIMIT = 30  # seconds for a whole child; each call answers at once


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("trust-certs"), ["127.0.0.1"])


@pytest.fixture(scope="module")
def peers(certs):
    server = Server(certs)
    server.routes["/x"] = (200, {"Content-Type": "application/json"}, '{"ok": 1}')
    with RelayStub(tls=certs) as relay:
        yield server.url(""), relay.url
    server.close()


@pytest.fixture
def files(tmp_path, certs):
    """Files of every kind: a FIFO, a directory, a hashed directory holding the test CA
    under its hash name, and hashed directories whose entry under that name is a FIFO,
    a directory or a link to a FIFO."""
    out = {"fifo": tmp_path / "fifo", "dir": tmp_path / "dir", "good": tmp_path / "good"}
    os.mkfifo(out["fifo"])
    out["dir"].mkdir()
    name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(certs.ca)], check=True,
                          capture_output=True, text=True).stdout.strip() + ".0"
    out["good"].mkdir()
    (out["good"] / name).symlink_to(certs.ca)
    for kind in ("fifo", "dir", "link"):
        d = tmp_path / ("hashed-" + kind)
        d.mkdir()
        # A certificate under another hash, that OpenSSL would never be asked for.
        (d / "0000abcd.0").write_bytes(certs.ca.read_bytes())
        if kind == "fifo":
            os.mkfifo(d / name)
        elif kind == "dir":
            (d / name).mkdir()
        else:
            (d / name).symlink_to(out["fifo"])
        out["hashed-" + kind] = d
        out["entry-" + kind] = d / name
    return out


def run_child(peers, tmp_path, cases, **env):
    """Runs CHILD over `cases` with `env` added; its rows and its standard error. A child
    still running after LIMIT seconds is sent SIGINT, and must end within a second."""
    child_env = dict(os.environ, HOME=str(tmp_path), **env)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE"):
        if name not in env:
            child_env.pop(name, None)
    child_env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    # Standard input is a pipe that nothing is ever written to: /dev/stdin is silent.
    p = subprocess.Popen([sys.executable, "-c", CHILD, peers[0], peers[1], json.dumps(cases)], env=child_env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        try:
            out, err = p.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGINT)
            t0 = time.monotonic()
            try:
                p.communicate(timeout=5)
                answered = "after %.1f s" % (time.monotonic() - t0)
            except subprocess.TimeoutExpired:
                answered = "not within 5 s"
            pytest.fail("the child hung for %d s; its Ctrl-C was answered %s" % (LIMIT, answered))
        assert p.returncode == 0, err
        return json.loads(out), err
    finally:
        end(p)


def refused(kind_text, path, variable):
    return 'trusted certificates (%s): "%s" is %s, not a regular file' % (variable, path, kind_text)


@pytest.fixture(autouse=True)
def clean(monkeypatch):
    remove_steering_variables(monkeypatch, lambda n: n.startswith(("ORVEX_", "SSL_CERT_", "SSLKEYLOG"))
                              or n.lower().endswith("_proxy"))


def test_certificate_files_that_are_no_regular_files_are_refused_at_once(peers, tmp_path, certs, files):
    fifo = files["fifo"]
    table = [
        # (variables, the text of the refusal, or None: the calls work)
        ({"SSL_CERT_FILE": str(certs.ca)}, None),
        ({"SSL_CERT_FILE": str(fifo)}, refused("a named pipe (FIFO)", fifo, "SSL_CERT_FILE")),
        ({"SSL_CERT_FILE": "/dev/stdin"}, refused("a named pipe (FIFO)", "/dev/stdin", "SSL_CERT_FILE")),
        ({"SSL_CERT_FILE": str(files["dir"])}, refused("a directory", files["dir"], "SSL_CERT_FILE")),
        ({"SSL_CERT_DIR": str(files["good"])}, None),
        ({"SSL_CERT_DIR": str(files["hashed-fifo"])},
         refused("a named pipe (FIFO)", files["entry-fifo"], "SSL_CERT_DIR")),
        ({"SSL_CERT_DIR": str(files["hashed-dir"])}, refused("a directory", files["entry-dir"], "SSL_CERT_DIR")),
        ({"SSL_CERT_DIR": "%s::%s" % (files["good"], files["hashed-link"])},
         refused("a named pipe (FIFO)", files["entry-link"], "SSL_CERT_DIR")),
        # The variable named with the bundle too: the directory is still read.
        ({"SSL_CERT_FILE": str(certs.ca), "SSL_CERT_DIR": str(files["hashed-fifo"])},
         refused("a named pipe (FIFO)", files["entry-fifo"], "SSL_CERT_DIR")),
        ({"SSL_CERT_FILE": str(tmp_path / "missing.pem")},
         'trusted certificates (SSL_CERT_FILE): "%s": No such file or directory' % (tmp_path / "missing.pem")),
    ]
    rows, err = run_child(peers, tmp_path, [variables for variables, _ in table])
    for (variables, text), row in zip(table, rows):
        if text is None:
            assert row["http"] == ["ok", {"ok": 1}], (variables, row)
            assert row["relay"] == ["ok", None], (variables, row)
            continue
        kind, message = row["http"]
        assert kind == "HTTPError" and message.endswith("): " + text), (variables, row)
        assert message.startswith("HTTP 0: error sending request for url (https://127.0.0.1:"), (variables, row)
        assert row["relay"] == ["TunnelError", "ws connect failed: " + text], (variables, row)
    assert "Traceback" not in err


@pytest.mark.parametrize("kind", ["fifo", "stdin", "dir"])
def test_a_key_log_that_is_no_regular_file_is_ignored_with_one_warning(peers, tmp_path, certs, files, kind):
    target = {"fifo": str(files["fifo"]), "stdin": "/dev/stdin", "dir": str(files["dir"])}[kind]
    what = {"fifo": "a named pipe (FIFO)", "stdin": "a named pipe (FIFO)", "dir": "a directory"}[kind]
    rows, err = run_child(peers, tmp_path, [{"SSL_CERT_FILE": str(certs.ca)}] * 2, SSLKEYLOGFILE=target)
    for row in rows:
        assert row["http"] == ["ok", {"ok": 1}] and row["relay"] == ["ok", None], row
    warning = '[orvex_ai_core] SSLKEYLOGFILE ignored: "%s" is %s, not a regular file\n' % (target, what)
    assert err.count("SSLKEYLOGFILE") == 1 and warning in err, err
    if kind == "dir":
        assert list(files["dir"].iterdir()) == []


@pytest.mark.parametrize("exists", [True, False])
def test_a_key_log_that_is_a_regular_file_or_none_yet_gets_the_keys(peers, tmp_path, certs, exists):
    log = tmp_path / "keys.log"
    if exists:
        log.write_text("# earlier\n")
    rows, err = run_child(peers, tmp_path, [{"SSL_CERT_FILE": str(certs.ca)}], SSLKEYLOGFILE=str(log))
    assert rows[0]["http"] == ["ok", {"ok": 1}], rows
    assert "SSLKEYLOGFILE" not in err
    text = log.read_text()
    assert text.startswith("# earlier\n") == exists
    assert "CLIENT_HANDSHAKE_TRAFFIC_SECRET " in text
