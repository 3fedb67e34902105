"""JSON text read straight into Python objects (the bridge's sink of the JSON reader)
judged against the value path (the text read as a JSON value, then value_to_pyobject):
the same objects for every text (types, key order, float bits, the last of repeated
keys) and the same error for every refused text. The companion test extension exposes
both paths."""

import json
import random
import struct
import sys

import pytest

testext = pytest.importorskip("orvex_ai_testext")

direct = testext.json_direct_path_bytes
value_path = testext.json_value_path_bytes


def shape(obj):
    """A form of `obj` that compares exactly: types, dict key order, float bits."""
    if isinstance(obj, dict):
        return ("dict", [(k, shape(v)) for k, v in obj.items()])
    if isinstance(obj, list):
        return ("list", [shape(v) for v in obj])
    if isinstance(obj, float):
        return ("float", struct.pack("<d", obj))
    return (type(obj).__name__, obj)


def outcome(fn, data):
    try:
        return ("ok", shape(fn(data)))
    except ValueError as e:
        return ("error", str(e))


def expect_same(data):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 5000))  # for the shapes of the deepest cases
    try:
        want = outcome(value_path, data)
        got = outcome(direct, data)
        same = got == want
    finally:
        sys.setrecursionlimit(limit)
    assert same, (data[:200], got if len(repr(got)) < 2000 else "...", want if len(repr(want)) < 2000 else "...")


CASES = [
    # documents and white space
    b"", b" ", b"null", b" null\n", b"nul", b"true", b"false", b"[]", b"{}", b"[1] [2]", b"[1,]", b"{\"a\":1,}", b"true\x00ull]", b"{} \x00 x", b"\x00{}",
    b"{\"a\" 1}", b"{1:2}", b"[", b"{", b"]", b"\x00", b"/* c */ 1",
    # byte order mark
    b"\xef\xbb\xbf{}", b"\xef\xbb\xbf", b"\xef\xbb", b"\xef\xbb\xbe[]",
    # strings
    b'""', b'"abc', b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', b'"\\x"', b'"\\u12"', b'"\\u0000"', b'"\\u00e9\\u20AC"',
    b'"\\ud83d\\ude00"', b'"\\ud83d"', b'"\\ude00"', b'"a\x01"', b'"a\x7f"', b'"\xc3\xa9"', b'"\xc3"', b'"\xc0\x80"',
    b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xff"', "\"r\u00e9sum\u00e9 \u2603 \U0001F600\"".encode(),
    # numbers
    b"0", b"-0", b"-0.0", b"01", b"-", b"+1", b".5", b"5.", b"1e", b"1E-2", b"3.7e-08", b"9007199254740993",
    b"18446744073709551615", b"18446744073709551616", b"-9223372036854775808", b"-9223372036854775809",
    b"1e308", b"1e309", b"[1e400]", b"-1e-400", b"4.9e-324", b"1" + b"0" * 400,
    # objects: key order, repeated keys, nesting
    b'{"b":1,"a":2,"B":3,"\xc3\xa9":4,"":5}', b'{"a":1,"a":2}', b'{"a":{"x":1},"a":[2]}',
    b'{"k":1,"b":{"k":1,"k":{"z":0,"y":1}},"k":3}', b'[{"k":1,"k":2},{"k":3,"k":4}]', b'{"\\u0061":1,"a":2}',
    b"[" * 512 + b"]" * 512, b"[" * 513 + b"]" * 513, b"[1,]" + b"[" * 600,
]


@pytest.mark.parametrize("data", CASES, ids=[repr(c[:24]) for c in CASES])
def test_the_direct_path_gives_what_the_value_path_gives(data):
    expect_same(data)


def test_objects_and_numbers_are_the_value_paths_kinds():
    obj = direct(b'{"z":[1,-2,2.5,18446744073709551616],"a":null}')
    assert list(obj) == ["a", "z"]
    assert [type(v) for v in obj["z"]] == [int, int, float, float]
    assert obj["z"][3] == 18446744073709551616.0
    # Every call gives fresh containers.
    assert direct(b"[[]]") is not direct(b"[[]]")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"tru", "EOF while parsing a value at line 1 column 4"),
        (b"[1, tru]", "invalid literal at line 1 column 8"),
        (b"[1e400]", "number out of range at line 1 column 2"),
        (b"[" * 513, "nesting too deep at line 1 column 513"),
        (b'{"a":\n  "x\x01"}', "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 5"),
        # A NUL byte after the value is no end of the text.
        (b'{"a":1}\x00{"b":2}', "trailing characters at line 1 column 8"),
        (b"true\x00", "trailing characters at line 1 column 5"),
    ],
)
def test_refused_texts_carry_the_readers_own_words(data, message):
    for read in (direct, value_path):
        with pytest.raises(ValueError) as e:
            read(data)
        assert str(e.value) == message


def test_refused_texts_quote_nothing_of_the_text():
    # However long the text and whatever token it breaks on, the error is the same few
    # words and a place: nothing of the text (a key it might hold) is copied into it.
    secret = b"sk-live-0123456789abcdef"
    for data in [b'["' + b"a" * (4 << 20), b'{"k":"' + secret + b"\n" + b'"}', b"[" + b"9" * 100_000 + b"]",
                 b'{"' + secret + b'":' + secret + b"}", b'{"k":"' + secret + b'", "x": tru}']:
        for read in (direct, value_path):
            with pytest.raises(ValueError) as e:
                read(data)
            text = str(e.value)
            assert len(text) < 100 and " at line 1 column " in text, text
            assert "sk-live" not in text and "aaaa" not in text and "9999" not in text, text


def test_many_keys_and_many_repeats_in_one_object():
    rng = random.Random(7)
    keys = ["k%d" % rng.randrange(300) for _ in range(2000)]
    text = "{" + ",".join('"%s":%d' % (k, i) for i, k in enumerate(keys)) + "}"
    expect_same(text.encode())
    obj = direct(text.encode())
    assert list(obj) == sorted(set(keys))
    last = {}
    for i, k in enumerate(keys):
        last[k] = i
    assert obj == last


def test_keys_longer_than_the_cache_and_many_distinct_keys():
    long_key = "x" * 100
    text = '{"%s":1,"%s":2,"%s":3}' % (long_key, long_key + "y", long_key)
    expect_same(text.encode())
    many = "[" + ",".join('{"key%d":%d,"k\u00e9%d":"v"}' % (i, i, i) for i in range(5000)) + "]"
    expect_same(many.encode())
    expect_same(many.encode())  # again, with the keys now known


def test_keys_of_every_short_length_and_their_near_twins():
    # For each length up to past the cache's limit, hundreds of keys that differ in two
    # bytes only (at the start, in the middle or at the end): many share a slot of the
    # cache with a twin of their length, and each still reads as itself, whether the cache
    # holds it already or a twin in its place.
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    keys = []
    for n in range(1, 72):
        base = "".join(alphabet[(i * 7) % 26] for i in range(n))
        for at in sorted({0, max(0, n // 2 - 1), max(0, n - 2)}):
            for a in alphabet[:18]:
                for b in alphabet[:18] if at + 1 < n else "-":
                    twin = base[:at] + a + (b if at + 1 < n else "") + base[at + 2:]
                    keys.append(twin[:n])
    keys = list(dict.fromkeys(keys)) + ["", "\u00e9" * 3]
    doc = "[" + ",".join("{" + ",".join('"%s":%d' % (k, i + j) for i, k in enumerate(keys[j:j + 12])) + "}"
                         for j in range(0, len(keys), 12)) + "]"
    for _ in range(2):  # the second time, with the keys in the cache
        expect_same(doc.encode())
    assert [list(o) for o in direct(doc.encode())] == [sorted(o) for o in json.loads(doc)]


def test_damaged_documents_agree():
    seeds = [
        '{"model":"x","t":0.7,"n":[1,-2,3.5e-8,18446744073709551615],"s":"r\\u00e9sum\\u00e9 \u2603 \\"q\\"",'
        '"o":{"a":null,"b":true,"a":false}}'.encode(),
        '["\u00e9\u2603\U0001F600","\\ud83d\\ude00",{"":[[],{}]},-0,0.0,1E+2]'.encode(),
        b'\xef\xbb\xbf {"k" : [ 1 , 2 ] }\n',
    ]
    alphabet = b'"\\{}[],:09-.eu \x01\x80\xc3\xed\xf4\xeftn'
    rng = random.Random(27)
    for seed in seeds:
        for cut in range(len(seed) + 1):
            expect_same(seed[:cut])
        for _ in range(1500):
            text = bytearray(seed)
            for _ in range(rng.randint(1, 3)):
                if not text:
                    break
                at = rng.randrange(len(text))
                op = rng.randrange(3)
                if op == 0:
                    text[at] = alphabet[rng.randrange(len(alphabet))]
                elif op == 1:
                    del text[at]
                else:
                    text.insert(at, alphabet[rng.randrange(len(alphabet))])
            expect_same(bytes(text))


def test_generated_documents_agree():
    rng = random.Random(3)

    def gen(depth):
        kind = rng.randrange(9 if depth < 5 else 6)
        if kind == 0:
            return "null"
        if kind == 1:
            return rng.choice(["true", "false"])
        if kind == 2:
            return str(rng.randrange(-(2**70), 2**70))
        if kind == 3:
            return repr(rng.uniform(-1e6, 1e6) * 10 ** rng.randrange(-320, 300))
        if kind in (4, 5):
            chars = [rng.choice("ab\u00e9\u2603\U0001F600\"\\\n\t/") for _ in range(rng.randrange(12))]
            return json.dumps("".join(chars), ensure_ascii=rng.random() < 0.5)
        if kind == 6:
            return "[" + ",".join(gen(depth + 1) for _ in range(rng.randrange(5))) + "]"
        keys = [rng.choice(["a", "b", "B", "\u00e9", "", "key", "a"]) for _ in range(rng.randrange(6))]
        return "{" + ",".join("%s:%s" % (json.dumps(k), gen(depth + 1)) for k in keys) + "}"

    for _ in range(3000):
        text = gen(0)
        if "inf" in text or "nan" in text:
            continue
        expect_same(text.encode())


def test_the_interpreters_reference_counts_stay_balanced():
    # A refused text after many made objects leaves nothing behind (the objects made so
    # far are released), and a read object holds no extra references.
    text = b'[{"a":"x","b":[1,2,{"c":"y"}]},' * 50 + b"tru"
    gettotal = getattr(sys, "gettotalrefcount", None)
    for _ in range(3):
        with pytest.raises(ValueError):
            direct(text)
    obj = direct(b'{"k":["v"],"j":{"x":1.5}}')
    ref = value_path(b'{"k":["v"],"j":{"x":1.5}}')
    assert sys.getrefcount(obj) == sys.getrefcount(ref)
    assert sys.getrefcount(obj["k"]) == sys.getrefcount(ref["k"])
    assert sys.getrefcount(obj["j"]) == sys.getrefcount(ref["j"])
    assert sys.getrefcount(obj["j"]["x"]) == sys.getrefcount(ref["j"]["x"])
    if gettotal:  # a debug interpreter
        before = gettotal()
        for _ in range(10):
            with pytest.raises(ValueError):
                direct(text)
        assert gettotal() - before < 10


# ---------------------------------------------------------------- judged by the json module
#
# String values with escapes or characters beyond ASCII are decoded straight into code
# points, and the objects of one shape reuse the order found for it: texts as Python's
# json.dumps writes them (every character beyond ASCII escaped, surrogate pairs beyond
# the BMP) and as orjson writes them (UTF-8) read to what json.loads reads, keys sorted.

orjson = None
try:
    import orjson
except ImportError:  # pragma: no cover
    pass


def sorted_like_the_reader(obj):
    if isinstance(obj, dict):
        return {k: sorted_like_the_reader(obj[k]) for k in sorted(obj, key=lambda k: k.encode())}
    if isinstance(obj, list):
        return [sorted_like_the_reader(v) for v in obj]
    return obj


WORDS = ["plain", "r\u00e9sum\u00e9", "\u00ff", "\u03bb\u03cc\u03b3\u03bf\u03c2", "\u6a21\u578b", "\ud55c\uad6d\uc5b4",
         "\U0001F600", "\U00020b9f", "q\"uote", "back\\slash", "tab\t", "nl\n", "\x00\x1f", "\u2028", "/", "\ufeff",
         "\ud7ff\ue000\uffff", "\U0010ffff"]


def judged(obj):
    for text in (json.dumps(obj), json.dumps(obj, ensure_ascii=False)):
        want = shape(sorted_like_the_reader(json.loads(text)))
        assert shape(direct(text.encode())) == want, text[:300]


@pytest.mark.parametrize("word", WORDS, ids=range(len(WORDS)))
def test_each_kind_of_character_reads_as_the_json_module_reads_it(word):
    # Alone, inside ASCII, repeated past the reader's steps, and as a key.
    for text in (word, "a" + word + "z", word * 40, " ".join([word] * 100)):
        judged({"v": text, text: [text]})


def test_texts_of_every_width_and_length():
    r = random.Random(33)
    for _ in range(400):
        n = r.choice([0, 1, 2, 15, 16, 17, 31, 33, 64, 300, 5000])
        text = "".join(r.choice(WORDS + [" ", "abc", "x" * 20]) for _ in range(n // 4 + 1))[:n]
        judged([text, {"k": text}])


def test_objects_of_one_shape_keep_the_order_of_their_keys():
    # One shape many times (the order is found once, then reused), the same keys in other
    # orders, a shape with a repeated key (the last value stays), and shapes beyond the
    # size the order is kept for.
    rows = [{"zeta": i, "alpha": [i], "mid": {"y": 1, "x": 2}, "\u00e9": "e", "B": None} for i in range(50)]
    rows += [{"alpha": 1, "zeta": 2}, {"zeta": 3, "alpha": 4}] * 3
    judged(rows)
    repeated = '[' + ",".join('{"b":%d,"a":%d,"b":%d}' % (i, i + 1, i + 2) for i in range(20)) + ']'
    assert direct(repeated.encode()) == [{"a": i + 1, "b": i + 2} for i in range(20)]
    assert [list(d) for d in direct(repeated.encode())] == [["a", "b"]] * 20
    for n in (15, 16, 17, 40):
        keys = ["k%02d" % (n - i) for i in range(n)]
        row = {k: i for i, k in enumerate(keys)}
        judged([row] * 5)
        got = direct(json.dumps([row, row]).encode())
        assert [list(d) for d in got] == [sorted(keys)] * 2


def test_keys_with_escapes_and_long_keys_in_repeated_shapes():
    long_key = "\u00e9" * 70  # beyond the key cache's length
    rows = [{long_key: i, "\u00e9t\u00e9": i, "a\\u": i, "": i} for i in range(30)]
    judged(rows)


@pytest.mark.skipif(orjson is None, reason="orjson not installed")
def test_texts_written_by_orjson_read_as_orjson_reads_them():
    r = random.Random(34)
    for _ in range(200):
        obj = {r.choice(WORDS): [r.choice(WORDS) * r.randint(1, 30), r.random(), r.randint(-5, 5), None, True]
               for _ in range(r.randint(1, 8))}
        text = orjson.dumps(obj)
        assert shape(direct(text)) == shape(sorted_like_the_reader(orjson.loads(text)))


def test_the_bench_payload_shapes_read_as_the_json_module_reads_them():
    # The shapes of the benchmark: many small objects with escaped text beyond ASCII and
    # full-precision floats, and a model call record of long escaped texts.
    r = random.Random(7)
    objects = [{"name": r.choice(WORDS) + " " + r.choice(WORDS), "score": r.random() * 1e-7, "n": i,
                "tags": [r.choice(WORDS) for _ in range(3)], "ok": i % 2 == 0, "none": None} for i in range(300)]
    judged({"objects": objects, "wide": {"%s_%03d" % (r.choice(WORDS), k): k for k in range(200)}})
    messages = [{"role": "user", "parts": [{"type": "text", "text": " ".join(r.choice(WORDS) for _ in range(60))}]}
                for _ in range(20)]
    judged({"input_messages": messages, "chunks": [{"delta_text": " ".join(r.choice(WORDS) for _ in range(5)),
                                                     "metadata": {"logprob": -r.random()}} for _ in range(300)]})
