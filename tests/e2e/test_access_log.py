"""Logs for machines: request ids through the backend, the access line, the
attack records and the block page; the access log in each of its formats
(combined read by the standard pattern, json by json.loads); rotation by the
shipped logrotate file; no colour under systemd. The real kova binary, a
python backend on loopback, curl and raw sockets as clients (127.0.0.2 acts
as a trusted proxy)."""

import gzip
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

UUID7 = re.compile(r"\A[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")

# The NCSA combined format as log tools read it, with the optional id field.
COMBINED = re.compile(
    r'\A(?P<host>\S+) (?P<ident>\S+) (?P<user>\S+) \[(?P<time>\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] '
    r'"(?P<method>\S+) (?P<target>\S+) (?P<protocol>\S+)" (?P<status>\d{3}) (?P<bytes>\d+|-) '
    r'"(?P<referer>(?:[^"\\]|\\.)*)" "(?P<agent>(?:[^"\\]|\\.)*)"(?: "(?P<id>[^"]*)")?\Z')

JSON_FIELDS = {"time", "client", "direct", "method", "host", "target", "scheme", "protocol", "status", "bytes",
               "duration", "upstream_time", "user_agent", "referer", "request_id", "verdict"}
RFC3339 = re.compile(r"\A\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})\Z")


def wait_for(predicate, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read(path):
    try:
        if path.endswith(".gz"):
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                return f.read()
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def lines(path):
    return [l for l in read(path).splitlines() if l]


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def raw_request(port, data, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out


class RequestIdTest(unittest.TestCase):
    """RequestID on, 127.0.0.2 a trusted proxy, the JSON access and attack logs on."""

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: example.com\n"
            "RequestID: true\nAccessLog: json\nJSONAttackLog: true\nTrustedProxies: [127.0.0.2]\nBlockStatus: 403\n",
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def path(self, name):
        return os.path.join(self.kova.dir, name)

    def access_record(self, request_id):
        found = []

        def has():
            found[:] = [r for r in map(json.loads, lines(self.path("access.log"))) if r["request_id"] == request_id]
            return bool(found)

        self.assertTrue(wait_for(has), read(self.path("access.log")))
        self.assertEqual(len(found), 1)
        return found[0]

    def get(self, target, *args, source="127.0.0.1"):
        n = len(self.backend.requests)
        code, out = harness.curl("--interface", source, "-H", "Host: example.com", *args,
                                 f"http://127.0.0.1:{self.port}{target}")
        self.assertEqual(code, 0)
        return out, self.backend.requests[n:]

    def test_each_request_gets_its_own_id_a_clients_is_replaced(self):
        seen = set()
        for i in range(3):
            _, got = self.get(f"/page{i}", "-H", "X-Request-Id: chosen-by-client")
            self.assertEqual(len(got), 1)
            ids = header(got[0], "X-Request-Id")
            self.assertEqual(len(ids), 1, got[0]["headers"])
            self.assertRegex(ids[0], UUID7)
            seen.add(ids[0])
            rec = self.access_record(ids[0])
            self.assertEqual((rec["target"], rec["status"], rec["verdict"]), (f"/page{i}", 200, "pass"))
        self.assertEqual(len(seen), 3)

    def test_a_trusted_proxys_well_formed_id_is_kept(self):
        cases = [
            ("trusted, well formed", "127.0.0.2", "lb-7f3a.9c2e", True),
            ("trusted, malformed", "127.0.0.2", "two words", False),
            ("untrusted, well formed", "127.0.0.1", "lb-1111.2222", False),
        ]
        for name, source, sent, kept in cases:
            with self.subTest(name):
                _, got = self.get("/via", "-H", f"X-Request-Id: {sent}", source=source)
                ids = header(got[0], "X-Request-Id")
                self.assertEqual(len(ids), 1)
                if kept:
                    self.assertEqual(ids[0], sent)
                else:
                    self.assertRegex(ids[0], UUID7)
                self.access_record(ids[0])

    def test_a_blocked_request_shows_its_id_everywhere(self):
        page, got = self.get("/search?q=1%27%20union%20select%20password%20from%20users--", "-A", "probe/1.0")
        self.assertEqual(got, [])
        m = re.search(rb"X-ID: ([0-9a-f-]{36})</code>", page)
        self.assertIsNotNone(m, page)
        rid = m.group(1).decode()
        self.assertRegex(rid, UUID7)
        # attacks.log: the id where the X-ID stands.
        self.assertTrue(wait_for(lambda: f"[X-ID: {rid}]" in read(self.path("attacks.log"))),
                        read(self.path("attacks.log")))
        # attacks.json: the new fields.
        self.assertTrue(wait_for(lambda: rid in read(self.path("attacks.json"))))
        record = [r for r in map(json.loads, lines(self.path("attacks.json"))) if r["request_id"] == rid][0]
        self.assertEqual((record["action"], record["status"], record["user_agent"], record["scheme"]),
                         ("block", 403, "probe/1.0", "http"))
        self.assertIn("field", record)
        # The access record of the same request.
        rec = self.access_record(rid)
        self.assertEqual((rec["status"], rec["verdict"], rec["upstream_time"]), (403, "block", None))
        self.assertEqual(rec["user_agent"], "probe/1.0")
        self.assertEqual(rec["bytes"], len(page))


class AccessLogFormatTest(unittest.TestCase):
    """Each format: an accepted request with a secret in its query, a blocked
    one, a head that does not parse, a backend that is down, and an oversized
    header."""

    def run_requests(self, fmt):
        backend = harness.Backend()
        port, dead = harness.free_port(), harness.free_port()
        kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
            f"    127.0.0.1:{port}->127.0.0.1:{dead}: down.example.com\n"
            + (f"AccessLog: {fmt}\n" if fmt else ""), port, also_stop=[backend])
        self.addCleanup(backend.stop)
        self.addCleanup(kova.stop)
        url = f"http://127.0.0.1:{port}"
        statuses = {
            "accepted": harness.curl_status("-H", "Host: example.com", "-A", 'ag"ent\\\u00e9', "-e",
                                            "https://example.com/r?token=reftok99", f"{url}/ok?user=ann&password=hunter77"),
            "blocked": harness.curl_status("-H", "Host: example.com", f"{url}/?q=1%27%20union%20select%201--"),
            "failed": harness.curl_status("-H", "Host: down.example.com", f"{url}/x"),
        }
        bad = raw_request(port, b"GET /bad HTTP/1.1\r\nHost: example.com\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")
        statuses["malformed"] = bad.split(b" ")[1].decode() if bad else ""
        self.assertEqual(statuses, {"accepted": "200", "blocked": "200", "failed": "502", "malformed": "400"})
        return kova

    def assertNoSecrets(self, kova):
        for name in ("access.log", "default.log", "attacks.log", "suspicious.log", "console.out"):
            text = read(os.path.join(kova.dir, name))
            self.assertNotIn("hunter77", text, name)
            self.assertNotIn("reftok99", text, name)
            self.assertNotIn("\x1b", text, name)

    def test_text_is_the_classic_line_in_default_log(self):
        kova = self.run_requests(None)
        main = os.path.join(kova.dir, "default.log")
        self.assertTrue(wait_for(lambda: "GET  /ok?" in read(main)), read(main))
        line = [l for l in lines(main) if "GET  /ok?" in l][0]
        self.assertRegex(line, r"\A\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
                               r"\[127\.0\.0\.1; 127\.0\.0\.1\] GET  /ok\?user=ann&password=\[redacted, 8 bytes\]\Z")
        self.assertFalse(os.path.exists(os.path.join(kova.dir, "access.log")))
        self.assertNoSecrets(kova)

    def test_combined_parses_with_the_standard_pattern(self):
        kova = self.run_requests("combined")
        path = os.path.join(kova.dir, "access.log")
        self.assertTrue(wait_for(lambda: len(lines(path)) >= 4), read(path))
        parsed = []
        for line in lines(path):
            m = COMBINED.match(line)
            self.assertIsNotNone(m, line)
            parsed.append(m.groupdict())
        by_status = {p["status"]: p for p in parsed}
        self.assertEqual(set(by_status), {"200", "502", "400"})
        ok = [p for p in parsed if p["target"].startswith("/ok")][0]
        self.assertEqual((ok["host"], ok["method"], ok["protocol"]), ("127.0.0.1", "GET", "HTTP/1.1"))
        self.assertEqual(ok["target"], r"/ok?user=ann&password=[redacted,\x208\x20bytes]")
        # What the backend was sent (the letter outside ASCII gone), the quote
        # and the backslash written \xHH.
        self.assertEqual(ok["agent"], r"ag\x22ent\x5C")
        self.assertIn("token=[redacted, 8 bytes]", ok["referer"])
        self.assertGreater(int(ok["bytes"]), 0)
        self.assertEqual(by_status["400"]["target"], "/bad")
        self.assertNoSecrets(kova)
        # The accepted-request line moved to access.log.
        self.assertNotIn("GET  /ok", read(os.path.join(kova.dir, "default.log")))

    def test_json_has_the_field_set_for_every_request(self):
        kova = self.run_requests("json")
        path = os.path.join(kova.dir, "access.log")
        self.assertTrue(wait_for(lambda: len(lines(path)) >= 4), read(path))
        records = [json.loads(line) for line in lines(path)]
        for r in records:
            self.assertEqual(set(r), JSON_FIELDS, r)
            self.assertRegex(r["time"], RFC3339)
            self.assertIsInstance(r["status"], int)
            self.assertIsInstance(r["duration"], float)
            self.assertIsNone(r["request_id"])
        verdicts = {(r["target"].split("?")[0], r["status"], r["verdict"]) for r in records}
        self.assertEqual(verdicts, {("/ok", 200, "pass"), ("/", 200, "block"), ("/x", 502, "fail"),
                                    ("/bad", 400, "refuse")})
        ok = [r for r in records if r["target"].startswith("/ok")][0]
        self.assertEqual(ok["target"], "/ok?user=ann&password=[redacted, 8 bytes]")
        self.assertEqual(ok["user_agent"], 'ag"ent\\')
        self.assertIsInstance(ok["upstream_time"], float)
        self.assertEqual((ok["host"], ok["client"], ok["direct"], ok["scheme"]),
                         ("example.com", "127.0.0.1", "127.0.0.1", "http"))
        failed = [r for r in records if r["status"] == 502][0]
        self.assertIsNone(failed["upstream_time"])
        self.assertNoSecrets(kova)

    def test_a_bad_format_fails_the_check(self):
        d = harness.Kova("AutoCert: false\nRoutes:\n    127.0.0.1:1->127.0.0.1:2: example.com\nAccessLog: apache\n",
                         args=["-t"])
        try:
            self.assertEqual(d.wait_exit(15), 1, d.output())
            self.assertRegex(d.output(), r"line 4: AccessLog: \"apache\" is none of text, combined, json")
        finally:
            d.stop()


class RefusalRecordsTest(unittest.TestCase):
    """The proxy's own refusals get their records too: a CSRF refusal, a rate
    limit and a body that never starts."""

    def test_refusals_are_recorded_with_their_status_and_verdict(self):
        backend = harness.Backend()
        self.addCleanup(backend.stop)
        port = harness.free_port()
        kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
            "AccessLog: json\nCSRFSecret: some-secret\nCSRFField: tok\nBlockStatus: 403\n"
            "Limits: {Paths: {/limited: 1/m}}\n", port)
        self.addCleanup(kova.stop)
        url = f"http://127.0.0.1:{port}"
        self.assertEqual(harness.curl_status("-H", "Host: example.com", "-d", "a=1", f"{url}/form"), "403")
        limited = [harness.curl_status("-H", "Host: example.com", f"{url}/limited") for _ in range(4)]
        self.assertIn("429", limited)
        late = raw_request(port, b"POST /late HTTP/1.1\r\nHost: example.com\r\n"
                                 b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n")
        self.assertTrue(late.startswith(b"HTTP/1.1 408"), late)
        path = os.path.join(kova.dir, "access.log")
        want = {("/form", 403, "block"), ("/limited", 429, "refuse"), ("/late", 408, "refuse")}
        got = set()

        def has_all():
            got.clear()
            got.update((r["target"], r["status"], r["verdict"]) for r in map(json.loads, lines(path)))
            return want <= got

        self.assertTrue(wait_for(has_all), got)
        self.assertIn(("/limited", 200, "pass"), got)


class DetectOnlyRecordsTest(unittest.TestCase):
    def test_a_detection_is_forwarded_and_says_so_in_both_records(self):
        backend = harness.Backend()
        self.addCleanup(backend.stop)
        port = harness.free_port()
        kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
            "AccessLog: json\nJSONAttackLog: true\nDetectOnly: true\nRequestID: true\n", port)
        self.addCleanup(kova.stop)
        status = harness.curl_status("-H", "Host: example.com",
                                     f"http://127.0.0.1:{port}/?q=1%27%20union%20select%201--")
        self.assertEqual(status, "200")
        self.assertEqual(len(backend.requests), 1)
        rid = header(backend.requests[0], "X-Request-Id")[0]
        access, attacks = os.path.join(kova.dir, "access.log"), os.path.join(kova.dir, "attacks.json")
        self.assertTrue(wait_for(lambda: rid in read(access) and rid in read(attacks)))
        rec = [json.loads(l) for l in lines(access) if rid in l][0]
        self.assertEqual((rec["verdict"], rec["status"]), ("detect", 200))
        att = [json.loads(l) for l in lines(attacks) if rid in l][0]
        self.assertEqual((att["kind"], att["action"], att["status"]), ("detect", "detect", None))


class LogrotateTest(unittest.TestCase):
    """The shipped logrotate file, pointed at a test's directory, rotates
    every log twice while requests go on; no line is lost or doubled."""

    def test_two_rotations_lose_nothing(self):
        if not shutil.which("logrotate"):
            self.skipTest("logrotate is not installed")
        backend = harness.Backend()
        self.addCleanup(backend.stop)
        port = harness.free_port()
        kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
            "RequestID: true\nAccessLog: json\nJSONAttackLog: true\n", port)
        self.addCleanup(kova.stop)
        d = kova.dir
        shipped = read(os.path.join(harness.SOURCE_DIR, "packaging", "kova.logrotate"))
        self.assertIn("postrotate", shipped)
        # The same file for this directory, this user and this process.
        import grp
        import pwd
        me = f"{pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name}"
        conf = (shipped.replace("/var/lib/kova/", d + "/").replace("kova kova", me)
                .replace("systemctl kill --kill-whom=main --signal=USR1 kova.service", f"kill -USR1 {kova.proc.pid}"))
        self.assertIn(f"kill -USR1 {kova.proc.pid}", conf)
        conf_path = os.path.join(d, "logrotate.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        os.chmod(d, 0o755)  # logrotate refuses a directory others may write

        sent = []

        def burst(n):
            for _ in range(n):
                harness.curl("-H", "Host: example.com", f"http://127.0.0.1:{port}/?q=1%27%20union%20select%201--")
                harness.curl("-H", "Host: example.com", f"http://127.0.0.1:{port}/fine")
                sent.append(2)

        def rotate(round_no):
            p = subprocess.run(["logrotate", "-f", "-s", os.path.join(d, "logrotate.state"), conf_path],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertTrue(wait_for(lambda: kova.output().count("Signal USR1: log files reopened") >= round_no),
                            kova.output())

        burst(10)
        rotate(1)
        burst(10)
        rotate(2)
        burst(10)
        time.sleep(0.3)  # the deferred lines' delay

        def all_lines(name):
            out = []
            for suffix in ("", ".1", ".2.gz", ".2"):
                out += lines(os.path.join(d, name + suffix))
            return out

        access = [json.loads(l) for l in all_lines("access.log")]
        self.assertEqual(len(access), 60)
        self.assertEqual(len({r["request_id"] for r in access}), 60)  # none doubled
        self.assertEqual(sum(1 for r in access if r["verdict"] == "block"), 30)
        self.assertEqual(len([l for l in all_lines("attacks.log") if "ATTACK on URL" in l]), 30)
        self.assertEqual(len(all_lines("attacks.json")), 30)
        blocked_ids = {r["request_id"] for r in access if r["verdict"] == "block"}
        self.assertEqual({json.loads(l)["request_id"] for l in all_lines("attacks.json")}, blocked_ids)
        # Every file was rotated twice, and each part got lines.
        for name in ("access.log", "attacks.log", "attacks.json"):
            self.assertTrue(lines(os.path.join(d, name)), name)
            self.assertTrue(lines(os.path.join(d, name + ".1")), name)
            self.assertTrue(os.path.exists(os.path.join(d, name + ".2.gz")), os.listdir(d))


class SystemdColourTest(unittest.TestCase):
    """On a terminal kova colours its console lines, but never its files; as
    a systemd service (JOURNAL_STREAM or INVOCATION_ID set) not even the
    console."""

    def run_on_terminal(self, env_extra):
        backend = harness.Backend()
        self.addCleanup(backend.stop)
        port = harness.free_port()
        d = harness.tempfile.mkdtemp(prefix="kova-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "kova.yml"), "w") as f:
            f.write(f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n")
        master, slave = pty.openpty()
        env = dict(os.environ, TERM="xterm")
        env.pop("JOURNAL_STREAM", None)
        env.pop("INVOCATION_ID", None)
        env.update(env_extra)
        proc = subprocess.Popen([harness.KOVA_BIN], cwd=d, stdout=slave, stderr=slave, env=env)
        os.close(slave)
        console = b""
        try:
            self.assertTrue(harness.wait_for_port(port, 15))
            harness.curl("-H", "Host: example.com", f"http://127.0.0.1:{port}/?q=1%27%20union%20select%201--")
            deadline = time.time() + 5
            while time.time() < deadline and b"ATTACK on URL" not in console:
                r, _, _ = select.select([master], [], [], 0.2)
                if r:
                    try:
                        console += os.read(master, 65536)
                    except OSError:
                        break
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            os.close(master)
        self.assertIn(b"ATTACK on URL", console)
        files = {name: read(os.path.join(d, name)) for name in ("default.log", "attacks.log")}
        self.assertIn("ATTACK on URL", files["attacks.log"])
        for name, text in files.items():
            self.assertNotIn("\x1b", text, name)
        return console

    def test_a_terminal_gets_colour_the_files_never(self):
        self.assertIn(b"\x1b[31m", self.run_on_terminal({}))

    def test_under_systemd_nothing_is_coloured(self):
        for var in ("JOURNAL_STREAM", "INVOCATION_ID"):
            with self.subTest(var):
                self.assertNotIn(b"\x1b[", self.run_on_terminal({var: "8:12345"}))


if __name__ == "__main__":
    unittest.main()
