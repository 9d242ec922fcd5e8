"""HTTP/2 on a TLS front server: curl --http2 and Python h2 as clients, the
same screening and forwarding as HTTP/1.1 to an HTTP/1.1 backend, one meaning
per request, and each flood bound answered with GOAWAY while a benign client
on another connection is served."""

import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import h2.config
    import h2.connection
    import h2.events
except ImportError:  # Debian's python3-h2 under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    import h2.config
    import h2.connection
    import h2.events

import http.server

from harness import Backend, curl, start_kova

# A hundred streams at once become a hundred backend connections at once.
http.server.ThreadingHTTPServer.request_queue_size = 256

DOMAIN = "one.example"
PROTOCOL_ERROR, REFUSED_STREAM, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 1, 7, 9, 11


def make_cert(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "30", "-subj", f"/CN={DOMAIN}", "-addext", f"subjectAltName=DNS:{DOMAIN}",
                    "-keyout", "k.pem", "-out", "c.pem"], cwd=d, check=True, capture_output=True)
    return os.path.join(d, "c.pem"), os.path.join(d, "k.pem")


def tls_socket(ip, alpn=("h2",)):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection((ip, 443), timeout=10)
    return ctx.wrap_socket(raw, server_hostname=DOMAIN)


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


class H2Client:
    """One HTTP/2 connection; requests by stream, answers collected."""

    def __init__(self, ip, validate=True):
        self.sock = tls_socket(ip)
        assert self.sock.selected_alpn_protocol() == "h2", self.sock.selected_alpn_protocol()
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                        validate_outbound_headers=validate, normalize_outbound_headers=validate,
                                        validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.initiate_connection()
        self.flush()
        self.answers = {}
        self.resets = {}
        self.goaway = None

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def send(self, headers, body=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, headers, end_stream=body is None and end)
        if body is not None:
            self.send_body(sid, body, end)
        self.flush()
        return sid

    def send_body(self, sid, body, end=True):
        # Within the flow-control windows, reading as the server opens them.
        while body:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.flush()
                self.pump_once()
                continue
            chunk, body = body[:window], body[window:]
            self.conn.send_data(sid, chunk, end_stream=end and not body)
            self.flush()

    def pump_once(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                self.answers.setdefault(ev.stream_id, {"headers": dict(ev.headers), "body": b"", "done": False})
            elif isinstance(ev, h2.events.DataReceived):
                self.answers[ev.stream_id]["body"] += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.answers[ev.stream_id]["done"] = True
            elif isinstance(ev, h2.events.StreamReset):
                self.resets[ev.stream_id] = ev.error_code
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = ev.error_code
        self.flush()

    def wait(self, sids, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if all((s in self.answers and self.answers[s]["done"]) or s in self.resets for s in sids):
                return
            if self.goaway is not None:
                return
            self.pump_once()
        raise TimeoutError(f"streams {sids} not answered")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def get(path, extra=()):
    return [(":method", "GET"), (":scheme", "https"), (":authority", DOMAIN), (":path", path)] + list(extra)


def read_goaway(sock, timeout=10):
    """Reads frames until GOAWAY or the end; returns (goaway code, resets)."""
    sock.settimeout(timeout)
    buf, resets = b"", {}
    deadline = time.time() + timeout
    while time.time() < deadline:
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, sid, payload = buf[3], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + length]
            buf = buf[9 + length:]
            if ftype == 7:
                return int.from_bytes(payload[4:8], "big"), resets
            if ftype == 3:
                resets[sid] = int.from_bytes(payload[:4], "big")
        try:
            data = sock.recv(65536)
        except (socket.timeout, ConnectionError, ssl.SSLError, OSError):
            return None, resets
        if not data:
            return None, resets
        buf += data
    return None, resets


class HTTP2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-h2-")
        cls.cert = make_cert(cls.dir)
        cls.backend = Backend()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = f"""
Routes:
  "{cls.ip}:443->127.0.0.1:{cls.backend.port}": {DOMAIN}
AutoCert: false
HTTP2: true
BlockStatus: 403
Certs:
  {DOMAIN}: {cls.cert[0]} {cls.cert[1]}
"""
        cls.kova = start_kova(config, 443, host=cls.ip, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def curl2(self, *args):
        return curl("-k", "--http2", "--resolve", f"{DOMAIN}:443:{self.ip}", *args)

    def assert_served(self):
        """A benign request on a connection of its own is answered."""
        code, out = self.curl2("-o", "/dev/null", "-w", "%{http_version} %{http_code}", f"https://{DOMAIN}/ok")
        self.assertEqual(out.decode(), "2 200")

    def test_curl_get_and_post_reach_the_backend_over_http11(self):
        code, out = self.curl2("-w", "\n%{http_version} %{http_code}", f"https://{DOMAIN}/page?x=1")
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith(b"\n2 200"), out)
        self.assertIn(b"hello from backend", out)
        req = [r for r in self.backend.requests if r["path"] == "/page?x=1"][-1]
        self.assertEqual(req["method"], "GET")
        headers = {k.lower(): v for k, v in req["headers"]}
        self.assertEqual(headers["host"], DOMAIN)
        self.assertIn("x-forwarded-for", headers)

        code, out = self.curl2("-o", "/dev/null", "-w", "%{http_version} %{http_code}", "-d", "name=ann&city=Oslo",
                               f"https://{DOMAIN}/form")
        self.assertEqual(out.decode(), "2 200")
        req = [r for r in self.backend.requests if r["path"] == "/form"][-1]
        self.assertEqual((req["method"], req["body"]), ("POST", b"name=ann&city=Oslo"))

    def test_answers_carry_no_connection_fields_and_keep_the_hardening(self):
        c = H2Client(self.ip)
        try:
            sid = c.send(get("/"))
            c.wait([sid])
            headers = c.answers[sid]["headers"]
            self.assertEqual(headers[":status"], "200")
            for name in ("connection", "keep-alive", "transfer-encoding"):
                self.assertNotIn(name, headers)
            self.assertIn("x-frame-options", headers)
        finally:
            c.close()

    def test_blocked_requests_get_the_block_page(self):
        code, out = self.curl2("-w", "\n%{http_version} %{http_code}",
                               f"https://{DOMAIN}/blocked/1?q=union+select+1,2,3")
        self.assertTrue(out.endswith(b"\n2 403"), out[-40:])
        code, out = self.curl2("-o", "/dev/null", "-w", "%{http_code}", "-d", "q=1' or '1'='1' --",
                               f"https://{DOMAIN}/blocked/2")
        self.assertEqual(out, b"403")
        self.assertFalse([r for r in self.backend.requests if r["path"].startswith("/blocked/")])

    def test_cookie_crumbs_are_joined_and_screened_together(self):
        c = H2Client(self.ip)
        try:
            sid = c.send(get("/c", [("cookie", "a=1"), ("cookie", "b=2")]))
            c.wait([sid])
            self.assertEqual(c.answers[sid]["headers"][":status"], "200")
            got = [r for r in self.backend.requests if r["path"] == "/c"][-1]
            cookies = [v for k, v in got["headers"] if k.lower() == "cookie"]
            self.assertEqual(cookies, ["a=1; b=2"])
            sid = c.send(get("/c/bad", [("cookie", "a=1"), ("cookie", "b=<script>alert(1)</script>")]))
            c.wait([sid])
            self.assertEqual(c.answers[sid]["headers"][":status"], "403")
            self.assertFalse([r for r in self.backend.requests if r["path"] == "/c/bad"])
        finally:
            c.close()

    def test_many_concurrent_streams_on_one_connection(self):
        c = H2Client(self.ip)
        try:
            sids = [c.send(get(f"/many/{i}")) for i in range(100)]
            c.wait(sids, timeout=30)
            self.assertEqual([c.answers[s]["headers"][":status"] for s in sids], ["200"] * 100)
            self.assertTrue(all(b"hello from backend" in c.answers[s]["body"] for s in sids))
        finally:
            c.close()

    def test_upload_and_download_larger_than_the_windows(self):
        body = os.urandom(3 << 20)
        c = H2Client(self.ip)
        try:
            sid = c.send([(":method", "POST"), (":scheme", "https"), (":authority", DOMAIN), (":path", "/up"),
                          ("content-type", "application/octet-stream"), ("content-length", str(len(body)))], body)
            c.wait([sid], timeout=30)
            self.assertEqual(c.answers[sid]["headers"][":status"], "200")
            self.assertEqual([r for r in self.backend.requests if r["path"] == "/up"][-1]["body"], body)
        finally:
            c.close()

        big = b"x" * (2 << 20)
        self.backend.set_respond(lambda r: (200, [("Content-Type", "application/octet-stream")], big))
        try:
            code, out = self.curl2(f"https://{DOMAIN}/down")
            self.assertEqual(out, big)
        finally:
            self.backend.set_respond(lambda r: (200, [("Content-Type", "text/html; charset=utf-8")],
                                                b"<html><body>hello from backend</body></html>"))

    def test_a_slow_answer_holds_up_no_other_stream(self):
        def respond(record):
            if record["path"] == "/slow":
                time.sleep(1.5)
            return 200, [("Content-Type", "text/plain")], record["path"].encode()

        self.backend.set_respond(respond)
        c = H2Client(self.ip)
        try:
            slow = c.send(get("/slow"))
            fast = c.send(get("/fast"))
            c.wait([fast])
            self.assertEqual(c.answers[fast]["body"], b"/fast")
            self.assertFalse(slow in c.answers and c.answers[slow]["done"])
            c.wait([slow])
            self.assertEqual(c.answers[slow]["body"], b"/slow")
        finally:
            c.close()
            self.backend.set_respond(lambda r: (200, [("Content-Type", "text/html; charset=utf-8")],
                                                b"<html><body>hello from backend</body></html>"))

    def test_head_answers_carry_no_body(self):
        c = H2Client(self.ip)
        try:
            sid = c.send([(":method", "HEAD"), (":scheme", "https"), (":authority", DOMAIN), (":path", "/h")])
            c.wait([sid])
            self.assertEqual(c.answers[sid]["headers"][":status"], "200")
            self.assertEqual(c.answers[sid]["body"], b"")
        finally:
            c.close()

    def test_silent_connections_are_closed(self):
        # One never sends its preface, one leaves a header block open.
        quiet = tls_socket(self.ip)
        open_block = tls_socket(self.ip)
        try:
            block = self.request_block()
            open_block.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 1, 1, block[:2]))
            for s in (quiet, open_block):
                s.settimeout(15)
                ended = False
                try:
                    while s.recv(65536):
                        pass
                    ended = True
                except (ConnectionError, ssl.SSLError, OSError) as e:
                    ended = not isinstance(e, socket.timeout)
                self.assertTrue(ended)
        finally:
            quiet.close()
            open_block.close()
        self.assert_served()

    def test_limits_answer_as_over_http11(self):
        many = [(f"x-f{i}", "v") for i in range(300)]
        # expected None: what the same request gets over HTTP/1.1.
        cases = [
            ("long URL", "/" + "a" * 3000, [], None),
            ("too many fields", "/fields", many, "431"),
            ("traversal", "/../../etc/passwd", [], None),
            # Over HTTP/1.1 the 431 races the rest of the head; here it is read whole.
            ("large head", "/large", [(f"x-big{i}", "v" * 60000) for i in range(18)], "431"),
        ]
        for name, path, fields, expected in cases:
            with self.subTest(name):
                if expected is None:
                    _, out = curl("-k", "--http1.1", "--path-as-is", "--resolve", f"{DOMAIN}:443:{self.ip}",
                                  "-o", "/dev/null", "-w", "%{http_code}", f"https://{DOMAIN}{path}")
                    expected = out.decode()
                c = H2Client(self.ip)
                try:
                    sid = c.send(get(path, fields))
                    c.wait([sid])
                    self.assertEqual(c.answers[sid]["headers"][":status"], expected)
                finally:
                    c.close()

    def test_requests_with_two_meanings_are_stream_errors(self):
        # Each on a path of its own: none of them may reach the backend.
        cases = [
            ("connection field", get("/m/1", [("connection", "close")])),
            ("transfer-encoding", get("/m/2", [("transfer-encoding", "chunked")])),
            ("upgrade", get("/m/3", [("upgrade", "websocket")])),
            ("te other than trailers", get("/m/4", [("te", "gzip")])),
            ("upper-case name", get("/m/5", [("X-Upper", "1")])),
            ("authority and host differ", get("/m/6", [("host", "other.example")])),
            ("pseudo-header after a field", [(":method", "GET"), (":scheme", "https"), ("accept", "*/*"),
                                             (":authority", DOMAIN), (":path", "/m/7")]),
            ("unknown pseudo-header", get("/m/8", [(":what", "1")])),
        ]
        c = H2Client(self.ip, validate=False)
        try:
            for name, headers in cases:
                with self.subTest(name):
                    sid = c.send(headers)
                    c.wait([sid])
                    self.assertEqual(c.resets.get(sid), PROTOCOL_ERROR)
            # The connection still serves.
            sid = c.send(get("/m/after"))
            c.wait([sid])
            self.assertEqual(c.answers[sid]["headers"][":status"], "200")
        finally:
            c.close()
        paths = [r["path"] for r in self.backend.requests if r["path"].startswith("/m/")]
        self.assertEqual(paths, ["/m/after"])

    def test_content_length_must_agree_with_the_data(self):
        c = H2Client(self.ip, validate=False)
        try:
            sid = c.send([(":method", "POST"), (":scheme", "https"), (":authority", DOMAIN), (":path", "/cl"),
                          ("content-type", "application/x-www-form-urlencoded"), ("content-length", "10")],
                         b"a=1", end=True)
            c.wait([sid])
            self.assertEqual(c.resets.get(sid), PROTOCOL_ERROR)
        finally:
            c.close()
        self.assertFalse([r for r in self.backend.requests if r["path"] == "/cl"])

    def flood(self, frames_after_preface, expect=ENHANCE_YOUR_CALM):
        s = tls_socket(self.ip)
        try:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(4, 1, 0))
            try:
                s.sendall(frames_after_preface)
            except (ConnectionError, ssl.SSLError, OSError):
                pass
            code, _ = read_goaway(s)
            self.assertEqual(code, expect)
        finally:
            s.close()
        self.assert_served()

    def request_block(self, path="/"):
        enc = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True)).encoder
        return enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", DOMAIN), (":path", path)])

    def test_rapid_reset_is_answered_with_goaway(self):
        block = self.request_block()
        # The same block each time: its fields are literals without indexing.
        enc = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True)).encoder
        frames = b""
        for i in range(1000):
            sid = 1 + 2 * i
            block = enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", DOMAIN), (":path", "/rr")])
            frames += frame(1, 5, sid, block) + frame(3, 0, sid, struct.pack(">I", 8))
        self.flood(frames)

    def test_reset_streams_still_count_while_their_backend_works(self):
        # Streams opened and reset at once, below the reset bound: the
        # exchanges behind them are capped like open streams.
        def respond(record):
            if record["path"].startswith("/hold"):
                time.sleep(1.5)
            return 200, [("Content-Type", "text/plain")], b"held"

        self.backend.set_respond(respond)
        enc = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True)).encoder
        s = tls_socket(self.ip)
        try:
            frames = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(4, 1, 0)
            for i in range(130):
                sid = 1 + 2 * i
                block = enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", DOMAIN),
                                    (":path", f"/hold/{i}")])
                frames += frame(1, 5, sid, block) + frame(3, 0, sid, struct.pack(">I", 8))
            s.sendall(frames)
            code, resets = read_goaway(s, timeout=1)
            self.assertIsNone(code, resets)
            self.assertTrue(any(c == REFUSED_STREAM for c in resets.values()), resets)
            time.sleep(0.5)
            held = [r for r in self.backend.requests if r["path"].startswith("/hold")]
            self.assertLessEqual(len(held), 100)
        finally:
            s.close()
            time.sleep(1.5)
            self.backend.set_respond(lambda r: (200, [("Content-Type", "text/html; charset=utf-8")],
                                                b"<html><body>hello from backend</body></html>"))
        self.assert_served()

    def test_a_reset_stream_calls_its_backend_exchange_off(self):
        def respond(record):
            if record["path"] == "/gone":
                time.sleep(1.5)
            return 200, [("Content-Type", "text/plain")], b"late"

        self.backend.set_respond(respond)
        c = H2Client(self.ip)
        try:
            sid = c.send(get("/gone"))
            deadline = time.time() + 5
            while not any(r["path"] == "/gone" for r in self.backend.requests) and time.time() < deadline:
                time.sleep(0.05)
            c.conn.reset_stream(sid, 8)  # CANCEL
            c.flush()
            self.assertTrue(self.kova.wait_output(f"client went away, backend exchange cancelled -- ", timeout=5))
            self.assertRegex(self.kova.output(), r"client went away, backend exchange cancelled -- \S+/gone\n")
            # The connection goes on.
            other = c.send(get("/after-reset"))
            c.wait([other])
            self.assertEqual(c.answers[other]["headers"][":status"], "200")
        finally:
            c.close()
            time.sleep(1.5)
            self.backend.set_respond(lambda r: (200, [("Content-Type", "text/html; charset=utf-8")],
                                                b"<html><body>hello from backend</body></html>"))

    def test_continuation_flood_is_answered_with_goaway(self):
        block = self.request_block()
        frames = frame(1, 1, 1, block[:1])  # END_STREAM, no END_HEADERS
        frames += b"".join(frame(9, 0, 1, b"") for _ in range(500))
        self.flood(frames)

    def test_hpack_bomb_is_answered_with_goaway(self):
        # One 4000-byte field into the table, then one-byte references to it.
        enc = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True)).encoder
        block = enc.encode([(":method", "GET"), (":scheme", "https"), (":authority", DOMAIN), (":path", "/"),
                            ("x-big", "v" * 4000)])
        ref = enc.encode([("x-big", "v" * 4000)])
        self.assertLessEqual(len(ref), 2)
        payload = block + ref * 8000
        frames = frame(1, 1, 1, payload[:16384])
        rest = payload[16384:]
        while rest:
            part, rest = rest[:16384], rest[16384:]
            frames += frame(9, 4 if not rest else 0, 1, part)
        self.flood(frames)

    def test_hpack_table_past_the_announced_size_is_a_compression_error(self):
        # A dynamic table size update to 64 KiB; 4 KiB were announced.
        self.flood(frame(1, 5, 1, b"\x3f\xe1\xff\x03" + self.request_block()), expect=COMPRESSION_ERROR)

    def test_settings_ping_and_empty_data_floods_are_answered_with_goaway(self):
        open_stream = frame(1, 4, 1, self.request_block())  # a stream for the DATA frames
        cases = [
            ("SETTINGS", frame(4, 0, 0) * 3000),
            ("PING", b"".join(frame(6, 0, 0, struct.pack(">Q", i)) for i in range(3000))),
            ("empty DATA", open_stream + frame(0, 0, 1) * 3000),
            ("PRIORITY", b"".join(frame(2, 0, 3 + 2 * i, struct.pack(">IB", 0, 16)) for i in range(3000))),
            ("small WINDOW_UPDATE", frame(8, 0, 0, struct.pack(">I", 1)) * 3000),
        ]
        for name, frames in cases:
            with self.subTest(name):
                self.flood(frames)

    def test_streams_past_the_concurrency_cap_are_refused(self):
        enc = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True)).encoder
        s = tls_socket(self.ip)
        try:
            frames = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)  # settings not yet acknowledged
            for i in range(130):
                # Open streams that never end: each waits for its body.
                block = enc.encode([(":method", "POST"), (":scheme", "https"), (":authority", DOMAIN),
                                    (":path", "/wait")])
                frames += frame(1, 4, 1 + 2 * i, block)
            s.sendall(frames)
            code, resets = read_goaway(s, timeout=3)
            refused = [sid for sid, c in resets.items() if c == REFUSED_STREAM]
            self.assertTrue(refused or code == PROTOCOL_ERROR, (code, resets))
            self.assertTrue(all(sid > 199 for sid in refused), refused)
        finally:
            s.close()
        self.assert_served()


class HTTP2OffTest(unittest.TestCase):
    def test_h2_is_not_offered_unless_turned_on(self):
        d = tempfile.mkdtemp(prefix="kova-h2off-")
        cert = make_cert(d)
        backend = Backend()
        ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = f"""
Routes:
  "{ip}:443->127.0.0.1:{backend.port}": {DOMAIN}
AutoCert: false
Certs:
  {DOMAIN}: {cert[0]} {cert[1]}
"""
        kova = start_kova(config, 443, host=ip, also_stop=[backend])
        try:
            s = tls_socket(ip, alpn=("h2", "http/1.1"))
            self.assertEqual(s.selected_alpn_protocol(), "http/1.1")
            s.close()
            code, out = curl("-k", "--http2", "--resolve", f"{DOMAIN}:443:{ip}", "-o", "/dev/null", "-w",
                             "%{http_version} %{http_code}", f"https://{DOMAIN}/")
            self.assertEqual(out.decode(), "1.1 200")
        finally:
            kova.stop()
            backend.stop()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
