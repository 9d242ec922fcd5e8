"""Streamed answers end to end: a backend that sends events one at a time,
each only after the client has seen the one before. An answer that the
proxy held back (to fill a buffer, or to filter it whole) would stall
there. Arrival times are taken against the backend's send times."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import read_head  # noqa: E402
from test_answers import HOST, config  # noqa: E402

EVENTS = 6
# How long the client waits for one event: far past any relay's latency, far
# short of a buffer that waits for 16 KiB or for its whole body.
EVENT_WAIT = 3.0


class LockstepBackend:
    """Answers GET /<case> with the head of that case, then sends event i
    once the client has released it; keeps each event's send time."""

    def __init__(self, cases):
        self.cases = cases
        self.port = harness.free_port()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.lock = threading.Lock()
        self.runs = {}  # case -> (events to release, send times)
        threading.Thread(target=self._accept, daemon=True).start()

    def prepare(self, case):
        gates = [threading.Event() for _ in range(EVENTS)]
        sent = [None] * EVENTS
        with self.lock:
            self.runs[case] = (gates, sent)
        return gates, sent

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            req = read_head(conn, b"")
            if req is None:
                return
            case = req[1].lstrip("/")
            fields, framing = self.cases[case]
            with self.lock:
                gates, sent = self.runs[case]
            head = "HTTP/1.1 200 OK\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields)
            if framing == "chunked":
                head += "Transfer-Encoding: chunked\r\n"
            elif framing == "length":
                head += f"Content-Length: {EVENTS * len(event(0))}\r\n"
            else:
                head += "Connection: close\r\n"
            conn.sendall(head.encode() + b"\r\n")
            for i in range(EVENTS):
                if not gates[i].wait(10):
                    return
                data = event(i)
                sent[i] = time.monotonic()
                conn.sendall(b"%x\r\n%s\r\n" % (len(data), data) if framing == "chunked" else data)
            if framing == "chunked":
                conn.sendall(b"0\r\n\r\n")

    def stop(self):
        self.sock.close()


def event(i):
    return b"data: event-%02d\n\n" % i


# name -> (backend's fields, framing)
CASES = {
    "sse": ([("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")], "chunked"),
    "sse-until-close": ([("Content-Type", "text/event-stream")], "close"),
    "ndjson": ([("Content-Type", "application/x-ndjson")], "chunked"),
    # A page the filter would hold whole, marked by the backend to stream.
    "html-unbuffered": ([("Content-Type", "text/html; charset=utf-8"), ("X-Accel-Buffering", "no")], "chunked"),
    "download-with-length": ([("Content-Type", "application/octet-stream")], "length"),
}


class StreamedAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = LockstepBackend(CASES)
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(config(cls.port, cls.backend.port), cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def stream(self, case, version="1.1", extra=""):
        """Reads the case's answer event by event, releasing each event once
        the one before has arrived; returns (head, delays in seconds)."""
        gates, sent = self.backend.prepare(case)
        delays = []
        with socket.create_connection(("127.0.0.1", self.port), timeout=EVENT_WAIT) as s:
            s.sendall(f"GET /{case} HTTP/{version}\r\nHost: {HOST}\r\n{extra}\r\n".encode())
            raw = b""
            for i in range(EVENTS):
                gates[i].set()
                want = b"event-%02d" % i
                while want not in raw:
                    try:
                        chunk = s.recv(65536)
                    except socket.timeout:
                        self.fail(f"{case}: event {i} did not arrive before the next was sent: {raw[-200:]!r}")
                    self.assertTrue(chunk, f"{case}: closed before event {i}")
                    raw += chunk
                delays.append(time.monotonic() - sent[i])
        head = raw.partition(b"\r\n\r\n")[0].decode("latin-1")
        return head, delays

    def test_each_event_reaches_the_client_before_the_next_is_sent(self):
        for case in CASES:
            with self.subTest(case=case):
                head, delays = self.stream(case)
                self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                self.assertNotIn("x-accel-buffering", head.lower())
                print(f"{case}: median relay delay {sorted(delays)[len(delays) // 2] * 1000:.1f} ms, "
                      f"most {max(delays) * 1000:.1f} ms", file=sys.stderr)

    def test_http10_client_gets_the_stream_until_the_close(self):
        # Even one that asked to keep the connection: the close ends the body.
        head, _ = self.stream("sse", version="1.0", extra="Connection: keep-alive\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertNotIn("transfer-encoding", head.lower())
        self.assertNotIn("keep-alive", head.lower())


if __name__ == "__main__":
    unittest.main()
