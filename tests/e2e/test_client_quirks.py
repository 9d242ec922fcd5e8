"""What real clients meet at the edges of HTTP: plain HTTP sent to a TLS
port, HTTP/1.0 clients that keep their connection, and the asterisk form of
OPTIONS."""

import os
import random
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from test_answers import parse_answers  # noqa: E402
from test_tls import make_ca, make_leaf  # noqa: E402

HOST = "quirks.example"


def talk(addr, data, timeout=3.0):
    """Sends data and reads until the peer closes or stays quiet for timeout;
    returns (bytes, whether the peer closed)."""
    with socket.create_connection(addr, timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out, True
                out += chunk
        except socket.timeout:
            return out, False
        except ConnectionResetError:
            return out, True


class ClientQuirksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-quirks-")
        make_ca(cls.dir)
        cert = make_leaf(cls.dir, "front", [HOST])
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = (f"AutoCert: false\nAlwaysHTTPS: false\nRoutes:\n"
                  f"    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: {HOST}\n"
                  f"    \"{cls.ip}:443->127.0.0.1:{cls.backend.port}\": {HOST}\n"
                  f"Certs:\n    front: {cert[0]}, {cert[1]}\n"
                  "Methods: [GET, POST, HEAD, OPTIONS]\n")
        cls.kova = harness.start_kova(config, cls.port, also_stop=[cls.backend])
        if not harness.wait_for_port(443, host=cls.ip):
            cls.kova.stop()
            raise RuntimeError("TLS front did not listen: " + cls.kova.output())

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_plain_http_on_the_tls_port_gets_400_that_says_so(self):
        for request in (f"GET / HTTP/1.1\r\nHost: {HOST}\r\n\r\n", f"POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1"):
            with self.subTest(request.split(" ")[0]):
                raw, closed = talk((self.ip, 443), request.encode())
                answers = parse_answers(raw)
                self.assertEqual(len(answers), 1, raw)
                status, _, body = answers[0]
                self.assertEqual(status, 400)
                self.assertIn(b"plain HTTP request was sent to HTTPS port", body)
                self.assertTrue(closed)
        # TLS clients are served as before.
        code, out = harness.curl("--cacert", os.path.join(self.dir, "ca.crt"), "--resolve", f"{HOST}:443:{self.ip}",
                                 f"https://{HOST}/")
        self.assertEqual(code, 0)
        self.assertIn(b"hello from backend", out)

    def test_http10_keep_alive_is_said_and_kept(self):
        one = f"GET /a HTTP/1.0\r\nHost: {HOST}\r\nConnection: keep-alive\r\n\r\n".encode()
        raw, closed = talk(("127.0.0.1", self.port), one + one, timeout=1.5)
        answers = parse_answers(raw)
        self.assertEqual([a[0] for a in answers], [200, 200], raw)
        for _, fields, _ in answers:
            self.assertIn(("connection", b"keep-alive"), fields)
        self.assertFalse(closed, "a kept connection was closed")
        # Without the wish the connection ends with the answer, unlabelled.
        raw, closed = talk(("127.0.0.1", self.port), f"GET /b HTTP/1.0\r\nHost: {HOST}\r\n\r\n".encode())
        status, fields, _ = parse_answers(raw)[0]
        self.assertEqual(status, 200)
        self.assertNotIn(("connection", b"keep-alive"), fields)
        self.assertTrue(closed)

    def test_asterisk_form(self):
        seen = len(self.backend.requests)
        # (method, status)
        for method, status in (("OPTIONS", 200), ("GET", 400), ("POST", 400)):
            with self.subTest(method):
                raw, _ = talk(("127.0.0.1", self.port), f"{method} * HTTP/1.1\r\nHost: {HOST}\r\n"
                                                         f"Content-Length: 0\r\n\r\n".encode(), timeout=1.0)
                got, fields, _ = parse_answers(raw)[0]
                self.assertEqual(got, status, raw)
                self.assertFalse([v for k, v in fields if k == "location"], "redirected")
                if method == "OPTIONS":
                    self.assertIn(("allow", b"GET, POST, HEAD, OPTIONS"), fields)
        self.assertEqual(len(self.backend.requests), seen, "the asterisk form reached the backend")


if __name__ == "__main__":
    unittest.main()
