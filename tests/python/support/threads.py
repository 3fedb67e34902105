"""Another Python thread running beside a blocking call: the proof that the call
released the interpreter lock while it waited."""

import contextlib
import threading
import time


@contextlib.contextmanager
def ticking(period=0.001):
    """Counts in another thread (a tick every `period` seconds) while the block runs;
    yields the list of ticks, which grows only while the block lets other threads run.
    How fast it grows depends on the machine: count the ticks around the call, and ask
    for a few ("at least 3"), never for a rate."""
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(period)

    t = threading.Thread(target=count)
    t.start()
    try:
        yield ticks
    finally:
        stop.set()
        t.join()
