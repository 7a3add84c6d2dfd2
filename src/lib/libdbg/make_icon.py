"""Draws the web console's icon, a 32x32 PNG: a dark rounded square with a
light "K" and a green prompt bar. Usage: make_icon.py OUT.png"""

import struct
import sys
import zlib

SIZE = 32
BACK = (0x24, 0x32, 0x3F, 0xFF)
FORE = (0xE8, 0xEE, 0xF2, 0xFF)
BAR = (0x4C, 0xC2, 0x6A, 0xFF)
CLEAR = (0, 0, 0, 0)


def pixel(x, y):
    r = 6  # corner radius
    for cx, cy in ((r, r), (SIZE - 1 - r, r), (r, SIZE - 1 - r), (SIZE - 1 - r, SIZE - 1 - r)):
        if (x < r or x > SIZE - 1 - r) and (y < r or y > SIZE - 1 - r):
            if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
                return CLEAR
    if 8 <= x <= 11 and 5 <= y <= 22:
        return FORE  # the stem of the K
    if 5 <= y <= 22:
        mid = 13.5
        d = abs(y - mid)  # the two arms meet at the middle of the stem
        arm = 12 + d * 0.85
        if arm <= x <= arm + 3.5:
            return FORE
    if 24 <= y <= 26 and 8 <= x <= 23:
        return BAR
    return BACK


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = b"".join(b"\0" + bytes(c for x in range(SIZE) for c in pixel(x, y)) for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(png())
