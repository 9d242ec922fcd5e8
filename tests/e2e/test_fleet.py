"""A fleet: three kova instances on 127.0.0.71-73 behind HAProxy in TCP mode
(127.0.0.70, an HTTP port and 443), sharing one certificate store, first
the certs directory, then Redis. pebble validates through HAProxy, so a
challenge is answered by whichever instance it reaches. Started at the same
moment, the fleet registers one account and places one order per domain;
every instance serves the same certificate; a renewal is one order, and
every instance serves the renewed certificate within a minute; an instance
killed while it holds a domain's lease holds up that domain only until the
lease runs out, and the domain is then ordered once.

The certificates live 90 seconds (renewed with 30 s left); one renewal is
watched per store. KOVA_FLEET_LONG=1 watches several lifetimes instead."""

import fcntl
import json
import os
import re
import shutil
import signal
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
import harness  # noqa: E402
from harness import Backend, Kova, free_port, wait_for_port  # noqa: E402
from test_autocert import Pebble  # noqa: E402

LB = "127.0.0.70"
INSTANCES = ["127.0.0.71", "127.0.0.72", "127.0.0.73"]
# A second fleet behind 127.0.0.80 for the killed holder.
LB2 = "127.0.0.80"
SECOND = ["127.0.0.81", "127.0.0.82", "127.0.0.83"]
STUCK = {"dir": "127.0.0.85", "redis": "127.0.0.86"}
PLAIN = "fleet.kova.test"      # a plain and a TLS front: http-01
TLS_ONLY = "alpn.fleet.kova.test"  # TLS only: tls-alpn-01
HELD = "held.fleet.kova.test"  # its first order is cut short by a kill
VALIDITY = 90
LONG = os.environ.get("KOVA_FLEET_LONG") == "1"
READY = (shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("haproxy")
         and shutil.which("openssl"))


def until(predicate, timeout, step=0.5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class HAProxy:
    def __init__(self, d, http):
        conf = f"""global
    maxconn 2000
defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
"""
        for group, (lb, ips) in enumerate(((LB, INSTANCES), (LB2, SECOND))):
            for name, port in (("plain", http), ("tls", 443)):
                conf += f"frontend {name}{group}\n    bind {lb}:{port}\n    default_backend {name}{group}\n"
                conf += f"backend {name}{group}\n    balance roundrobin\n"
                for i, ip in enumerate(ips):
                    conf += f"    server k{i} {ip}:{port} check inter 300ms fall 1 rise 1\n"
        path = os.path.join(d, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(conf)
        self.log = open(os.path.join(d, "haproxy.log"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", path], stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(443, 10, LB):
            raise RuntimeError("haproxy did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log.close()


class Stuck:
    """Accepts connections and never answers: a validation of a domain
    pointed here hangs until the CA gives up."""

    def __init__(self, ip, ports):
        self.socks = [socket.create_server((ip, p)) for p in ports]
        self.held = []
        for s in self.socks:
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                self.held.append(s.accept()[0])
            except OSError:
                return

    def stop(self):
        for s in self.socks + self.held:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class FleetBase:
    STORE = None  # "dir" or "redis"

    @classmethod
    def setUpClass(cls):
        # The addresses are fixed: a second run on this machine (another
        # checkout's test suite) waits for this one instead of colliding.
        cls.lock = open(os.path.join(tempfile.gettempdir(), "kova-fleet-test.lock"), "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        cls.dir = tempfile.mkdtemp(prefix=f"kova-fleet-{cls.STORE}-")
        cls.pebble = cls.haproxy = cls.redis = None
        cls.kovas, cls.backends, cls.others = [], [], []
        try:
            cls._start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.http = free_port()
        cls.pebble = Pebble(cls.dir, cls.http, 443, default_ip=LB, validity=VALIDITY)
        cls.haproxy = HAProxy(cls.dir, cls.http)
        cls.backends = [Backend(), Backend()]
        cls.shared = os.path.join(cls.dir, "certs")
        os.mkdir(cls.shared, 0o700)
        extra = ""
        if cls.STORE == "redis":
            cls.redis = harness.RedisServer()
            extra = f"Redis: {cls.redis.url}\n"
        cls.env = {"KOVA_ACME_DIRECTORY": f"https://localhost:{cls.pebble.acme}/dir",
                   "KOVA_ACME_CA_FILE": f"{cls.dir}/ca.pem", "KOVA_AUTOCERT_TEST_PERIOD": "5"}
        cls.extra = extra
        # All at once: the simultaneous start.
        cls.kovas = [cls.start_instance(ip, [PLAIN, TLS_ONLY]) for ip in INSTANCES]
        for k in cls.kovas:
            if not k.wait_output("autocert/acme certificate(s)", timeout=120):
                raise RuntimeError("kova did not load its certificates:\n" + k.output())

    @classmethod
    def start_instance(cls, ip, domains):
        work = tempfile.mkdtemp(prefix="kova-", dir=cls.dir)
        # One certs directory for all (unused by the Redis store but for its fallback).
        os.symlink(cls.shared, os.path.join(work, "certs"))
        tls_domains = ", ".join(domains)
        plain = [d for d in domains if d != TLS_ONLY]
        config = f"""Routes:
  "{ip}:{cls.http}->127.0.0.1:{cls.backends[0].port}": {", ".join(plain)}
  "{ip}:443->127.0.0.1:{cls.backends[1].port}": {tls_domains}
AutoCert: true
{cls.extra}"""
        return Kova(config, cwd=work, env=cls.env)

    @classmethod
    def tearDownClass(cls):
        for k in cls.kovas + cls.others:
            k.stop()
        for x in cls.backends + [cls.haproxy, cls.pebble]:
            if x:
                x.stop()
        if cls.redis:
            cls.redis.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
        cls.lock.close()

    def serial(self, ip, name):
        ctx = ssl.create_default_context(cafile=self.pebble.root)
        with socket.create_connection((ip, 443), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as tls:
                return tls.getpeercert()["serialNumber"]

    def serials(self, name, ips=INSTANCES):
        out = []
        for ip in ips:
            try:
                out.append(self.serial(ip, name))
            except (OSError, ssl.SSLError) as e:
                out.append(f"error: {e}")
        return out

    def pebble_log(self):
        with open(self.pebble.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def orders(self):
        return self.pebble_log().count("Added order")

    def accounts(self):
        counts = [int(n) for n in re.findall(r"There are now (\d+) accounts in memory", self.pebble_log())]
        return max(counts, default=0)

    def issued(self, name, kovas=None):
        """Orders placed for name, as the instances logged them."""
        pattern = re.compile(rf"\[AutoCert\] Domain {re.escape(name)}: certificate (issued|renewed)")
        return sum(len(pattern.findall(k.output())) for k in (kovas or self.kovas + self.others))

    def test_1_one_account_one_order_per_domain_and_one_certificate_everywhere(self):
        for name in (PLAIN, TLS_ONLY):
            same = until(lambda: len(set(self.serials(name))) == 1 and self.serials(name), 60)
            self.assertTrue(same, f"{name}: {self.serials(name)}")
            self.assertEqual(self.issued(name), 1, name)
        self.assertEqual(self.accounts(), 1)
        self.assertEqual(self.orders(), 2)
        # The http-01 challenge went through HAProxy to the instances in turn,
        # and the tls-alpn-01 one was answered by whichever got it.
        self.assertIn(f"Value:\"{TLS_ONLY}\"", self.pebble_log())
        print(f"\n[{self.STORE}] first issuance: {self.orders()} orders for 2 domains, {self.accounts()} account",
              file=sys.stderr)

    def test_2_a_renewal_is_one_order_and_served_everywhere_within_a_minute(self):
        lifetimes = 3 if LONG else 1
        first = {name: self.serials(name)[0] for name in (PLAIN, TLS_ONLY)}
        current = dict(first)
        renewals = 0
        for _ in range(lifetimes):
            for name in (PLAIN, TLS_ONLY):
                before = current[name]
                # Renewed with 30 s of 90 left, then adopted by all within the poll.
                served = until(lambda: len(set(s := self.serials(name))) == 1 and s[0] != before and s, VALIDITY + 60)
                self.assertTrue(served, f"{name}: still {self.serials(name)}, was {before}")
                current[name] = served[0]
            renewals += 1
            for name in (PLAIN, TLS_ONLY):
                # One order per issuance: the first and each renewal so far.
                self.assertLessEqual(self.issued(name), 1 + renewals + 1, name)
        for name in (PLAIN, TLS_ONLY):
            self.assertEqual(len(set(self.serials(name))), 1, name)
        orders, issued = self.orders(), sum(self.issued(n) for n in (PLAIN, TLS_ONLY))
        self.assertEqual(orders, issued, "every order was an issuance")
        self.assertEqual(self.accounts(), 1)
        print(f"\n[{self.STORE}] {lifetimes} lifetime(s): {orders} orders for 2 domains "
              f"({', '.join(f'{n}: {self.issued(n)}' for n in (PLAIN, TLS_ONLY))})", file=sys.stderr)

    def set_a(self, host, ip):
        """host resolves to ip alone from now on."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.pebble.cts}/clear-a", method="POST",
                                     data=json.dumps({"host": host}).encode())
        urllib.request.urlopen(req, timeout=5).close()
        self.pebble.add_a(host, ip)

    def lease_holder_pid(self, name):
        """The process id in the holder of name's order lease, or None."""
        if self.STORE == "dir":
            try:
                with open(os.path.join(self.shared, f".lock-order-{name}")) as f:
                    text = f.read()
            except OSError:
                return None
        else:
            text = self.redis.command("GET", f"kova:lock:order-{name}")
        m = re.search(r":(\d+):[0-9a-f]{8}/", text)
        return int(m.group(1)) if m else None

    def test_3_an_instance_killed_holding_a_lease_holds_the_domain_up_until_it_runs_out(self):
        orders = self.orders()
        # The first validation hangs (the domain points at a server that
        # never answers), so its instance holds the lease; it is killed then.
        stuck = Stuck(STUCK[self.STORE], [self.http, 443])
        try:
            self.set_a(HELD, STUCK[self.STORE])
            second = [self.start_instance(ip, [HELD]) for ip in SECOND]
            self.others.extend(second)
            self.assertTrue(until(lambda: f"Value:\"{HELD}\"" in self.pebble_log(), 60), self.pebble_log()[-3000:])
            pid = self.lease_holder_pid(HELD)
            victim = [k for k in second if k.proc.pid == pid]
            self.assertEqual(len(victim), 1, f"lease holder {pid}")
            victim[0].proc.send_signal(signal.SIGKILL)
            victim[0].proc.wait(timeout=10)
            killed_at = time.time()
        finally:
            stuck.stop()
        self.set_a(HELD, LB2)
        survivors = [k for k in second if k is not victim[0]]
        ips = [ip for ip, k in zip(SECOND, second) if k is not victim[0]]
        served = until(lambda: (x := self.serials(HELD, ips)) and all(not s.startswith("error") for s in x)
                       and len(set(x)) == 1 and x, 120)
        self.assertTrue(served, [k.output()[-2000:] for k in survivors])
        self.assertEqual(self.issued(HELD, survivors), 1)
        # The killed holder's order and the one that issued.
        self.assertEqual(self.orders(), orders + 2)
        print(f"\n[{self.STORE}] lease of a killed holder: served {time.time() - killed_at:.0f} s after the kill",
              file=sys.stderr)


@unittest.skipUnless(READY, "pebble or haproxy is not installed")
class DirStoreFleetTest(FleetBase, unittest.TestCase):
    STORE = "dir"


@unittest.skipUnless(READY and harness.RedisServer.installed(), "pebble, haproxy or redis-server is not installed")
class RedisStoreFleetTest(FleetBase, unittest.TestCase):
    STORE = "redis"


if __name__ == "__main__":
    unittest.main()
