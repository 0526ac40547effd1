#!/usr/bin/env python3
"""Draws the window icon, launcher/shell/icon.png: the page's logo (four pointed petals in a cross on a
96 x 96 grid, see src/lib/Logo.svelte) in the accent colour on a transparent ground. Run it again when the
logo changes; the build embeds the PNG as it is."""
import math
import struct
import sys
import zlib

SIZE = 128
ACCENT = (0xE6, 0x4C, 0x73)
SAMPLES = 4


def cubic(p0, p1, p2, p3, steps=24):
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        yield tuple(u**3 * a + 3 * u * u * t * b + 3 * u * t * t * c + t**3 * d
                    for a, b, c, d in zip(p0, p1, p2, p3))


def petal(turn):
    # M48 8 C58 18 58 34 48 44 C38 34 38 18 48 8 Z
    points = [(48, 8)]
    points += cubic((48, 8), (58, 18), (58, 34), (48, 44))
    points += cubic((48, 44), (38, 34), (38, 18), (48, 8))
    a = math.radians(turn)
    return [(48 + (x - 48) * math.cos(a) - (y - 48) * math.sin(a),
             48 + (x - 48) * math.sin(a) + (y - 48) * math.cos(a)) for x, y in points]


def inside(poly, x, y):
    hit = False
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def main(out):
    petals = [petal(t) for t in (0, 90, 180, 270)]
    scale = 96 / SIZE
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    covered += any(inside(p, x, y) for p in petals)
            row += bytes(ACCENT) + bytes([round(255 * covered / SAMPLES**2)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
    with open(out, 'wb') as f:
        f.write(png)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'launcher/shell/icon.png')
