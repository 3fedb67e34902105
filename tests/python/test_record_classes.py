"""The bridge's record classes, through the companion test extension: the pattern every
record class shares, and the faces a record class may replace."""

import gc
import weakref

import pytest

t = pytest.importorskip("orvex_ai_testext")


def test_class_properties():
    for cls, name in ((t.Point, "Point"), (t.TrackedPoint, "TrackedPoint"), (t.Word, "Word")):
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__module__ == "builtins"
        assert cls.__text_signature__ == "(**kwargs)"
        assert cls.__doc__ == ""
        assert cls.from_dict.__text_signature__ == "(payload)"
        for method in ("to_dict", "model_dump", "dict"):
            assert getattr(cls, method).__text_signature__ == "($self)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    p = t.Point(x=1)
    q = t.Point(x=1)
    assert p != q and p == p
    assert {p: 1}[p] == 1 and hash(p) != hash(q)
    assert not hasattr(p, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(p)
    assert str(p) == repr(p)


def test_methods_in_order_and_one_entry_for_model_dump_and_dict():
    names = [n for n in t.Point.__dict__ if n in ("from_dict", "to_dict", "model_dump", "dict")]
    assert names == ["from_dict", "to_dict", "model_dump", "dict"]
    p = t.Point(x=2, y=3)
    first, second, third = p.to_dict(), p.model_dump(), p.dict()
    assert first == second == third == {"tags": [], "x": 2, "y": 3}
    assert first is not second and second is not third


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: t.Point(1), "Point.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: t.Point(1, 2), "Point.__new__() takes 0 positional arguments but 2 were given"),
        (lambda: t.Point.from_dict(), "Point.from_dict() missing 1 required positional argument: 'payload'"),
        (lambda: t.Point.from_dict({}, {}), "Point.from_dict() takes 1 positional arguments but 2 were given"),
        (lambda: t.Point.from_dict(other={}), "Point.from_dict() got an unexpected keyword argument 'other'"),
        (lambda: t.Point.from_dict({}, payload={}), "Point.from_dict() got multiple values for argument 'payload'"),
        (lambda: t.Point(x=1).to_dict(1), "Point.to_dict() takes no arguments (1 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_reader_messages_are_bare_value_errors():
    for call, message in [
        (lambda: t.Point(), "missing field `x`"),
        (lambda: t.Point(x="1"), 'invalid type: string "1", expected i64'),
        (lambda: t.Point.from_dict([]), "invalid length 0, expected struct Point with 3 elements"),
        (lambda: t.Point.from_dict(5), "invalid type: integer `5`, expected struct Point"),
        (lambda: t.Point.from_dict("x=1"), 'invalid type: string "x=1", expected struct Point'),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError
        assert e.value.args == (message,)


def test_from_dict_forms_and_independence():
    assert t.Point.from_dict([4, None, ["a"]]).to_dict() == {"tags": ["a"], "x": 4, "y": None}
    assert t.Point.from_dict((4,)).to_dict()["x"] == 4
    original = t.Point(x=1, tags=["a"])
    copy = t.Point.from_dict(original)  # through the instance's to_dict()
    copy.tags = ["b"]
    assert original.tags == ["a"] and copy.tags == ["b"]
    # Called on an instance, from_dict ignores it.
    assert original.from_dict({"x": 9}).x == 9 and original.x == 1
    # A record instance as a keyword value stands for its dict.
    assert t.TrackedPoint(tags=t.Point(x=1).tags).tags == []


def test_attribute_get():
    p = t.Point(x=1)
    assert p.x == 1 and p.y is None and p.tags == []
    tags = p.tags
    tags.append("changed")
    assert p.tags == []
    assert callable(p.to_dict) and p.__class__ is t.Point
    with pytest.raises(AttributeError) as e:
        p.z
    assert e.value.args == ("Point has no attribute 'z'",)
    assert not hasattr(p, "z")
    # A name that is not UTF-8 text fails in the encoder, unchanged.
    with pytest.raises(UnicodeEncodeError):
        getattr(p, "\ud800")


def test_attribute_set():
    p = t.Point(x=1, tags=["a"])
    p.y = 2
    p.tags = ("b", "c")
    assert p.to_dict() == {"tags": ["b", "c"], "x": 1, "y": 2}
    p.y = None
    assert p.y is None
    for name, value, exc, message in [
        ("x", "2", ValueError, 'invalid type: string "2", expected i64'),
        ("x", None, ValueError, "invalid type: null, expected i64"),
        ("tags", [1], ValueError, "invalid type: integer `1`, expected a string"),
        ("z", 1, AttributeError, "Point has no attribute 'z'"),
        ("to_dict", 1, AttributeError, "Point has no attribute 'to_dict'"),
        ("__class__", 1, AttributeError, "Point has no attribute '__class__'"),
    ]:
        with pytest.raises(exc) as e:
            setattr(p, name, value)
        assert e.value.args == (message,)
        assert p.to_dict() == {"tags": ["b", "c"], "x": 1, "y": None}
    # The value is converted before the name is looked at.
    with pytest.raises(ValueError):
        p.z = object()
    for name in ("x", "z", "to_dict"):
        with pytest.raises(AttributeError) as e:
            delattr(p, name)
        assert e.value.args == ("can't delete attribute",)
    assert p.x == 1


def test_borrow_conflicts_during_an_assignment():
    # The assignment holds the object from the value's conversion to its end: code that
    # the conversion runs (a to_dict()) sees the object borrowed.
    p = t.Point(x=1)
    seen = []

    class Touches:
        def __init__(self, touch):
            self.touch = touch

        def to_dict(self):
            try:
                self.touch()
            except RuntimeError as e:
                seen.append(str(e))
            return ["z"]

    def assign():
        p.x = 5

    p.tags = Touches(lambda: p.x)
    p.tags = Touches(lambda: repr(p))
    p.tags = Touches(lambda: p.to_dict())
    p.tags = Touches(assign)
    assert seen == ["Already mutably borrowed"] * 3 + ["Already borrowed"]
    assert p.to_dict() == {"tags": ["z"], "x": 1, "y": None}
    # Afterwards the object is free again.
    p.x = 2
    assert p.x == 2


def test_faces():
    # Keyword arguments converted by the class's own rule; a reader of its own.
    tp = t.TrackedPoint()
    assert tp.x == 100
    # Its own dict, text and extra method; attributes come from its JSON value form.
    assert tp.to_dict() == {"kind": "tracked", "tags": [], "x": 100, "y": None}
    assert tp.model_dump() == tp.dict() == tp.to_dict()
    assert repr(tp) == "TrackedPoint(x=100)"
    assert t.TrackedPoint(x=-3, y=4).norm1() == 7
    with pytest.raises(AttributeError) as e:
        tp.kind
    assert e.value.args == ("TrackedPoint has no attribute 'kind'",)
    # Assignments are read back by the class's own rule, and the old record stays.
    with pytest.raises(ValueError) as e:
        tp.x = 99
    assert e.value.args == ("x may not go back from 100",)
    assert tp.x == 100
    tp.x = 101
    assert tp.x == 101
    # from_dict reads with the reader, not the keyword rule.
    with pytest.raises(ValueError, match="^missing field `x`$"):
        t.TrackedPoint.from_dict({})


def test_a_record_whose_form_is_no_object():
    w = t.Word.from_dict("hello")
    assert repr(w) == 'Word("hello")'
    assert w.to_dict() == "hello"
    for action in (lambda: w.text, lambda: setattr(w, "text", "x")):
        with pytest.raises(AttributeError) as e:
            action()
        assert e.value.args == ("Word does not expose attributes",)
    with pytest.raises(ValueError, match="^invalid type: map, expected a word$"):
        t.Word()


def test_normalizer_order_and_refusals():
    out = t.normalize_point({"tags": ["a"], "x": 1, "extra": 2})
    assert list(out) == ["x", "y", "tags"]
    assert t.normalize_point([1]) == {"x": 1, "y": None, "tags": []}
    with pytest.raises(ValueError, match="^unsupported type Point$"):
        t.normalize_point(t.Point(x=1))
    with pytest.raises(ValueError, match="^JSON number out of range$"):
        t.normalize_point({"x": 2**70})
    with pytest.raises(TypeError) as e:
        t.normalize_point()
    assert str(e.value) == "normalize_point() missing 1 required positional argument: 'payload'"


def test_instances_release_their_records():
    before = len(gc.get_objects())
    for _ in range(1000):
        p = t.Point(x=1, tags=["a" * 100])
        p.tags = ["b"]
        p.to_dict()
    del p
    gc.collect()
    assert len(gc.get_objects()) < before + 100
