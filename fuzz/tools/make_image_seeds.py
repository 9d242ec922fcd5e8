#!/usr/bin/env python3
"""Writes the tiny PNG, GIF and BMP seed images of image_fuzz.

Each file takes a different path through its decoder (colour types, bit
depths, interlacing, palettes, transparency, several frames, bottom-up and
top-down rows) so the fuzzer starts from images that decode. Written from
the file format definitions (PNG: RFC 2083, GIF89a, BMP v3/v5 headers).
Run from the repository root: python3 fuzz/tools/make_image_seeds.py
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "corpus", "image_fuzz")

W, H = 3, 2
RGBA = [(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0),
        (255, 255, 0, 255), (0, 0, 0, 255), (255, 255, 255, 64)]


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


# ---- PNG ----
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp):
    """Each row with a different filter type (0..4) so every unfilter runs."""
    out = b""
    prev = bytes(len(rows[0])) if rows else b""
    for i, row in enumerate(rows):
        ft = i % 5
        f = bytearray()
        for x, v in enumerate(row):
            a = row[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][ft]
            f.append((v - pred) & 0xFF)
        out += bytes([ft]) + bytes(f)
        prev = row
    return out


def pack_bits(values, depth):
    out, acc, n = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        n += depth
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def png(w, h, depth, ctype, pixel_rows, extra=b"", interlace=0, bpp=1):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, interlace)
    raw = filter_rows(pixel_rows, bpp)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def rgba_rows(w, h, channels, sixteen=False):
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            px = RGBA[(y * w + x) % len(RGBA)][:channels]
            for v in px:
                row += bytes([v, v]) if sixteen else bytes([v])
        rows.append(bytes(row))
    return rows


def adam7(w, h, channels):
    """Interlaced RGB: the seven passes, each filtered on its own."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    data = b""
    for x0, y0, dx, dy in passes:
        rows = []
        for y in range(y0, h, dy):
            row = bytearray()
            for x in range(x0, w, dx):
                row += bytes(RGBA[(y * w + x) % len(RGBA)][:channels])
            if row:
                rows.append(bytes(row))
        if rows:
            data += filter_rows(rows, channels)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 1)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b"")


# ---- GIF ----
def lzw_literal(indices, min_size):
    """Every pixel as a literal code, with a clear code before the table
    would outgrow the first code size; valid LZW that any decoder reads."""
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    size = min_size + 1
    per_clear = (1 << min_size) - 2 or 1
    codes = []
    for i, v in enumerate(indices):
        if i % per_clear == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(eoi)
    out, acc, n = bytearray(), 0, 0
    for c in codes:
        acc |= c << n
        n += size
        while n >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            n -= 8
    if n:
        out.append(acc)
    blocks = b""
    for i in range(0, len(out), 255):
        part = bytes(out[i:i + 255])
        blocks += bytes([len(part)]) + part
    return bytes([min_size]) + blocks + b"\x00"


def gif(w, h, frames, palette, transparent=None, loop=False):
    bits = max(1, (len(palette) - 1).bit_length())
    pal = b"".join(bytes(c) for c in palette) + b"\x00" * (3 * ((1 << bits) - len(palette)))
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80 | 0x70 | (bits - 1), 0, 0) + pal
    if loop:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for (fx, fy, fw, fh, pixels, interlaced, local) in frames:
        if transparent is not None:
            out += b"\x21\xf9\x04" + bytes([0x09]) + struct.pack("<H", 10) + bytes([transparent]) + b"\x00"
        flags = 0x40 if interlaced else 0
        lpal = b""
        if local:
            flags |= 0x80 | (bits - 1)
            lpal = b"".join(bytes(c) for c in reversed(palette)) + b"\x00" * (3 * ((1 << bits) - len(palette)))
        out += b"\x2c" + struct.pack("<HHHHB", fx, fy, fw, fh, flags) + lpal
        out += lzw_literal(pixels, max(2, bits))
    out += b"\x21\xfe\x05kova!\x00"  # a comment extension
    return out + b"\x3b"


# ---- BMP ----
def bmp(w, h, bpp, rows_fn, palette=None, top_down=False, bitfields=None):
    stride = ((w * bpp + 31) // 32) * 4
    rows = [rows_fn(y) for y in range(h)]
    if not top_down:
        rows = rows[::-1]
    pix = b"".join(r + b"\x00" * (stride - len(r)) for r in rows)
    pal = b"".join(bytes([b, g, r, 0]) for (r, g, b) in (palette or []))
    masks = b"".join(struct.pack("<I", m) for m in bitfields) if bitfields else b""
    off = 14 + 40 + len(masks) + len(pal)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, bpp, 3 if bitfields else 0,
                       len(pix), 2835, 2835, len(palette or []), 0)
    return b"BM" + struct.pack("<IHHI", off + len(pix), 0, 0, off) + info + masks + pal + pix


def bmp_v5(w, h):
    """A BITMAPV5HEADER (124 bytes) with 32-bit BI_BITFIELDS and alpha."""
    stride = w * 4
    rows = [b"".join(bytes([p[2], p[1], p[0], p[3]]) for p in RGBA[y * w:(y + 1) * w]) for y in range(h)][::-1]
    pix = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 124, w, h, 1, 32, 3, len(pix), 2835, 2835, 0, 0)
    header += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    header += b"BGRs" + b"\x00" * 36 + b"\x00" * 12 + struct.pack("<IIII", 4, 0, 0, 0)
    assert len(header) == 124
    off = 14 + len(header)
    return b"BM" + struct.pack("<IHHI", off + len(pix), 0, 0, off) + header + pix


def main():
    os.makedirs(OUT, exist_ok=True)
    write("rgb8.png", png(W, H, 8, 2, rgba_rows(W, H, 3), bpp=3))
    write("rgba8.png", png(W, H, 8, 6, rgba_rows(W, H, 4), bpp=4))
    write("rgba16.png", png(W, H, 16, 6, rgba_rows(W, H, 4, True), bpp=8))
    write("gray1.png", png(9, 2, 1, 0, [pack_bits([x & 1 for x in range(9)], 1)] * 2))
    write("graya8.png", png(W, H, 8, 4, [b"".join(bytes([x * 80, 200]) for x in range(W))] * H, bpp=2))
    plte = chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9]))
    trns = chunk(b"tRNS", bytes([255, 128, 0]))
    write("palette4.png", png(5, 2, 4, 3, [pack_bits([x % 4 for x in range(5)], 4)] * 2, extra=plte + trns))
    write("gray_trns.png", png(W, H, 8, 0, [bytes([0, 128, 255])] * H, extra=chunk(b"tRNS", b"\x00\x80") +
                               chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"tEXt", b"k\x00kova")))
    write("interlaced.png", adam7(9, 9, 3))

    palette = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    idx = [i % 4 for i in range(W * H)]
    write("plain.gif", gif(W, H, [(0, 0, W, H, idx, False, False)], palette))
    write("transparent_interlaced.gif", gif(4, 9, [(0, 0, 4, 9, [i % 4 for i in range(36)], True, False)],
                                             palette, transparent=2))
    write("frames.gif", gif(6, 5, [(1, 1, 3, 2, idx, False, True), (0, 0, 2, 2, [1, 2, 3, 0], False, False)],
                            palette, loop=True))
    big = [(i * 7 % 256, i * 13 % 256, i * 29 % 256) for i in range(256)]
    write("palette256.gif", gif(20, 20, [(0, 0, 20, 20, [i % 256 for i in range(400)], False, False)], big))

    def rgb_row(y, order=(2, 1, 0)):
        return b"".join(bytes(RGBA[(y * W + x) % 6][i] for i in order) for x in range(W))
    write("rgb24.bmp", bmp(W, H, 24, rgb_row))
    write("rgb24_topdown.bmp", bmp(W, H, 24, rgb_row, top_down=True))
    write("bgra32.bmp", bmp(W, H, 32, lambda y: b"".join(bytes([p[2], p[1], p[0], p[3]]) for p in RGBA[y * W:(y + 1) * W])))
    write("bitfields16.bmp", bmp(W, H, 16, lambda y: b"".join(struct.pack("<H", (x * 9 + y * 700) & 0xFFFF)
                                                              for x in range(W)), bitfields=(0xF800, 0x07E0, 0x001F)))
    write("rgb555.bmp", bmp(W, H, 16, lambda y: b"".join(struct.pack("<H", (x * 1000 + y) & 0x7FFF) for x in range(W))))
    write("pal8.bmp", bmp(W, H, 8, lambda y: bytes([(y + x) % 3 for x in range(W)]), palette=palette[:3]))
    write("pal4.bmp", bmp(5, H, 4, lambda y: pack_bits([x % 4 for x in range(5)], 4), palette=palette))
    write("mono.bmp", bmp(10, H, 1, lambda y: pack_bits([(x + y) & 1 for x in range(10)], 1),
                          palette=[(0, 0, 0), (255, 255, 255)]))
    write("v5_alpha.bmp", bmp_v5(W, H))


if __name__ == "__main__":
    main()
