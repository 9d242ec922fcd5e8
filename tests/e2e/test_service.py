"""kova as a service: the configuration test, signals, metrics, the JSON
attack log and the request totals of the statistics block."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import KOVA_BIN, Kova, free_port  # noqa: E402


def run(args, cwd, timeout=30):
    return subprocess.run([KOVA_BIN] + args, cwd=cwd, capture_output=True, timeout=timeout,
                          env=dict(os.environ, TERM="dumb"))


def routes(front, back, extra=""):
    return f"Routes:\n    127.0.0.1:{front}->127.0.0.1:{back}: localhost\nAutoCert: false\n{extra}"


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class ConfigTestTest(unittest.TestCase):
    """kova -t loads and checks, prints, and leaves no trace."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kova-e2e-t-")
        self.port = free_port()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, text, name="kova.yml"):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def test_files_and_their_verdicts(self):
        good = routes(self.port, free_port(), "Methods: [GET, POST]\n")
        cases = [
            # (name, file text or None, args, status, texts in stdout)
            ("good", good, ["-t"], 0, ["-- Methods", "[GET POST]", "test is successful"]),
            ("long option and -f", good, ["--test", "-f", "other.yml"], 0, ["test is successful"]),
            ("yaml error", "Routes:\n  a: [\n", ["-t"], 1, ["ERR: CONFIG: kova.yml: YAML error: line ", "test failed"]),
            ("no routes", "Methods: [GET]\n", ["-t"], 1, ["ERR: Nothing to listen on. Routes empty or invalid",
                                                          "test failed"]),
            ("missing file", None, ["-t"], 1, ["ERR: CONFIG: open kova.yml: no such file or directory",
                                               "test failed"]),
            ("bad certificate pair", "Routes:\n    443->127.0.0.1:1: localhost\nAutoCert: false\n"
             "Certs:\n    localhost: /nonexistent.crt, /nonexistent.key\n",
             ["-t"], 1, ["kova.yml: line 5: Certs: localhost: cannot read /nonexistent.crt", "test failed"]),
            ("bad metrics address", good + "MetricsAddr: nowhere\n", ["-t"], 1,
             ["kova.yml: line 5: MetricsAddr: metrics: listen tcp nowhere: missing port in address", "test failed"]),
        ]
        for name, text, args, status, texts in cases:
            with self.subTest(name):
                for f in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, f))
                if text is not None:
                    self.write(text, "other.yml" if "other.yml" in args else "kova.yml")
                p = run(args, self.dir)
                out = p.stdout.decode()
                self.assertEqual(p.returncode, status, out + p.stderr.decode())
                for t in texts:
                    self.assertIn(t, out)
                # No logs, no example file, nothing else written.
                expected = [] if text is None else ["other.yml" if "other.yml" in args else "kova.yml"]
                self.assertEqual(sorted(os.listdir(self.dir)), expected)

    def test_nothing_listens_during_the_test(self):
        # A slow start would be caught here: the port must stay free while
        # kova -t runs and after it ends.
        self.write(routes(self.port, free_port()))
        p = run(["-t"], self.dir)
        self.assertEqual(p.returncode, 0)
        self.assertFalse(harness.wait_for_port(self.port, 0.3))


class SignalTest(unittest.TestCase):
    def setUp(self):
        self.front, self.back = free_port(), free_port()

    def test_sighup_reloads_an_unchanged_modification_time(self):
        with Kova(routes(self.front, self.back, "Methods: [GET, PUT]\n")) as k, harness.Backend(port=self.back):
            self.assertTrue(harness.wait_for_port(self.front, 15), k.output())
            url = f"http://localhost:{self.front}/item"
            self.assertEqual(harness.curl_status("-X", "PUT", url), "200")
            before = os.stat(k.config_path)
            with open(k.config_path, "w") as f:
                f.write(routes(self.front, self.back, "Methods: [GET]\n"))
            # Back to the old time: the watcher sees nothing, only the signal reloads.
            os.utime(k.config_path, ns=(before.st_atime_ns, before.st_mtime_ns))
            time.sleep(1.5)
            self.assertNotIn("] changed", k.output())
            k.proc.send_signal(signal.SIGHUP)
            self.assertTrue(k.wait_output("] changed", 10), k.output())
            self.assertIn("-- Signal HUP: reloading", k.output())
            _, body = harness.curl("-X", "PUT", url)
            self.assertIn(b"Your request was terminated.", body)
            # A broken file on SIGHUP: the error, and the running settings stay.
            with open(k.config_path, "w") as f:
                f.write("Methods: [GET\n")
            os.utime(k.config_path, ns=(before.st_atime_ns, before.st_mtime_ns))
            k.proc.send_signal(signal.SIGHUP)
            self.assertTrue(k.wait_output("kova.yml: YAML error", 10), k.output())
            self.assertEqual(harness.curl_status(url), "200")
            self.assertIsNone(k.proc.poll())

    def slow_backend(self, seconds):
        def respond(record):
            if record["path"].startswith("/slow"):
                time.sleep(seconds)
            return 200, [("Content-Type", "text/plain")], b"done"
        return harness.Backend(respond=respond, port=self.back)

    def start_slow_request(self, results):
        def fetch():
            results.append(harness.curl("-w", "\n%{http_code}", f"http://localhost:{self.front}/slow", timeout=30))
        t = threading.Thread(target=fetch)
        t.start()
        return t

    def test_sigterm_lets_the_request_in_flight_finish(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name), self.slow_backend(2) as backend, \
                    Kova(routes(self.front, self.back)) as k:
                self.assertTrue(harness.wait_for_port(self.front, 15), k.output())
                results = []
                t = self.start_slow_request(results)
                self.assertTrue(wait_for(lambda: backend.requests, 10))
                start = time.time()
                k.proc.send_signal(signo)
                # New connections are refused while the slow one drains.
                self.assertTrue(k.wait_output("stopping; waiting up to 10s for 1 request(s)", 5), k.output())
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", self.front), timeout=1).close()
                self.assertEqual(k.wait_exit(15), 0, k.output())
                t.join(10)
                self.assertEqual(results[0], (0, b"done\n200"))
                self.assertLess(time.time() - start, 8)
                self.assertIn("-- Stopped", k.output())
                self.assertNotIn("Can't start listening", k.output())

    def test_a_second_signal_stops_at_once(self):
        with self.slow_backend(20) as backend, Kova(routes(self.front, self.back)) as k:
            self.assertTrue(harness.wait_for_port(self.front, 15), k.output())
            results = []
            t = self.start_slow_request(results)
            self.assertTrue(wait_for(lambda: backend.requests, 10))
            k.proc.send_signal(signal.SIGTERM)
            self.assertTrue(k.wait_output("stopping;", 5), k.output())
            start = time.time()
            k.proc.send_signal(signal.SIGINT)
            self.assertEqual(k.wait_exit(5), 1, k.output())
            self.assertLess(time.time() - start, 2)
            self.assertIn("again: stopping now", k.output())
            t.join(30)

    def test_idle_process_stops_at_once_and_logs_reach_the_files(self):
        with Kova(routes(self.front, self.back)) as k:
            self.assertTrue(harness.wait_for_port(self.front, 15), k.output())
            harness.curl("-X", "DELETE", f"http://localhost:{self.front}/")
            start = time.time()
            k.proc.send_signal(signal.SIGTERM)
            self.assertEqual(k.wait_exit(5), 0, k.output())
            self.assertLess(time.time() - start, 2)
            with open(os.path.join(k.dir, "default.log")) as f:
                self.assertIn("-- Stopped", f.read())
            with open(os.path.join(k.dir, "attacks.log")) as f:
                self.assertIn("-- ATTACK on METHOD", f.read())


class RequestLogAndLoopsTest(unittest.TestCase):
    """The request log is written in batches, so it must still hold every line,
    soon, and all of them after a normal stop; event loops follow the setting
    or the cores the process may use."""

    def setUp(self):
        self.front, self.back = free_port(), free_port()

    def get_many(self, n, path):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.front, timeout=10)
        for i in range(n):
            conn.request("GET", f"{path}?n={i}", headers={"Host": "localhost"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
        conn.close()

    def logged(self, k, path):
        with open(os.path.join(k.dir, "default.log")) as f:
            lines = [line for line in f if f"GET  {path}?n=" in line]
        return len(lines), lines

    def test_every_request_line_is_written_soon_and_at_a_stop(self):
        with harness.Backend(port=self.back), Kova(routes(self.front, self.back)) as k:
            self.assertTrue(harness.wait_for_port(self.front, 15), k.output())
            self.get_many(300, "/burst")
            # Within a second of the last request, on disk and on standard output.
            self.assertTrue(wait_for(lambda: self.logged(k, "/burst")[0] == 300, 1.0), self.logged(k, "/burst")[0])
            self.assertTrue(wait_for(lambda: k.output().count("GET  /burst?n=") == 300, 1.0))
            numbers = [int(re.search(r"n=(\d+)", line).group(1)) for line in self.logged(k, "/burst")[1]]
            self.assertEqual(numbers, list(range(300)), "whole lines, in order")
            # Lines still held when the stop signal comes are written before the exit.
            self.get_many(20, "/last")
            k.proc.send_signal(signal.SIGTERM)
            self.assertEqual(k.wait_exit(5), 0, k.output())
            self.assertEqual(self.logged(k, "/last")[0], 20)
            with open(os.path.join(k.dir, "default.log")) as f:
                text = f.read()
            self.assertLess(text.index("GET  /last?n=19"), text.index("-- Stopped"))

    def loop_threads(self, k):
        names = []
        for task in os.listdir(f"/proc/{k.proc.pid}/task"):
            with open(f"/proc/{k.proc.pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        return sorted(n for n in names if n.startswith("kova-loop-"))

    def test_event_loops_follow_the_setting_or_the_allowed_cores(self):
        cases = [
            ("setting", "EventLoops: 3\n", None, 3),
            ("affinity mask of one core", "", ["taskset", "-c", "0"], 1),
        ]
        for name, extra, prefix, want in cases:
            with self.subTest(name), harness.Backend(port=self.back):
                if prefix and not shutil.which(prefix[0]):
                    self.skipTest("taskset not found")
                d = tempfile.mkdtemp(prefix="kova-e2e-")
                with open(os.path.join(d, "kova.yml"), "w") as f:
                    f.write(routes(self.front, self.back, extra))
                proc = subprocess.Popen((prefix or []) + [KOVA_BIN], cwd=d, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(harness.wait_for_port(self.front, 15))
                    self.get_many(5, "/loops")
                    k = type("K", (), {"proc": proc})
                    self.assertEqual(self.loop_threads(k), [f"kova-loop-{i}" for i in range(want)])
                finally:
                    proc.kill()
                    proc.wait(10)
                    shutil.rmtree(d, ignore_errors=True)


def scrape(port):
    code, body = harness.curl(f"http://127.0.0.1:{port}/metrics")
    return body.decode()


def sample(text, name, **labels):
    """The value of one sample line, or None."""
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        series, _, value = line.rpartition(" ")
        if series == (f"{name}{{{want}}}" if labels else name):
            return float(value)
    return None


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.front, cls.back, cls.mport = free_port(), free_port(), free_port()
        cls.backend = harness.Backend(port=cls.back)
        cls.kova = harness.start_kova(
            routes(cls.front, cls.back, f"MetricsAddr: 127.0.0.1:{cls.mport}\nMethods: [GET]\n"), cls.front,
            also_stop=(cls.backend,))
        if not harness.wait_for_port(cls.mport, 10):
            cls.kova.stop()
            cls.backend.stop()
            raise RuntimeError("metrics endpoint did not listen")

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_counters_move_with_traffic_and_promtool_accepts_them(self):
        base = f"http://localhost:{self.front}"
        before = scrape(self.mport)
        ok0 = sample(before, "kova_requests_total", front=f"127.0.0.1:{self.front}", domain="localhost", code="2xx") or 0
        for _ in range(3):
            self.assertEqual(harness.curl_status(base + "/"), "200")
        harness.curl(base + "/?q=1%27%20union%20select%20password%20from%20users--")
        harness.curl("-X", "DELETE", base + "/")
        # A Host that is not routed counts as "other", never as a new series.
        harness.curl("-H", "Host: attacker-chosen.example", base + "/")
        after = scrape(self.mport)
        front = f"127.0.0.1:{self.front}"
        # Block pages are status 200 too: 3 passes, 2 blocks.
        self.assertEqual(sample(after, "kova_requests_total", front=front, domain="localhost", code="2xx"), ok0 + 5)
        self.assertNotIn("attacker-chosen", after)
        self.assertGreaterEqual(sample(after, "kova_requests_total", front=front, domain="other", code="4xx"), 1)
        self.assertGreaterEqual(sample(after, "kova_blocked_requests_total", check="METHOD", catalogue="METHOD"), 1)
        self.assertGreaterEqual(sample(after, "kova_backend_response_seconds_count"), 3)
        self.assertEqual(sample(after, "kova_backend_response_seconds_count"),
                         sample(after, "kova_backend_response_seconds_bucket", le="+Inf"))
        self.assertEqual(sample(after, "kova_requests_in_flight"), 0)
        self.assertGreaterEqual(sample(after, "kova_backend_idle_connections", front=front), 1)
        self.assertGreater(sample(after, "kova_config_last_reload_success_timestamp_seconds"), 1.6e9)
        blocked = [l for l in after.splitlines() if l.startswith("kova_blocked_requests_total{check=\"URL\"")]
        self.assertTrue(blocked, after)

        p = subprocess.run(["promtool", "check", "metrics"], input=after.encode(), capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode() + after)

    def test_only_get_metrics_is_served(self):
        url = f"http://127.0.0.1:{self.mport}"
        self.assertEqual(harness.curl_status(url + "/"), "404")
        self.assertEqual(harness.curl_status(url + "/metrics/x"), "404")
        self.assertEqual(harness.curl_status("-X", "POST", url + "/metrics"), "405")
        code, out = harness.curl("-D", "-", "-o", "/dev/null", url + "/metrics")
        self.assertIn(b"text/plain; version=0.0.4", out)

    def test_open_connections_gauge_counts_a_held_connection(self):
        with socket.create_connection(("127.0.0.1", self.front)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            s.recv(65536)
            self.assertGreaterEqual(sample(scrape(self.mport), "kova_open_connections"), 1)


class JSONAttackLogTest(unittest.TestCase):
    def test_block_page_xid_is_in_both_attack_logs(self):
        front, back = free_port(), free_port()
        with harness.Backend(port=back), Kova(routes(front, back, "JSONAttackLog: true\nTrustedProxies: [127.0.0.1]\n")) as k:
            self.assertTrue(harness.wait_for_port(front, 15), k.output())
            _, page = harness.curl("-H", "X-Forwarded-For: 203.0.113.9",
                                   f"http://localhost:{front}/find?q=1%27%20union%20select%20pass%20from%20users--")
            m = re.search(rb"X-ID: (\d+)", page)
            self.assertIsNotNone(m, page)
            xid = int(m.group(1))
            json_path = os.path.join(k.dir, "attacks.json")
            self.assertTrue(wait_for(lambda: os.path.exists(json_path) and os.path.getsize(json_path) > 0, 5))
            with open(json_path) as f:
                records = [json.loads(line) for line in f]
            mine = [r for r in records if r["xid"] == xid]
            self.assertEqual(len(mine), 1, records)
            r = mine[0]
            self.assertEqual((r["kind"], r["client"], r["direct"], r["method"], r["host"], r["check"]),
                             ("attack", "203.0.113.9", "127.0.0.1", "GET", "localhost", "URL"))
            self.assertEqual(r["uri"], "/find?q=1%27%20union%20select%20pass%20from%20users--")
            self.assertTrue(r["catalogue"] and r["sample"] and r["value"] and r["score"] > 0, r)
            self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            with open(os.path.join(k.dir, "attacks.log")) as f:
                lines = [l for l in f if f"[X-ID: {xid}] -- " in l]
            self.assertEqual(len(lines), 1)
            self.assertIn("-- ATTACK on URL by ", lines[0])

    def test_off_by_default_and_hostile_bytes_stay_valid_json(self):
        front, back = free_port(), free_port()
        with harness.Backend(port=back), Kova(routes(front, back)) as k:
            self.assertTrue(harness.wait_for_port(front, 15), k.output())
            harness.curl(f"http://localhost:{front}/?q=<script>alert(1)</script>")
            self.assertTrue(k.wait_output("-- ATTACK on URL", 5), k.output())
            self.assertFalse(os.path.exists(os.path.join(k.dir, "attacks.json")))
            with open(os.path.join(k.dir, "attacks.log")) as f:
                self.assertNotIn("X-ID", f.read())
            # Switched on by a reload: quotes, backslashes, control and non-UTF-8 bytes.
            time.sleep(0.05)
            with open(k.config_path, "w") as f:
                f.write(routes(front, back, "JSONAttackLog: true\n"))
            self.assertTrue(k.wait_output("] changed", 10), k.output())
            hostile = "%22%5C%01%ff%e2%80%a8<script>alert(1)</script>"
            harness.curl(f"http://localhost:{front}/?q={hostile}")
            json_path = os.path.join(k.dir, "attacks.json")
            self.assertTrue(wait_for(lambda: os.path.exists(json_path) and os.path.getsize(json_path) > 0, 5))
            with open(json_path, "rb") as f:
                raw = f.read()
            raw.decode("utf-8")  # valid UTF-8 whatever the client sent
            lines = raw.splitlines()
            self.assertEqual(len(lines), 1, raw)
            self.assertEqual(json.loads(lines[0])["uri"], f"/?q={hostile}")


class StatisticsTotalsTest(unittest.TestCase):
    def test_block_counts_every_screened_request(self):
        front, back = free_port(), free_port()
        with harness.Backend(port=back), Kova(routes(front, back, "Methods: [GET]\n")) as k:
            self.assertTrue(harness.wait_for_port(front, 15), k.output())
            for _ in range(4):
                harness.curl(f"http://localhost:{front}/")
            harness.curl("-X", "DELETE", f"http://localhost:{front}/")
            self.assertTrue(k.wait_output("Total attacks: 1 ", 8), k.output())
            self.assertIn("Total requests: 5 \n", k.output())


if __name__ == "__main__":
    unittest.main()
