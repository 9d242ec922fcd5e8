"""AlwaysHTTPS on a plain front server shared by a domain with a TLS route and
one without: only the first is sent to HTTPS, the other is served plainly."""

import os
import random
import shutil
import tempfile
import unittest

from harness import Backend, curl, free_port, start_kova, wait_for_port
from test_tls import make_ca, make_leaf


class AlwaysHTTPSPerDomainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-redirect-")
        make_ca(cls.dir)
        cls.cert = make_leaf(cls.dir, "shop", ["shop.example"])
        cls.backend = Backend()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        cls.http = free_port()
        config = f"""
Routes:
  "{cls.ip}:443->127.0.0.1:{cls.backend.port}": shop.example
  "{cls.ip}:{cls.http}->127.0.0.1:{cls.backend.port}": shop.example, blog.example
AlwaysHTTPS: true
AutoCert: false
Certs:
  shop.example: {cls.cert[0]}, {cls.cert[1]}
"""
        cls.kova = start_kova(config, cls.http, host=cls.ip, also_stop=[cls.backend])
        if not wait_for_port(443, 30, cls.ip):
            cls.kova.stop()
            cls.backend.stop()
            raise RuntimeError(cls.kova.output())

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def answer(self, host, path="/page?x=1"):
        code, out = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H", f"Host: {host}",
                         f"http://{self.ip}:{self.http}{path}")
        self.assertEqual(code, 0)
        return out.decode().strip()

    def test_only_domains_with_a_tls_route_are_redirected(self):
        cases = [
            ("shop.example", "301 https://shop.example/page?x=1"),
            ("SHOP.example", "301 https://SHOP.example/page?x=1"),
            ("blog.example", "200"),
            ("Blog.Example:80", "200"),
        ]
        for host, want in cases:
            with self.subTest(host):
                self.assertEqual(self.answer(host), want, self.kova.output())
        served = [r["path"] for r in self.backend.requests]
        self.assertEqual(served.count("/page?x=1"), 2)

    def test_the_redirect_target_answers_over_tls(self):
        code, body = curl("--cacert", os.path.join(self.dir, "ca.crt"), "--resolve", f"shop.example:443:{self.ip}",
                          "-L", "-H", "Host: shop.example", f"http://{self.ip}:{self.http}/hello")
        self.assertEqual(code, 0)
        self.assertIn(b"hello from backend", body)


if __name__ == "__main__":
    unittest.main()
