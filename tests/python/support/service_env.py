"""Fixtures shared by the tests that talk to the stand-in service.

A test file takes them by importing them: `from support.service_env import stub, clean_env`.
`stub` is one stand-in per test file; `clean_env` (autouse where imported) gives each test
no key, no steering variables, no proxies, an empty home, and a stand-in with no scripts
and an empty log.
"""

import os

import pytest

from support.service_proc import ServiceStub


def is_steering_variable(name):
    """A variable that would steer a client away from what a test sets up."""
    return name.startswith(("ORVEX_", "X402")) or name in {"X_USER_ID", "X_ORG_ID"} or name.lower().endswith("_proxy")


def remove_steering_variables(monkeypatch, steering=is_steering_variable):
    """Removes (for the test) every variable of the environment that `steering` names."""
    for name in list(os.environ):
        if steering(name):
            monkeypatch.delenv(name)


@pytest.fixture(scope="module")
def stub():
    s = ServiceStub()
    yield s
    s.close()


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, stub, tmp_path):
    """No key, no steering variables, no proxies, an empty home; fresh stand-in state."""
    remove_steering_variables(monkeypatch)
    monkeypatch.setenv("HOME", str(tmp_path))
    stub.reset_scripts()
    stub.log()
    yield
    stub.reset_scripts()
