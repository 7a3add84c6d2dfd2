"""Writes into a file whose pages the kernel holds in memory (a tmpfs: no
file cache, nothing a reclaim frees), judged at the daemon's marks, so that
no confined writer gets the daemon ended by the kernel.

The daemon (the test server) runs in a memory control group of 512 MiB
that the test makes, with max_mem left to the group: its limit is 480 MiB,
its ceiling (seven eighths of it) 420 MiB. A confined user (her client's
socket is made by an unprivileged account) opens a file on a tmpfs the
test mounts (else in /dev/shm) and writes into it, in each row by one way (8 MiB and 1 MiB
writes, pattern writes of the daemon's own bytes, on a file handle and on
a device handle, and a device's pattern job), each piece further on, until
one is refused; a multi-file job of hers writes files of 1 MiB into a
folder there, and an rsync job patches a file there from a delta of
96 MiB (rdiff's); but for the first row, each once the tmpfs is filled
to 64 MiB below the ceiling (by dd in the daemon's group, whose usage its
pages are charged to). Each refusal is the answer of a full
disk, -152, whose words name her and the ceiling (the jobs' in a warning
line); the kernel ends nothing in the group (its oom_kill count), the
daemon lives, root logs in and reads, and writes where she was refused
(root's mark is the limit); her writes into a file on a disk are served
all the same, 64 MiB of them past the ceiling, their pages being file
cache. The files go after each row, and with them what they held."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import base64

import kxclient
from kxclient import (BDEV, CREAT, MFILE_GET_RET, MFILE_OPEN, MFILE_WRITE, PWRITEX_EXEC, PWRITEX_INIT, RO,
                      RSYNC_INIT, RSYNC_PATCH_CLOSE, RSYNC_PATCH_OPEN, RSYNC_PATCH_WRITE, RW, escape, wait_until)
from kxserver import HOST, TestServer, entering, limited_group, oom_kills

MIB = 1 << 20
GROUP = 512 * MIB
LIMIT = GROUP // 16 * 15
CEILING = LIMIT // 8 * 7
DISK_FULL = -152
NO_MEMORY = -8
NOBODY_UID = 65534
# What the daemon may hold of its group once a row's file is gone: the
# file's pages are back.
BACK = 64 * MIB
# The sanitizer's allocator: a small quarantine and freed memory given back
# soon, as in the other tables of the kernel's figure.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
       ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=500"
       ":detect_leaks=" + os.environ.get("KX_LEAKS", "0")}


def confined(port):
    """A connection whose socket belongs to an unprivileged account, so that
    the daemon takes its peer for a confined user."""
    os.setegid(NOBODY_UID)
    os.seteuid(NOBODY_UID)
    try:
        return kxclient.Connection(HOST, port, timeout=120)
    finally:
        os.seteuid(0)
        os.setegid(0)


def pwrite(size):
    return lambda c, fd, off: c.write(fd, b"\x5a" * size, offset=off)


def pwritx(size):
    return lambda c, fd, off: c.pwritx(fd, 0x5a, size, off)


def pattern_job(size):
    def run(c, fd, off):
        r = c.ioctl2(PWRITEX_INIT, "%x\t%d\t%d" % (fd, 0x5a, MIB), olen=16)
        return r if r.errno != 0 else c.ioctl2(PWRITEX_EXEC, "%d\t%d" % (off, size), olen=16)
    return run


# (name, open flags, a write of size bytes at an offset)
ROWS = [
    ("8 MiB writes", RW | CREAT, 8 * MIB, pwrite(8 * MIB)),
    ("1 MiB writes", RW | CREAT, MIB, pwrite(MIB)),
    ("8 MiB pattern writes", RW | CREAT, 8 * MIB, pwritx(8 * MIB)),
    ("8 MiB writes on a device", RW | BDEV, 8 * MIB, pwrite(8 * MIB)),
    ("a device's 8 MiB pattern job", RW | BDEV, 8 * MIB, pattern_job(8 * MIB)),
]


@unittest.skipUnless(os.geteuid() == 0, "needs root: a tmpfs of its own, and sockets of another account")
@unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread",
                 "ThreadSanitizer's shadow memory and pace, not the daemon's, would fill the group")
class KernelWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_kernel_writes_"))
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        cls.mem = os.path.join(cls.base, "mem")
        os.mkdir(cls.mem)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "tmpfs", cls.mem],
                          capture_output=True).returncode == 0:
            cls.addClassCleanup(subprocess.run, ["umount", "-l", cls.mem], capture_output=True)
        elif os.path.isdir("/dev/shm") and os.statvfs("/dev/shm").f_bavail * os.statvfs("/dev/shm").f_frsize > GROUP:
            # No tmpfs of its own here: a folder of the host's shared memory.
            cls.mem = tempfile.mkdtemp(prefix="kxsd_kernel_writes_", dir="/dev/shm")
            cls.addClassCleanup(shutil.rmtree, cls.mem, True)
        else:
            raise unittest.SkipTest("no tmpfs can be mounted here, and /dev/shm has no room")
        cls.disk = os.path.join(cls.base, "disk.bin")
        cls.raw = os.path.join(cls.base, "raw.img")
        with open(cls.raw, "wb") as f:
            f.truncate(16 * MIB)
        # rdiff's delta of 96 MiB against an empty file: all of it literal.
        empty, new, sig = (os.path.join(cls.base, n) for n in ("empty.bin", "new.bin", "empty.sig"))
        open(empty, "wb").close()
        with open(new, "wb") as f:
            f.write(os.urandom(96 * MIB))
        cls.delta = os.path.join(cls.base, "new.delta")
        if not shutil.which("rdiff"):
            raise unittest.SkipTest("needs rdiff")
        for argv in (["rdiff", "signature", empty, sig], ["rdiff", "delta", sig, new, cls.delta]):
            subprocess.run(argv, check=True, capture_output=True)
        os.unlink(new)

    def start(self):
        path, usage = limited_group(self, "kxsd_test_writes_%d" % os.getpid(), GROUP)
        server = TestServer("-p", 1, prefix=entering(path), env=ENV,
                            users={"wendy": {"passwd": "pw", "write_enable": 1}})
        self.addCleanup(lambda: self.assertEqual(server.close(), 0, "the server did not stop cleanly"))
        self.assertIn("(15/16 of the memory control group's", server.log())
        return server, path

    def login(self, c, user, passwd):
        r = c.login(user, passwd)
        self.assertEqual(r.errno, 0, r.fields)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def open(self, c, path, mode):
        r = c.open(path, mode)
        self.assertEqual(r.errno, 0, r.fields)
        return r["fd"]

    def fill(self, server, group, row, filler=False):
        """The row's writes until one is refused (filler: from a tmpfs
        filled to 64 MiB below the ceiling)."""
        name, mode, size, write = row
        path = os.path.join(self.mem, "fill.bin")
        filler = self.filled(server, group) if filler else None
        if mode & BDEV:
            with open(path, "wb") as f:
                f.truncate(GROUP * 2)  # sparse: a device of its size
        kills = oom_kills(group)
        with self.login(confined(server.port), "wendy", "pw") as c:
            fd = self.open(c, path, mode)
            dfd = self.open(c, self.disk, RW | CREAT)
            refused = None
            for i in range(GROUP // size + 16):
                try:
                    r = write(c, fd, i * size)
                except (kxclient.Closed, OSError) as e:
                    self.fail("%s: write %d got no answer (%r); the daemon %s:\n%s" % (
                        name, i, e, "lives" if server.proc.poll() is None else "ended", server.log()[-3000:]))
                if r.errno != 0:
                    refused = (i, r)
                    break
            self.assertIsNotNone(refused, "%s: no write was refused" % name)
            i, r = refused
            sys.stderr.write("%s: refused after %d MiB written: %s\n" % (name, i * size // MIB, r.errno_str))
            self.assertEqual(r.errno, DISK_FULL, r.errno_str)
            self.assertIn("user [wendy]", r.errno_str)
            self.assertIn("seven eighths of its limit of %d MiB" % (LIMIT // MIB), r.errno_str)
            # Near the ceiling: not refused far below it.
            self.assertGreater(i * size, (0 if filler else CEILING - 192 * MIB), r.errno_str)
            self.assertIsNone(server.proc.poll(), "the daemon ended")
            self.assertEqual(oom_kills(group), kills, "the kernel ended a process of the daemon's group")
            # Root reads, and writes where she was refused: its mark is the
            # limit.
            with self.login(server.connect(timeout=120), "admin", "adminpw") as root:
                rfd = self.open(root, self.raw, RO)
                rr, data = root.read(rfd, 8 * MIB, offset=0)
                self.assertEqual((rr.errno, len(data or b"")), (0, 8 * MIB), rr.fields)
                wfd = self.open(root, path, RW)
                rr = root.write(wfd, b"\xa5" * MIB, offset=i * size)
                self.assertEqual((rr.errno, rr["len"]), (0, MIB), rr.fields)
            # Her writes into a file on a disk are served, 64 MiB past the
            # ceiling: their pages are file cache. (Pieces that her
            # session's own receive buffer holds: at the ceiling no memory
            # of hers grows.)
            piece = MIB - 4096
            for k in range(64):
                rr = c.write(dfd, b"\x5a" * piece, offset=k * piece)
                self.assertEqual((rr.errno, rr["len"]), (0, piece), rr.fields)
        os.unlink(path)
        if filler:
            os.unlink(filler)
        self.assertEqual(oom_kills(group), kills)

    def filled(self, server, group):
        """A file on the tmpfs that fills it up to 32 MiB below the ceiling,
        written by dd in the daemon's group (whose usage its pages are
        charged to, as if the daemon had written them), so that the writes
        that reach the ceiling are few, and the 96 MiB of an rsync patch
        pass it though the daemon give back meanwhile what its allocator
        kept of the rows before (some 20 MiB): its path."""
        filler = os.path.join(self.mem, "filler.bin")
        mib = max(0, CEILING - 32 * MIB - server.figures()["figure"]) // MIB
        subprocess.run([*entering(group), "dd", "if=/dev/zero", "of=" + filler, "bs=1M", "count=%d" % mib],
                       check=True, capture_output=True)
        wait_until(lambda: server.figures()["figure"], 10, lambda v: v >= CEILING - 128 * MIB)
        return filler

    def served_on(self, server, group, kills, refusals, judged=True):
        """After a job's refusal: the log names her and the ceiling once
        more than before (where the write itself was judged), the daemon
        lives, the kernel ended nothing, root reads."""
        words = "a write of user [wendy] into a file held in memory (a tmpfs) is refused"
        if judged:
            self.assertTrue(wait_until(lambda: server.log().count(words) > refusals, 30), server.log()[-3000:])
        self.assertIn("seven eighths of its limit of %d MiB" % (LIMIT // MIB), server.log())
        self.assertIsNone(server.proc.poll(), "the daemon ended")
        self.assertEqual(oom_kills(group), kills, "the kernel ended a process of the daemon's group")
        with self.login(server.connect(timeout=120), "admin", "adminpw") as root:
            rr, data = root.read(self.open(root, self.raw, RO), 8 * MIB, offset=0)
            self.assertEqual((rr.errno, len(data or b"")), (0, 8 * MIB), rr.fields)

    def fill_by_patch(self, server, group):
        """An rsync job's patch of a file on the tmpfs from a delta of
        96 MiB: its write is refused, and the job fails with -152; or, as
        the figure nears the ceiling, the job's own buffers are refused
        first at the ceiling (-8 naming it)."""
        filler = self.filled(server, group)
        target = os.path.join(self.mem, "patched.bin")
        open(target, "wb").close()
        kills, refusals = oom_kills(group), server.log().count("into a file held in memory")
        with self.login(confined(server.port), "wendy", "pw") as c:
            r = c.ioctl2(RSYNC_INIT, "8\t%d" % MIB)
            self.assertEqual(r.errno, 0, r.errno_str)
            r = c.ioctl2(RSYNC_PATCH_OPEN, escape(target.encode()) + b"\0")
            self.assertEqual(r.errno, 0, r.errno_str)
            failed = None
            with open(self.delta, "rb") as f:
                while failed is None:
                    chunk = f.read(MIB)
                    r = c.ioctl2(RSYNC_PATCH_WRITE, chunk, timeout=120)
                    if r.errno != 0:
                        failed = r
                    elif not chunk:
                        break
            if failed is None:
                failed = c.ioctl2(RSYNC_PATCH_CLOSE, b"\0", timeout=120)
            self.assertIn(failed.errno, (DISK_FULL, NO_MEMORY), failed.errno_str)
            if failed.errno == NO_MEMORY:
                self.assertIn("seven eighths of its limit of %d MiB" % (LIMIT // MIB), failed.errno_str)
            self.served_on(server, group, kills, refusals, judged=failed.errno == DISK_FULL)
        for name in os.listdir(self.mem):
            if name.startswith("patched.bin"):
                os.unlink(os.path.join(self.mem, name))
        os.unlink(filler)

    def fill_by_job(self, server, group):
        """A multi-file job's files of 1 MiB, six a list, until one is
        refused: its result is -152, and the log names her and the
        ceiling."""
        folder = os.path.join(self.mem, "job")
        filler = self.filled(server, group)
        kills, refusals = oom_kills(group), server.log().count("into a file held in memory")
        data = base64.b64encode(b"\x5a" * MIB)
        with self.login(confined(server.port), "wendy", "pw") as c:
            r = c.ioctl2(MFILE_OPEN, b"%d\t%d\0" % (2 * MIB, 30000))
            self.assertEqual(r.errno, 0, r.errno_str)
            results = []
            for k in range(GROUP // (6 * MIB) + 4):
                lines = [b"f%d_%d\t\t2\t1a4\t80\t0\t0\t0\t0\t0\t" % (k, i) + data for i in range(6)]
                r = c.ioctl2(MFILE_WRITE, escape(folder.encode()) + b"\t" + escape(b"\n".join(lines)) + b"\0",
                             timeout=120)
                self.assertEqual(r.errno, 0, r.errno_str)
                got = b""
                while got.count(b"\n") < 6:
                    got += c.ioctl2(MFILE_GET_RET, b"w\0", olen=1 << 16, timeout=120)["data"].rstrip(b"\0")
                results += got.decode().splitlines()
                if any(line.startswith("2\t") for line in results):
                    break
            refused = [line for line in results if not line.startswith("0\t")]
            self.assertTrue(refused, "no file of the job was refused")
            self.assertEqual(refused[0], "2\t%d" % DISK_FULL, results[-8:])
            self.assertGreater(results.index(refused[0]), 0, "the job wrote nothing before its refusal")
            self.served_on(server, group, kills, refusals)
        shutil.rmtree(folder)
        os.unlink(filler)

    def test_writes_into_memory_stop_at_the_ceiling(self):
        server, group = self.start()

        def back():
            # The file's pages are back once it is gone and closed.
            figure = wait_until(lambda: server.figures()["figure"], 30, lambda v: v < BACK + 64 * MIB)
            self.assertLess(figure, BACK + 64 * MIB, "the daemon still holds %d MiB" % (figure // MIB))

        for i, row in enumerate(ROWS):
            with self.subTest(row=row[0]):
                # She fills the tmpfs alone in the first row.
                self.fill(server, group, row, filler=i > 0)
                back()
        with self.subTest(row="a multi-file job's files"):
            self.fill_by_job(server, group)
            back()
        with self.subTest(row="an rsync job's patched file"):
            self.fill_by_patch(server, group)
            back()


if __name__ == "__main__":
    unittest.main()
