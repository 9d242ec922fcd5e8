"""What an operator relies on beyond screening: the client address behind
trusted proxies, secrets kept out of the logs, and the status of a block.
The real kova binary, a python backend on loopback, curl as the clients
(bound to 127.0.0.2 and up to act as other clients or proxies)."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


def wait_for(predicate, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def fields(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def json_records(k):
    return [json.loads(line) for line in read(os.path.join(k.dir, "attacks.json")).splitlines() if line]


class TrustedProxiesTest(unittest.TestCase):
    """127.0.0.2 and 2001:db8::/32 are trusted proxies; 127.0.0.1 is not."""

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port, cls.port6 = harness.free_port(), harness.free_port()
        back = f"127.0.0.1:{cls.backend.port}"
        cls.kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->{back}: example.com\n"
            f"    [::1]:{cls.port6}->{back}: example.com\n"
            "TrustedProxies: [127.0.0.2, 10.0.0.0/8, 2001:db8::/32, '::1']\n"
            "JSONAttackLog: true\nIP:\n    Blacklist: [6.6.6.6, 2001:db8:bad::1, 100.64.0.0/10, "
            "'2001:db8:dead::/48', 127.0.0.96/30]\n",
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def get(self, path, xff=None, source="127.0.0.1", v6=False):
        args = ["-i", "-H", "Host: example.com", "--interface", source]
        if xff is not None:
            args += ["-H", f"X-Forwarded-For: {xff}"]
        url = f"http://[::1]:{self.port6}{path}" if v6 else f"http://127.0.0.1:{self.port}{path}"
        n = len(self.backend.requests)
        _, out = harness.curl("-g", *args, url)
        forwarded = len(self.backend.requests) > n
        return out, (self.backend.requests[-1] if forwarded else None)

    def test_addresses_the_backend_is_told(self):
        # (name, source, X-Forwarded-For sent, client, X-Forwarded-For the backend gets)
        cases = [
            ("untrusted peer: its claim is ignored", "127.0.0.1", "203.0.113.66", "127.0.0.1", "127.0.0.1"),
            ("no header", "127.0.0.1", None, "127.0.0.1", "127.0.0.1"),
            ("trusted peer, no header", "127.0.0.2", None, "127.0.0.2", "127.0.0.2"),
            ("trusted chain resolved right to left", "127.0.0.2", "203.0.113.66, 198.51.100.4, 10.1.1.1",
             "198.51.100.4", "198.51.100.4, 10.1.1.1, 127.0.0.2"),
            ("all trusted: the left-most", "127.0.0.2", "10.9.9.9, 10.1.1.1", "10.9.9.9",
             "10.9.9.9, 10.1.1.1, 127.0.0.2"),
            ("garbage hop stops the walk", "127.0.0.2", "198.51.100.4, <x>, 10.1.1.1", "10.1.1.1",
             "10.1.1.1, 127.0.0.2"),
        ]
        for name, source, xff, client, chain in cases:
            with self.subTest(name):
                path = "/who-" + re.sub(r"\W+", "-", name)
                _, rec = self.get(path, xff, source)
                self.assertIsNotNone(rec)
                self.assertEqual(fields(rec, "X-Forwarded-For"), [chain])
                self.assertEqual(fields(rec, "X-Real-Ip"), [client])
                self.assertEqual(fields(rec, "X-Client-Ip"), [client])
                self.assertEqual(fields(rec, "X-Forwarded-Proto"), ["http"])
                self.assertTrue(self.kova.wait_output(f"[{client}; {source}] GET  {path}", 5), self.kova.output())

    def test_ipv6_proxy_and_client(self):
        _, rec = self.get("/v6", "2a00:1450::9, 2001:db8::5", v6=True, source="::1")
        self.assertEqual(fields(rec, "X-Real-Ip"), ["2a00:1450::9"])
        self.assertEqual(fields(rec, "X-Forwarded-For"), ["2a00:1450::9, 2001:db8::5, ::1"])
        self.assertTrue(self.kova.wait_output("[2a00:1450::9; ::1] GET  /v6", 5))

    def test_logs_name_the_resolved_client(self):
        _, rec = self.get("/find?q=1%27%20union%20select%20pass%20from%20users--", "203.0.113.66, 198.51.100.7",
                          "127.0.0.2")
        self.assertIsNone(rec)
        self.assertTrue(wait_for(lambda: any(r["uri"].startswith("/find") and r["client"] == "198.51.100.7"
                                             for r in json_records(self.kova))), json_records(self.kova))
        r = [r for r in json_records(self.kova) if r["client"] == "198.51.100.7"][-1]
        self.assertEqual(r["direct"], "127.0.0.2")
        self.assertIn("198.51.100.7 (127.0.0.2) -- ATTACK on URL", read(os.path.join(self.kova.dir, "attacks.log")))
        # From an untrusted peer the same claim is not believed.
        self.get("/find?q=1%27%20union%20select%20pass%20from%20users--&u", "198.51.100.8", "127.0.0.3")
        self.assertTrue(wait_for(lambda: any(r["uri"].endswith("&u") for r in json_records(self.kova))))
        r = [r for r in json_records(self.kova) if r["uri"].endswith("&u")][-1]
        self.assertEqual((r["client"], r["direct"]), ("127.0.0.3", "127.0.0.3"))

    def test_black_list_matches_every_claimed_address(self):
        # Believed or not, a request that claims a black-listed address is refused.
        for name, source, xff, banned in [
            ("untrusted peer claims it", "127.0.0.1", "6.6.6.6", "6.6.6.6"),
            ("left of a believed client", "127.0.0.2", "6.6.6.6, 198.51.100.4", "6.6.6.6"),
            ("as the resolved client", "127.0.0.2", "198.51.100.4, 6.6.6.6", "6.6.6.6"),
            ("within a listed range", "127.0.0.1", "100.100.7.7", "100.100.7.7"),
            ("the peer within a listed range", "127.0.0.97", None, "127.0.0.97"),
        ]:
            with self.subTest(name):
                out, rec = self.get("/bl", xff, source)
                self.assertIsNone(rec)
                self.assertIn(b"Your request was terminated.", out)
                self.assertTrue(self.kova.wait_output(f"by IP=[banned {banned}]", 5))
        out, rec = self.get("/bl6", "2001:db8:bad::1", v6=True, source="::1")
        self.assertIsNone(rec)
        self.assertTrue(self.kova.wait_output("by IP=[banned 2001:db8:bad::1]", 5))
        out, rec = self.get("/bl6", "2001:db8:dead:7::1", v6=True, source="::1")
        self.assertIsNone(rec)
        self.assertTrue(self.kova.wait_output("by IP=[banned 2001:db8:dead:7::1]", 5))
        # Next to the ranges, an address outside them passes.
        out, rec = self.get("/bl-not", "100.128.0.1", "127.0.0.1")
        self.assertIsNotNone(rec)

    def test_trusted_proxy_states_the_scheme(self):
        for source, sent, want in [("127.0.0.2", "https", "https"), ("127.0.0.1", "https", "http")]:
            with self.subTest(source):
                _, rec = harness.curl("-H", "Host: example.com", "--interface", source,
                                      "-H", f"X-Forwarded-Proto: {sent}", f"http://127.0.0.1:{self.port}/proto")
                self.assertEqual(fields(self.backend.requests[-1], "X-Forwarded-Proto"), [want])


class RedactionTest(unittest.TestCase):
    """Secret values never reach a log file, the console or attacks.json;
    the verdict still names what matched."""

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: example.com\n"
            "JSONAttackLog: true\nScreenHeaders: [Authorization]\nRedactFields: [pin]\n",
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def everything(self):
        d = self.kova.dir
        return {name: read(os.path.join(d, name))
                for name in ("attacks.log", "attacks.json", "suspicious.log", "default.log", "console.out")}

    def assertKeptOut(self, secret, shown, log):
        """secret is in no log; shown (a redaction) reaches log."""
        self.assertTrue(wait_for(lambda: shown in self.everything()[log]), self.everything()[log])
        for name, text in self.everything().items():
            self.assertNotIn(secret, text, name)

    def curl(self, *args):
        return harness.curl("-H", "Host: example.com", *args)

    def test_blocked_secrets(self):
        # (name, curl arguments, secret, what the attack line shows instead)
        cases = [
            ("password field of a form", ["--data-urlencode", "password=hunter2' union select 1 from users--",
                                          "-d", "user=bob", f"http://127.0.0.1:{self.port}/login"],
             "hunter2", "-- [redacted, "),
            ("secret in a query judged whole", [f"http://127.0.0.1:{self.port}/q?user=bob&"
                                                "access_token=tok-ab12%27%20union%20select%201--"],
             "tok-ab12", "[redacted, 34 bytes]"),
            ("a field RedactFields names", ["-d", "pin=7531' union select 2--", f"http://127.0.0.1:{self.port}/p"],
             "7531", "[redacted, 22 bytes]"),
            ("Cookie header", ["-H", "Cookie: session=zz-s3cr3t' union select 1--", f"http://127.0.0.1:{self.port}/c"],
             "zz-s3cr3t", "[redacted, "),
            ("Authorization header", ["-H", "Authorization: Bearer au7h-t0k' union select 1--",
                                      f"http://127.0.0.1:{self.port}/a"],
             "au7h-t0k", "Authorization=[redacted, "),
        ]
        for name, args, secret, shown in cases:
            with self.subTest(name):
                n = len(self.backend.requests)
                _, page = self.curl(*args)
                self.assertIn(b"Your request was terminated.", page)
                self.assertEqual(len(self.backend.requests), n)
                self.assertKeptOut(secret, shown, "attacks.log")
                # The sample that decided is still named.
                line = [l for l in self.everything()["attacks.log"].splitlines() if shown in l][-1]
                self.assertRegex(line, r"by SQL=\[[^]]+\]")
        records = json_records(self.kova)
        self.assertTrue(any(r["value"].startswith("[redacted, ") for r in records), records)

    def test_access_line_and_sanitize_line(self):
        _, out = self.curl(f"http://127.0.0.1:{self.port}/login?user=bob&pwd=hunter4")
        self.assertKeptOut("hunter4", "GET  /login?user=bob&pwd=[redacted, 7 bytes]", "default.log")
        self.assertEqual(self.backend.requests[-1]["path"], "/login?user=bob&pwd=hunter4")  # forwarded as sent
        self.curl(f"http://127.0.0.1:{self.port}/s?q=it%27s&password=hunter5")
        self.assertKeptOut("hunter5", "password:[redacted, 7 bytes]", "suspicious.log")
        self.assertIn("SANITIZE on URL", self.everything()["suspicious.log"])


BLOCK_RE = re.compile(
    rb"\A<!DOCTYPE html>\n<html>\n\t<body>\n\t<!-- ERR: SPL-C ERROR - including corrupted data\. "
    rb"system32\\eed_ec\.dll corrupted --><h4>Your request was terminated\.</h4><p><code>X-ID: \d+</code></p>\n"
    rb"\t</body>\n</html>\n\Z")


def metric_sum(text, name, **labels):
    """The sum of the samples of name whose labels include the given ones."""
    total = 0.0
    for line in text.splitlines():
        if line.startswith(name + "{") and all(f'{k}="{v}"' in line for k, v in labels.items()):
            total += float(line.rpartition(" ")[2])
    return total


class BlockStatusTest(unittest.TestCase):
    def test_blocks_are_sent_and_counted_with_the_status_chosen(self):
        port, mport = harness.free_port(), harness.free_port()
        with harness.Backend() as backend, harness.Kova(
                f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
                f"BlockStatus: 403\nMetricsAddr: 127.0.0.1:{mport}\nIP:\n    Blacklist: [6.6.6.6]\n") as k:
            self.assertTrue(harness.wait_for_port(port, 15) and harness.wait_for_port(mport, 15), k.output())

            def status_and_body(*args, host="example.com"):
                _, out = harness.curl("-i", "-H", f"Host: {host}", *args)
                head, _, body = out.partition(b"\r\n\r\n")
                return int(head.split(b" ")[1]), head.decode("latin-1").lower(), body

            def metrics():
                return harness.curl(f"http://127.0.0.1:{mport}/metrics")[1].decode()

            before = metrics()
            refusals = [
                ("a finding", [f"http://127.0.0.1:{port}/q?x=1%27%20union%20select%20pass%20from%20users--"]),
                ("a claimed black-listed address", ["-H", "X-Forwarded-For: 6.6.6.6", f"http://127.0.0.1:{port}/"]),
                ("a refused method", ["-X", "DELETE", f"http://127.0.0.1:{port}/"]),
            ]
            for name, args in refusals:
                with self.subTest(name):
                    status, head, body = status_and_body(*args)
                    self.assertEqual(status, 403)
                    self.assertRegex(body, BLOCK_RE)  # the page itself is unchanged
                    self.assertIn(f"content-length: {len(body)}", head)
                    self.assertIn("x-kova: 01101011011011110111011001100001", head)
            self.assertEqual(status_and_body(f"http://127.0.0.1:{port}/ok")[0], 200)
            self.assertEqual(status_and_body(f"http://127.0.0.1:{port}/", host="elsewhere.org")[0], 404)
            after = metrics()
            self.assertEqual(metric_sum(after, "kova_requests_total", code="4xx")
                             - metric_sum(before, "kova_requests_total", code="4xx"), 4, after)
            self.assertEqual(metric_sum(after, "kova_requests_total", code="2xx")
                             - metric_sum(before, "kova_requests_total", code="2xx"), 1, after)
            self.assertGreater(metric_sum(after, "kova_blocked_requests_total"),
                               metric_sum(before, "kova_blocked_requests_total"))


if __name__ == "__main__":
    unittest.main()
