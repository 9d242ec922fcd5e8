#!/usr/bin/env python3
"""Replays a corpus of request records (one JSON object a line, gzip or plain:
source, id, kind, class, method, uri, headers, body, meta) through a real kova
with a configuration profile (default examples/kova.yml, its route moved to
free loopback ports and serving dev.test) in front of a backend that answers
200 to anything, and prints the share of requests blocked by source, kind and
class, for the tuning half and the held-out half of the records apart.

    KOVA_BIN=build/kova python3 bench/traffic/measure_corpus.py --corpus DIR_OR_FILES...
        [--profile kova.yml] [--sample N] [--only patt uap_core] [--half tune|holdout|both]
        [--misses FILE] [--false-alarms FILE] [--concurrency 16] [--why]

The held-out half is every record whose meta.line is divisible by 5 (a record
without a line: crc32 of its id). Tune on the other half only; look at the
held-out one to see whether a change generalises. A request counts as blocked
when the answer is the block page, or its status is 400, 403 or 429. --why
replays one request at a time and prints kova's log line for every benign
request blocked."""
import argparse
import collections
import gzip
import http.server
import json
import os
import random
import re
import socket
import socketserver
import sys
import threading
import zlib

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("KOVA_BIN", os.path.join(root, "build", "kova"))
import harness  # noqa: E402

HOST = "dev.test"
ROUTE_RE = re.compile(r"(?m)^(\s+)\S+->\S+:(.*)$")


def profile_text(path, front, back):
    text = open(path, encoding="utf-8").read()
    text = ROUTE_RE.sub(lambda m: f"{m.group(1)}{front}->{back}: {HOST}, localhost", text, count=1)
    return text


class Ok(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _answer

    def log_message(self, *args):
        pass


class OkServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


def read_records(paths, only):
    files = []
    for p in paths:
        if os.path.isdir(p):
            files += [os.path.join(p, n) for n in sorted(os.listdir(p)) if n.endswith((".jsonl", ".jsonl.gz"))]
        else:
            files.append(p)
    recs = []
    for name in files:
        if only and os.path.basename(name).split(".")[0] not in only:
            continue
        opener = gzip.open if name.endswith(".gz") else open
        with opener(name, "rt", encoding="utf-8") as f:
            recs += [json.loads(line) for line in f if line.strip()]
    return recs


def held_out(r):
    line = (r.get("meta") or {}).get("line")
    key = line if isinstance(line, int) else zlib.crc32(r["id"].encode("utf-8"))
    return key % 5 == 0


def send(port, r, timeout):
    body = r.get("body", "").encode("utf-8")
    headers = r["headers"]
    if isinstance(headers, dict):
        headers = list(headers.items())
    lines = [f"{r['method']} {r['uri']} HTTP/1.1", f"Host: {HOST}"]
    lines += [f"{k}: {v}" for k, v in headers if k.lower() not in ("host", "content-length", "connection")]
    if body or r["method"] in ("POST", "PUT", "PATCH"):
        lines.append(f"Content-Length: {len(body)}")
    lines.append("Connection: close")
    s = socket.create_connection(("127.0.0.1", port), timeout)
    s.settimeout(timeout)
    try:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body)
        data = b""
        while True:
            c = s.recv(65536)
            if not c:
                break
            data += c
    finally:
        s.close()
    status = int(data[9:12]) if data[:5] == b"HTTP/" else 0
    return b"Your request was terminated." in data or status in (400, 403, 429)


def table(title, recs, out):
    t = collections.defaultdict(lambda: [0, 0])
    for r, blocked in zip(recs, out):
        if blocked is None:
            continue
        for k in ((r["source"], r["kind"], r["class"]), (r["source"], r["kind"], "*"), ("ALL", r["kind"], "*")):
            t[k][0] += 1
            t[k][1] += blocked
    print(f"== {title}")
    print(f"{'source':14} {'kind':7} {'class':10} {'n':>7} {'blocked %':>9}")
    for k in sorted(t, key=lambda k: (k[0] == "ALL", k)):
        n, b = t[k]
        print(f"{k[0]:14} {k[1]:7} {k[2]:10} {n:7} {100 * b / n:9.1f}")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", nargs="+", required=True)
    ap.add_argument("--profile", default=os.path.join(root, "examples", "kova.yml"))
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--sample", type=int, default=0)
    ap.add_argument("--half", choices=("tune", "holdout", "both"), default="both")
    ap.add_argument("--concurrency", type=int, default=16)
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--misses")
    ap.add_argument("--false-alarms")
    ap.add_argument("--why", action="store_true")
    a = ap.parse_args()
    if a.why:
        a.concurrency = 1

    recs = read_records(a.corpus, a.only)
    if a.sample:
        # The same records as measure.py's --sample: seeded, per source.
        rnd = random.Random(1)
        by = collections.defaultdict(list)
        for r in recs:
            by[r["source"]].append(r)
        recs = [x for v in by.values() for x in rnd.sample(v, min(a.sample, len(v)))]
    if a.half != "both":
        recs = [r for r in recs if held_out(r) == (a.half == "holdout")]

    backend = OkServer(("127.0.0.1", 0), Ok)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    port = harness.free_port()
    kova = harness.start_kova(profile_text(a.profile, f"127.0.0.1:{port}", f"127.0.0.1:{backend.server_address[1]}"),
                              port)
    out = [None] * len(recs)
    why = {}
    it = iter(range(len(recs)))
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                i = next(it, None)
            if i is None:
                return
            seen = len(kova.output()) if a.why else 0
            try:
                out[i] = send(port, recs[i], a.timeout)
            except OSError:
                out[i] = None
            if a.why and out[i] and recs[i]["kind"] != "attack":
                lines = [ln for ln in kova.output()[seen:].splitlines() if "ATTACK on" in ln or "ERR" in ln]
                why[i] = lines[-1].split(" ", 2)[-1][:300] if lines else "(no log line)"

    try:
        threads = [threading.Thread(target=work) for _ in range(a.concurrency)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        kova.stop()
        backend.shutdown()

    print(f"profile: {a.profile}")
    halves = [("tuning half", False), ("held-out half", True)] if a.half == "both" else [(a.half, None)]
    for title, ho in halves:
        pick = [i for i, r in enumerate(recs) if ho is None or held_out(r) == ho]
        table(title, [recs[i] for i in pick], [out[i] for i in pick])
    for i, line in sorted(why.items()):
        r = recs[i]
        print(f"{r['id']} {r['method']} {r['uri'][:80]}\n    {line}")
    errors = sum(1 for x in out if x is None)
    if errors:
        print(f"{errors} requests failed (no answer)", file=sys.stderr)
    if a.misses:
        with open(a.misses, "w") as f:
            for r, b in zip(recs, out):
                if r["kind"] == "attack" and b is False:
                    f.write(json.dumps(r) + "\n")
    if a.false_alarms:
        with open(a.false_alarms, "w") as f:
            for r, b in zip(recs, out):
                if r["kind"] != "attack" and b:
                    f.write(json.dumps(r) + "\n")


if __name__ == "__main__":
    main()
