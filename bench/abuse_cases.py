#!/usr/bin/env python3
"""Cheap hostile requests against kova, one case at a time, each beside a
benign GET every 50 ms (bench/abuse.sh runs it):

  abuse_cases.py KOVA [BEFORE_KOVA] -- runs every case of CASES (env, default
  all) against each binary in turn, kova freshly started for each, and prints
  one table: the benign GET's worst and p99, kova's CPU seconds, VmHWM, the
  most descriptors it held, the log bytes written per attack request, and
  whether kova was alive and back to a fast GET afterwards.

Cases (each runs DURATION seconds, env, default 10):
  connection  heads whose Connection field names 100,000 fields, with 60,000
              empty fields (840 KB each)
  lease       30 heads declaring 10 MB forms that never send a byte, beside
              a client posting 4 MB forms
  query       GETs with 2,040 values of one query name
  useragent   User-Agents of "; Win" 150,000 times
  hits        10 MB forms of "@", two clients
  forms       10 MB forms whose value decodes again and again (an entity
              escaped five times, mixed case, quotes, commas, backslashes:
              every one of its up to 21 forms differs), four clients
  cookies     blocked requests with distinct 15 KB cookies, four clients on
              keep-alive connections
  ffagent     forwarded requests with a 900 KB User-Agent of 0xFF bytes
  fds         kova limited to 256 descriptors, 400 clients that send one
              request and stay connected; the benign GET on new connections
  sigpipe     kova's standard output read by "head -c 1000", then attacks
EXTRA (env) adds lines to kova.yml, e.g. EXTRA="FastScan: false" or the example
profile's detection settings.
Everything stays on loopback; every loop stops after its duration."""

import http.client
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "abuse.test"
HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return float("nan")


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def send_raw(port, data, timeout=30, read=True):
    """One request on a fresh connection; the status code or an error name."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(data)
            if not read:
                return None
            got = s.recv(64)
            return int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else "closed"
    except OSError as e:
        return type(e).__name__


def head_for(target, fields=b"", method=b"GET"):
    return method + b" " + target + b" HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n" + fields + \
        b"Connection: close\r\n\r\n"


def form_post(body, target=b"/form"):
    return (b"POST " + target + b" HTTP/1.1\r\nHost: " + HOST.encode() +
            b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % len(body)) + body


class Kova:
    def __init__(self, binary, backend_port, nofile=None, stdout_to_head=False):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="kova-abuse-")
        with open(os.path.join(self.dir, "kova.yml"), "w") as f:
            f.write(f"AutoCert: false\nAlwaysHTTPS: false\nRoutes:\n    127.0.0.1:{self.port}->127.0.0.1:{backend_port}: "
                    f"{HOST}\nMethods: [GET, POST, HEAD]\nCSRFSecret: \"-\"\nURLLength: 100000\nJSONAttackLog: true\n"
                    + os.environ.get("EXTRA", "") + "\n")
        self.out_path = os.path.join(self.dir, "kova.out")
        preexec = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)) if nofile else None
        self.head = None
        if stdout_to_head:
            self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         preexec_fn=preexec, env=dict(os.environ, TERM="dumb"))
            self.head = subprocess.Popen(["head", "-c", "1000"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)
            self.proc.stdout.close()
        else:
            self.out = open(self.out_path, "wb")
            self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT,
                                         preexec_fn=preexec, env=dict(os.environ, TERM="dumb"))
        # kova may be gone already (the sigpipe case, before SIGPIPE was ignored).
        self.started = wait_port(self.port, timeout=15)

    def log_bytes(self):
        total = 0
        for name in ("default.log", "attacks.log", "suspicious.log", "attacks.json", "kova.out"):
            try:
                total += os.path.getsize(os.path.join(self.dir, name))
            except OSError:
                pass
        return total

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        if self.head:
            self.head.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def benign_gets(port, stop, out, fresh=True):
    """A GET every 50 ms until stop; latencies and statuses into out."""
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
        out.append((time.monotonic() - t0, status))
        next_at += 0.05
        time.sleep(max(0.0, next_at - time.monotonic()))


def loop(stop, counter, fn, *args):
    while time.monotonic() < stop:
        fn(*args)
        counter[0] += 1


# --- the cases: each returns the attack threads' target and a payload ---

def case_connection(port, stop, sent, extra):
    names = b",".join(b"n%x" % i for i in range(100_000))
    data = head_for(b"/c", b"Connection: " + names + b"\r\n" + b"E:\r\n" * 60_000)
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data, 60)) for _ in range(2)]


def case_lease(port, stop, sent, extra):
    head = (b"POST /f HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 10485760\r\n\r\n")

    def holder():
        while time.monotonic() < stop:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    s.sendall(head)
                    sent[0] += 1
                    s.settimeout(max(0.1, stop - time.monotonic()))
                    s.recv(64)  # until kova answers or closes
            except OSError:
                time.sleep(0.05)

    form = b"a=" + b"x" * (4 << 20)
    posts = extra.setdefault("form posts", {})

    def poster():
        while time.monotonic() < stop:
            status = send_raw(port, form_post(form))
            posts[status] = posts.get(status, 0) + 1

    return [threading.Thread(target=holder) for _ in range(30)] + [threading.Thread(target=poster)]


def case_query(port, stop, sent, extra):
    data = head_for(b"/q?" + b"&".join([b"a=1"] * 2040))
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data)) for _ in range(3)]


def case_useragent(port, stop, sent, extra):
    data = head_for(b"/u", b"User-Agent: Mozilla" + b"; Win" * 150_000 + b"\r\n")
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data)) for _ in range(2)]


def case_hits(port, stop, sent, extra):
    data = form_post(b"a=" + b"@" * 10_000_000)  # within the 10 MiB form limit
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data, 60)) for _ in range(2)]


def case_forms(port, stop, sent, extra):
    unit = b"%2526amp;amp;amp;amp;lt;" + b'aB,\\"x' * 2000
    value = unit * (10_000_000 // len(unit))
    data = form_post(b"a=" + value)
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data, 60)) for _ in range(4)]


def case_cookies(port, stop, sent, extra):
    def client(seed):
        rng = random.Random(seed)
        conn = None
        while time.monotonic() < stop:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
                cookie = "s=<script>" + "".join(rng.choice("abcdefghij") for _ in range(15_000))
                conn.request("GET", "/c", headers={"Host": HOST, "Cookie": cookie})
                r = conn.getresponse()
                r.read()
                sent[0] += 1
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                conn = None
                time.sleep(0.01)

    return [threading.Thread(target=client, args=(i,)) for i in range(4)]


def case_ffagent(port, stop, sent, extra):
    data = head_for(b"/ff", b"User-Agent: " + b"\xff" * 900_000 + b"\r\n")
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data)) for _ in range(2)]


def case_fds(port, stop, sent, extra):
    held = []

    def stayer():
        while time.monotonic() < stop:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /stay HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n")
                s.recv(4096)
                held.append(s)
                sent[0] += 1
                if len(held) >= 400:
                    held.pop(0).close()
            except OSError:
                time.sleep(0.01)

    def closer():
        while time.monotonic() < stop + 0.5:
            time.sleep(0.1)
        for s in held:
            s.close()

    return [threading.Thread(target=stayer) for _ in range(2)] + [threading.Thread(target=closer)]


def case_sigpipe(port, stop, sent, extra):
    data = head_for(b"/s?q=union+select+1")
    return [threading.Thread(target=loop, args=(stop, sent, send_raw, port, data)) for _ in range(2)]


CASES = {
    "connection": (case_connection, {}),
    "lease": (case_lease, {}),
    "query": (case_query, {}),
    "useragent": (case_useragent, {}),
    "hits": (case_hits, {}),
    "forms": (case_forms, {}),
    "cookies": (case_cookies, {}),
    "ffagent": (case_ffagent, {}),
    "fds": (case_fds, {"nofile": (256, 256)}),
    "sigpipe": (case_sigpipe, {"stdout_to_head": True}),
}


def run_case(name, binary, backend_port, duration):
    fn, options = CASES[name]
    kova = Kova(binary, backend_port, **options)
    pid = kova.proc.pid
    if not kova.started:
        kova.stop()
        nan = float("nan")
        return dict(worst=nan, p99=nan, ok="0/0", cpu=nan, hwm=nan, fds=0, sent=0, log=nan,
                    alive=f"no ({kova.proc.returncode})", back="no", note="gone before the first request")
    try:
        time.sleep(0.5)
        log0, cpu0 = kova.log_bytes(), cpu_seconds(pid)
        stop = time.monotonic() + duration
        sent, extra, gets, fds = [0], {}, [], [0]
        threads = fn(kova.port, stop, sent, extra)
        # The benign client is a process of its own: the attack threads
        # share this one's interpreter lock and would delay it.
        benign = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--benign", str(kova.port), str(duration)],
                                  stdout=subprocess.PIPE, text=True)

        def sampler():
            while time.monotonic() < stop + 1:
                fds[0] = max(fds[0], fd_count(pid))
                time.sleep(0.1)

        threads.append(threading.Thread(target=sampler))
        for t in threads:
            t.daemon = True
            t.start()
        for t in threads:
            t.join(timeout=duration + 90)
        out, _ = benign.communicate(timeout=60)
        gets = [(float(x), int(c) if c.isdigit() else c) for x, c in (line.split() for line in out.splitlines())]
        cpu = cpu_seconds(pid) - cpu0
        hwm = proc_status(pid, "VmHWM") / 1024
        time.sleep(1.0)
        # Back to baseline: ten GETs after the attack, each fast and answered.
        after = []
        benign_gets(kova.port, time.monotonic() + 0.5, after)
        alive = kova.proc.poll() is None
        lat = sorted(x for x, _ in gets)
        ok = sum(1 for _, s in gets if s == 200)
        p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))] * 1000 if lat else float("nan")
        worst = lat[-1] * 1000 if lat else float("nan")
        log_per = (kova.log_bytes() - log0) / max(1, sent[0])
        back = alive and after and all(s == 200 for _, s in after) and max(x for x, _ in after) < 0.15
        note = "; ".join(f"{k}: {v}" for k, v in extra.items())
        return dict(worst=worst, p99=p99, ok=f"{ok}/{len(gets)}", cpu=cpu, hwm=hwm, fds=fds[0], sent=sent[0],
                    log=log_per, alive="yes" if alive else f"no ({kova.proc.returncode})",
                    back="yes" if back else "no", note=note)
    finally:
        kova.stop()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--benign":
        gets = []
        benign_gets(int(sys.argv[2]), time.monotonic() + float(sys.argv[3]), gets)
        for x, status in gets:
            print(f"{x:.6f} {status}")
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binaries = [("after", os.path.abspath(sys.argv[1]))]
    if len(sys.argv) >= 3:
        binaries.insert(0, ("before", os.path.abspath(sys.argv[2])))
    duration = float(os.environ.get("DURATION", "10"))
    cases = os.environ.get("CASES", " ".join(CASES)).split()
    backend_port = free_port()
    backend = subprocess.Popen([sys.executable, os.path.join(HERE, "abuse.py"), "backend", str(backend_port)])
    try:
        wait_port(backend_port)
        print(f"{duration:.0f} s per case, {os.cpu_count()} cores; goals: worst <= 150 ms, VmHWM <= 400 MB, "
              f"<= 4 KB of log per attack request, alive and back to a fast GET after", flush=True)
        header = (f"{'case':11s} {'kova':6s} {'GET worst':>10s} {'p99':>8s} {'GETs ok':>9s} {'CPU s':>6s} "
                  f"{'VmHWM MB':>9s} {'fds':>5s} {'attacks':>8s} {'log B/att':>10s} {'alive':>6s} {'back':>5s}")
        print(header)
        print("-" * len(header), flush=True)
        for case in cases:
            for label, binary in binaries:
                r = run_case(case, binary, backend_port, duration)
                print(f"{case:11s} {label:6s} {r['worst']:8.1f}ms {r['p99']:6.1f}ms {r['ok']:>9s} {r['cpu']:6.1f} "
                      f"{r['hwm']:9.1f} {r['fds']:5d} {r['sent']:8d} {r['log']:10.0f} {r['alive']:>6s} {r['back']:>5s}"
                      + (f"  {r['note']}" if r['note'] else ""), flush=True)
    finally:
        backend.kill()
        backend.wait()


if __name__ == "__main__":
    main()
