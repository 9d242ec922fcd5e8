"""A reload changes the automatic certificates' domains: a TLS domain added
to the routes gets its certificate from the CA at once and is served, and a
domain dropped from them is no longer served its automatic certificate."""

import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Backend, Kova, curl, free_port  # noqa: E402
from test_autocert import Pebble, random_ip  # noqa: E402

FIRST = "first.kova.test"
ADDED = "added.kova.test"


@unittest.skipUnless(shutil.which("pebble") and shutil.which("pebble-challtestsrv") and shutil.which("openssl"),
                     "pebble is not installed")
class AutoCertReloadTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kova-acme-reload-")
        self.ip, self.http = random_ip(), free_port()
        self.pebble = Pebble(self.dir, self.http, 443, default_ip=self.ip)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.addCleanup(self.pebble.stop)
        self.backend = Backend()
        self.addCleanup(self.backend.stop)
        self.kova = Kova(self.config(FIRST), env={"KOVA_ACME_DIRECTORY": f"https://localhost:{self.pebble.acme}/dir",
                                                  "KOVA_ACME_CA_FILE": f"{self.dir}/ca.pem"})
        self.addCleanup(self.kova.stop)
        self.assertTrue(self.kova.wait_output(f"autocert/acme certificate(s): [{FIRST}]", 120), self.kova.output())

    def config(self, domains):
        return (f"AutoCert: true\nRoutes:\n"
                f"  \"{self.ip}:{self.http}->127.0.0.1:{self.backend.port}\": {domains}\n"
                f"  \"{self.ip}:443->127.0.0.1:{self.backend.port}\": {domains}\n")

    def reload(self, domains, expect):
        before = self.kova.output().count(expect)
        with open(self.kova.config_path, "w") as f:
            f.write(self.config(domains))
        self.kova.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 120
        while self.kova.output().count(expect) <= before and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreater(self.kova.output().count(expect), before, self.kova.output())

    def served_names(self, name):
        ctx = ssl.create_default_context(cafile=self.pebble.root)
        ctx.check_hostname = False
        with socket.create_connection((self.ip, 443), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as tls:
                return [v for k, v in tls.getpeercert().get("subjectAltName", ()) if k == "DNS"]

    def test_a_domain_added_by_a_reload_is_issued_and_served_and_a_dropped_one_is_not(self):
        self.reload(f"{FIRST}, {ADDED}", f"autocert/acme certificate(s): [{FIRST}, {ADDED}]")
        self.assertEqual(self.served_names(ADDED), [ADDED])
        self.assertEqual(self.served_names(FIRST), [FIRST])
        code, body = curl("--cacert", self.pebble.root, "--resolve", f"{ADDED}:443:{self.ip}", f"https://{ADDED}/")
        self.assertEqual(code, 0, body)
        self.assertIn(b"hello from backend", body)
        self.assertIn(ADDED, os.listdir(os.path.join(self.kova.dir, "certs")))

        # Dropped: its stored certificate stays in the cache, but it is no
        # longer served, and its challenge path is refused.
        self.reload(FIRST, f"autocert/acme certificate(s): [{FIRST}]")
        self.assertEqual(self.served_names(ADDED), [FIRST])
        self.assertIn(ADDED, os.listdir(os.path.join(self.kova.dir, "certs")))
        code, out = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", f"Host: {ADDED}",
                         f"http://{self.ip}:{self.http}/.well-known/acme-challenge/x")
        self.assertEqual(out.decode(), "403")


if __name__ == "__main__":
    unittest.main()
