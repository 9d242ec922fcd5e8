"""The faster sample scan through the running kova: once large forms keep
the matcher busy, a background thread named kova-literals compiles the
literal database and then rests; attacks hidden in large and small values
are still blocked, and benign ones still pass. A reload that keeps the
catalogues keeps the database; FastScan: false turns it off."""

import http.client
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BLOCK_TEXT = b"Your request was terminated."

WORDS = ["order", "delivery", "parcel", "thank", "you", "quick", "arrived", "Tuesday", "well", "wrapped",
         "everything", "was", "in", "two", "shirts", "size", "invoice", "payment", "caf%C3%A9", "Stra%C3%9Fe"]


def benign_form(size, seed):
    words, x = [], seed
    total = 0
    while total < size:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        word = WORDS[(x >> 16) % len(WORDS)]
        words.append(word)
        total += len(word) + 1
    return "comment=" + "+".join(words)


def send(port, method, target, body=None):
    """The answer's status, or "blocked" for the block page."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Host": "scan.example"}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn.request(method, target, body=body, headers=headers)
    res = conn.getresponse()
    answer = res.read()
    conn.close()
    return "blocked" if BLOCK_TEXT in answer else res.status


def literal_thread(pid):
    """(state, cpu ticks) of the kova-literals thread, or None."""
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/comm") as f:
                if f.read().strip() != "kova-literals":
                    continue
            with open(f"{task_dir}/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return fields[0], int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return None


class LiteralScanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: "
                                      f"scan.example\n", cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def send(self, method, target, body=None):
        return send(self.port, method, target, body)

    def test_busy_matcher_gets_its_database_and_verdicts_hold(self):
        pid = self.kova.proc.pid
        self.assertIsNone(literal_thread(pid), "compiled before any load")
        # A few small requests do not start it.
        for i in range(20):
            self.assertEqual(self.send("GET", f"/?q=hello+{i}"), 200)
        self.assertIsNone(literal_thread(pid))

        # 5 MB forms: each is scanned in four forms or so, 32 MB in all
        # starts the compile.
        deadline = time.time() + 120
        seed = 1
        while literal_thread(pid) is None and time.time() < deadline:
            self.assertEqual(self.send("POST", "/comment", benign_form(5 << 20, seed)), 200)
            seed += 1
        self.assertIsNotNone(literal_thread(pid), "no compile after the forms")
        # The compile runs for seconds and the thread then waits for more. A
        # thread that blocks a moment on a lock mid-compile sleeps too: done
        # is asleep with no CPU used over a second.
        quiet = 0
        last = None
        while time.time() < deadline and quiet < 5:
            state, ticks = literal_thread(pid)
            quiet = quiet + 1 if state == "S" and ticks > 0 and ticks == last else 0
            last = ticks
            time.sleep(0.2)
        state, ticks = literal_thread(pid)
        self.assertEqual(state, "S", "the compile did not finish")

        # A reload that leaves the catalogues as they were keeps the database:
        # more large forms start no second compile.
        self.kova.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.kova.wait_output("Signal HUP", timeout=10))
        time.sleep(1)
        for seed in range(100, 108):
            self.assertEqual(self.send("POST", "/comment", benign_form(5 << 20, seed)), 200)
        time.sleep(1)
        self.assertEqual(literal_thread(pid), (state, ticks))

        attack = "+1%27+UNION+SELECT+password+FROM+users--+"
        big = benign_form(5 << 20, 99)
        cases = [
            ("large benign form", "POST", "/comment", big, 200),
            ("attack in the middle of a large form", "POST", "/comment",
             big[:len(big) // 2] + attack + big[len(big) // 2:], "blocked"),
            ("attack in a small query", "GET", "/search?q=" + attack, None, "blocked"),
            ("benign query", "GET", "/search?q=blue+running+shoes", None, 200),
            ("attack at the end of a 4 KB value", "POST", "/comment", benign_form(4096, 5) + attack, "blocked"),
        ]
        for name, method, target, body, want in cases:
            with self.subTest(name):
                self.assertEqual(self.send(method, target, body), want, self.kova.output()[-500:])


class FastScanOffTest(unittest.TestCase):
    """FastScan: false keeps the automaton alone: the start-up summary says
    so, and no amount of large forms starts the compile."""

    def test_no_compile_when_turned_off(self):
        backend = harness.Backend()
        port = harness.free_port()
        kova = harness.start_kova(f"AutoCert: false\nFastScan: false\nRoutes:\n    127.0.0.1:{port}->"
                                  f"127.0.0.1:{backend.port}: scan.example\n", port, also_stop=[backend])
        try:
            self.assertRegex(kova.output(), r"Fast scan\s+off")
            for seed in range(1, 10):
                self.assertEqual(send(port, "POST", "/comment", benign_form(5 << 20, seed)), 200)
            time.sleep(1)
            self.assertIsNone(literal_thread(kova.proc.pid))
        finally:
            kova.stop()
            backend.stop()


if __name__ == "__main__":
    unittest.main()
