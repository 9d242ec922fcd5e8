"""No way around the checks: one row per class of evasion and per spelling,
sent byte for byte over a raw socket to the real kova in front of a
recording backend. An attack is refused (block page or 400, nothing reaches
the backend) or arrives neutralised; a benign value arrives with the same
meaning it was sent with."""

import os
import socket
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

HOST = "evasion.example"
BLOCK_TEXT = b"Your request was terminated."
PHP = b"<?php system($_GET['c']); ?>"


def raw_request(port, data, timeout=10):
    """Sends data as it stands; returns (status, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body


def request(method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {HOST}", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def form(body, ct="application/x-www-form-urlencoded"):
    return request("POST", "/submit", [("Content-Type", ct)], body.encode("latin-1") if isinstance(body, str) else body)


def multipart(parts, ct="multipart/form-data; boundary=XB", boundary=b"XB"):
    """parts: list of (header lines, content); header lines are raw texts."""
    out = b""
    for headers, content in parts:
        out += b"--" + boundary + b"\r\n"
        for h in headers:
            out += h.encode("latin-1") + b"\r\n"
        out += b"\r\n" + content + b"\r\n"
    out += b"--" + boundary + b"--\r\n"
    return request("POST", "/upload", [("Content-Type", ct)], out)


def php_file(*disposition_fields):
    return multipart([([f"Content-Disposition: {d}" for d in disposition_fields] +
                       ["Content-Type: application/x-php"], PHP)])


def parts_of(record):
    headers = {k.lower(): v for k, v in record["headers"]}
    ct = headers["content-type"]
    boundary = ct.split("boundary=", 1)[1].strip().strip('"').encode()
    parts = []
    for piece in record["body"].split(b"--" + boundary)[1:]:
        if piece.startswith(b"--"):
            break
        head, _, content = piece[2:].partition(b"\r\n\r\n")
        fields = [tuple(x.strip() for x in line.split(":", 1)) for line in head.decode("utf-8", "replace").split("\r\n")]
        parts.append((fields, content[:-2] if content.endswith(b"\r\n") else content))
    return parts


def query_of(record):
    return record["path"].partition("?")[2]


def cookie_of(record):
    return [v for k, v in record["headers"] if k.lower() == "cookie"]


class EvasionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(
            f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: {HOST}\n"
            "URLLength: 2000\n", cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def send(self, data):
        n = len(self.backend.requests)
        status, body = raw_request(self.port, data)
        forwarded = self.backend.requests[n:]
        return status, body, forwarded

    def assertRefused(self, name, data):
        status, body, forwarded = self.send(data)
        self.assertEqual(forwarded, [], f"{name}: reached the backend")
        self.assertTrue(status == 400 or (status == 200 and BLOCK_TEXT in body), f"{name}: answered {status} {body[:200]}")
        return status

    def assertForwarded(self, name, data):
        status, body, forwarded = self.send(data)
        self.assertEqual(status, 200, f"{name}: {body[:300]}\n{self.kova.output()[-1500:]}")
        self.assertNotIn(BLOCK_TEXT, body, name)
        self.assertEqual(len(forwarded), 1, name)
        return forwarded[0]

    def test_attacks_are_refused(self):
        rows = [
            # 2: media types parsed, not matched by prefix
            ("text field, space before ;", multipart([(['Content-Disposition: form-data; name="q"'], b"1 union select password from users")],
                                                      ct="multipart/form-data ; boundary=XB")),
            ("text field, tab before ;", multipart([(['Content-Disposition: form-data; name="q"'], b"<script>alert(1)</script>")],
                                                    ct="multipart/form-data\t;boundary=XB")),
            ("text field, quoted boundary, capitals", multipart([(['Content-Disposition: form-data; name="q"'], b"<script>alert(1)</script>")],
                                                                 ct='Multipart/Form-Data; Boundary="XB"')),
            ("form type that does not parse", multipart([(['Content-Disposition: form-data; name="q"'], b"x")],
                                                         ct="multipart/form-data x; boundary=XB")),
            # 3: multipart text fields get the form check
            ("multipart text field", multipart([(['Content-Disposition: form-data; name="comment"'], b"<svg onload=alert(1)>")])),
            ("multipart values split over one name", multipart([(['Content-Disposition: form-data; name="q"'], b"union sel"),
                                                                (['Content-Disposition: form-data; name="q"'], b"ect 1")])),
            ("quoted-printable text field", multipart([(['Content-Disposition: form-data; name="q"',
                                                         "Content-Transfer-Encoding: quoted-printable"], b"=3Cscript=3Ealert(1)")])),
            ("base64 text field", multipart([(['Content-Disposition: form-data; name="q"',
                                                "Content-Transfer-Encoding: base64"], b"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==")])),
            ("base64 text field in lines", multipart([(['Content-Disposition: form-data; name="q"',
                                                         "Content-Transfer-Encoding: Base64"], b"dW5pb24gc2Vs\r\nZWN0IDE=\r\n")])),
            # 4: field names
            ("url-encoded name", form("union+select+password+from+users=x")),
            ("url-encoded encoded name", form("a=1&%3Cscript%3Ealert(1)%3C%2Fscript%3E=1")),
            ("pair read whole by backends splitting at & alone", form("a=1&cmd=x;id&b=2")),
            ("multipart name", multipart([(['Content-Disposition: form-data; name="1 union select password from users"'], b"x")])),
            ("file part name", multipart([(['Content-Disposition: form-data; name="<script>alert(1)</script>"; filename="a.png"',
                                            "Content-Type: image/png"], b"x")])),
            # 5: cookies the standard parser leaves out
            ("cookie with brackets", request("GET", "/", [("Cookie", "a[x]=union select 1")])),
            ("cookie with quotes", request("GET", "/", [("Cookie", 'a=<script>alert("x")</script>')])),
            ("cookie with backslash", request("GET", "/", [("Cookie", "ok=1; b=1 union select 2\\")])),
            ("cookie without =", request("GET", "/", [("Cookie", "ok=1; <script>alert(1)</script>")])),
            ("cookie split over a left-out pair", request("GET", "/", [("Cookie", "a=union sel; b[1]=ect 1")])),
            # 6: one bad escape does not switch decoding off
            ("trailing bad escape", request("GET", "/?q=union%20select%201%")),
            ("bad escape after script", request("GET", "/?q=%3Cscript%3Ealert(1)%3C/script%3E%z")),
            ("bad escape first", request("GET", "/?q=%zz%3Cscript%3Ealert(1)")),
            ("bad escape in a form value", form("a=%3Cscript%3Ealert(1)%zz")),
            ("twice encoded behind a bad escape", request("GET", "/?x=%G1&q=%253Cscript%253E")),
        ]
        for name, data in rows:
            with self.subTest(name):
                self.assertRefused(name, data)

    def test_base64_parts_reach_the_backend_only_as_screened(self):
        # Clean base64 is screened decoded; a part whose base64 some decoders
        # would read past a stray byte ends the form there, as any malformed
        # part does, so none of it is forwarded.
        rec = self.assertForwarded("malformed base64", multipart([
            (['Content-Disposition: form-data; name="a"'], b"first"),
            (['Content-Disposition: form-data; name="q"', "Content-Transfer-Encoding: base64"],
             b"PHNjcmlwdD5h!bGVydCgxKTwvc2NyaXB0Pg=="),
            (['Content-Disposition: form-data; name="b"'], b"after"),
        ]))
        self.assertEqual([c for _, c in parts_of(rec)], [b"first"])
        self.assertNotIn(b"PHNjcmlwdD5h", rec["body"])

        rec = self.assertForwarded("benign base64", multipart([
            (['Content-Disposition: form-data; name="q"', "Content-Transfer-Encoding: base64"], b"aGVsbG8g\r\nd29ybGQ=\r\n"),
        ]))
        self.assertEqual([c for _, c in parts_of(rec)], [b"hello world"])
        self.assertNotIn(b"Content-Transfer-Encoding", rec["body"], "decoded content must not keep its encoding header")

    def test_two_content_types_are_refused_with_400(self):
        for cts in (["application/x-www-form-urlencoded", "text/plain"],
                    ["text/plain", "multipart/form-data; boundary=XB"],
                    ["multipart/form-data; boundary=XB", "multipart/form-data; boundary=XB"]):
            with self.subTest(cts):
                data = request("POST", "/submit", [("Content-Type", ct) for ct in cts], b"a=1")
                self.assertEqual(self.assertRefused(str(cts), data), 400)

    def test_every_spelling_of_a_file_is_screened_as_a_file(self):
        rows = [
            ("extended ISO-8859-1", ["form-data; name=\"f\"; filename*=ISO-8859-1''shell.php"]),
            ("extended UTF-8 with language", ["form-data; name=\"f\"; filename*=UTF-8'en'shell%2Ephp"]),
            ("continuation only", ["form-data; name=\"f\"; filename*1=\"shell.php\""]),
            ("continuations", ["form-data; name=\"f\"; filename*0=\"shell\"; filename*1=\".php\""]),
            ("malformed extended value", ["form-data; name=\"f\"; filename*=UTF-8''shell%2"]),
            ("extended without charset", ["form-data; name=\"f\"; filename*=shell.php"]),
            ("unknown charset", ["form-data; name=\"f\"; filename*=KOI8-R''shell.php"]),
            ("capital parameter name", ["form-data; name=\"f\"; FILENAME=\"shell.php\""]),
            ("second field names the file", ["form-data; name=\"f\"", "form-data; name=\"f\"; filename=\"shell.php\""]),
            ("unparsable field", ["form-data; name=\"f\"; filename=\"shell.php\"; junk"]),
            ("two file names", ["form-data; name=\"f\"; filename=\"a.png\"; filename=\"shell.php\""]),
        ]
        for name, fields in rows:
            with self.subTest(name):
                rec = self.assertForwarded(name, php_file(*fields))
                parts = parts_of(rec)
                self.assertEqual(len(parts), 1, name)
                headers, content = parts[0]
                dispositions = [v for k, v in headers if k.lower() == "content-disposition"]
                self.assertEqual(len(dispositions), 1, name)
                self.assertNotIn("php", dispositions[0].lower(), name)
                self.assertEqual(content, b"", name)

    def test_benign_values_keep_their_meaning(self):
        # Queries: only changed pairs are rewritten, nothing is decoded twice.
        q = "a=%3Cb%3E&d=50%25&e=%252B&e=second&f=x+y"
        rec = self.assertForwarded("query", request("GET", "/?" + q))
        got = urllib.parse.parse_qsl(query_of(rec), keep_blank_values=True)
        self.assertEqual(got[1:], [("d", "50%"), ("e", "%2B"), ("e", "second"), ("f", "x y")])
        self.assertEqual(got[0][0], "a")
        self.assertNotIn("<b>", got[0][1].replace("<b></b>", ""))

        for clean in ("page=2&sort=name&page=3;tag=x", "discount=50%&x=1", "q=%zz"):
            rec = self.assertForwarded(clean, request("GET", "/list?" + clean))
            self.assertEqual(query_of(rec), clean, "untouched query goes on byte for byte")

        # A value that decodes to an escape stays text: never live markup.
        rec = self.assertForwarded("double-encoded query", request("GET", "/?c=%253Cdiv%20onmouseover%3Dprint()%253E&zip=1234567890123"))
        self.assertEqual(dict(urllib.parse.parse_qsl(query_of(rec)))["c"], "%3Cdiv onmouseover=print()%3E")

        # Forms: order and repeated names kept; only sanitized values differ.
        body = "t=1&t=2&note=C%2B%2B+%3C3+is+50%2541+fun&c=%253Cdiv%20onmouseover%3Dprint()%253E&t=3"
        rec = self.assertForwarded("form", form(body))
        got = urllib.parse.parse_qsl(rec["body"].decode(), keep_blank_values=True)
        self.assertEqual(got, [("t", "1"), ("t", "2"), ("note", "C++ &lt;3 is 50%41 fun"),
                               ("c", "%3Cdiv onmouseover=print()%3E"), ("t", "3")])
        rec = self.assertForwarded("clean form", form("b=2&a=1;c=hello+world&b=3"))
        self.assertEqual(rec["body"], b"b=2&a=1;c=hello+world&b=3")

        # Multipart text fields: untouched ones arrive as sent.
        rec = self.assertForwarded("multipart", multipart([
            (['Content-Disposition: form-data; name="note"', "Content-Type: text/plain; charset=utf-8"], b"50% off, C++ and more"),
            (['Content-Disposition: form-data; name="c"'], b"%253Cdiv onmouseover=print()%253E"),
            (['Content-Disposition: form-data; name="filename"'], b"report.txt"),
        ], ct="multipart/form-data ; boundary=XB"))
        contents = [c for _, c in parts_of(rec)]
        self.assertEqual(contents, [b"50% off, C++ and more", b"%253Cdiv onmouseover=print()%253E", b"report.txt"])

        # Cookies the parser leaves out reach the application unchanged.
        cookie = "prefs[theme]=dark; lang=en; sid=\"a b\""
        rec = self.assertForwarded("cookies", request("GET", "/", [("Cookie", cookie)]))
        self.assertEqual(cookie_of(rec), [cookie])

    def test_client_text_cannot_forge_log_lines(self):
        marker = "forged-line-marker"
        rows = [
            request("GET", f"/a%0A2026/01/01%2000:00:00%20attack:%20{marker}%1B%5B2J/%3Cscript%3E"),
            form(f"c=%0D%0A{marker}%1B]0;t%07+%3Cscript%3Ealert(1)"),
            request("GET", "/", [("Cookie", f"a=%0A{marker}<script>alert(1)</script>")]),
        ]
        for data in rows:
            self.assertRefused("forging", data)
        with open(os.path.join(self.kova.dir, "attacks.log"), "rb") as f:
            lines = f.read().split(b"\n")
        hits = [line for line in lines if marker.encode() in line]
        # The cookie's value is logged redacted, so it forges nothing either.
        self.assertGreaterEqual(len(hits), 1, lines)
        self.assertTrue(any(b"ATTACK on COOKIE" in line and b"-- [redacted, " in line for line in lines), lines)
        for line in hits:
            self.assertRegex(line, rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d attack: ", "the marker starts no line of its own")
            self.assertNotIn(b"\x1b", line)
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\x07", line)


if __name__ == "__main__":
    unittest.main()
