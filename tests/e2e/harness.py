"""Shared pieces of the end-to-end tests: a kova process in a scratch
directory, a recording backend on loopback, free ports and curl."""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

KOVA_BIN = os.environ.get("KOVA_BIN", "kova")
SOURCE_DIR = os.environ.get("KOVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Kova:
    """Runs kova with the given configuration text in a fresh directory.
    Output (stdout and stderr) is collected in self.output()."""

    def __init__(self, config_text, args=None, cwd=None, env=None):
        self.dir = cwd or tempfile.mkdtemp(prefix="kova-e2e-")
        self._own_dir = cwd is None
        self.config_path = os.path.join(self.dir, "kova.yml")
        if config_text is not None:
            with open(self.config_path, "w") as f:
                f.write(config_text)
        self.log_path = os.path.join(self.dir, "console.out")
        self._log = open(self.log_path, "wb")
        full_env = dict(os.environ, TERM="dumb")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([KOVA_BIN] + (args or []), cwd=self.dir, stdout=self._log,
                                     stderr=subprocess.STDOUT, env=full_env)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._log.close()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_kova(config_text, port, host="127.0.0.1", timeout=30.0, also_stop=(), **kwargs):
    """Starts kova and waits until it listens on host:port. On failure stops
    it and everything in also_stop (setUpClass failures skip tearDownClass)
    and raises with kova's output."""
    kova = Kova(config_text, **kwargs)
    if not wait_for_port(port, timeout, host):
        output = kova.output()
        kova.stop()
        for other in also_stop:
            other.stop()
        raise RuntimeError(f"kova did not listen on {host}:{port}:\n" + output)
    return kova


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with a small HTML page and records what it got."""

    protocol_version = "HTTP/1.1"

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": self.command, "path": self.path, "headers": list(self.headers.items()), "body": body}
        self.server.requests.append(record)
        status, headers, payload = self.server.respond(record)
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve

    def log_message(self, *args):
        pass


def default_respond(record):
    return 200, [("Content-Type", "text/html; charset=utf-8")], b"<html><body>hello from backend</body></html>"


class Backend:
    """A threaded HTTP backend on 127.0.0.1; respond(record) gives
    (status, headers, body) and may be replaced by a test."""

    def __init__(self, respond=default_respond, port=None, tls=None):
        self.port = port or free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), RecordingHandler)
        if tls:  # (certificate file, key file): the backend speaks HTTPS
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.server.daemon_threads = True
        self.server.requests = []
        self.server.respond = respond
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self):
        return self.server.requests

    def set_respond(self, respond):
        self.server.respond = respond

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def curl(*args, timeout=20):
    """Runs curl -s with the arguments; returns (exit code, stdout bytes)."""
    proc = subprocess.run(["curl", "-s", "--max-time", str(timeout)] + list(args), capture_output=True, timeout=timeout + 5)
    return proc.returncode, proc.stdout


def curl_status(*args, timeout=20):
    code, out = curl("-o", "/dev/null", "-w", "%{http_code}", *args, timeout=timeout)
    return out.decode()


class RedisServer:
    """A redis-server of the test's own on a free loopback port and in a
    scratch directory, without persistence; stop() and start() again keep
    the port (a restarted Redis comes back empty)."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="kova-redis-")
        self.proc = None
        self.start()

    @staticmethod
    def installed():
        return shutil.which("redis-server") is not None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir, "--daemonize", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port, 10):
            raise RuntimeError(f"redis-server did not listen on {self.port}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc = None

    def command(self, *args):
        """One command over RESP; the reply's first line (enough for tests)."""
        out = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in
                                                  (x.encode() if isinstance(x, str) else x for x in args))
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(out)
            return s.recv(65536).decode("utf-8", "replace")

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
