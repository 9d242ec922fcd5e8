"""Mistaken configurations: kova -t names the file, line and key and exits 1,
a start with the same file exits 1, and a reload to it keeps the running
configuration, which a request then proves."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import KOVA_BIN, Backend, Kova, curl_status, free_port, wait_for_port

# (name, text added to the route block, text added after it, key, line, checked on reload)
# The base file's lines: 1 Routes:, 2 the route, then the route extra, then
# Methods, AutoCert and the extra.
MISTAKES = [
    ("misspelt key", "", "URLlength: 4096\n", "URLlength: unknown key \"URLlength\", did you mean URLLength?", 5, True),
    ("number with a unit", "", "URLLength: 4k\n", "URLLength: \"4k\" is not a whole number", 5, True),
    ("list as plain text", "", "Methods: GET, POST\n", "Methods: \"GET, POST\" is a text where a list belongs", 5, True),
    ("switch as a word", "", "AutoCert: disabled\n", "AutoCert: \"disabled\" is not true or false", 5, True),
    ("route without its arrow", "  127.0.0.1:{spare}-127.0.0.1:{back}: localhost\n", "",
     "Routes: \"127.0.0.1:{spare}-127.0.0.1:{back}\": a route is written FRONT->BACKEND", 3, True),
    ("listen port out of range", "  127.0.0.1:99999->127.0.0.1:{back}: localhost\n", "",
     "Routes: \"127.0.0.1:99999->127.0.0.1:{back}\": a port is a number from 1 to 65535", 3, True),
    ("bad range in the black list", "", "IP:\n  Blacklist: [10.0.0.0/33]\n",
     "IP: Blacklist: \"10.0.0.0/33\" is not an IPv4 or IPv6 address or CIDR range", 6, True),
    ("unreadable certificate", "", "Certs:\n  localhost: /nonexistent.crt, /nonexistent.key\n",
     "Certs: localhost: cannot read /nonexistent.crt", 6, True),
    # Checked on reload too, though the endpoint itself is fixed at start.
    ("metrics address without a port", "", "MetricsAddr: nowhere\n",
     "MetricsAddr: metrics: listen tcp nowhere: missing port in address", 5, True),
]


def config(front, back, route_extra="", extra="", methods="GET, PUT"):
    return (f"Routes:\n  127.0.0.1:{front}->127.0.0.1:{back}: localhost\n{route_extra}"
            f"Methods: [{methods}]\nAutoCert: false\n{extra}")


def run(args, cwd, timeout=30):
    return subprocess.run([KOVA_BIN] + args, cwd=cwd, capture_output=True, timeout=timeout,
                          env=dict(os.environ, TERM="dumb"))


class StrictConfigTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kova-strict-")
        self.front, self.back, self.spare = free_port(), free_port(), free_port()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def cases(self):
        for name, route_extra, extra, key, line, reload in MISTAKES:
            fill = dict(spare=self.spare, back=self.back)
            yield (name, config(self.front, self.back, route_extra.format(**fill), extra, methods="GET"),
                   key.format(**fill), line, reload)

    def test_check_names_file_line_and_key_and_exits_1(self):
        for name, text, key, line, _ in self.cases():
            with self.subTest(name):
                with open(os.path.join(self.dir, "kova.yml"), "w") as f:
                    f.write(text)
                p = run(["-t"], self.dir)
                out = p.stdout.decode()
                self.assertEqual(p.returncode, 1, out)
                self.assertIn(f"ERR: CONFIG: ", out)
                self.assertIn(f"kova.yml: line {line}: {key}", out)
                self.assertIn("test failed", out)
                self.assertNotIn("test is successful", out)

    def test_start_exits_non_zero(self):
        for name, text, key, line, _ in self.cases():
            with self.subTest(name):
                with Kova(text) as k:
                    self.assertEqual(k.wait_exit(20), 1, k.output())
                    self.assertIn(key, k.output())
                    self.assertFalse(wait_for_port(self.front, 0.2), name)

    def test_good_file_checks_and_starts(self):
        with open(os.path.join(self.dir, "kova.yml"), "w") as f:
            f.write(config(self.front, self.back))
        p = run(["-t"], self.dir)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertIn(b"test is successful", p.stdout)
        self.assertNotIn(b"ERR", p.stdout)

    def test_check_fails_on_a_pair_that_does_not_load(self):
        # Readable files that are no certificate and key: the site would be
        # served without its certificate.
        with open(os.path.join(self.dir, "kova.yml"), "w") as f:
            f.write(config(self.front, self.back, extra="Certs:\n  localhost: /etc/hostname, /etc/hostname\n"))
        p = run(["-t"], self.dir)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("Loading Key Pair Failed", out)
        self.assertIn("kova.yml: Certs: 1 pair(s) do not load", out)

    def test_reload_keeps_the_running_configuration(self):
        with Backend(port=self.back) as backend, Kova(config(self.front, self.back)) as k:
            self.assertTrue(wait_for_port(self.front, 15), k.output())
            url = f"http://127.0.0.1:{self.front}/x"
            self.assertEqual(curl_status("-X", "PUT", "-H", "Host: localhost", url), "200")
            seen = len(backend.requests)
            self.assertEqual(backend.requests[-1]["method"], "PUT")
            for name, text, key, line, reload in self.cases():
                if not reload:
                    continue
                with self.subTest(name):
                    before = k.output().count("not reloaded; the running configuration stays")
                    with open(k.config_path, "w") as f:
                        f.write(text)  # would refuse PUT, were it taken
                    k.proc.send_signal(signal.SIGHUP)
                    deadline = time.time() + 10
                    while k.output().count("not reloaded; the running configuration stays") == before:
                        self.assertLess(time.time(), deadline, k.output())
                        time.sleep(0.05)
                    self.assertIn(f"kova.yml: line {line}: {key}", k.output())
                    # Forwarded: PUT is still allowed.
                    self.assertEqual(curl_status("-X", "PUT", "-H", "Host: localhost", url), "200")
                    seen += 1
                    self.assertEqual(len(backend.requests), seen, k.output())
            self.assertIsNone(k.proc.poll())

    def test_broken_save_is_logged_once_per_change(self):
        with Backend(port=self.back), Kova(config(self.front, self.back)) as k:
            self.assertTrue(wait_for_port(self.front, 15), k.output())
            time.sleep(1.1)  # the watcher compares modification times to the second
            with open(k.config_path, "w") as f:
                f.write(config(self.front, self.back, extra="URLLength: 4k\n"))
            self.assertTrue(k.wait_output("not reloaded", 10), k.output())
            time.sleep(2.5)  # two more ticks of the watcher: nothing new
            out = k.output()
            self.assertEqual(out.count("URLLength: \"4k\" is not a whole number"), 1, out)
            self.assertEqual(out.count("not reloaded"), 1, out)


if __name__ == "__main__":
    unittest.main()
