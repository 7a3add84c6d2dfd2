"""A RAID member is known by the file its judged open holds, whatever its
path's spelling, and only the daemons can keep a set from one another.

A read-only open of a mirror whose description names member 0 with a query
after its path (a local file all the same, as the block layer opens it),
made before a writer that names the members plainly and lists member 0
absent, reads in the writer's own server what the writer acknowledged and
synced, never the member's old blocks; another server holding the set so
keeps the writer away (-114, naming the claim that holds it), and the
writer keeps the other server's query-spelled open away.

Another account that can read a member file takes read locks on it (POSIX
and open file description locks, on the whole file and on the bytes at
2^62): root's opens of the set, read-only and for writing, go on.

A confined user's set whose member path runs through a folder of her area
that the area's owner swaps (renameat2 RENAME_EXCHANGE, in a loop) with a
link to root's private folder never makes the server hold a file of that
folder: the member is known and claimed by the descriptor its judged open
made, never by its path looked up again.

A mirror of mirrors four descriptions deep opens and is written on a
session's thread, and every file of it holds what was written; a fifth
level is refused."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import kxdisk
from kxclient import BDEV, RO, RW
from kxserver import MANY_LOCKS_ENV, NOBODY, DeviceSessions, TestServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

MISSING = "raid://slot/missing"
CHUNK = 64 * 1024
PIECE = 1 << 20
QUERY = "?read_timeout=15"
HELD = "is held by a RAID set open for writing in another process"


def describe(directory, name, level, n, meta, entries):
    """A kxi description (raw or md) of the member entries; its path."""
    rows = ["[base]"]
    if meta == "raw":
        rows += ["type=raid_raw", "[raid_conf]", "type=raid%d" % level]
    else:
        rows += ["type=raid_mdadm"]
    rows += ["[raid_dlist]"] + ["%d=%s" % (i, e) for i, e in enumerate(entries)]
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    return path


# A helper run as another account: it opens the file, takes a read lock
# (POSIX or OFD, on the whole file or on one byte at 2^62), says "locked"
# and holds it until its standard input ends.
LOCKER = r"""
import fcntl, os, struct, sys
path, kind, where = sys.argv[1], sys.argv[2], sys.argv[3]
fd = os.open(path, os.O_RDONLY)
start, length = (0, 0) if where == "whole" else (1 << 62, 1)
cmd = fcntl.F_SETLK if kind == "posix" else 37  # F_OFD_SETLK
fcntl.fcntl(fd, cmd, struct.pack("hh4xqqi4x", fcntl.F_RDLCK, os.SEEK_SET, start, length, 0))
print("locked", flush=True)
sys.stdin.read()
"""

# The area owner's swap loop: the two names exchanged in bursts (an even
# number, then a short pause with the names as they were) until the time
# is up.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, until = sys.argv[1].encode(), sys.argv[2].encode(), time.time() + float(sys.argv[3])
n = 0
print("swapping", flush=True)
while time.time() < until:
    for _ in range(64):
        libc.renameat2(-100, a, -100, b, 2)  # AT_FDCWD, RENAME_EXCHANGE
    n += 64
    time.sleep(0.002)
print("swapped", n, flush=True)
"""


class RaidMembersTest(DeviceSessions, unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_raid_members_"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def server(self, **kw):
        s = TestServer("-p", 1, **kw)
        self.addCleanup(lambda: self.assertEqual(s.close(), 0, "server exit status %s" % s.status))
        return s

    def read(self, c, fd, size):
        out = bytearray()
        while len(out) < size:
            r, data = c.read(fd, min(PIECE, size - len(out)), offset=len(out))
            self.assertEqual(r.errno, 0, r.fields)
            self.assertTrue(data)
            out += data
        return bytes(out)

    def write(self, c, fd, data):
        for off in range(0, len(data), 64 << 10):
            r = c.write(fd, data[off:off + (64 << 10)], offset=off)
            self.assertEqual((r.errno, r["len"]), (0, len(data[off:off + (64 << 10)])), r.fields)
        self.assertEqual(c.fsync(fd).errno, 0)

    def make_set(self, name, level, n, meta):
        """Members m<i>.img of a new folder holding a set of random bytes;
        the folder, its image and a description maker of member entries."""
        d = os.path.join(self.dir, name)
        os.mkdir(d)
        layout = 0x102 if level == 10 and meta != "raw" else 0
        member_bytes = 256 << 10
        image = random.Random(name).randbytes(raid_ref.set_bytes(level, n, member_bytes))
        raid_ref.write_members(d, level, layout, n, CHUNK, member_bytes, meta, image)
        paths = [os.path.join(d, "m%d.img" % i) for i in range(n)]

        def description(file, entries):
            return describe(d, file, level, n, meta, entries)
        return d, image, paths, description

    def test_a_query_spelling_shares_the_members_view(self):
        """The writer fails member 0 (its file made immutable once the
        writer opened it) in one write request, or lists it absent."""
        server = self.server()
        for level, n, meta in [(1, 2, "1.2"), (10, 4, "0.90"), (1, 2, "raw")]:
            for how in ("immutable", "absent"):
                with self.subTest(level=level, n=n, meta=meta, how=how):
                    d, image, paths, description = self.make_set("view%d_%d_%s_%s" % (level, n, meta, how), level,
                                                                  n, meta)
                    spelled = description("spelled.kxi", [paths[0] + QUERY] + paths[1:])
                    writer_list = description("writer.kxi", ([MISSING] if how == "absent" else paths[:1]) + paths[1:])
                    reader = self.login(server)
                    fd = self.open(reader, spelled, RO)
                    self.assertTrue(self.read(reader, fd, len(image)) == image)
                    writer = self.login(server)
                    wfd = self.open(writer, writer_list, RW)
                    if how == "immutable":
                        kxdisk.immutable(self, paths[0])
                    fresh = random.Random(d).randbytes(len(image))
                    r = writer.write(wfd, fresh, offset=0)
                    self.assertEqual((r.errno, r["len"]), (0, len(fresh)), r.fields)
                    self.assertEqual(writer.fsync(wfd).errno, 0)
                    got = self.read(reader, fd, len(image))
                    stale = sum(1 for k in range(0, len(got), 512) if got[k:k + 512] != fresh[k:k + 512])
                    self.assertEqual(stale, 0, "%d sectors read differ from what was acknowledged" % stale)
                    self.assertEqual(writer.close_fd(wfd).errno, 0)
                    self.assertEqual(reader.close_fd(fd).errno, 0)
                    subprocess.run(["chattr", "-i", paths[0]], capture_output=True)

    def test_a_query_spelling_is_kept_apart_between_servers(self):
        first, second = self.login(self.server()), self.login(self.server())
        d, image, paths, description = self.make_set("apart", 1, 2, "1.2")
        spelled = description("spelled.kxi", [p + QUERY for p in paths])
        plain = description("plain.kxi", paths)
        # The query-spelled set open in one server keeps another's writer away.
        fd = self.open(second, spelled, RO)
        r = first.open(plain, RW | BDEV)
        self.assertEqual(r.errno, -114, r.fields)
        self.assertIn("is held by a RAID set open in another process, a daemon whose claim [", r.errno_str)
        self.assertEqual(second.close_fd(fd).errno, 0)
        # A writer of the plain spelling keeps the query-spelled opens away.
        wfd = self.open(first, plain, RW)
        for mode in (RO, RW):
            r = second.open(spelled, mode | BDEV)
            self.assertEqual(r.errno, -114, r.fields)
            self.assertIn(HELD if mode == RO else "is held by a RAID set open in another process", r.errno_str)
        self.assertEqual(first.close_fd(wfd).errno, 0)
        fd = self.open(second, spelled, RW)
        self.assertEqual(second.close_fd(fd).errno, 0)

    def test_another_accounts_read_locks_keep_nothing(self):
        os.chmod(self.dir, 0o755)
        d, image, paths, description = self.make_set("locked", 1, 2, "1.2")
        os.chmod(d, 0o755)
        for p in paths:
            os.chmod(p, 0o644)
        plain = description("plain.kxi", paths)
        c = self.login(self.server())
        for kind in ("posix", "ofd"):
            for where in ("whole", "far"):
                with self.subTest(kind=kind, where=where):
                    lockers = []
                    for p in paths:
                        proc = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", LOCKER, p, kind, where],
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                        lockers.append(proc)
                        self.addCleanup(proc.wait)
                        self.addCleanup(proc.stdin.close)
                        self.assertEqual(proc.stdout.readline().strip(), "locked")
                    for mode in (RW, RO):
                        fd = self.open(c, plain, mode)
                        self.assertTrue(self.read(c, fd, len(image)) == image)
                        self.assertEqual(c.close_fd(fd).errno, 0)
                    for proc in lockers:
                        proc.stdin.close()
                        proc.wait()
                        proc.stdout.close()

    def test_a_swapped_folder_never_leads_outside_the_rules(self):
        """The area's owner (another account) exchanges the folder that holds
        a confined user's members with a link to root's private folder, in
        a loop, while the user opens her set again and again: no open makes
        the server hold a file of root's folder."""
        os.chmod(self.dir, 0o755)
        n = 2
        area = os.path.join(self.dir, "area")
        secret = os.path.join(self.dir, "secret")
        os.mkdir(area)
        os.mkdir(secret, 0o700)
        sub = os.path.join(area, "sub")
        os.mkdir(sub)
        member_bytes = 128 << 10
        image = random.Random(7).randbytes(raid_ref.set_bytes(1, n, member_bytes))
        raid_ref.write_members(sub, 1, 0, n, CHUNK, member_bytes, "1.2", image)
        raid_ref.write_members(secret, 1, 0, n, CHUNK, member_bytes, "1.2", image)
        for i in range(n):
            os.chmod(os.path.join(secret, "m%d.img" % i), 0o600)
        os.symlink(secret, os.path.join(area, "evil"))
        desc = describe(area, "set.kxi", 1, n, "1.2", [os.path.join(sub, "m%d.img" % i) for i in range(n)])
        os.chown(area, 65534, 65534)
        server = self.server(users={"alice": {"passwd": "pw", "write_enable": 1, "path_allow_rule": area + "/"}})
        c = self.login(server)
        fd_dir = "/proc/%d/fd" % server.proc.pid

        def held_outside():
            out = []
            for name in os.listdir(fd_dir):
                try:
                    target = os.readlink(os.path.join(fd_dir, name))
                except OSError:
                    continue
                if target.startswith(secret + "/"):
                    out.append(target)
            return out

        seconds = 4.0
        swapper = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", SWAPPER, sub, os.path.join(area, "evil"),
                                    str(seconds)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.wait)
        self.assertEqual(swapper.stdout.readline().strip(), "swapping")
        opened = refused = 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for mode in (RO, RW):
                r = c.open(desc, mode | BDEV)
                if r.errno != 0:
                    refused += 1
                    continue
                opened += 1
                held = held_outside()
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                self.assertEqual(held, [], "the server held root's files outside the user's rules")
        last = swapper.stdout.read()
        swapper.wait()
        swapper.stdout.close()
        self.assertTrue(last.startswith("swapped"), last)
        self.assertGreater(opened, 10, "too few opens went through (%d refused)" % refused)
        # Root's own set over those files opens for writing in another server.
        root = self.login(self.server(), user="admin", passwd="adminpw")
        rfd = self.open(root, describe(secret, "set.kxi", 1, n, "1.2",
                                       [os.path.join(secret, "m%d.img" % i) for i in range(n)]), RW)
        self.assertEqual(root.close_fd(rfd).errno, 0)

    def test_sets_inside_sets_four_deep_open_and_write(self):
        """A mirror of mirrors four descriptions deep (16 files) opens on a
        confined user's session (its thread's stack holds every nested
        open), takes writes that every file then holds, and reads them
        back; a fifth level is refused."""
        os.chmod(self.dir, 0o755)
        leaf_bytes = 256 << 10

        def build(name, depth):
            if depth == 0:
                with open(os.path.join(self.dir, name + ".img"), "wb") as f:
                    f.write(bytes(leaf_bytes))
                return [name + ".img"], name + ".img"
            files, kids = [], []
            for i in range(2):
                more, kid = build("%s%d" % (name, i), depth - 1)
                files += more
                kids.append(kid)
            describe(self.dir, name + ".kxi", 1, 2, "raw", kids)
            return files, name + ".kxi"

        files, top = build("t", 4)
        server = self.server(users={"alice": {"passwd": "pw", "write_enable": 1, "path_allow_rule": self.dir + "/"}},
                             env=MANY_LOCKS_ENV)
        c = self.login(server)
        fd = self.open(c, os.path.join(self.dir, top), RW)
        data = random.Random(4).randbytes(leaf_bytes)
        self.write(c, fd, data)
        self.assertEqual(self.read(c, fd, leaf_bytes), data)
        self.assertEqual(c.close_fd(fd).errno, 0)
        for name in files:
            with open(os.path.join(self.dir, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        _, deeper = build("u", 5)
        r = c.open(os.path.join(self.dir, deeper), RO | BDEV)
        self.assertEqual(r.errno, -2, r.fields)
        self.assertIn("images nested deeper than 4", r.errno_str)


if __name__ == "__main__":
    unittest.main()
