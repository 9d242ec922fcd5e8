#!/usr/bin/env python3
"""Runs fixture.jsonl through a real kova with a configuration profile
(default: examples/kova.yml, its route moved to free loopback ports) in front
of a recording backend, and prints how many benign requests were blocked and
how many attacks were, with the log line that explains every blocked benign
request and every attack that passed.

    KOVA_BIN=build/kova python3 bench/traffic/screen_traffic.py [profile.yml]

Exit status 0 whatever the counts: this reports, it does not judge."""
import http.client
import json
import os
import re
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("KOVA_BIN", os.path.join(root, "build", "kova"))
import harness  # noqa: E402

BLOCK = b"<h4>Your request was terminated.</h4>"
ROUTE_RE = re.compile(r"(?m)^(\s+)\S+->\S+:(.*)$")


def profile_text(path, front, back):
    text = open(path, encoding="utf-8").read()
    # The route of the profile, moved to our ports, serving the fixture's Host.
    return ROUTE_RE.sub(lambda m: f"{m.group(1)}{front}->{back}: shop.example, localhost", text, count=1)


def send(port, r):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    conn.putrequest(r["method"], r["target"], skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", "shop.example")
    for k, v in r["headers"]:
        conn.putheader(k, v.encode("utf-8"))
    body = r["body"].encode("utf-8")
    if body or r["method"] in ("POST", "PUT", "PATCH"):
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body or None)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def load_fixture():
    with open(os.path.join(here, "fixture.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def main():
    profile = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "examples", "kova.yml")
    fixture = load_fixture()
    backend = harness.Backend()
    port = harness.free_port()
    kova = harness.start_kova(profile_text(profile, f"127.0.0.1:{port}", f"127.0.0.1:{backend.port}"), port,
                              also_stop=[backend])
    results = []
    try:
        seen = len(kova.output())
        for r in fixture:
            before = len(backend.requests)
            status, data = send(port, r)
            blocked = BLOCK in data and len(backend.requests) == before
            why = ""
            if blocked:
                deadline = time.time() + 2
                while time.time() < deadline and "ATTACK on" not in kova.output()[seen:]:
                    time.sleep(0.02)
                new = kova.output()[seen:]
                lines = [ln for ln in new.splitlines() if "ATTACK on" in ln]
                why = re.sub(r"\x1b\[[0-9;]*m", "", lines[-1]) if lines else "(no attack line)"
                why = why.split(" -- ", 1)[-1][:200]
            seen = len(kova.output())
            results.append((r, status, blocked, why))
    finally:
        kova.stop()
        backend.stop()

    benign = [x for x in results if x[0]["kind"] == "benign"]
    attacks = [x for x in results if x[0]["kind"] == "attack"]
    bb = [x for x in benign if x[2]]
    ab = [x for x in attacks if x[2]]
    print(f"profile: {os.path.relpath(profile, root)}")
    print(f"benign blocked: {len(bb)}/{len(benign)}")
    print(f"attacks blocked: {len(ab)}/{len(attacks)}")
    by_class = {}
    for r, _, blocked, _ in attacks:
        c = by_class.setdefault(r["class"], [0, 0])
        c[0] += blocked
        c[1] += 1
    print("attacks by class: " + ", ".join(f"{k} {v[0]}/{v[1]}" for k, v in sorted(by_class.items())))
    if bb:
        print("\nblocked benign requests and why:")
        for r, _, _, why in bb:
            print(f"  #{r['id']} {r['class']} {r['method']} {r['target'][:70]}\n      {why}")
    missed = [x for x in attacks if not x[2]]
    if missed:
        print("\nattacks that passed:")
        for r, status, _, _ in missed:
            print(f"  #{r['id']} {r['class']} {r['method']} {r['target'][:50]} {r['body'][:90]!r} "
                  f"{[h for h in r['headers'] if h[0] in ('Referer', 'X-Forwarded-Host', 'X-Original-URL', 'Origin')][-1:]}")


if __name__ == "__main__":
    main()
