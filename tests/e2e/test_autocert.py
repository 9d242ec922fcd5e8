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
        # The TLS side listens once its first certificate was issued.
        if not wait_for_port(443, timeout=120, host=cls.ip):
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
            self.assertIn(f"[SSL] Loaded  1 autocert/acme certificate(s): [{DOMAIN}]", k.output())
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


if __name__ == "__main__":
    unittest.main()
