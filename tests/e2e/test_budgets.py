"""Decode budgets through the running kova: a 48-megapixel JPEG upload
passes re-encoded, while a body of ten 7000x7000 decompression bombs is
answered with every file emptied and one suspect line each, and a benign
GET sent meanwhile is answered."""

import http.client
import os
import random
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import abuse_payloads  # noqa: E402
import harness  # noqa: E402


def gray_jpeg(width, height, seed=3):
    """A baseline greyscale JPEG of width x height whose blocks are flat
    tones in a random walk: a photo-sized canvas in a few hundred KB."""
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body

    dqt = b"\x00" + bytes([1] * 64)
    sof = struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00"
    # DC: the standard luminance table; AC: one code, "0", for end of block.
    dc = b"\x00" + bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]) + bytes(range(12))
    ac = b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    sos = b"\x01\x01\x00\x00\x3f\x00"
    codes = {0: "00", 1: "010", 2: "011"}
    rnd = random.Random(seed)
    bits = []
    dc_value = 0
    for _ in range(((width + 7) // 8) * ((height + 7) // 8)):
        diff = rnd.choice((-3, -2, -1, 0, 0, 1, 2, 3))
        if abs(dc_value + diff) > 400:
            diff = -diff
        dc_value += diff
        if diff == 0:
            bits.append("000")  # category 0, then end of block
        elif abs(diff) == 1:
            bits.append("010" + ("1" if diff > 0 else "0") + "0")
        else:
            extra = format(diff if diff > 0 else diff + 3, "02b")
            bits.append(codes[2] + extra + "0")
    stream = "".join(bits)
    stream += "1" * (-len(stream) % 8)
    data = int(stream, 2).to_bytes(len(stream) // 8, "big").replace(b"\xff", b"\xff\x00")
    return (b"\xff\xd8" + segment(0xDB, dqt) + segment(0xC0, sof) + segment(0xC4, dc) + segment(0xC4, ac) +
            segment(0xDA, sos) + data + b"\xff\xd9")


def jpeg_size(data):
    """(width, height) from the first start-of-frame segment."""
    pos = 2
    while pos + 4 <= len(data):
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height
        pos += 2 + length
    return None


class DecodeBudgetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: "
                                      f"budget.example\n", cls.port, also_stop=[cls.backend])

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def post(self, body, content_type):
        n = len(self.backend.requests)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", "/upload", body=body, headers={"Host": "budget.example", "Content-Type": content_type})
        res = conn.getresponse()
        res.read()
        conn.close()
        self.assertEqual(res.status, 200, self.kova.output()[-2000:])
        posts = [r for r in self.backend.requests[n:] if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        rec = posts[0]
        headers = {k.lower(): v for k, v in rec["headers"]}
        return multipart_parts(headers["content-type"], rec["body"])

    def wait_count(self, text, count, timeout=5.0):
        deadline = time.time() + timeout
        while self.kova.output().count(text) < count and time.time() < deadline:
            time.sleep(0.05)
        return self.kova.output().count(text)

    def test_48_megapixel_photo_passes_reencoded(self):
        photo = gray_jpeg(8000, 6000)
        self.assertEqual(jpeg_size(photo), (8000, 6000))
        body, ctype = abuse_payloads.multipart([("photo", "phone.jpg", "image/jpeg", photo)])
        parts = self.post(body, ctype)
        self.assertEqual(len(parts), 1)
        content = parts[0][1]
        self.assertTrue(content.startswith(b"\xff\xd8"))
        self.assertNotEqual(content, photo)  # encoded afresh (three components, quality 75)
        self.assertEqual(jpeg_size(content), (8000, 6000))

    def test_ten_bombs_are_emptied_with_a_suspect_line_each(self):
        body, ctype = abuse_payloads.bomb_body(10)
        before = self.kova.output().count("decompression bomb")
        # A benign GET beside it is answered (the bombs are screened off the
        # event loops).
        got = {}
        get = threading.Thread(target=lambda: got.update(status=harness.curl_status(
            "-H", "Host: budget.example", f"http://127.0.0.1:{self.port}/")))
        get.start()
        parts = self.post(body, ctype)
        get.join()
        self.assertEqual(got.get("status"), "200")
        self.assertEqual(len(parts), 10)
        for headers, content in parts:
            self.assertEqual(content, b"", headers)
        self.assertEqual(self.wait_count("decompression bomb", before + 10), before + 10, self.kova.output()[-3000:])
        self.assertIn("Resize [image/gif]: image: 7000x7000 declared in 35 bytes", self.kova.output())


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class IdleMemoryTest(unittest.TestCase):
    """Large forms are held while they are screened; once the screening
    workers have been idle a moment, that memory goes back to the system,
    whichever allocator the binary runs on."""

    @unittest.skipIf(os.environ.get("KOVA_SANITIZED") == "1",
                     "the sanitizers' allocator keeps freed memory in quarantine")
    def test_memory_of_large_forms_goes_back_when_idle(self):
        with harness.Backend() as backend:
            port = harness.free_port()
            config = f"AutoCert: false\nRoutes:\n    127.0.0.1:{port}->127.0.0.1:{backend.port}: forms.example\n"
            with harness.start_kova(config, port, also_stop=[backend]) as kova:
                pid = kova.proc.pid
                base = status_kb(pid, "VmRSS")
                body = b"comment=" + b"looking+forward+to+the+meeting+" * (5 * 1024 * 1024 // 31)
                statuses = []

                def post():
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                    conn.request("POST", "/comments", body=body, headers={
                        "Host": "forms.example", "Content-Type": "application/x-www-form-urlencoded"})
                    res = conn.getresponse()
                    res.read()
                    conn.close()
                    statuses.append(res.status)

                posts = [threading.Thread(target=post) for _ in range(8)]
                for t in posts:
                    t.start()
                for t in posts:
                    t.join()
                self.assertEqual(statuses, [200] * 8, kova.output()[-2000:])
                grown = status_kb(pid, "VmHWM") - base
                # The forms were held at once (else there is nothing to give back).
                self.assertGreater(grown, 40 * 1024, f"peak only {grown} kB above the start")
                deadline = time.time() + 10
                while status_kb(pid, "VmRSS") > base + grown // 2 and time.time() < deadline:
                    time.sleep(0.2)
                rss = status_kb(pid, "VmRSS")
                self.assertLessEqual(rss, base + grown // 2, f"start {base} kB, peak +{grown} kB, now {rss} kB")


def multipart_parts(content_type, body):
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    parts = []
    for piece in body.split(b"--" + boundary)[1:]:
        if piece.startswith(b"--"):
            break
        head, _, content = piece[2:].partition(b"\r\n\r\n")
        parts.append((head.decode("latin-1"), content[:-2] if content.endswith(b"\r\n") else content))
    return parts


if __name__ == "__main__":
    unittest.main()
