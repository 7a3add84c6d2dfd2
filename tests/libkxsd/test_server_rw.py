"""Reads, writes, pattern writes and the handle controls (seek, fsync,
ftruncate, flock, futime, futime2) against a started server, driven by the
tests' own client. Files are judged by cmp and os.stat, locks by
fcntl.lockf in another process, pattern blocks by their bytes, and block
device handles over an image file opened with BDEV."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import kxclient
import test_server_tls as tls
from kxclient import (BDEV, GENERIC_READ, LOCK_EXCLUSIVE, LOCK_NOWAIT, LOCK_SHARED, LOCK_UNLOCK, O_CREAT, O_RDONLY,
                      O_RDWR, PATTERN_RANDOM, RO, RW, SEEK_CUR, SEEK_END, SEEK_SET)
from kxserver import TestServer

BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
READ_ONLY = "kxsd config is in read-only mode"
INVALID = "Invalid handle."
READ_ONLY_HANDLE = "the handle was opened for reading only: open it for writing (RW) to write"
MINUS1 = (1 << 64) - 1  # an int64 -1 as the client reads it
XFER_MAX = 8 << 20
NO_REPLY = object()

# A child that holds POSIX record locks on a file for the tests: reads
# "lock OFFSET LEN", "unlock" or "try OFFSET LEN" lines and answers "ok" or
# "busy".
LOCKER = r"""
import fcntl, sys
f = open(sys.argv[1], "r+b")
for line in sys.stdin:
    words = line.split()
    try:
        if words[0] == "unlock":
            fcntl.lockf(f, fcntl.LOCK_UN, 0, 0)
        else:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, int(words[2]), int(words[1]))
            if words[0] == "try":
                fcntl.lockf(f, fcntl.LOCK_UN, int(words[2]), int(words[1]))
        print("ok", flush=True)
    except OSError:
        print("busy", flush=True)
"""


class Locker:
    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, "-c", LOCKER, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def sample(size, seed):
    """Half compressible text, half random bytes."""
    text = (b"kxsd sample line %d\n" % seed) * (size // 10 + 1)
    return (text[: size // 2] + os.urandom(size - size // 2))[:size]


class ReadWriteTest(unittest.TestCase):
    tls = False

    @classmethod
    def server_args(cls):
        return ("-p", 1)

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_rw_"))
        cls.log_dir = tempfile.mkdtemp(prefix="kxsd_rw_log_")
        cls.log_path = os.path.join(cls.log_dir, "server.log")  # with the level of every line
        users = {"alice": {"passwd": "pw", "write_enable": 1}, "carol": {"passwd": "pw"}}
        cls.server = TestServer(*cls.server_args(), "-o", cls.log_path, users=users)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.log_dir, ignore_errors=True)
        assert status == 0

    def connect(self, user="alice", codec="none"):
        c = self.server.login(user, tls=self.tls)
        self.addCleanup(c.close)
        if codec:
            self.assertEqual(c.set_codec(codec).errno, 0)
        return c

    def path(self, name, data=None):
        p = os.path.join(self.root, "%s_%s" % (self.id().rsplit(".", 1)[-1], name))
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def open_fd(self, c, path, flags=O_RDWR | O_CREAT):
        r = c.open2(path, flags, 0o644)
        self.assertEqual(r.errno, 0, r.fields)
        return r["fd"]

    def check(self, r, errno, text, **fields):
        self.assertIsNotNone(r)
        self.assertEqual((r.errno, r.errno_str), (errno, text), r.fields)
        for name, value in fields.items():
            self.assertEqual(r[name], value, name)

    def test_transfers_match_cmp(self):
        for codec in ("none", "lz4"):
            with self.subTest(codec=codec):
                c = self.connect(codec=codec)
                want = self.path(codec + "_want")
                got = self.path(codec + "_got")
                fd = self.open_fd(c, got)
                blocks = [sample(2 << 20, 1), sample(1000, 2), sample(4096, 3)]
                for b in blocks:  # write at the position, which advances
                    self.check(c.write(fd, b), 0, "", len=len(b))
                tail = sample(70000, 4)
                self.check(c.write(fd, tail, offset=(3 << 20)), 0, "", len=len(tail))
                with open(want, "wb") as f:
                    f.write(b"".join(blocks))
                    f.seek(3 << 20)
                    f.write(tail)
                subprocess.run(["cmp", want, got], check=True)
                # pread leaves the position alone; read goes on where the writes ended.
                r, data = c.read(fd, 5000, offset=10)
                self.check(r, 0, "", len=5000, flags=0)
                self.assertEqual(data, blocks[0][10:5010])
                r, data = c.read(fd, 100)
                self.check(r, 0, "", len=100)
                pos = sum(len(b) for b in blocks)
                with open(want, "rb") as f:
                    self.assertEqual(data, f.read()[pos:pos + 100])
                r, data = c.read(fd, 2 << 20, offset=0)
                self.check(r, 0, "", len=2 << 20)
                self.assertEqual(data, blocks[0])
                # At the end: no bytes, an empty "data".
                r, data = c.read(fd, 4096, offset=os.path.getsize(want))
                self.check(r, 0, "", len=0)
                self.assertEqual(data, b"")
                self.assertEqual(c.close_fd(fd).errno, 0)

    def test_read_write_errors(self):
        c = self.connect()
        p = self.path("f", b"0123456789")
        fd = self.open_fd(c, p)
        carol = self.connect("carol")
        cfd = self.open_fd(carol, p, 0)
        # (connection, request, errno, errno_str, reply "len")
        cases = [
            (c, lambda: c.read(fd, XFER_MAX + 1)[0], -2, "Invalid parameter.", 0),
            (c, lambda: c.read(fd, -1, offset=0)[0], -2, "Invalid parameter.", 0),
            (c, lambda: c.read(fd + 1, 10)[0], -4, INVALID, 0),
            (c, lambda: c.write(fd + 1, b"abc"), -4, INVALID, -1),
            (c, lambda: c.write(fd, b"", length=XFER_MAX + 1), -2, "Invalid parameter.", -1),
            (c, lambda: c.pwritx(fd, 257, 10, 0), -2, "Invalid parameter.", -1),
            (c, lambda: c.pwritx(fd, -1, 10, 0), -2, "Invalid parameter.", -1),
            (c, lambda: c.pwritx(fd, 0, XFER_MAX + 1, 0), -2, "Invalid parameter.", -1),
            (c, lambda: c.pwritx(fd + 1, 0, 10, 0), -4, INVALID, -1),
            (carol, lambda: carol.read(cfd, 4)[0], 0, "", 4),
            (carol, lambda: carol.write(cfd, b"x"), -113, BY_CONFIG, 0),
            (carol, lambda: carol.write(cfd, b"x", offset=0), -113, BY_CONFIG, 0),
            (carol, lambda: carol.pwritx(cfd, 0, 10, 0), -113, BY_CONFIG, 0),
        ]
        for i, (conn, call, errno, text, length) in enumerate(cases):
            with self.subTest(case=i):
                r = call()
                self.check(r, errno, text, len=length)
                if r.names()[-1] == "data":
                    self.assertEqual(len(r["data"]), length)
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")

    def test_packed_requests_before_a_codec_answer_at_once(self):
        # Before ioctl 10001 every request that moves packed data gets its
        # error reply at once (where it used to get none: the client waited
        # out its time-out), logged at warning level; after it the same
        # connection reads and writes. The wait is long only so that a busy
        # machine cannot fail it.
        p = self.path("f", b"0123456789")
        plain = self.connect(codec=None)
        fd = self.open_fd(plain, p)
        dfd = plain.opendir(self.root)["fd"]
        cases = [
            ("read", dict(fd=fd, len=4)),
            ("pread", dict(fd=fd, len=4, offset=0)),
            ("write", dict(fd=fd, flags=0, len=1, data=b"x")),
            ("pwrite", dict(fd=fd, flags=0, len=1, offset=0, data=b"x")),
            ("readdir", dict(fd=dfd, len=4096)),
            ("readdir2", dict(fd=dfd, len=4096)),
            ("lsetxattr", dict(path=p, name="user.k", flags=0, len=1, data=b"v")),
        ]
        for command, fields in cases:
            with self.subTest(command=command):
                r = plain.request(command, timeout=10, **fields)
                self.assertIsNotNone(r, "no reply")
                self.assertEqual(r.errno, -22, r.fields)
                self.assertIn("ioctl 10001", r.errno_str)
        self.assertTrue(self.server.wait_log("cmd=lsetxattr: no pack codec chosen"))
        with open(self.log_path, errors="replace") as f:
            logged = f.read()
        for command, _ in cases:
            self.assertRegex(logged, r"WARN .*cmd=%s: no pack codec chosen" % command)
        # The client's listing shows the server's refusal, not a missing field.
        with self.assertRaises(kxclient.Refused) as refused:
            plain.list_dir(dfd)
        self.assertEqual(refused.exception.reply.errno, -22)
        self.assertIn("readdir: errno -22 no pack codec chosen", str(refused.exception))
        self.assertEqual(plain.set_codec("lz4").errno, 0)
        r, data = plain.read(fd, 4, offset=0)
        self.assertEqual((r.errno, data), (0, b"0123"))
        names = {row["name"].decode() for row in plain.list_dir(dfd)} - {".", ".."}
        self.assertEqual(names, set(os.listdir(self.root)))
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")

    def test_requests_without_reply(self):
        p = self.path("f", b"0123456789")
        c = self.connect(codec="lz4")
        fd = self.open_fd(c, p)
        for length in (200, 99):  # data that unpacks to 100 bytes
            c.send(kxclient.frame(kxclient.CODES["write"], kxclient.body(
                "write", fd=fd, flags=0, len=length, data=kxclient.pack("lz4", b"z" * 100))))
            self.assertIsNone(c.read_reply(0.5))
        self.assertEqual(c.ioctl(kxclient.IOCTL_ECHO).errno, 0)  # the connection goes on
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")

    def test_pattern_writes(self):
        c = self.connect()
        p = self.path("f")
        fd = self.open_fd(c, p)
        mib = 1 << 20
        self.check(c.pwritx(fd, 0x41, mib, 0), 0, "", len=mib)
        self.check(c.pwritx(fd, 0x41, mib, mib), 0, "", len=mib)
        self.check(c.pwritx(fd, 0, 100, 10), 0, "", len=100)
        self.check(c.pwritx(fd, PATTERN_RANDOM, 4096, 2 * mib), 0, "", len=4096)
        self.check(c.pwritx(fd, PATTERN_RANDOM, 4096, 2 * mib + 4096), 0, "", len=4096)
        with open(p, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 2 * mib + 8192)
        self.assertEqual(data[:10] + data[110:2 * mib], b"A" * (2 * mib - 100))
        self.assertEqual(data[10:110], b"\0" * 100)
        r1, r2 = data[2 * mib:2 * mib + 4096], data[2 * mib + 4096:]
        self.assertNotEqual(r1, r2)
        self.assertGreater(len(set(r1)), 200)

    def test_seek(self):
        c = self.connect()
        p = self.path("f", b"x" * 1000)
        fd = self.open_fd(c, p)
        # (offset, mode, errno, reply offset)
        cases = [(0, SEEK_END, 0, 1000), (10, SEEK_SET, 0, 10), (5, SEEK_CUR, 0, 15), (-100, SEEK_SET, -2, MINUS1)]
        for off, mode, errno, want in cases:
            with self.subTest(off=off, mode=mode):
                r = c.seek(fd, off, mode)
                self.assertEqual((r.errno, r["offset"]), (errno, want), r.fields)
        self.check(c.seek(fd + 1, 0, SEEK_SET), -4, INVALID, offset=MINUS1)
        # The position is the one read and write use.
        self.check(c.seek(fd, 995, SEEK_SET), 0, "", offset=995)
        r, data = c.read(fd, 100)
        self.assertEqual((r["len"], data), (5, b"xxxxx"))

    def test_block_device_handles(self):
        c = self.connect()
        p = self.path("img", bytes(range(256)) * 64)
        r = c.open(p, RW | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        fd = r["fd"]
        self.check(c.seek(fd, 512, SEEK_SET), 0, "", offset=512)
        self.check(c.seek(fd, 0, SEEK_CUR), -2, "Unsupported bd_seek mode=1", offset=MINUS1)
        r, data = c.read(fd, 512)
        self.assertEqual(data, (bytes(range(256)) * 2))
        self.check(c.flock(fd, LOCK_EXCLUSIVE | LOCK_NOWAIT), -37, "Not supported.")
        self.check(c.futime(fd, 0, 1000000000), -37, "Not supported.")
        self.check(c.pwritx(fd, 0x55, 4096, 4096), 0, "", len=4096)
        self.check(c.fsync(fd), 0, "")
        with open(p, "rb") as f:
            self.assertEqual(f.read()[4096:8192], b"\x55" * 4096)

    def test_pattern_writes_on_an_encrypted_device(self):
        # The pattern block is written again for the same value: the device
        # must encrypt a copy, never the block itself.
        c = self.connect()
        key = "5a" * 16 + bytes(range(16)).hex()
        p = self.path("enc", bytes(16384))
        r = c.open(p + "?alg=aes&key=" + key, RW | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        fd = r["fd"]
        for off in (0, 4096, 8192):
            self.check(c.pwritx(fd, 0x55, 4096, off), 0, "", len=4096)
        r, data = c.read(fd, 12288, offset=0)
        self.assertEqual(data, b"\x55" * 12288)
        with open(p, "rb") as f:
            self.assertNotEqual(f.read(4096), b"\x55" * 4096)  # stored encrypted

    def test_writes_on_a_read_only_handle_say_so(self):
        # A handle opened for reading only refuses every write and the
        # truncation with -113 and a message that says why, not the
        # system's "Bad file descriptor".
        c = self.connect()
        p = self.path("f", bytes(4096))
        opens = {
            "open RO": lambda: c.open(p, RO),
            "open RO|BDEV": lambda: c.open(p, RO | BDEV),
            "open2 O_RDONLY": lambda: c.open2(p, O_RDONLY),
            "wopen GENERIC_READ": lambda: c.wopen(p, GENERIC_READ),
        }
        for name, opener in opens.items():
            r = opener()
            self.assertEqual(r.errno, 0, r.fields)
            fd = r["fd"]
            calls = {"write": lambda: c.write(fd, b"x"), "pwrite": lambda: c.write(fd, b"x", offset=0),
                     "pwritx": lambda: c.pwritx(fd, 0x55, 512, 0)}
            if "BDEV" not in name:
                calls["ftruncate"] = lambda: c.ftruncate(fd, 0)
            for call, request in calls.items():
                with self.subTest(open=name, call=call):
                    self.check(request(), -113, READ_ONLY_HANDLE)
            self.assertEqual(c.close_fd(fd).errno, 0)
        with open(p, "rb") as f:
            self.assertEqual(f.read(), bytes(4096))

    def test_changes_need_the_write_right(self):
        p = self.path("f", b"0123456789")
        carol = self.connect("carol")
        fd = self.open_fd(carol, p, 0)
        for call in (lambda: carol.fsync(fd), lambda: carol.ftruncate(fd, 0),
                     lambda: carol.futime(fd, 0, 1000000000), lambda: carol.futime(fd, 0, 1, ns=(0, 5, 0))):
            self.check(call(), -113, BY_CONFIG)
        self.assertEqual(os.path.getsize(p), 10)

    def test_truncate_and_times(self):
        c = self.connect()
        p = self.path("f", b"0123456789")
        fd = self.open_fd(c, p)
        self.check(c.ftruncate(fd, 4), 0, "")
        self.assertEqual(os.path.getsize(p), 4)
        self.check(c.ftruncate(fd, 1 << 20), 0, "")
        self.assertEqual(os.path.getsize(p), 1 << 20)
        self.check(c.fsync(fd), 0, "")
        before = os.stat(p)
        self.check(c.futime(fd, 0, 1000000000), 0, "")
        st = os.stat(p)
        self.assertEqual((st.st_mtime_ns, st.st_atime_ns), (1000000000 * 10**9, before.st_atime_ns))
        self.check(c.futime(fd, 1200000000, 1300000000, ns=(7, 123456789, 0)), 0, "")
        st = os.stat(p)
        self.assertEqual((st.st_atime_ns, st.st_mtime_ns), (1200000000 * 10**9 + 7, 1300000000 * 10**9 + 123456789))
        self.check(c.ftruncate(fd + 1, 0), -4, INVALID)

    def test_flock_against_another_process(self):
        p = self.path("f", b"\0" * 4096)
        locker = Locker(p)
        self.addCleanup(locker.close)
        a = self.connect()
        fd = self.open_fd(a, p)
        self.assertEqual(locker.say("lock 0 100"), "ok")
        r = a.flock(fd, LOCK_EXCLUSIVE | LOCK_NOWAIT, 0, 100)
        self.check(r, -52, r.errno_str)  # EAGAIN of a conflicting record lock
        self.check(a.flock(fd, LOCK_EXCLUSIVE | LOCK_NOWAIT, 200, 100), 0, "")
        self.check(a.flock(fd, LOCK_UNLOCK, 200, 100), 0, "")
        # Without 0x10 the request waits until the range is free.
        a.send(kxclient.frame(kxclient.CODES["flock"], kxclient.body("flock", fd=fd, type=LOCK_SHARED, offset=0,
                                                                      len=100)))
        self.assertIsNone(a.read_reply(0.5))
        self.assertEqual(locker.say("unlock"), "ok")
        self.check(a.read_reply(10), 0, "")
        self.assertEqual(locker.say("try 0 10"), "busy")
        self.check(a.flock(fd, LOCK_UNLOCK, 0, 100), 0, "")
        self.assertEqual(locker.say("try 0 10"), "ok")
        # The locks are the process's: closing another session's handle of
        # the same file releases them.
        self.check(a.flock(fd, LOCK_EXCLUSIVE | LOCK_NOWAIT, 0, 0), 0, "")
        self.assertEqual(locker.say("try 0 10"), "busy")
        b = self.connect()
        self.assertEqual(b.close_fd(self.open_fd(b, p)).errno, 0)
        self.assertEqual(locker.say("try 0 10"), "ok")

    def test_read_only_server_stops_writes(self):
        server = TestServer(*self.server_args())
        self.addCleanup(server.close)
        admin = server.login("admin", tls=self.tls, passwd="adminpw")
        self.addCleanup(admin.close)
        c = server.login("alice", tls=self.tls)
        self.addCleanup(c.close)
        c.set_codec("none")
        p = self.path("f", b"0123456789")
        fd = self.open_fd(c, p)
        self.assertEqual(admin.conf_set(readonly=1).errno, 0)
        for call, fields in ((lambda: c.write(fd, b"abc"), {"len": 0}), (lambda: c.pwritx(fd, 0, 4, 0), {"len": 0}),
                             (lambda: c.ftruncate(fd, 0), {}), (lambda: c.fsync(fd), {})):
            self.check(call(), -113, READ_ONLY, **fields)
        r, data = c.read(fd, 10, offset=0)
        self.assertEqual(data, b"0123456789")


TlsReadWriteTest = tls.over_tls(ReadWriteTest)


setUpModule, tearDownModule = tls.setUpModule, tls.tearDownModule


if __name__ == "__main__":
    unittest.main()
