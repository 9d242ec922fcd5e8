"""WebSocket pass-through end to end: a stdlib echo backend behind a plain
and a TLS front, a client that speaks RFC 6455 itself, messages both ways
for a few seconds, handshakes that are screened or refused, and tunnels that
end for an oversized message, a protocol fault or silence."""

import base64
import hashlib
import os
import random
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from raw_backend import read_head  # noqa: E402
from test_tls import make_ca, make_leaf  # noqa: E402

HOST = "ws.example"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def frame(opcode, payload, fin=True, mask=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def recv_exact(sock, n, buf):
    while len(buf[0]) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        buf[0] += chunk
    out, buf[0] = buf[0][:n], buf[0][n:]
    return out


def read_frame(sock, buf):
    """(fin, opcode, payload) of the next frame; EOFError when the peer closed."""
    b0, b1 = recv_exact(sock, 2, buf)
    n = b1 & 0x7f
    if n == 126:
        n = struct.unpack("!H", recv_exact(sock, 2, buf))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(sock, 8, buf))[0]
    key = recv_exact(sock, 4, buf) if b1 & 0x80 else None
    payload = recv_exact(sock, n, buf)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bool(b0 & 0x80), b0 & 0x0f, payload


class EchoBackend:
    """Takes WebSocket handshakes (others get 426) and echoes each message;
    a text message "push N" is answered with N messages of its own. Keeps
    every handshake's fields and the messages it received."""

    def __init__(self, bad_accept=False):
        self.bad_accept = bad_accept
        self.port = harness.free_port()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.lock = threading.Lock()
        self.handshakes = []  # (target, headers)
        self.messages = []
        self.closed = threading.Event()  # a tunnel's backend side ended
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(30)
            req = read_head(conn, b"")
            if req is None:
                return
            _, target, headers, _, rest = req
            with self.lock:
                self.handshakes.append((target, headers))
            if headers.get("upgrade", "").lower() != "websocket":
                conn.sendall(b"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            accept = "x" * 28 if self.bad_accept else accept_for(headers["sec-websocket-key"])
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            buf = [rest]
            message, opcode = b"", None
            try:
                while True:
                    fin, op, payload = read_frame(conn, buf)
                    if op == 8:
                        conn.sendall(frame(8, payload[:2], mask=False))
                        return
                    if op == 9:
                        conn.sendall(frame(10, payload, mask=False))
                        continue
                    if op != 0:
                        opcode = op
                    message += payload
                    if not fin:
                        continue
                    with self.lock:
                        self.messages.append(message)
                    if opcode == 1 and message.startswith(b"push "):
                        for i in range(int(message[5:])):
                            conn.sendall(frame(1, b"pushed %d" % i, mask=False))
                    else:
                        conn.sendall(frame(opcode, message, mask=False))
                    message = b""
            except (EOFError, OSError):
                pass
            finally:
                self.closed.set()

    def stop(self):
        self.sock.close()


class Client:
    """One WebSocket connection through kova."""

    def __init__(self, port, host="127.0.0.1", target="/chat", tls_ctx=None, extra="", version="13"):
        raw = socket.create_connection((host, port), timeout=10)
        self.sock = tls_ctx.wrap_socket(raw, server_hostname=HOST) if tls_ctx else raw
        self.key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {target} HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {self.key}\r\nSec-WebSocket-Version: {version}\r\n"
                           f"Origin: https://{HOST}\r\n{extra}\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0][9:12]) if lines[0].startswith("HTTP/") else 0
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.buf = [rest]

    def send(self, opcode, payload, **kw):
        self.sock.sendall(frame(opcode, payload, **kw))

    def read(self):
        return read_frame(self.sock, self.buf)

    def read_message(self):
        message = b""
        while True:
            fin, op, payload = self.read()
            message += payload
            if fin and op != 9 and op != 10:
                return op, message

    def ended(self, timeout=5.0):
        """True once kova closed the connection (within timeout)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


MAX_KB = 64


class WebSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-ws-")
        make_ca(cls.dir)
        cert = make_leaf(cls.dir, "front", [HOST])
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.dir, "ca.crt"))
        cls.backend = EchoBackend()
        cls.bad = EchoBackend(bad_accept=True)
        cls.port = harness.free_port()
        cls.bad_port = harness.free_port()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = (f"AutoCert: false\nAlwaysHTTPS: false\nRoutes:\n"
                  f"    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: {HOST}\n"
                  f"    127.0.0.1:{cls.bad_port}->127.0.0.1:{cls.bad.port}: {HOST}\n"
                  f"    \"{cls.ip}:443->127.0.0.1:{cls.backend.port}\": {HOST}\n"
                  f"Certs:\n    front: {cert[0]}, {cert[1]}\n"
                  f"WebSocketMessageKB: {MAX_KB}\nWebSocketIdleSeconds: 2\n")
        cls.kova = harness.start_kova(config, cls.port, also_stop=[cls.backend, cls.bad])
        if not harness.wait_for_port(443, host=cls.ip):
            cls.kova.stop()
            raise RuntimeError("TLS front did not listen: " + cls.kova.output())

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()
        cls.bad.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def connect(self, **kw):
        c = Client(self.port, **kw)
        self.addCleanup(c.close)
        return c

    def test_messages_go_both_ways_on_plain_and_tls_fronts(self):
        for front in ("plain", "tls"):
            with self.subTest(front=front):
                c = (Client(443, host=self.ip, tls_ctx=self.ctx) if front == "tls" else Client(self.port))
                self.addCleanup(c.close)
                self.assertEqual(c.status, 101)
                self.assertEqual(c.headers.get("sec-websocket-accept"), accept_for(c.key))
                self.assertEqual(c.headers.get("upgrade", "").lower(), "websocket")
                # A few seconds of traffic, with pauses under the idle limit.
                deadline = time.time() + 3
                i = 0
                while time.time() < deadline:
                    text = f"{front} message {i}".encode()
                    c.send(1, text)
                    self.assertEqual(c.read_message(), (1, text))
                    i += 1
                    time.sleep(0.1)
                # Sizes at each length encoding, one just under the bound.
                for size in (125, 126, 65535, MAX_KB * 1024):
                    payload = os.urandom(size)
                    c.send(2, payload)
                    self.assertEqual(c.read_message(), (2, payload))
                # A fragmented message, a ping between its fragments.
                c.send(1, b"frag-", fin=False)
                c.send(9, b"are you there")
                c.send(0, b"mented", fin=False)
                c.send(0, b"!")
                fin, op, payload = c.read()
                self.assertEqual((op, payload), (10, b"are you there"))
                self.assertEqual(c.read_message(), (1, b"frag-mented!"))
                # The backend speaks unasked.
                c.send(1, b"push 5")
                self.assertEqual([c.read_message()[1] for _ in range(5)], [b"pushed %d" % n for n in range(5)])
                # The close handshake goes through, then the connection ends.
                c.send(8, struct.pack("!H", 1000))
                self.assertEqual(c.read()[1:], (8, struct.pack("!H", 1000)))
                self.assertTrue(c.ended())

    def test_handshake_reaches_the_backend_with_its_upgrade(self):
        c = self.connect(target="/chat?room=7")
        self.assertEqual(c.status, 101)
        target, headers = [h for h in self.backend.handshakes if h[0] == "/chat?room=7"][-1]
        self.assertEqual(headers.get("upgrade"), "websocket")
        self.assertEqual(headers.get("connection"), "Upgrade")
        self.assertEqual(headers.get("sec-websocket-key"), c.key)
        self.assertIn("127.0.0.1", headers.get("x-forwarded-for", ""))

    def test_refused_handshakes(self):
        # (what the client sends, what it gets): an attack is screened as in
        # any GET (the block page, status 200), an invalid handshake is
        # forwarded without its Upgrade.
        cases = [
            ("attack in the query", dict(target="/chat?q=1'+union+select+password+from+users--"), 200),
            ("attack in a cookie", dict(extra="Cookie: s=<script>alert(1)</script>\r\n"), 200),
            ("version 8", dict(target="/chat?v=8", version="8"), 426),
        ]
        for name, kw, status in cases:
            with self.subTest(name):
                seen = len(self.backend.handshakes)
                c = self.connect(**kw)
                self.assertEqual(c.status, status)
                if status == 200:
                    body = c.buf[0]
                    while b"</html>" not in body.lower():
                        chunk = c.sock.recv(65536)
                        if not chunk:
                            break
                        body += chunk
                    self.assertIn(b"Your request was terminated", body)
                    self.assertEqual(len(self.backend.handshakes), seen, "a screened handshake reached the backend")
                else:
                    self.assertNotIn("upgrade", self.backend.handshakes[-1][1])

    def test_switch_without_the_right_accept_is_502(self):
        c = Client(self.bad_port)
        self.addCleanup(c.close)
        self.assertEqual(c.status, 502)
        self.assertTrue(self.kova.wait_output("does not answer the handshake"))

    def test_faults_close_the_tunnel(self):
        # (what the client sends, the close code it gets)
        cases = [
            ("one message past the bound", [frame(2, os.urandom(MAX_KB * 1024 + 1))], 1009),
            ("fragments past the bound together",
             [frame(2, os.urandom(MAX_KB * 512), fin=False), frame(0, os.urandom(MAX_KB * 512 + 1))], 1009),
            ("an unmasked frame", [frame(1, b"hello", mask=False)], 1002),
            ("a control frame over 125 bytes", [frame(9, b"p" * 126)], 1002),
        ]
        for name, frames, code in cases:
            with self.subTest(name):
                c = self.connect()
                self.assertEqual(c.status, 101)
                c.send(1, b"before")
                self.assertEqual(c.read_message(), (1, b"before"))
                got = len(self.backend.messages)
                for f in frames:
                    c.sock.sendall(f)
                fin, op, payload = c.read()
                self.assertEqual((op, payload), (8, struct.pack("!H", code)))
                self.assertTrue(c.ended())
                self.assertEqual(len(self.backend.messages), got, "the refused message reached the backend")

    def test_silent_tunnel_is_closed_after_the_idle_limit(self):
        c = self.connect()
        self.assertEqual(c.status, 101)
        self.backend.closed.clear()
        self.assertTrue(c.ended(timeout=8))
        self.assertTrue(self.backend.closed.wait(5))


class WebSocketOffTest(unittest.TestCase):
    def test_upgrade_is_not_forwarded(self):
        backend = EchoBackend()
        port = harness.free_port()
        kova = harness.start_kova(f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: {HOST}\n"
                                  "WebSocket: false\n", port, also_stop=[backend])
        try:
            c = Client(port)
            self.assertEqual(c.status, 426)
            self.assertNotIn("upgrade", backend.handshakes[-1][1])
            c.close()
        finally:
            kova.stop()
            backend.stop()


if __name__ == "__main__":
    unittest.main()
