#!/usr/bin/python3
"""A reference reader and writer of kxi write-cache files, written from the
file's documented layout with struct alone.

Layout: magic "KXI0" (little-endian fields) or "KXI1" (big-endian), major
u16, minor u16, sector size u32, block size u32, device size u64; then one
u64 per block of the device (the file offset of the block's copy, 0 for
none); then the copies, block size each.

Commands:
  image CACHE DEVICE OUT   writes the image the cache shows over the device
  check CACHE DEVICE       prints "blocks=<n> copies=<n> end=<first byte after the map>"
  make KIND DEVICE OUT     writes a cache of KIND for the device: "kxi0" and
                           "kxi1" (blocks 0 and 2 written with a pattern),
                           or a damaged one (see DAMAGED)
  damaged DEVICE DIR       writes DIR/<kind>.cache of every damaged kind
"""

import struct
import sys

BLOCK = 1 << 20
HEAD = 24


def parse(data):
    """(endian, sector, block, size, map) of a cache file's bytes."""
    magic = data[:4]
    if magic == b"KXI0":
        e = "<"
    elif magic == b"KXI1":
        e = ">"
    else:
        raise ValueError("magic %r" % magic)
    _major, _minor, sector, block, size = struct.unpack(e + "HHIIQ", data[4:HEAD])
    count = (size + block - 1) // block
    entries = list(struct.unpack(e + "%dQ" % count, data[HEAD:HEAD + 8 * count]))
    return e, sector, block, size, entries


def image(cache, device):
    """The bytes the cache shows: the device's, with every block that has a
    copy taken from the copy (cut at the device's size)."""
    _e, _sector, block, size, entries = parse(cache)
    out = bytearray(device[:size])
    for j, at in enumerate(entries):
        if at:
            n = min(block, size - j * block)
            out[j * block:j * block + n] = cache[at:at + n]
    return bytes(out)


def pattern(j, n):
    return bytes((j * 31 + i * 7 + 1) & 0xFF for i in range(256)) * (n // 256) + bytes(n % 256)


def build(size, blocks, endian="<", sector=512, block=BLOCK, magic=None, device=b""):
    """A cache for a device of size bytes whose blocks (index list) hold a
    copy: the device's bytes with a pattern over the block's first half."""
    count = (size + block - 1) // block
    head = (magic or (b"KXI0" if endian == "<" else b"KXI1")) + struct.pack(endian + "HHIIQ", 1, 0, sector, block, size)
    end = HEAD + 8 * count
    entries = [0] * count
    copies = b""
    for k, j in enumerate(blocks):
        entries[j] = end + k * block
        copy = bytearray(device[j * block:(j + 1) * block].ljust(block, b"\0"))
        copy[:block // 2] = pattern(j, block // 2)
        copies += bytes(copy)
    return head + struct.pack(endian + "%dQ" % count, *entries) + copies


def damaged(kind, size, device):
    """Caches the open must refuse, with the code it gives."""
    good = build(size, [1], device=device)
    count = (size + BLOCK - 1) // BLOCK
    end = HEAD + 8 * count

    def entry(value, j=0):
        return good[:HEAD + 8 * j] + struct.pack("<Q", value) + good[HEAD + 8 * j + 8:]

    rows = {
        "block-size-0": (build(size, [], block=BLOCK)[:12] + struct.pack("<I", 0) + good[16:end], -147),
        "sector-1000": (build(size, [], sector=1000), -147),
        "sector-8192": (build(size, [], sector=8192), -147),
        "sector-256": (build(size, [], sector=256), -147),
        "block-not-multiple": (build(size, [], sector=4096, block=BLOCK + 512), -147),
        "entry-misaligned": (entry(end + 512), -147),
        "entry-in-map": (entry(8), -147),
        "entry-past-end": (entry(end + 4 * BLOCK), -147),
        "entry-half-copy": (good[:-BLOCK // 2], -147),
        "short-head": (good[:20], -147),
        "short-map": (good[:HEAD + 4], -147),
        "bad-magic": (b"KXI2" + good[4:], -3),
        "size-mismatch": (build(size + 512, [1], device=device), -11),
    }
    return rows[kind]


DAMAGED = ["block-size-0", "sector-1000", "sector-8192", "sector-256", "block-not-multiple", "entry-misaligned",
           "entry-in-map", "entry-past-end", "entry-half-copy", "short-head", "short-map", "bad-magic",
           "size-mismatch"]


def main(argv):
    cmd = argv[1]
    if cmd == "image":
        with open(argv[2], "rb") as f:
            cache = f.read()
        with open(argv[3], "rb") as f:
            device = f.read()
        with open(argv[4], "wb") as f:
            f.write(image(cache, device))
    elif cmd == "check":
        with open(argv[2], "rb") as f:
            cache = f.read()
        _e, _s, block, size, entries = parse(cache)
        end = HEAD + 8 * len(entries)
        for at in entries:
            assert at == 0 or (at >= end and (at - end) % block == 0 and at + block <= len(cache)), at
        print("blocks=%d copies=%d end=%d" % (len(entries), sum(1 for a in entries if a), end))
    elif cmd == "damaged":
        with open(argv[2], "rb") as f:
            device = f.read()
        for kind in DAMAGED:
            with open("%s/%s.cache" % (argv[3], kind), "wb") as f:
                f.write(damaged(kind, len(device), device)[0])
    elif cmd == "make":
        kind, dev_path, out = argv[2], argv[3], argv[4]
        with open(dev_path, "rb") as f:
            device = f.read()
        if kind in ("kxi0", "kxi1"):
            data = build(len(device), [0, 2], endian="<" if kind == "kxi0" else ">", device=device)
        else:
            data = damaged(kind, len(device), device)[0]
        with open(out, "wb") as f:
            f.write(data)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
