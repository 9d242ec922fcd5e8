"""An HTTPS front for pebble that adds what pebble 2.4 lacks: renewal
information (RFC 9773) in its directory, answered by a test's own policy, and
rate-limit answers (RFC 8555 section 6.6) for the orders a test picks. Every
other request goes to pebble unchanged, with this front's host in the URLs
pebble writes, so the client keeps talking to the front. It records every
order (identifiers and replaces) and every renewal information request."""

import base64
import http.client
import http.server
import json
import ssl
import threading
import time

HOP_BY_HOP = {"connection", "transfer-encoding", "content-length", "keep-alive"}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class AcmeFront:
    """Listens on 127.0.0.1:port (HTTPS with cert/key, which the client trusts)
    and forwards to pebble on pebble_port.

    renewal_info(cert_id) -> (status, body dict or None, headers dict)
    order_refusal(identifiers) -> None, or (status, problem dict, headers dict)
    """

    def __init__(self, port, pebble_port, cert, key, ca):
        self.port, self.pebble_port, self.ca = port, pebble_port, ca
        self.lock = threading.Lock()
        self.orders = []        # (time, [names], replaces or None, refused)
        self.info_requests = []  # (time, cert id)
        self.renewal_info = lambda cert_id: (404, None, {})
        self.order_refusal = lambda names: None
        front = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                front._forward(self, b"")

            def do_GET(self):
                if self.path.startswith("/renewal-info/"):
                    return front._renewal_info(self, self.path[len("/renewal-info/"):])
                front._forward(self, b"")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if front._order(self, body):
                    return
                front._forward(self, body)

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def directory(self):
        return f"https://localhost:{self.port}/dir"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def orders_for(self, name):
        with self.lock:
            return [o for o in self.orders if name in o[1]]

    def info_for(self):
        with self.lock:
            return list(self.info_requests)

    @staticmethod
    def _reply(h, status, body, headers):
        data = json.dumps(body).encode() if body is not None else b""
        h.send_response(status)
        for k, v in headers.items():
            h.send_header(k, v)
        if body is not None:
            h.send_header("Content-Type", "application/problem+json" if status >= 400 else "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def _renewal_info(self, h, cert_id):
        with self.lock:
            self.info_requests.append((time.time(), cert_id))
        status, body, headers = self.renewal_info(cert_id)
        self._reply(h, status, body, headers)

    def _order(self, h, body):
        """Records a newOrder; answers it here when the policy refuses it."""
        if h.path != "/order-plz":
            return False
        try:
            payload = json.loads(b64url_decode(json.loads(body)["payload"]))
        except (ValueError, KeyError):
            return False
        names = [i.get("value") for i in payload.get("identifiers", [])]
        refusal = self.order_refusal(names)
        with self.lock:
            self.orders.append((time.time(), names, payload.get("replaces"), refusal is not None))
        if refusal is None:
            return False
        status, problem, headers = refusal
        self._reply(h, status, problem, headers)
        return True

    def _forward(self, h, body):
        ctx = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection("localhost", self.pebble_port, context=ctx, timeout=30)
        headers = {k: v for k, v in h.headers.items() if k.lower() not in HOP_BY_HOP and k.lower() != "host"}
        headers["Host"] = f"localhost:{self.port}"
        conn.request(h.command, h.path, body=body if h.command == "POST" else None, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        if h.command == "GET" and h.path == "/dir" and res.status == 200:
            d = json.loads(data)
            d["renewalInfo"] = f"https://localhost:{self.port}/renewal-info/"
            data = json.dumps(d).encode()
        h.send_response(res.status)
        for k, v in res.getheaders():
            if k.lower() not in HOP_BY_HOP:
                h.send_header(k, v)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        if h.command != "HEAD":
            h.wfile.write(data)
