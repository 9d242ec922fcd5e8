"""The kova binary's start-up, configuration loading and live reload."""

import os
import re
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import KOVA_BIN, Kova, free_port  # noqa: E402

ABORT = "Config file not found or loaded with errors. \nAbort kova."


def run(args, cwd, timeout=30):
    return subprocess.run([KOVA_BIN] + args, cwd=cwd, capture_output=True, timeout=timeout,
                          env=dict(os.environ, TERM="dumb"))


class ScratchDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kova-e2e-config-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)


class CommandLineTest(ScratchDir):
    def test_version_prints_and_opens_the_logs(self):
        for args in (["--version"], ["--version", "-f", "x.yml"], ["--version", "-bogus"]):
            with self.subTest(args=args):
                p = run(args, self.dir)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stdout, b"kova v2.3.5\n")
        for name in ("default.log", "attacks.log", "suspicious.log"):
            self.assertTrue(os.path.exists(self.path(name)), name)
        self.assertFalse(os.path.exists(self.path("example.kova.yml")))

    def test_bad_options_exit_2_with_usage(self):
        for args in (["-x"], ["-f"], ["-h"], ["-f", "a.yml", "--version"], ["--help"]):
            with self.subTest(args=args):
                p = run(args, self.dir)
                self.assertEqual(p.returncode, 2)
                err = p.stderr.decode()
                self.assertIn("-f", err)
                self.assertIn("Load custom config file (default: kova.yml)", err)
                self.assertIn('"kova.yml"', err)
                self.assertEqual(p.stdout, b"")


class ReferenceTest(ScratchDir):
    def test_reference_page_renders_with_every_key_of_the_example(self):
        p = run(["--reference"], self.dir)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(os.listdir(self.dir), [])  # no log file, no example file
        with open(self.path("kova.yml.5"), "wb") as f:
            f.write(p.stdout)
        man = subprocess.run(["man", "-l", self.path("kova.yml.5")], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, MANWIDTH="100"))
        self.assertEqual(man.returncode, 0, man.stderr)
        self.assertEqual(man.stderr, "")
        text = re.sub(".\b", "", man.stdout)
        # Every key the example file names (written or commented out) has its
        # entry, with its type and reload behaviour.
        run(["-f", "none.yml"], self.dir)  # writes the example, then aborts
        with open(self.path("example.kova.yml")) as f:
            keys = set(re.findall(r"^#?([A-Za-z][A-Za-z0-9-]*):", f.read(), re.M))
        self.assertGreater(len(keys), 30)
        for key in sorted(keys):
            self.assertRegex(text, rf"\n       {re.escape(key)}\s+Type: ", key)
        self.assertIn("Reload: fixed at start", text)
        self.assertIn("ROUTES", text)


class StartTest(ScratchDir):
    def test_missing_config_aborts_and_writes_the_example(self):
        p = run([], self.dir)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("ERR: CONFIG: open kova.yml: no such file or directory\n", out)
        self.assertIn(ABORT, out)
        self.assertNotIn("Routes empty", out)
        with open(self.path("example.kova.yml")) as f:
            example = f.read()
        lines = example.split("\n")
        self.assertEqual(len(lines), 104, example)  # 103 lines, each ending in a break
        self.assertIn("#Redis: redis://127.0.0.1:6379/0", lines)
        self.assertIn("HTTP2: false", lines)
        self.assertIn("AccessLog: text", lines)
        self.assertIn("RequestID: false", lines)
        self.assertEqual(lines[0], "README: Remove unnecessary and defaults will be used.")
        self.assertEqual(lines[7], "AlwaysHTTPS: false")
        self.assertEqual(lines[10], "URLLength: 250")
        self.assertTrue(lines[21].startswith("#\t"), lines[21])  # placeholder certificates, commented
        self.assertEqual(lines[24], "ScreenJSON: false")  # the opt-in screening settings, off
        self.assertEqual(lines[31], "ScreenHeaders: []")
        self.assertEqual(lines[34], "HeaderFields: 256")
        self.assertEqual(lines[37], "Analysers: []")  # no analysers, blocking, the sanitizer on
        self.assertEqual(lines[42], "DetectOnly: false")
        self.assertEqual(lines[54], "Sanitize: true")
        self.assertEqual(lines[57], "BackendConnections: 256")
        # The example is a configuration kova -t accepts as it stands.
        p = run(["-t", "-f", "example.kova.yml"], self.dir)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertIn(b"test is successful", p.stdout)
        self.assertNotIn(b"ERR", p.stdout)
        self.assertIn("Config example file created: " + os.path.realpath(self.path("example.kova.yml")), out)
        # The aborted process is also in default.log.
        with open(self.path("default.log")) as f:
            self.assertIn("ERR: CONFIG:", f.read())

    def test_yaml_syntax_error_names_the_line(self):
        with open(self.path("bad.yml"), "w") as f:
            f.write("URLLength: 100\nMethods: a: b\n")
        p = run(["-f", "bad.yml"], self.dir)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1)
        self.assertRegex(out, r"ERR: CONFIG: bad.yml: YAML error: line 2: \S")
        self.assertIn(ABORT, out)

    def test_empty_routes_say_nothing_to_listen_on(self):
        with open(self.path("kova.yml"), "w") as f:
            f.write("Routes:\nURLLength: 99\n")
        p = run([], self.dir)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("EMPTY ROUTES: No routes added for kova..", out)
        self.assertIn("Length:99", out)
        self.assertIn("ERR: Nothing to listen on. Routes empty or invalid", out)
        self.assertLess(out.index("EMPTY ROUTES"), out.index("Nothing to listen on"))
        self.assertIn("-f " + os.path.realpath(self.path("kova.yml")) + " \n", out)

    def test_old_config_name_is_moved(self):
        with open(self.path(".kova"), "w") as f:
            f.write("URLLength: 77\n")
        p = run([], self.dir)
        out = p.stdout.decode()
        self.assertIn("Moving old config file [.kova] to new [kova.yml]", out)
        self.assertIn("Length:77", out)
        self.assertTrue(os.path.exists(self.path("kova.yml")))
        self.assertFalse(os.path.exists(self.path(".kova")))

    def test_tabs_ports_ipv6_and_yaml11_values_load(self):
        a, b = free_port(), free_port()
        text = (f"Ports:\n\t[::1]:{a}->[::1]:8080: Shop.COM\n\t127.0.0.1:{b}->localhost:8080: shop.com\n"
                "AlwaysHTTPS: on\nMethods: [GET, PUT]\nAutoCert: no\n")
        with Kova(text) as k:
            self.assertTrue(k.wait_output("CSRF Field", 15), k.output())
            out = k.output()
            self.assertEqual(out.count("NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated."), 1)
            self.assertNotIn("ERR: CONFIG", out)
            self.assertIn(f"[::1]:{a} ] <- - - kova - - -> [ [::1]:8080     ] shop.com", out)
            self.assertIn(f"127.0.0.1:{b} ] <- - - kova - - -> [ localhost:8080 ] shop.com", out)
            self.assertNotIn("SSL*", out)
            self.assertIn("Length:250", out)
            self.assertIn("[GET PUT]", out)
            # Two plain front addresses and no TLS domain: no HTTPS redirect.
            self.assertTrue(k.wait_output("Config example file created", 5), k.output())
            with open(os.path.join(k.dir, "example.kova.yml")) as f:
                self.assertIn("\nAlwaysHTTPS: false\n", f.read())


class ListenFailureTest(unittest.TestCase):
    def test_busy_front_address_is_reported_and_the_process_exits_1(self):
        import socket
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            with Kova(f"Routes:\n    127.0.0.1:{port}->127.0.0.1:9: localhost\nAutoCert: false\n") as k:
                # The service manager must see the failure: no process left listening on nothing.
                self.assertEqual(k.wait_exit(20), 1, k.output())
                self.assertIn("ERR: Can't start listening. ", k.output())


class StatisticsReporterTest(unittest.TestCase):
    def test_one_block_per_period_with_attacks(self):
        front, back = free_port(), free_port()
        config = f"Routes:\n    127.0.0.1:{front}->127.0.0.1:{back}: localhost\nMethods: [GET]\nAutoCert: false\n"
        with harness.Backend(port=back), Kova(config) as k:
            self.assertTrue(harness.wait_for_port(front, 15), k.output())
            time.sleep(5.5)  # a quiet period prints nothing
            self.assertNotIn("Total attacks", k.output())
            harness.curl("-X", "DELETE", f"http://localhost:{front}/")
            self.assertTrue(k.wait_output("Total attacks: 1 ", 8), k.output())
            time.sleep(5.5)  # the next period starts empty
            self.assertEqual(k.output().count("Total attacks"), 1, k.output())


class ReloadTest(unittest.TestCase):
    def config(self, methods):
        return (f"Routes:\n    127.0.0.1:{self.front}->127.0.0.1:{self.back}: localhost\n"
                f"Methods: [{methods}]\nAutoCert: false\n")

    def setUp(self):
        self.front, self.back = free_port(), free_port()

    def wait_count(self, kova, text, n, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if kova.output().count(text) >= n:
                return True
            time.sleep(0.05)
        return False

    def test_edits_reload_and_broken_edits_keep_the_old_settings(self):
        with Kova(self.config("GET")) as k:
            self.assertTrue(k.wait_output("[GET] \n", 15), k.output())
            config_path = os.path.realpath(k.config_path)
            changed = f"-- Config file [ {config_path} ] changed"
            time.sleep(0.05)
            with open(k.config_path, "w") as f:
                f.write(self.config("GET, PUT"))
            start = time.time()
            self.assertTrue(k.wait_output(changed, 10), k.output())
            # Noticed within a second; the catalogue merge of the reload adds the rest.
            self.assertLess(time.time() - start, 6)
            self.assertTrue(k.wait_output("[GET PUT] \n", 5), k.output())

            with open(k.config_path, "w") as f:
                f.write("Methods: [GET\n")
            err = "kova.yml: YAML error: line "
            self.assertTrue(self.wait_count(k, err, 1, 10), k.output())
            time.sleep(2.2)  # logged once per change of the file, not at every tick
            self.assertEqual(k.output().count(err), 1, k.output())
            self.assertEqual(k.output().count(changed), 1)

            with open(k.config_path, "w") as f:
                f.write(self.config("POST"))
            self.assertTrue(self.wait_count(k, changed, 2, 10), k.output())
            self.assertTrue(k.wait_output("[POST] \n", 5), k.output())
            # Once fixed, the error line stops.
            errors = k.output().count(err)
            time.sleep(2.2)
            self.assertEqual(k.output().count(err), errors)
            self.assertIsNone(k.proc.poll())

    def test_a_newly_forbidden_method_is_refused_after_the_reload(self):
        with harness.Backend(port=self.back) as backend, Kova(self.config("GET, PUT")) as k:
            self.assertTrue(harness.wait_for_port(self.front, 15), k.output())
            url = f"http://localhost:{self.front}/item"
            _, body = harness.curl("-X", "PUT", url)
            self.assertIn(b"hello from backend", body)
            self.assertEqual(len(backend.requests), 1)
            time.sleep(0.05)
            with open(k.config_path, "w") as f:
                f.write(self.config("GET"))
            self.assertTrue(k.wait_output("] changed", 10), k.output())
            _, body = harness.curl("-X", "PUT", url)
            self.assertNotIn(b"hello from backend", body)
            self.assertEqual(len(backend.requests), 1)
            _, body = harness.curl(url)
            self.assertIn(b"hello from backend", body)
            # The front servers stay as they started: the routes are not re-read.
            self.assertTrue(harness.wait_for_port(self.front, 1))

    def test_deleting_the_file_is_silent_until_it_comes_back(self):
        with Kova(self.config("GET")) as k:
            self.assertTrue(k.wait_output("[GET] \n", 15), k.output())
            before = k.output()
            os.remove(k.config_path)
            time.sleep(2.2)
            self.assertEqual(k.output(), before)
            with open(k.config_path, "w") as f:
                f.write(self.config("HEAD"))
            self.assertTrue(k.wait_output("[HEAD] \n", 10), k.output())
            self.assertIn("changed", k.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
