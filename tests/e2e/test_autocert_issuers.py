"""More CAs end to end against a pebble that requires external account
binding: with the key id and MAC key kova registers and is issued; without
them the refusal is logged clearly; a first CA that never answers sends the
domain to the second CA (with its own binding) after the failed attempts
set."""

import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Backend, Kova, free_port  # noqa: E402
from test_autocert import Pebble, random_ip  # noqa: E402
from test_autocert_faults import wait_served  # noqa: E402

KID, MAC = "kid-1", "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"
BOUND, UNBOUND, FALLBACK = "bound.kova.test", "unbound.kova.test", "fallback.kova.test"
have_pebble = shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl")


@unittest.skipUnless(have_pebble, "pebble is not installed")
class ExternalAccountAndSecondCATest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-acme-eab-")
        cls.pebble = cls.backend = None
        cls.kovas = {}
        try:
            cls._start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.http = free_port()
        cls.pebble = Pebble(cls.dir, cls.http, 443, extra={
            "externalAccountBindingRequired": True, "externalAccountMACKeys": {KID: MAC}})
        cls.backend = Backend()
        directory = f"https://localhost:{cls.pebble.acme}/dir"
        nobody = f"https://localhost:{free_port()}/dir"  # nothing listens there
        settings = {
            BOUND: f"ACMEDirectory: {directory}\nACMEEABKeyID: {KID}\nACMEEABHMACKey: {MAC}\n",
            UNBOUND: f"ACMEDirectory: {directory}\n",
            FALLBACK: (f"ACMEDirectory: {nobody}\nACMEFallbackDirectory: {directory}\n"
                       f"ACMEFallbackEABKeyID: {KID}\nACMEFallbackEABHMACKey: {MAC}\nACMEFallbackAfter: 2\n"),
        }
        cls.ips = {}
        for name, extra in settings.items():
            ip = cls.ips[name] = random_ip()
            cls.pebble.add_a(name, ip)
            cls.kovas[name] = Kova(f"""
Routes:
  "{ip}:{cls.http}->127.0.0.1:{cls.backend.port}": {name}
  "{ip}:443->127.0.0.1:{cls.backend.port}": {name}
AutoCert: true
{extra}""", env={"KOVA_ACME_CA_FILE": f"{cls.dir}/ca.pem", "KOVA_AUTOCERT_TEST_PERIOD": "1"})
        for name, k in cls.kovas.items():
            if not k.wait_output("autocert/acme certificate(s)", timeout=60):
                raise RuntimeError(f"kova for {name} did not try its certificate:\n" + k.output())

    @classmethod
    def tearDownClass(cls):
        for x in list(cls.kovas.values()) + [cls.backend, cls.pebble]:
            if x:
                try:
                    x.stop()
                except Exception:
                    pass
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_binding_given_registers_and_issues(self):
        self.assertIsNotNone(wait_served(self.ips[BOUND], BOUND, self.pebble.root, 30), self.kovas[BOUND].output())
        out = self.kovas[BOUND].output()
        self.assertIn("-- SSL* ACME CA", out)
        self.assertIn(f"(external account {KID})", out)
        self.assertNotIn(MAC, out, "the MAC key stays out of the logs")

    def test_binding_missing_is_a_clear_error(self):
        k = self.kovas[UNBOUND]
        self.assertTrue(k.wait_output("external account", timeout=30), k.output())
        line = re.search(rf"\[AutoCert\] {UNBOUND}: validate, create/renew certificate: (.*)", k.output())
        self.assertIsNotNone(line, k.output())
        self.assertIn("requires external account binding", line.group(1))
        self.assertIsNone(wait_served(self.ips[UNBOUND], UNBOUND, self.pebble.root, 1))

    def test_first_ca_failing_falls_back_to_the_second(self):
        k = self.kovas[FALLBACK]
        served = wait_served(self.ips[FALLBACK], FALLBACK, self.pebble.root, 60)
        self.assertIsNotNone(served, k.output())
        out = k.output()
        self.assertIn("-- SSL* ACME fallback CA", out)
        # Two failed attempts at the first CA, then one notice and the second CA.
        fell = re.findall(rf"\[AutoCert\] NOTE: Domain {FALLBACK}: (.*)", out)
        self.assertEqual(len(fell), 1, out)
        self.assertRegex(fell[0], r"^2 failed attempts in a row at https://localhost:\d+/dir; ordering from "
                                  rf"https://localhost:{self.pebble.acme}/dir$")
        self.assertIn(f"[AutoCert] Domain {FALLBACK}: certificate issued", out)
        self.assertNotIn(MAC, out)

    def test_threads_are_named_and_a_stop_joins_them(self):
        k = self.kovas[UNBOUND]  # still retrying: timers pending, tasks coming
        names = []
        for tid in os.listdir(f"/proc/{k.proc.pid}/task"):
            with open(f"/proc/{k.proc.pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        # (Asio's resolver thread, started from the loop, carries its name too.)
        control = sorted(set(n for n in names if n.startswith(("kova-ctl", "kova-acme", "kova-store"))))
        self.assertEqual(control, ["kova-acme-1", "kova-acme-2", "kova-acme-3", "kova-acme-4", "kova-ctl",
                                   "kova-store-1", "kova-store-2"], names)
        self.assertEqual(names.count("kova-acme-1"), 1)
        k.proc.send_signal(signal.SIGTERM)
        self.assertEqual(k.proc.wait(timeout=20), 0, k.output())
        self.assertIn("-- Stopped", k.output())


if __name__ == "__main__":
    unittest.main()
