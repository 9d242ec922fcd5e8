"""Hostile request framings against the real binary and a raw-socket backend
that records exactly the bytes it receives. Each framing is either refused
with 400 and nothing reaches the backend, or forwarded with exactly one
meaning: one request (or the pipelined ones sent) whose method, target, Host
and body are those a strict reader takes from the client's bytes."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import RawBackend  # noqa: E402

H = b"Host: example.com\r\n"
FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"


def exchange(port, data, timeout=8.0):
    """Sends data on a fresh connection and reads until the server closes,
    or until the answers stop coming for a moment. Returns the raw answer.
    A tuple of parts is sent part by part, a moment apart, so that they
    arrive in separate reads."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        for i, part in enumerate(data if isinstance(data, tuple) else (data,)):
            if i:
                time.sleep(0.2)
            s.sendall(part)
        out = b""
        deadline = time.time() + timeout
        s.settimeout(0.5)
        while time.time() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                if out:
                    break
                continue
            except ConnectionResetError:
                break
            if not b:
                break
            out += b
        return out


def statuses(raw):
    """Status codes of the answers in raw, in order."""
    codes = []
    while raw.startswith(b"HTTP/1.1 "):
        head, _, rest = raw.partition(b"\r\n\r\n")
        codes.append(int(head[9:12]))
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        raw = rest[length:]
    return codes


# (name, bytes sent, expected): expected is 400, 404, or a list of
# (method, target, Host, body) that the backend must receive, in order.
REFUSED = [
    ("TE xchunked hides a second request",
     b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: xchunked\r\n\r\n"
     b"GET /smuggled HTTP/1.1\r\n" + H + b"\r\n"),
    ("TE gzip, chunked", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE chunked, chunked", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"),
    ("TE twice", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
     b"0\r\n\r\n"),
    ("TE identity", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"),
    ("TE with vertical tab", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: \x0bchunked\r\n\r\n0\r\n\r\n"),
    ("TE obs-folded", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"),
    ("TE space before colon", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n"),
    ("TE on HTTP/1.0", b"POST / HTTP/1.0\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("CL.TE", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG"),
    ("TE.CL", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n8\r\nSMUGGLED\r\n"
     b"0\r\n\r\n"),
    ("CL with plus sign", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: +3\r\n\r\nabc"),
    ("CL negative", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: -1\r\n\r\n"),
    ("CL hexadecimal", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 0x3\r\n\r\nabc"),
    ("CL two values in a list", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 3, 30\r\n\r\nabc"),
    ("CL two different fields", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc"),
    ("CL with inner space", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 1 0\r\n\r\nabc"),
    ("CL overflowing 64 bits", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 18446744073709551619\r\n\r\nabc"),
    ("two Host", b"GET / HTTP/1.1\r\nHost: example.com\r\nHost: evil.example\r\n\r\n"),
    ("Host with a space", b"GET / HTTP/1.1\r\nHost: pr .kv\r\n\r\n"),
    ("Host with userinfo", b"GET / HTTP/1.1\r\nHost: evil@example.com\r\n\r\n"),
    ("Host with path", b"GET / HTTP/1.1\r\nHost: example.com/x\r\n\r\n"),
    ("Host port over 65535", b"GET / HTTP/1.1\r\nHost: example.com:65617\r\n\r\n"),
    ("Host port with sign", b"GET / HTTP/1.1\r\nHost: example.com:+80\r\n\r\n"),
    ("Host missing on 1.1", b"GET / HTTP/1.1\r\nX-A: b\r\n\r\n"),
    ("absolute form with userinfo", b"GET http://evil.example@example.com/ HTTP/1.1\r\n" + H + b"\r\n"),
    ("absolute form without host", b"GET http:///x HTTP/1.1\r\n" + H + b"\r\n"),
    ("absolute form other scheme", b"GET ftp://example.com/ HTTP/1.1\r\n" + H + b"\r\n"),
    ("HTTP/0.9", b"GET /\r\n\r\n"),
    ("HTTP/2.0 version", b"GET / HTTP/2.0\r\n" + H + b"\r\n"),
    ("bare LF line ends", b"GET / HTTP/1.1\nHost: example.com\n\n"),
    ("bare CR in a value", b"GET / HTTP/1.1\r\n" + H + b"X-A: a\rTransfer-Encoding: chunked\r\n\r\n"),
    ("NUL in a value", b"GET / HTTP/1.1\r\n" + H + b"X-A: a\x00b\r\n\r\n"),
    ("obs-fold", b"GET / HTTP/1.1\r\n" + H + b"X-A: a\r\n\tb\r\n\r\n"),
    ("white space before the first field", b"GET / HTTP/1.1\r\n Host: evil.example\r\n" + H + b"\r\n"),
    ("two spaces in the request line", b"GET  / HTTP/1.1\r\n" + H + b"\r\n"),
    ("fragment in the target", b"GET /a#/../admin HTTP/1.1\r\n" + H + b"\r\n"),
    ("two Content-Type", b"POST / HTTP/1.1\r\n" + H + b"Content-Type: text/plain\r\n"
     b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1"),
    ("chunk size overflow", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
     b"10000000000000003\r\nabc\r\n0\r\n\r\n"),
    ("chunk size with sign", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n"),
    ("chunk size with 0x", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n"),
    ("chunk line ended by bare LF", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n"),
    ("chunk data longer than its size", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabcdef\r\n0\r\n\r\n"),
    ("chunked form with bad chunk", b"POST / HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\nzz\r\n\r\n"),
]

ACCEPTED = [
    ("plain GET", b"GET /a?b=1 HTTP/1.1\r\n" + H + b"\r\n", [("GET", "/a?b=1", "example.com", b"")]),
    ("CL with leading zeros", b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 003\r\n\r\nabc",
     [("POST", "/p", "example.com", b"abc")]),
    ("CL repeated with one value", b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
     [("POST", "/p", "example.com", b"abc")]),
    ("TE chunked in capitals, extensions and trailer", b"POST /p HTTP/1.1\r\n" + H + b"Transfer-Encoding: CHUNKED\r\n\r\n"
     b"3;name=value\r\nabc\r\n2 ; x\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", [("POST", "/p", "example.com", b"abcde")]),
    ("TE chunked with tab", b"POST /p HTTP/1.1\r\n" + H + b"Transfer-Encoding:\tchunked \r\n\r\n1\r\na\r\n0\r\n\r\n",
     [("POST", "/p", "example.com", b"a")]),
    ("chunk size with leading zeros", b"POST /p HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
     b"0003\r\nabc\r\n0\r\n\r\n", [("POST", "/p", "example.com", b"abc")]),
    ("Host in capitals with port", b"GET / HTTP/1.1\r\nHost: EXAMPLE.com:80\r\n\r\n", [("GET", "/", "example.com", b"")]),
    ("Host with empty port", b"GET / HTTP/1.1\r\nHost: example.com:\r\n\r\n", [("GET", "/", "example.com", b"")]),
    ("Host with zero-padded port", b"GET / HTTP/1.1\r\nHost: example.com:0080\r\n\r\n",
     [("GET", "/", "example.com", b"")]),
    ("absolute form routes by its authority", b"GET http://shop.example.com/x?y=1 HTTP/1.1\r\n" + H + b"\r\n",
     [("GET", "/x?y=1", "shop.example.com", b"")]),
    ("absolute form without path", b"GET HTTP://SHOP.example.com:80 HTTP/1.1\r\n" + H + b"\r\n",
     [("GET", "/", "shop.example.com", b"")]),
    ("empty lines before the request line", b"\r\n\r\nGET /e HTTP/1.1\r\n" + H + b"\r\n",
     [("GET", "/e", "example.com", b"")]),
    ("pipelined requests stay two", b"POST /1 HTTP/1.1\r\n" + H + b"Content-Length: 1\r\n\r\nx"
     b"GET /2 HTTP/1.1\r\n" + H + b"\r\n", [("POST", "/1", "example.com", b"x"), ("GET", "/2", "example.com", b"")]),
    ("chunked body then a second request", b"POST /1 HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
     b"1\r\nx\r\n0\r\n\r\nGET /2 HTTP/1.1\r\n" + H + b"\r\n",
     [("POST", "/1", "example.com", b"x"), ("GET", "/2", "example.com", b"")]),
    # Forms are read whole before they are screened: from what came with the
    # head, or from the reads that follow it.
    ("form then a second request in one write", b"POST /f HTTP/1.1\r\n" + H + FORM + b"Content-Length: 7\r\n\r\n"
     b"a=1&b=2GET /2 HTTP/1.1\r\n" + H + b"\r\n",
     [("POST", "/f", "example.com", b"a=1&b=2"), ("GET", "/2", "example.com", b"")]),
    ("form whose body comes after its head", (b"POST /f HTTP/1.1\r\n" + H + FORM + b"Content-Length: 7\r\n\r\n",
     b"a=1&b=2"), [("POST", "/f", "example.com", b"a=1&b=2")]),
    ("form cut in two, then a second request", (b"POST /f HTTP/1.1\r\n" + H + FORM + b"Content-Length: 7\r\n\r\na=1",
     b"&b=2GET /2 HTTP/1.1\r\n" + H + b"\r\n"),
     [("POST", "/f", "example.com", b"a=1&b=2"), ("GET", "/2", "example.com", b"")]),
    ("body cut in two", (b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 6\r\n\r\nabc", b"def"),
     [("POST", "/p", "example.com", b"abcdef")]),
    # a GET may not carry a body; an empty chunked one carries none
    ("GET with an empty chunked body", b"GET /g HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     [("GET", "/g", "example.com", b"")]),
]

NOT_ROUTED = [
    ("absolute form to another domain", b"GET http://evil.example/x HTTP/1.1\r\n" + H + b"\r\n"),
    ("HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n"),
]


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: "
            f"example.com, shop.example.com\nMethods: [GET, POST, PUT, DELETE, OPTIONS]\n", cls.port,
            also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_refused_framings_never_reach_the_backend(self):
        for name, data in REFUSED:
            with self.subTest(name):
                mark = self.backend.mark()
                raw = exchange(self.port, data)
                self.assertTrue(raw.startswith(b"HTTP/1.1 400 "), raw[:120])
                self.assertEqual(statuses(raw), [400])
                time.sleep(0.05)
                self.assertEqual(self.backend.received_since(mark), b"")

    def test_accepted_framings_have_one_meaning(self):
        for name, data, want in ACCEPTED:
            with self.subTest(name):
                mark = self.backend.mark()
                raw = exchange(self.port, data)
                self.assertEqual(statuses(raw), [200] * len(want), raw[:300])
                got = self.backend.requests_since(mark)
                self.assertEqual(len(got), len(want))
                for req, (method, target, host, body) in zip(got, want):
                    self.assertEqual((req.method, req.target, req.fields("Host"), req.body),
                                     (method, target, [host], body))
                    self.assertFalse(req.fields("Content-Length") and req.fields("Transfer-Encoding"))
        self.assertEqual(self.backend.errors, [])

    def test_unrouted_authority_gets_not_found(self):
        for name, data in NOT_ROUTED:
            with self.subTest(name):
                mark = self.backend.mark()
                raw = exchange(self.port, data)
                self.assertEqual(statuses(raw), [404], raw[:200])
                self.assertEqual(self.backend.received_since(mark), b"")


if __name__ == "__main__":
    unittest.main()
