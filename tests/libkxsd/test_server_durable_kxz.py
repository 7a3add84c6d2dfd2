"""What is acknowledged stays written, for kxz images and rsync patches,
through the test server and crashes of it (SIGKILL):

- kxz blocks appended and synced read back through a fresh server and pass
  the tests' kxz checker (the side file's index entries with them); blocks
  appended after the last sync are cut by the next writer, with their index
  entries, and its appends at the reported tail read back as written;
- an image has one writer: a second writable open, by another session or
  another server process, is refused with -114 while readers open beside
  it, and the writer's synced appends survive its server's SIGKILL; "finfo"
  tells a writer the length its appends made;
- readers opened before the writer's appends (in its server and another)
  read what it synced and "finfo" gives them its length, never what it has
  not synced yet;
- a block shorter than the block length finishes the image: "fsync"
  answers 0 and the image holds it after a SIGKILL, further blocks are
  refused with -113, and "finfo" gives the fixed-size kind (5);
- an rsync patch killed midway leaves the old target, and its temporary file
  goes with the next patch of the target (never one a running patch holds,
  nor a name of another form);
- the order of the system calls (strace attached to the server): a kxz sync
  (after whole blocks or a finishing short one) and the close of a writer
  with unsynced blocks flush the records before they write the length back
  and flush again; an rsync commit flushes the new file, renames it, then
  flushes the directory;
- on a full disk (a small tmpfs) a kxz write and an rsync patch fail with
  -152 "Disk is full.", what was synced reads back, and the image reopens."""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import kxclient
import kxdisk
import kxzimg
from kxclient import (BDEV, RO, RSYNC_INIT, RSYNC_PATCH_CLOSE, RSYNC_PATCH_OPEN, RSYNC_PATCH_WRITE, RW, escape,
                      wait_until)
from kxserver import TestServer

B = 4096
FULL = (-152, "Disk is full.")
WAIT = 30


def rand(seed, n):
    return random.Random(seed).randbytes(n)


def blocks(data):
    return [data[i:i + B] for i in range(0, len(data), B)]


def check(image):
    """The kxz checker's logical bytes of image (KxzError when it is bad)."""
    return kxzimg.read(image)


def rdiff_delta(basis, new, work):
    sig, delta = os.path.join(work, "sig"), os.path.join(work, "delta")
    subprocess.run(["rdiff", "-b", "512", "-S", "8", "-f", "signature", basis, sig], check=True, capture_output=True)
    subprocess.run(["rdiff", "-f", "delta", sig, new, delta], check=True, capture_output=True)
    with open(delta, "rb") as f:
        return f.read()


def temporaries(target):
    name = re.compile(re.escape(os.path.basename(target)) + r"_[0-9A-Za-z]{16}")
    return sorted(n for n in os.listdir(os.path.dirname(target)) if name.fullmatch(n))


class Strace:
    """strace attached to every thread of a running server, its lines (paths
    of descriptors shown) once detached."""

    def __init__(self, test, pid, calls):
        if not shutil.which("strace"):
            test.skipTest("strace is not installed")
        self.pid, self.log = pid, tempfile.mktemp(prefix="kxsd_strace_")
        self.proc = subprocess.Popen(["strace", "-f", "-qq", "-y", "-e", "trace=" + calls, "-o", self.log,
                                      "-p", str(pid)], stderr=subprocess.PIPE)
        if not wait_until(self.attached, WAIT):
            self.detach()
            test.skipTest("strace cannot attach here")

    def tracer(self, task):
        try:
            with open("/proc/%d/task/%s/status" % (self.pid, task)) as f:
                return int(re.search(r"^TracerPid:\s*(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            return -1

    def attached(self):
        return self.proc.poll() is None and all(
            self.tracer(t) == self.proc.pid for t in os.listdir("/proc/%d/task" % self.pid))

    def detach(self):
        """The trace's lines; the server goes on untraced."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        self.proc.wait(WAIT)
        self.proc.stderr.close()
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except OSError:
            return []
        finally:
            if os.path.exists(self.log):
                os.unlink(self.log)


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_durable_"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def server(self):
        s = TestServer()
        self.addCleanup(s.close)
        return s

    def session(self, server):
        c = server.login_packed(self, codec="none")
        self.addCleanup(c.close)
        return c

    def ok(self, r):
        self.assertEqual((r.errno, r.errno_str), (0, ""), r.fields)
        return r

    def closed(self, c, fd):
        r = c.close_fd(fd)
        self.assertEqual((r.errno, r.errno_str), (0, "Success."), r.fields)


class KxzTest(Base):
    def image(self, data, where=None):
        """An unfinished image of data whose side file takes an index entry
        every two blocks (kept, checked and cut with the records)."""
        path = os.path.join(where or self.dir, "disk.kxz")
        kxzimg.write(path, data, B, finish=False, interval=2 * B)
        return path

    def open(self, c, path, mode):
        """The handle, its image's length at the open kept as the tail."""
        r = c.open(path, mode | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        self.tail = self.size(c, r["fd"])
        return r["fd"]

    def size(self, c, fd):
        """The length the device reports ("finfo")."""
        return self.ok(c.fd_request("finfo", fd))["len"]

    def append(self, c, fd, data):
        """data appended block by block at the tail: the first failed reply,
        or None."""
        for blk in blocks(data):
            r = c.write(fd, blk, offset=self.tail)
            if r.errno != 0:
                return r
            self.assertEqual(r["len"], len(blk))
            self.tail += len(blk)
        return None

    def appended(self, c, fd, data):
        r = self.append(c, fd, data)
        self.assertIsNone(r, r and r.fields)

    def read_back(self, server, path):
        c = self.session(server)
        fd = self.open(c, path, RO)
        size, out = self.size(c, fd), b""
        while len(out) < size:
            r, got = c.read(fd, 1 << 16, offset=len(out))
            self.ok(r)
            self.assertTrue(got)
            out += got
        self.closed(c, fd)
        return out

    def test_synced_appends_survive_a_kill(self):
        a, b, c_, e, d = (rand(seed, n * B) for seed, n in ((1, 4), (2, 3), (3, 2), (4, 3), (5, 2)))
        path = self.image(a)
        # Synced, then killed: the image counts them.
        s1 = self.server()
        c = self.session(s1)
        fd = self.open(c, path, RW)
        self.appended(c, fd, b)
        self.ok(c.fsync(fd))
        s1.kill()
        self.assertEqual(check(path), a + b)
        # Synced, then appended without a sync, then killed: the fresh server
        # reads what was synced; its writer appends at that tail.
        s2 = self.server()
        self.assertEqual(self.read_back(s2, path), a + b)
        c = self.session(s2)
        fd = self.open(c, path, RW)
        self.appended(c, fd, c_)
        self.ok(c.fsync(fd))
        self.appended(c, fd, e)
        s2.kill()
        s3 = self.server()
        self.assertEqual(self.read_back(s3, path), a + b + c_)
        c = self.session(s3)
        fd = self.open(c, path, RW)
        self.assertEqual(self.size(c, fd), len(a + b + c_))
        self.appended(c, fd, d)
        self.ok(c.fsync(fd))
        s3.kill()
        self.assertEqual(check(path), a + b + c_ + d)
        self.assertEqual(self.read_back(self.server(), path), a + b + c_ + d)

    def test_one_writer_per_image(self):
        a, b, more = rand(20, 4 * B), rand(21, 3 * B), rand(22, 2 * B)
        path = self.image(a)
        s1, s2 = self.server(), self.server()
        writer = self.session(s1)
        fd = self.open(writer, path, RW)
        seconds = (self.session(s1), self.session(s2))  # another session; another server process

        def refused():
            for c in seconds:
                r = c.open(path, RW | BDEV)
                self.assertEqual(r.errno, -114, r.fields)
                self.assertIn("Sharing violation", r.errno_str)

        refused()
        self.appended(writer, fd, b)
        self.ok(writer.fsync(fd))
        refused()
        for c in seconds:  # readers beside the writer
            rfd = self.open(c, path, RO)
            self.assertEqual(self.tail, len(a + b))
            r, got = c.read(rfd, len(a + b), offset=0)
            self.ok(r)
            self.assertEqual(got, a + b)
            self.closed(c, rfd)
        s1.kill()
        self.assertEqual(check(path), a + b)
        self.assertEqual(self.read_back(self.server(), path), a + b)
        # The killed writer's claim went with its process.
        c = seconds[1]
        fd = self.open(c, path, RW)
        self.appended(c, fd, more)
        self.ok(c.fsync(fd))
        self.closed(c, fd)
        self.assertEqual(check(path), a + b + more)

    def test_finfo_follows_the_appends(self):
        a = rand(23, 3 * B)
        path = self.image(a)
        s = self.server()
        c = self.session(s)
        fd = self.open(c, path, RW)
        for i in range(4):
            at = self.size(c, fd)
            self.assertEqual(at, len(a) + i * B)
            r = c.write(fd, rand(24 + i, B), offset=at)
            self.assertEqual((r.errno, r["len"] if r.errno == 0 else None), (0, B), r.fields)
        self.ok(c.fsync(fd))
        self.closed(c, fd)
        self.assertEqual(check(path), a + b"".join(rand(24 + i, B) for i in range(4)))

    def assert_records_then_length(self, trace, path):
        """The calls on the image: the records, then a flush, the length, a
        flush."""
        lines = [ln for ln in trace.detach() if "<%s>" % path in ln]
        calls = [("len" if re.search(r"pwrite64\(.*, 8, 24\)", ln) else ln.split("(")[0].split()[-1])
                 for ln in lines]
        self.assertIn("len", calls, lines)
        at = len(calls) - 1 - calls[::-1].index("len")
        self.assertIn("fsync", calls[:at], lines)
        self.assertTrue(any(x.startswith("pwrite") for x in calls[:calls.index("fsync")]), lines)
        self.assertEqual(calls[at + 1:at + 2], ["fsync"], lines)

    def test_sync_flushes_the_records_before_the_length(self):
        short = rand(8, 1000)
        for how in ("fsync", "close", "short block"):
            with self.subTest(how=how):
                path = self.image(rand(6, 2 * B), tempfile.mkdtemp(dir=self.dir))
                s = self.server()
                c = self.session(s)
                fd = self.open(c, path, RW)
                trace = Strace(self, s.proc.pid, "fsync,fdatasync,pwrite64,pwritev,pwritev2")
                self.appended(c, fd, rand(7, 2 * B))
                if how == "short block":
                    self.appended(c, fd, short)
                if how == "close":
                    self.closed(c, fd)
                else:
                    self.ok(c.fsync(fd))
                self.assert_records_then_length(trace, path)
                s.kill()
                self.assertEqual(check(path), rand(6, 2 * B) + rand(7, 2 * B) + (short if how == "short block" else b""))

    def test_readers_follow_the_writers_syncs(self):
        a, b, more, short = rand(30, 4 * B), rand(31, 3 * B), rand(32, 2 * B), rand(33, 1000)
        path = self.image(a)
        s1, s2 = self.server(), self.server()
        # Readers opened before the writer's appends: in its server and in another.
        readers = [(c, self.open(c, path, RO)) for c in (self.session(s1), self.session(s2))]
        writer = self.session(s1)
        fd = self.open(writer, path, RW)

        def seen(data, kind=2):
            for c, rfd in readers:
                r, got = c.read(rfd, 4 * B, offset=len(data) - min(len(data), 2 * B))
                self.ok(r)
                self.assertEqual(got, data[-2 * B:])
                info = self.ok(c.fd_request("finfo", rfd))
                self.assertEqual((info["len"], info["type"]), (len(data), kind))

        def not_past(data):
            for c, rfd in readers:
                r, got = c.read(rfd, B, offset=len(data))
                self.ok(r)
                self.assertEqual(got, b"")
                self.assertEqual(self.size(c, rfd), len(data))

        self.appended(writer, fd, b)
        not_past(a)
        self.ok(writer.fsync(fd))
        seen(a + b)
        self.appended(writer, fd, more)
        self.ok(writer.fsync(fd))
        for c, rfd in readers:  # "finfo" alone finds the length
            self.assertEqual(self.size(c, rfd), len(a + b + more))
        seen(a + b + more)
        self.appended(writer, fd, short)
        self.ok(writer.fsync(fd))
        seen(a + b + more + short, kind=5)
        for c, rfd in readers:
            self.closed(c, rfd)
        self.closed(writer, fd)
        self.assertEqual(check(path), a + b + more + short)

    def test_short_block_finishes_the_image(self):
        a, short = rand(34, 3 * B), rand(35, 1500)
        path = self.image(a)
        s = self.server()
        c = self.session(s)
        fd = self.open(c, path, RW)
        self.appended(c, fd, short)
        self.ok(c.fsync(fd))
        r = c.write(fd, rand(36, B), offset=self.tail)
        self.assertEqual((r.errno, r.errno_str), (-113, "Write protect error."), r.fields)
        self.ok(c.fsync(fd))
        info = self.ok(c.fd_request("finfo", fd))
        self.assertEqual((info["len"], info["type"]), (len(a + short), 5))
        s.kill()
        self.assertEqual(check(path), a + short)
        # Opened again for writing, it stays finished and syncs.
        s2 = self.server()
        c = self.session(s2)
        fd = self.open(c, path, RW)
        r = c.write(fd, rand(37, B), offset=self.tail)
        self.assertEqual(r.errno, -113, r.fields)
        self.ok(c.fsync(fd))
        self.closed(c, fd)
        self.assertEqual(check(path), a + short)

    def test_full_disk(self):
        with kxdisk.small_disk(self) as disk:
            a = rand(8, 4 * B)
            path = self.image(a, disk)
            s = self.server()
            c = self.session(s)
            fd = self.open(c, path, RW)
            synced = rand(9, 2 * B)
            self.appended(c, fd, synced)
            self.ok(c.fsync(fd))
            filler = kxdisk.fill(disk, leave=6 * B)
            acked = b""
            for i in range(64):  # incompressible blocks until the disk is full
                blk = rand(100 + i, B)
                r = self.append(c, fd, blk)
                if r is not None:
                    self.assertEqual((r.errno, r.errno_str), FULL, r.fields)
                    break
                acked += blk
            else:
                self.fail("the disk never filled up")
            self.assertEqual(self.tail, len(a + synced + acked))
            self.ok(c.fsync(fd))
            self.assertEqual(self.read_back(s, path), a + synced + acked)
            self.closed(c, fd)
            s.kill()
            os.unlink(filler)
            # The image reopens, for reading and for writing.
            self.assertEqual(check(path), a + synced + acked)
            s2 = self.server()
            c = self.session(s2)
            fd = self.open(c, path, RW)
            self.appended(c, fd, rand(10, B))
            self.closed(c, fd)
            self.assertEqual(self.read_back(s2, path), a + synced + acked + rand(10, B))
            self.assertEqual(check(path), a + synced + acked + rand(10, B))


class RsyncTest(Base):
    def patch_open(self, c, target, bs=4096):
        self.ok(c.ioctl2(RSYNC_INIT, "8\t%d" % bs))
        self.ok(c.ioctl2(RSYNC_PATCH_OPEN, escape(target.encode()) + b"\0"))

    def feed(self, c, delta):
        """The delta in pieces, then its end: the first failed reply, or None."""
        for i in range(0, len(delta), 5000):
            r = c.ioctl2(RSYNC_PATCH_WRITE, delta[i:i + 5000])
            if r.errno != 0:
                return r
        r = c.ioctl2(RSYNC_PATCH_WRITE, b"")
        return r if r.errno != 0 else None

    def fixture(self, where, size, seed):
        target, new = os.path.join(where, "target"), os.path.join(self.dir, "new")
        old = rand(seed, size)
        with open(target, "wb") as f:
            f.write(old)
        with open(new, "wb") as f:
            f.write(old[:size // 3] + rand(seed + 1, size))
        with open(new, "rb") as f:
            return target, old, f.read(), rdiff_delta(target, new, self.dir)

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_killed_patch_leaves_a_temporary_the_next_patch_removes(self):
        target, old, new, delta = self.fixture(self.dir, 200000, 11)
        s1 = self.server()
        c = self.session(s1)
        self.patch_open(c, target)
        self.ok(c.ioctl2(RSYNC_PATCH_WRITE, delta[:len(delta) // 2]))
        s1.kill()
        self.assertEqual(self.content(target), old)
        self.assertEqual(len(temporaries(target)), 1)
        # Names that are not of the temporary form of this target stay.
        base = os.path.basename(target)
        others = [base + "_" + "a" * 15, base + "_" + "a" * 17, base + "_" + "a" * 15 + "-", base + "x_" + "a" * 16,
                  "other_" + "a" * 16]
        for name in others:
            open(os.path.join(self.dir, name), "wb").close()
        kept = [base + "_" + "d" * 16, base + "_" + "l" * 16]
        os.mkdir(os.path.join(self.dir, kept[0]))
        os.symlink(target, os.path.join(self.dir, kept[1]))
        s2 = self.server()
        # A patch that runs meanwhile keeps its temporary.
        running = self.session(s2)
        self.patch_open(running, target)
        (held,) = [t for t in temporaries(target) if t not in kept]
        c = self.session(s2)
        self.patch_open(c, target)
        self.assertIsNone(self.feed(c, delta))
        self.ok(c.ioctl2(RSYNC_PATCH_CLOSE, b"\0"))
        self.assertEqual(self.content(target), new)
        self.assertEqual(temporaries(target), sorted(kept + [held]))
        for name in others:
            self.assertTrue(os.path.lexists(os.path.join(self.dir, name)), name)
        # The running patch commits (its basis is the old file it opened).
        self.assertIsNone(self.feed(running, delta))
        self.ok(running.ioctl2(RSYNC_PATCH_CLOSE, b"\0"))
        self.assertEqual(self.content(target), new)
        self.assertEqual(temporaries(target), sorted(kept))

    def test_commit_flushes_the_file_then_renames_then_flushes_the_directory(self):
        target, _, new, delta = self.fixture(self.dir, 50000, 12)
        s = self.server()
        c = self.session(s)
        self.patch_open(c, target)
        (tmp,) = temporaries(target)
        tmp = os.path.join(self.dir, tmp)
        trace = Strace(self, s.proc.pid, "fsync,fdatasync,rename,renameat,renameat2")
        self.assertIsNone(self.feed(c, delta))
        self.ok(c.ioctl2(RSYNC_PATCH_CLOSE, b"\0"))
        lines = trace.detach()
        self.assertEqual(self.content(target), new)

        def first(pattern):
            hits = [i for i, ln in enumerate(lines) if re.search(pattern, ln) and "= 0" in ln]
            self.assertTrue(hits, (pattern, lines))
            return hits[0]

        synced = first(r"f(data)?sync\(\d+<%s>\)" % re.escape(tmp))
        renamed = first(r"rename(at2?)?\(.*%s.*%s" % (re.escape(tmp), re.escape(target)))
        dir_synced = first(r"f(data)?sync\(\d+<%s>\)" % re.escape(self.dir))
        self.assertLess(synced, renamed, lines)
        self.assertLess(renamed, dir_synced, lines)

    def test_full_disk(self):
        with kxdisk.small_disk(self) as disk:
            target, old, new, delta = self.fixture(disk, 1 << 20, 13)
            s = self.server()
            c = self.session(s)
            filler = kxdisk.fill(disk, leave=64 << 10)
            # Pieces that straddle pages: the write that fills the disk comes
            # up short before the next one fails.
            self.patch_open(c, target, bs=5000)
            r = self.feed(c, delta)
            if r is not None:
                self.assertEqual((r.errno, r.errno_str), FULL, r.fields)
            r = c.ioctl2(RSYNC_PATCH_CLOSE, b"\0")
            self.assertEqual((r.errno, r.errno_str), FULL, r.fields)
            self.assertEqual(self.content(target), old)
            self.assertEqual(temporaries(target), [])
            self.assertTrue(s.wait_log("failed: -152"), s.log()[-3000:])
            # With room again, the patch goes through.
            os.unlink(filler)
            self.patch_open(c, target)
            self.assertIsNone(self.feed(c, delta))
            self.ok(c.ioctl2(RSYNC_PATCH_CLOSE, b"\0"))
            self.assertEqual(self.content(target), new)


def setUpModule():
    if not shutil.which("rdiff"):
        raise unittest.SkipTest("rdiff is not installed")


if __name__ == "__main__":
    unittest.main()
