"""Shared pytest setup.

The Python tests run against the installed `orvex_ai_py` module. The companion test
extension `orvex_ai_testext` (built with -DORVEX_BUILD_TESTS=ON into <build>/testext)
is found through ORVEX_TESTEXT_DIR, which is put on sys.path here.

The run does not depend on how its parent left the signals:

- Ctrl-C. Python installs its SIGINT handler (KeyboardInterrupt) only where SIGINT is not
  ignored at its start, and a run started in the background of a script, under nohup or
  by some CI runners starts with SIGINT ignored. Every test starts with Python's handler
  installed (`default_sigint` below), and so does every child process that it starts: a
  handled signal is reset to its default action by exec, where an ignored one would stay
  ignored, so a Python child installs its own handler at start. A child script that is
  sent SIGINT (or sends it to itself) still says so in its first line, so that it does
  not depend on how it was started (through a shell's `&`, by a helper that ignores
  SIGINT):

      import signal; signal.signal(signal.SIGINT, signal.default_int_handler)

- Hangs. Every test has a time limit, `timeout` in pyproject.toml's pytest section
  (pytest-timeout, which the run needs: the test fails with its traceback, its `finally`
  blocks and fixtures end what it started; `--timeout` or PYTEST_TIMEOUT change it).
"""

import os
import signal
import sys
import threading

import pytest

_testext_dir = os.environ.get("ORVEX_TESTEXT_DIR")
if _testext_dir and _testext_dir not in sys.path:
    sys.path.insert(0, _testext_dir)


def _install_default_sigint():
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_configure(config):
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("the tests need pytest-timeout for their time limits (bash scripts/bootstrap.sh "
                                "--test installs it with the other test packages)")
    # Before any fixture of a wider scope starts a process.
    _install_default_sigint()


@pytest.fixture(autouse=True)
def default_sigint():
    """Python's own SIGINT handler, whatever the run started with or the last test left."""
    _install_default_sigint()
    yield
