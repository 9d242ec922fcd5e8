"""Renewal by the CA's window (RFC 9773) and backoff when the CA asks for it
(Retry-After, rateLimited), end to end: kova against pebble behind a front
that offers renewal information and refuses the orders a test picks."""

import os
import re
import shutil
import sys
import time
import unittest
import urllib.request
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(__file__))
from acme_front import AcmeFront, b64url_decode  # noqa: E402
from harness import Backend, Kova, free_port  # noqa: E402
from test_autocert import Pebble, random_ip  # noqa: E402
from test_autocert_faults import handshake, wait_served  # noqa: E402

ARI = "ari.kova.test"
LIMITED = "limited.kova.test"
have_pebble = shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl")


def rfc3339(t):
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


@unittest.skipUnless(have_pebble, "pebble is not installed")
class RenewalWindowAndBackoffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.dir = tempfile.mkdtemp(prefix="kova-acme-ari-")
        cls.pebble = cls.front = cls.backend = cls.kova = None
        try:
            cls._start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.ip, http = random_ip(), free_port()
        # Certificates of an hour: by a third of their lifetime they would be
        # renewed after 40 minutes, far beyond this test.
        cls.pebble = Pebble(cls.dir, http, 443, default_ip=cls.ip, validity=3600)
        d = cls.dir
        cls.front = AcmeFront(free_port(), cls.pebble.acme, f"{d}/cert.pem", f"{d}/key.pem", f"{d}/ca.pem")
        cls.first_id = None
        cls.first_answer_at = None

        def renewal_info(cert_id):
            # The first certificate: a window half an hour ahead, asked again
            # in 2 s; then a window that has passed (renew now). Any later
            # certificate: the window half an hour ahead.
            now = time.time()
            later = {"suggestedWindow": {"start": rfc3339(now + 1800), "end": rfc3339(now + 2100)}}
            if cls.first_id is None:
                cls.first_id = cert_id
            if cert_id != cls.first_id:
                return 200, later, {}
            if cls.first_answer_at is None:
                cls.first_answer_at = now
                return 200, later, {"Retry-After": "2"}
            return 200, {"suggestedWindow": {"start": rfc3339(now - 60), "end": rfc3339(now - 1)},
                         "explanationURL": "https://ca.example/incident"}, {"Retry-After": "3600"}

        cls.front.renewal_info = renewal_info
        cls.refused = 0

        def order_refusal(names):
            # The first order for LIMITED is refused as rate-limited, with a wait of 6 s.
            if LIMITED in names and cls.refused == 0:
                cls.refused += 1
                return 429, {"type": "urn:ietf:params:acme:error:rateLimited",
                             "detail": "too many new orders recently"}, {"Retry-After": "6"}
            return None

        cls.front.order_refusal = order_refusal
        cls.backend = Backend()
        cls.mport = free_port()
        cls.kova = Kova(f"""
Routes:
  "{cls.ip}:{http}->127.0.0.1:{cls.backend.port}": {ARI}, {LIMITED}
  "{cls.ip}:443->127.0.0.1:{cls.backend.port}": {ARI}, {LIMITED}
AutoCert: true
MetricsAddr: 127.0.0.1:{cls.mport}
""", env={"KOVA_ACME_DIRECTORY": cls.front.directory, "KOVA_ACME_CA_FILE": f"{d}/ca.pem",
          "KOVA_AUTOCERT_TEST_PERIOD": "1"})
        if not cls.kova.wait_output("autocert/acme certificate(s)", timeout=120):
            raise RuntimeError("kova did not load its certificates:\n" + cls.kova.output())

    @classmethod
    def tearDownClass(cls):
        for x in (cls.kova, cls.front, cls.backend, cls.pebble):
            if x:
                try:
                    x.stop()
                except Exception:
                    pass
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_renewal_follows_the_window_and_replaces_the_old_certificate(self):
        self.assertIsNotNone(wait_served(self.ip, ARI, self.pebble.root, 30), self.kova.output())
        wait_for(lambda: len(self.front.orders_for(ARI)) >= 2, 60)
        orders = self.front.orders_for(ARI)
        self.assertGreaterEqual(len(orders), 2, f"{orders} {self.front.info_for()}\n{self.kova.output()}")
        self.assertIsNone(orders[0][2], "a first order replaces nothing")
        # The renewal names the certificate it replaces by its ARI id.
        self.assertEqual(orders[1][2], self.first_id)
        # The window was asked for once at issuance, and again only after the
        # 2 s of its Retry-After; the order came after the open window.
        asked = [t for t, cid in self.front.info_for() if cid == self.first_id]
        self.assertGreaterEqual(len(asked), 2)
        self.assertGreaterEqual(asked[1] - asked[0], 1.9)
        self.assertGreater(orders[1][0], asked[1])
        self.assertEqual(len(self.front.orders_for(ARI)), 2, "renewed once, not again")
        # The renewed certificate is served (the ARI id ends in the serial of
        # the one it replaced), and its next renewal is set by the window.
        first = int.from_bytes(b64url_decode(self.first_id.split(".")[1]), "big")
        renewed = wait_for(lambda: int(handshake(self.ip, ARI, self.pebble.root), 16) != first, 30)
        self.assertTrue(renewed, self.kova.output())
        with urllib.request.urlopen(f"http://127.0.0.1:{self.mport}/metrics", timeout=5) as r:
            text = r.read().decode()
        self.assertRegex(text, rf'kova_certificate_next_renewal_timestamp_seconds{{domain="{ARI}",'
                               r'basis="renewal info"} \d+')

    def test_rate_limited_order_waits_for_retry_after(self):
        served = wait_served(self.ip, LIMITED, self.pebble.root, 60)
        self.assertIsNotNone(served, self.kova.output())
        orders = self.front.orders_for(LIMITED)
        self.assertEqual([o[3] for o in orders], [True, False], "one refused order, then one that issued")
        # The retry came after the CA's 6 s, although kova's own retry starts at 1 s.
        self.assertGreaterEqual(orders[1][0] - orders[0][0], 5.5)
        out = self.kova.output()
        line = re.findall(rf"\[AutoCert\] {LIMITED}: .*", out)
        self.assertEqual(len(line), 1, out)
        self.assertIn("urn:ietf:params:acme:error:rateLimited", line[0])
        self.assertRegex(line[0], r"Next try in [56](\.\d+)?s$")


if __name__ == "__main__":
    unittest.main()
