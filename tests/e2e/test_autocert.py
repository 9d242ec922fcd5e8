"""Automatic certificates end to end: kova gets a certificate for a made-up
name from a pebble ACME server on loopback, answering the http-01 challenge
on its plain front server, and serves it over TLS."""

import json
import os
import random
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
from harness import Backend, Kova, curl, free_port, wait_for_port  # noqa: E402

DOMAIN = "e2e.kova.test"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_pebble_tls(d):
    """A throwaway CA and pebble's own HTTPS certificate for localhost."""
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=pebble test minica", "-addext", "basicConstraints=critical,CA:TRUE",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=localhost", "-keyout", f"{d}/key.pem", "-out", f"{d}/srv.csr")
    with open(f"{d}/srv.ext", "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{d}/srv.ext", "-out", f"{d}/cert.pem")


class Pebble:
    """pebble and its mock DNS on loopback; every name resolves to default_ip
    unless add_a says otherwise. Call stop() when done."""

    def __init__(self, d, http_port, tls_port, default_ip="127.0.0.1", validity=None, extra=None):
        self.procs = []
        make_pebble_tls(d)
        self.acme, mgmt, dns, self.cts = free_port(), free_port(), free_udp_port(), free_port()
        conf = {"listenAddress": f"127.0.0.1:{self.acme}", "managementListenAddress": f"127.0.0.1:{mgmt}",
                "certificate": f"{d}/cert.pem", "privateKey": f"{d}/key.pem", "httpPort": http_port,
                "tlsPort": tls_port, "ocspResponderURL": "", "externalAccountBindingRequired": False}
        if validity:
            conf["certificateValidityPeriod"] = validity
        conf.update(extra or {})
        with open(f"{d}/pebble.json", "w") as f:
            json.dump({"pebble": conf}, f)
        dns_addr = f"127.0.0.1:{dns}"
        self.log_path = f"{d}/pebble.log"
        self.log = open(self.log_path, "wb")
        self.procs.append(subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", dns_addr, "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", f"127.0.0.1:{self.cts}", "-defaultIPv4", default_ip, "-defaultIPv6", ""],
            stdout=self.log, stderr=subprocess.STDOUT))
        self.procs.append(subprocess.Popen(
            ["pebble", "-config", f"{d}/pebble.json", "-strict=false", "-dnsserver", dns_addr],
            stdout=self.log, stderr=subprocess.STDOUT, env=dict(os.environ, PEBBLE_VA_NOSLEEP="1",
                                                                PEBBLE_WFE_NONCEREJECT="0")))
        ca = ssl.create_default_context(cafile=f"{d}/ca.pem")
        deadline = time.time() + 30
        root = None
        while time.time() < deadline and root is None:
            try:
                with urllib.request.urlopen(f"https://localhost:{self.acme}/dir", context=ca, timeout=2):
                    pass
                with urllib.request.urlopen(f"https://localhost:{mgmt}/roots/0", context=ca, timeout=5) as r:
                    root = r.read()
            except OSError:
                time.sleep(0.2)
        if root is None:
            self.stop()
            raise RuntimeError("pebble did not come up")
        self.root = f"{d}/issuer-root.pem"
        with open(self.root, "wb") as f:
            f.write(root)

    def add_a(self, host, ip):
        req = urllib.request.Request(f"http://127.0.0.1:{self.cts}/add-a", method="POST",
                                     data=json.dumps({"host": host, "addresses": [ip]}).encode())
        urllib.request.urlopen(req, timeout=5).close()

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait(timeout=10)
        self.log.close()


class Forwarder:
    """Accepts on 127.0.0.1:port once started and relays each connection to
    127.0.0.1:target: a CA that becomes reachable later."""

    def __init__(self, port, target):
        self.port, self.target = port, target
        self.sock = None

    def start(self):
        self.sock = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def stop(self):
        if self.sock:
            self.sock.close()


def random_ip():
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))


def leaf_serial(pem_path, tmp_dir):
    """The serial number (upper-case hex) of the first certificate in a PEM
    file such as a cache entry (key block first, then the chain)."""
    with open(pem_path) as f:
        text = f.read()
    start = text.index("-----BEGIN CERTIFICATE-----")
    end = text.index("-----END CERTIFICATE-----", start) + len("-----END CERTIFICATE-----")
    path = os.path.join(tmp_dir, "leaf.pem")
    with open(path, "w") as f:
        f.write(text[start:end] + "\n")
    return ssl._ssl._test_decode_cert(path)["serialNumber"]


@unittest.skipUnless(shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl"),
                     "pebble is not installed")
class AutoCertTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.log = None
        cls.kova = None
        cls.backend = None
        cls.dir = tempfile.mkdtemp(prefix="kova-acme-")
        try:
            cls._start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        d = cls.dir
        make_pebble_tls(d)
        acme, mgmt, dns, cts, http = free_port(), free_port(), free_udp_port(), free_port(), free_port()
        with open(f"{d}/pebble.json", "w") as f:
            json.dump({"pebble": {
                "listenAddress": f"127.0.0.1:{acme}", "managementListenAddress": f"127.0.0.1:{mgmt}",
                "certificate": f"{d}/cert.pem", "privateKey": f"{d}/key.pem",
                "httpPort": http, "tlsPort": free_port(), "ocspResponderURL": "",
                "externalAccountBindingRequired": False}}, f)
        dns_addr = f"127.0.0.1:{dns}"
        cls.log = log = open(f"{d}/pebble.log", "wb")
        cls.procs.append(subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", dns_addr, "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", f"127.0.0.1:{cts}", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
            stdout=log, stderr=subprocess.STDOUT))
        cls.procs.append(subprocess.Popen(
            ["pebble", "-config", f"{d}/pebble.json", "-strict=false", "-dnsserver", dns_addr],
            stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, PEBBLE_VA_NOSLEEP="1",
                                                           PEBBLE_WFE_NONCEREJECT="0")))
        ca = ssl.create_default_context(cafile=f"{d}/ca.pem")
        deadline = time.time() + 30
        root = None
        while time.time() < deadline and root is None:
            try:
                with urllib.request.urlopen(f"https://localhost:{acme}/dir", context=ca, timeout=2):
                    pass
                with urllib.request.urlopen(f"https://localhost:{mgmt}/roots/0", context=ca, timeout=5) as r:
                    root = r.read()
            except OSError:
                time.sleep(0.2)
        if root is None:
            raise RuntimeError("pebble did not come up")
        cls.root = f"{d}/issuer-root.pem"
        with open(cls.root, "wb") as f:
            f.write(root)

        cls.backend = Backend()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        cls.http = http
        config = f"""
Routes:
  "127.0.0.1:{http}->127.0.0.1:{cls.backend.port}": {DOMAIN}
  "{cls.ip}:443->127.0.0.1:{cls.backend.port}": {DOMAIN}
AutoCert: true
"""
        cls.kova = Kova(config, env={"KOVA_ACME_DIRECTORY": f"https://localhost:{acme}/dir",
                                     "KOVA_ACME_CA_FILE": f"{d}/ca.pem"})
        # The TLS side listens first, then requests its missing certificates.
        if not wait_for_port(443, timeout=30, host=cls.ip) or not cls.kova.wait_output(
                "autocert/acme certificate(s)", timeout=120):
            raise RuntimeError("kova did not listen on 443:\n" + cls.kova.output())

    @classmethod
    def tearDownClass(cls):
        if cls.kova:
            cls.kova.stop()
        if cls.backend:
            cls.backend.stop()
        for p in cls.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait(timeout=10)
        if cls.log:
            cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def served_names(self, ip):
        ctx = ssl.create_default_context(cafile=self.root)
        with socket.create_connection((ip, 443), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=DOMAIN) as tls:
                return [v for k, v in tls.getpeercert().get("subjectAltName", ()) if k == "DNS"]

    def test_handshake_gets_certificate_issued_by_the_authority(self):
        out = self.kova.output()
        self.assertIn(f"[SSL] Loaded  1 autocert/acme certificate(s): [{DOMAIN}]", out)
        self.assertEqual(self.served_names(self.ip), [DOMAIN])
        # Served through the proxy with that certificate.
        code, body = curl("--cacert", self.root, "--resolve", f"{DOMAIN}:443:{self.ip}", f"https://{DOMAIN}/")
        self.assertEqual(code, 0)
        self.assertIn(b"hello from backend", body)

    def test_cache_holds_domain_and_account_key(self):
        certs = os.path.join(self.kova.dir, "certs")
        entries = os.listdir(certs)
        self.assertIn(DOMAIN, entries)
        self.assertIn("acme_account.key", entries)
        self.assertEqual(os.stat(certs).st_mode & 0o777, 0o700)
        self.assertFalse([e for e in entries if e.startswith("http-01-")], "challenge answers left behind")

    def test_restart_serves_from_cache_without_the_authority(self):
        work = tempfile.mkdtemp(prefix="kova-acme-restart-", dir=self.dir)
        shutil.copytree(os.path.join(self.kova.dir, "certs"), os.path.join(work, "certs"))
        ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = f"""
Routes:
  "{ip}:443->127.0.0.1:{self.backend.port}": {DOMAIN}
AutoCert: true
"""
        # An authority that cannot be reached: everything must come from the cache.
        with Kova(config, cwd=work, env={"KOVA_ACME_DIRECTORY": f"https://localhost:{free_port()}/dir",
                                         "KOVA_ACME_CA_FILE": f"{self.dir}/ca.pem"}) as k:
            self.assertTrue(wait_for_port(443, timeout=30, host=ip), k.output())
            self.assertTrue(k.wait_output(f"[SSL] Loaded  1 autocert/acme certificate(s): [{DOMAIN}]"), k.output())
            self.assertEqual(self.served_names(ip), [DOMAIN])

    def test_plain_front_server_answers_challenges_before_the_https_redirect(self):
        with open(os.path.join(self.kova.dir, "certs", "http-01-e2etoken"), "w") as f:
            f.write("e2etoken.answer")
        base = f"http://127.0.0.1:{self.http}"
        code, body = curl("-H", f"Host: {DOMAIN}", f"{base}/.well-known/acme-challenge/e2etoken")
        self.assertEqual((code, body), (0, b"e2etoken.answer"))
        code, out = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H", f"Host: {DOMAIN}",
                         f"{base}/.well-known/acme-challenge/missing")
        self.assertEqual(out.decode().split()[0], "404")
        code, out = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H", f"Host: {DOMAIN}",
                         f"{base}/page?x=1")
        self.assertEqual(out.decode(), f"301 https://{DOMAIN}/page?x=1")

VALIDITY = 90  # seconds: renewed with a third (30 s) left, so every minute or so
TLS_ONLY = "alpn.kova.test"
LATE = "late.kova.test"


@unittest.skipUnless(shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl"),
                     "pebble is not installed")
class ShortLivedCertificatesTest(unittest.TestCase):
    """Certificates of 90 seconds from pebble: renewed again and again and
    served at once; a domain with only a TLS front server validated over
    tls-alpn-01; a CA that is unreachable at start and reachable later."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-acme-short-")
        cls.pebble = cls.kova = cls.late = cls.backend = cls.forwarder = None
        try:
            cls._start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.ip, cls.late_ip = random_ip(), random_ip()
        http = free_port()
        # pebble validates http-01 on ip:http and tls-alpn-01 on ip:443.
        cls.pebble = Pebble(cls.dir, http, 443, default_ip=cls.ip, validity=VALIDITY)
        cls.pebble.add_a(LATE, cls.late_ip)
        cls.backend = Backend()
        env = {"KOVA_ACME_DIRECTORY": f"https://localhost:{cls.pebble.acme}/dir",
               "KOVA_ACME_CA_FILE": f"{cls.dir}/ca.pem", "KOVA_AUTOCERT_TEST_PERIOD": "5"}
        cls.kova = Kova(f"""
Routes:
  "{cls.ip}:{http}->127.0.0.1:{cls.backend.port}": {DOMAIN}
  "{cls.ip}:443->127.0.0.1:{cls.backend.port}": {DOMAIN}, {TLS_ONLY}
AutoCert: true
""", env=env)
        # The second instance starts while its CA cannot be reached.
        forward_port = free_port()
        cls.forwarder = Forwarder(forward_port, cls.pebble.acme)
        cls.late = Kova(f"""
Routes:
  "{cls.late_ip}:443->127.0.0.1:{cls.backend.port}": {LATE}
AutoCert: true
""", env=dict(env, KOVA_ACME_DIRECTORY=f"https://localhost:{forward_port}/dir"))
        if not cls.kova.wait_output("autocert/acme certificate(s)", timeout=120):
            raise RuntimeError("kova did not load its certificates:\n" + cls.kova.output())
        if not cls.late.wait_output("autocert/acme certificate(s)", timeout=60):
            raise RuntimeError("kova did not try its certificates:\n" + cls.late.output())
        cls.forwarder.start()
        cls.ca_reachable_at = time.time()

    @classmethod
    def tearDownClass(cls):
        for k in (cls.kova, cls.late):
            if k:
                k.stop()
        for x in (cls.forwarder, cls.backend, cls.pebble):
            if x:
                x.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def handshake(self, ip, name):
        """The served leaf's serial and DNS names; verification against the
        issuing root fails on an expired certificate."""
        ctx = ssl.create_default_context(cafile=self.pebble.root)
        with socket.create_connection((ip, 443), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as tls:
                cert = tls.getpeercert()
                return cert["serialNumber"], [v for k, v in cert.get("subjectAltName", ()) if k == "DNS"]

    def cached_serial(self, kova, name):
        return leaf_serial(os.path.join(kova.dir, "certs", name), self.dir)

    def test_ca_unreachable_at_start_serves_the_certificate_once_reachable(self):
        out = self.late.output()
        self.assertIn(f"[SSL] Loaded  0 autocert/acme certificate(s): []", out)
        deadline = time.time() + 90
        served = None
        while time.time() < deadline and served is None:
            try:
                served = self.handshake(self.late_ip, LATE)
            except (OSError, ssl.SSLError):
                time.sleep(0.5)
        self.assertIsNotNone(served, self.late.output())
        self.assertEqual(served[1], [LATE])
        self.assertEqual(served[0], self.cached_serial(self.late, LATE))
        self.assertEqual(self.late.proc.poll(), None, "served without a restart")
        # Each failed try was logged once, with its cause.
        self.assertRegex(self.late.output(), rf"\[AutoCert\] {LATE}: validate, create/renew certificate: .*refused")

    def test_tls_only_domain_gets_its_certificate_over_tls_alpn_01(self):
        serial, names = self.handshake(self.ip, TLS_ONLY)
        self.assertEqual(names, [TLS_ONLY])
        self.assertEqual(serial, self.cached_serial(self.kova, TLS_ONLY))
        # Challenge answers go only to the names kova serves, port or not.
        for host, want in ((f"{DOMAIN}:{self.pebble_http()}", "404"), ("other.kova.test", "403"),
                           (f"other.kova.test:{self.pebble_http()}", "403")):
            code, out = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", f"Host: {host}",
                             f"http://{self.ip}:{self.pebble_http()}/.well-known/acme-challenge/x")
            self.assertEqual(out.decode(), want, host)
        self.assertNotIn("tls-sni", self.kova.output())

    def pebble_http(self):
        with open(f"{self.dir}/pebble.json") as f:
            return json.load(f)["pebble"]["httpPort"]

    def test_renewed_certificates_are_served_and_never_expired(self):
        seen = {DOMAIN: set(), TLS_ONLY: set()}
        start = time.time()
        while time.time() - start < 150:
            for name in seen:
                before = self.cached_serial(self.kova, name)
                serial, _ = self.handshake(self.ip, name)  # raises on an expired certificate
                after = self.cached_serial(self.kova, name)
                self.assertIn(serial, (before, after), f"{name}: served {serial}, cache {before}/{after}")
                seen[name].add(serial)
            time.sleep(1)
        for name, serials in seen.items():
            # Several renewals, but no loop: about one per 60 s.
            self.assertGreaterEqual(len(serials), 3, name)
            self.assertLessEqual(len(serials), 5, name)
        self.assertEqual(self.kova.proc.poll(), None)



if __name__ == "__main__":
    unittest.main()
