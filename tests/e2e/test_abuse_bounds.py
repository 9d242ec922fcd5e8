"""Bounds that hold against cheap hostile requests, end to end: heads with
too many fields get 431, a Connection field naming thousands of fields is
answered at once, log values are cut, a closed standard output and SIGUSR1
do not stop kova, SIGUSR1 reopens the log files."""

import os
import resource
import re
import signal
import socket
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import RawBackend  # noqa: E402
from test_framing import H, exchange, statuses  # noqa: E402


def config(port, backend_port, extra=""):
    return (f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend_port}: example.com\n"
            f"CSRFSecret: \"-\"\n{extra}")


def get(port, target="/", fields=b"", timeout=8.0):
    return exchange(port, b"GET " + target.encode() + b" HTTP/1.1\r\n" + H + fields + b"Connection: close\r\n\r\n",
                    timeout=timeout)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


class HeadFieldsTest(unittest.TestCase):
    """The number of field lines is bounded (256 unless HeaderFields says
    otherwise), whatever their size; Connection names are looked up at once."""

    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.port, cls.wide_port = harness.free_port(), harness.free_port()
        cls.kova = harness.start_kova(config(cls.port, cls.backend.port), cls.port, also_stop=[cls.backend])
        cls.wide = harness.start_kova(config(cls.wide_port, cls.backend.port, "HeaderFields: 1000\n"), cls.wide_port,
                                      also_stop=[cls.backend, cls.kova])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.wide.stop()
        cls.backend.stop()

    def fields(self, n, name=b"X-F"):
        return b"".join(name + b"%d: v\r\n" % i for i in range(n))

    def test_field_count_bound(self):
        # Host and Connection count as fields too: 254 more make 256.
        for port, n, want in [(self.port, 254, 200), (self.port, 255, 431), (self.port, 5000, 431),
                              (self.wide_port, 998, 200), (self.wide_port, 999, 431)]:
            with self.subTest(port=port, n=n):
                mark = self.backend.mark()
                raw = get(port, fields=self.fields(n))
                self.assertEqual(statuses(raw), [want], raw[:200])
                if want == 431:
                    self.assertIn(b"Request Header Fields Too Large", raw)
                    self.assertEqual(self.backend.received_since(mark), b"")
                else:
                    got = self.backend.requests_since(mark)
                    self.assertEqual(len(got), 1)
                    self.assertEqual(got[0].fields("X-F0"), ["v"])

    def test_empty_fields_count_like_others(self):
        raw = get(self.port, fields=b"X-E:\r\n" * 300)
        self.assertEqual(statuses(raw), [431], raw[:200])

    def test_connection_naming_many_fields_drops_exactly_those(self):
        # 150,000 names in one Connection field (900 KB), and fields it names
        # among fields it does not: only the named ones stay behind.
        names = b",".join(b"n%x" % i for i in range(150_000))
        fields = b"Connection: " + names + b"\r\n" + b"N7: gone\r\nn249ef: gone\r\nX-Kept: here\r\n"
        mark = self.backend.mark()
        raw = exchange(self.port, b"GET /c HTTP/1.1\r\n" + H + fields + b"\r\n", timeout=20)
        self.assertEqual(statuses(raw), [200], raw[:200])
        got = self.backend.requests_since(mark)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0].fields("X-Kept"), ["here"])
        self.assertEqual(got[0].fields("N7") + got[0].fields("n249ef"), [])
        # Served on: the loop was not held.
        self.assertEqual(statuses(get(self.port)), [200])


class LogBoundsTest(unittest.TestCase):
    """What one blocked request puts in the logs is bounded: values are cut
    with their full length noted, whatever their size."""

    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(config(cls.port, cls.backend.port, "URLLength: 100000\nJSONAttackLog: true\n"),
                                      cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_long_values_are_cut_in_every_log(self):
        logs = [os.path.join(self.kova.dir, n) for n in ("attacks.log", "attacks.json", "suspicious.log")]
        # What the logs show of the long text: cut with its length, redacted
        # with its length (a cookie's value), or nothing (the X-Forwarded-For
        # of a peer that is no trusted proxy names no client).
        cut, redacted = rb"\[\d{5,6} bytes\]", rb"\[redacted, \d{5,6} bytes\]"
        cases = [
            ("query", "/q?x=union+select+" + "a" * 50_000, b"", cut),
            ("cookie", "/c", b"Cookie: s=<script>" + b"b" * 15_000 + b"\r\n", redacted),
            ("user agent", "/u", b"User-Agent: " + b"\xff" * 100_000 + b"\r\n", cut),
            ("forwarded for", "/f?x=union+select+1", b"X-Forwarded-For: " + b"9" * 100_000 + b"\r\n", None),
        ]
        for name, target, fields, shown in cases:
            with self.subTest(name):
                before = [len(read_file(p)) for p in logs]
                raw = get(self.port, target, fields)
                self.assertEqual(statuses(raw), [200], raw[:200])
                time.sleep(0.3)
                grown = [read_file(p)[b:] for p, b in zip(logs, before)]
                self.assertTrue(any(grown), name)
                for g in grown:
                    self.assertLess(len(g), 4096, g[:300])
                if shown is None:
                    self.assertFalse(any(b"9999" in g for g in grown), grown)
                else:
                    self.assertTrue(any(re.search(shown, g) for g in grown), grown)

    def test_statistics_block_escapes_payloads(self):
        body = b"x=%1b%5b31m%3cscript%3ealert(1)%3c/script%3e"
        raw = exchange(self.port, b"POST /e HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        self.assertEqual(statuses(raw), [200])
        self.assertTrue(self.kova.wait_output("# Payloads", timeout=12), self.kova.output()[-2000:])
        with open(self.kova.log_path, "rb") as f:
            out = f.read()
        self.assertNotIn(b"\x1b[31m", out)


class BodyLeaseTest(unittest.TestCase):
    """Bodies held for screening take the allowance as their bytes arrive: heads
    that declare large bodies and send none hold nothing, and are answered
    408 after a short wait of their own."""

    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(config(cls.port, cls.backend.port), cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_declared_bodies_that_never_start_hold_nothing_and_get_408(self):
        # 30 heads of 10 MB forms: 300 MB declared, more than the whole
        # allowance of 192 MB.
        idle = []
        try:
            for _ in range(30):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(b"POST /f HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
                          b"Content-Length: 10000000\r\n\r\n")
                idle.append(s)
            time.sleep(0.3)
            # A screened form of 4 MB still passes meanwhile (the declared
            # sizes alone would leave it 3 MB of the allowance).
            body = b"name=jane&city=springfield&notes=" + b"n" * 4_000_000
            mark = self.backend.mark()
            raw = exchange(self.port, b"POST /ok HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
                           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            self.assertEqual(statuses(raw), [200], raw[:300])
            got = self.backend.requests_since(mark)
            self.assertEqual(len(got), 1)
            self.assertEqual(len(got[0].body), len(body))
            # The heads without bodies are told, and nothing was forwarded.
            for s in idle:
                s.settimeout(8)
                got = s.recv(4096)
                self.assertTrue(got.startswith(b"HTTP/1.1 408 "), got[:100])
        finally:
            for s in idle:
                s.close()

    def test_a_body_that_starts_late_within_the_limit_is_read(self):
        body = b"a=1&b=2"
        mark = self.backend.mark()
        raw = exchange(self.port, (b"POST /late HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
                                   b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body), body))
        self.assertEqual(statuses(raw), [200], raw[:300])
        self.assertEqual(self.backend.requests_since(mark)[0].body, body)

    def test_streamed_body_that_never_starts_gets_408(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            s.sendall(b"PUT /stream HTTP/1.1\r\n" + H + b"Content-Type: application/octet-stream\r\n"
                      b"Content-Length: 1000\r\n\r\n")
            got = s.recv(4096)
            self.assertTrue(got.startswith(b"HTTP/1.1 408 "), got[:100])
        finally:
            s.close()


class SignalsTest(unittest.TestCase):
    def test_closed_stdout_and_usr1_leave_kova_running_and_usr1_reopens_the_logs(self):
        backend = RawBackend()
        port = harness.free_port()
        work = tempfile.mkdtemp(prefix="kova-e2e-")
        with open(os.path.join(work, "kova.yml"), "w") as f:
            f.write(config(port, backend.port))
        # kova | head -c 1: the reader goes away at the first bytes.
        proc = subprocess.Popen([harness.KOVA_BIN], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, TERM="dumb"))
        try:
            self.assertTrue(harness.wait_for_port(port))
            proc.stdout.read(1)
            proc.stdout.close()
            for _ in range(3):
                self.assertEqual(statuses(get(port, "/a?q=union+select+1")), [200])
            self.assertIsNone(proc.poll())
            self.assertEqual(statuses(get(port, "/fine")), [200])

            os.rename(os.path.join(work, "attacks.log"), os.path.join(work, "attacks.log.1"))
            proc.send_signal(signal.SIGUSR1)
            deadline = time.time() + 5
            while time.time() < deadline and not os.path.exists(os.path.join(work, "attacks.log")):
                time.sleep(0.05)
            self.assertIsNone(proc.poll())
            self.assertEqual(statuses(get(port, "/b?q=union+select+2")), [200])
            time.sleep(0.3)
            self.assertIn(b"union+select+2", read_file(os.path.join(work, "attacks.log")))
            self.assertNotIn(b"union+select+2", read_file(os.path.join(work, "attacks.log.1")))
            self.assertIn(b"Signal USR1", read_file(os.path.join(work, "default.log")))
        finally:
            proc.kill()
            proc.wait(timeout=10)
            backend.stop()
            shutil.rmtree(work, ignore_errors=True)


class DescriptorTest(unittest.TestCase):
    """At the descriptor limit the longest idle keep-alive connections are
    closed so that new clients are served; the event is logged once when
    it starts and once when it ends."""

    def start(self, nofile):
        self.backend = RawBackend()
        self.port = harness.free_port()
        self.work = tempfile.mkdtemp(prefix="kova-e2e-")
        with open(os.path.join(self.work, "kova.yml"), "w") as f:
            f.write(config(self.port, self.backend.port, "EventLoops: 2\n"))
        self.out = open(os.path.join(self.work, "console.out"), "wb")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)

        self.proc = subprocess.Popen([harness.KOVA_BIN], cwd=self.work, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, TERM="dumb"), preexec_fn=limit)
        self.assertTrue(harness.wait_for_port(self.port))

    def tearDown(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.out.close()
        self.backend.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def console(self):
        with open(os.path.join(self.work, "console.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_soft_limit_is_raised_to_the_hard_one(self):
        self.start((256, 1024))
        with open(f"/proc/{self.proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["1024", "1024"], line)

    def test_idle_keep_alive_connections_make_room_for_new_clients(self):
        self.start((128, 128))
        time.sleep(0.5)
        room = 128 - self.fds()
        idle = []
        try:
            # Each client sends one request and stays connected: past the
            # free descriptors, every new client is still answered, as the
            # longest idle connections are closed for it.
            for i in range(room + 40):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                idle.append(s)
                s.sendall(b"GET /idle%d HTTP/1.1\r\n" % i + H + b"\r\n")
                got = s.recv(4096)
                self.assertTrue(got.startswith(b"HTTP/1.1 200"), (i, room, got[:200]))
            # The first ones were closed for the later ones.
            idle[0].settimeout(5)
            self.assertEqual(idle[0].recv(4096), b"")
            self.assertLessEqual(self.fds(), 128)
        finally:
            for s in idle:
                s.close()
        # A second without failures, and the end is noted at the next client.
        time.sleep(1.2)
        self.assertEqual(statuses(get(self.port, "/after")), [200])
        deadline = time.time() + 5
        while time.time() < deadline and "accepting again" not in self.console():
            time.sleep(0.1)
        out = self.console()
        self.assertEqual(out.count("closing the longest idle keep-alive connections"), 1, out[-3000:])
        self.assertIn("accepting again", out)
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    unittest.main()
