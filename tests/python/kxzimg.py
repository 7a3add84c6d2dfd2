#!/usr/bin/python3
"""kxz compressed images, written and checked from the documented layout.

A 64-byte header ("KXZ0" little-endian or "KXZ1" big-endian fields: major,
minor (u16), pack type, block length B, sector size, reserved, logical
length (u64), index interval I, reserved, trailer offset (u64), 16-byte
guid), then one record per block from offset 64 (u32 L, L packed bytes,
zero fill to a multiple of 4, u32 L again), then optionally the index
trailer (u32 T | 1 << 31, T / 8 u64 record offsets, the word again). Index
entry k is the file offset of the record at logical (k + 1) * S, where S =
B * (I // B). A side file "<image>_off" holds the guid and the entries while
an image is being written.

Pack type 0 stores blocks as they are, 1 as LZ4 blocks (python3-lz4).

  kxzimg.py write SRC IMAGE B [--big] [--none] [--interval I] [--open]
  kxzimg.py check IMAGE [SHA256]   walks and checks everything, decoding
                                   each block alone; prints "ok <sha256>"
"""

import hashlib
import os
import struct
import sys

import lz4.block

END = 1 << 31


class KxzError(Exception):
    pass


def pack(data, pack_type):
    if pack_type == 0:
        return bytes(data)
    return lz4.block.compress(bytes(data), mode="fast", acceleration=17, store_size=False)


def unpack(zdata, pack_type, size):
    if pack_type == 0:
        return bytes(zdata)
    return lz4.block.decompress(bytes(zdata), uncompressed_size=size)


def step(block_len, interval):
    interval = interval or 0x8000000
    return block_len * (interval // block_len) if block_len else 0


def header(endian, pack_type, block_len, file_len, off_cache=0, interval=0x8000000, sector=512,
           guid=b"G" * 16, major=1, minor=0):
    magic = b"KXZ1" if endian == ">" else b"KXZ0"
    return magic + struct.pack(endian + "HHIIIIQIIQ", major, minor, pack_type, block_len, sector, 0, file_len,
                               interval, 0, off_cache) + guid


def record(zdata, endian="<"):
    n = len(zdata)
    return struct.pack(endian + "I", n) + zdata + bytes(-n % 4) + struct.pack(endian + "I", n)


def trailer(entries, endian="<"):
    t = 8 * len(entries)
    w = struct.pack(endian + "I", t | END)
    return w + b"".join(struct.pack(endian + "Q", e) for e in entries) + w


def build(data, block_len, endian="<", pack_type=1, interval=0x8000000, finish=True, guid=b"G" * 16):
    """The image bytes and the side file's bytes (None when finished)."""
    s = step(block_len, interval)
    body = bytearray()
    entries = []
    for off in range(0, len(data), block_len):
        if s and off and off % s == 0:
            entries.append(64 + len(body))
        body += record(pack(data[off:off + block_len], pack_type), endian)
    off_cache = 64 + len(body) if finish and entries else 0
    img = header(endian, pack_type, block_len, len(data), off_cache, interval, guid=guid) + bytes(body)
    if finish:
        return img + (trailer(entries, endian) if entries else b""), None
    return img, guid + b"".join(struct.pack(endian + "Q", e) for e in entries)


def write(path, data, block_len, **kw):
    img, side = build(data, block_len, **kw)
    with open(path, "wb") as f:
        f.write(img)
    if side is not None:
        with open(path + "_off", "wb") as f:
            f.write(side)
    elif os.path.exists(path + "_off"):
        os.remove(path + "_off")


def read(path, side_path=None):
    """The logical bytes of an image after checking every record, the trailer
    and the side file (when there is one) against each other."""
    with open(path, "rb") as f:
        img = f.read()
    if len(img) < 64:
        raise KxzError("short header")
    if img[:4] == b"KXZ0":
        e = "<"
    elif img[:4] == b"KXZ1":
        e = ">"
    else:
        raise KxzError("bad magic")
    _, _, pack_type, b, _, _, file_len, interval, _, off_cache = struct.unpack(e + "HHIIIIQIIQ", img[4:48])
    guid = img[48:64]
    if not 1 <= b <= 0x40000000:
        raise KxzError("block_len %d" % b)
    end = off_cache if off_cache else len(img)
    s = step(b, interval)
    at, logical, out, offsets = 64, 0, bytearray(), {}
    while logical < file_len:
        if at + 4 > end:
            raise KxzError("records end at %d, logical %d of %d" % (at, logical, file_len))
        (n,) = struct.unpack(e + "I", img[at:at + 4])
        if n == 0 or n & END or n > 2 * b:
            raise KxzError("record at %d: L=%#x" % (at, n))
        size = ((n + 3) & ~3) + 8
        if at + size > end:
            raise KxzError("record at %d runs past %d" % (at, end))
        fill = img[at + 4 + n:at + size - 4]
        if any(fill):
            raise KxzError("record at %d: fill not zero" % at)
        (n2,) = struct.unpack(e + "I", img[at + size - 4:at + size])
        if n2 != n:
            raise KxzError("record at %d: repeated L %d != %d" % (at, n2, n))
        want = min(b, file_len - logical)
        block = unpack(img[at + 4:at + 4 + n], pack_type, want)
        if len(block) != want:
            raise KxzError("record at %d decodes to %d, not %d" % (at, len(block), want))
        offsets[logical] = at
        out += block
        logical += want
        at += size
    if at != end:
        raise KxzError("%d bytes after the last record" % (end - at))
    expected = [offsets[k] for k in sorted(offsets) if s and k and k % s == 0]
    if off_cache:
        w0, w1 = img[off_cache:off_cache + 4], img[-4:]
        if w0 != w1:
            raise KxzError("trailer words differ")
        (t,) = struct.unpack(e + "I", w0)
        if not t & END or len(img) - off_cache - 8 != t & ~END:
            raise KxzError("trailer length")
        t &= ~END
        got = list(struct.unpack(e + "%dQ" % (t // 8), img[off_cache + 4:off_cache + 4 + t]))
        if got != expected:
            raise KxzError("trailer entries %s != records %s" % (got[:8], expected[:8]))
    side_path = side_path or path + "_off"
    if os.path.exists(side_path):
        with open(side_path, "rb") as f:
            side = f.read()
        if len(side) < 16 or len(side) % 8 or side[:16] != guid:
            raise KxzError("side file malformed")
        got = list(struct.unpack(e + "%dQ" % ((len(side) - 16) // 8), side[16:]))
        if got != expected[:len(got)] or (not off_cache and len(got) != len(expected)):
            raise KxzError("side file entries %s != records %s" % (got[:8], expected[:8]))
    return bytes(out)


def main(argv):
    if len(argv) >= 4 and argv[0] == "write":
        opts = argv[4:]
        kw = {"endian": ">" if "--big" in opts else "<", "pack_type": 0 if "--none" in opts else 1,
              "finish": "--open" not in opts}
        if "--interval" in opts:
            kw["interval"] = int(opts[opts.index("--interval") + 1], 0)
        with open(argv[1], "rb") as f:
            write(argv[2], f.read(), int(argv[3], 0), **kw)
        return 0
    if len(argv) in (2, 3) and argv[0] == "check":
        try:
            digest = hashlib.sha256(read(argv[1])).hexdigest()
        except (KxzError, lz4.block.LZ4BlockError, struct.error) as err:
            print("bad %s" % err)
            return 1
        if len(argv) == 3 and digest != argv[2]:
            print("bad sha256 %s" % digest)
            return 1
        print("ok %s" % digest)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
