"""Answers end to end: the real kova binary in front of a scripted raw-socket
backend that misbehaves on purpose (bytes past an answer, a 101 nobody asked
for, huge head fields, ranged bodies) and clients on several loopback
addresses. Each case asserts what the client gets and what the next client
gets after it."""

import os
import socket
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import read_head  # noqa: E402

HOST = "example.com"
KB = 1024
# Client addresses; 127.0.0.4 is on the default ban list.
CLIENTS = [f"127.0.0.{i}" for i in (2, 3, 5, 6, 7, 8, 9, 10)]


def answer(status=200, fields=(), body=b"", reason="X"):
    head = f"HTTP/1.1 {status} {reason}\r\n".encode()
    for k, v in fields:
        head += k.encode() + b": " + (v if isinstance(v, bytes) else v.encode()) + b"\r\n"
    return head + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


def established_to(port):
    """The connections to port on loopback that neither side has closed."""
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[3] == "01" and int(parts[1].split(":")[1], 16) == port:
                n += 1
    return n


class ScriptedBackend:
    """Answers each request with script(backend, conn, index, method, target,
    headers, body), which writes what it likes to conn and returns False to
    close the connection. Keeps the targets each connection carried and the
    number of connections open at once (with count_open)."""

    def __init__(self, script, count_open=False):
        self.script = script
        self.count_open = count_open
        self.port = harness.free_port()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(512)
        self.lock = threading.Lock()
        self.targets = []  # per connection, in order of acceptance
        self.open = 0
        self.most_open = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            # Counted by the kernel: a connection kova closed may not have
            # been noticed by its thread here yet.
            live = established_to(self.port) if self.count_open else 0
            with self.lock:
                index = len(self.targets)
                self.targets.append([])
                self.open += 1
                self.most_open = max(self.most_open, live)
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()

    def _serve(self, conn, index):
        buf = b""
        try:
            with conn:
                conn.settimeout(30)
                while True:
                    req = read_head(conn, buf)
                    if req is None:
                        return
                    method, target, headers, body, buf = req
                    with self.lock:
                        self.targets[index].append(target)
                    if not self.script(self, conn, index, method, target, headers, body):
                        return
        except OSError:
            pass
        finally:
            with self.lock:
                self.open -= 1

    def barrier(self, name, n, timeout=5.0):
        """Holds the caller until n requests have called it with name."""
        with self.lock:
            if not hasattr(self, "barriers"):
                self.barriers = {}
            b = self.barriers.setdefault(name, threading.Barrier(n, timeout=timeout))
        try:
            b.wait()
        except threading.BrokenBarrierError:
            pass

    def connection_of(self, target):
        with self.lock:
            for i, targets in enumerate(self.targets):
                if target in targets:
                    return i
        return None

    def stop(self):
        self.sock.close()


def parse_answers(raw):
    """The answers in raw bytes, in order: (status, fields, body); a body
    without Content-Length runs to the end."""
    out = []
    while raw.startswith(b"HTTP/"):
        head, sep, rest = raw.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.split(b"\r\n")
        status = int(lines[0][9:12])
        fields = []
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            fields.append((k.decode("latin-1").lower(), v.strip()))
        lengths = [int(v) for k, v in fields if k == "content-length"]
        if 100 <= status < 200:
            body, raw = b"", rest
        elif lengths:
            body, raw = rest[:lengths[0]], rest[lengths[0]:]
        else:
            body, raw = rest, b""
        out.append((status, fields, body))
    return out


def exchange(port, data, source="127.0.0.1", timeout=10.0, pause_after=None):
    """Sends data (or the parts of a tuple, pause_after seconds apart) from
    source on a fresh connection and reads until kova closes or the answers
    stop for a moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        parts = data if isinstance(data, tuple) else (data,)
        early = b""
        for i, part in enumerate(parts):
            if i and pause_after:
                s.settimeout(pause_after)
                try:
                    early += s.recv(65536)
                except socket.timeout:
                    pass
            s.sendall(part)
        out = early
        deadline = time.time() + timeout
        s.settimeout(0.5)
        while time.time() < deadline:
            try:
                b = s.recv(1 << 20)
            except socket.timeout:
                if out and parse_answers(out) and parse_answers(out)[-1][0] >= 200:
                    break
                continue
            except ConnectionResetError:
                break
            if not b:
                break
            out += b
        return out, early


def get(port, target, source="127.0.0.1", extra=b"", timeout=10.0):
    req = f"GET {target} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n".encode() + extra + b"\r\n"
    raw, _ = exchange(port, req, source, timeout)
    answers = parse_answers(raw)
    return answers[0] if answers else (0, [], raw)


def field(fields, name):
    return [v for k, v in fields if k == name.lower()]


def config(port, backend_port, extra=""):
    return (f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend_port}: {HOST}\n"
            f"Methods: [GET, POST, HEAD]\n" + extra)


def misbehave(backend, conn, index, method, target, headers, body):
    path, _, query = target.partition("?")
    params = dict(p.partition("=")[::2] for p in query.split("&") if p)
    if path == "/extra":
        # A two-byte answer, then bytes that read as a whole answer of their
        # own, carrying this client's secret.
        ok = answer(200, [("Content-Type", "text/plain")], b"ok")
        forged = answer(200, [("Content-Type", "text/plain")], b"secret-" + params["id"].encode())
        if "burst" in params:
            backend.barrier(params["burst"], int(params["n"]))
        if params.get("late"):
            conn.sendall(ok)
            time.sleep(0.03)
            conn.sendall(forged)
        else:
            conn.sendall(ok + forged)
        return True
    if path == "/switch":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                     b"\x81\x05hello" + answer(200, [("Content-Type", "text/plain")], b"switched-bytes"))
        time.sleep(1)
        return False
    if path == "/ranged":
        leaky = (f"<p>served by 127.0.0.1:{backend.port}</p><address>Apache/2.4.57 (Debian)</address>"
                 "<p>in /var/www/x.php on line 12</p>").encode()
        status = int(params.get("status", "206"))
        fields = [("Content-Type", "text/html; charset=utf-8")]
        if params.get("range", "1") == "1":
            fields.append(("Content-Range", f"bytes 100-{99 + len(leaky)}/5000"))
        conn.sendall(answer(status, fields, leaky))
        return True
    if path == "/big":
        # n fields of size bytes each, named X-Big-i, then a small body.
        n, size = int(params["n"]), int(params["size"])
        name = params.get("name", "X-Big")
        if "namesize" in params:
            name = "X" * int(params["namesize"])
        fields = [(f"{name}-{i}" if n > 1 else name, b"v" * size) for i in range(n)]
        fields.append(("Content-Type", params.get("type", "text/html")))
        if params.get("conn"):
            fields.append(("Connection", name))
        conn.sendall(answer(200, fields, b"<p>big head</p>"))
        return True
    if path == "/form":
        conn.sendall(answer(200, [("Content-Type", "text/plain")], b"got " + body))
        return True
    conn.sendall(answer(200, [("Content-Type", "text/plain")], b"plain " + path.encode()))
    return True


class AnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = ScriptedBackend(misbehave)
        cls.port = harness.free_port()
        # Many loops, as on a large machine: the reused connection is one of
        # the loop's own.
        cls.kova = harness.start_kova(config(cls.port, cls.backend.port, "EventLoops: 15\n"), cls.port,
                                      also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def run_clients(self, targets):
        """GETs every target at once, from eight client addresses; returns
        the answers that carried another client's secret and any other
        answer that was not the backend's "ok"."""
        wrong, other = [], []

        def one(item):
            n, target = item
            status, _, body = get(self.port, target, CLIENTS[n % len(CLIENTS)])
            if body.startswith(b"secret-"):
                wrong.append((target, body))
            elif (status, body) != (200, b"ok"):
                other.append((target, status, body[:100]))

        with ThreadPoolExecutor(max_workers=len(targets)) as pool:
            list(pool.map(one, enumerate(targets)))
        return wrong, other

    def test_bytes_past_an_answer_never_reach_another_client(self):
        # Stray bytes in the same write as the answer, clients without pause:
        # connections are reused as soon as they are free.
        for rnd in range(4):
            with self.subTest("same write", round=rnd):
                self.assertEqual(self.run_clients([f"/extra?id=r{rnd}c{i}" for i in range(40)]), ([], []))
        # Stray bytes that come a moment after the answer. The backend answers
        # a burst only once all of it arrived (no connection serves two of
        # it); the next burst comes once the bytes are there, and would be
        # served on the same idle connections.
        for rnd in range(4):
            with self.subTest("late", round=rnd):
                for half in ("a", "b"):
                    burst = f"{rnd}{half}"
                    targets = [f"/extra?id=b{burst}c{i}&late=1&burst={burst}&n=40" for i in range(40)]
                    self.assertEqual(self.run_clients(targets), ([], []))
                    time.sleep(0.2)

    def test_unasked_switch_is_502_and_the_connection_dies(self):
        # A 101 to a request that asked for no upgrade, and one to a
        # handshake that does not carry its Sec-WebSocket-Accept.
        handshake = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        for extra, logged in ((b"", "switched protocols unasked"), (handshake, "does not answer the handshake")):
            with self.subTest(logged):
                before = self.kova.output().count("BACKEND RESPONSE")
                status, _, body = get(self.port, "/switch", extra=extra)
                self.assertEqual(status, 502)
                self.assertNotIn(b"switched-bytes", body)
                self.assertTrue(self.kova.wait_output(logged))
                self.assertEqual(self.kova.output().count("BACKEND RESPONSE") - before, 1)
        # The next clients, from the same loop or another, get their own answers
        # on other connections.
        for i in range(20):
            status, _, body = get(self.port, f"/afterswitch{i}", CLIENTS[i % 4])
            self.assertEqual((status, body), (200, f"plain /afterswitch{i}".encode()))
            self.assertNotEqual(self.backend.connection_of(f"/afterswitch{i}"),
                                self.backend.connection_of("/switch"))

    def test_http10_client_never_gets_100_continue(self):
        cases = [
            # (name, version, type, body): a form the checks read, and a body streamed to the backend.
            ("form", "1.0", "application/x-www-form-urlencoded", b"a=hello"),
            ("streamed", "1.0", "application/octet-stream", b"x" * (200 * KB)),
            ("form", "1.1", "application/x-www-form-urlencoded", b"a=hello"),
            ("streamed", "1.1", "application/octet-stream", b"x" * (200 * KB)),
        ]
        for name, version, ctype, body in cases:
            with self.subTest(name, version=version):
                head = (f"POST /form HTTP/{version}\r\nHost: {HOST}\r\nExpect: 100-continue\r\n"
                        f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
                raw, early = exchange(self.port, (head, body), pause_after=0.5)
                answers = parse_answers(raw)
                statuses = [a[0] for a in answers]
                if version == "1.0":
                    self.assertEqual(early, b"")
                    self.assertEqual(statuses, [200], raw[:300])
                else:
                    self.assertTrue(early.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), early)
                    self.assertEqual(statuses, [100, 200], raw[:300])
                self.assertEqual(answers[-1][2], b"got " + body)

    def test_large_head_fields(self):
        # (query, status, {field name: value size} the client must get, names it must not get)
        cases = [
            ("n=1&size=70000", 200, {"x-big": 70000}, []),
            ("n=1&size=70000&type=image/png", 200, {"x-big": 70000}, []),  # relayed as it arrives
            ("n=1&size=65533", 200, {"x-big": 65533}, []),  # the largest Beast holds
            ("n=1&size=65534", 200, {"x-big": 65534}, []),  # the smallest it does not
            ("n=9&size=100000", 200, {f"x-big-{i}": 100000 for i in range(9)}, []),
            ("n=1&size=20&namesize=70000", 200, {"x" * 70000: 20}, []),
            ("n=1&size=70000&name=Server", 200, {}, ["server"]),
            ("n=1&size=70000&name=X-Secret&conn=1", 200, {}, ["x-secret"]),
            ("n=1&size=1200000", 502, {}, ["x-big"]),  # past the head limit
            ("n=1&size=70000&name=Content-Type", 502, {}, []),  # cannot be judged
            ("n=1&size=70000&name=Location", 502, {}, []),
        ]
        for query, want, present, absent in cases:
            with self.subTest(query):
                before = self.kova.output().count("BACKEND RESPONSE")
                status, fields, body = get(self.port, "/big?" + query)
                self.assertEqual(status, want)
                got = {k: len(v) for k, v in fields}
                for name, size in present.items():
                    self.assertEqual(got.get(name), size, name[:20])
                    self.assertEqual(field(fields, name), [b"v" * size])
                for name in absent:
                    self.assertNotIn(name, got)
                if want == 200:
                    self.assertEqual(body, b"<p>big head</p>")
                    self.assertEqual(field(fields, "x-kova"), [b"01101011011011110111011001100001"])
                else:
                    self.assertTrue(self.kova.wait_output("BACKEND RESPONSE", 5))
                    time.sleep(0.1)
                    self.assertEqual(self.kova.output().count("BACKEND RESPONSE") - before, 1)
                # The next client is served as ever.
                self.assertEqual(get(self.port, "/next", CLIENTS[1])[::2], (200, b"plain /next"))
        self.assertNotIn("ERR: connection", self.kova.output())

    def test_ranged_answers_go_on_unfiltered(self):
        leaky = (f"<p>served by 127.0.0.1:{self.backend.port}</p><address>Apache/2.4.57 (Debian)</address>"
                 "<p>in /var/www/x.php on line 12</p>").encode()
        for target, status in [("/ranged", 206), ("/ranged?status=200", 200), ("/ranged?status=416", 416)]:
            with self.subTest(target):
                got, fields, body = get(self.port, target)
                self.assertEqual(got, status)
                self.assertEqual(body, leaky)
                self.assertEqual(field(fields, "content-length"), [str(len(leaky)).encode()])
                self.assertEqual(len(field(fields, "content-range")), 1)
        # The same page as a whole answer is filtered: the banner goes.
        got, _, body = get(self.port, "/ranged?status=200&range=0")
        self.assertEqual(got, 200)
        self.assertNotIn(b"Apache/2.4.57", body)


class BackendCapTest(unittest.TestCase):
    """BackendConnections bounds the connections to a backend that hangs."""

    CAP = 4

    @classmethod
    def setUpClass(cls):
        cls.release = {}  # hang id -> event that lets its answer go
        cls.lock = threading.Lock()

        def script(backend, conn, index, method, target, headers, body):
            path, _, query = target.partition("?")
            if path == "/hang":
                cls.event(query).wait(4)  # under the 5 s the proxy waits for a head
            conn.sendall(answer(200, [("Content-Type", "text/plain")], b"ok"))
            return True

        cls.backend = ScriptedBackend(script, count_open=True)
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            config(cls.port, cls.backend.port, f"EventLoops: 4\nBackendConnections: {cls.CAP}\n"), cls.port,
            also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        for e in cls.release.values():
            e.set()
        cls.kova.stop()
        cls.backend.stop()

    @classmethod
    def event(cls, name):
        with cls.lock:
            return cls.release.setdefault(name, threading.Event())

    def wait_open(self, n):
        deadline = time.time() + 5
        while time.time() < deadline and self.backend.open != n:
            time.sleep(0.02)
        return self.backend.open

    def test_hanging_backend_holds_only_its_connections_and_the_rest_get_503(self):
        self.backend.most_open = self.backend.open
        with ThreadPoolExecutor(max_workers=12) as pool:
            hanging = [pool.submit(get, self.port, f"/hang?a{i}", CLIENTS[i % len(CLIENTS)]) for i in range(12)]
            self.assertEqual(self.wait_open(self.CAP), self.CAP)
            # Those in line get 503 once their wait is over, while the four still hang.
            deadline = time.time() + 8
            while time.time() < deadline and sum(f.done() for f in hanging) < 12 - self.CAP:
                time.sleep(0.05)
            early = [f.result()[0] for f in hanging if f.done()]
            self.assertEqual(self.backend.open, self.CAP)
            for i in range(12):
                self.event(f"a{i}").set()
            results = [f.result(timeout=10) for f in hanging]
        self.assertEqual(early, [503] * (12 - self.CAP))
        statuses = sorted(r[0] for r in results)
        self.assertEqual(statuses, [200] * self.CAP + [503] * (12 - self.CAP))
        for status, fields, body in results:
            if status == 503:
                self.assertEqual(field(fields, "retry-after"), [b"2"])
            else:
                self.assertEqual(body, b"ok")
        self.assertLessEqual(self.backend.most_open, self.CAP)
        self.assertTrue(self.kova.wait_output("has a free connection again"))
        self.assertEqual(self.kova.output().count(f"holds all its {self.CAP} connections"), 1)
        self.assertEqual(self.kova.output().count("BACKEND RESPONSE"), 0)

    def test_a_request_in_line_gets_the_connection_given_back(self):
        self.backend.most_open = self.backend.open
        with ThreadPoolExecutor(max_workers=self.CAP + 1) as pool:
            hanging = [pool.submit(get, self.port, f"/hang?b{i}", CLIENTS[i]) for i in range(self.CAP)]
            self.assertEqual(self.wait_open(self.CAP), self.CAP)
            waiting = pool.submit(get, self.port, "/quick", CLIENTS[5])
            time.sleep(0.5)
            self.event("b0").set()  # one answer goes: its connection serves the request in line
            self.assertEqual(waiting.result(timeout=8)[::2], (200, b"ok"))
            for i in range(self.CAP):
                self.event(f"b{i}").set()
            self.assertEqual([f.result(timeout=10)[0] for f in hanging], [200] * self.CAP)
        self.assertLessEqual(self.backend.most_open, self.CAP)

    def test_idle_connections_make_room(self):
        # A burst leaves idle connections on several loops; clients that come
        # after on other loops get one of the slots they held.
        with ThreadPoolExecutor(max_workers=8) as pool:
            burst = list(pool.map(lambda i: get(self.port, f"/quick?c{i}", CLIENTS[i % 8])[0], range(8)))
        self.assertEqual(burst, [200] * 8)
        for i in range(12):
            self.assertEqual(get(self.port, f"/quick?d{i}", CLIENTS[i % 8])[::2], (200, b"ok"))
        self.assertLessEqual(self.backend.most_open, self.CAP)


if __name__ == "__main__":
    unittest.main()
