"""Multipart uploads through the running kova: curl -F sends a PNG made
here, the backend decodes what arrives (inflate and unfilter, stdlib only)
and compares size and pixels; a script upload arrives empty and renamed."""

import os
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


def make_png(width, height):
    """An RGB PNG with a colour gradient; returns (bytes, rows of pixels)."""
    rows = [b"".join(bytes((x * 7 % 256, y * 11 % 256, (x + y) % 256)) for x in range(width)) for y in range(height)]
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return png, rows


def decode_png(data):
    """Decodes an 8-bit RGB or RGBA PNG; returns (width, height, rows of RGB)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise ValueError("bad CRC")
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                raise ValueError("unexpected PNG form")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        rows.append(bytes(line) if bpp == 3 else b"".join(bytes(line[i:i + 3]) for i in range(0, stride, 4)))
    return width, height, rows


def multipart_parts(content_type, body):
    """Splits a multipart body; returns a list of (headers dict, content)."""
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    parts = []
    for piece in body.split(b"--" + boundary)[1:]:
        if piece.startswith(b"--"):
            break
        head, _, content = piece[2:].partition(b"\r\n\r\n")
        headers = {}
        for line in head.decode("latin-1").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        parts.append((headers, content[:-2] if content.endswith(b"\r\n") else content))
    return parts


class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = harness.Backend()
        cls.port = harness.free_port()
        cls.kova = harness.start_kova(f"AutoCert: false\nRoutes:\n    127.0.0.1:{cls.port}->127.0.0.1:{cls.backend.port}: "
                                      f"upload.example\nUploadSizeMB: 1\n", cls.port, also_stop=[cls.backend])
        cls.tmp = tempfile.mkdtemp(prefix="kova-upload-")

    @classmethod
    def tearDownClass(cls):
        cls.kova.stop()
        cls.backend.stop()

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def upload(self, *form):
        n = len(self.backend.requests)
        args = ["-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: upload.example"]
        for f in form:
            args += ["-F", f]
        code, out = harness.curl(*args, f"http://127.0.0.1:{self.port}/upload")
        self.assertEqual(code, 0)
        self.assertEqual(out, b"200")
        self.assertEqual(len(self.backend.requests), n + 1, self.kova.output()[-2000:])
        rec = self.backend.requests[-1]
        headers = {k.lower(): v for k, v in rec["headers"]}
        self.assertEqual(int(headers["content-length"]), len(rec["body"]))
        return multipart_parts(headers["content-type"], rec["body"])

    def test_png_arrives_reencoded_with_its_size_and_pixels(self):
        png, rows = make_png(37, 21)
        path = self.write("holiday photo.PNG", png)
        parts = self.upload(f"photo=@{path};type=image/png", "title=Summer <b>2024</b>")
        self.assertEqual(len(parts), 2)
        headers, content = parts[0]
        self.assertIn('filename="holidayphoto.png"', headers["content-disposition"])
        self.assertEqual(headers["content-type"], "image/png")
        width, height, got = decode_png(content)
        self.assertEqual((width, height), (37, 21))
        self.assertEqual(got, rows)
        self.assertEqual(parts[1][1], b"Summer <b>2024</b>")

    def test_script_upload_arrives_empty_as_text(self):
        path = self.write("shell.php", b"<?php system($_GET['c']); ?>")
        parts = self.upload(f"f=@{path};type=application/x-php")
        headers, content = parts[0]
        self.assertIn('filename="shell.txt"', headers["content-disposition"])
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(content, b"")
        self.assertTrue(self.kova.wait_output("UPLOAD not valid: .php application/x-php", 5))

    def test_disguised_file_arrives_empty(self):
        png, _ = make_png(4, 4)
        path = self.write("cat.gif", png)
        parts = self.upload(f"f=@{path};type=image/gif")
        self.assertEqual(parts[0][1], b"")

    def test_upload_over_the_limit_is_blocked(self):
        path = self.write("big.png", b"\x89PNG" + os.urandom(1100 * 1024))
        n = len(self.backend.requests)
        code, out = harness.curl("-H", "Host: upload.example", "-F", f"f=@{path};type=image/png",
                                 f"http://127.0.0.1:{self.port}/upload")
        self.assertEqual(code, 0)
        self.assertIn(b"Your request was terminated.", out)
        self.assertEqual(len(self.backend.requests), n)


if __name__ == "__main__":
    unittest.main()
