"""A backend on a raw socket: it records exactly the bytes each connection
brings and parses them strictly, so a test sees how many requests arrived and
what each one meant. Every complete request is answered with a small 200."""

import socket
import threading

import harness


def read_head(conn, buf=b""):
    """Reads one request head (and a Content-Length body); returns
    (method, path, headers, body, rest) or None when the peer closed."""
    while b"\r\n\r\n" not in buf:
        try:
            chunk = conn.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return method, path, headers, rest[:length], rest[length:]


class ParsedRequest:
    def __init__(self, method, target, version, headers, body):
        self.method, self.target, self.version, self.headers, self.body = method, target, version, headers, body

    def fields(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


def parse_requests(data):
    """Splits bytes into requests. Returns (requests, leftover bytes); raises
    ValueError on anything a strict reader would not take as one request."""
    out = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return out, data
        lines = data[:end].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise ValueError(f"bad request line {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep or not name or name != name.strip() or "\r" in line or "\n" in line:
                raise ValueError(f"bad field line {line!r}")
            headers.append((name, value.strip(" \t")))
        names = [k.lower() for k, _ in headers]
        if names.count("host") != 1 or names.count("content-length") > 1 or names.count("transfer-encoding") > 1:
            raise ValueError(f"repeated framing or routing field in {headers!r}")
        if "content-length" in names and "transfer-encoding" in names:
            raise ValueError("both Content-Length and Transfer-Encoding")
        rest = data[end + 4:]
        te = [v for k, v in headers if k.lower() == "transfer-encoding"]
        cl = [v for k, v in headers if k.lower() == "content-length"]
        if te:
            if te[0].lower() != "chunked":
                raise ValueError(f"coding {te[0]!r}")
            body = b""
            while True:
                eol = rest.find(b"\r\n")
                if eol < 0:
                    return out, data
                size_text = rest[:eol].split(b";")[0]
                if not size_text or any(c not in b"0123456789abcdefABCDEF" for c in size_text):
                    raise ValueError(f"chunk line {rest[:eol]!r}")
                size = int(size_text, 16)
                if size == 0:
                    trailer_end = rest.find(b"\r\n", eol + 2)
                    # No trailers are expected from kova: the last chunk is "0\r\n\r\n".
                    if trailer_end != eol + 2:
                        if trailer_end < 0:
                            return out, data
                        raise ValueError("trailer after the last chunk")
                    rest = rest[eol + 4:]
                    break
                if len(rest) < eol + 2 + size + 2:
                    return out, data
                if rest[eol + 2 + size:eol + 4 + size] != b"\r\n":
                    raise ValueError("chunk not ended by CRLF")
                body += rest[eol + 2:eol + 2 + size]
                rest = rest[eol + 4 + size:]
        elif cl:
            if not cl[0].isdigit():
                raise ValueError(f"Content-Length {cl[0]!r}")
            n = int(cl[0])
            if len(rest) < n:
                return out, data
            body, rest = rest[:n], rest[n:]
        else:
            body = b""
        out.append(ParsedRequest(parts[0], parts[1], parts[2], headers, body))
        data = rest
    return out, b""


class RawBackend:
    """Listens on 127.0.0.1; self.connections holds the bytes of every
    connection, in order of acceptance."""

    RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"

    def __init__(self):
        self.port = harness.free_port()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.lock = threading.Lock()
        self.connections = []
        self.errors = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                index = len(self.connections)
                self.connections.append(b"")
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()

    def _serve(self, conn, index):
        answered = 0
        with conn:
            conn.settimeout(30)
            while True:
                try:
                    chunk = conn.recv(1 << 20)
                except OSError:
                    return
                if not chunk:
                    return
                with self.lock:
                    self.connections[index] += chunk
                    data = self.connections[index]
                try:
                    reqs, _ = parse_requests(data)
                except ValueError as e:
                    self.errors.append(str(e))
                    return
                while answered < len(reqs):
                    conn.sendall(self.RESPONSE)
                    answered += 1

    def mark(self):
        """A point to compare with later: the bytes of every connection so far."""
        with self.lock:
            return [len(c) for c in self.connections]

    def received_since(self, mark):
        """The bytes every connection brought after mark, joined."""
        with self.lock:
            conns = list(self.connections)
        return b"".join(c[mark[i] if i < len(mark) else 0:] for i, c in enumerate(conns))

    def requests_since(self, mark):
        """Every request received after mark, parsed; raises on bytes that do
        not make whole requests."""
        with self.lock:
            conns = list(self.connections)
        out = []
        for i, c in enumerate(conns):
            reqs, leftover = parse_requests(c[mark[i] if i < len(mark) else 0:])
            if leftover:
                raise ValueError(f"incomplete request at the backend: {leftover[:200]!r}")
            out.extend(reqs)
        return out

    def stop(self):
        self.sock.close()
