"""Writes partition-table images by hand, for the readers' edge cases and
for tables no tool would write.

usage: craft.py KIND PATH
"""
import struct
import sys

SECTOR = 512  # 4096 for the kinds ending in "-4k"


def image(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def put(path, off, data):
    with open(path, "r+b") as f:
        f.seek(off)
        f.write(data)


def mbr_entry(boot, ptype, lba, count):
    return struct.pack("<B3sB3sII", boot, b"\0\0\0", ptype, b"\0\0\0", lba, count)


def mbr(path, sector, entries):
    table = b"".join(entries) + b"\0" * (16 * (4 - len(entries)))
    put(path, sector * SECTOR + 446, table + b"\x55\xaa")


def gpt(path, esize, count, scale=1, entries=()):
    """Protective MBR, header at logical block 1, array at block 2; a logical
    block is scale device sectors."""
    block = SECTOR * scale
    mbr(path, 0, [mbr_entry(0, 0xEE, 1, 0xFFFFFFFF)])
    header = b"EFI PART" + b"\0" * 64 + struct.pack("<QII", 2, count, esize)
    put(path, block, header)
    for i, (first, last, name) in enumerate(entries):
        e = bytes([i + 1] * 16) + bytes([0x40 + i] * 16) + struct.pack("<QQQ", first, last, 0)
        e += name.encode("utf-16-le").ljust(72, b"\0")
        put(path, 2 * block + i * esize, e.ljust(esize, b"\0"))


def amiga_block(tag, longs):
    words = [0] * 128
    words[0] = struct.unpack(">I", tag)[0]
    words[1] = 64
    for k, v in longs.items():
        words[k] = v
    words[2] = (-sum(words[:64])) & 0xFFFFFFFF
    return struct.pack(">128I", *words)


def amiga_cycle(path):
    image(path, 1 << 20)
    put(path, 0, amiga_block(b"RDSK", {7: 1}))
    part = {35: 1, 37: 16, 41: 10, 42: 19}
    put(path, 1 * SECTOR, amiga_block(b"PART", {**part, 4: 2}))
    put(path, 2 * SECTOR, amiga_block(b"PART", {**part, 4: 1, 41: 20, 42: 29}))


def ebr_self(path):
    image(path, 1 << 20)
    mbr(path, 0, [mbr_entry(0, 0x05, 100, 200)])
    mbr(path, 100, [mbr_entry(0, 0x83, 1, 10), mbr_entry(0, 0x05, 0, 10)])


def ebr_pair(path):
    image(path, 1 << 20)
    mbr(path, 0, [mbr_entry(0, 0x05, 100, 400)])
    mbr(path, 100, [mbr_entry(0, 0x83, 1, 10), mbr_entry(0, 0x05, 100, 10)])
    mbr(path, 200, [mbr_entry(0, 0x83, 1, 20), mbr_entry(0, 0x05, 0, 10)])


def ebr_chain(path):
    image(path, 8000 * SECTOR)
    mbr(path, 0, [mbr_entry(0, 0x05, 1000, 6000)])
    mbr(path, 1000, [mbr_entry(0, 0x83, 63, 100), mbr_entry(0, 0x05, 5000, 200)])
    mbr(path, 6000, [mbr_entry(0, 0x82, 63, 50)])


def ebr_past_end(path):
    image(path, 1 << 20)
    mbr(path, 0, [mbr_entry(0, 0x0C, 8, 100), mbr_entry(0, 0x05, 1 << 30, 10)])


def mbr_fat32(path):
    image(path, 2 << 20)
    mbr(path, 0, [mbr_entry(0, 0x0B, 2048, 1000)])


KINDS = {
    "gpt-esize-0": lambda p: (image(p, 1 << 20), gpt(p, 0, 4, entries=[(34, 99, "a")])),
    "gpt-esize-100": lambda p: (image(p, 1 << 20), gpt(p, 100, 4, entries=[(34, 99, "a")])),
    "gpt-esize-8192": lambda p: (image(p, 1 << 20), gpt(p, 8192, 4, entries=[(34, 99, "a")])),
    "gpt-count-max": lambda p: (image(p, 4 << 20), gpt(p, 128, 0xFFFFFFFF, entries=[(40, 99, "a")])),
    "gpt-count-past-end": lambda p: (image(p, 1 << 20), gpt(p, 4096, 4096, entries=[(40, 99, "a")])),
    "gpt-scale8": lambda p: (image(p, 4 << 20), gpt(p, 128, 4, 8, [(6, 105, "Données"), (200, 299, "b")])),
    "amiga-cycle": amiga_cycle,
    "ebr-self": ebr_self,
    "ebr-pair": ebr_pair,
    "ebr-chain": ebr_chain,
    "ebr-past-end": ebr_past_end,
    "mbr-fat32": mbr_fat32,
}

KINDS["ebr-chain-4k"] = ebr_chain
if sys.argv[1].endswith("-4k"):
    SECTOR = 4096
KINDS[sys.argv[1]](sys.argv[2])
