#!/usr/bin/python3
"""An independent reference of RAID member images and md superblocks.

Written from Linux md's published layouts, not from the code under test:
  - RAID 0 striping, RAID 1 copies, RAID 10 (this system's block-by-block
    pairs for layout 0, md's near-2 by chunk for layout 0x102), JBOD;
  - RAID 4/5/6 placement as md's raid5_compute_sector gives it for the
    layouts 0-3 and the RAID 6 "_6" layouts 16-19;
  - P = XOR of the data chunks, Q = sum of g^k * D_k over GF(2^8) (0x11d,
    g = 2), k counted in md's syndrome order: from the member after Q
    (member 0 when Q is the last one) round the members, skipping P and Q;
  - md superblocks 0.90 and 1.x (fields, locations and checksums).

It runs as a peer: one command per line on standard input, one answer line
on standard output, then "@<n>" on a line of its own (n counts the commands).
  build DIR LEVEL LAYOUT N CHUNK MEMBER_BYTES META SEED
      writes DIR/set.img (random bytes from SEED) and DIR/m<i>.img; META is
      raw, 0.90, 1.0, 1.1, 1.2 or 1.2c (data from 1 MiB on). Answers "ok SET_BYTES".
  check DIR LEVEL LAYOUT N CHUNK MEMBER_BYTES META
      rebuilds the members from DIR/set.img and compares them with
      DIR/m<i>.img (the data areas). Answers "ok" or "diff m<i> OFFSET".
  members DIR LEVEL LAYOUT N CHUNK MEMBER_BYTES
      writes DIR/m<i>.img from DIR/set.img as they stand. Answers "ok".
  sb1 FILE
      the version-1.2 superblock of FILE as key=value words, "bad ..." when
      it fails its checks.
  quit
"""

import os
import random
import struct
import sys

MAGIC = 0xA92B4EFC
POLY = 0x11D


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= POLY
        b >>= 1
    return r


def gf_pow2(k):
    r = 1
    for _ in range(k):
        r = gf_mul(r, 2)
    return r


MUL = [bytes(gf_mul(x, c) for x in range(256)) for c in range(256)]


def xor(a, b):
    n = len(a)
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(n, "little")


# ---- placement ------------------------------------------------------------------


def parity_stripe(level, layout, n, stripe):
    """(P member, Q member or None, data members in the stripe's data order)."""
    if level == 4:
        return n - 1, None, list(range(n - 1))
    if level == 5:
        pd = {0: n - 1 - stripe % n, 1: stripe % n, 2: n - 1 - stripe % n, 3: stripe % n}[layout]
        if layout in (0, 1):
            data = [d if d < pd else d + 1 for d in range(n - 1)]
        else:
            data = [(pd + 1 + d) % n for d in range(n - 1)]
        return pd, None, data
    dd = n - 2
    if layout in (0, 1):
        pd = n - 1 - stripe % n if layout == 0 else stripe % n
        if pd == n - 1:
            return pd, 0, [d + 1 for d in range(dd)]
        return pd, pd + 1, [d if d < pd else d + 2 for d in range(dd)]
    if layout in (2, 3):
        pd = n - 1 - stripe % n if layout == 2 else stripe % n
        return pd, (pd + 1) % n, [(pd + 2 + d) % n for d in range(dd)]
    r6 = stripe % (n - 1)
    pd = n - 2 - r6 if layout in (16, 18) else r6
    if layout in (16, 17):
        data = [d if d < pd else d + 1 for d in range(dd)]
    else:
        data = [(pd + 1 + d) % (n - 1) for d in range(dd)]
    return pd, n - 1, data


def syndrome_powers(n, pd, qd):
    """md's syndrome order: the power of g each data member gets."""
    d0 = 0 if qd == n - 1 else qd + 1
    powers, k = {}, 0
    for i in range(n):
        m = (d0 + i) % n
        if m in (pd, qd):
            continue
        powers[m] = k
        k += 1
    return powers


def data_members(level, layout, n, chunk, member_bytes, image):
    """The data area of every member made from the set image."""
    out = [bytearray(member_bytes) for _ in range(n)]
    if level == 100:
        for i in range(n):
            out[i][:] = image[i * member_bytes:(i + 1) * member_bytes]
    elif level == 1:
        for i in range(n):
            out[i][:] = image[:member_bytes]
    elif level == 0:
        for v in range(len(image) // chunk):
            row = v // n
            out[v % n][row * chunk:(row + 1) * chunk] = image[v * chunk:(v + 1) * chunk]
    elif level == 10 and layout == 0x102:
        p = n // 2
        for v in range(len(image) // chunk):
            m, row = 2 * (v % p), v // p
            for j in (m, m + 1):
                out[j][row * chunk:(row + 1) * chunk] = image[v * chunk:(v + 1) * chunk]
    elif level == 10:
        p = n // 2
        for b in range(len(image) // 512):
            m, mb = 2 * (b % p), b // p
            for j in (m, m + 1):
                out[j][mb * 512:(mb + 1) * 512] = image[b * 512:(b + 1) * 512]
    else:
        dd = n - (2 if level == 6 else 1)
        for s in range(member_bytes // chunk):
            pd, qd, data = parity_stripe(level, layout, n, s)
            at = slice(s * chunk, (s + 1) * chunk)
            p = bytes(chunk)
            q = bytes(chunk)
            powers = syndrome_powers(n, pd, qd) if qd is not None else {}
            for d in range(dd):
                blk = image[(s * dd + d) * chunk:(s * dd + d + 1) * chunk]
                out[data[d]][at] = blk
                p = xor(p, blk)
                if qd is not None:
                    q = xor(q, blk.translate(MUL[gf_pow2(powers[data[d]])]))
            out[pd][at] = p
            if qd is not None:
                out[qd][at] = q
    return out


def set_bytes(level, n, member_bytes):
    return member_bytes * {100: n, 0: n, 1: 1, 10: n // 2, 4: n - 1, 5: n - 1, 6: n - 2}[level]


# ---- md superblocks ---------------------------------------------------------------


def sb1_csum(sb):
    max_dev = struct.unpack_from("<I", sb, 220)[0]
    size = 256 + 2 * max_dev
    buf = bytearray(sb[:size])
    buf[216:220] = bytes(4)
    total = sum(struct.unpack_from("<%dI" % (size // 4), buf))
    if size % 4 == 2:
        total += struct.unpack_from("<H", buf, size - 2)[0]
    return ((total & 0xFFFFFFFF) + (total >> 32)) & 0xFFFFFFFF


def sb90_csum(sb):
    buf = bytearray(sb[:4096])
    buf[152:156] = bytes(4)
    total = sum(struct.unpack_from("<1024I", buf))
    return ((total & 0xFFFFFFFF) + (total >> 32)) & 0xFFFFFFFF


def md_level(level):
    return -1 if level == 100 else level


def make_sb1(level, layout, n, chunk, size_blocks, data_offset, data_size, super_offset, role, uuid, name):
    sb = bytearray(4096)
    struct.pack_into("<IIII", sb, 0, MAGIC, 1, 0, 0)
    sb[16:32] = uuid
    sb[32:64] = name.encode().ljust(32, b"\0")
    struct.pack_into("<QiIQII", sb, 64, 1700000000, md_level(level), layout, size_blocks, chunk // 512, n)
    struct.pack_into("<QQQQ", sb, 128, data_offset, data_size, super_offset, 0)
    struct.pack_into("<II", sb, 160, role, 0)
    sb[168:184] = bytes((role * 17 + i) & 0xFF for i in range(16))
    struct.pack_into("<QQQ", sb, 192, 1700000000, 1, 0xFFFFFFFFFFFFFFFF)
    struct.pack_into("<I", sb, 220, n)
    for j in range(n):
        struct.pack_into("<H", sb, 256 + 2 * j, j)
    struct.pack_into("<I", sb, 216, sb1_csum(sb))
    return bytes(sb)


def make_sb90(level, layout, n, chunk, size_kib, role, uuid):
    sb = bytearray(4096)
    u = struct.unpack("<4I", uuid)
    # Generic constant part: magic, version 0.90.0, set uuid word 0, ctime,
    # level, size (KiB), nr_disks, raid_disks, md_minor, not_persistent,
    # set uuid words 1-3.
    struct.pack_into("<IIIIIIIiIIIIIIII", sb, 0, MAGIC, 0, 90, 0, 0, u[0], 1700000000, md_level(level), size_kib,
                     n, n, 0, 0, u[1], u[2], u[3])
    # Generic state part: utime, state (clean), active, working, failed,
    # spare disks, checksum (below), events.
    struct.pack_into("<IIIIIII", sb, 128, 1700000000, 1, n, n, 0, 0, 0)
    struct.pack_into("<II", sb, 156, 1, 0)
    struct.pack_into("<II", sb, 256, layout, chunk)
    for j in range(n):
        struct.pack_into("<5I", sb, 512 + 128 * j, j, 7, j, j, 6)
    struct.pack_into("<5I", sb, 3968, role, 7, role, role, 6)
    struct.pack_into("<I", sb, 152, sb90_csum(sb))
    return bytes(sb)


def md_member(meta, member_bytes):
    """(file size, data offset bytes, superblock offset bytes)."""
    if meta == "1.2":
        return member_bytes + 12 * 1024, 12 * 1024, 4096
    if meta == "1.2c":  # as mdadm_create lays a member out: data from 1 MiB on
        return member_bytes + (1 << 20), 1 << 20, 4096
    if meta == "1.1":
        return member_bytes + 8192, 8192, 0
    if meta == "1.0":
        size = member_bytes + 12 * 1024
        return size, 0, ((size // 512 - 16) & ~7) * 512
    if meta == "0.90":
        size = (member_bytes + 0xFFFF) // 0x10000 * 0x10000 + 0x20000
        return size, 0, (size & ~0xFFFF) - 0x10000
    return member_bytes, 0, None


def write_members(d, level, layout, n, chunk, member_bytes, meta, image):
    areas = data_members(level, layout, n, chunk, member_bytes, image)
    fsize, data_off, sb_off = md_member(meta, member_bytes)
    uuid = bytes(range(16))
    for i, area in enumerate(areas):
        buf = bytearray(fsize)
        buf[data_off:data_off + member_bytes] = area
        if meta == "0.90":
            buf[sb_off:sb_off + 4096] = make_sb90(level, layout, n, chunk, member_bytes // 1024, i, uuid)
        elif meta != "raw":
            blocks = member_bytes // 512
            buf[sb_off:sb_off + 4096] = make_sb1(level, layout, n, chunk, blocks, data_off // 512, blocks,
                                                 sb_off // 512, i, uuid, "ref:%s" % meta)
        with open(os.path.join(d, "m%d.img" % i), "wb") as f:
            f.write(buf)


def check_members(d, level, layout, n, chunk, member_bytes, meta):
    with open(os.path.join(d, "set.img"), "rb") as f:
        image = f.read()
    _, data_off, _ = md_member(meta, member_bytes)
    for i, area in enumerate(data_members(level, layout, n, chunk, member_bytes, image)):
        with open(os.path.join(d, "m%d.img" % i), "rb") as f:
            f.seek(data_off)
            got = f.read(member_bytes)
        if got != bytes(area):
            at = next(j for j in range(min(len(got), len(area))) if got[j] != area[j]) if len(got) == len(area) else -1
            return "diff m%d %d" % (i, at)
    return "ok"


def sb1_words(path):
    with open(path, "rb") as f:
        f.seek(4096)
        sb = f.read(4096)
    magic, major = struct.unpack_from("<II", sb, 0)
    if magic != MAGIC or major != 1:
        return "bad magic"
    if sb1_csum(sb) != struct.unpack_from("<I", sb, 216)[0]:
        return "bad csum"
    level, layout, size, chunk, raid_disks = struct.unpack_from("<iIQII", sb, 72)
    data_offset, data_size, super_offset = struct.unpack_from("<QQQ", sb, 128)
    dev_number = struct.unpack_from("<I", sb, 160)[0]
    max_dev = struct.unpack_from("<I", sb, 220)[0]
    pad3 = sb[224:256]
    role = struct.unpack_from("<H", sb, 256 + 2 * dev_number)[0]
    name = sb[32:64].rstrip(b"\0").decode()
    words = {
        "level": level, "layout": layout, "size": size, "chunk": chunk, "raid_disks": raid_disks,
        "data_offset": data_offset, "data_size": data_size, "super_offset": super_offset,
        "dev_number": dev_number, "role": role, "max_dev": max_dev, "pad3_zero": int(pad3 == bytes(32)),
        "uuid": sb[16:32].hex(), "name": name,
    }
    return " ".join("%s=%s" % kv for kv in words.items())


def run(w):
    cmd = w[0]
    if cmd == "sb1":
        return sb1_words(w[1])
    d, level, layout, n, chunk, member_bytes = w[1], int(w[2]), int(w[3], 0), int(w[4]), int(w[5]), int(w[6])
    if cmd == "build":
        meta, seed = w[7], int(w[8])
        image = random.Random(seed).randbytes(set_bytes(level, n, member_bytes))
        with open(os.path.join(d, "set.img"), "wb") as f:
            f.write(image)
        write_members(d, level, layout, n, chunk, member_bytes, meta, image)
        return "ok %d" % len(image)
    if cmd == "members":
        with open(os.path.join(d, "set.img"), "rb") as f:
            image = f.read()
        write_members(d, level, layout, n, chunk, member_bytes, "raw", image)
        return "ok"
    if cmd == "check":
        return check_members(d, level, layout, n, chunk, member_bytes, w[7])
    return "bad command"


def main():
    seq = 0
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "quit":
            break
        seq += 1
        try:
            text = run(w)
        except Exception as e:  # an answer for every line, whatever went wrong
            text = "error %s" % e
        # The answer, then its number alone on a line: the reader waits for it.
        print(text)
        print("@%d" % seq, flush=True)


if __name__ == "__main__":
    main()
