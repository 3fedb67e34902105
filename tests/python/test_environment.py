"""The project's virtual environment, as the README's commands make it (scripts/
bootstrap.sh through make_project_venv of scripts/interpreter.sh): it has a pip of its
own, so that `pip install` in the activated environment installs into it, as in any
virtual environment, and not with the system's pip (which Debian's Python refuses).
An environment made without one, as earlier versions made it, gains one and keeps what
it holds."""

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE = "orvex_env_probe"


def make_wheel(directory):
    """A minimal pure-Python wheel of the module `orvex_env_probe`, installable offline."""
    files = {
        PROBE + ".py": b"WHERE = __file__\n",
        PROBE + "-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % PROBE.encode(),
        PROBE + "-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append(PROBE + "-1.0.dist-info/RECORD,,")
    path = directory / (PROBE + "-1.0-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
        z.writestr(PROBE + "-1.0.dist-info/RECORD", "\n".join(record) + "\n")
    return path


def run_in_checkout(root, script, timeout=240):
    """`script` run by bash in the checkout `root`, as a reader's shell runs it: no
    active environment, and the test's interpreter as the first python3 on PATH."""
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHON", "PYTHONPATH", "PYTHONHOME")}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    run = subprocess.run(["bash", "-euc", script], cwd=root, env=env, capture_output=True, text=True,
                         timeout=timeout, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


INSTALL = """
. scripts/interpreter.sh
make_project_venv
. .venv/bin/activate
echo "pip: $(command -v pip)"
pip install -q --no-index --no-deps "$1"
python -c 'import {probe}; print("probe:", {probe}.WHERE)'
""".format(probe=PROBE)


def fresh_checkout(tmp_path):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "interpreter.sh", root / "scripts")
    return root


def test_an_activated_project_environment_installs_with_its_own_pip(tmp_path):
    root = fresh_checkout(tmp_path)  # no .venv yet
    wheel = make_wheel(tmp_path)
    venv = root / ".venv"

    out = run_in_checkout(root, INSTALL.replace('"$1"', str(wheel)))
    lines = dict(line.split(": ", 1) for line in out.splitlines() if line.startswith(("pip: ", "probe: ")))
    assert lines["pip"] == str(venv / "bin" / "pip")
    assert pathlib.Path(lines["probe"]).is_relative_to(venv)
    assert "making the virtual environment" in out

    # An environment that runs and has its pip is kept as it is.
    assert run_in_checkout(root, ". scripts/interpreter.sh; make_project_venv") == ""


def test_an_environment_made_without_a_pip_of_its_own_gains_one_and_keeps_its_packages(tmp_path):
    root = fresh_checkout(tmp_path)
    venv = root / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True,
                   timeout=120)
    site, = venv.glob("lib/python3*/site-packages")
    (site / (PROBE + ".py")).write_text("WHERE = __file__\n")

    out = run_in_checkout(root, ". scripts/interpreter.sh; make_project_venv; . .venv/bin/activate; "
                                "echo \"pip: $(command -v pip)\"; python -c 'import %s'" % PROBE)
    assert "a pip of its own" in out
    assert out.splitlines()[-1] == "pip: %s" % (venv / "bin" / "pip")
