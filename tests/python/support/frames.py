"""Where another thread of this process stands, for a test that must act while that
thread is inside a call of the module (send a signal, fork, use the same object) and
must not guess with a sleep how long the thread takes to get there."""

import dis
import sys
import threading
import time

_CALLS = {}


def _call_offsets(code):
    offsets = _CALLS.get(code)
    if offsets is None:
        # (PRECALL: where Python 3.11 makes a call of a function it has specialized.)
        offsets = _CALLS[code] = {i.offset for i in dis.get_instructions(code) if i.opname in ("CALL", "PRECALL")}
    return offsets


def in_call(thread, name):
    """True once `thread` is inside a call of the module made below its function `name`.

    A call of the module has no frame of its own: the thread's top frame then stands at
    a call. And since the thread that asks holds the interpreter lock, the call has let
    it go, which a call of the module does only once it holds its object's lock or waits
    in that lock's queue (or waits for its work)."""
    top = frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_code.co_name != name:
        frame = frame.f_back
    return frame is not None and top.f_lasti in _call_offsets(top.f_code)


def wait_in_call(thread, name, timeout=30.0):
    """Waits until in_call(thread, name); AssertionError after `timeout` seconds.

    `name` is best a function of its own around the one call: with a name further up
    (such as "<module>", or a test function) it also holds while the thread waits in
    some other call below it (the start of a thread, say), or lets the interpreter lock
    go at the end of an earlier call."""
    deadline = time.monotonic() + timeout
    while not in_call(thread, name):
        assert time.monotonic() < deadline, "the thread never got into its call below %s" % name
        time.sleep(0.005)


def act_in_call(thread, name, action):
    """Calls `action()` on a thread of its own once in_call(thread, name): a signal, say,
    for a call of the module to answer while it waits."""
    helper = threading.Thread(target=lambda: (wait_in_call(thread, name), action()), daemon=True)
    helper.start()
    return helper
