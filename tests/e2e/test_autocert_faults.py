"""Automatic certificates when things go wrong, against pebble on loopback:
a domain that never validates listed first, the orders a failed attempt
costs, a cache that becomes read-only, and a corrupted cache entry."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import Backend, Kova, free_port  # noqa: E402
from test_autocert import Pebble, leaf_serial, random_ip  # noqa: E402

GOOD = "good.kova.test"
BAD = "never.kova.test"

have_pebble = shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl")


class SilentServer:
    """Accepts connections on ip:port and never answers: a validation of a
    domain pointing here runs into the CA's timeout."""

    def __init__(self, ip, port):
        self.sock = socket.create_server((ip, port))
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def orders(pebble):
    with open(pebble.log_path, "rb") as f:
        return f.read().count(b"Added order")


def handshake(ip, name, root):
    """The served leaf's serial; raises unless a certificate for name that
    chains to root is served."""
    ctx = ssl.create_default_context(cafile=root)
    with socket.create_connection((ip, 443), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as tls:
            return tls.getpeercert()["serialNumber"]


def wait_served(ip, name, root, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            return handshake(ip, name, root)
        except (OSError, ssl.SSLError):
            time.sleep(0.1)
    return None


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        return r.read().decode()


class Stack:
    """pebble, a backend and the kovas of one test class; stop() ends all."""

    def __init__(self, validity=None):
        self.dir = tempfile.mkdtemp(prefix="kova-acme-faults-")
        self.ip, self.http = random_ip(), free_port()
        self.pebble = Pebble(self.dir, self.http, 443, default_ip=self.ip, validity=validity)
        self.backend = Backend()
        self.kovas, self.others = [], []
        self.env = {"KOVA_ACME_DIRECTORY": f"https://localhost:{self.pebble.acme}/dir",
                    "KOVA_ACME_CA_FILE": f"{self.dir}/ca.pem"}

    def kova(self, domains, extra="", period="30", cwd=None):
        names = ", ".join(domains)
        k = Kova(f"""
Routes:
  "{self.ip}:{self.http}->127.0.0.1:{self.backend.port}": {names}
  "{self.ip}:443->127.0.0.1:{self.backend.port}": {names}
AutoCert: true
{extra}""", cwd=cwd, env=dict(self.env, KOVA_AUTOCERT_TEST_PERIOD=period))
        self.kovas.append(k)
        return k

    def stop(self):
        for x in self.kovas + self.others + [self.backend, self.pebble]:
            try:
                x.stop()
            except Exception:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(have_pebble, "pebble is not installed")
class NeverValidatingDomainTest(unittest.TestCase):
    """A domain whose validation hangs until the CA gives up, listed before a
    good one."""

    @classmethod
    def setUpClass(cls):
        cls.stack = Stack()
        try:
            bad_ip = random_ip()
            cls.stack.pebble.add_a(BAD, bad_ip)
            # http-01 hangs until pebble's timeout; tls-alpn-01 is refused.
            cls.stack.others.append(SilentServer(bad_ip, cls.stack.http))
            cls.mport = free_port()
            cls.start = time.time()
            cls.kova = cls.stack.kova([BAD, GOOD], extra=f"MetricsAddr: 127.0.0.1:{cls.mport}\n")
            cls.good_serial = wait_served(cls.stack.ip, GOOD, cls.stack.pebble.root, 60)
            cls.good_after = time.time() - cls.start
            cls.out_when_served = cls.kova.output()
            print(f"\n{GOOD} served {cls.good_after:.1f} s after start with {BAD} listed first", file=sys.stderr)
        except Exception:
            cls.stack.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()

    def bad_failed(self):
        return self.kova.wait_output(f"[AutoCert] {BAD}: validate, create/renew certificate:", timeout=60)

    def test_good_domain_is_served_while_the_bad_one_still_validates(self):
        self.assertIsNotNone(self.good_serial, self.kova.output())
        # Served, and its issuance logged, before the bad domain's attempt ended.
        self.assertNotIn(f"{BAD}: validate", self.out_when_served)
        self.assertIn(f"[AutoCert] Domain {GOOD}: certificate issued", self.out_when_served)
        self.assertTrue(self.bad_failed(), self.kova.output())
        self.assertIn(f"[SSL] Loaded  1 autocert/acme certificate(s): [{GOOD}]", self.kova.output())

    def test_failed_attempt_places_one_order_per_challenge_type(self):
        self.assertTrue(self.bad_failed(), self.kova.output())
        # The retry follows after the test period: nothing else orders now.
        n = orders(self.stack.pebble)
        print(f"\norders after one failed attempt of {BAD} and one issuance of {GOOD}: {n}", file=sys.stderr)
        out = self.kova.output()
        failure = re.search(rf"\[AutoCert\] {BAD}: validate, create/renew certificate: (.*)", out).group(1)
        self.assertIn('unable to authorize "never.kova.test"; tried ["http-01" "tls-alpn-01"]', failure)
        self.assertRegex(failure, r"\. Next try in \d")
        # GOOD: one order. BAD: one per type tried (http-01, then tls-alpn-01), none after.
        self.assertEqual(n, 1 + 2)

    def test_metrics_count_failures_and_show_the_next_renewal(self):
        self.assertTrue(self.bad_failed(), self.kova.output())
        text = metrics(self.mport)
        self.assertRegex(text, rf'kova_certificate_failures_total{{domain="{BAD}"}} [1-9]')
        self.assertIn(f'kova_certificate_failures_total{{domain="{GOOD}"}} 0\n', text)
        m = re.search(rf'kova_certificate_next_renewal_timestamp_seconds{{domain="{GOOD}",basis="[a-z ]+"}} (\d+)', text)
        self.assertIsNotNone(m, text)
        # pebble's certificates live about five years: renewed with a third of that left.
        self.assertGreater(int(m.group(1)), time.time() + 365 * 86400)


VALIDITY = 30  # seconds: renewed with a third (10 s) left


@unittest.skipUnless(have_pebble, "pebble is not installed")
class ReadOnlyCacheTest(unittest.TestCase):
    """The cache becomes read-only after the first certificate: the renewal
    places no order, its failure is logged with the next try, and the
    certificate in memory is still served."""

    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(validity=VALIDITY)
        cls.certs = None
        try:
            cls.kova = cls.stack.kova([GOOD], period="60")
            cls.serial = wait_served(cls.stack.ip, GOOD, cls.stack.pebble.root, 60)
            if cls.serial is None:
                raise RuntimeError("not issued:\n" + cls.kova.output())
            cls.certs = os.path.join(cls.kova.dir, "certs")
            cls.orders = orders(cls.stack.pebble)
            # Root ignores file modes: the immutable attribute makes the
            # directory refuse new files for everyone.
            cls.immutable = subprocess.run(["chattr", "+i", cls.certs], capture_output=True).returncode == 0
            if not cls.immutable:
                os.chmod(cls.certs, 0o500)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.certs:
            subprocess.run(["chattr", "-i", cls.certs], capture_output=True)
            os.chmod(cls.certs, 0o700)
        cls.stack.stop()

    def test_renewal_places_no_order_and_the_certificate_stays_served(self):
        probe = os.path.join(self.certs, "probe")
        try:
            open(probe, "w").close()
            os.unlink(probe)
            self.skipTest("cannot make the cache read-only here")
        except OSError:
            pass
        line = f"[AutoCert] ERR: Domain {GOOD}: renewal failed: acme/autocert: certificate cache not writable"
        self.assertTrue(self.kova.wait_output(line, timeout=VALIDITY), self.kova.output())
        out = self.kova.output()
        self.assertRegex(out, re.escape(line) + r".*no order placed: .*\. Next try in ")
        self.assertEqual(out.count(line), 1, "each failure logged once")
        self.assertEqual(orders(self.stack.pebble), self.orders, "no order wasted")
        self.assertEqual(handshake(self.stack.ip, GOOD, self.stack.pebble.root), self.serial)


@unittest.skipUnless(have_pebble, "pebble is not installed")
class CorruptedEntryTest(unittest.TestCase):
    def test_corrupted_entry_is_moved_aside_and_issued_anew(self):
        stack = Stack()
        try:
            work = tempfile.mkdtemp(prefix="kova-corrupt-", dir=stack.dir)
            os.mkdir(os.path.join(work, "certs"), 0o700)
            garbage = b"-----BEGIN EC PRIVATE KEY-----\nbm90IGEga2V5\n-----END EC PRIVATE KEY-----\n"
            with open(os.path.join(work, "certs", GOOD), "wb") as f:
                f.write(garbage)
            k = stack.kova([GOOD], cwd=work)
            serial = wait_served(stack.ip, GOOD, stack.pebble.root, 60)
            self.assertIsNotNone(serial, k.output())
            self.assertRegex(k.output(), rf"\[AutoCert\] ERR: cache entry {GOOD} moved to {GOOD}\.bad-\d{{8}}T\d{{6}}Z: ")
            aside = [e for e in os.listdir(os.path.join(work, "certs")) if e.startswith(GOOD + ".bad-")]
            self.assertEqual(len(aside), 1)
            with open(os.path.join(work, "certs", aside[0]), "rb") as f:
                self.assertEqual(f.read(), garbage)
            self.assertEqual(leaf_serial(os.path.join(work, "certs", GOOD), stack.dir), serial)
        finally:
            stack.stop()


if __name__ == "__main__":
    unittest.main()
