"""A reload (SIGHUP or a saved file) changes the running proxy: new routes and
domains are served, certificate files are read again (a new TLS connection
gets the new certificate), a request in flight finishes as it started, and
what only a restart changes (a new front address, a fixed setting) is logged
as such."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Backend, curl, curl_status, free_port, start_kova, wait_for_port
from test_tls import make_ca, make_leaf


def named_backend(name, delay_path=None, delay=0.0):
    def respond(record):
        if delay_path and record["path"].startswith(delay_path):
            time.sleep(delay)
        return 200, [("Content-Type", "text/plain")], f"from {name} {record['path']}".encode()
    return Backend(respond)


def serial_served(ip, name):
    hello = subprocess.run(["openssl", "s_client", "-connect", f"{ip}:443", "-servername", name],
                           input=b"", capture_output=True, timeout=20).stdout
    out = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=hello, capture_output=True, timeout=20)
    return out.stdout.decode().strip()


def serial_of(crt):
    out = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", crt], capture_output=True, timeout=20)
    return out.stdout.decode().strip()


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.a = named_backend("a", "/slow", 2.0)
        self.b = named_backend("b")
        self.front = free_port()

    def tearDown(self):
        self.a.stop()
        self.b.stop()

    def routes(self, *lines):
        return "AutoCert: false\nRoutes:\n" + "".join(f"  {line}\n" for line in lines)

    def get(self, host, path="/"):
        return curl("-H", f"Host: {host}", f"http://127.0.0.1:{self.front}{path}")[1].decode()

    def reload(self, k, text, how):
        before = k.output().count("] changed")
        with open(k.config_path, "w") as f:
            f.write(text)
        if how == "signal":
            k.proc.send_signal(signal.SIGHUP)
        else:  # the watcher sees a newer modification time
            t = time.time() + 2
            os.utime(k.config_path, (t, t))
        deadline = time.time() + 10
        while k.output().count("] changed") <= before and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreater(k.output().count("] changed"), before, k.output())

    def test_new_routes_and_domains_are_served_after_a_reload(self):
        a, b = self.a.port, self.b.port
        first = self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example")
        with start_kova(first, self.front) as k:
            self.assertIn("from a /", self.get("a.example"))
            self.assertEqual(curl_status("-H", "Host: b.example", f"http://127.0.0.1:{self.front}/"), "404")
            for how in ("signal", "file"):
                with self.subTest(how):
                    # A new domain on the running front address, and a.example moved to b.
                    self.reload(k, self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{b}: a.example, b.example"), how)
                    self.assertIn("from b /", self.get("b.example", "/new"))
                    self.assertIn("from b /", self.get("a.example", "/moved"))
                    # And back.
                    self.reload(k, first, how)
                    self.assertIn("from a /", self.get("a.example"))
                    self.assertEqual(curl_status("-H", "Host: b.example", f"http://127.0.0.1:{self.front}/"), "404")

    def test_a_request_in_flight_finishes_with_the_routes_it_started_with(self):
        a, b = self.a.port, self.b.port
        with start_kova(self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example"), self.front) as k:
            got = {}
            slow = threading.Thread(target=lambda: got.setdefault("body", self.get("a.example", "/slow")))
            slow.start()
            deadline = time.time() + 5
            while not any(r["path"] == "/slow" for r in self.a.requests) and time.time() < deadline:
                time.sleep(0.02)
            self.reload(k, self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{b}: a.example"), "signal")
            self.assertIn("from b /", self.get("a.example", "/after"))
            slow.join(10)
            self.assertEqual(got.get("body"), "from a /slow")

    def test_the_request_metrics_count_a_domain_added_by_a_reload_under_its_name(self):
        a, mport = self.a.port, free_port()
        extra = f"MetricsAddr: 127.0.0.1:{mport}\n"
        with start_kova(self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example") + extra, self.front) as k:
            self.assertTrue(wait_for_port(mport, 10), k.output())
            self.get("b.example")  # not routed yet: "other"
            self.reload(k, self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example, b.example") + extra,
                        "signal")
            for _ in range(3):
                self.assertIn("from a /", self.get("b.example"))
            self.get("a.example")
            text = curl(f"http://127.0.0.1:{mport}/metrics")[1].decode()

            def count(domain, code):
                line = f'kova_requests_total{{front="127.0.0.1:{self.front}",domain="{domain}",code="{code}"}} '
                got = [ln[len(line):] for ln in text.splitlines() if ln.startswith(line)]
                return int(float(got[0])) if got else None
            self.assertEqual(count("b.example", "2xx"), 3, text)
            self.assertEqual(count("a.example", "2xx"), 1, text)
            self.assertEqual(count("other", "4xx"), 1, text)

    def test_what_needs_a_restart_is_logged(self):
        a, spare = self.a.port, free_port()
        with start_kova(self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example"), self.front) as k:
            self.reload(k, self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example",
                                       f"127.0.0.1:{spare}->127.0.0.1:{a}: c.example") + "HeaderFields: 100\n",
                        "signal")
            self.assertTrue(k.wait_output(f"Routes: front address 127.0.0.1:{spare} is new: it is listened on after "
                                          "a restart", 5), k.output())
            self.assertTrue(k.wait_output("HeaderFields: changed; the value in force stays until a restart", 5))
            self.assertEqual(curl("--max-time", "2", f"http://127.0.0.1:{spare}/")[0], 7)  # nothing listens
            self.assertIn("from a /", self.get("a.example"))
            # Back to the value in force: said once, not a change to wait for.
            self.reload(k, self.routes(f"127.0.0.1:{self.front}->127.0.0.1:{a}: a.example"), "signal")
            self.assertTrue(k.wait_output("HeaderFields: back to the value in force", 5), k.output())


class CertificateReloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-reload-tls-")
        make_ca(cls.dir)
        cls.crt, cls.key = make_leaf(cls.dir, "one", ["one.example"])
        cls.backend = Backend()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_changed_certificate_file_is_served_on_the_next_connection(self):
        config = (f"AutoCert: false\nRoutes:\n  \"{self.ip}:443->127.0.0.1:{self.backend.port}\": one.example\n"
                  f"Certs:\n  one.example: {self.crt}, {self.key}\n")
        with start_kova(config, 443, host=self.ip) as k:
            first = serial_of(self.crt)
            self.assertEqual(serial_served(self.ip, "one.example"), first)
            # A renewal writes new files under the same names.
            fresh = tempfile.mkdtemp(dir=self.dir)
            shutil.copy(os.path.join(self.dir, "ca.crt"), fresh)
            shutil.copy(os.path.join(self.dir, "ca.key"), fresh)
            crt, key = make_leaf(fresh, "one", ["one.example"])
            shutil.copy(crt, self.crt)
            shutil.copy(key, self.key)
            second = serial_of(self.crt)
            self.assertNotEqual(first, second)
            k.proc.send_signal(signal.SIGHUP)
            self.assertTrue(k.wait_output("] changed", 10), k.output())
            self.assertTrue(k.wait_output("[SSL] Loaded  1 manually created certificate(s): [one.example]", 5))
            self.assertEqual(serial_served(self.ip, "one.example"), second)

            # A pair that no longer loads keeps the certificate it had.
            with open(self.key, "w") as f:
                f.write("not a key\n")
            k.proc.send_signal(signal.SIGHUP)
            self.assertTrue(k.wait_output("[SSL] one.example: the certificate loaded before stays", 10), k.output())
            self.assertEqual(serial_served(self.ip, "one.example"), second)

    def test_certificate_files_changed_on_disk_are_served_without_a_reload(self):
        crt, key = make_leaf(self.dir, "two", ["two.example"])
        config = (f"AutoCert: false\nRoutes:\n  \"{self.ip}:443->127.0.0.1:{self.backend.port}\": two.example\n"
                  f"Certs:\n  two.example: {crt}, {key}\n")
        loaded = "[SSL] Loaded  1 manually created certificate(s): [two.example]"
        with start_kova(config, 443, host=self.ip) as k:
            first = serial_of(crt)
            self.assertEqual(serial_served(self.ip, "two.example"), first)
            cases = [
                ("rewritten in place", False),
                # A new file renamed over the old one (a new inode), as most
                # certificate tools write.
                ("replaced by a rename", True),
            ]
            for name, rename in cases:
                with self.subTest(name):
                    before = k.output().count(loaded)
                    fresh = tempfile.mkdtemp(dir=self.dir)
                    shutil.copy(os.path.join(self.dir, "ca.crt"), fresh)
                    shutil.copy(os.path.join(self.dir, "ca.key"), fresh)
                    new_crt, new_key = make_leaf(fresh, "two", ["two.example"])
                    if rename:
                        os.rename(new_key, key)
                        os.rename(new_crt, crt)
                    else:
                        shutil.copy(new_key, key)
                        shutil.copy(new_crt, crt)
                    deadline = time.time() + 10
                    while serial_served(self.ip, "two.example") != serial_of(crt) and time.time() < deadline:
                        time.sleep(0.2)
                    self.assertEqual(serial_served(self.ip, "two.example"), serial_of(crt), k.output())
                    self.assertGreater(k.output().count(loaded), before)
            self.assertNotIn("] changed", k.output())  # no reload of kova.yml

            # A pair that no longer loads keeps the certificate it had, and
            # says so once, not at every poll.
            served = serial_served(self.ip, "two.example")
            with open(key, "w") as f:
                f.write("not a key\n")
            stays = "[SSL] two.example: the certificate loaded before stays"
            self.assertTrue(k.wait_output(stays, 10), k.output())
            time.sleep(3)
            self.assertEqual(k.output().count(stays), 1, k.output())
            self.assertEqual(serial_served(self.ip, "two.example"), served)

    def test_the_https_redirect_follows_the_tls_routes(self):
        plain = free_port()
        own = tempfile.mkdtemp(dir=self.dir)  # the other test spoils its files
        for name in ("ca.crt", "ca.key"):
            shutil.copy(os.path.join(self.dir, name), own)
        crt, key = make_leaf(own, "one", ["one.example"])

        def config(tls_domains):
            return (f"AutoCert: false\nAlwaysHTTPS: true\nRoutes:\n"
                    f"  \"{self.ip}:443->127.0.0.1:{self.backend.port}\": {tls_domains}\n"
                    f"  \"{self.ip}:{plain}->127.0.0.1:{self.backend.port}\": one.example, blog.example\n"
                    f"Certs:\n  one.example: {crt}, {key}\n")

        def status(host):
            return curl_status("-H", f"Host: {host}", f"http://{self.ip}:{plain}/")
        with start_kova(config("one.example"), plain, host=self.ip) as k:
            self.assertEqual(status("one.example"), "301")
            self.assertEqual(status("blog.example"), "200")  # no TLS route: served plainly
            with open(k.config_path, "w") as f:
                f.write(config("one.example, blog.example"))
            k.proc.send_signal(signal.SIGHUP)
            self.assertTrue(k.wait_output("] changed", 10), k.output())
            self.assertEqual(status("blog.example"), "301")


if __name__ == "__main__":
    unittest.main()
