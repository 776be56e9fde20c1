#!/usr/bin/env python3
"""Draws the QMR product mark and writes the package icons and the settings page's icon.

The mark is a white "Q" (a ring with a slanted tail) on a deep-blue square. Every pixel is
fully opaque. Run it by hand after changing the drawing; its outputs are committed:

    python3 tools/make_icons.py            # writes config/icons/* and web/app-icon.png

Only the Python standard library is used: PNG is written with zlib and struct, and the ICNS
and ICO containers hold PNG payloads.
"""

import math
import pathlib
import struct
import sys
import zlib

BACKGROUND = (0x23, 0x31, 0x7A)
FOREGROUND = (0xFF, 0xFF, 0xFF)
SUPERSAMPLE = 4  # samples per pixel along each axis, for smooth edges


def _in_mark(x, y):
    """Whether the point (x, y) of the unit square lies on the mark."""
    cx, cy = 0.48, 0.47
    dist = math.hypot(x - cx, y - cy)
    if 0.19 <= dist <= 0.31:
        return True
    # The tail: a thick segment leaving the ring towards the lower right.
    ax, ay, bx, by = 0.56, 0.58, 0.80, 0.82
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= 0.055


def render(size):
    """The mark as size x size RGBA rows (bytes, 4 per pixel, alpha always 255)."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray()
        for px in range(size):
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    if _in_mark((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size):
                        hits += 1
            cover = hits / (n * n)
            for fg, bg in zip(FOREGROUND, BACKGROUND):
                row.append(round(bg + (fg - bg) * cover))
            row.append(255)
        rows.append(bytes(row))
    return rows


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows, size):
    """An 8-bit RGBA, non-interlaced PNG of the rows (filter type 0 on every row)."""
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) +
            _chunk(b"IDAT", zlib.compress(raw, 9)) + _chunk(b"IEND", b""))


def encode_icns(pngs):
    """An ICNS container of PNG entries; pngs maps size to PNG bytes."""
    kinds = {32: b"icp5", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(pngs[s])) + pngs[s] for s in sorted(kinds))
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def encode_ico(pngs):
    """An ICO container of PNG entries; pngs maps size to PNG bytes."""
    sizes = sorted(pngs)
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = len(header) + 16 * len(sizes)
    entries, payloads = b"", b""
    for s in sizes:
        dim = 0 if s >= 256 else s  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(pngs[s]), offset)
        payloads += pngs[s]
        offset += len(pngs[s])
    return header + entries + payloads


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    icons = root / "config" / "icons"
    icons.mkdir(parents=True, exist_ok=True)
    pngs = {s: encode_png(render(s), s) for s in (16, 32, 48, 128, 256)}
    (icons / "32x32.png").write_bytes(pngs[32])
    (icons / "128x128.png").write_bytes(pngs[128])
    (icons / "128x128@2x.png").write_bytes(pngs[256])
    (icons / "icon.icns").write_bytes(encode_icns(pngs))
    (icons / "icon.ico").write_bytes(encode_ico({s: pngs[s] for s in (16, 32, 48, 256)}))
    (root / "web" / "app-icon.png").write_bytes(pngs[128])
    return 0


if __name__ == "__main__":
    sys.exit(main())
