"""TaskDatasetSpec and TaskDatasetRegistry: the record class, registration with
loaders, fetching with and without the cache, split checks, seeds, the registry's
one-call-at-a-time rule, and cycles through its loaders and cached objects freed by the
cycle collector."""

import dataclasses
import gc
import json
import threading
import weakref

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import ValidationError

Spec = m.TaskDatasetSpec
Registry = m.TaskDatasetRegistry

I64_MIN, I64_MAX = -2 ** 63, 2 ** 63 - 1
ALL_KEYS = ["id", "name", "version", "splits", "default_split", "cardinality", "description"]


class Loader:
    """Counts its calls and returns a new object for each."""

    def __init__(self, tag="first"):
        self.calls = []
        self.tag = tag

    def __call__(self, spec):
        self.calls.append(spec)
        return {"tag": self.tag, "n": len(self.calls), "spec": spec.to_dict()}


def test_spec_record_class():
    s = Spec(id="d", name="n")
    assert repr(s) == ('TaskDatasetSpec({"id":"d","name":"n","version":null,"splits":[],"default_split":null,'
                       '"cardinality":null,"description":null})')
    assert s.to_dict() == {"cardinality": None, "default_split": None, "description": None, "id": "d", "name": "n",
                           "splits": [], "version": None}
    assert list(s.to_dict()) == sorted(ALL_KEYS)
    assert s.model_dump() == s.dict() == s.to_dict()
    assert s.splits == [] and s.version is None
    assert Spec.from_dict(["d", "n"]).to_dict() == s.to_dict()
    assert Spec.__text_signature__ == "(**kwargs)"

    s.cardinality = 10
    assert s.cardinality == 10
    with pytest.raises(ValueError):
        s.cardinality = "ten"
    assert s.cardinality == 10
    with pytest.raises(AttributeError, match=r"^TaskDatasetSpec has no attribute 'size'$"):
        s.size = 3
    with pytest.raises(AttributeError, match=r"^TaskDatasetSpec has no attribute 'size'$"):
        s.size
    with pytest.raises(AttributeError, match=r"^can't delete attribute$"):
        del s.name

    for kwargs, message in [({"name": "n"}, "missing field `id`"), ({"id": "d"}, "missing field `name`"),
                            ({"id": "d", "name": "n", "splits": None}, "invalid type: null, expected a sequence"),
                            ({"id": "d", "name": "n", "cardinality": 3.0},
                             "invalid type: floating point `3.0`, expected i64")]:
        with pytest.raises(ValueError) as info:
            Spec(**kwargs)
        assert str(info.value) == message
    with pytest.raises(ValueError, match=r"^invalid length 1, expected struct TaskDatasetSpec with 7 elements$"):
        Spec.from_dict(["d"])
    with pytest.raises(ValueError, match=r"^invalid length 8, expected fewer elements in array$"):
        Spec.from_dict(["d", "n", None, [], None, None, None, 1])


def test_register_validates_and_describe_and_list_hand_out_copies():
    r = Registry()
    assert r.list() == []
    with pytest.raises(ValidationError) as info:
        r.register({"id": "d", "name": "n", "splits": ["train"], "default_split": "test"}, Loader())
    assert str(info.value) == "default_split must be one of splits when provided"
    assert r.list() == []
    with pytest.raises(ValueError, match="^Dataset not registered: d$"):
        r.describe("d")

    r.register({"id": "d", "name": "n", "default_split": "anything"}, Loader())  # no splits: any default
    r.register(Spec(id="e", name="E", splits=["a", "b"], default_split="b"), Loader())

    @dataclasses.dataclass
    class Described:
        id: str
        name: str
        cardinality: int

    r.register(Described("f", "F", 5), Loader())
    assert sorted(s.id for s in r.list()) == ["d", "e", "f"]
    described = r.describe("e")
    assert isinstance(described, Spec)
    described.name = "changed"
    assert r.describe("e").name == "E"
    assert r.describe("f").cardinality == 5
    with pytest.raises(TypeError, match="dataset_id"):
        r.describe(5)
    with pytest.raises(TypeError, match="cache"):
        r.register({"id": "g", "name": "G"}, Loader(), cache=1)
    with pytest.raises(ValueError, match="^missing field `name`$"):
        r.register({"id": "g"}, Loader())


def test_get_merges_over_the_registered_spec_and_caches_by_id_version_and_default_split():
    r = Registry()
    loader = Loader()
    r.register({"id": "d", "name": "Dataset", "version": "v1", "splits": ["train", "test"], "default_split": "train",
                "cardinality": 100}, loader)
    first = r.get("d")
    assert r.get("d") is first
    assert len(loader.calls) == 1
    assert isinstance(loader.calls[0], Spec)
    assert first["spec"]["name"] == "Dataset"

    # Empty name and splits and a null version keep the registered values; the key is the same.
    assert r.get({"id": "d", "name": "", "splits": [], "version": None}) is first
    other = r.get({"id": "d", "name": "x", "version": "v2"})
    assert other is not first and other["spec"]["version"] == "v2" and other["spec"]["name"] == "x"
    assert r.get({"id": "d", "name": "y", "version": "v2"}) is other  # the name is not part of the key
    assert len(loader.calls) == 2
    test_split = r.get({"id": "d", "name": "n", "default_split": "test"})
    assert test_split["spec"]["default_split"] == "test" and len(loader.calls) == 3
    # The merged spec is not checked again.
    odd = r.get({"id": "d", "name": "n", "splits": ["only"], "default_split": "elsewhere"})
    assert odd["spec"]["splits"] == ["only"]

    with pytest.raises(ValueError, match="^Dataset not registered: nope$"):
        r.get("nope")
    with pytest.raises(ValueError, match="^missing field `name`$"):
        r.get({"id": "d"})
    with pytest.raises(ValueError, match="^Dataset not registered: nope$"):
        r.get({"id": "nope", "name": "n"})


def test_without_the_cache_every_get_loads():
    r = Registry()
    loader = Loader()
    r.register({"id": "d", "name": "n"}, loader, cache=False)
    a, b = r.get("d"), r.get("d")
    assert a is not b and a == {**b, "n": 1} and len(loader.calls) == 2


def test_registering_again_clears_what_the_earlier_registration_loaded():
    r = Registry()
    old, new = Loader("first"), Loader("second")
    r.register({"id": "d", "name": "n", "version": "v1"}, old)
    r.register({"id": "e", "name": "e"}, old)
    loaded_e = r.get("e")
    assert r.get("d")["tag"] == "first"
    r.register({"id": "d", "name": "n", "version": "v1"}, new)
    assert r.get("d")["tag"] == "second"
    assert r.get("e") is loaded_e  # other ids keep theirs


def test_a_loader_error_passes_unchanged_and_nothing_is_cached():
    r = Registry()
    calls = []

    def loader(spec):
        calls.append(1)
        if len(calls) == 1:
            raise KeyError("not yet")
        return "loaded"

    r.register({"id": "d", "name": "n"}, loader)
    with pytest.raises(KeyError, match="not yet"):
        r.get("d")
    assert r.get("d") == "loaded" and r.get("d") == "loaded"
    assert len(calls) == 2
    r.register({"id": "x", "name": "n"}, "not callable")
    with pytest.raises(TypeError):
        r.get("x")


def test_the_registry_serves_one_call_at_a_time():
    r = Registry()

    def describing_loader(spec):
        return r.describe("d")

    r.register({"id": "d", "name": "n"}, describing_loader)
    with pytest.raises(RuntimeError, match="borrowed"):
        r.get("d")
    assert r.describe("d").id == "d"  # the failed get changed nothing

    # Another thread while a loader runs (the loader waits, with the interpreter free).
    inside, release, seen = threading.Event(), threading.Event(), []

    def slow_loader(spec):
        inside.set()
        release.wait(10)
        return "slow"

    r.register({"id": "s", "name": "n"}, slow_loader)
    t = threading.Thread(target=lambda: seen.append(r.get("s")))
    t.start()
    try:
        assert inside.wait(10)
        for call in (lambda: r.list(), lambda: r.describe("s"), lambda: r.register({"id": "z", "name": "z"}, 1)):
            with pytest.raises(RuntimeError):
                call()
        # The static methods touch no registry.
        assert Registry.normalise_seed(3) == 3
    finally:
        release.set()
        t.join(10)
    assert seen == ["slow"]
    assert sorted(s.id for s in r.list()) == ["d", "s"]


class Rows:
    pass


class App:
    """The common pattern: an object keeps a registry and registers its own method."""

    def __init__(self, loader=None):
        self.registry = Registry()
        self.registry.register({"id": "d", "name": "n"}, loader or self.load)

    def load(self, spec):
        return Rows()


class Loaded:
    def __init__(self, owner):
        self.owner = owner


def cycle_through_loader():
    return App()


def cycle_through_cached_object():
    app = App(loader=lambda spec: Loaded(app))  # the loaded object refers back to the app
    return app


def cycle_through_registry_itself():
    app = App()
    app.registry.register({"id": "self", "name": "n"}, lambda spec: app.registry)
    assert app.registry.get("self") is app.registry
    return app


@pytest.mark.parametrize("make", [cycle_through_loader, cycle_through_cached_object, cycle_through_registry_itself])
def test_a_cycle_through_the_registry_is_freed_by_the_collector(make):
    gc.collect()
    app = make()
    assert gc.is_tracked(app.registry)
    loaded = weakref.ref(app.registry.get("d"))
    # The collector sees what the registry holds: its type, loaders and cached objects.
    held = gc.get_referents(app.registry)
    assert type(app.registry) in held and loaded() in held
    del held
    owner = weakref.ref(app)
    del app
    gc.collect()
    assert owner() is None and loaded() is None


def test_many_apps_with_registries_do_not_pile_up():
    gc.collect()
    before = sum(isinstance(o, App) for o in gc.get_objects())
    refs = []
    for _ in range(200):
        app = App()
        app.registry.get("d")
        refs.append(weakref.ref(app))
        del app
    gc.collect()
    assert [r for r in refs if r() is not None] == []
    assert sum(isinstance(o, App) for o in gc.get_objects()) == before


def test_the_collector_running_inside_a_loader_or_a_finalizer_changes_nothing():
    seen = []

    class Finalized(App):
        def __del__(self):
            seen.append(sorted(s.id for s in self.registry.list()))

    def collecting_loader(spec):
        gc.collect()  # walks the registry while get holds it
        return "loaded"

    r = Registry()
    r.register({"id": "c", "name": "n"}, collecting_loader)
    assert r.get("c") == "loaded" and r.get("c") == "loaded"
    app = Finalized()
    app.registry.get("d")
    owner = weakref.ref(app)
    del app
    gc.collect()
    assert owner() is None
    assert seen == [["d"]]  # the finalizer ran on a whole registry


@pytest.mark.parametrize("spec, split, result", [
    ({"splits": ["train", "test"]}, "test", "test"),
    ({"splits": ["train", "test"]}, "TEST", ValidationError("Unknown split 'TEST' for dataset d")),
    ({"splits": ["train", "test"]}, None, ValidationError("split must be provided for dataset d")),
    ({"splits": ["train", "test"], "default_split": "train"}, None, "train"),
    # A default outside the splits is refused, as register refuses it.
    ({"splits": ["train"], "default_split": "other"}, None,
     ValidationError("default_split must be one of splits when provided")),
    ({"splits": ["train"], "default_split": "other"}, "train", "train"),
    ({}, None, "default"),
    ({"default_split": "dev"}, None, "dev"),
    ({}, "anything", "anything"),
])
def test_ensure_split(spec, split, result):
    given = dict({"id": "d", "name": "n"}, **spec)
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as info:
            Registry.ensure_split(given, split)
        assert str(info.value) == str(result)
    else:
        assert Registry.ensure_split(given, split) == result
        assert Registry.ensure_split(Spec(**given), split=split) == result


def test_ensure_split_arguments():
    with pytest.raises(ValueError, match="^missing field `id`$"):
        Registry.ensure_split({"name": "n"})
    with pytest.raises(TypeError, match="split"):
        Registry.ensure_split({"id": "d", "name": "n"}, 5)
    assert Registry.ensure_split.__text_signature__ == "(spec, split=None)"
    assert Registry.normalise_seed.__text_signature__ == "(seed, cardinality=None)"


@pytest.mark.parametrize("seed, cardinality, result", [
    (-7, 5, 2), (7, 0, 7), (7, -3, 7), (-7, None, 7), (0, None, 0), (12, 12, 0),
    (I64_MAX, None, I64_MAX), (I64_MIN, None, 2 ** 63), (I64_MIN, 10, 8), (I64_MIN, I64_MAX, 1),
])
def test_normalise_seed(seed, cardinality, result):
    assert Registry.normalise_seed(seed, cardinality) == result
    if cardinality and cardinality > 0:
        assert 0 <= Registry.normalise_seed(seed, cardinality) < cardinality


def test_normalise_seed_arguments():
    with pytest.raises(OverflowError):
        Registry.normalise_seed(2 ** 63)
    with pytest.raises(OverflowError):
        Registry.normalise_seed(1, -2 ** 63 - 1)
    with pytest.raises(TypeError, match="seed"):
        Registry.normalise_seed(1.0)
    with pytest.raises(TypeError, match="cardinality"):
        Registry.normalise_seed(1, "5")


def test_registry_signatures():
    assert Registry.__text_signature__ == "()"
    assert Registry.register.__text_signature__ == "($self, spec, loader, cache=True)"
    assert Registry.get.__text_signature__ == "($self, spec)"
    assert Registry.describe.__text_signature__ == "($self, dataset_id)"
    assert Registry.list.__text_signature__ == "($self)"
    assert json.loads(repr(Registry().list()) or "[]") == []
