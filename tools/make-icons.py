#!/usr/bin/python3
"""Draws the panel's icon and background picture as PNG files (no dependencies)."""
import struct, sys, zlib, math, os

def png(path, size, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))

def icon(x, y, n):
    # Four lamps on a dark panel: two green, two grey.
    s = n / 48.0
    bg = (40, 52, 70, 255)
    if x < 2 * s or y < 2 * s or x >= n - 2 * s or y >= n - 2 * s:
        return (0, 0, 0, 0)
    for i, (cx, cy) in enumerate(((14, 14), (34, 14), (14, 34), (34, 34))):
        d = math.hypot(x + 0.5 - cx * s, y + 0.5 - cy * s)
        if d < 8 * s:
            return (0, 255, 0, 255) if i in (0, 3) else (128, 128, 128, 255)
        if d < 9 * s:
            return (0, 0, 0, 255)
    return bg

def background(x, y, n):
    # A small plug symbol.
    if 6 <= x <= 9 and 2 <= y <= 13:
        return (60, 60, 60, 255)
    if (4 <= x <= 5 or 10 <= x <= 11) and 1 <= y <= 5:
        return (200, 160, 0, 255)
    return (0, 0, 0, 0)

out = sys.argv[1] if len(sys.argv) > 1 else "data/icons"
os.makedirs(out, exist_ok=True)
for n in (16, 48, 256):
    png(os.path.join(out, f"dovrask-{n}.png"), n, icon)
png(os.path.join(out, "background.png"), 16, background)
