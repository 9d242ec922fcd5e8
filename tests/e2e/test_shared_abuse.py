"""Two kova instances sharing one Redis (Redis: redis://host:port/db): a
client banned by one is banned by the other within about a second, and a
path limit is kept by both together; a Redis that stops stops neither
instance (requests are served, local bans still work, one line says so),
and a restarted Redis resumes the sharing, with the bans started meanwhile."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from test_abuse_control import ATTACK, BLOCK_TEXT, config, free_pair, metric, request  # noqa: E402

SETTINGS = ("Ban:\n    After: 3\n    Within: 60s\n    For: 5m\n"
            "Limits:\n    Requests: 100/s\n    Paths:\n        /login: 2/m\n")


def until(predicate, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@unittest.skipUnless(harness.RedisServer.installed(), "redis-server not installed")
class SharedAbuseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.redis = harness.RedisServer()
        cls.backend = harness.Backend()
        cls.ports = [free_pair(), free_pair()]
        extra = SETTINGS + f"Redis: {cls.redis.url}\n"
        cls.kovas = []
        for port in cls.ports:
            cls.kovas.append(harness.start_kova(config(port, cls.backend.port, extra), port,
                                                also_stop=[cls.backend, cls.redis] + cls.kovas))
        for k in cls.kovas:
            assert k.wait_output("bans and limits are shared"), k.output()

    @classmethod
    def tearDownClass(cls):
        for k in cls.kovas:
            k.stop()
        cls.backend.stop()
        cls.redis.close()

    def attack(self, port, source):
        for _ in range(3):
            status, _, body = request(port, source, ATTACK)
            self.assertIn(BLOCK_TEXT, body)

    def banned_on(self, port, source):
        status, _, body = request(port, source, "/?q=hello")
        return status == 200 and BLOCK_TEXT in body

    def test_a_ban_on_one_instance_bans_on_both(self):
        a, b = self.ports
        attacker = "127.0.0.5"
        self.assertFalse(self.banned_on(b, attacker))
        self.attack(a, attacker)
        self.assertTrue(self.kovas[0].wait_output(f"BAN: {attacker} banned for 5m0s after 3 refused requests"))
        before = len(self.backend.requests)
        line = re.compile(rf"BAN: {re.escape(attacker)} banned for (4m5\ds|5m0s) by another instance after 3 refused")
        self.assertTrue(until(lambda: line.search(self.kovas[1].output()), 3), self.kovas[1].output()[-2000:])
        self.assertTrue(self.banned_on(b, attacker))
        self.assertEqual(len(self.backend.requests), before)
        # Others are served by both.
        for port in self.ports:
            self.assertFalse(self.banned_on(port, "127.0.0.2"))
        self.assertIn(":1", self.redis.command("EXISTS", f"kova:ban:{attacker}"))
        self.assertGreaterEqual(metric(b, 'kova_shared_bans_total{direction="received"}'), 1)
        self.assertEqual(metric(a, 'kova_redis_up{use="abuse"}'), 1)

    def test_a_path_limit_is_kept_by_the_fleet(self):
        a, b = self.ports
        client = "127.0.0.8"
        # 2/m holds 4: all four on a, then b pays for them once it has counted the client.
        for _ in range(4):
            self.assertEqual(request(a, client, "/login")[0], 200)
        time.sleep(0.5)
        self.assertEqual(request(b, client, "/login")[0], 200)
        self.assertTrue(until(lambda: request(b, client, "/login")[0] == 429, 3))
        status, headers, _ = request(b, client, "/login")
        self.assertEqual(status, 429)
        self.assertIn("Retry-After", headers)
        # The client's own rate is apart from the path's.
        self.assertEqual(request(b, client, "/")[0], 200)

    def test_z_a_stopped_redis_stops_neither_and_sharing_resumes(self):
        a, b = self.ports
        attacker = "127.0.0.7"
        self.redis.stop()
        try:
            for k in self.kovas:
                self.assertTrue(k.wait_output("unreachable"), k.output()[-2000:])
                self.assertIn("bans and limits are local", k.output())
            for port in self.ports:
                status, _, body = request(port, "127.0.0.2", "/?q=hello")
                self.assertEqual((status, BLOCK_TEXT in body), (200, False))
            # A local ban still works, and stays local while Redis is down.
            self.attack(a, attacker)
            self.assertTrue(self.banned_on(a, attacker))
            time.sleep(0.5)
            self.assertFalse(self.banned_on(b, attacker))
            self.assertEqual(metric(a, 'kova_redis_up{use="abuse"}'), 0)
        finally:
            self.redis.start()
        for k in self.kovas:
            self.assertTrue(k.wait_output("reachable again; bans and limits are shared", timeout=15),
                            k.output()[-2000:])
        # The ban started while Redis was down reaches b once it is back.
        self.assertTrue(until(lambda: self.banned_on(b, attacker), 5))
        self.assertEqual(self.kovas[0].output().count("unreachable"), 1)


if __name__ == "__main__":
    unittest.main()
