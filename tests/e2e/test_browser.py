"""A real browser through kova over HTTPS with CSRF protection on: headless
Chromium driven by Selenium loads a form, submits it with the hidden token,
is refused on a cross-site POST, and renders the block page."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    # Debian's python3-selenium lives with the system interpreter; another
    # python3 first on PATH does not see it.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    webdriver = None

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")

FORM_PAGE = (b"<!DOCTYPE html><html><head><title>shop</title></head><body>"
             b"<form method=\"post\" action=\"/submit\"><input name=\"comment\" value=\"hello kova\">"
             b"<button id=\"send\" type=\"submit\">Send</button></form></body></html>")


def shop_respond(record):
    if record["method"] == "POST":
        return 200, [("Content-Type", "text/html; charset=utf-8")], \
            b"<!DOCTYPE html><html><body><p id=\"thanks\">thanks</p></body></html>"
    return 200, [("Content-Type", "text/html; charset=utf-8")], FORM_PAGE


def make_certificate(d, name):
    def run(*args):
        subprocess.run(args, cwd=d, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-sha256", "-days", "7", "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
        "-keyout", "shop.key", "-out", "shop.crt")
    return os.path.join(d, "shop.crt"), os.path.join(d, "shop.key")


@unittest.skipIf(webdriver is None or not CHROMIUM or not CHROMEDRIVER,
                 "needs chromium, chromium-driver and python3-selenium (scripts/install-deps.sh)")
class BrowserCSRFTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kova-browser-")
        crt, key = make_certificate(cls.dir, "shop.example")
        cls.shop = harness.Backend(respond=shop_respond)
        # The cross-site page: another origin whose form posts to the shop at once.
        evil = (b"<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\">"
                b"<form method=\"post\" action=\"https://shop.example/submit\">"
                b"<input name=\"comment\" value=\"forged\"></form></body></html>")
        cls.evil = harness.Backend(respond=lambda rec: (200, [("Content-Type", "text/html")], evil))
        cls.ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        config = (f"Routes:\n  \"{cls.ip}:443->127.0.0.1:{cls.shop.port}\": shop.example\n"
                  f"AutoCert: false\nCSRFSecret: on\nCSRFField: tok\n"
                  f"Certs:\n  shop.example: {crt}, {key}\n")
        cls.kova = harness.start_kova(config, 443, host=cls.ip, also_stop=(cls.shop, cls.evil))

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={os.path.join(cls.dir, 'profile')}",
                     f"--host-resolver-rules=MAP shop.example {cls.ip}",
                     # The test certificate is self-signed; the page still counts as HTTPS.
                     "--ignore-certificate-errors"):
            options.add_argument(flag)
        try:
            cls.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            cls.kova.stop()
            cls.shop.stop()
            cls.evil.stop()
            raise
        cls.browser.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.kova.stop()
        cls.shop.stop()
        cls.evil.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def posts(self):
        return [r for r in self.shop.requests if r["method"] == "POST"]

    def test_1_form_gets_the_token_and_submitting_it_passes(self):
        b = self.browser
        b.get("https://shop.example/form")
        hidden = b.find_elements(By.CSS_SELECTOR, "form input[type=hidden][name=tok]")
        self.assertEqual(len(hidden), 1, b.page_source)
        self.assertEqual(len(hidden[0].get_attribute("value")), 88)
        before = len(self.posts())
        b.find_element(By.ID, "send").click()
        deadline = time.time() + 15
        while time.time() < deadline and not b.find_elements(By.ID, "thanks"):
            time.sleep(0.1)
        self.assertEqual(b.find_element(By.ID, "thanks").text, "thanks")
        posts = self.posts()
        self.assertEqual(len(posts), before + 1)
        self.assertIn(b"comment=hello+kova", posts[-1]["body"])
        self.assertIn(b"tok=", posts[-1]["body"])

    def test_2_cross_site_post_without_the_token_is_refused(self):
        b = self.browser
        b.get("https://shop.example/form")  # the browser holds the shop's cookie
        before = len(self.posts())
        b.get(f"http://127.0.0.1:{self.evil.port}/evil")
        deadline = time.time() + 15
        while time.time() < deadline and "bad csrf" not in self.kova.output():
            time.sleep(0.1)
        self.assertIn("-- ATTACK on CSRF by CSRF=[bad csrf]", self.kova.output())
        self.assertEqual(len(self.posts()), before)
        self.assertEqual(b.current_url, "https://shop.example/submit")
        self.assertEqual(b.find_element(By.TAG_NAME, "body").text, "")

    def test_3_block_page_renders(self):
        b = self.browser
        b.get("https://shop.example/find?q=%3Cscript%3Ealert(1)%3C/script%3E")
        self.assertEqual(b.find_element(By.TAG_NAME, "h4").text, "Your request was terminated.")
        self.assertRegex(b.find_element(By.TAG_NAME, "code").text, r"^X-ID: \d+$")
        self.assertEqual(b.execute_script("return document.querySelectorAll('script').length"), 0)


if __name__ == "__main__":
    unittest.main()
