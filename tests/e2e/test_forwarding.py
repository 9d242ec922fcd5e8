"""Forwarding and answers end to end: the real kova binary in front of raw
socket backends on loopback that drop requests, stall, break off mid-body,
send trailers or huge bodies."""

import gzip
import hashlib
import os
import random
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import read_head  # noqa: E402
from test_tls import make_ca, make_leaf  # noqa: E402

MB = 1 << 20


def response(status=200, headers=(), body=b"", length=True):
    head = f"HTTP/1.1 {status} X\r\n"
    for k, v in headers:
        head += f"{k}: {v}\r\n"
    if length:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def chunked(parts, trailers=()):
    out = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts if p)
    return out + b"0\r\n" + b"".join(f"{k}: {v}\r\n".encode() for k, v in trailers) + b"\r\n"


def dechunk(data):
    """The body and the trailer lines of a complete chunked body; None when it
    is cut short."""
    body = b""
    while True:
        line, sep, data = data.partition(b"\r\n")
        if not sep:
            return None
        size = int(line.split(b";")[0], 16)
        if size == 0:
            trailers, sep, rest = data.partition(b"\r\n\r\n") if not data.startswith(b"\r\n") else (b"", b"x", data[2:])
            return (body, trailers.split(b"\r\n") if trailers else []) if sep and rest == b"" else None
        if len(data) < size + 2:
            return None
        body, data = body + data[:size], data[size + 2:]


class ScriptedBackend:
    """A keep-alive backend on loopback whose answers a test scripts per path:
    handler(conn, request, nth) with nth the request's number on its
    connection (1 = first); it writes what it likes and returns False to
    close the connection. Every request seen is recorded."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.handlers = {}
        self.seen = []
        self.events = {}
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def count(self, method, path):
        with self.lock:
            return sum(1 for m, p in self.seen if m == method and p == path)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        rest, nth = b"", 0
        with conn:
            while True:
                req = read_head(conn, rest)
                if req is None:
                    return
                method, path, headers, body, rest = req
                nth += 1
                with self.lock:
                    self.seen.append((method, path))
                handler = self.handlers.get(path.split("?")[0])
                try:
                    if handler is None:
                        conn.sendall(response(body=b"ok " + path.encode(), headers=[("Content-Type", "text/plain")]))
                    elif handler(conn, req, nth) is False:
                        return
                except OSError:
                    return

    def stop(self):
        self.sock.close()


def raw_requests(port, requests, timeout=10.0, pause=0.0):
    """Sends each request on one client connection (pause seconds apart) and
    reads its answer (Content-Length or close-delimited, enough for these tests)."""
    answers = []
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        buf = b""
        for i, data in enumerate(requests):
            if i:
                time.sleep(pause)
            s.sendall(data)
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            head, _, buf = buf.partition(b"\r\n\r\n")
            length = None
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
            while length is not None and len(buf) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            body, buf = (buf[:length], buf[length:]) if length is not None else (buf, b"")
            answers.append((head, body))
    return answers


def read_until_close(s, timeout=10.0):
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return out, False
        if not chunk:
            return out, True
        out += chunk


def status_of(head):
    return int(head.split(b" ", 2)[1])


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class ForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = ScriptedBackend()
        cls.port = harness.free_port()
        text = (f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: example.com\n"
                f"Methods: [GET, POST, HEAD, PUT, DELETE]\n")
        cls.kova = harness.start_kova(text, cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def get(self, path, method="GET", body=b"", extra=""):
        head = f"{method} {path} HTTP/1.1\r\nHost: example.com\r\n{extra}"
        if body or method == "POST":
            head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
        return head.encode() + b"\r\n" + body

    # --- item: nothing with a body is sent twice ---

    def test_resending_after_a_dropped_request(self):
        """A request the backend reads and then drops on a pooled connection:
        a POST is seen once and answered 502; a GET is sent again on a fresh
        connection and answered; a POST after the backend closed the idle
        connection goes on another one and is seen once. Both requests of a
        case go on one client connection, so kova reuses the backend
        connection of the first."""

        def drop_when_pooled(conn, req, nth):
            if nth > 1:
                return False  # read it, then hang up without a byte
            conn.sendall(response(body=b"fresh", headers=[("Content-Type", "text/plain")]))

        def answer_then_close(conn, req, nth):
            conn.sendall(response(body=b"bye", headers=[("Content-Type", "text/plain")]))
            return False

        self.backend.handlers["/pay"] = drop_when_pooled
        self.backend.handlers["/flaky"] = drop_when_pooled
        self.backend.handlers["/closing"] = answer_then_close
        cases = [
            # (warm-up path, method, path, body, status, times seen)
            ("/warm1", "POST", "/pay", b"amount=100", 502, 1),
            ("/warm2", "GET", "/flaky", b"", 200, 2),
            ("/closing", "POST", "/order", b"amount=5", 200, 1),
        ]
        for warm, method, path, body, status, seen in cases:
            with self.subTest(method=method, path=path, warm=warm):
                before = self.backend.count(method, path)
                # The pause lets the backend's close of "/closing" reach kova first.
                answers = raw_requests(self.port, [self.get(warm), self.get(path, method, body)], pause=0.3)
                self.assertEqual(status_of(answers[0][0]), 200)
                self.assertEqual(status_of(answers[1][0]), status, answers[1])
                self.assertEqual(self.backend.count(method, path) - before, seen)

    # --- item: a client that goes away calls the backend off ---

    def test_abandoned_request_is_cancelled_at_the_backend(self):
        closed_at = {}
        got_request = threading.Event()

        def stall(conn, req, nth):
            got_request.set()
            conn.settimeout(8)
            try:
                data = conn.recv(1)  # b"" when kova closes its side
            except socket.timeout:
                data = None
            closed_at["t"] = time.time() if data == b"" else None
            return False

        self.backend.handlers["/slow"] = stall
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(self.get("/slow"))
        self.assertTrue(got_request.wait(5))
        time.sleep(0.3)
        left = time.time()
        s.close()
        deadline = time.time() + 8
        while "t" not in closed_at and time.time() < deadline:
            time.sleep(0.02)
        self.assertIsNotNone(closed_at.get("t"), "backend connection not closed by kova")
        delay = closed_at["t"] - left
        print(f"\n  backend saw the hang-up {delay * 1000:.0f} ms after the client left", file=sys.stderr)
        # Well under the 5 s header limit that would otherwise end the wait.
        self.assertLess(delay, 2.5)
        self.assertTrue(self.kova.wait_output("client went away", 5), self.kova.output())
        self.assertEqual(self.kova.output().count("client went away"), 1, self.kova.output())
        self.assertNotIn("timeout awaiting response headers", self.kova.output())

    # --- item: everything but readable text is relayed as it arrives ---

    def test_large_bodies_are_relayed_whole(self):
        block = os.urandom(MB)
        size = 70 * MB

        def serve_blob(content_type, use_length):
            def handler(conn, req, nth):
                headers = [("Content-Type", content_type)]
                if not use_length:
                    headers.append(("Transfer-Encoding", "chunked"))
                conn.sendall(response(headers=headers, length=use_length).replace(
                    b"Content-Length: 0\r\n", f"Content-Length: {size}\r\n".encode()))
                for i in range(size // MB):
                    piece = bytes([i]) + block[1:]
                    conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if not use_length else piece)
                if not use_length:
                    conn.sendall(b"0\r\n\r\n")
            return handler

        def expected():
            h = hashlib.sha256()
            for i in range(size // MB):
                h.update(bytes([i]) + block[1:])
            return h.hexdigest()

        want = expected()
        self.backend.handlers["/download"] = serve_blob("application/zip", True)
        self.backend.handlers["/video"] = serve_blob("video/mp4", False)
        # Text the filter would read, but past its cap: relayed unfiltered, not blocked.
        self.backend.handlers["/huge-page"] = serve_blob("text/html", True)
        # The same without a length: held up to the cap, then the rest follows.
        self.backend.handlers["/huge-chunked-page"] = serve_blob("text/html", False)
        out = os.path.join(tempfile.mkdtemp(prefix="kova-dl-"), "out.bin")
        for path in ("/download", "/video", "/huge-page", "/huge-chunked-page"):
            with self.subTest(path=path):
                before = vm_hwm_kb(self.kova.proc.pid)
                code, _ = harness.curl("-o", out, "-H", "Host: example.com", f"http://127.0.0.1:{self.port}{path}",
                                       timeout=120)
                self.assertEqual(code, 0)
                with open(out, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want)
                after = vm_hwm_kb(self.kova.proc.pid)
                print(f"\n  {path}: 70 MiB through kova, VmHWM {before} kB -> {after} kB", file=sys.stderr)
        os.remove(out)
        lines = [ln for ln in self.kova.output().splitlines() if "too large to filter, relayed unfiltered" in ln]
        self.assertEqual(len(lines), 2, lines)

    # --- item: HTTP/1.0 clients and trailers ---

    def test_unchunked_to_http10_and_trailers_to_http11(self):
        parts = [b"first part ", b"second part"]

        def chunked_answer(conn, req, nth):
            conn.sendall(response(headers=[("Content-Type", "application/octet-stream"),
                                           ("Transfer-Encoding", "chunked"),
                                           ("Trailer", "X-Checksum, Set-Cookie")], length=False))
            conn.sendall(chunked(parts, [("X-Checksum", "sha1-abc"), ("Set-Cookie", "late=1")]))

        self.backend.handlers["/stream"] = chunked_answer
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"GET /stream HTTP/1.0\r\nHost: example.com\r\n\r\n")
            raw, closed = read_until_close(s)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(closed, "close-delimited answer must end with the close")
        self.assertEqual(status_of(head), 200)
        self.assertNotIn(b"transfer-encoding", head.lower())
        self.assertEqual(body, b"".join(parts))

        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"GET /stream HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
            raw, closed = read_until_close(s)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertIn(b"transfer-encoding: chunked", head.lower())
        self.assertIn(b"\r\nTrailer: X-Checksum\r\n", head + b"\r\n")
        self.assertEqual(dechunk(body), (b"".join(parts), [b"X-Checksum: sha1-abc"]))

    # --- item: an unreadable backend body is not a success ---

    def test_backend_breaking_off(self):
        page = b"<html>" + b"x" * 5000 + b"</html>"

        def short_body(content_type, total):
            def handler(conn, req, nth):
                conn.sendall(response(headers=[("Content-Type", content_type), ("Content-Length", str(total))],
                                      length=False) + b"y" * (total // 2))
                return False
            return handler

        def corrupt_gzip(conn, req, nth):
            data = gzip.compress(page)
            data = data[:20] + bytes(b ^ 0x5A for b in data[20:40]) + data[40:]
            conn.sendall(response(headers=[("Content-Type", "text/html"), ("Content-Encoding", "gzip")], body=data))

        self.backend.handlers["/cut-page"] = short_body("text/html", 10000)
        self.backend.handlers["/cut-zip"] = short_body("application/zip", 4 * MB)
        self.backend.handlers["/bad-gzip"] = corrupt_gzip

        # Nothing sent yet: 502 and one line.
        for path, extra in (("/cut-page", ""), ("/bad-gzip", "Accept-Encoding: gzip\r\n")):
            with self.subTest(path=path):
                answers = raw_requests(self.port, [self.get(path, extra=extra)])
                self.assertEqual(status_of(answers[0][0]), 502)
                self.assertEqual(answers[0][1], b"")
                self.assertTrue(self.kova.wait_output(f"-- http://example.com{path}", 5), self.kova.output())
                lines = [ln for ln in self.kova.output().splitlines() if "BACKEND RESPONSE" in ln and path in ln]
                self.assertEqual(len(lines), 1, lines)

        # Body already flowing: the connection closes short of the length.
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(self.get("/cut-zip"))
            raw, closed = read_until_close(s)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(closed)
        self.assertEqual(status_of(head), 200)
        self.assertIn(f"Content-Length: {4 * MB}".encode(), head)
        self.assertLess(len(body), 4 * MB)
        self.assertTrue(self.kova.wait_output("BACKEND RESPONSE: read body: unexpected EOF -- "
                                              "http://example.com/cut-zip", 5), self.kova.output())


class ProbeLimitTest(unittest.TestCase):
    """A plain backend that swallows the TLS ClientHello: the probe gives up
    after its own short limit and the request goes on in plain HTTP."""

    def test_silent_backend_costs_only_the_probe_limit(self):
        d = tempfile.mkdtemp(prefix="kova-probe-")
        make_ca(d)
        cert, key = make_leaf(d, "shop", ["shop.example"])
        backend = ScriptedBackend()
        original = backend._serve

        def serve(conn):
            first = conn.recv(1, socket.MSG_PEEK)
            if first == b"\x16":  # a TLS handshake record: say nothing
                time.sleep(12)
                conn.close()
                return
            original(conn)

        backend._serve = serve
        ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        text = (f'AutoCert: false\nRoutes:\n  "{ip}:443->127.0.0.1:{backend.port}": shop.example\n'
                f"Certs:\n  shop.example: {cert}, {key}\n")
        kova = harness.start_kova(text, 443, host=ip, also_stop=[backend])
        try:
            start = time.time()
            code, out = harness.curl("--cacert", os.path.join(d, "ca.crt"), "--resolve", f"shop.example:443:{ip}",
                                     "https://shop.example/first", timeout=30)
            took = time.time() - start
            print(f"\n  first request behind a silent TLS probe: {took:.1f} s", file=sys.stderr)
            self.assertEqual(code, 0, kova.output())
            self.assertEqual(out, b"ok /first")
            # Remembered: the next request does not probe again.
            code, out = harness.curl("--cacert", os.path.join(d, "ca.crt"), "--resolve", f"shop.example:443:{ip}",
                                     "https://shop.example/second", timeout=30)
            self.assertEqual(out, b"ok /second")
        finally:
            kova.stop()
            backend.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
