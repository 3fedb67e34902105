"""A stand-in DNS server on 127.0.0.1 (UDP), answering from records the test sets.

Importable (`DnsStub()`, a server on a thread) and runnable as a script for the C++
tests: `python3 dns_stub.py CONFIG_JSON` prints "PORT <n>" and serves until its stdin
closes. The configuration (also `DnsStub(config)` and `stub.set(...)`):

  {"records": {"name.example": {"A": ["127.0.0.1"], "AAAA": ["::1"]}},
   "nx_first": {"name.example": 2},   # NXDOMAIN for the first 2 queries of that name
   "silent": ["slow.example"]}         # never answered (a time-out)

Any other name is NXDOMAIN. Names are compared without the final dot and without
regard to case. Every query is logged as (name, type).
"""

import json
import socket
import sys
import threading

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSRecord


def _norm(name):
    return str(name).rstrip(".").lower()


class DnsStub:
    def __init__(self, config=None):
        self.lock = threading.Lock()
        self.records = {}
        self.nx_first = {}
        self.silent = set()
        self.queries = []
        if config:
            self.set(config)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def server(self):
        """The setting ORVEX_TUNNEL_DNS_SERVERS that points at this server."""
        return f"127.0.0.1:{self.port}"

    def set(self, config):
        with self.lock:
            for name, recs in config.get("records", {}).items():
                self.records[_norm(name)] = recs
            for name, n in config.get("nx_first", {}).items():
                self.nx_first[_norm(name)] = n
            for name in config.get("silent", []):
                self.silent.add(_norm(name))

    def queried(self, name=None):
        with self.lock:
            return [q for q in self.queries if name is None or q[0] == _norm(name)]

    def _answer(self, data):
        request = DNSRecord.parse(data)
        q = request.q
        name = _norm(q.qname)
        qtype = QTYPE[q.qtype]
        with self.lock:
            self.queries.append((name, qtype))
            if name in self.silent:
                return None
            reply = request.reply()
            if self.nx_first.get(name, 0) > 0:
                self.nx_first[name] -= 1
                reply.header.rcode = RCODE.NXDOMAIN
                return reply.pack()
            recs = self.records.get(name)
        if recs is None:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply.pack()
        for value in recs.get(qtype, []):
            rdata = A(value) if qtype == "A" else AAAA(value)
            reply.add_answer(RR(q.qname, q.qtype, rdata=rdata, ttl=1))
        return reply.pack()

    def _serve(self):
        while not self.closed:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            try:
                out = self._answer(data)
            except Exception:  # noqa: BLE001 - a malformed query is dropped
                out = None
            if out is not None:
                try:
                    self.sock.sendto(out, peer)
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self.sock.close()


if __name__ == "__main__":
    stub = DnsStub(json.loads(sys.argv[1]) if len(sys.argv) > 1 else None)
    print(f"PORT {stub.port}", flush=True)
    sys.stdin.read()
    stub.close()
