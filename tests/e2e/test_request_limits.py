"""Request size limits end to end: header fields up to the configured header
size pass whole and a larger head gets 431; url-encoded bodies are read and
screened up to the form limit and refused above it, never forwarded empty."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import RawBackend  # noqa: E402
from test_framing import H, exchange, statuses  # noqa: E402

FORM_LIMIT = 10_485_760
FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"
BLOCK_TEXT = b"Your request was terminated."


class HeaderSizeTest(unittest.TestCase):
    """Fields within the configured header size pass whole; above it the
    client gets 431, never a silent close."""

    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            f"AutoCert: false\nHeaderSizeMB: 1\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: "
            f"example.com\n", cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_large_fields_within_the_limit_are_forwarded_whole(self):
        for name, size in [("Cookie", 200_000), ("X-Long", 900_000)]:
            with self.subTest(name):
                value = "a=" + "v" * size if name == "Cookie" else "w" * size
                mark = self.backend.mark()
                raw = exchange(self.port, b"GET /big HTTP/1.1\r\n" + H + f"{name}: {value}\r\n\r\n".encode())
                self.assertEqual(statuses(raw), [200], raw[:200])
                got = self.backend.requests_since(mark)
                self.assertEqual(len(got), 1)
                self.assertEqual(got[0].fields(name), [value])

    def test_head_over_the_limit_gets_431(self):
        for name, head in [("one field", b"Cookie: a=" + b"v" * 1_000_001 + b"\r\n"),
                           ("many fields", b"X-F: 0123456789\r\n" * 70_000)]:
            with self.subTest(name):
                mark = self.backend.mark()
                raw = exchange(self.port, b"GET / HTTP/1.1\r\n" + H + head + b"\r\n")
                self.assertTrue(raw.startswith(b"HTTP/1.1 431 "), raw[:100])
                self.assertEqual(self.backend.received_since(mark), b"")

    def test_long_target_that_would_be_redirected_gets_414(self):
        # The cleaned-path redirect would carry the whole target in Location.
        raw = exchange(self.port, b"GET //a?" + b"q" * 70_000 + b" HTTP/1.1\r\n" + H + b"\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 414 "), raw[:100])


class FormLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = RawBackend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: example.com\n",
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def test_form_at_the_limit_is_screened_and_forwarded_whole(self):
        body = b"a=" + b"x" * (FORM_LIMIT - 2)
        mark = self.backend.mark()
        raw = exchange(self.port, b"POST /f HTTP/1.1\r\n" + H + FORM + b"Content-Length: %d\r\n\r\n" % len(body) + body,
                       timeout=20)
        self.assertEqual(statuses(raw), [200], raw[:200])
        got = self.backend.requests_since(mark)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0].body, body)

    def test_form_at_the_limit_still_finds_an_attack_at_its_end(self):
        body = b"a=" + b"x" * (FORM_LIMIT - 40) + b"&b=%3Cscript%3Ealert(1)%3C%2Fscript%3E"
        body = body[:FORM_LIMIT]
        mark = self.backend.mark()
        raw = exchange(self.port, b"POST /f HTTP/1.1\r\n" + H + FORM + b"Content-Length: %d\r\n\r\n" % len(body) + body,
                       timeout=20)
        self.assertIn(BLOCK_TEXT, raw)
        self.assertEqual(self.backend.received_since(mark), b"")

    def test_larger_forms_are_refused_never_forwarded(self):
        over = b"a=" + b"x" * (FORM_LIMIT - 1)
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(over[i:i + 65536]), over[i:i + 65536])
                           for i in range(0, len(over), 65536)) + b"0\r\n\r\n"
        cases = [
            ("one byte over, with length", b"Content-Length: %d\r\n\r\n" % len(over) + over),
            ("declared far over, body not sent", b"Content-Length: 209715200\r\n\r\na=1"),
            ("one byte over, chunked", b"Transfer-Encoding: chunked\r\n\r\n" + chunked),
        ]
        for name, rest in cases:
            with self.subTest(name):
                mark = self.backend.mark()
                raw = exchange(self.port, b"POST /f HTTP/1.1\r\n" + H + FORM + rest, timeout=20)
                self.assertEqual(statuses(raw)[:1], [200], raw[:200])
                self.assertIn(BLOCK_TEXT, raw)
                self.assertEqual(self.backend.received_since(mark), b"")


if __name__ == "__main__":
    unittest.main()
