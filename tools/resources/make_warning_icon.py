#!/usr/bin/env python3
"""Draws the program's warning icon and writes it as App/Resources/warning.png.

A yellow warning triangle with rounded corners, a black border and a black
exclamation mark, ringed by a thin grey edge, on a fully transparent
background: 56 x 55 pixels, RGBA, 8 bits per channel, not interlaced.

The shapes are described by signed distance functions (negative inside) and
every pixel is covered by the share of its area inside each shape, which
anti-aliases all edges.  Only the standard library is used (zlib, struct).

Usage: make_warning_icon.py [--check] [output file]
With --check nothing is written; the exit status tells whether the file holds
the pixels this script draws (compared after decompression, so a different
zlib build does not count as a difference).
"""

import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 56, 55

YELLOW = (0xE1, 0xD0, 0x40)
BLACK = (0x00, 0x00, 0x00)
GREY = (0x8C, 0x8C, 0x8C)

# The triangle's corners before rounding, in pixels (y grows downwards).
APEX = (28.0, 2.2)
BASE_LEFT = (1.6, 51.6)
BASE_RIGHT = (54.4, 51.6)
CORNER_RADIUS = 3.2
BORDER = 3.0      # black border, inside the outline
GREY_EDGE = 1.1   # grey edge, outside the outline

# The exclamation mark: a bar narrowing downwards, and a round dot.
BAR_TOP, BAR_BOTTOM = 19.0, 36.0
BAR_TOP_HALF_WIDTH, BAR_BOTTOM_HALF_WIDTH = 3.0, 1.9
DOT_CENTRE, DOT_RADIUS = (28.0, 43.2), 3.0

SUBSAMPLES = 8  # per axis, for the coverage of each pixel


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1]


def segment_distance(p, a, b):
    pa, ba = sub(p, a), sub(b, a)
    h = max(0.0, min(1.0, dot(pa, ba) / dot(ba, ba)))
    return math.hypot(pa[0] - ba[0] * h, pa[1] - ba[1] * h)


def polygon_distance(p, corners):
    """Signed distance to a convex polygon (negative inside), corners in either order."""
    inside = True
    distance = float("inf")
    count = len(corners)
    sign = None
    for i in range(count):
        a, b = corners[i], corners[(i + 1) % count]
        distance = min(distance, segment_distance(p, a, b))
        cross = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
        side = cross >= 0
        if sign is None:
            sign = side
        elif side != sign:
            inside = False
    return -distance if inside else distance


def inset_triangle(corners, amount):
    """The triangle whose edges lie amount further inside (scaled about the incentre)."""
    (ax, ay), (bx, by), (cx, cy) = corners
    la = math.hypot(bx - cx, by - cy)
    lb = math.hypot(ax - cx, ay - cy)
    lc = math.hypot(ax - bx, ay - by)
    perimeter = la + lb + lc
    ix = (la * ax + lb * bx + lc * cx) / perimeter
    iy = (la * ay + lb * by + lc * cy) / perimeter
    area = abs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay)) / 2.0
    inradius = 2.0 * area / perimeter
    scale = (inradius - amount) / inradius
    return [(ix + (x - ix) * scale, iy + (y - iy) * scale) for x, y in corners]


ROUNDED_CORE = inset_triangle([APEX, BASE_LEFT, BASE_RIGHT], CORNER_RADIUS)


def triangle(p):
    return polygon_distance(p, ROUNDED_CORE) - CORNER_RADIUS


def exclamation_mark(p):
    """Distance-like measure, negative inside: a bar with round ends that narrows
    downwards, and a round dot below it."""
    x, y = p
    cx = DOT_CENTRE[0]
    t = max(0.0, min(1.0, (y - BAR_TOP) / (BAR_BOTTOM - BAR_TOP)))
    half = BAR_TOP_HALF_WIDTH + (BAR_BOTTOM_HALF_WIDTH - BAR_TOP_HALF_WIDTH) * t
    bar = segment_distance(p, (cx, BAR_TOP), (cx, BAR_BOTTOM)) - half
    spot = math.hypot(x - cx, y - DOT_CENTRE[1]) - DOT_RADIUS
    return min(bar, spot)


def coverage(shape_inside):
    """Fraction of the pixel's subsamples for which shape_inside(point) holds."""
    def cover(px, py):
        hits = 0
        for sy in range(SUBSAMPLES):
            for sx in range(SUBSAMPLES):
                if shape_inside(px + (sx + 0.5) / SUBSAMPLES, py + (sy + 0.5) / SUBSAMPLES):
                    hits += 1
        return hits / (SUBSAMPLES * SUBSAMPLES)
    return cover


outer = coverage(lambda x, y: triangle((x, y)) <= GREY_EDGE)
outline = coverage(lambda x, y: triangle((x, y)) <= 0.0)
face = coverage(lambda x, y: triangle((x, y)) <= -BORDER)
mark = coverage(lambda x, y: exclamation_mark((x, y)) <= 0.0)


def mix(a, b, amount):
    return tuple(a[i] + (b[i] - a[i]) * amount for i in range(3))


def pixel(x, y):
    alpha = outer(x, y)
    if alpha == 0.0:
        return (0, 0, 0, 0)
    colour = mix(GREY, BLACK, outline(x, y))
    colour = mix(colour, YELLOW, face(x, y))
    colour = mix(colour, BLACK, mark(x, y))
    return tuple(int(round(c)) for c in colour) + (int(round(alpha * 255)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8 bits, RGBA, no interlace
    raw = b"".join(b"\x00" + bytes(row) for row in rows)             # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw():
    rows = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            row.extend(pixel(x, y))
        rows.append(row)
    return rows


def pixels_of(data):
    """The header and the filtered rows of a PNG written by png()."""
    pos, header, idat = 8, b"", b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return header, zlib.decompress(idat)


def main():
    args = sys.argv[1:]
    check_only = "--check" in args
    args = [a for a in args if a != "--check"]
    here = os.path.dirname(os.path.abspath(__file__))
    path = args[0] if args else os.path.join(here, "..", "..", "App", "Resources", "warning.png")
    data = png(WIDTH, HEIGHT, draw())

    if check_only:
        try:
            with open(path, "rb") as f:
                same = pixels_of(f.read()) == pixels_of(data)
        except (OSError, zlib.error):
            same = False
        print("%s: %s" % (path, "up to date" if same else "differs"))
        return 0 if same else 1

    with open(path, "wb") as f:
        f.write(data)
    print("%s: %d x %d, %d bytes" % (path, WIDTH, HEIGHT, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
