"""The base of every HTTP stand-in the tests run on 127.0.0.1.

`StandInHandler` answers in HTTP/1.1 (connections kept alive), sends each write at once
and logs nothing; `StandInServer` serves each connection on a daemon thread, so that a
client left open never holds the interpreter at exit; `serve(server)` runs the server on
a daemon thread of its own and gives that thread back.

A stand-in subclasses them and keeps its own extras (a larger listen queue, address
reuse, a quiet `handle_error`, a short poll interval where it shuts down often).
"""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StandInHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body are written separately: without TCP_NODELAY the body waits for
    # the client's delayed acknowledgement (about 40 ms on Linux) on a kept-alive
    # connection.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


class StandInServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, port=0, host="127.0.0.1"):
        super().__init__((host, port), handler)


def serve(server, poll_interval=0.5, name=None):
    """Runs `server.serve_forever` on a daemon thread; `server.shutdown()` ends it."""
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": poll_interval},
                              name=name, daemon=True)
    thread.start()
    return thread
