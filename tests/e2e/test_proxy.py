"""The proxy pipeline end to end: the real kova binary in front of a python
backend on loopback, driven with curl and raw sockets."""

import gzip
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BLOCK_RE = re.compile(
    rb"\A<!DOCTYPE html>\n<html>\n\t<body>\n\t<!-- ERR: SPL-C ERROR - including corrupted data\. "
    rb"system32\\eed_ec\.dll corrupted --><h4>Your request was terminated\.</h4><p><code>X-ID: \d+</code></p>\n"
    rb"\t</body>\n</html>\n\Z")
NOT_FOUND = b"<!DOCTYPE html>\n<html>\n\t<body>\n\t404 - Not Found\n\t</body>\n</html>\n"
MARKER = "01101011011011110111011001100001"


def config(front, back, extra=""):
    return (f"AutoCert: false\nRoutes:\n    {front}->{back}: example.com, shop.example.com\n"
            f"URLLength: 60\nMethods: [GET, POST, HEAD]\nIP:\n    Blacklist: [10.6.6.6, 127.0.0.1]\n{extra}")


def raw_exchange(port, data, timeout=10.0, until_close=True):
    """Sends bytes and returns everything read until the server closes (or timeout)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
            if not until_close and b"\r\n\r\n" in b"".join(chunks):
                break
        return b"".join(chunks)


def parse_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return lines[0], headers, body


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend(respond=cls.respond)
        cls.port = harness.free_port()
        # The peer address 127.0.0.1 is black-listed on the second server only.
        cls.kova = harness.start_kova(
            config(f"127.0.0.1:{cls.port}", f"127.0.0.1:{cls.backend.port}").replace(", 127.0.0.1]", "]"),
            cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    pages = {}

    @staticmethod
    def respond(record):
        path = record["path"].split("?")[0]
        page = ProxyTest.pages.get(path)
        if page is not None:
            return page(record) if callable(page) else page
        return 200, [("Content-Type", "text/html"), ("Server", "Apache"), ("X-Powered-By", "PHP/8"),
                     ("X-Frame-Options", "DENY")], b"<html>ok</html>"

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def curl(self, *args, host="example.com"):
        return harness.curl("-i", "-H", f"Host: {host}", *args)

    def last_request(self):
        return self.backend.requests[-1]

    def fields(self, record, name):
        return [v for k, v in record["headers"] if k.lower() == name.lower()]

    # --- routing and refusals ---

    def test_routing_by_host_with_case_and_port(self):
        n = len(self.backend.requests)
        code, out = self.curl(self.url("/route?x=1"), host=f"SHOP.Example.COM:{self.port}")
        status, headers, body = parse_response(out)
        self.assertIn("200", status)
        self.assertEqual(body, b"<html>ok</html>")
        self.assertEqual(len(self.backend.requests), n + 1)
        self.assertEqual(self.fields(self.last_request(), "Host"), ["shop.example.com"])
        self.assertEqual(self.last_request()["path"], "/route?x=1")

    def test_unrouted_domain_gets_not_found_page(self):
        n = len(self.backend.requests)
        _, out = self.curl(self.url("/"), host="elsewhere.org")
        status, headers, body = parse_response(out)
        self.assertIn("404", status)
        self.assertEqual(body, NOT_FOUND)
        self.assertEqual(headers["content-length"], [str(len(NOT_FOUND))])
        self.assertEqual(len(self.backend.requests), n)
        self.assertTrue(self.kova.wait_output("ATTACK on DOMAIN by DOMAIN=[elsewhere.org]", 5))

    def assertBlocked(self, out):
        status, headers, body = parse_response(out)
        self.assertIn("200", status)
        self.assertRegex(body, BLOCK_RE)
        self.assertEqual(headers["content-length"], [str(len(body))])
        self.assertEqual(headers["x-kova"], [MARKER])
        self.assertEqual(headers["content-type"], ["text/html;charset=utf-8"])
        self.assertEqual(headers["cache-control"], ["no-cache, must-revalidate"])
        return headers

    def test_refusals_give_identical_block_pages(self):
        n = len(self.backend.requests)
        cases = [
            ("blacklisted X-Forwarded-For", ["-H", "X-Forwarded-For: 10.6.6.6, 1.2.3.4"], "banned 10.6.6.6"),
            ("refused method", ["-X", "PUT"], "bad PUT"),
            ("trigger", ["-H", "X-AutoCert: Trigger"], None),
        ]
        bodies = []
        for name, args, logged in cases:
            with self.subTest(name):
                _, out = self.curl(self.url("/x"), *args)
                self.assertBlocked(out)
                bodies.append(re.sub(rb"X-ID: \d+", b"", parse_response(out)[2]))
                if logged:
                    self.assertTrue(self.kova.wait_output(logged, 5), logged)
        self.assertEqual(len(set(bodies)), 1)
        self.assertEqual(len(self.backend.requests), n)

    def test_lower_case_trigger_is_not_a_trigger(self):
        _, out = self.curl(self.url("/t"), "-H", "X-AutoCert: trigger")
        self.assertEqual(parse_response(out)[2], b"<html>ok</html>")

    def test_uri_length_limit(self):
        # URLLength 60: the request URI of exactly 60 bytes passes, 61 is refused.
        base = "/len?q="
        exact = base + "a" * (60 - len(base))
        _, out = self.curl(self.url(exact))
        self.assertEqual(parse_response(out)[2], b"<html>ok</html>")
        _, out = self.curl(self.url(exact + "b"))
        self.assertBlocked(out)
        self.assertTrue(self.kova.wait_output("len=61", 5))

    # --- header rewriting ---

    def test_request_headers_to_backend(self):
        self.curl(self.url("/h"), "-A", "Mozilla/5.0 {evil|pipe}", "-H", "X-Client-Ip: 6.6.6.6",
                  "-H", "X-Forwarded-For: 203.0.113.7", "-H", "Connection: keep-alive, X-Drop", "-H", "X-Drop: 1")
        rec = self.last_request()
        self.assertEqual(self.fields(rec, "User-Agent"), ["Mozilla/5.0 evilpipe"])
        # No proxy is trusted: the client's own X-Forwarded-For names nobody.
        self.assertEqual(self.fields(rec, "X-Client-Ip"), ["127.0.0.1"])
        self.assertEqual(self.fields(rec, "X-Real-Ip"), ["127.0.0.1"])
        self.assertEqual(self.fields(rec, "X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(self.fields(rec, "X-Forwarded-Proto"), ["http"])
        self.assertEqual(self.fields(rec, "X-Proxy-Active"), ["1"])
        self.assertEqual(self.fields(rec, "X-Drop"), [])
        self.assertTrue(self.kova.wait_output("User-Agent forbidden characters: Mozilla/5.0 {evil|pipe}", 5))

        self.curl(self.url("/h2"), "-A", "")
        rec = self.last_request()
        self.assertEqual(self.fields(rec, "User-Agent"), [])
        self.assertEqual(self.fields(rec, "X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(self.fields(rec, "X-Real-Ip"), ["127.0.0.1"])

    def test_response_headers_from_backend(self):
        _, out = self.curl(self.url("/resp"))
        _, headers, _ = parse_response(out)
        self.assertNotIn("server", headers)
        self.assertNotIn("x-powered-by", headers)
        self.assertEqual(headers["x-frame-options"], ["DENY"])
        self.assertEqual(headers["x-kova"], [MARKER])
        self.assertEqual(headers["referrer-policy"], ["no-referrer"])
        self.assertNotIn("strict-transport-security", headers)

    # --- body filter ---

    def test_fatal_leak_is_refused(self):
        self.pages["/leak"] = (200, [("Content-Type", "text/html")],
                               b"<html>Warning: SQLSTATE[42000] Error near 'x'</html>")
        _, out = self.curl(self.url("/leak"))
        self.assertBlocked(out)
        self.assertNotIn(b"SQLSTATE", out)
        self.pages["/index"] = (200, [("Content-Type", "text/html")], b"<title>Index of /files</title>")
        _, out = self.curl(self.url("/index"))
        self.assertBlocked(out)

    def test_banner_stripped_and_length_matches(self):
        self.pages["/banner"] = (200, [("Content-Type", "text/html")],
                                 b"<address>Apache/2.4.41 (Ubuntu) Server at example.com Port 80</address>")
        _, out = self.curl(self.url("/banner"))
        _, headers, body = parse_response(out)
        self.assertEqual(body, b"<address> </address>")
        self.assertEqual(headers["content-length"], [str(len(body))])
        self.assertTrue(self.kova.wait_output("Striped response body from [Apache/", 5))

    def test_gzip_round_trip(self):
        page = b"<html>" + b"<p>filler text</p>" * 200 + b"nginx/1.18.0 (Ubuntu)</html>"
        self.pages["/gz"] = (200, [("Content-Type", "text/html"), ("Content-Encoding", "gzip")], gzip.compress(page))
        _, out = self.curl(self.url("/gz"), "-H", "Accept-Encoding: gzip")
        _, headers, body = parse_response(out)
        self.assertEqual(headers["content-encoding"], ["gzip"])
        self.assertEqual(headers["content-length"], [str(len(body))])
        self.assertEqual(gzip.decompress(body), page.replace(b"nginx/1.18.0 (Ubuntu)", b""))

    def test_static_and_download_pass_unread(self):
        leak = b"MySQL Error in body kept"
        self.pages["/style.CSS"] = (200, [("Content-Type", "text/css")], leak)
        _, out = self.curl(self.url("/style.CSS"))
        self.assertEqual(parse_response(out)[2], leak)
        self.pages["/dl"] = (200, [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")], leak)
        _, out = self.curl(self.url("/dl"))
        self.assertEqual(parse_response(out)[2], leak)

    def test_large_download_relayed(self):
        blob = os.urandom(3 << 20)
        self.pages["/big.png"] = (200, [("Content-Type", "image/png")], blob)
        code, out = harness.curl("-H", "Host: example.com", self.url("/big.png"))
        self.assertEqual(code, 0)
        self.assertEqual(out, blob)

    def test_streamed_request_body(self):
        body = os.urandom(200000)
        self.pages["/upload"] = lambda rec: (200, [("Content-Type", "text/plain")], str(len(rec["body"])).encode())
        path = os.path.join(self.kova.dir, "blob.bin")
        with open(path, "wb") as f:
            f.write(body)
        _, out = self.curl(self.url("/upload"), "-X", "POST", "-H", "Content-Type: application/octet-stream",
                           "--data-binary", "@" + path)
        self.assertEqual(parse_response(out)[2], b"200000")
        self.assertEqual(self.last_request()["body"], body)

    def test_oversized_form_body_is_refused_unread(self):
        n = len(self.backend.requests)
        path = os.path.join(self.kova.dir, "big.bin")
        with open(path, "wb") as f:
            f.write(b"\0" * (7 << 20))
        _, out = self.curl(self.url("/up"), "-F", "file=@" + path)
        self.assertBlocked(out)
        self.assertEqual(len(self.backend.requests), n)

    # --- router and server ---

    def test_clean_path_redirects(self):
        cases = [("//a//b", "/a/b"), ("/a/./b/?q=1", "/a/b/?q=1"), ("/a/../c", "/c")]
        for raw, want in cases:
            with self.subTest(raw):
                _, out = self.curl("--path-as-is", self.url(raw))
                status, headers, _ = parse_response(out)
                self.assertIn("301", status)
                self.assertEqual(headers["location"], [want])

    def test_huge_header_block_gets_431(self):
        big = b"X-Big: " + b"a" * 1_200_000 + b"\r\n"
        raw = raw_exchange(self.port, b"GET / HTTP/1.1\r\nHost: example.com\r\n" + big + b"\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 431"), raw[:80])

    def test_malformed_request_gets_400(self):
        raw = raw_exchange(self.port, b"GET / HTTP/1.1\r\nHost example.com\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 400"), raw[:80])

    def test_keep_alive_and_pipelining(self):
        req = b"GET /p%d HTTP/1.1\r\nHost: example.com\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(req % 1 + req % 2 + req % 3)
            data = b""
            deadline = time.time() + 10
            while data.count(b"<html>ok</html>") < 3 and time.time() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 3)
            # The same connection still serves after the pipelined batch.
            s.sendall(req % 4)
            more = s.recv(65536)
            self.assertTrue(more.startswith(b"HTTP/1.1 200"))

    def test_head_has_no_body(self):
        _, out = self.curl("-I", self.url("/head"))
        status, headers, body = parse_response(out)
        self.assertIn("200", status)
        self.assertEqual(body, b"")

    def test_slow_header_client_does_not_block_others(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            s.sendall(b"GET / HTTP/1.1\r\n")
            start = time.time()
            _, out = self.curl(self.url("/while-slow"))
            self.assertLess(time.time() - start, 3)
            self.assertEqual(parse_response(out)[2], b"<html>ok</html>")
            # The slow request is cut at the 5-second read limit.
            s.settimeout(10)
            self.assertEqual(s.recv(100), b"")
            self.assertLess(time.time() - start, 8)
        finally:
            s.close()


class FailingBackendTest(unittest.TestCase):
    def test_dead_and_slow_backends_give_502(self):
        dead_port = harness.free_port()
        slow = harness.Backend()
        slow.set_respond(lambda rec: (time.sleep(7), (200, [], b"late"))[1])
        slow.server.handle_error = lambda *args: None  # kova hangs up on it first
        port = harness.free_port()
        port2 = harness.free_port()
        text = (f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{dead_port}: dead.test\n"
                f"    127.0.0.1:{port2}->127.0.0.1:{slow.port}: slow.test\n")
        with harness.Kova(text) as k:
            try:
                self.assertTrue(harness.wait_for_port(port, 30) and harness.wait_for_port(port2, 30), k.output())
                _, out = harness.curl("-i", "-H", "Host: dead.test", f"http://127.0.0.1:{port}/x")
                status, headers, body = parse_response(out)
                self.assertIn("502", status)
                self.assertEqual(body, b"")
                self.assertTrue(k.wait_output("BACKEND RESPONSE: dial tcp", 5), k.output())
                self.assertTrue(k.wait_output("http: proxy error:", 5))
                start = time.time()
                _, out = harness.curl("-i", "-H", "Host: slow.test", f"http://127.0.0.1:{port2}/x")
                self.assertIn("502", parse_response(out)[0])
                self.assertLess(time.time() - start, 6.5)
                self.assertTrue(k.wait_output("timeout awaiting response headers", 5))
            finally:
                slow.stop()


class CsrfTest(unittest.TestCase):
    def test_refusal_and_pass_with_masked_token(self):
        backend = harness.Backend(respond=lambda rec: (
            200, [("Content-Type", "text/html"), ("Content-Encoding", "gzip")],
            gzip.compress(b"<form method=post><input name=a></form><FORM></FORM><form></form>")))
        port = harness.free_port()
        text = (f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
                "CSRFSecret: some-secret\nCSRFField: tok\n")
        jar_dir = None
        try:
            with harness.Kova(text) as k:
                self.assertTrue(harness.wait_for_port(port, 30), k.output())
                jar_dir = k.dir
                jar = os.path.join(k.dir, "jar.txt")
                url = f"http://127.0.0.1:{port}/form"
                # The page: gzip kept, the field in each lower-case form, Vary: Cookie.
                _, out = harness.curl("-i", "-c", jar, "-H", "Host: example.com", "-H", "Accept-Encoding: gzip", url)
                _, headers, body = parse_response(out)
                self.assertEqual(headers["content-length"], [str(len(body))])
                page = gzip.decompress(body)
                tokens = re.findall(rb'<input type="hidden" name="tok" value="([A-Za-z0-9+/=]{88})"></form>', page)
                self.assertEqual(len(tokens), 2)
                self.assertIn(b"<FORM></FORM>", page)
                self.assertIn("Cookie", headers["vary"])
                set_cookie = headers["set-cookie"][0]
                self.assertIn("HttpOnly", set_cookie)
                self.assertIn("Secure", set_cookie)
                cookie = set_cookie.split(";")[0]
                n = len(backend.requests)

                # Without a token: empty 200, nothing forwarded, one CSRF report.
                _, out = harness.curl("-i", "-H", "Host: example.com", "-H", "Cookie: " + cookie,
                                      "-d", "a=1", url)
                status, headers, body = parse_response(out)
                self.assertIn("200", status)
                self.assertEqual(body, b"")
                self.assertEqual(len(backend.requests), n)
                self.assertTrue(k.wait_output("bad csrf", 5))

                # A wrong token is refused too.
                other = tokens[0][:10] + (b"A" if tokens[0][10:11] != b"A" else b"B") + tokens[0][11:]
                _, out = harness.curl("-i", "-H", "Host: example.com", "-H", "Cookie: " + cookie,
                                      "-H", "X-tok: " + other.decode(), "-d", "a=1", url)
                self.assertEqual(len(backend.requests), n)

                # The masked token in the header or in the form field passes.
                _, out = harness.curl("-i", "-H", "Host: example.com", "-H", "Cookie: " + cookie,
                                      "-H", "X-tok: " + tokens[0].decode(), "-d", "a=1", url)
                self.assertEqual(len(backend.requests), n + 1)
                _, out = harness.curl("-i", "-H", "Host: example.com", "-H", "Cookie: " + cookie,
                                      "--data-urlencode", "tok=" + tokens[1].decode(), "-d", "a=2", url)
                self.assertEqual(len(backend.requests), n + 2)
        finally:
            backend.stop()
            del jar_dir


class IdleConnectionsTest(unittest.TestCase):
    def test_many_idle_connections_do_not_stop_service(self):
        backend = harness.Backend()
        backend.server.handle_error = lambda *args: None  # the cut-off upload ends in a broken pipe
        port = harness.free_port()
        text = f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: example.com\n"
        socks = []
        try:
            with harness.Kova(text) as k:
                self.assertTrue(harness.wait_for_port(port, 30), k.output())
                for _ in range(1000):
                    try:
                        socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    except OSError:
                        break
                self.assertGreaterEqual(len(socks), 500)
                # A client that disconnects mid-body.
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"POST / HTTP/1.1\r\nHost: example.com\r\nContent-Length: 1000\r\n"
                          b"Content-Type: application/octet-stream\r\n\r\nabc")
                s.close()
                code, out = harness.curl("-H", "Host: example.com", f"http://127.0.0.1:{port}/")
                self.assertEqual(out, b"<html><body>hello from backend</body></html>")
        finally:
            for s in socks:
                s.close()
            backend.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
