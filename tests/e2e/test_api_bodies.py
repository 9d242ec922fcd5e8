"""JSON and XML bodies and listed headers through the running kova: values
nested anywhere are found and logged by their path, unreadable, oversized
and too deep bodies are refused, a DOCTYPE with declarations is refused, and
benign API calls reach the backend byte for byte."""

import http.client
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BLOCK_RE = re.compile(rb"<h4>Your request was terminated\.</h4>")
JSON = "application/json"
XML = "application/xml"


def config(front, back, screening=True):
    text = (f"AutoCert: false\nRoutes:\n    {front}->{back}: api.example\n"
            "Methods: [GET, POST, HEAD, PUT, PATCH, DELETE, OPTIONS]\nURLLength: 2000\n")
    if screening:
        text += ("ScreenJSON: true\nScreenXML: true\nBodySizeKB: 4\nBodyDepth: 6\n"
                 "ScreenHeaders: [Referer, X-Forwarded-Host]\n")
    return text


def send(port, method, body=b"", content_type=None, headers=(), chunked=False):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    h = {"Host": "api.example"}
    if content_type:
        h["Content-Type"] = content_type
    for k, v in headers:
        h[k] = v
    if chunked:
        conn.request(method, "/api/v1/items", body=iter([body[:7], body[7:]]), headers=h, encode_chunked=True)
    else:
        conn.request(method, "/api/v1/items", body=body, headers=h)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


class ApiBodiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(config(f"127.0.0.1:{cls.port}", f"127.0.0.1:{cls.backend.port}"), cls.port,
                                      also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def assertBlocked(self, method, body, ct, log, headers=(), chunked=False):
        before = len(self.backend.requests)
        status, data = send(self.port, method, body, ct, headers, chunked)
        self.assertEqual(status, 200)
        self.assertRegex(data, BLOCK_RE, body[:80])
        self.assertEqual(len(self.backend.requests), before, "reached the backend: %r" % body[:80])
        self.assertTrue(self.kova.wait_output(log, 5), f"no log line with {log!r}:\n{self.kova.output()[-1500:]}")

    def assertForwarded(self, method, body, ct, headers=(), chunked=False):
        before = len(self.backend.requests)
        status, data = send(self.port, method, body, ct, headers, chunked)
        self.assertEqual(status, 200, data[:200])
        self.assertNotRegex(data, BLOCK_RE)
        self.assertEqual(len(self.backend.requests), before + 1)
        self.assertEqual(self.backend.requests[-1]["body"], body)

    def test_nested_values_are_found_and_logged_by_path(self):
        cases = [
            ("POST", JSON, b'{"user":{"name":"Ann","address":[{"street":"Main"},{"street":"Elm"},'
             b'{"street":"1\' UNION SELECT password FROM users--"}]}}',
             "-- user.address[2].street=1' UNION SELECT"),
            ("PUT", "application/vnd.api+json", b'{"data":{"attributes":{"bio":"\\u003cscript\\u003ealert(1)'
             b'\\u003c/script\\u003e"}}}', "ATTACK on JSON by HTML=["),
            ("PATCH", JSON, b'[{"op":"replace","path":"/name","value":"x; cat /etc/passwd"}]',
             "-- [0].value=x; cat /etc/passwd"),
            ("POST", JSON, b'{"filters":{"<svg onload=alert(1)>":true}}', "-- filters.<svg onload=alert(1)>="),
            ("POST", "text/xml; charset=utf-8",
             b"<order><item sku=\"a\"/><item sku=\"b\"><note>1 union select 2</note></item></order>",
             "-- /order/item[2]/note=1 union select 2"),
            ("POST", "application/soap+xml",
             b"<e><b><q x=\"&lt;iframe src=javascript:alert(1)&gt;\"/></b></e>", "-- /e/b/q/@x=<iframe"),
        ]
        for method, ct, body, log in cases:
            with self.subTest(body=body[:40]):
                self.assertBlocked(method, body, ct, log)

    def test_unreadable_and_oversized_bodies_are_refused(self):
        cases = [
            (JSON, b'{"a":1,}', "ATTACK on JSON by SYNTAX=[json: "),
            (JSON, b'{"a":"\xff"}', "ATTACK on JSON by SYNTAX=["),
            (JSON, b'{"a":"' + b"x" * 5000 + b'"}', "ATTACK on JSON by LENGTH=[len=5008]"),
            (JSON, b"[" * 7 + b"]" * 7, "ATTACK on JSON by DEPTH=[depth>6]"),
            (XML, b"<a><b></a>", "ATTACK on XML by SYNTAX=[xml: mismatched tag"),
            (XML, b"<a>" * 7 + b"</a>" * 7, "ATTACK on XML by DEPTH=[depth>6]"),
            (XML, b"<a>" + b"x" * 5000 + b"</a>", "ATTACK on XML by LENGTH=[len=5007]"),
            (XML, b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>',
             "ATTACK on XML by DOCTYPE=["),
            (XML, b'<!DOCTYPE r [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><r>&b;</r>',
             "ATTACK on XML by DOCTYPE=["),
        ]
        for ct, body, log in cases:
            with self.subTest(body=body[:40]):
                self.assertBlocked("POST", body, ct, log)
        # A chunked body is read and judged the same way.
        self.assertBlocked("POST", b'{"q":"1 union select 1"}', JSON, "-- q=1 union select 1", chunked=True)

    def test_listed_headers_are_examined(self):
        self.assertBlocked("GET", b"", None, "ATTACK on HEADER by",
                           headers=[("Referer", "https://a.example/?q=%3Cscript%3Ealert(1)%3C/script%3E")])
        self.assertBlocked("GET", b"", None, "-- X-Forwarded-Host=evil.example'||sleep(5)",
                           headers=[("X-Forwarded-Host", "evil.example'||sleep(5)")])

    def test_benign_api_calls_arrive_unchanged(self):
        cases = [
            ("POST", JSON, b'{"name":"Ann O\'Brien","email":"ann@example.com","age":31,"tags":["a","b"],'
             b'"address":{"street":"12 Main St.","city":"Springfield"},"newsletter":false,"ref":null}'),
            ("PUT", JSON, b'  {"title": "Don\\u2019t stop \\u2014 believing", "price": 9.99}\n'),
            ("PATCH", "application/merge-patch+json", b'{"status":"shipped"}'),
            ("POST", XML, b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE note>\n<note id="7">\n'
             b"  <to>Tove</to><body><![CDATA[Hi & bye]]></body>\n</note>\n"),
            ("POST", JSON, b""),
        ]
        for method, ct, body in cases:
            with self.subTest(body=body[:40]):
                self.assertForwarded(method, body, ct,
                                     headers=[("Referer", "https://api.example/app?tab=orders&page=2")])
        self.assertForwarded("POST", b'{"q":"red shoes"}', JSON, chunked=True)


class ExampleProfileTest(unittest.TestCase):
    """examples/kova.yml against the benign/attack fixture of bench/traffic:
    every attack is refused, and every benign JSON and XML call and every
    benign request of the API classes reaches the backend."""

    def test_fixture_through_the_example_profile(self):
        sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "bench", "traffic"))
        import screen_traffic  # noqa: E402
        fixture = screen_traffic.load_fixture()
        with harness.Backend() as backend:
            port = harness.free_port()
            profile = os.path.join(harness.SOURCE_DIR, "examples", "kova.yml")
            kova = harness.start_kova(screen_traffic.profile_text(profile, f"127.0.0.1:{port}",
                                                                  f"127.0.0.1:{backend.port}"), port,
                                      also_stop=[backend])
            try:
                for r in fixture:
                    if r["kind"] == "benign" and r["class"] == "page":
                        continue  # page loads are judged by the URL checks, tuned on their own
                    with self.subTest(id=r["id"], cls=r["class"]):
                        before = len(backend.requests)
                        _, data = screen_traffic.send(port, r)
                        blocked = screen_traffic.BLOCK in data and len(backend.requests) == before
                        self.assertEqual(blocked, r["kind"] == "attack", (r["body"] or r["headers"][-1])[:200])
            finally:
                kova.stop()


class OffByDefaultTest(unittest.TestCase):
    def test_without_the_settings_bodies_and_headers_pass_as_before(self):
        with harness.Backend() as backend:
            port = harness.free_port()
            kova = harness.start_kova(config(f"127.0.0.1:{port}", f"127.0.0.1:{backend.port}", screening=False),
                                      port, also_stop=[backend])
            try:
                body = b'{"q":"1 union select 1"}'
                status, data = send(port, "POST", body, JSON, [("Referer", "x'||sleep(5)")])
                self.assertNotRegex(data, BLOCK_RE)
                self.assertEqual(backend.requests[-1]["body"], body)
            finally:
                kova.stop()


if __name__ == "__main__":
    unittest.main()
