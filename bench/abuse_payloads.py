#!/usr/bin/env python3
"""Payloads for the abuse benchmark and the end-to-end budget tests:
decompression-bomb images (a GIF whose logical screen is far larger than
its one-pixel frame, a PNG of one grey level), multipart bodies of several
of them, and a benign url-encoded form of a given size."""

import random
import struct
import zlib


def gif_screen_bomb(w=7000, h=7000):
    """35 bytes: a w x h logical screen holding a 1x1 frame."""
    g = b"GIF89a" + struct.pack("<HH", w, h) + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
    g += b"," + struct.pack("<HHHH", 0, 0, 1, 1) + b"\x00"
    g += b"\x02\x02\x44\x01\x00"  # LZW: one pixel of colour 0
    return g + b";"


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bomb(w=7000, h=7000):
    """A valid 8-bit grey PNG of w x h, all black: about 48 KB for 7000x7000."""
    z = zlib.compressobj(9)
    row = b"\x00" * (w + 1)
    parts = [z.compress(row) for _ in range(h)]
    parts.append(z.flush())
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", b"".join(parts)) + _chunk(b"IEND", b"")


def multipart(files, boundary="kovaabuse"):
    """files: list of (field, filename, content type, bytes)."""
    out = b""
    for field, name, ctype, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{name}\"\r\n"
                f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def bomb_body(count, kinds=("gif", "png")):
    gif, png = gif_screen_bomb(), png_bomb()
    files = []
    for i in range(count):
        kind = kinds[i % len(kinds)]
        files.append((f"f{i}", f"bomb{i}.{kind}", f"image/{kind}", gif if kind == "gif" else png))
    return multipart(files)


WORDS = ("order delivery parcel thank you quick arrived Tuesday well wrapped everything was in "
         "two shirts size trousers belt week before kind regards customer service address street "
         "number city postcode phone evening morning please call question about invoice payment").split()


def benign_form(size, seed=7):
    """A url-encoded form of about size bytes: many fields of ordinary text."""
    rnd = random.Random(seed)
    fields = []
    total = 0
    i = 0
    while total < size:
        text = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(200, 2000)))
        text = text.replace(" well ", ", well ").replace(" size ", " (size M) ")
        value = text.replace("%", "%25").replace(" ", "+").replace(",", "%2C").replace("(", "%28").replace(")", "%29")
        field = f"comment{i}={value}"
        fields.append(field)
        total += len(field) + 1
        i += 1
    body = "&".join(fields)
    return body[:size].rsplit("&", 1)[0] if len(body) > size else body


if __name__ == "__main__":
    import sys
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "gif":
        sys.stdout.buffer.write(gif_screen_bomb())
    elif what == "png":
        sys.stdout.buffer.write(png_bomb())
    elif what == "form":
        sys.stdout.write(benign_form(int(sys.argv[2]) if len(sys.argv) > 2 else 5 << 20))
    else:
        sys.exit("usage: abuse_payloads.py gif|png|form [bytes]")
