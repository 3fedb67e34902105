"""The eighteen tracing record classes and the trace normalisers."""

import datetime
import json
import math

import pytest

import orvex_ai_py as m

# Python name, record name in the readers' texts, number of attributes, array form.
CLASSES = [
    ("TimeRecord", "TimeRecord", 2, True),
    ("SessionMessageContent", "MessageContent", 2, True),
    ("BaseEventFields", "BaseEventFields", 4, True),
    ("LMCAISEvent", "LMCAISEvent", 16, False),
    ("EnvironmentEvent", "EnvironmentEvent", 9, False),
    ("RuntimeEvent", "RuntimeEvent", 5, False),
    ("TracingEvent", None, None, None),
    ("SessionEventMarkovBlanketMessage", "MarkovBlanketMessage", 4, True),
    ("SessionTimeStep", "SessionTimeStep", 8, True),
    ("SessionTrace", "SessionTrace", 6, True),
    ("LLMUsage", "LLMUsage", 11, True),
    ("LLMRequestParams", "LLMRequestParams", 15, True),
    ("LLMContentPart", "LLMContentPart", 14, True),
    ("LLMMessage", "LLMMessage", 5, True),
    ("ToolCallSpec", "ToolCallSpec", 7, True),
    ("ToolCallResult", "ToolCallResult", 9, True),
    ("LLMChunk", "LLMChunk", 8, True),
    ("LLMCallRecord", "LLMCallRecord", 32, True),
]
NAMES = [c[0] for c in CLASSES]


def cls(name):
    return getattr(m, name)


# ---------------------------------------------------------------- the classes as types


def test_registered_in_one_run_in_order():
    at = m.__all__.index("TimeRecord")
    assert m.__all__[at : at + 18] == NAMES
    assert m.__all__[at - 1] == "ArtifactBundle"


@pytest.mark.parametrize("name", NAMES)
def test_type_properties(name):
    c = cls(name)
    assert c.__module__ == "builtins"
    assert c.__name__ == c.__qualname__ == name
    assert c.__text_signature__ == "(**kwargs)"
    assert c.__doc__ in (None, "")
    assert c.from_dict.__text_signature__ == "(payload)"
    assert c.to_dict.__text_signature__ == "($self)"
    assert c.model_dump.__text_signature__ == "($self)"
    assert c.dict.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (c,), {})
    obj = c() if name != "TracingEvent" else c(event_type="runtime")
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(obj)
    assert str(obj) == repr(obj)
    assert repr(obj).startswith(name + "({")


@pytest.mark.parametrize("name,record,count,array", [c for c in CLASSES if c[1]])
def test_every_class_reads_an_empty_call_and_exposes_every_field(name, record, count, array):
    obj = cls(name)()
    d = obj.to_dict()
    assert len(d) == count
    assert list(d) == sorted(d)
    for key, value in d.items():
        assert getattr(obj, key) == value or (isinstance(value, float) and math.isnan(value))
    # Readers name the record, not the Python class.
    with pytest.raises(ValueError) as e:
        cls(name).from_dict(5)
    assert str(e.value) == "invalid type: integer `5`, expected struct %s" % record
    if array:
        assert cls(name).from_dict([]).to_dict().keys() == d.keys()
    else:
        with pytest.raises(ValueError) as e:
            cls(name).from_dict([])
        assert str(e.value) == "invalid type: sequence, expected struct %s" % record


def test_argument_errors():
    with pytest.raises(TypeError) as e:
        m.SessionTrace(1)
    assert str(e.value) == "SessionTrace.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        m.SessionTrace(1, 2)
    assert str(e.value) == "SessionTrace.__new__() takes 0 positional arguments but 2 were given"
    with pytest.raises(TypeError) as e:
        m.SessionTrace.from_dict()
    assert str(e.value) == "SessionTrace.from_dict() missing 1 required positional argument: 'payload'"
    with pytest.raises(TypeError) as e:
        m.SessionTrace.from_dict({}, {})
    assert str(e.value) == "SessionTrace.from_dict() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as e:
        m.SessionTrace.from_dict(nope={})
    assert str(e.value) == "SessionTrace.from_dict() got an unexpected keyword argument 'nope'"
    with pytest.raises(TypeError) as e:
        m.SessionTrace.from_dict({}, payload={})
    assert str(e.value) == "SessionTrace.from_dict() got multiple values for argument 'payload'"
    assert m.SessionTrace.from_dict(payload={"session_id": "k"}).session_id == "k"


def test_reader_texts_reach_python():
    cases = [
        (m.TracingEvent, {}, "missing field `event_type`"),
        (m.TracingEvent, {"event_type": "CAIS"}, "unknown variant `CAIS`, expected one of `cais`, `environment`, `runtime`"),
        (m.TracingEvent, {"event_type": None}, "invalid type: null, expected variant identifier"),
        (m.TracingEvent, {"event_type": "runtime", "actions": [1.5]}, "invalid type: floating point `1.5`, expected i32"),
        (m.SessionTrace, {"created_at": None}, "invalid type: null, expected an RFC 3339 formatted date and time string"),
        (m.SessionTrace, {"created_at": "2024-01-02T03:04:05"}, "premature end of input"),
        (m.SessionTimeStep, {"step_index": 2147483648}, "invalid value: integer `2147483648`, expected i32"),
        (m.LLMCallRecord, {"request_params": None}, "invalid type: null, expected struct LLMRequestParams"),
        (m.LLMCallRecord, {"tool_results": None}, "invalid type: null, expected a sequence"),
        (m.LLMUsage, {"input_tokens": 10.0}, "invalid type: floating point `10.0`, expected i32"),
        (m.EnvironmentEvent, {"terminated": 1}, "invalid type: integer `1`, expected a boolean"),
        (m.LMCAISEvent, {"system_instance_id": 7, "total_tokens": True}, "invalid type: boolean `true`, expected i32"),
        (m.RuntimeEvent, {"time_record": [1, 2, 3]}, "invalid length 3, expected 2 elements in sequence"),
        (m.BaseEventFields, {"time_record": [1, 2, 3]}, "invalid length 3, expected fewer elements in array"),
    ]
    for c, payload, text in cases:
        with pytest.raises(ValueError) as e:
            c(**payload)
        assert str(e.value) == text, (c, payload)
        with pytest.raises(ValueError) as e:
            c.from_dict(payload)
        assert str(e.value) == text, (c, payload)


def test_exports_and_repr():
    t = m.SessionTrace(session_id="s", created_at="2024-05-01T12:00:00+02:00", metadata={"b": 1, "a": 2})
    d = t.to_dict()
    assert list(d) == ["created_at", "event_history", "markov_blanket_message_history", "metadata", "session_id",
                       "session_time_steps"]
    assert list(d["metadata"]) == ["a", "b"]
    assert d["created_at"] == "2024-05-01T10:00:00Z"
    assert repr(t) == ('SessionTrace({"session_id":"s","created_at":"2024-05-01T10:00:00Z","session_time_steps":[],'
                       '"event_history":[],"markov_blanket_message_history":[],"metadata":{"a":2,"b":1}})')
    assert t.model_dump() == t.dict() == d
    d2 = t.to_dict()
    assert d2 is not d
    d2["session_id"] = "changed"
    assert t.session_id == "s"
    # Identity comparison only.
    assert m.SessionTrace(session_id="s") != m.SessionTrace(session_id="s")
    assert repr(m.SessionMessageContent(text="x")) == 'SessionMessageContent({"text":"x","json_payload":null})'
    assert repr(m.SessionEventMarkovBlanketMessage()).startswith('SessionEventMarkovBlanketMessage({"content":')
    ev = m.TracingEvent(event_type="runtime", actions=[1, -2])
    assert ev.to_dict()["event_type"] == "runtime"
    assert repr(ev) == ('TracingEvent({"event_type":"runtime","system_instance_id":"","time_record":'
                        '{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"actions":[1,-2]})')


def test_from_dict_of_an_instance_is_an_independent_copy():
    a = m.LLMMessage(role="user", parts=[{"type": "text", "text": "hi"}])
    b = m.LLMMessage.from_dict(a)
    assert b is not a and b.to_dict() == a.to_dict()
    b.role = "assistant"
    assert a.role == "user"
    # Nested instances as keyword arguments: their dict form.
    call = m.LLMCallRecord(input_messages=[a], usage=m.LLMUsage(input_tokens=3))
    assert call.input_messages[0]["parts"][0]["text"] == "hi"
    assert call.usage["input_tokens"] == 3


def test_bytes_are_base64_text_on_both_paths():
    kw = m.SessionMessageContent(text=b"hi", json_payload=bytearray(b"\x00\xff"))
    fd = m.SessionMessageContent.from_dict({"text": b"hi", "json_payload": bytearray(b"\x00\xff")})
    assert kw.to_dict() == fd.to_dict() == {"json_payload": "AP8=", "text": "aGk="}
    # Nested too.
    assert m.LLMMessage(metadata={"raw": b"abc"}).metadata == {"raw": "YWJj"}


def test_non_finite_floats():
    nan = float("nan")
    ev = m.EnvironmentEvent(reward=nan)
    assert ev.to_dict()["reward"] is None
    assert '"reward":null' in repr(ev)
    assert ev.reward is None
    # What the writers gave reads back: the text, the dict, an assignment.
    again = m.EnvironmentEvent.from_dict(ev.to_dict())
    assert again.reward is None
    ev.terminated = True
    assert ev.terminated is True
    assert m.TimeRecord(event_time=float("inf")).event_time is None
    # The Python dict of the normalisers keeps the float itself.
    d = m.normalize_trace({"event_history": [{"event_type": "environment", "reward": nan,
                                              "time_record": {"event_time": float("-inf")}}]})
    assert math.isnan(d["event_history"][0]["reward"])
    # (the value bridge takes every non-finite float in as null, so -inf arrives as NaN)
    assert math.isnan(d["event_history"][0]["time_record"]["event_time"])
    # An optional float given as NaN is absent.
    r = m.normalize_llm_call_record({"request_params": {"temperature": nan}})
    assert r["request_params"]["temperature"] is None


# ---------------------------------------------------------------- attribute access


def test_attribute_reads():
    t = m.SessionTrace(session_id="s", session_time_steps=[{"step_id": "a"}])
    assert t.session_id == "s"
    assert isinstance(t.created_at, str) and t.created_at.endswith("Z")
    steps = t.session_time_steps
    assert isinstance(steps, list) and steps[0]["step_id"] == "a"
    steps.append({"step_id": "b"})
    assert len(t.session_time_steps) == 1
    assert m.LLMCallRecord().usage is None
    with pytest.raises(AttributeError) as e:
        t.nope
    assert str(e.value) == "SessionTrace has no attribute 'nope'"
    assert not hasattr(t, "nope")
    with pytest.raises(AttributeError) as e:
        m.SessionMessageContent().nope
    assert str(e.value) == "SessionMessageContent has no attribute 'nope'"
    assert callable(t.to_dict)
    assert m.BaseEventFields().time_record == {"event_time": 0.0, "message_time": None}


def test_attribute_assignment():
    t = m.SessionTrace(session_id="s")
    before = t.to_dict()
    t.event_history = [{"event_type": "runtime", "actions": [3]}]
    assert t.event_history[0]["actions"] == [3]
    with pytest.raises(ValueError) as e:
        t.event_history = "not a list"
    assert str(e.value) == 'invalid type: string "not a list", expected a sequence'
    assert t.event_history[0]["actions"] == [3]
    with pytest.raises(AttributeError) as e:
        t.nope = 1
    assert str(e.value) == "SessionTrace has no attribute 'nope'"
    with pytest.raises(AttributeError) as e:
        t.to_dict = 1
    assert str(e.value) == "SessionTrace has no attribute 'to_dict'"
    for name in ("session_id", "nope"):
        with pytest.raises(AttributeError) as e:
            delattr(t, name)
        assert str(e.value) == "can't delete attribute"
    # A value that cannot be converted fails as the conversion does, for any name.
    with pytest.raises(ValueError):
        t.nope = object()
    # Assigning what was read changes nothing.
    snapshot = t.to_dict()
    t.metadata = t.metadata
    t.created_at = t.created_at
    assert t.to_dict() == snapshot
    assert before["session_id"] == t.session_id

    call = m.LLMCallRecord()
    call.usage = m.LLMUsage(input_tokens=5)
    assert call.usage["input_tokens"] == 5
    base = m.BaseEventFields()
    tr = m.TimeRecord(event_time=2.5)
    base.time_record = tr
    tr.event_time = 9.0
    assert base.time_record["event_time"] == 2.5
    step = m.SessionTimeStep(step_id="x")
    step.turn_number = 3
    assert step.turn_number == 3
    step.completed_at = datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone.utc)
    assert step.completed_at == "2024-01-01T12:00:00Z"


def test_tracing_event_attributes_follow_its_kind():
    ev = m.TracingEvent(event_type="runtime", actions=[1])
    assert ev.event_type == "runtime"
    assert ev.actions == [1]
    with pytest.raises(AttributeError) as e:
        ev.model_name
    assert str(e.value) == "TracingEvent has no attribute 'model_name'"
    with pytest.raises(AttributeError):
        m.LMCAISEvent().event_type
    # A change of kind that drops nothing is made.
    quiet = m.TracingEvent(event_type="cais", metadata={"k": 1})
    quiet.event_type = "environment"
    assert quiet.event_type == "environment"
    assert quiet.metadata == {"k": 1}
    assert quiet.reward == 0.0
    # A change that would drop a field with content fails and keeps the event.
    with pytest.raises(ValueError) as e:
        ev.event_type = "cais"
    assert str(e.value) == "cannot change event_type to `cais`: field `actions` would be lost"
    assert ev.event_type == "runtime" and ev.actions == [1]
    ev.actions = []
    ev.event_type = "cais"
    assert ev.model_name == ""
    with pytest.raises(ValueError) as e:
        ev.event_type = "Runtime"
    assert str(e.value) == "unknown variant `Runtime`, expected one of `cais`, `environment`, `runtime`"
    lm = m.TracingEvent(event_type="cais", model_name="gpt", system_state_before={"a": 1})
    with pytest.raises(ValueError) as e:
        lm.event_type = "environment"
    assert str(e.value) == "cannot change event_type to `environment`: field `model_name` would be lost"
    lm.model_name = ""
    lm.event_type = "environment"
    assert lm.system_state_before == {"a": 1}  # both kinds hold it


# ---------------------------------------------------------------- normalisers


def test_normalize_trace():
    d = m.normalize_trace({})
    assert list(d) == ["session_id", "created_at", "session_time_steps", "event_history",
                       "markov_blanket_message_history", "metadata"]
    assert d["session_id"] == "" and d["created_at"].endswith("Z")
    full = m.normalize_trace({
        "session_id": "s",
        "unknown": 1,
        "metadata": {"z": 1, "a": {"y": 2, "b": 3}},
        "session_time_steps": [{"step_id": "a", "events": [{"event_type": "cais", "call_records": [{}]}]}],
    })
    assert "unknown" not in full
    assert full["metadata"] == {"z": 1, "a": {"y": 2, "b": 3}}
    step = full["session_time_steps"][0]
    assert list(step) == ["step_id", "step_index", "timestamp", "turn_number", "events", "markov_blanket_messages",
                          "step_metadata", "completed_at"]
    event = step["events"][0]
    assert list(event)[:5] == ["event_type", "system_instance_id", "time_record", "metadata", "event_metadata"]
    assert list(event["call_records"][0])[:3] == ["call_id", "api_type", "provider"]
    assert m.normalize_trace(full) == full
    assert m.normalize_trace(["s"])["session_id"] == "s"
    for bad in ("x", 5):
        with pytest.raises(ValueError):
            m.normalize_trace(bad)
    with pytest.raises(ValueError) as e:
        m.normalize_trace(m.SessionTrace())
    assert "SessionTrace" in str(e.value)
    with pytest.raises(ValueError):
        m.normalize_trace({"metadata": {"when": datetime.datetime(2024, 1, 1)}})
    # The dict form reads back into the class.
    assert m.SessionTrace.from_dict(full).to_dict() == m.SessionTrace(**full).to_dict()


def test_normalize_llm_call_record():
    d = m.normalize_llm_call_record({"call_id": "c", "request_params": {"temperature": 1, "raw_params": {"b": 1}}})
    assert len(d) == 32
    assert list(d)[:4] == ["call_id", "api_type", "provider", "model_name"]
    assert list(d)[-1] == "redactions"
    assert list(d["request_params"])[0] == "temperature"
    assert d["request_params"]["temperature"] == 1.0 and isinstance(d["request_params"]["temperature"], float)
    assert d["input_messages"] == [] and d["chunks"] is None
    with pytest.raises(ValueError) as e:
        m.normalize_llm_call_record({"latency_ms": 1.5})
    assert str(e.value) == "invalid type: floating point `1.5`, expected i32"
    with pytest.raises(TypeError):
        m.normalize_llm_call_record()
    with pytest.raises(TypeError):
        m.normalize_llm_call_record({}, {})


def test_serialize_trace_for_http():
    assert m.serialize_trace_for_http({"b": 1, "a": [1, {"d": None, "c": 2.0}]}) == '{"a":[1,{"c":2.0,"d":null}],"b":1}'
    t = m.SessionTrace(session_id="s", created_at="2024-01-01T00:00:00Z")
    text = m.serialize_trace_for_http(t)
    assert json.loads(text) == t.to_dict()
    assert text.startswith('{"created_at":')
    when = datetime.datetime(2024, 1, 2, 3, 4, 5)
    assert m.serialize_trace_for_http({"t": when}) == '{"t":"2024-01-02T03:04:05"}'
    # Not read as a trace: nothing added or dropped.
    assert m.serialize_trace_for_http({"anything": 1}) == '{"anything":1}'
