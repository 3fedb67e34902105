"""Conversions between Python values and JSON values, and compact JSON text.

`normalize_for_json` and `dumps_http_json` are the module's own functions; the other
converters (`value_from_pyobject`, `kwargs_to_value`, `py_to_map`, `value_to_pyobject`)
are reached through echo functions of the companion test extension.
"""

import collections
import collections.abc
import dataclasses
import datetime
import decimal
import enum
import json
import base64
import math
import random
import struct
import sys

import numpy as np
import pytest

import orvex_ai_py as m

testext = pytest.importorskip("orvex_ai_testext")


# ---------------------------------------------------------------- helpers


class Color(enum.Enum):
    RED = "red"
    PAIR = (1, 2)


class Level(enum.IntEnum):
    HIGH = 3


class Mode(str, enum.Enum):
    FAST = "fast"


@dataclasses.dataclass
class Point:
    x: int
    y: float


@dataclasses.dataclass
class Shape:
    name: str
    points: list
    when: datetime.date


class Outer:
    class Inner:
        pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class MyDate(datetime.date):
    """A date subclass defined outside the datetime module: not date-like."""


class RaisingToDict:
    def to_dict(self):
        raise RuntimeError("to_dict broke")


@dataclasses.dataclass
class RaisingToDictDataclass:
    a: int

    def to_dict(self):
        raise RuntimeError("to_dict broke")


class ToDict:
    def __init__(self, payload):
        self.payload = payload

    def to_dict(self):
        return self.payload


class BadKey:
    def __str__(self):
        raise KeyError("no text for this key")

    def __hash__(self):
        return 1


class ToDictLookupFails:
    @property
    def to_dict(self):
        raise LookupError("property broke")


class ClassAttrRaises:
    """isinstance() against a foreign class reads __class__, which raises here."""

    @property
    def __class__(self):
        raise OSError("no class for you")


class Seq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Map(collections.abc.Mapping):
    def __init__(self, d):
        self.d = d

    def __len__(self):
        return len(self.d)

    def __iter__(self):
        return iter(self.d)

    def __getitem__(self, k):
        return self.d[k]


def nested_lists(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def self_list():
    lst = [1]
    lst.append(lst)
    return lst


# ---------------------------------------------------------------- dumps_http_json


@pytest.mark.parametrize(
    "payload, text",
    [
        ({"b": [1, 2.0], "a": None}, '{"a":null,"b":[1,2.0]}'),
        ({"x": float("inf"), "y": float("-inf"), "z": float("nan")}, '{"x":null,"y":null,"z":null}'),
        ({"v": b"ab"}, '{"v":"YWI="}'),
        (bytearray(b"abc"), '"YWJj"'),
        ("\u00e9\n", '"\u00e9\\n"'),
        ('q"b\\s/\x7f', '"q\\"b\\\\s/\x7f"'),
        ("\b\f\n\r\t\x00\x01\x1f", '"\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f"'),
        ({"a": 1, "B": 2, "ab": 3, "\u00e9": 4, "": 5}, '{"":5,"B":2,"a":1,"ab":3,"\u00e9":4}'),
        ({1: "int key", "1": "text key"}, '{"1":"text key"}'),
        ({"1": "text key", 1: "int key"}, '{"1":"int key"}'),
        ([True, False, None, 0, -1], "[true,false,null,0,-1]"),
        ([2**64 - 1, -(2**63)], "[18446744073709551615,-9223372036854775808]"),
        ((1, (2, 3)), "[1,[2,3]]"),
        ({3}, "[3]"),
        (frozenset(), "[]"),
        ({"nested": {"z": 1, "a": {"y": [], "b": {}}}}, '{"nested":{"a":{"b":{},"y":[]},"z":1}}'),
        (Level.HIGH, "3"),
        (Mode.FAST, '"fast"'),
        (Color.PAIR, "[1,2]"),
        (FloatSub(2.5), "2.5"),
        ({StrSub("k"): StrSub("v")}, '{"k":"v"}'),
        (DictSub(b=1, a=ListSub([1])), '{"a":[1],"b":1}'),
        (decimal.Decimal("1.5"), "1.5"),
        (decimal.Decimal("NaN"), '"NaN"'),
        (decimal.Decimal("Infinity"), '"Infinity"'),
        (decimal.Decimal("-Infinity"), '"-Infinity"'),
        (datetime.date(2024, 1, 2), '"2024-01-02"'),
        (datetime.datetime(2024, 1, 2, 3, 4, 5, 6), '"2024-01-02T03:04:05.000006"'),
        (Point(1, 2.0), '{"x":1,"y":2.0}'),
        (
            Shape("tri", [Point(0, 0.5)], datetime.date(2020, 5, 6)),
            '{"name":"tri","points":[{"x":0,"y":0.5}],"when":"2020-05-06"}',
        ),
        (ToDict({"b": b"\x00", "a": {2}}), '{"a":[2],"b":"AA=="}'),
        (np.int64(-5), "-5"),
        (np.uint64(2**64 - 1), "18446744073709551615"),
        (np.float32(1.5), "1.5"),
        (np.float64("nan"), "null"),
        (np.bool_(True), "true"),
        (np.arange(4).reshape(2, 2), "[[0,1],[2,3]]"),
        (np.array([0.5, np.inf]), "[0.5,null]"),
        ({"arr": np.zeros(0)}, '{"arr":[]}'),
        (range(3), "[0,1,2]"),
        (memoryview(b"ab"), "[97,98]"),
        (Seq([1, "a"]), '[1,"a"]'),
        (Map({"k": [1]}), '{"k":[1]}'),
    ],
)
def test_dumps_http_json_text(payload, text):
    out = m.dumps_http_json(payload)
    assert type(out) is str
    assert out == text


@pytest.mark.parametrize(
    "value, text",
    [
        (3.0, "3.0"),
        (0.5, "0.5"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (-2.5, "-2.5"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e16"),
        (1.5e300, "1.5e300"),
        (1e-5, "0.00001"),
        (1e-6, "1e-6"),
        (1.5e-7, "1.5e-7"),
        (123456.789, "123456.789"),
        (0.1 + 0.2, "0.30000000000000004"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (-1e20, "-1e20"),
    ],
)
def test_dumps_http_json_float_placement(value, text):
    assert m.dumps_http_json(value) == text
    assert m.dumps_http_json([value]) == f"[{text}]"
    assert float(json.loads(text)) == value


def test_dumps_http_json_matches_json_module_on_plain_payload():
    payload = {
        "model": "gpt",
        "messages": [{"role": "user", "content": "h\u00e9llo \"w\" \\ \u2028 \U0001F600"}] * 3,
        "n": [1, -2, 3.25, True, None],
        "deep": nested_lists(50, {"k": "v"}),
    }
    expected = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert m.dumps_http_json(payload) == expected


def test_dumps_http_json_text_beyond_ascii_of_every_width_and_length():
    # Long texts beyond ASCII that need no escape are taken into the result as their own
    # str objects, the rest of the text decoded: each width (Latin-1, BMP, beyond the
    # BMP), lengths around the bound for that, with and without escapes, as keys and
    # values, and the result's own width from its widest character.
    words = ["abc", "\u00e9", "\u00ff", "\u03bb", "\u6a21", "\uffff", "\U0001F600", "\U0010ffff", '"', "\\", "\n",
             "\x7f", "\u2028"]
    r = random.Random(33)
    for _ in range(300):
        texts = []
        for _ in range(r.randint(1, 6)):
            n = r.choice([1, 3, 4, 5, 8, 15, 16, 17, 40])
            texts.append("".join(r.choice(words) for _ in range(n)))
        payload = {"list": texts, "keyed": {t: t for t in texts}, "ascii": "x" * r.randint(0, 40), "n": 1.5}
        expected = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        assert m.dumps_http_json(payload) == expected
        assert m.serialize_trace_for_http(payload) == expected
    # Only long Latin-1 text, only BMP text, text beyond the BMP among ASCII.
    for text in ["\u00e9" * 20, "\u6a21" * 20, "a" * 30 + "\U0001F600" * 10, "\u00e9" * 10 + "\u6a21"]:
        payload = [text, "ascii", {"k": text}]
        assert m.dumps_http_json(payload) == json.dumps(payload, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------- plain values, every path
#
# Plain values (exact dict, list, tuple, str, int, float, bool, None, bytes) are
# written straight from the objects; anything else goes through the normalisation and,
# when a derived type is left, through a JSON value. The texts must not depend on the
# path taken.


class IntSub(int):
    """Left as it is by the normalisation and not plain: the text then comes from a JSON value."""


TEXT_PIECES = ["a", "B", "z", " ", '"', "\\", "/", "\n", "\t", "\b", "\f", "\r", "\x00", "\x01", "\x1f", "\x7f",
               "\u00e9", "\u2028", "\U0001F600", "\u4e2d"]
KEYS = ["", "a", "ab", "abc", "B", "b", "\u00e9", "\x7f", "a\x7f", "\U0001F600", "Z", "\x00", "\u4e2d"]
EDGE_FLOATS = [0.0, -0.0, 1e16, math.nextafter(1e16, 0), 1e-5, math.nextafter(1e-5, 0), math.nextafter(1e-5, 1),
               5e-324, sys.float_info.max, -sys.float_info.max, math.inf, -math.inf, math.nan, 0.1, 1 / 3, 1e22,
               2.5e-7, 1e-4, 9007199254740993.0]
EDGE_INTS = [0, 1, -1, 2**64 - 1, -(2**63), 2**63, 2**53 + 1, 10**19]


def random_text(r, n):
    return "".join(r.choice(TEXT_PIECES) for _ in range(r.randint(0, n)))


def any_float(r):
    if r.random() < 0.5:
        return r.choice(EDGE_FLOATS)
    return struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0]


def repr_compatible_float(r):
    """A float that json.dumps writes with the same digits and placement (no exponent)."""
    while True:
        v = r.choice([0.0, -0.0, 0.1, 0.5, 1e-4, 1 / 3, 123456.789, math.nextafter(1e16, 0), 2.0**52])
        v *= r.choice([1, -1, 3, 1e-3, 7e5]) if r.random() < 0.5 else 1
        if v == 0 or 1e-4 <= abs(v) < 1e16:
            return v


def random_plain(r, floats, depth=0, extended=True):
    kind = r.randrange(10 if depth < 4 else 6)
    if kind == 0:
        return r.choice([None, True, False])
    if kind == 1:
        return r.choice(EDGE_INTS) if r.random() < 0.4 else r.randint(-(2**63), 2**64 - 1)
    if kind in (2, 3):
        return floats(r)
    if kind in (4, 5):
        if extended and r.random() < 0.15:
            return r.choice([bytes, bytearray])(r.randbytes(r.randrange(5)))
        return random_text(r, 12)
    if kind in (6, 7):
        items = [random_plain(r, floats, depth + 1, extended) for _ in range(r.randrange(5))]
        if extended and r.random() < 0.15:
            return {i for i in items if isinstance(i, (int, str))}
        return tuple(items) if r.random() < 0.3 else items
    d = {}
    for _ in range(17 + r.randrange(20) if r.random() < 0.2 else r.randrange(7)):
        key = r.choice(KEYS) if r.random() < 0.7 else random_text(r, 4)
        d[key] = random_plain(r, floats, depth + 1, extended)
    return d


def typed(v):
    """A view of a value that tells kinds apart (1, 1.0 and True; -0.0 and 0.0; list and tuple)."""
    if isinstance(v, dict):
        return ("dict", [(typed(k), typed(x)) for k, x in v.items()])
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [typed(x) for x in v])
    if isinstance(v, float):
        return ("float", v.hex())
    return (type(v).__name__, v)


def normalized_plain(v):
    """The normalisation of a plain value, written out for the test."""
    if isinstance(v, dict):
        return {k: normalized_plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [normalized_plain(x) for x in v]
    if isinstance(v, tuple):
        return tuple(normalized_plain(x) for x in v)
    if isinstance(v, set):
        return [normalized_plain(x) for x in v]
    if isinstance(v, (bytes, bytearray)):
        return base64.b64encode(v).decode()
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v


def as_json_read(v):
    """What reading the text back gives for a normalised value: keys sorted by code point,
    arrays as lists."""
    if isinstance(v, dict):
        return {k: as_json_read(v[k]) for k in sorted(v)}
    if isinstance(v, (list, tuple)):
        return [as_json_read(x) for x in v]
    return v


def test_plain_values_give_the_same_text_on_every_path():
    r = random.Random(20240601)
    for _ in range(400):
        value = random_plain(r, any_float)
        text = m.dumps_http_json(value)
        # Through a JSON value (the derived int is left by the normalisation).
        assert m.dumps_http_json([value, IntSub(0)]) == f"[{text},0]"
        # Written from the normalised copy (the hook makes the input non-plain).
        assert m.dumps_http_json(ToDict(value)) == text
        assert typed(json.loads(text)) == typed(as_json_read(normalized_plain(value)))


def test_plain_values_match_the_json_module_where_its_rules_agree():
    r = random.Random(99)
    for _ in range(300):
        value = random_plain(r, repr_compatible_float, extended=False)
        expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        assert m.dumps_http_json(value) == expected


def test_keys_colliding_after_normalisation_keep_the_later_value_on_every_path():
    for payload in ({1: "int", "1": "text", "0": 0}, {"1": "text", 1: "int", "0": 0}, {True: 1, "True": 2, None: 3}):
        expected = json.dumps({str(k): v for k, v in payload.items()}, sort_keys=True, separators=(",", ":"))
        assert m.dumps_http_json(payload) == expected
        assert m.dumps_http_json([payload, IntSub(0)]) == f"[{expected},0]"


def nest(levels, leaf, wrap):
    value = leaf
    for _ in range(levels):
        value = wrap(value)
    return value


@pytest.mark.parametrize("wrap", [lambda v: [v], lambda v: {"k": v}, lambda v: (v,)], ids=["list", "dict", "tuple"])
@pytest.mark.parametrize("leaf", [1, [], {}, b"x", float("nan"), IntSub(2)], ids=repr)
def test_nesting_bound_is_the_same_on_every_path(wrap, leaf):
    # The outermost container is depth 0: a value at depth 256 converts, one at 257 does not.
    deepest = nest(256, leaf, wrap)
    text = m.dumps_http_json(deepest)
    assert json.loads(text) == as_json_read(normalized_plain(nest(256, int(leaf) if type(leaf) is IntSub else leaf, wrap)))
    m.normalize_for_json(deepest)
    testext.value_roundtrip(deepest)
    too_deep = nest(257, leaf, wrap)
    for fn in (m.dumps_http_json, m.normalize_for_json, testext.value_roundtrip):
        with pytest.raises(ValueError, match="^value nested too deeply$"):
            fn(too_deep)


@pytest.mark.parametrize(
    "payload, message",
    [
        (object(), "unsupported type object"),
        ({"a": [object()]}, "unsupported type object"),
        (Outer.Inner(), "unsupported type Outer.Inner"),
        (MyDate(2024, 1, 2), "unsupported type MyDate"),
        (datetime.time(1, 2), "unsupported type time"),
        (2**64, "JSON number out of range"),
        (-(2**63) - 1, "JSON number out of range"),
        (2**128 - 1, "JSON number out of range"),
        (-(2**127), "JSON number out of range"),
        ({"k": [2**100]}, "JSON number out of range"),
    ],
)
def test_dumps_http_json_conversion_errors(payload, message):
    with pytest.raises(ValueError) as info:
        m.dumps_http_json(payload)
    assert str(info.value) == message


@pytest.mark.parametrize("value", [2**128, -(2**127) - 1, 2**1000, -(2**1000)])
def test_integers_beyond_128_bits_give_the_interpreters_overflow_text(value):
    with pytest.raises(ValueError) as info:
        m.dumps_http_json(value)
    text = str(info.value)
    assert text and text != "JSON number out of range"
    with pytest.raises(ValueError) as info2:
        testext.value_roundtrip(value)
    assert str(info2.value) == text


def test_dumps_http_json_passes_normalisation_errors_through():
    with pytest.raises(KeyError):
        m.dumps_http_json({BadKey(): 1})
    with pytest.raises(LookupError, match="property broke"):
        m.dumps_http_json([ToDictLookupFails()])
    with pytest.raises(OSError, match="no class for you"):
        m.dumps_http_json(ClassAttrRaises())


def test_raising_to_dict_falls_through_to_later_steps():
    assert m.dumps_http_json(RaisingToDictDataclass(7)) == '{"a":7}'
    assert m.normalize_for_json(RaisingToDictDataclass(7)) == {"a": 7}
    # No later step applies: the object comes back unchanged, and the text fails.
    obj = RaisingToDict()
    assert m.normalize_for_json(obj) is obj
    with pytest.raises(ValueError, match="^unsupported type RaisingToDict$"):
        m.dumps_http_json(obj)


class HookRaises:
    """An object each of whose conversion hooks raises the exception it was made with:
    as a Ctrl-C or a SIGTERM handler's sys.exit does when it lands in the hook."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args, **kwargs):
        raise self.exc

    to_dict = model_dump = dict = to_json = items = _raise


class DateRaises(datetime.date):
    """A date whose isoformat raises (its type's __module__ made to be datetime)."""

    exc = None

    def isoformat(self):
        raise type(self).exc


DateRaises.__module__ = "datetime"
DateRaises.__name__ = "date"


class IterRaises(collections.abc.Sequence):
    """A sequence whose iteration (the direct conversion's step) raises."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.exc


def date_raising(exc):
    d = DateRaises(2024, 1, 2)
    type(d).exc = exc
    return d


CONVERSIONS = [
    ("normalize_for_json", lambda v: m.normalize_for_json([1, v])),
    ("dumps_http_json", lambda v: m.dumps_http_json({"a": v})),
    ("value_from_pyobject", lambda v: m.deep_update({}, {"a": v})),
    ("to_jsonable_inner", lambda v: testext.kwargs_value(a=v)),
    ("container_to_jsonable", lambda v: m.container_to_jsonable({"a": [v]})),
]


@pytest.mark.parametrize("name, convert", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
@pytest.mark.parametrize("make", [HookRaises, date_raising], ids=["hooks", "isoformat"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(143), GeneratorExit(), MemoryError("no room")],
                         ids=lambda e: type(e).__name__)
def test_a_hook_that_raises_what_must_reach_the_caller_ends_the_conversion(name, convert, make, exc):
    # A hook that fails with an Exception is skipped (the conversion goes on); one that
    # raises anything else ends the call with that very exception, nothing returned.
    with pytest.raises(BaseException) as info:
        convert(make(exc))
    assert info.value is exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(2)], ids=lambda e: type(e).__name__)
def test_the_direct_conversion_lets_what_must_reach_the_caller_through(exc):
    # The iteration of a sequence runs Python code: its failure is no conversion error.
    for convert in (testext.value_direct, lambda v: m.deep_merge({}, {"a": v}), m.dumps_http_json):
        with pytest.raises(BaseException) as info:
            convert(IterRaises(exc))
        assert info.value is exc
    # An Exception there is still the converter's own ValueError.
    with pytest.raises(ValueError):
        testext.value_direct(IterRaises(LookupError("gone")))


def test_lone_surrogates_in_text_are_refused():
    with pytest.raises(ValueError, match="surrogates not allowed"):
        m.dumps_http_json("\ud800")


# ---------------------------------------------------------------- self-reference


def test_self_referencing_structures_raise_instead_of_crashing():
    lst = self_list()
    d = {}
    d["self"] = d

    class Loop:
        def to_dict(self):
            return self

    for payload in (lst, d, Loop()):
        for fn in (m.dumps_http_json, m.normalize_for_json, testext.value_roundtrip):
            with pytest.raises(ValueError, match="^value nested too deeply$"):
                fn(payload)
    # A foreign sequence is left as it is by the normalisation; the conversion stops.
    seq = Seq([0])
    seq.items.append(seq)
    assert m.normalize_for_json(seq) is seq
    for fn in (m.dumps_http_json, testext.value_roundtrip, testext.value_direct):
        with pytest.raises(ValueError, match="^value nested too deeply$"):
            fn(seq)
    # kwargs_to_value has its own bound.
    assert testext.kwargs_value(a=lst) == {"a": [1, "<circular type=list>"]}


def test_deep_but_reasonable_nesting_converts():
    payload = nested_lists(200, 1)
    assert m.dumps_http_json(payload) == "[" * 200 + "1" + "]" * 200
    assert testext.value_roundtrip(payload) == payload
    assert m.normalize_for_json(payload) == payload


# ---------------------------------------------------------------- normalize_for_json


def test_normalize_for_json_shapes():
    out = m.normalize_for_json((1, {2}))
    assert type(out) is tuple and out[0] == 1 and out[1] == [2] and type(out[1]) is list
    assert m.normalize_for_json(decimal.Decimal("1.5")) == 1.5
    assert type(m.normalize_for_json(decimal.Decimal("1.5"))) is float
    fs = frozenset()
    assert m.normalize_for_json(fs) is fs
    assert m.normalize_for_json(None) is None
    assert m.normalize_for_json(decimal.Decimal("sNaN")) == "sNaN"
    assert m.normalize_for_json(decimal.Decimal("-Infinity")) == "-Infinity"
    assert m.normalize_for_json(float("nan")) is None
    assert type(m.normalize_for_json(FloatSub(1.0))) is float
    s = StrSub("x")
    assert m.normalize_for_json(s) is s  # str subclasses stay as they are
    assert m.normalize_for_json(Color.RED) == "red"
    assert m.normalize_for_json(Color.PAIR) == (1, 2)
    assert m.normalize_for_json(Level.HIGH) == 3
    assert m.normalize_for_json(b"abc") == "YWJj"
    assert m.normalize_for_json(bytearray()) == ""
    assert m.normalize_for_json({1: b"a", (1, 2): None}) == {"1": "YQ==", "(1, 2)": None}
    big = 2**200
    assert m.normalize_for_json(big) is big  # ints are not checked here


def test_normalize_for_json_builds_plain_containers():
    Pair = collections.namedtuple("Pair", "a b")
    out = m.normalize_for_json(Pair(1, {2}))
    assert type(out) is tuple and out == (1, [2])
    out = m.normalize_for_json(collections.OrderedDict([("b", 1), ("a", Pair(3, 4))]))
    assert type(out) is dict and list(out) == ["b", "a"] and out["a"] == (3, 4)
    out = m.normalize_for_json(ListSub([DictSub(x=1)]))
    assert type(out) is list and type(out[0]) is dict
    original = {"k": [1, {"n": 2}]}
    out = m.normalize_for_json(original)
    assert out == original and out is not original and out["k"] is not original["k"]
    assert m.dumps_http_json(Pair(1, "x")) == '[1,"x"]'


def test_normalize_for_json_dates():
    assert m.normalize_for_json(datetime.date(2024, 1, 2)) == "2024-01-02"
    tz = datetime.timezone(datetime.timedelta(hours=2))
    assert m.normalize_for_json(datetime.datetime(2024, 1, 2, 3, 4, tzinfo=tz)) == "2024-01-02T03:04:00+02:00"
    t = datetime.time(1, 2)
    assert m.normalize_for_json(t) is t
    md = MyDate(2024, 1, 2)
    assert m.normalize_for_json(md) is md
    delta = datetime.timedelta(1)
    assert m.normalize_for_json(delta) is delta


def test_normalize_for_json_dataclasses_and_hooks():
    assert m.normalize_for_json(Point(1, 2.0)) == {"x": 1, "y": 2.0}
    assert m.normalize_for_json(Point) is Point  # a dataclass class is not an instance
    assert m.normalize_for_json(ToDict([Point(1, 2.0)])) == [{"x": 1, "y": 2.0}]
    assert m.normalize_for_json(ToDict(ToDict({"k": {1}}))) == {"k": [1]}


def test_normalize_for_json_numpy():
    out = m.normalize_for_json(np.int32(7))
    assert out == 7 and type(out) is int
    out = m.normalize_for_json(np.float32(0.25))
    assert out == 0.25 and type(out) is float
    assert m.normalize_for_json(np.float64("inf")) is None
    out = m.normalize_for_json(np.array([[1, 2], [3, 4]]))
    assert out == [[1, 2], [3, 4]] and type(out) is list
    assert m.normalize_for_json(np.str_("t")) == "t"


def test_normalize_for_json_is_dataclass_truth_error_propagates(monkeypatch):
    class Bad:
        def __bool__(self):
            raise ArithmeticError("no truth")

    monkeypatch.setattr(dataclasses, "is_dataclass", lambda obj: Bad())
    with pytest.raises(ArithmeticError, match="no truth"):
        m.normalize_for_json(object())


def test_normalize_for_json_failing_is_dataclass_skips_the_step(monkeypatch):
    def boom(obj):
        raise RuntimeError("is_dataclass broke")

    monkeypatch.setattr(dataclasses, "is_dataclass", boom)
    assert m.normalize_for_json(datetime.date(2024, 1, 2)) == "2024-01-02"


_NO_NUMPY_CHILD = """
import sys
import orvex_ai_py as m


class Item:
    def to_dict(self):
        return {"k": 1}


class Other:
    pass


for fn in (m.normalize_for_json, m.container_to_jsonable):
    fn([Item(), Other(), {"a": Item()}])
print("numpy" in sys.modules)
"""


def test_a_conversion_never_imports_numpy():
    """numpy values exist only once numpy is loaded: converting objects of other kinds,
    in a process that never loaded numpy, leaves it unloaded (an import started by a
    conversion would be a large side effect, and one interrupted by Ctrl-C leaves numpy
    unusable for the rest of the process)."""
    from support.processes import run_children

    [(rc, out, err)] = run_children([(_NO_NUMPY_CHILD, [])], timeout=60)
    assert (rc, out.strip()) == (0, "False"), err


def test_normalize_for_json_without_numpy(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    assert m.normalize_for_json({"a": decimal.Decimal("2")}) == {"a": 2.0}
    arr = np.arange(2)
    assert m.normalize_for_json(arr) is arr


def containers(v):
    """Every dict, list, tuple and set inside `v`, `v` included."""
    if isinstance(v, (dict, list, tuple, set)):
        yield v
        for x in v.values() if isinstance(v, dict) else v:
            yield from containers(x)


def test_normalize_for_json_of_plain_values_is_a_fresh_equal_structure():
    r = random.Random(5)
    for _ in range(300):
        value = random_plain(r, any_float)
        out = m.normalize_for_json(value)
        assert typed(out) == typed(normalized_plain(value))  # kinds, storage order, NaN as None
        # (The empty tuple is the interpreter's one shared object.)
        originals = {id(c) for c in containers(value) if c != ()}
        assert not any(id(c) in originals for c in containers(out))


def test_normalize_for_json_plain_parts_next_to_hooks():
    day = datetime.date(2024, 1, 2)
    payload = {
        "plain": {"b": [1, 2.5, float("inf")], "a": (b"\x00", {"k": None})},
        "mixed": [1, {"d": day}, (b"x", decimal.Decimal("2"))],
        "sub": DictSub(z=[1.5, float("nan")], a=ToDict({"deep": {3}})),
        2: [Point(1, 2.0), {"t": (Color.RED,)}],
    }
    out = m.normalize_for_json(payload)
    expected = {
        "plain": {"b": [1, 2.5, None], "a": ("AA==", {"k": None})},
        "mixed": [1, {"d": "2024-01-02"}, ("eA==", 2.0)],
        "sub": {"z": [1.5, None], "a": {"deep": [3]}},
        "2": [{"x": 1, "y": 2.0}, {"t": ("red",)}],
    }
    assert typed(out) == typed(expected)
    assert m.dumps_http_json(payload) == json.dumps(as_json_read(expected), separators=(",", ":"))


def test_normalize_for_json_dict_order_and_collapse():
    out = m.normalize_for_json({"b": 1, 2: 2, "a": 3})
    assert list(out) == ["b", "2", "a"]  # storage order, not sorted
    assert m.normalize_for_json({1: "first", "1": "second"}) == {"1": "second"}


def test_normalize_for_json_signature():
    with pytest.raises(TypeError):
        m.normalize_for_json()
    with pytest.raises(TypeError):
        m.dumps_http_json(1, 2)
    assert m.dumps_http_json(payload={"a": 1}) == '{"a":1}'
    assert m.normalize_for_json(payload=(1,)) == (1,)


# ---------------------------------------------------------------- value_from_pyobject


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"t": (1, 2.0, None)}, {"t": [1, 2.0, None]}),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (float("nan"), None),
        ({"d": datetime.date(2024, 1, 2)}, {"d": "2024-01-02"}),
        ({1: "a"}, {"1": "a"}),
        (b"abc", "YWJj"),
        (True, True),
        (Level.HIGH, 3),
        ({3, 3}, [3]),
        (frozenset([1]), [1]),
        (range(2), [0, 1]),
        (Map({"k": Seq([1, 2.5])}), {"k": [1, 2.5]}),
        (collections.OrderedDict([("b", 1), ("a", 2)]), {"a": 2, "b": 1}),
        (Mode.FAST, "fast"),
        ({"p": Point(1, 2.0)}, {"p": {"x": 1, "y": 2.0}}),
        (np.arange(3), [0, 1, 2]),
        ({"a": decimal.Decimal("NaN")}, {"a": "NaN"}),
    ],
)
def test_value_from_pyobject(payload, expected):
    out = testext.value_roundtrip(payload)
    assert out == expected
    assert json.dumps(out) == json.dumps(expected)  # same kinds: 2.0 stays a float, True stays bool


def test_value_from_pyobject_float_and_int_kinds():
    out = testext.value_roundtrip({"t": (1, 2.0, None)})
    assert type(out["t"][0]) is int and type(out["t"][1]) is float
    assert testext.value_roundtrip(True) is True
    assert type(testext.value_roundtrip(Level.HIGH)) is int


@pytest.mark.parametrize(
    "payload, message",
    [
        (2**64, "JSON number out of range"),
        (-(2**63) - 1, "JSON number out of range"),
        (object(), "unsupported type object"),
        ([1, {"a": object()}], "unsupported type object"),
        (Map({1: 2}), "dict keys must have type str"),
        (RaisingToDict(), "unsupported type RaisingToDict"),
    ],
)
def test_value_from_pyobject_errors(payload, message):
    with pytest.raises(ValueError) as info:
        testext.value_roundtrip(payload)
    assert str(info.value) == message


def test_value_from_pyobject_normalisation_errors_propagate():
    with pytest.raises(KeyError):
        testext.value_roundtrip({BadKey(): 1})
    with pytest.raises(OSError):
        testext.value_roundtrip(ClassAttrRaises())


def test_direct_conversion_alone():
    assert testext.value_direct({"a": (1, {2}), "b": Seq([None])}) == {"a": [1, [2]], "b": [None]}
    for payload, message in [
        ({1: "a"}, "dict keys must have type str"),
        (b"ab", "unsupported type bytes"),
        (datetime.date(2024, 1, 2), "unsupported type date"),
        (2**64, "JSON number out of range"),
    ]:
        with pytest.raises(ValueError) as info:
            testext.value_direct(payload)
        assert str(info.value) == message


# ---------------------------------------------------------------- kwargs_to_value


def test_kwargs_to_value_basics():
    assert testext.kwargs_value() == {}
    assert testext.kwargs_value(a=1, b="x", c=None, d=2.5, e=True) == {"a": 1, "b": "x", "c": None, "d": 2.5, "e": True}
    assert testext.kwargs_value(v=float("nan")) == {"v": None}
    assert testext.kwargs_value(b=b"abc", ba=bytearray(5)) == {"b": "<bytes len=3>", "ba": "<bytes len=5>"}
    assert testext.kwargs_value(d=datetime.date(2024, 1, 2)) == {"d": "2024-01-02"}
    assert testext.kwargs_value(e=Color.RED, i=Level.HIGH) == {"e": "red", "i": 3}
    assert testext.kwargs_value(p=Point(1, 2.0)) == {"p": {"x": 1, "y": 2.0}}
    assert testext.kwargs_value(t=(1, {2}), f=frozenset()) == {"t": [1, [2]], "f": "frozenset()"}
    assert testext.kwargs_value(n={1: "a"}) == {"n": {"1": "a"}}
    assert testext.kwargs_value(np_int=np.int64(4)) == {"np_int": 4}
    assert testext.kwargs_value(arr=np.zeros((2, 3))) == {"arr": "<ndarray shape=(2, 3) dtype=dtype('float64')>"}


def test_kwargs_to_value_depth_limit():
    # The keyword-argument dict is depth 0, its value depth 1, each list one more.
    at_32 = testext.kwargs_value(a=nested_lists(31, 7))
    assert at_32 == {"a": nested_lists(31, 7)}
    at_33 = testext.kwargs_value(a=nested_lists(32, 7))
    assert at_33 == {"a": nested_lists(32, "<max_depth type=int>")}
    assert testext.kwargs_value(a=nested_lists(32, None)) == {"a": nested_lists(32, "<max_depth type=NoneType>")}
    assert testext.kwargs_value(a=nested_lists(40, 1)) == {"a": nested_lists(32, "<max_depth type=list>")}


def test_kwargs_to_value_cycles_and_sharing():
    lst = self_list()
    assert testext.kwargs_value(a=lst) == {"a": [1, "<circular type=list>"]}
    d = {"x": 1}
    d["me"] = d
    assert testext.kwargs_value(d=d) == {"d": {"x": 1, "me": "<circular type=dict>"}}
    shared = {"k": [1, 2]}
    assert testext.kwargs_value(a=shared, b=[shared, shared]) == {
        "a": {"k": [1, 2]},
        "b": [{"k": [1, 2]}, {"k": [1, 2]}],
    }


class ModelDump:
    def model_dump(self):
        return {"via": "model_dump", "b": b"x"}


class NeedsExcludeNone:
    def dict(self, *, exclude_none):
        return {"exclude_none": exclude_none}


class NonCallableHooks:
    model_dump = "not callable"
    dict = 5

    def to_json(self):
        return "json text"


class AllHooksFail:
    def model_dump(self, **kw):
        raise RuntimeError("model_dump broke")

    def __init__(self):
        self.attr = [1]


class Items:
    def items(self):
        return [("a", 1), ("b", 2, 3), "skip", (4, b"z"), ("\ud800x", None)]


class ItemsFails:
    __slots__ = ()

    def items(self):
        raise RuntimeError("items broke")

    def __repr__(self):
        return "ItemsFails()"


class HookLookupRaises:
    @property
    def model_dump(self):
        raise ZeroDivisionError("lookup broke")


class NoDict:
    __slots__ = ()

    def __repr__(self):
        return "NoDict!"


def test_kwargs_to_value_hooks():
    assert testext.kwargs_value(m=ModelDump()) == {"m": {"via": "model_dump", "b": "<bytes len=1>"}}
    assert testext.kwargs_value(m=NeedsExcludeNone()) == {"m": {"exclude_none": False}}
    assert testext.kwargs_value(m=NonCallableHooks()) == {"m": "json text"}
    assert testext.kwargs_value(m=AllHooksFail()) == {"m": {"attr": [1]}}
    assert testext.kwargs_value(m=Items()) == {"m": {"a": 1, "4": "<bytes len=1>", "\ufffdx": None}}
    assert testext.kwargs_value(m=ItemsFails()) == {"m": "ItemsFails()"}
    assert testext.kwargs_value(m=NoDict()) == {"m": "NoDict!"}
    obj = object()
    assert testext.kwargs_value(o=obj) == {"o": repr(obj)}
    assert testext.kwargs_value(c=Point) == {"c": repr(Point)}
    with pytest.raises(ZeroDivisionError):
        testext.kwargs_value(h=HookLookupRaises())


def test_kwargs_to_value_keys_are_text_with_surrogates_replaced():
    out = testext.kwargs_value(d={"\udcff": 1, 2: 3, None: 4})
    assert out == {"d": {"\ufffd": 1, "2": 3, "None": 4}}


def test_kwargs_to_value_errors():
    with pytest.raises(ValueError, match="^JSON number out of range$"):
        testext.kwargs_value(n=2**64)
    with pytest.raises(KeyError):
        testext.kwargs_value(d={BadKey(): 1})


# ---------------------------------------------------------------- py_to_map


def test_py_to_map():
    assert testext.map_value() == {}
    assert testext.map_value(None) == {}
    out = testext.map_value({"b": [1, 2.0], "a": {"x": None}})
    assert out == {"a": {"x": None}, "b": [1, 2.0]}
    assert type(out["b"][1]) is float
    assert testext.map_value(Map({"k": 1})) == {"k": 1}
    for payload, message in [
        ({1: 2}, "dict keys must have type str"),
        ({"d": datetime.date(2024, 1, 2)}, "unsupported type date"),
        ({"d": decimal.Decimal("1")}, "unsupported type Decimal"),
        ({"b": b"x"}, "unsupported type bytes"),
        ({"n": 2**64}, "JSON number out of range"),
    ]:
        with pytest.raises(ValueError) as info:
            testext.map_value(payload)
        assert str(info.value) == message
    with pytest.raises(ValueError):
        testext.map_value([1, 2])


# ---------------------------------------------------------------- value_to_pyobject


def test_value_to_pyobject():
    out = testext.json_to_py('{"b": 1, "a": {"d": 1, "c": 2}}')
    assert list(out) == ["a", "b"] and list(out["a"]) == ["c", "d"]
    out = testext.json_to_py("[1, 2.0, -3, 18446744073709551615, -9223372036854775808]")
    assert out == [1, 2.0, -3, 2**64 - 1, -(2**63)]
    assert [type(v) for v in out] == [int, float, int, int, int]
    out = testext.json_to_py("3.0")
    assert out == 3.0 and type(out) is float
    assert testext.json_to_py('[[], {}, null, true, false, "\\u00e9"]') == [[], {}, None, True, False, "\u00e9"]
    assert type(testext.json_to_py("[[1]]")[0]) is list
    assert list(testext.json_to_py('{"a": 1, "B": 2, "ab": 3}')) == ["B", "a", "ab"]
