"""No way around the checks, second pass: what is forwarded is what was
judged. One row per class and spelling, sent byte for byte to the real kova
in front of a recording backend. The backend's record is read the way the
frameworks behind such proxies read a request (Werkzeug's forms and
cookies, express's body-parser inflating a coded body, PHP's json_decode of
the raw input, the DOM's textContent, gunicorn's environ): an attack is
refused, or the framework's reading of what arrived holds none of it. Benign
bodies under codings and charsets arrive intact."""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from test_evasion import BLOCK_TEXT, raw_request  # noqa: E402

HOST = "evasion2.example"
# What must not survive in anything a framework reads from a request.
ATTACK = re.compile(r"union\s+select|<\s*script|alert\(|<svg|onerror", re.I)


def brotli_compress(data):
    try:
        import brotli  # python3-brotli, where the interpreter has it
        return brotli.compress(data)
    except ImportError:
        if not shutil.which("brotli"):
            raise unittest.SkipTest("no brotli encoder (Debian package brotli)")
        return subprocess.run(["brotli", "-c"], input=data, capture_output=True, check=True).stdout


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def request(method, target, headers=(), body=b"", chunked=False, length=None):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {HOST}", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
        half = len(body) // 2
        body = b"".join(f"{len(p):x}\r\n".encode() + p + b"\r\n" for p in (body[:half], body[half:]) if p) + b"0\r\n\r\n"
    elif body or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body) if length is None else length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def post(body, ct, extra=()):
    headers = ([("Content-Type", ct)] if ct is not None else []) + list(extra)
    return request("POST", "/submit", headers, body)


def multipart(parts, boundary="XB"):
    out = b""
    for headers, content in parts:
        out += f"--{boundary}\r\n".encode() + "".join(h + "\r\n" for h in headers).encode("latin-1")
        out += b"\r\n" + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return post(out, f"multipart/form-data; boundary={boundary}")


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


# ---- the frameworks' readings of a recorded request ----

def body_parser_bytes(record):
    """express body-parser: the body inflated by its Content-Encoding."""
    body = record["body"]
    for coding in header(record, "Content-Encoding"):
        coding = coding.strip().lower()
        if coding in ("gzip", "x-gzip"):
            body = gzip.decompress(body)
        elif coding == "deflate":
            body = zlib.decompress(body)
        elif coding == "br":
            import brotli
            body = brotli.decompress(body)
    return body


def form_values(record):
    """Werkzeug's and body-parser's url-encoded form, names and values."""
    pairs = urllib.parse.parse_qsl(body_parser_bytes(record).decode("latin-1"), keep_blank_values=True)
    return [x for p in pairs for x in p]


def query_values(record):
    pairs = urllib.parse.parse_qsl(record["path"].partition("?")[2], keep_blank_values=True)
    return [x for p in pairs for x in p]


def multipart_values(record):
    ct = header(record, "Content-Type")[0]
    boundary = ct.split("boundary=", 1)[1].strip().strip('"').encode()
    out = []
    for piece in record["body"].split(b"--" + boundary)[1:]:
        if piece.startswith(b"--"):
            break
        head, _, content = piece[2:].partition(b"\r\n\r\n")
        out += [head.decode("latin-1"), content.decode("latin-1")]
    return out


def php_json(record):
    """PHP's json_decode(file_get_contents('php://input')), whatever the label;
    and Flask's get_json(force=True), which detects UTF-16 and UTF-32 too."""
    texts = []

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                texts.append(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, str):
            texts.append(v)
    try:
        walk(json.loads(record["body"]))
    except ValueError:
        texts.append(record["body"].decode("latin-1"))
    return texts


def dom_text(record):
    """The DOM's textContent of every element."""
    try:
        root = ET.fromstring(record["body"])
    except ET.ParseError:
        return [record["body"].decode("latin-1")]
    return ["".join(e.itertext()) for e in root.iter()]


_COOKIE_RE = re.compile(r'([^=;]*)(?:\s*=\s*("(?:[^\\"]|\\.)*"|.*?))?\s*;\s*')
_UNSLASH_RE = re.compile(rb"\\([0-3][0-7]{2}|.)")


def werkzeug_cookies(record):
    """Werkzeug's parse_cookie, quoted values unslashed."""
    out = []
    for line in header(record, "Cookie"):
        for name, value in _COOKIE_RE.findall(line + ";"):
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = _UNSLASH_RE.sub(lambda m: m.group(1) if len(m.group(1)) == 1 else bytes([int(m.group(1), 8)]),
                                        value[1:-1].encode("latin-1")).decode("latin-1")
            out += [name.strip(), value]
    return out


_SIMPLE_RE = re.compile(r'\s*([^=;\s]+)(?:\s*=\s*("(?:[^\\"]|\\.)*"|[^;\s]*))?\s*(?:\s+|;|$)')


def http_cookies(record):
    """Python's http.cookies: pairs end at ";" or white space, quoted values
    lose their quotes and escapes."""
    out = []
    for line in header(record, "Cookie"):
        for name, value in _SIMPLE_RE.findall(line):
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = _UNSLASH_RE.sub(lambda m: m.group(1) if len(m.group(1)) == 1 else bytes([int(m.group(1), 8)]),
                                        value[1:-1].encode("latin-1")).decode("latin-1")
            out += [name, value]
    return out


def gunicorn_environ(record):
    """gunicorn's WSGI environ: "-" and "_" in names both read as "_"."""
    return [f"HTTP_{k.upper().replace('-', '_')}={v}" for k, v in record["headers"]]


def received_body(record):
    return [record["body"].decode("latin-1")]


class EvasionTwoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.api_port = harness.free_port()

        def config(front, extra=""):
            return (f"AutoCert: false\nRoutes:\n    127.0.0.1:{front}->127.0.0.1:{cls.backend.port}: {HOST}\n"
                    "Methods: [GET, POST, HEAD, PUT, PATCH, DELETE, OPTIONS]\nURLLength: 2000\n" + extra)
        cls.kova = harness.start_kova(config(cls.port), cls.port, also_stop=[cls.backend])
        # The same with JSON and XML screening on, for the API bodies.
        cls.api = harness.start_kova(config(cls.api_port, "ScreenJSON: true\nScreenXML: true\n"), cls.api_port,
                                     also_stop=[cls.kova, cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.api.stop()
        cls.kova.stop()
        cls.backend.stop()

    def send(self, data, port=None):
        n = len(self.backend.requests)
        status, body = raw_request(port or self.port, data)
        return status, body, self.backend.requests[n:]

    def assertSafe(self, name, data, reading, port=None):
        """Refused, or nothing the framework reads holds the attack."""
        status, body, forwarded = self.send(data, port)
        if not forwarded:
            self.assertTrue(status in (400, 413, 415) or (status == 200 and BLOCK_TEXT in body),
                            f"{name}: answered {status} {body[:200]}")
            return status
        self.assertEqual(len(forwarded), 1, name)
        for text in reading(forwarded[0]):
            self.assertIsNone(ATTACK.search(text), f"{name}: the backend reads {text[:200]!r}")
        return status

    def assertRefused(self, name, data, port=None, status=None):
        got, body, forwarded = self.send(data, port)
        self.assertEqual(forwarded, [], f"{name}: reached the backend")
        if status is not None:
            self.assertEqual(got, status, f"{name}: {body[:200]}")
        else:
            self.assertTrue(got == 200 and BLOCK_TEXT in body, f"{name}: answered {got} {body[:200]}")

    def assertForwarded(self, name, data, port=None):
        status, body, forwarded = self.send(data, port)
        self.assertEqual(status, 200, f"{name}: {body[:300]}")
        self.assertNotIn(BLOCK_TEXT, body, name)
        self.assertEqual(len(forwarded), 1, name)
        return forwarded[0]

    def test_sanitized_values_are_judged_as_forwarded(self):
        nul = "%00"
        rows = [
            ("query, tags dropped", request("GET", "/?n=1+uni%3Cx%3Eon+sel%3Cx%3Eect+password+from+users-%3Cx%3E-"),
             query_values),
            ("query, comments dropped", request("GET", "/?q=1+uni%3C%21--x--%3Eon+sel%3C%21----%3Eect+1"), query_values),
            ("form, NUL dropped", post(f"n=1+uni{nul}on+sel{nul}ect+password+from+users".encode(),
                                       "application/x-www-form-urlencoded"), form_values),
            ("form, tags dropped", post(b"comment=%3Cscr%3Cx%3Eipt%3Ealert%281%29%3C%2Fscr%3Cx%3Eipt%3E",
                                        "application/x-www-form-urlencoded"), form_values),
            ("form, field filter drops ~", post(b"title=1+uni~on+sel~ect+password+from+users",
                                                "application/x-www-form-urlencoded"), form_values),
            ("multipart text field, tags dropped",
             multipart([(['Content-Disposition: form-data; name="n"'], b"1 uni<x>on sel<x>ect password from users")]),
             multipart_values),
            ("multipart text field, NUL dropped",
             multipart([(['Content-Disposition: form-data; name="n"'], b"<scr\x00ipt>alert(1)</scr\x00ipt>")]),
             multipart_values),
        ]
        for name, data, reading in rows:
            with self.subTest(name):
                self.assertSafe(name, data, reading)

    def test_coded_bodies_are_decoded_screened_and_forwarded_decoded(self):
        attack = b"q=%27+union+select+password+from+users--&x=1"
        form = "application/x-www-form-urlencoded"
        rows = [
            ("gzip", "gzip", gzip.compress(attack)),
            ("x-gzip", "x-gzip", gzip.compress(attack)),
            ("GZIP in capitals", "GZIP", gzip.compress(attack)),
            ("deflate", "deflate", zlib.compress(attack)),
            ("raw deflate", "deflate", raw_deflate(attack)),
            ("br", "br", brotli_compress(attack)),
            ("gzip, two members", "gzip", gzip.compress(attack[:10]) + gzip.compress(attack[10:])),
            ("identity then gzip", "identity, gzip", gzip.compress(attack)),
        ]
        for name, coding, body in rows:
            with self.subTest(name):
                self.assertSafe(name, post(body, form, [("Content-Encoding", coding)]), form_values)
        # JSON under a coding, on the API front
        js = b'{"q": "<script>alert(1)</script>"}'
        self.assertSafe("gzip JSON", post(gzip.compress(js), "application/json", [("Content-Encoding", "gzip")]),
                        php_json, self.api_port)

    def test_codings_that_cannot_be_screened_are_refused(self):
        form = "application/x-www-form-urlencoded"
        body = b"q=hello"
        rows = [
            ("stack of two", "gzip, gzip", gzip.compress(gzip.compress(body)), 415),
            ("stack in two fields", None, gzip.compress(zlib.compress(body)), 415),
            ("compress", "compress", body, 415),
            ("zstd", "zstd", body, 415),
            ("plain bytes said to be gzip", "gzip", body, 400),
            ("gzip cut short", "gzip", gzip.compress(body * 100)[:15], 400),
            # 11 MB of one byte in 11 KB: decodes past the form parser's 10 MB
            ("gzip bomb", "gzip", gzip.compress(b"a" * (11 << 20), 9), 413),
            ("br bomb", "br", None, 413),
        ]
        for name, coding, data, status in rows:
            with self.subTest(name):
                if data is None:
                    data = brotli_compress(b"a" * (11 << 20))
                headers = [("Content-Encoding", coding)] if coding else [("Content-Encoding", "deflate"),
                                                                        ("Content-Encoding", "gzip")]
                self.assertRefused(name, post(data, form, headers), status=status)
        # An upload decodes within the upload limit (5 MB by default).
        mp = (b'--XB\r\nContent-Disposition: form-data; name="q"\r\n\r\n' + b"a" * (6 << 20) + b"\r\n--XB--\r\n")
        data = request("POST", "/submit", [("Content-Type", "multipart/form-data; boundary=XB"),
                                           ("Content-Encoding", "gzip")], gzip.compress(mp))
        self.assertRefused("multipart bomb", data, status=413)

    def test_benign_coded_bodies_arrive_decoded(self):
        form = b"name=Jane+Doe&city=Z%C3%BCrich&note=fine"
        for name, coding, body in [("gzip", "gzip", gzip.compress(form)), ("deflate", "deflate", zlib.compress(form)),
                                   ("raw deflate", "deflate", raw_deflate(form)), ("br", "br", brotli_compress(form))]:
            with self.subTest(name):
                rec = self.assertForwarded(name, post(body, "application/x-www-form-urlencoded",
                                                      [("Content-Encoding", coding)]))
                self.assertEqual(rec["body"], form)
                self.assertEqual(header(rec, "Content-Encoding"), [])
                self.assertEqual(header(rec, "Content-Length"), [str(len(form))])
        # A body of no form type goes on decoded too, byte for byte.
        blob = bytes(range(256)) * 64
        rec = self.assertForwarded("octet-stream", post(gzip.compress(blob), "application/octet-stream",
                                                        [("Content-Encoding", "gzip")]))
        self.assertEqual(rec["body"], blob)
        self.assertEqual(header(rec, "Content-Encoding"), [])
        js = '{"name": "Zoë", "tags": ["a", "b"]}'.encode()
        rec = self.assertForwarded("br JSON", post(brotli_compress(js), "application/json",
                                                   [("Content-Encoding", "br")]), self.api_port)
        self.assertEqual(rec["body"], js)

    def test_json_and_xml_are_screened_whatever_their_label(self):
        js = b'{"q": "<script>alert(1)</script>"}'
        xml = b"<q><a>1 union</a><a> select password from users</a></q>"
        rows = [
            ("JSON as text/plain", post(js, "text/plain"), php_json),
            ("JSON unlabelled", post(js, None), php_json),
            ("JSON as octet-stream", post(js, "application/octet-stream"), php_json),
            ("JSON as application/x-json", post(js, "application/x-json"), php_json),
            ("JSON as text/html", post(js, "text/html"), php_json),
            ("JSON with BOM", post(b"\xef\xbb\xbf" + js, "text/plain"), php_json),
            ("JSON in UTF-16LE", post(js.decode().encode("utf-16-le"), "application/octet-stream"), php_json),
            ("JSON in UTF-32BE", post(js.decode().encode("utf-32-be"), "text/plain"), php_json),
            ("JSON with NaN", post(b'{"n": NaN, "q": "<script>alert(1)</script>"}', "application/octet-stream"),
             php_json),
            ("JSON chunked, unlabelled", request("POST", "/api", [], js, chunked=True), php_json),
            ("XML as text/plain", post(xml, "text/plain"), dom_text),
            ("XML unlabelled", post(xml, None), dom_text),
            ("text/plain text", post(b"hello <script>alert(1)</script>", "text/plain"), received_body),
            ("unlabelled text", post(b"1' union select password from users--", None), received_body),
        ]
        for name, data, reading in rows:
            with self.subTest(name):
                self.assertSafe(name, data, reading, self.api_port)

    def test_charsets_the_detector_cannot_read_are_refused(self):
        utf7 = b'{"q": "+ADw-script+AD4-alert(1)+ADw-/script+AD4-"}'
        for cs in ("utf-7", "UTF-7", "utf-16", "iso-8859-1", "cp037"):
            with self.subTest(f"JSON charset {cs}"):
                self.assertRefused(cs, post(utf7, f"application/json; charset={cs}"), self.api_port)
        self.assertRefused("text charset utf-7", post(utf7, "text/plain; charset=utf-7"), self.api_port)
        for cs in ("utf-7", "cp037", "iso-2022-jp", "utf-16le", "IBM037"):
            with self.subTest(f"multipart charset {cs}"):
                self.assertRefused(cs, multipart([(['Content-Disposition: form-data; name="q"',
                                                    f"Content-Type: text/plain; charset={cs}"],
                                                   b"+ADw-script+AD4-alert(1)+ADw-/script+AD4-")]))
        self.assertRefused("form charset utf-7", post(b"q=%2BADw-script%2BAD4-",
                                                      "application/x-www-form-urlencoded; charset=utf-7"))

    def test_benign_bodies_in_readable_charsets_arrive_intact(self):
        js = '{"name": "Zoë"}'.encode()
        rec = self.assertForwarded("JSON utf-8", post(js, "application/json; charset=UTF-8"), self.api_port)
        self.assertEqual(rec["body"], js)
        for cs in ("utf-8", "iso-8859-1", "us-ascii"):
            with self.subTest(cs):
                text = "café".encode("latin-1" if cs == "iso-8859-1" else "utf-8") if cs != "us-ascii" else b"cafe"
                rec = self.assertForwarded(cs, multipart([(['Content-Disposition: form-data; name="q"',
                                                            f"Content-Type: text/plain; charset={cs}"], text)]))
                self.assertIn(text, rec["body"])
        for name, body, ct in [("text/plain prose", b"Dear team, see you at 5.", "text/plain"),
                               ("text/plain JSON", b'{"q": "hello"}', "text/plain"),
                               ("binary", b"\x89PNG\r\n\x1a\n" + bytes(range(256)), "application/octet-stream"),
                               ("XML", b"<note><to>Tove</to><body>Don't forget <b>me</b></body></note>", "text/xml"),
                               ("JSON in UTF-16", '{"q": "hello"}'.encode("utf-16"), "application/octet-stream")]:
            with self.subTest(name):
                rec = self.assertForwarded(name, post(body, ct), self.api_port)
                self.assertEqual(rec["body"], body)

    def test_quoted_cookies_are_judged_as_frameworks_unquote_them(self):
        rows = [
            ("octal escapes", r'n="<\163cript>\141lert(1)</\163cript>"'),
            ("octal SQL", r'sid=abc; a="1 \165nion \163elect password from users"'),
            ("escaped quote and ;", r'n="x\";<\163cript>"; m=1'),
            ("single-character escapes", r'n="<\s\c\r\i\p\t>"'),
            ("split over two quoted cookies", r'a="\165nion sel"; b="\145ct password from users"'),
            # http.cookies ends a pair at white space too
            ("pair after white space", r'a=1 b="<\163cript>\141lert(1)</\163cript>"'),
        ]
        for name, cookie in rows:
            with self.subTest(name):
                self.assertSafe(name, request("GET", "/", [("Cookie", cookie)]),
                                lambda rec: werkzeug_cookies(rec) + http_cookies(rec))
        rec = self.assertForwarded("benign quoted", request("GET", "/", [("Cookie", r'theme="dark \"blue\"; x"; lang=en')]))
        self.assertEqual(werkzeug_cookies(rec), ["theme", 'dark "blue"; x', "lang", "en"])

    def test_xml_text_is_judged_as_the_dom_reads_it(self):
        rows = [
            ("split over children", b"<q><a>1 union</a><a> select password from users</a></q>"),
            ("split over nesting", b"<r><q>1 uni<x>on</x><y> sel</y>ect password from users</q></r>"),
            ("split with CDATA", b"<q><a><![CDATA[<scr]]></a><b>ipt&gt;alert(1)</b></q>"),
        ]
        for name, body in rows:
            with self.subTest(name):
                self.assertSafe(name, post(body, "application/xml"), dom_text, self.api_port)

    def test_form_types_frameworks_accept_are_forms(self):
        rows = [
            ("x-url-encoded", "application/x-url-encoded"),
            ("x-url-encoded in capitals with charset", "Application/X-URL-Encoded; charset=utf-8"),
        ]
        for name, ct in rows:
            with self.subTest(name):
                self.assertSafe(name, post(b"q=1+union+select+password+from+users", ct), form_values)
        rec = self.assertForwarded("benign x-url-encoded", post(b"q=hello+world&n=2", "application/x-url-encoded"))
        self.assertEqual(form_values(rec), ["q", "hello world", "n", "2"])

    def test_bodies_on_methods_that_carry_none_are_refused_chunked_too(self):
        rows = [
            ("DELETE chunked form", request("DELETE", "/", [("Content-Type", "application/x-www-form-urlencoded")],
                                            b"q=%3Cscript%3Ealert(1)%3C/script%3E", chunked=True)),
            ("GET chunked", request("GET", "/", [], b"q=1 union select password from users", chunked=True)),
            ("OPTIONS chunked JSON", request("OPTIONS", "/", [("Content-Type", "application/json")],
                                             b'{"q":"<script>"}', chunked=True)),
            ("DELETE with length", request("DELETE", "/", [], b"q=<script>", length=None)),
        ]
        for name, data in rows:
            with self.subTest(name):
                self.assertRefused(name, data)
        # An empty chunked body carries nothing.
        rec = self.assertForwarded("GET empty chunked", request("GET", "/", [], b"", chunked=True))
        self.assertEqual(rec["body"], b"")

    def test_header_names_with_underscores_are_dropped(self):
        rows = [
            ("User_Agent", [("User_Agent", "<script>alert(1)</script>")]),
            ("user_agent after a clean one", [("User-Agent", "curl/8"), ("user_agent", "1 union select 1")]),
            ("X_Forwarded_Host", [("X_Forwarded_Host", "evil.example")]),
            ("X_Original_URL", [("X_Original_URL", "/admin")]),
            ("X-Rewrite_URL", [("X-Rewrite_URL", "/admin")]),
        ]
        for name, headers in rows:
            with self.subTest(name):
                rec = self.assertForwarded(name, request("GET", "/", headers))
                self.assertEqual([k for k, _ in rec["headers"] if "_" in k], [], name)
                environ = gunicorn_environ(rec)
                for bad in ("evil.example", "/admin", "<script", "union select"):
                    self.assertFalse(any(bad in e for e in environ), f"{name}: {environ}")


if __name__ == "__main__":
    unittest.main()
