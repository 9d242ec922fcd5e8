"""Abuse control end to end: a client whose requests keep being refused is
banned for a while (block page for everything, nothing forwarded, its new
connections closed once it keeps going) while other clients are served;
request rates per client and per path prefix get 429 with Retry-After; open
connections per client are capped; the allow list is never limited; and a
configuration without these settings limits nobody. Clients are told apart by
the loopback address they connect from (127.0.0.4 is on the default black
list and never used)."""

import http.client
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BLOCK_TEXT = b"Your request was terminated."
ATTACK = "/?q=union+select+password+from+users"


def request(port, source, path="/", headers=None, conn=None):
    """(status, headers dict, body) of one GET from the source address; a
    connection kova closes unanswered gives (None, {}, b"")."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    try:
        conn.request("GET", path, headers=dict({"Host": "example.com"}, **(headers or {})))
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()
    except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine):
        return None, {}, b""
    finally:
        if own:
            conn.close()


def config(port, backend, extra):
    return (f"AutoCert: false\nMetricsAddr: 127.0.0.1:{port + 1}\n{extra}"
            f"Routes:\n    127.0.0.1:{port}->127.0.0.1:{backend}: example.com\n")


def free_pair():
    """A port whose successor is free too (kova on it, metrics on the next)."""
    # The kernel hands out even ports to bind(0) and odd ones to connect(),
    # so on a busy machine the successor often holds a closed connection's
    # TIME_WAIT: that does not stop kova's listener (SO_REUSEADDR), nor the
    # probe that uses it too.
    for _ in range(200):
        p = harness.free_port()
        try:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p + 1))
            return p
        except OSError:
            continue
    raise RuntimeError("no two free ports")


def metric(port, name):
    text = urllib.request.urlopen(f"http://127.0.0.1:{port + 1}/metrics", timeout=5).read().decode()
    m = re.search(rf"^{re.escape(name)} (\d+)$", text, re.M)
    return int(m.group(1)) if m else None


class BanTest(unittest.TestCase):
    """Ban: {After: 5, Within: 60s, For: 2s}; AllowList covers 127.0.0.6."""

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = free_pair()
        cls.kova = harness.start_kova(
            config(cls.port, cls.backend.port,
                   "Ban:\n    After: 5\n    Within: 60s\n    For: 2s\nAllowList: [127.0.0.6/32, 10.0.0.0/8]\n"),
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def forwarded(self):
        return len(self.backend.requests)

    def test_ban_after_five_attacks_spares_others_and_ends(self):
        attacker, other = "127.0.0.5", "127.0.0.2"
        self.assertEqual(request(self.port, attacker, "/?q=hello")[0], 200)
        for _ in range(5):
            status, _, body = request(self.port, attacker, ATTACK)
            self.assertEqual(status, 200)
            self.assertIn(BLOCK_TEXT, body)
        self.assertTrue(self.kova.wait_output(f"BAN: {attacker} banned for 2s after 5 refused requests"),
                        self.kova.output()[-2000:])
        self.assertEqual(metric(self.port, "kova_bans_active"), 1)
        self.assertGreaterEqual(metric(self.port, "kova_bans_started_total"), 1)

        before = self.forwarded()
        # Benign requests, with or without a forged forwarded-for, are refused unforwarded.
        for headers in [{}, {"X-Forwarded-For": "203.0.113.9"}, {"X-Forwarded-For": "127.0.0.2, 10.1.1.1"},
                        {"X-Real-Ip": "10.0.0.1"}]:
            with self.subTest(headers=headers):
                status, answer_headers, body = request(self.port, attacker, "/?q=hello", headers)
                self.assertEqual(status, 200)
                self.assertIn(BLOCK_TEXT, body)
                self.assertEqual(answer_headers.get("Connection"), "close")  # each try costs a connection
        self.assertEqual(self.forwarded(), before)

        # Another client is served meanwhile.
        status, _, body = request(self.port, other, "/?q=hello")
        self.assertEqual((status, BLOCK_TEXT in body), (200, False))
        self.assertEqual(self.forwarded(), before + 1)

        # It kept going (five block pages since the ban): new connections are closed unread.
        request(self.port, attacker, "/?q=hello")
        self.assertEqual(request(self.port, attacker, "/?q=hello")[0], None)
        self.assertGreaterEqual(metric(self.port, 'kova_refused_connections_total{reason="banned"}'), 1)

        # The ban ends after For: one line, and the client is served again.
        self.assertTrue(self.kova.wait_output(f"BAN: {attacker} ban ended", timeout=6), self.kova.output()[-2000:])
        status, _, body = request(self.port, attacker, "/?q=hello")
        self.assertEqual((status, BLOCK_TEXT in body), (200, False))
        self.assertEqual(self.kova.output().count(f"BAN: {attacker} banned"), 1)
        self.assertEqual(metric(self.port, "kova_bans_active"), 0)

    def test_refusals_of_every_kind_count(self):
        # Head parser 400s count as refusals as block pages do.
        client = "127.0.0.7"
        for _ in range(3):
            request(self.port, client, ATTACK)
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", self.port), source_address=(client, 0), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: example.com\r\nBad Field\r\n\r\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400 "))
        self.assertTrue(self.kova.wait_output(f"BAN: {client} banned", timeout=5), self.kova.output()[-2000:])
        self.assertIn(f"BAN: {client} banned for 2s after 5 refused requests within 1m0s (last: bad request)",
                      self.kova.output())

    def test_allow_list_is_never_banned(self):
        client = "127.0.0.6"
        for _ in range(12):
            request(self.port, client, ATTACK)
        status, _, body = request(self.port, client, "/?q=hello")
        self.assertEqual((status, BLOCK_TEXT in body), (200, False))
        self.assertNotIn(f"BAN: {client}", self.kova.output())


class RateLimitTest(unittest.TestCase):
    """Limits: {Requests: 5/s, Paths: {/login: 2/m}}; no Ban, so attacks ban nobody."""

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = free_pair()
        cls.kova = harness.start_kova(
            config(cls.port, cls.backend.port, "Limits:\n    Requests: 5/s\n    Paths:\n        /login: 2/m\n"),
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_burst_over_the_rate_gets_429_unforwarded(self):
        client = "127.0.0.8"
        before = len(self.backend.requests)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(client, 0))
        start = time.monotonic()
        answers = [request(self.port, client, "/?q=hello", conn=conn) for _ in range(40)]
        took = time.monotonic() - start
        conn.close()
        passed = [a for a in answers if a[0] == 200]
        limited = [a for a in answers if a[0] == 429]
        self.assertEqual(len(passed) + len(limited), 40)
        # The bucket holds ten, refilled at five a second while the burst lasts.
        self.assertGreaterEqual(len(passed), 10)
        self.assertLessEqual(len(passed), 10 + int(5 * took) + 1)
        self.assertGreater(len(limited), 0)
        for _, headers, _ in limited:
            self.assertEqual(headers.get("Retry-After"), "1")
        self.assertEqual(len(self.backend.requests) - before, len(passed))
        # Another client has a bucket of its own.
        self.assertEqual(request(self.port, "127.0.0.9", "/?q=hello")[0], 200)

    def test_path_limit_is_stricter(self):
        client = "127.0.0.10"
        statuses = [request(self.port, client, "/login?u=a")[0] for _ in range(6)]
        self.assertEqual(statuses, [200, 200, 200, 200, 429, 429])
        status, headers, _ = request(self.port, client, "/login/form")
        self.assertEqual(status, 429)
        self.assertGreaterEqual(int(headers["Retry-After"]), 20)
        # Other paths of the same client go by the client's rate alone.
        self.assertEqual(request(self.port, client, "/other")[0], 200)

    def test_without_ban_settings_attacks_ban_nobody(self):
        client = "127.0.0.11"
        for _ in range(8):
            time.sleep(0.25)  # within the rate
            self.assertIn(BLOCK_TEXT, request(self.port, client, ATTACK)[2])
        status, _, body = request(self.port, client, "/?q=hello")
        self.assertEqual((status, BLOCK_TEXT in body), (200, False))
        self.assertNotIn("BAN:", self.kova.output())


class ConnectionCapTest(unittest.TestCase):
    CAP = 3

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = free_pair()
        cls.kova = harness.start_kova(config(cls.port, cls.backend.port, f"Limits:\n    Connections: {cls.CAP}\n"),
                                      cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def raw(self, source, data):
        """What kova sends back on a new connection that sends data (all of
        it, until kova closes)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(source, 0)) as s:
            if data:
                s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                out += chunk
            return out

    def test_connections_beyond_the_cap_are_closed(self):
        client = "127.0.0.12"
        conns = [http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(client, 0))
                 for _ in range(self.CAP)]
        try:
            for c in conns:
                self.assertEqual(request(self.port, client, "/", conn=c)[0], 200)
            # The cap is held by keep-alive connections: a request on a new
            # one is answered 503 with Retry-After, and nothing is forwarded.
            before = len(self.backend.requests)
            status, headers, body = request(self.port, client, "/")
            self.assertEqual(status, 503)
            self.assertEqual(headers.get("Retry-After"), "1")
            self.assertEqual(headers.get("Connection"), "close")
            self.assertEqual(len(self.backend.requests), before)
            # One that sends no request in time, or no HTTP (a TLS hello),
            # or a head that never ends, is closed unanswered.
            for data in [b"", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", b"GET / HTTP/1.1\r\nHost: a",
                         b"\r\n\r\n"]:
                with self.subTest(data=data):
                    self.assertEqual(self.raw(client, data), b"")
            self.assertEqual(len(self.backend.requests), before)
            self.assertGreaterEqual(metric(self.port, "kova_over_cap_answered_total"), 1)
            # Another client is not counted against this one.
            self.assertEqual(request(self.port, "127.0.0.13", "/")[0], 200)
            conns.pop().close()
            time.sleep(0.3)
            self.assertEqual(request(self.port, client, "/")[0], 200)
        finally:
            for c in conns:
                c.close()
        self.assertGreaterEqual(metric(self.port, 'kova_refused_connections_total{reason="cap"}'), 1)


class TrustedProxyTest(unittest.TestCase):
    """Behind a trusted proxy (127.0.0.20) the client is the right-most
    address of X-Forwarded-For that the proxy did not add for itself."""

    PROXY = "127.0.0.20"

    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = free_pair()
        cls.kova = harness.start_kova(
            config(cls.port, cls.backend.port,
                   f"TrustedProxies: [{cls.PROXY}]\nBan:\n    After: 3\n    For: 60s\n"
                   "Limits:\n    Connections: 2\n"),
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def via_proxy(self, xff, path="/?q=hello"):
        return request(self.port, self.PROXY, path, {"X-Forwarded-For": xff})

    def test_the_named_client_is_banned_not_the_proxy(self):
        for _ in range(3):
            self.assertIn(BLOCK_TEXT, self.via_proxy("198.51.100.7", ATTACK)[2])
        self.assertTrue(self.kova.wait_output("BAN: 198.51.100.7 banned"), self.kova.output()[-2000:])
        cases = [("198.51.100.7", True),
                 ("203.0.113.1, 198.51.100.7", True),  # what stands left of the client changes nothing
                 ("198.51.100.7, 203.0.113.1", False),  # another client
                 ("198.51.100.8", False)]
        for xff, banned in cases:
            with self.subTest(xff=xff):
                status, _, body = self.via_proxy(xff)
                self.assertEqual((status, BLOCK_TEXT in body), (200, banned))
        self.assertNotIn(f"BAN: {self.PROXY}", self.kova.output())

    def test_a_flood_of_client_addresses_leaves_memory_flat(self):
        def rss_kb():
            with open(f"/proc/{self.kova.proc.pid}/status") as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

        for _ in range(3):
            self.via_proxy("192.0.2.200", ATTACK)
        before = rss_kb()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(self.PROXY, 0))
        for i in range(3000):
            xff = f"2001:db8:{i // 256:x}:{i % 256:x}::1" if i % 2 else f"10.{i // 65536}.{i // 256 % 256}.{i % 256}"
            status, _, _ = request(self.port, self.PROXY, ATTACK, {"X-Forwarded-For": xff}, conn=conn)
            self.assertEqual(status, 200)
        conn.close()
        # The table is allocated whole at start; a few thousand clients add nothing to it.
        self.assertLess(rss_kb() - before, 16 * 1024)
        self.assertIn(BLOCK_TEXT, self.via_proxy("192.0.2.200")[2])

    def test_the_proxy_is_not_capped(self):
        conns = [http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(self.PROXY, 0))
                 for _ in range(4)]
        try:
            for i, c in enumerate(conns):
                self.assertEqual(request(self.port, self.PROXY, "/", {"X-Forwarded-For": f"192.0.2.{i}"},
                                         conn=c)[0], 200)
        finally:
            for c in conns:
                c.close()


class SettingsTest(unittest.TestCase):
    def test_unreadable_values_fail_the_check(self):
        # A nested value of the wrong type is an error of the file, with its
        # line and key; a range that does not parse is named by the check.
        cases = [("Limits:\n    Requests: fast\n", 'line 4: Limits: Requests: "fast" is not a rate'),
                 ("Limits:\n    Paths:\n        /login: 5/week\n", 'line 5: Limits: Paths: "5/week" is not a rate'),
                 ("Ban:\n    After: 0\n", "line 4: Ban: After: 0 is below 1"),
                 ("Ban:\n    For: forever\n", 'line 4: Ban: For: "forever" is not a duration'),
                 ("Ban:\n    Afterr: 3\n", 'line 4: Ban: unknown key "Afterr", did you mean After?'),
                 ("AllowList: [10.0.0.0/33]\n", "cannot read AllowList: 10.0.0.0/33")]
        for extra, message in cases:
            with self.subTest(extra), harness.Kova(config(18000, 18002, extra), args=["-t"]) as k:
                self.assertEqual(k.wait_exit(), 1, k.output())
                self.assertIn(message, k.output())


if __name__ == "__main__":
    unittest.main()
