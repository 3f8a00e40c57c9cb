#!/usr/bin/python3
"""Draws the panel's icon (PNG at every installed size, and SVG) and its
background picture, with no dependencies:

    tools/make-icons.py [OUTPUT-DIR]        (default data/icons)

The icon is one list of shapes; the PNG sizes are rasterised from it and the
SVG is written from it, so they cannot drift apart."""
import math, os, struct, sys, zlib

SIZES = (16, 32, 48, 64, 128, 256)
GRID = 48  # the drawing's own units; the SVG's viewBox

PANEL = (40, 52, 70)
RING = (0, 0, 0)
ON = (0, 255, 0)
OFF = (128, 128, 128)

# Four lamps on a dark panel: two green, two grey. Later shapes paint over
# earlier ones.
DRAWING = [("rect", 2, 2, 46, 46, PANEL)]
for (cx, cy), colour in zip(((14, 14), (34, 14), (14, 34), (34, 34)), (ON, OFF, OFF, ON)):
    DRAWING += [("circle", cx, cy, 9, RING), ("circle", cx, cy, 8, colour)]


def inside(shape, x, y):
    if shape[0] == "rect":
        _, x0, y0, x1, y1, _ = shape
        return x0 <= x < x1 and y0 <= y < y1
    _, cx, cy, r, _ = shape
    return math.hypot(x - cx, y - cy) < r


# Samples per pixel along each axis: enough for smooth edges at 16 px.
SAMPLES = 4


def icon_pixel(x, y, n):
    scale = GRID / n
    red = green = blue = covered = 0
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            gx = (x + (i + 0.5) / SAMPLES) * scale
            gy = (y + (j + 0.5) / SAMPLES) * scale
            for shape in reversed(DRAWING):
                if inside(shape, gx, gy):
                    r, g, b = shape[-1]
                    red += r; green += g; blue += b; covered += 1
                    break
    if not covered:
        return (0, 0, 0, 0)
    return (round(red / covered), round(green / covered), round(blue / covered),
            round(255 * covered / SAMPLES ** 2))


def svg():
    def colour(c):
        return "#%02x%02x%02x" % c
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{GRID}" height="{GRID}" viewBox="0 0 {GRID} {GRID}">']
    for shape in DRAWING:
        if shape[0] == "rect":
            _, x0, y0, x1, y1, c = shape
            lines.append(f'  <rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" fill="{colour(c)}"/>')
        else:
            _, cx, cy, r, c = shape
            lines.append(f'  <circle cx="{cx}" cy="{cy}" r="{r}" fill="{colour(c)}"/>')
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def background(x, y, n):
    # A small plug symbol.
    if 6 <= x <= 9 and 2 <= y <= 13:
        return (60, 60, 60, 255)
    if (4 <= x <= 5 or 10 <= x <= 11) and 1 <= y <= 5:
        return (200, 160, 0, 255)
    return (0, 0, 0, 0)


def png(path, size, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


out = sys.argv[1] if len(sys.argv) > 1 else "data/icons"
os.makedirs(out, exist_ok=True)
for n in SIZES:
    png(os.path.join(out, f"dovrask-{n}.png"), n, icon_pixel)
with open(os.path.join(out, "dovrask.svg"), "w", encoding="utf-8") as f:
    f.write(svg())
png(os.path.join(out, "background.png"), 16, background)
