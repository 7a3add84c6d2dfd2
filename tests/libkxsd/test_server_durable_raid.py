"""What a RAID set acknowledges stays written. Writes to RAID 5 and RAID 6
sets (members with md version-1.2 superblocks, named by a kxi description)
are answered only once every member write they need, parity included, has
returned: after a test server is killed with SIGKILL right after its last
answer, a fresh server reads back exactly the bytes written, from all the
members and with any one of them missing; the Python reference of member
images (tests/libraid/raid_ref.py) finds every stripe's parity right, and
mdadm --examine finds the superblocks valid and as they were. A member that
hits a full disk (sparse members on a small tmpfs) fails the write with a
clear error, the server lives on, and what it acknowledged before reads
back."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import kxdisk
from kxclient import BDEV, RO, RW
from kxserver import TestServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

MISSING = "raid://slot/missing"
CHUNK = 64 * 1024
LAYOUT = 2  # left-symmetric
SETS = [(5, 4), (6, 5)]  # (level, members): three data chunks a stripe both
STRIPE = 3 * CHUNK
PIECE = 1 << 20  # bytes per read request


def describe(directory, n, missing=-1):
    """A kxi description of the members m<i>.img of directory, member
    `missing` absent; its path."""
    rows = ["[base]", "type=raid_mdadm", "[raid_dlist]"]
    rows += ["%d=%s" % (i, MISSING if i == missing else "m%d.img" % i) for i in range(n)]
    path = os.path.join(directory, "set%d.kxi" % missing if missing >= 0 else "set.kxi")
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    return path


def examine(path):
    """The "name : value" lines of mdadm --examine on a member."""
    r = subprocess.run(["mdadm", "--examine", path], capture_output=True, text=True)
    if r.returncode != 0:
        return {"status": "mdadm --examine %s: %s" % (path, r.stderr.strip())}
    fields = {}
    for line in r.stdout.splitlines():
        name, sep, value = line.partition(" : ")
        if sep:
            fields[name.strip()] = value.strip()
    return fields


def sparse_members(directory, level, n, member_bytes):
    """Members that hold only their superblocks (version 1.2, data from 1 MiB
    on) in files of their full size: zeros, whose parity is zeros."""
    size, data_off, sb_off = raid_ref.md_member("1.2c", member_bytes)
    blocks = member_bytes // 512
    for i in range(n):
        sb = raid_ref.make_sb1(level, LAYOUT, n, CHUNK, blocks, data_off // 512, blocks, sb_off // 512, i,
                               bytes(range(16)), "full:%d" % level)
        with open(os.path.join(directory, "m%d.img" % i), "wb") as f:
            f.truncate(size)
            f.seek(sb_off)
            f.write(sb)


class DurableRaidTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_raid_"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def server(self):
        """A test server, stopped at the end: it must exit cleanly (no
        sanitizer report) unless the test killed it."""
        s = TestServer("-p", 1)
        self.addCleanup(lambda: self.assertTrue(s.close() == 0 or s.killed, "server exit status %s" % s.status))
        return s

    def login(self, server):
        c = server.login()
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def open(self, c, path, mode):
        r = c.open(path, mode | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        return r["fd"]

    def write(self, c, fd, off, data):
        r = c.write(fd, data, offset=off)
        self.assertEqual((r.errno, r["len"]), (0, len(data)), r.fields)

    def read(self, c, fd, off, size):
        out = bytearray()
        while len(out) < size:
            r, data = c.read(fd, min(PIECE, size - len(out)), offset=off + len(out))
            self.assertEqual(r.errno, 0, r.fields)
            self.assertTrue(data)
            out += data
        return bytes(out)

    def assert_reads_back(self, c, directory, n, want, ranges):
        """The set read from all its members and with each one missing gives
        want over ranges [(offset, length)]."""
        for missing in range(-1, n):
            with self.subTest(missing=missing):
                fd = self.open(c, describe(directory, n, missing), RO)
                for off, size in ranges:
                    got = self.read(c, fd, off, size)
                    self.assertTrue(got == want[off:off + size], "offset %d length %d differ" % (off, size))
                self.assertEqual(c.close_fd(fd).errno, 0)

    def test_acknowledged_writes_survive_a_kill(self):
        member_bytes = 1 << 20
        for level, n in SETS:
            with self.subTest(level=level):
                d = os.path.join(self.dir, "raid%d" % level)
                os.mkdir(d)
                rng = random.Random(level)
                image = bytearray(rng.randbytes(raid_ref.set_bytes(level, n, member_bytes)))
                raid_ref.write_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c", bytes(image))
                before = [examine(os.path.join(d, "m%d.img" % i)) for i in range(n)]
                # Small writes inside bands, across a stripe's end, off the
                # sectors, over several stripes (their transfers side by
                # side), the set's last bytes; reads between them, and a sync
                # (of every member) halfway.
                writes = [(4096, 4096), (CHUNK + 3 * 512, 4096), (STRIPE - 4096, 8192), (5 * CHUNK + 100, 1000),
                          (7 * CHUNK, 2 * STRIPE + 4096), (len(image) - 4096, 4096), (4096 + 512, 512)]
                server = self.server()
                c = self.login(server)
                fd = self.open(c, describe(d, n), RW)
                for k, (off, size) in enumerate(writes):
                    data = rng.randbytes(size)
                    self.write(c, fd, off, data)
                    image[off:off + size] = data
                    if k % 2:
                        self.assertTrue(self.read(c, fd, 0, STRIPE) == image[:STRIPE])
                    if k == 3:
                        self.assertEqual(c.fsync(fd).errno, 0)
                server.kill()
                c.close()

                fresh = self.server()
                self.assert_reads_back(self.login(fresh), d, n, image, [(0, len(image))])
                with open(os.path.join(d, "set.img"), "wb") as f:
                    f.write(image)
                self.assertEqual(raid_ref.check_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c"), "ok")
                for i in range(n):
                    after = examine(os.path.join(d, "m%d.img" % i))
                    self.assertEqual(after.get("State"), "clean", after)
                    self.assertTrue(after.get("Checksum", "").endswith("correct"), after)
                    for name in ("Events", "Update Time", "Array State", "Device Role"):
                        self.assertEqual(after.get(name), before[i].get(name), name)

    def test_full_disk_under_sparse_members(self):
        member_bytes = 6 << 20
        for level, n in SETS:
            with self.subTest(level=level), kxdisk.small_disk(self, "8m") as where:
                sparse_members(where, level, n, member_bytes)
                size = raid_ref.set_bytes(level, n, member_bytes)
                image = bytearray(size)
                rng = random.Random(level)
                server = self.server()
                c = self.login(server)
                fd = self.open(c, describe(where, n), RW)
                acked = [(4096, 4096), (CHUNK + 512, 8192), (STRIPE + 100, 3000)]  # stripes 0 and 1
                for off, length in acked:
                    data = rng.randbytes(length)
                    self.write(c, fd, off, data)
                    image[off:off + length] = data
                self.assertEqual(c.fsync(fd).errno, 0)
                filler = kxdisk.fill(where, leave=256 << 10)
                # Stripes 4 on: more than the disk has left.
                r = c.write(fd, rng.randbytes(4 << 20), offset=4 * STRIPE)
                self.assertEqual(r["len"], -1, r.fields)
                # The member's own error, or the short count it wrote.
                self.assertTrue((r.errno, r.errno_str) == (-152, "No space left on device") or
                                r.errno_str.startswith("partial write: "), r.fields)
                self.assertIsNone(server.proc.poll(), "the server died")
                # The same handle gives what it acknowledged, or refuses
                # (every member that missed a write is failed, and too many
                # may be left to rebuild from).
                for off, length in acked:
                    r, data = c.read(fd, length, offset=off)
                    self.assertTrue(r.errno < 0 and r.errno_str if r.errno else data == image[off:off + length],
                                    r.fields)
                self.assertEqual(c.close_fd(fd).errno, 0)
                os.unlink(filler)
                self.assert_reads_back(c, where, n, image, [(0, 2 * STRIPE)])


if __name__ == "__main__":
    unittest.main()
