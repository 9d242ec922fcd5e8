#!/usr/bin/env python3
"""The abuse benchmark's two halves (bench/abuse.sh starts them):

  abuse.py backend PORT        a loopback backend that reads each request
                               whole and answers 200 with a short page
  abuse.py drive PORT KOVA_PID a bounded run against kova on PORT: three
                               clients post multipart bodies of
                               decompression bombs, three post 5 MB forms,
                               and one benign client sends a GET every 50 ms;
                               prints the GET's latencies and kova's peak RSS

Everything stays on loopback and stops after DURATION seconds (env)."""

import http.client
import http.server
import os
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abuse_payloads  # noqa: E402

HOST = "abuse.test"


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            got = self.rfile.read(min(n, 1 << 16))
            if not got:
                break
            n -= len(got)
        body = b"<html><body><p>ok</p></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_HEAD = _answer

    def log_message(self, *args):
        pass


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def vm_hwm_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def drive(port, pid, duration):
    stop = time.monotonic() + duration
    bombs_per_body = int(os.environ.get("BOMBS_PER_BODY", "6"))
    bomb_body, bomb_type = abuse_payloads.bomb_body(bombs_per_body)
    form = abuse_payloads.benign_form(5 << 20).encode()
    results = {"bomb": [], "form": [], "get": []}
    lock = threading.Lock()

    def post_loop(kind, body, ctype):
        while time.monotonic() < stop:
            t0 = time.monotonic()
            status = "error"
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("POST", "/upload", body=body, headers={"Host": HOST, "Content-Type": ctype})
                r = c.getresponse()
                r.read()
                status = r.status
                c.close()
            except OSError as e:
                status = type(e).__name__
                time.sleep(0.05)
            with lock:
                results[kind].append((time.monotonic() - t0, status))

    def get_loop():
        next_at = time.monotonic()
        while time.monotonic() < stop:
            t0 = time.monotonic()
            status = "error"
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
                c.request("GET", "/products/list?category=books&page=2", headers={"Host": HOST})
                r = c.getresponse()
                r.read()
                status = r.status
                c.close()
            except OSError as e:
                status = type(e).__name__
            with lock:
                results["get"].append((time.monotonic() - t0, status))
            next_at += 0.05
            time.sleep(max(0.0, next_at - time.monotonic()))

    threads = [threading.Thread(target=post_loop, args=("bomb", bomb_body, bomb_type)) for _ in range(3)]
    threads += [threading.Thread(target=post_loop, args=("form", form, "application/x-www-form-urlencoded"))
                for _ in range(3)]
    threads.append(threading.Thread(target=get_loop))
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    def summary(kind):
        lat = sorted(x for x, _ in results[kind])
        statuses = {}
        for _, s in results[kind]:
            statuses[s] = statuses.get(s, 0) + 1
        if not lat:
            return f"{kind:5s} none"
        p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        return (f"{kind:5s} n={len(lat):4d} p50={p(0.5):8.1f} ms p99={p(0.99):8.1f} ms max={lat[-1] * 1000:8.1f} ms "
                f"statuses={statuses}")

    print(f"bodies: {bombs_per_body} bombs ({len(bomb_body)} bytes), form {len(form)} bytes; {duration} s; "
          f"{os.cpu_count()} cores")
    for kind in ("get", "bomb", "form"):
        print(summary(kind))
    worst = max((x for x, _ in results["get"]), default=float("nan")) * 1000
    print(f"benign GET worst latency: {worst:.1f} ms (goal <= 150 ms)", flush=True)
    print(f"kova peak RSS (VmHWM): {vm_hwm_mb(pid):.1f} MB (goal <= 400 MB)", flush=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "backend":
        ThreadingServer(("127.0.0.1", int(sys.argv[2])), Backend).serve_forever()
    elif len(sys.argv) >= 4 and sys.argv[1] == "drive":
        drive(int(sys.argv[2]), int(sys.argv[3]), float(os.environ.get("DURATION", "20")))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
