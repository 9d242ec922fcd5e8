"""HTTPS front servers: certificates from files chosen by server name,
wildcards, the first certificate without a name, bad pairs refused, curl and
openssl s_client as real clients."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import Backend, curl, start_kova


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True)


def make_ca(d):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
        "-subj", "/CN=kova test CA", "-keyout", "ca.key", "-out", "ca.crt", cwd=d)


def make_leaf(d, name, sans, key_type="ec"):
    if key_type == "ec":
        run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key", cwd=d)
    else:
        run("openssl", "genrsa", "-traditional", "-out", f"{name}.key", "2048", cwd=d)
    run("openssl", "req", "-new", "-key", f"{name}.key", "-subj", f"/CN={sans[0]}", "-out", f"{name}.csr", cwd=d)
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + s for s in sans) + "\n")
    run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "30", "-sha256", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=d)
    return os.path.join(d, f"{name}.crt"), os.path.join(d, f"{name}.key")


def served_subject(ip, servername=None):
    args = ["openssl", "s_client", "-connect", f"{ip}:443", "-alpn", "h2,http/1.1"]
    args += ["-servername", servername] if servername else ["-noservername"]
    out = subprocess.run(args, input=b"", capture_output=True, timeout=20).stdout.decode()
    return out


class TLSFrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-tls-")
        make_ca(cls.dir)
        cls.one = make_leaf(cls.dir, "one", ["one.example"])
        cls.two = make_leaf(cls.dir, "two", ["two.example"], key_type="rsa")
        cls.wild = make_leaf(cls.dir, "wild", ["*.wild.example"])
        cls.backend = Backend()
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = f"""
Routes:
  "{cls.ip}:443->127.0.0.1:{cls.backend.port}": one.example, two.example, a.wild.example
AutoCert: false
Certs:
  one.example: {cls.one[0]}, {cls.one[1]}
  two.example: {cls.two[0]} {cls.two[1]}
  wild.example: {cls.wild[0]},{cls.wild[1]}
  three.example: {cls.one[0]} {cls.one[1]} {cls.one[1]}
  mismatch.example: {cls.one[0]}, {cls.two[1]}
"""
        cls.kova = start_kova(config, 443, host=cls.ip, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_pairs_load_and_bad_entries_are_refused_with_their_messages(self):
        out = self.kova.output()
        self.assertIn("ERR: 3 certificates found. Must be pair.", out)
        self.assertIn("Loading Key Pair Failed: tls: private key does not match public key", out)
        self.assertIn("[SSL] Loaded  3 manually created certificate(s): [one.example, two.example, wild.example]", out)

    def test_each_name_gets_its_certificate(self):
        for name, cn in [("one.example", "one.example"), ("two.example", "two.example"),
                         ("a.wild.example", "*.wild.example")]:
            out = served_subject(self.ip, name)
            self.assertIn(f"subject=CN = {cn}", out, name)
            self.assertIn("ALPN protocol: http/1.1", out)
            self.assertIn("New, TLSv1.3,", out)

    def test_no_server_name_gets_a_loaded_certificate(self):
        out = served_subject(self.ip)
        self.assertRegex(out, r"subject=CN = (one|two)\.example|\*\.wild\.example")

    def test_old_protocols_are_refused(self):
        for flag in ("-tls1", "-tls1_1"):
            proc = subprocess.run(["openssl", "s_client", "-connect", f"{self.ip}:443", flag,
                                   "-servername", "one.example"], input=b"", capture_output=True, timeout=20)
            self.assertNotEqual(proc.returncode, 0, flag)

    def test_curl_over_https_reaches_the_backend(self):
        ca = os.path.join(self.dir, "ca.crt")
        code, body = curl("--cacert", ca, "--resolve", f"two.example:443:{self.ip}",
                          "https://two.example/hello?x=1")
        self.assertEqual(code, 0)
        self.assertIn(b"hello from backend", body)
        seen = self.backend.requests[-1]
        self.assertEqual(seen["path"], "/hello?x=1")
        self.assertIn(("Host", "two.example"), seen["headers"])


class TLSBackendTest(unittest.TestCase):
    """A TLS front server forwards over HTTPS to backends that answered the
    TLS probe, verifying their certificates unless told not to."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-tlsb-")
        make_ca(cls.dir)
        cls.front = make_leaf(cls.dir, "front", ["good.example", "bad.example", "plain.example"])
        good = make_leaf(cls.dir, "good", ["good.example"])
        # Valid for another name only: verification must refuse it for bad.example.
        other = make_leaf(cls.dir, "other", ["other.example"])
        cls.good = Backend(tls=good)
        cls.bad = Backend(tls=other)
        cls.plain = Backend()
        cls.ca = os.path.join(cls.dir, "ca.crt")
        cls.runs = {}
        for insecure in (False, True):
            ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
            config = f"""
Routes:
  "{ip}:443->127.0.0.1:{cls.good.port}": good.example
  "{ip}:443->127.0.0.1:{cls.bad.port}": bad.example
  "{ip}:443->127.0.0.1:{cls.plain.port}": plain.example
AutoCert: false
InsecureSkipVerify: {"true" if insecure else "false"}
Certs:
  front: {cls.front[0]}, {cls.front[1]}
"""
            started = [k for k, _ in cls.runs.values()]
            k = start_kova(config, 443, host=ip, env={"SSL_CERT_FILE": cls.ca},
                           also_stop=started + [cls.good, cls.bad, cls.plain])
            cls.runs[insecure] = (k, ip)

    @classmethod
    def tearDownClass(cls):
        for k, _ in cls.runs.values():
            k.stop()
        for b in (cls.good, cls.bad, cls.plain):
            b.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, insecure, name, path="/"):
        _, ip = self.runs[insecure]
        code, out = curl("--cacert", self.ca, "--resolve", f"{name}:443:{ip}", "-o", "/dev/null",
                         "-w", "%{http_code}", f"https://{name}{path}")
        return out.decode()

    def test_verified_backend_is_reached_over_https(self):
        self.assertEqual(self.get(False, "good.example", "/v"), "200")
        self.assertEqual(self.good.requests[-1]["path"], "/v")

    def test_backend_with_a_certificate_for_another_name_is_refused(self):
        self.assertEqual(self.get(False, "bad.example"), "502")
        self.assertIn("BACKEND RESPONSE: ", self.runs[False][0].output())

    def test_insecure_skip_verify_accepts_it(self):
        self.assertEqual(self.get(True, "bad.example", "/ok"), "200")
        self.assertEqual(self.bad.requests[-1]["path"], "/ok")

    def test_plain_backend_behind_tls_front_is_forwarded_in_plain_http(self):
        before = len(self.plain.requests)
        for i in range(3):
            self.assertEqual(self.get(False, "plain.example", f"/p{i}"), "200")
        self.assertEqual([r["path"] for r in self.plain.requests[before:]], ["/p0", "/p1", "/p2"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
