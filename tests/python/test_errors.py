"""Core errors reaching Python: the class of `orvex_ai.core.errors` chosen by the
error's kind with its positional arguments, and ValueError with the display text when
the module, a class or a constructor fails.

The errors are raised by functions of the companion test extension.
"""

import sys
import types

import pytest

testext = pytest.importorskip("orvex_ai_testext")

MODULE = "orvex_ai.core.errors"
CLASS_NAMES = [
    "OrvexError",
    "ValidationError",
    "AuthenticationError",
    "ConfigError",
    "TimeoutError",
    "JobError",
    "HTTPError",
    "PaymentRequiredError",
    "UsageLimitError",
]


def make_stub(omit=(), **extra):
    """A stand-in errors module whose classes record their constructor arguments."""
    mod = types.ModuleType(MODULE)
    mod.calls = []

    class Recording(Exception):
        def __init__(self, *args, **kwargs):
            super().__init__(*args)
            self.recorded = args
            self.recorded_kwargs = kwargs
            mod.calls.append((type(self).__name__, args, kwargs))

    classes = {}
    for name in CLASS_NAMES:
        if name in omit:
            continue
        base = classes.get("HTTPError", Recording) if name == "PaymentRequiredError" else Recording
        classes[name] = type(name, (base,), {})
        setattr(mod, name, classes[name])
    if "PaymentRequiredError" in classes:
        pre = classes["PaymentRequiredError"]

        def from_http_error(cls, error):
            mod.calls.append(("from_http_error", (error,), {}))
            return cls(*error.recorded)

        pre.from_http_error = classmethod(from_http_error)
    for key, value in extra.items():
        setattr(mod, key, value)
    return mod


@pytest.fixture
def stub(monkeypatch):
    mod = make_stub()
    monkeypatch.setitem(sys.modules, MODULE, mod)
    return mod


def raised(call, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    return info.value


UPGRADE = testext.core_upgrade_url()


# ---------------------------------------------------------------- the table


@pytest.mark.parametrize(
    "kind, cls",
    [
        ("invalid_input", "ValidationError"),
        ("url_parse", "ValidationError"),
        ("validation", "ValidationError"),
        ("protocol", "ValidationError"),
        ("authentication", "AuthenticationError"),
        ("config", "ConfigError"),
        ("timeout", "TimeoutError"),
        ("internal", "OrvexError"),
    ],
)
def test_text_kinds_pass_the_bare_message(stub, kind, cls):
    exc = raised(testext.raise_text_error, kind, "bad \u00e9 thing")
    assert type(exc) is getattr(stub, cls)
    assert exc.recorded == ("bad \u00e9 thing",)
    assert exc.recorded_kwargs == {}


def test_timeout_is_the_packages_class_not_the_builtin(stub):
    exc = raised(testext.raise_text_error, "timeout", "slow")
    assert type(exc) is stub.TimeoutError and not isinstance(exc, TimeoutError)
    assert exc.recorded == ("slow",)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (0, "", "connection refused", None, None)),
        ({"status": 503}, (503, "", "connection refused", None, None)),
        ({"is_connect": True}, (0, "", "connection refused", None, None)),
    ],
)
def test_transport_error_is_an_http_error(stub, kwargs, expected):
    exc = raised(testext.raise_transport_error, "connection refused", **kwargs)
    assert type(exc) is stub.HTTPError
    assert exc.recorded == expected
    assert type(exc.recorded[0]) is int


@pytest.mark.parametrize(
    "body, snippet, parsed",
    [
        ('{"detail":"x"}', '{"detail":"x"}', {"detail": "x"}),
        (' [1, 2.0, {"b": 1, "a": null}] \n', ' [1, 2.0, {"b": 1, "a": null}] \n', [1, 2.0, {"a": None, "b": 1}]),
        ("42", "42", 42),
        ('"text"', '"text"', "text"),
        ("not json", "not json", None),
        ('{"a": 1} trailing', '{"a": 1} trailing', None),
        ("", "", None),
        (None, None, None),
        ("1e400", "1e400", None),
        ('{"k": "' + "v" * 300 + '"}', '{"k": "' + "v" * 193, None),  # cut inside the value
    ],
)
def test_http_response_error_arguments(stub, body, snippet, parsed):
    exc = raised(testext.raise_http_response_error, 500, "http://127.0.0.1:9/x", "Internal Server Error", body)
    assert type(exc) is stub.HTTPError
    assert exc.recorded == (500, "http://127.0.0.1:9/x", "Internal Server Error", snippet, parsed)
    if parsed is not None:
        assert repr(exc.recorded[4]) == repr(parsed)  # kinds and key order as well


def test_http_response_parsed_snippet_keys_are_sorted(stub):
    exc = raised(testext.raise_http_response_error, 400, "u", "m", '{"b": 1, "a": {"d": 2, "c": 3}}')
    parsed = exc.recorded[4]
    assert list(parsed) == ["a", "b"] and list(parsed["a"]) == ["c", "d"]


def test_usage_limit_error_arguments(stub):
    exc = raised(testext.raise_usage_limit_error, "too many", "jobs", 5, 10, "free")
    assert type(exc) is stub.UsageLimitError
    assert exc.recorded == ("too many", "jobs", 5.0, 10.0, "free", None, UPGRADE)
    assert [type(a) for a in exc.recorded] == [str, str, float, float, str, type(None), str]
    exc = raised(testext.raise_usage_limit_error, "r", "container", 2.5, 3.0, " pro ", 30)
    assert exc.recorded == ("r", "container", 2.5, 3.0, " pro ", 30, UPGRADE)
    assert type(exc.recorded[5]) is int


@pytest.mark.parametrize("code", [None, "E1"])
def test_job_error_text_leaves_the_code_out(stub, code):
    exc = raised(testext.raise_job_error, "j1", "boom", code)
    assert type(exc) is stub.JobError
    assert exc.recorded == ("Job j1 failed: boom",)


# ---------------------------------------------------------------- HTTP 402


def test_payment_required_goes_through_from_http_error(stub):
    exc = raised(testext.raise_http_response_error, 402, "http://h/pay", "Payment Required", '{"x402": 1}')
    assert type(exc) is stub.PaymentRequiredError
    assert exc.recorded == (402, "http://h/pay", "Payment Required", '{"x402": 1}', {"x402": 1})
    names = [c[0] for c in stub.calls]
    assert names == ["HTTPError", "from_http_error", "PaymentRequiredError"]
    handed = stub.calls[1][1][0]
    assert type(handed) is stub.HTTPError and handed.recorded == exc.recorded


def test_payment_required_falls_back_to_http_error_when_from_http_error_raises(monkeypatch):
    mod = make_stub()

    def broken(cls, error):
        raise RuntimeError("cannot build")

    mod.PaymentRequiredError.from_http_error = classmethod(broken)
    monkeypatch.setitem(sys.modules, MODULE, mod)
    exc = raised(testext.raise_http_response_error, 402, "http://h/pay", "Payment Required", None)
    assert type(exc) is mod.HTTPError
    assert exc.recorded == (402, "http://h/pay", "Payment Required", None, None)
    assert exc.__context__ is None and exc.__cause__ is None


@pytest.mark.parametrize("omit", [("PaymentRequiredError",), ()])
def test_payment_required_falls_back_when_class_or_attribute_missing(monkeypatch, omit):
    mod = make_stub(omit=omit)
    if not omit:
        del mod.PaymentRequiredError.from_http_error
    monkeypatch.setitem(sys.modules, MODULE, mod)
    exc = raised(testext.raise_http_response_error, 402, "u", "m", "{}")
    assert type(exc) is mod.HTTPError
    assert exc.recorded == (402, "u", "m", "{}", {})


def test_from_http_error_result_is_raised_as_python_would(monkeypatch):
    mod = make_stub()
    monkeypatch.setitem(sys.modules, MODULE, mod)

    class Plain(Exception):
        pass

    mod.PaymentRequiredError.from_http_error = staticmethod(lambda error: Plain)
    exc = raised(testext.raise_http_response_error, 402, "u", "m", None)
    assert type(exc) is Plain and exc.args == ()

    mod.PaymentRequiredError.from_http_error = staticmethod(lambda error: "not an exception")
    exc = raised(testext.raise_http_response_error, 402, "u", "m", None)
    assert type(exc) is TypeError


def test_other_statuses_do_not_use_from_http_error(stub):
    exc = raised(testext.raise_http_response_error, 403, "u", "m", None)
    assert type(exc) is stub.HTTPError
    assert [c[0] for c in stub.calls] == ["HTTPError"]


# ---------------------------------------------------------------- fallback


DISPLAY = [
    (lambda: testext.raise_text_error("invalid_input", "x"), "invalid input: x"),
    (lambda: testext.raise_text_error("url_parse", "x"), "url parse error: x"),
    (lambda: testext.raise_transport_error("refused"), "http error: refused"),
    (
        lambda: testext.raise_http_response_error(500, "http://h/a", "boom", '{"e":1}'),
        'HTTP 500 for http://h/a: boom | body[0:200]={"e":1}',
    ),
    (lambda: testext.raise_http_response_error(404, "http://h/a", "nf", None), "HTTP 404 for http://h/a: nf"),
    (lambda: testext.raise_http_response_error(402, "http://h/a", "pay", ""), "HTTP 402 for http://h/a: pay | body[0:200]="),
    (lambda: testext.raise_text_error("authentication", "x"), "authentication failed: x"),
    (lambda: testext.raise_text_error("validation", "x"), "validation error: x"),
    (
        lambda: testext.raise_usage_limit_error("m", "jobs", 5, 5, "free"),
        f"Rate limit exceeded: m (5/5) for tier 'free'. Upgrade at {UPGRADE}",
    ),
    (lambda: testext.raise_job_error("j1", "boom", "E1"), "Job j1 failed: boom (code: E1)"),
    (lambda: testext.raise_text_error("config", "x"), "config error: x"),
    (lambda: testext.raise_text_error("timeout", "x"), "timeout: x"),
    (lambda: testext.raise_text_error("protocol", "x"), "protocol error: x"),
    (lambda: testext.raise_text_error("internal", "x"), "internal error: x"),
]


@pytest.mark.parametrize("call, text", DISPLAY)
def test_missing_module_gives_value_error_with_display_text(monkeypatch, call, text):
    monkeypatch.setitem(sys.modules, MODULE, None)  # the import fails
    exc = raised(call)
    assert type(exc) is ValueError
    assert str(exc) == text
    assert exc.__context__ is None and exc.__cause__ is None


def test_display_text_cuts_a_long_snippet_to_200_characters(monkeypatch):
    monkeypatch.setitem(sys.modules, MODULE, None)
    exc = raised(testext.raise_http_error_info, 500, "u", "m", "\u00e9" * 300)
    assert str(exc) == "HTTP 500 for u: m | body[0:200]=" + "\u00e9" * 200


def test_missing_class_affects_only_its_kind(monkeypatch):
    mod = make_stub(omit=("ConfigError",))
    monkeypatch.setitem(sys.modules, MODULE, mod)
    exc = raised(testext.raise_text_error, "config", "no file")
    assert type(exc) is ValueError and str(exc) == "config error: no file"
    exc = raised(testext.raise_text_error, "timeout", "slow")
    assert type(exc) is mod.TimeoutError


def test_raising_constructor_gives_value_error_without_chaining(monkeypatch):
    class Strict(Exception):
        def __init__(self, message, other, /):
            super().__init__(message)

    mod = make_stub(ValidationError=Strict)
    monkeypatch.setitem(sys.modules, MODULE, mod)
    exc = raised(testext.raise_text_error, "validation", "bad")
    assert type(exc) is ValueError and str(exc) == "validation error: bad"
    assert exc.__context__ is None and exc.__cause__ is None
    exc = raised(testext.raise_http_response_error, 500, "u", "m", None)  # other classes still work
    assert type(exc) is mod.HTTPError


class Raising(Exception):
    """An exception class whose construction raises `exc` (a signal handler's exception
    raised while the mapping runs Python code)."""

    exc = None

    def __init__(self, *args):
        raise type(self).exc


def raising(exc):
    return type("Raising", (Raising,), {"exc": exc})


# Where the mapping runs Python code: the module's attribute lookup, a class's
# constructor, PaymentRequiredError.from_http_error, the tunnel errors' constructor.
def _lookup_raises(monkeypatch, exc):
    mod = types.ModuleType(MODULE)

    def __getattr__(name):
        if name in CLASS_NAMES:
            raise exc
        raise AttributeError(name)

    mod.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, MODULE, mod)
    return lambda: testext.raise_text_error("config", "x")


def _constructor_raises(monkeypatch, exc):
    monkeypatch.setitem(sys.modules, MODULE, make_stub(HTTPError=raising(exc)))
    return lambda: testext.raise_http_response_error(500, "u", "m", '{"a": 1}')


def _from_http_error_raises(monkeypatch, exc):
    mod = make_stub()

    def from_http_error(error):
        raise exc

    mod.PaymentRequiredError.from_http_error = staticmethod(from_http_error)
    monkeypatch.setitem(sys.modules, MODULE, mod)
    return lambda: testext.raise_http_response_error(402, "u", "m", None)


def _tunnel_constructor_raises(monkeypatch, exc):
    mod = types.ModuleType("orvex_ai.core.tunnels.errors")
    mod.LeaseError = raising(exc)
    monkeypatch.setitem(sys.modules, "orvex_ai.core.tunnels.errors", mod)
    return lambda: testext.raise_tunnel_error("lease", "gone")


@pytest.mark.parametrize("where", [_lookup_raises, _constructor_raises, _from_http_error_raises,
                                   _tunnel_constructor_raises])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(143), GeneratorExit(), MemoryError("no room")])
def test_what_must_reach_the_caller_is_never_replaced_by_the_fallback(monkeypatch, where, exc):
    # A Ctrl-C (or a SIGTERM handler's sys.exit) that lands while the error is built is
    # the call's error, unchanged: never the ValueError of the fallback, nor the plain
    # HTTPError that a failing from_http_error gives way to.
    call = where(monkeypatch, exc)
    assert raised(call) is exc


def test_module_is_looked_up_on_every_error(monkeypatch):
    first, second = make_stub(), make_stub()
    monkeypatch.setitem(sys.modules, MODULE, first)
    assert type(raised(testext.raise_text_error, "internal", "a")) is first.OrvexError
    monkeypatch.setitem(sys.modules, MODULE, second)
    assert type(raised(testext.raise_text_error, "internal", "b")) is second.OrvexError
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.setitem(sys.modules, MODULE, None)
    assert type(raised(testext.raise_text_error, "internal", "c")) is ValueError


# ---------------------------------------------------------------- the package's own module


def test_real_errors_module_accepts_every_argument_list(monkeypatch):
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    errors = pytest.importorskip(MODULE)
    exc = raised(testext.raise_http_response_error, 402, "http://h/p", "Payment Required", '{"a": [1]}')
    assert type(exc) is errors.PaymentRequiredError
    assert (exc.status, exc.url, exc.message, exc.body_snippet, exc.parsed_snippet) == (
        402, "http://h/p", "Payment Required", '{"a": [1]}', {"a": [1]},
    )
    exc = raised(testext.raise_transport_error, "refused")
    assert type(exc) is errors.HTTPError and exc.status == 0 and exc.url == ""
    exc = raised(testext.raise_usage_limit_error, "m", "jobs", 1, 2, "free", 7)
    assert type(exc) is errors.UsageLimitError
    assert (exc.api_name, exc.current, exc.limit, exc.tier, exc.retry_after_seconds, exc.upgrade_url) == (
        "jobs", 1.0, 2.0, "free", 7, UPGRADE,
    )
    for kind, cls in [("config", errors.ConfigError), ("timeout", errors.TimeoutError),
                      ("internal", errors.OrvexError), ("url_parse", errors.ValidationError),
                      ("authentication", errors.AuthenticationError)]:
        exc = raised(testext.raise_text_error, kind, "msg")
        assert type(exc) is cls and str(exc) == "msg"
    exc = raised(testext.raise_job_error, "j", "m", None)
    assert type(exc) is errors.JobError and str(exc) == "Job j failed: m"


# ---------------------------------------------------------------- the classes as Python exceptions

TUNNEL_MODULE = "orvex_ai.core.tunnels.errors"

# Every class of both modules with constructor arguments of its own kinds.
CONSTRUCTED = [
    (MODULE, "OrvexError", ("boom",)),
    (MODULE, "ValidationError", ("bad \u00e9",)),
    (MODULE, "AuthenticationError", ("who",)),
    (MODULE, "ConfigError", ("cfg",)),
    (MODULE, "TimeoutError", ("slow",)),
    (MODULE, "JobError", ("Job j failed: m",)),
    (MODULE, "HTTPError", (500, "http://h/x", "Internal Server Error", '{"a": [1]}', {"a": [1]})),
    (MODULE, "HTTPError", (0, "", "connection refused", None, None)),
    (MODULE, "PaymentRequiredError", (402, "http://h/p", "Payment Required", "{}", {})),
    (MODULE, "UsageLimitError", ("too many", "jobs", 5.0, 10.0, "free", None, "https://u")),
    (MODULE, "UsageLimitError", ("r", "container", 2.5, 3.0, "pro", 30, "https://u")),
    (TUNNEL_MODULE, "TunnelError", ("t",)),
    (TUNNEL_MODULE, "TunnelConfigurationError", ("c",)),
    (TUNNEL_MODULE, "TunnelAPIError", ("a",)),
    (TUNNEL_MODULE, "LeaseError", ("l",)),
    (TUNNEL_MODULE, "ConnectorError", ("k",)),
    (TUNNEL_MODULE, "GatewayError", ("g",)),
    (TUNNEL_MODULE, "LocalAppError", ("p",)),
]


def the_class(module, name):
    import importlib

    return getattr(importlib.import_module(module), name)


def same_error(a, b):
    """Same class, arguments, text and attributes."""
    assert type(a) is type(b)
    assert a.args == b.args and str(a) == str(b)
    assert vars(a) == vars(b)


@pytest.mark.parametrize("module, name, args", CONSTRUCTED, ids=lambda x: x if isinstance(x, str) else "")
def test_every_class_survives_pickle_with_its_attributes(module, name, args):
    import copy
    import pickle

    error = the_class(module, name)(*args)
    error.extra = {"set": "later"}
    error.add_note("a note")
    if hasattr(error, "message"):
        error.message = error.message + " (changed)"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(error, protocol))
        same_error(back, error)
        assert back.__notes__ == ["a note"] and back.extra == {"set": "later"}
    same_error(copy.copy(error), error)
    same_error(copy.deepcopy(error), error)


def test_classes_are_also_the_builtin_kinds():
    import builtins

    errors = pytest.importorskip(MODULE)
    assert issubclass(errors.ValidationError, ValueError) and issubclass(errors.ValidationError, errors.OrvexError)
    assert issubclass(errors.TimeoutError, builtins.TimeoutError) and issubclass(errors.TimeoutError, OSError)
    assert errors.TimeoutError is not builtins.TimeoutError
    for name in CLASS_NAMES:
        cls = getattr(errors, name)
        assert cls.__module__ == MODULE and cls.__name__ == name and issubclass(cls, Exception)
    timeout = errors.TimeoutError("slow")
    assert (timeout.args, str(timeout), timeout.message, timeout.errno) == (("slow",), "slow", "slow", None)
    with pytest.raises(TypeError):  # positional arguments as the core passes them, no more
        errors.TimeoutError("a", "b")


def test_the_mapping_still_fills_the_classes_and_builtin_handlers_catch_them(monkeypatch):
    import builtins

    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    errors = pytest.importorskip(MODULE)
    for kind in ("invalid_input", "url_parse", "validation", "protocol"):
        try:
            testext.raise_text_error(kind, "bad")
        except ValueError as e:  # a handler for the built-in kind catches it
            assert type(e) is errors.ValidationError and (e.args, e.message) == (("bad",), "bad")
        else:
            pytest.fail("no error")
    try:
        testext.raise_text_error("timeout", "slow")
    except builtins.TimeoutError as e:
        assert type(e) is errors.TimeoutError and (e.args, e.message) == (("slow",), "slow")
    else:
        pytest.fail("no error")
    exc = raised(testext.raise_http_response_error, 500, "http://h/a", "boom", '{"e": 1}')
    assert type(exc) is errors.HTTPError and not isinstance(exc, ValueError)
    assert (exc.status, exc.url, exc.message, exc.body_snippet, exc.parsed_snippet) == (
        500, "http://h/a", "boom", '{"e": 1}', {"e": 1},
    )
    assert str(exc) == "HTTP 500 for http://h/a: boom"


# What each raiser of the test extension gives, made by the core's own mapping.
MAPPED = [
    (("raise_text_error", "validation", "bad"), "ValidationError", {"message": "bad"}),
    (("raise_text_error", "timeout", "slow"), "TimeoutError", {"message": "slow"}),
    (("raise_text_error", "config", "cfg"), "ConfigError", {"message": "cfg"}),
    (("raise_job_error", "j1", "boom", "E1"), "JobError", {"message": "Job j1 failed: boom"}),
    (("raise_transport_error", "connection refused"), "HTTPError",
     {"status": 0, "url": "", "message": "connection refused", "body_snippet": None, "parsed_snippet": None}),
    (("raise_http_response_error", 500, "http://h/a", "boom", '{"e": [1]}'), "HTTPError",
     {"status": 500, "url": "http://h/a", "message": "boom", "body_snippet": '{"e": [1]}', "parsed_snippet": {"e": [1]}}),
    (("raise_http_response_error", 402, "http://h/p", "Payment Required", None), "PaymentRequiredError",
     {"status": 402, "url": "http://h/p", "message": "Payment Required", "body_snippet": None, "parsed_snippet": None}),
    (("raise_usage_limit_error", "too many", "jobs", 5, 10, "free", 30), "UsageLimitError",
     {"message": "too many", "api_name": "jobs", "current": 5.0, "limit": 10.0, "tier": "free",
      "retry_after_seconds": 30, "upgrade_url": UPGRADE}),
    (("raise_tunnel_error", "lease", "gone"), "LeaseError", {"message": "gone"}),
]


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_a_worker_process_error_reaches_the_caller_as_itself(method):
    import concurrent.futures
    import multiprocessing

    from support import error_workers

    pool = concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context(method))
    try:
        mapped = [(pool.submit(error_workers.raise_mapped, *call), name, attributes)
                  for call, name, attributes in MAPPED]
        constructed = [(pool.submit(error_workers.raise_constructed, module, name, args, {"extra": [1, "x"]}),
                        the_class(module, name)(*args))
                       for module, name, args in CONSTRUCTED]
        for future, name, attributes in mapped:
            error = future.exception(timeout=60)
            module = TUNNEL_MODULE if name == "LeaseError" else MODULE
            assert type(error) is the_class(module, name), name
            assert {k: getattr(error, k) for k in attributes} == attributes
        for future, expected in constructed:
            error = future.exception(timeout=60)
            assert type(error) is type(expected)
            assert error.args == expected.args and str(error) == str(expected)
            assert error.extra == [1, "x"] and error.__notes__ == ["raised in a worker"]
            assert {k: v for k, v in vars(error).items() if k not in ("extra", "__notes__")} == vars(expected)
        # The pool lives on: the errors did not break it.
        assert pool.submit(pow, 2, 10).result(timeout=60) == 1024
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
