"""The session's jobs through ioctl2: quick hashing (10103-10105, 10110,
10113) against md5sum, sha1sum, sha256sum, sha512sum, xxh128sum, openssl
dgst -sm3, crcmod's crc-32c and hashlib over the blocks; byte counts
(10106, 10107) against collections.Counter; pattern writes (10108, 10109)
against a generated pattern with cmp; chained reads and writes (10114,
10115) with lists built by struct, over files and block devices, on kxp and
kxps."""

import collections
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest

import crcmod.predefined

import kxclient
from kxclient import (BCOUNT_CAL, BCOUNT_INIT, BDEV, CHAIN_READ, CHAIN_WRITE, HASH_BITS, PWRITEX_EXEC,
                      PWRITEX_INIT, QHASH_CAL, QHASH_GET, QHASH_GET_PSTR, QHASH_INIT, QHASH_MAX, RO, RW, chain_list,
                      chain_results)
from kxserver import TestServer, make_cert

BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
INVALID = "Invalid parameter."
OLEN = 1 << 20


def tool_digest(command, path):
    """The hex digest a coreutils-style tool prints first."""
    out = subprocess.run(command + [path], check=True, capture_output=True, text=True).stdout
    return out.split("=")[-1].split()[0].strip() if command[0] == "openssl" else out.split()[0]


class JobsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_jobs_"))
        cls.data = os.urandom(3 << 20) + bytes(range(256)) * 300 + b"tail"
        cls.file = os.path.join(cls.root, "data.bin")
        with open(cls.file, "wb") as f:
            f.write(cls.data)
        cls.other = os.path.join(cls.root, "other.bin")
        with open(cls.other, "wb") as f:
            f.write(b"x" * 4096)
        crt, key = make_cert(cls.root)
        users = {"alice": {"passwd": "pw", "write_enable": 1}, "carol": {"passwd": "pw"}}
        cls.server = TestServer("-P", 1, "-c", crt, "-k", key, users=users)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def ok(self, r):
        self.assertEqual((r.errno, r.errno_str), (0, ""), r.fields)
        return r["data"]

    def refused(self, r, errno, text=None):
        self.assertEqual((r.errno, r["data"]), (errno, b""), r.fields)
        if text is not None:
            self.assertEqual(r.errno_str, text)

    def open(self, c, path, mode=RO):
        fd = c.open(path, mode)["fd"]
        self.assertNotEqual(fd, 0)
        return fd

    def qhash(self, c, fd, algo, block, worker=0, saved="", ranges=None):
        data = self.ok(c.ioctl2(QHASH_INIT, "%x\t%d\t%d\t%d\t%s" % (fd, algo, block, worker, saved), olen=64))
        self.assertEqual(data, b"\0" * 64)
        lines = None
        for off, length in ranges or [(0, len(self.data))]:
            lines = self.ok(c.ioctl2(QHASH_CAL, "%d\t%d" % (off, length), olen=OLEN))
        return lines

    def digest(self, c, name, size):
        data = self.ok(c.ioctl2(QHASH_GET, str(HASH_BITS[name]), olen=128))
        self.assertEqual(data[size:], b"\0" * (128 - size))
        return data[:size]

    def test_quick_hash_against_tools(self):
        whole = ["crc32c", "md5", "sha1", "sha256", "sha512", "sm3", "xxh3"]
        algo = sum(HASH_BITS[n] for n in whole)
        tools = {"md5": (["md5sum"], 16), "sha1": (["sha1sum"], 20), "sha256": (["sha256sum"], 32),
                 "sha512": (["sha512sum"], 64), "sm3": (["openssl", "dgst", "-sm3"], 32),
                 "xxh3": (["xxh128sum"], 16)}
        crc32c = crcmod.predefined.mkCrcFun("crc-32c")(self.data)
        for tls in (False, True):
            for device in (False, True):
                with self.subTest(tls=tls, device=device), self.server.login(tls=tls) as c:
                    fd = self.open(c, self.file, RO | (BDEV if device else 0))
                    half = len(self.data) // 2 + 1
                    lines = self.qhash(c, fd, algo, 1 << 20, ranges=[(0, half), (half, len(self.data) - half)])
                    names = [line.split(" ")[0] for line in lines[:-1].decode().split("\n")]
                    self.assertEqual(names, whole)
                    for name, (command, size) in tools.items():
                        self.assertEqual(self.digest(c, name, size).hex(), tool_digest(command, self.file), name)
                    self.assertEqual(struct.unpack("<I", self.digest(c, "crc32c", 4))[0], crc32c)

    def test_algorithm_bits_are_decimal_and_block_0_needs_no_list(self):
        # The bits travel in decimal, as the README lists them (sha256 16,
        # md5 and sha256 together 17); hexadecimal text is refused by name.
        # Without per-block lists a block size of 0 is taken.
        for device in (False, True):
            with self.subTest(device=device), self.server.login() as c:
                fd = self.open(c, self.file, RO | (BDEV if device else 0))
                self.qhash(c, fd, 17, 0)
                self.assertEqual(self.digest(c, "sha256", 32).hex(), tool_digest(["sha256sum"], self.file))
                self.assertEqual(self.digest(c, "md5", 16).hex(), tool_digest(["md5sum"], self.file))
                for bits in ("0x10", "1f"):
                    r = c.ioctl2(QHASH_INIT, "%x\t%s\t0\t0\t" % (fd, bits), olen=64)
                    self.refused(r, -2, "the algorithm bits [%s] are no decimal number: they are written in "
                                        "decimal (md5 1, sha1 2, sha256 16, ...; md5 and sha256 together 17)" % bits)

    def test_saved_state_continues(self):
        for device in (False, True):
            with self.subTest(device=device), self.server.login() as c:
                self.saved_state_continues(c, self.open(c, self.file, RO | (BDEV if device else 0)))

    def saved_state_continues(self, c, fd):
        half = len(self.data) // 2
        algo = HASH_BITS["md5"] | HASH_BITS["sha256"]
        lines = self.qhash(c, fd, algo, 1 << 20, ranges=[(0, half)])
        self.qhash(c, fd, algo, 1 << 20, saved=lines[:-1].decode(), ranges=[(half, len(self.data) - half)])
        self.assertEqual(self.digest(c, "sha256", 32), hashlib.sha256(self.data).digest())
        self.assertEqual(self.digest(c, "md5", 16), hashlib.md5(self.data).digest())

    def test_per_block_lists(self):
        block = 256 << 10
        blocks = [self.data[i:i + block] for i in range(0, len(self.data), block)]
        for worker, device in ((0, False), (1, False), (1, True)):
            with self.subTest(worker=worker, device=device), self.server.login() as c:
                fd = self.open(c, self.file, RO | (BDEV if device else 0))
                self.qhash(c, fd, HASH_BITS["pmd5"] | HASH_BITS["psha256"], block, worker)
                data = self.ok(c.ioctl2(QHASH_GET_PSTR, olen=OLEN))
                text = data[:data.index(b"\0")].decode()
                self.assertEqual(data[len(text):], b"\0" * (OLEN - len(text)))
                lists = dict(line.split(" ", 1) for line in text.splitlines())
                self.assertEqual(lists["pmd5"].split("|"), [hashlib.md5(b).hexdigest() for b in blocks])
                self.assertEqual(lists["psha256"].split("|"), [hashlib.sha256(b).hexdigest() for b in blocks])

    def test_quick_hash_jobs_and_errors(self):
        with self.server.login() as c:
            fd = self.open(c, self.file)
            other = self.open(c, self.other)
            self.assertEqual(self.ok(c.ioctl2(QHASH_MAX, olen=16)), b"1fff\0")
            for cmd, arg in ((QHASH_CAL, "0\t10"), (QHASH_GET, "1"), (QHASH_GET_PSTR, "")):
                r = c.ioctl2(cmd, arg, olen=64)
                self.refused(r, -4)
                self.assertTrue(r.errno_str.startswith("no job"), r.errno_str)
            # (argument, errno, errno_str)
            cases = [
                ("%x\t%d\t65536\t0\t" % (fd, 0x2000), -37, "unsupported hash, please upgrade kxsd to the latest version"),
                ("%x\t1\t65536\t0\t" % (fd + 1), -4, "Invalid handle."),
                ("%x\t1\t65536" % fd, -2, INVALID),
                ("%x\t%d\t0\t0\t" % (fd, HASH_BITS["pmd5"]), -2,
                 "per-block digests (pmd5, psha1, ...) need a block size: 0 given"),
                ("%x\t1\t%d\t0\t" % (fd, (64 << 20) + 1), -2,
                 "a block size of 67108865 bytes is over the limit of 67108864 bytes (64 MiB)"),
            ]
            for i, (arg, errno, text) in enumerate(cases):
                with self.subTest(case=i):
                    self.refused(c.ioctl2(QHASH_INIT, arg, olen=64), errno, text)
            # A second open replaces the first.
            self.qhash(c, fd, HASH_BITS["md5"], 65536, ranges=[(0, 10)])
            self.qhash(c, other, HASH_BITS["md5"], 65536, ranges=[(0, 4096)])
            self.assertEqual(self.digest(c, "md5", 16), hashlib.md5(b"x" * 4096).digest())
            self.refused(c.ioctl2(QHASH_GET, str(HASH_BITS["sha1"]), olen=64), -2)
            self.refused(c.ioctl2(QHASH_GET, str(HASH_BITS["md5"]), olen=8), -2)
            self.refused(c.ioctl2(QHASH_CAL, "0\t4096", olen=8), -2)
            self.refused(c.ioctl2(QHASH_CAL, "0", olen=64), -2, INVALID)
            # Closing the handle drops its job.
            self.assertEqual(c.close_fd(other).errno, 0)
            self.refused(c.ioctl2(QHASH_CAL, "0\t4096", olen=OLEN), -4)

    def test_range_limits_are_named(self):
        # One request hashes at most 256 MiB, and a job no range longer than
        # its first: a range over either limit is refused with -2 and a
        # message that names the limit; 256 MiB works.
        big = os.path.join(self.root, "sparse.bin")
        with open(big, "wb") as f:
            f.truncate((1 << 30) + (1 << 20))
        self.addCleanup(os.unlink, big)
        over = "a range of %d bytes is over the limit of 268435456 bytes (256 MiB) that one request hashes"
        for device in (False, True):
            with self.subTest(device=device), self.server.login() as c:
                fd = self.open(c, big, RO | (BDEV if device else 0))
                xxh3 = HASH_BITS["xxh3"]
                for length in (1 << 30, (256 << 20) + 1):
                    self.ok(c.ioctl2(QHASH_INIT, "%x\t%d\t%d\t0\t" % (fd, xxh3, 1 << 20), olen=64))
                    r = c.ioctl2(QHASH_CAL, "0\t%d" % length, olen=OLEN)
                    self.refused(r, -2)
                    self.assertTrue(r.errno_str.startswith(over % length), r.errno_str)
                if not device:
                    self.qhash(c, fd, xxh3, 1 << 20, ranges=[(0, 1 << 20)])
                    r = c.ioctl2(QHASH_CAL, "%d\t%d" % (1 << 20, 2 << 20), olen=OLEN)
                    self.refused(r, -2)
                    self.assertTrue(r.errno_str.startswith("a range of 2097152 bytes is over the 1048576 bytes this "
                                                           "hashing job takes at once"), r.errno_str)
                    lines = self.qhash(c, fd, xxh3, 1 << 20, ranges=[(0, 256 << 20)])
                    self.assertRegex(lines, rb"^xxh3 [0-9a-f,]+\n?\0$")

    def test_byte_counts(self):
        counter = collections.Counter(self.data)
        want = ",".join("%x" % counter.get(i, 0) for i in range(256)).encode() + b"\0"
        with self.server.login() as c:
            fd = self.open(c, self.file)
            r = c.ioctl2(BCOUNT_CAL, "0\t10", olen=8192)
            self.refused(r, -4)
            for worker in (0, 1):
                with self.subTest(worker=worker):
                    self.assertEqual(self.ok(c.ioctl2(BCOUNT_INIT, "%x\t0\t0\t%d\t" % (fd, worker), olen=32)),
                                     b"\0" * 32)
                    self.assertEqual(self.ok(c.ioctl2(BCOUNT_CAL, "0\t%d" % len(self.data), olen=8192)), want)
            # Saved counters go on counting.
            half = len(self.data) // 2
            self.ok(c.ioctl2(BCOUNT_INIT, "%x\t0\t65536\t0\t" % fd))
            first = self.ok(c.ioctl2(BCOUNT_CAL, "0\t%d" % half, olen=8192))
            self.ok(c.ioctl2(BCOUNT_INIT, "%x\t0\t65536\t1\t%s" % (fd, first[:-1].decode())))
            self.assertEqual(self.ok(c.ioctl2(BCOUNT_CAL, "%d\t%d" % (half, len(self.data) - half), olen=8192)), want)
            self.refused(c.ioctl2(BCOUNT_CAL, "0\t10", olen=100), -2)
            self.refused(c.ioctl2(BCOUNT_CAL, "%d\t100" % len(self.data), olen=8192), -110)
            self.refused(c.ioctl2(BCOUNT_INIT, "%x\t0\t0\t0\t" % (fd + 1)), -4)

    def test_pattern_writes(self):
        target = os.path.join(self.root, "pattern.bin")
        with open(target, "wb") as f:
            f.write(b"\xee" * 100000)
        expected = bytearray(b"\xee" * 100000)
        with self.server.login() as c:
            fd = self.open(c, target, RW)
            self.refused(c.ioctl2(PWRITEX_EXEC, "0\t10", olen=16), -4)
            self.assertEqual(self.ok(c.ioctl2(PWRITEX_INIT, "%x\t%d\t%d" % (fd, 0x5a, 4096), olen=16)), b"\0" * 16)
            self.assertEqual(self.ok(c.ioctl2(PWRITEX_EXEC, "1000\t10000", olen=16)), b"10000\0")
            expected[1000:11000] = b"\x5a" * 10000
            self.ok(c.ioctl2(PWRITEX_INIT, "%x\t%d\t%d" % (fd, 0, 1000)))
            self.assertEqual(self.ok(c.ioctl2(PWRITEX_EXEC, "50000\t2500", olen=16)), b"2500\0")
            expected[50000:52500] = bytes(2500)
            self.ok(c.ioctl2(PWRITEX_INIT, "%x\t256\t%d" % (fd, 4096)))
            self.assertEqual(self.ok(c.ioctl2(PWRITEX_EXEC, "90000\t8192", olen=16)), b"8192\0")
            for arg, errno in (("%x\t257\t4096" % fd, -2), ("%x\t1\t0" % fd, -2), ("%x\t1" % fd, -2),
                               ("%x\t1\t4096" % (fd + 1), -4)):
                with self.subTest(arg=arg):
                    self.refused(c.ioctl2(PWRITEX_INIT, arg, olen=16), errno)
            self.refused(c.ioctl2(PWRITEX_EXEC, "0\t10", olen=16), -4)  # the failed init left no pattern
        with open(target, "rb") as f:
            got = f.read()
        self.assertNotEqual(got[90000:98192], bytes(8192))
        expected[90000:98192] = got[90000:98192]
        want = os.path.join(self.root, "pattern.want")
        with open(want, "wb") as f:
            f.write(expected)
        self.assertEqual(subprocess.run(["cmp", target, want]).returncode, 0)
        with self.server.login("carol") as c:
            fd = self.open(c, target)
            self.refused(c.ioctl2(PWRITEX_INIT, "%x\t1\t4096" % fd, olen=16), -113, BY_CONFIG)
            self.refused(c.ioctl2(PWRITEX_EXEC, "0\t10", olen=16), -113, BY_CONFIG)

    def test_pattern_writes_on_an_encrypted_device(self):
        # The device encrypts what it writes: every block of the pattern must
        # still reach it as the pattern (read back through the device).
        image = os.path.join(self.root, "crypt.img")
        with open(image, "wb") as f:
            f.truncate(1 << 20)
        url = image + "?alg=aes&key=" + "0f" * 32
        with self.server.login() as c:
            fd = self.open(c, url, RW | BDEV)
            self.ok(c.ioctl2(PWRITEX_INIT, "%x\t%d\t%d" % (fd, 0x5a, 4096), olen=16))
            self.assertEqual(self.ok(c.ioctl2(PWRITEX_EXEC, "8192\t16384", olen=16)), b"16384\0")
            self.qhash(c, fd, HASH_BITS["md5"], 4096, ranges=[(8192, 16384)])
            want = b"\x5a" * 16384
            # The image itself holds cipher text.
            with open(image, "rb") as f:
                self.assertNotIn(b"\x5a" * 16, f.read())
            self.assertEqual(self.digest(c, "md5", 16), hashlib.md5(want).digest())
            self.ok(c.ioctl2(BCOUNT_INIT, "%x\t0\t0\t0\t" % fd))
            counts = self.ok(c.ioctl2(BCOUNT_CAL, "8192\t16384", olen=8192))[:-1].split(b",")
            self.assertEqual(int(counts[0x5a], 16), 16384)

    def test_chained_reads(self):
        size = len(self.data)
        for device in (False, True):
            with self.subTest(device=device), self.server.login() as c:
                fd = self.open(c, self.file, RO | (BDEV if device else 0))
                base = 1 << 20
                entries = [(0, 100), (-base, 7), (123457, 4096), (size - base - 5, 100), (0, 10)]
                data = self.ok(c.ioctl2(CHAIN_READ, chain_list(base, entries), fd=fd, olen=OLEN))
                got = chain_results(data, True)
                want = [(100, self.data[base:base + 100]), (7, self.data[:7]),
                        (4096, self.data[base + 123457:base + 123457 + 4096]), (5, self.data[-5:])]
                self.assertEqual(got, want)  # stops after the short entry
                self.assertEqual(self.ok(c.ioctl2(CHAIN_READ, chain_list(0, []), fd=fd, olen=OLEN)), b"")
                r = c.ioctl2(CHAIN_READ, chain_list(0, []) + b"\0" * 4, fd=fd, olen=OLEN)
                self.refused(r, -1)
                self.assertIn("invalid param lbs=4 <8", r.errno_str)
                r = c.ioctl2(CHAIN_READ, chain_list(0, [(0, 100)]), fd=fd, olen=50)
                self.refused(r, -1)
                self.assertIn("Data may be incorrect", r.errno_str)
                self.refused(c.ioctl2(CHAIN_READ, chain_list(0, [(0, 1)]), fd=fd + 1, olen=64), -4, "Invalid handle.")

    def test_chained_writes(self):
        target = os.path.join(self.root, "chain.bin")
        with open(target, "wb") as f:
            f.write(bytes(8192))
        expected = bytearray(8192)
        with self.server.login(tls=True) as c:
            fd = self.open(c, target, RW)
            entries = [(0, 5, b"hello"), (-4096, 3, b"abc"), (100, 4, b"wxyz")]
            results = chain_results(self.ok(c.ioctl2(CHAIN_WRITE, chain_list(4096, entries), fd=fd, olen=64)), False)
            self.assertEqual(results, [5, 3, 4])
            expected[4096:4101] = b"hello"
            expected[0:3] = b"abc"
            expected[4196:4200] = b"wxyz"
            # An entry whose data runs past the list ends it with a failure.
            cut = chain_list(0, [(10, 2, b"ok")]) + struct.pack("<iI", 20, 100) + b"short"
            r = c.ioctl2(CHAIN_WRITE, cut, fd=fd, olen=64)
            self.refused(r, -1)
            expected[10:12] = b"ok"
            self.refused(c.ioctl2(CHAIN_WRITE, chain_list(0, [(0, 1, b"z")]), fd=fd, olen=0), -1)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), bytes(expected))
        with self.server.login("carol") as c:
            fd = self.open(c, target)
            self.refused(c.ioctl2(CHAIN_WRITE, chain_list(0, [(0, 1, b"z")]), fd=fd, olen=64), -113, BY_CONFIG)


class SharedPoolsTest(unittest.TestCase):
    """50 sessions hashing, counting and reading encrypted devices at once
    (48 devices opened with alg=aes): the server's thread count stays within
    its connection threads and the two shared pools it had before (hashing,
    cipher), and every digest and count is still right (hashlib,
    collections.Counter)."""

    SESSIONS = 50

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_pools_"))
        cls.data = os.urandom(1 << 20) + bytes(range(256)) * 1024
        cls.file = os.path.join(cls.root, "data.bin")
        with open(cls.file, "wb") as f:
            f.write(cls.data)
        cls.server = TestServer()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.server.proc.pid))

    def ok(self, r):
        self.assertEqual((r.errno, r.errno_str), (0, ""), r.fields)
        return r["data"]

    def encrypted(self, c, index):
        """A device of its own encrypted with alg=aes, the data written
        through it; its handle."""
        image = os.path.join(self.root, "crypt%d.img" % index)
        with open(image, "wb") as f:
            f.truncate(len(self.data))
        fd = c.open(image + "?alg=aes&key=" + "%02x" % index * 32, RW | BDEV)["fd"]
        self.assertNotEqual(fd, 0)
        for off in range(0, len(self.data), 1 << 19):  # above 64 KiB: pieces on the cipher pool
            self.assertEqual(c.write(fd, self.data[off:off + (1 << 19)], offset=off)["len"],
                             len(self.data[off:off + (1 << 19)]))
        return fd

    def more_encrypted(self, c, index):
        """Three more encrypted devices the session keeps open."""
        for k in range(3):
            image = os.path.join(self.root, "idle%d_%d.img" % (index, k))
            with open(image, "wb") as f:
                f.truncate(1 << 20)
            self.assertNotEqual(c.open(image + "?alg=aes&key=" + "5a" * 32, RW | BDEV)["fd"], 0)

    def work(self, c, index, fd):
        """One session's share: quick hashes in both modes, a byte count, or
        reads of encrypted devices; what it got, as (name, got, want)."""
        kind = index % 4
        if kind == 3:
            r, got = c.read(fd, len(self.data), offset=0)
            return [("decrypted", hashlib.sha256(got or b"").hexdigest(), hashlib.sha256(self.data).hexdigest())]
        if kind == 2:
            block = 64 << 10
            self.ok(c.ioctl2(QHASH_INIT, "%x\t%d\t%d\t1\t" % (fd, HASH_BITS["pmd5"], block), olen=64))
            self.ok(c.ioctl2(QHASH_CAL, "0\t%d" % len(self.data), olen=OLEN))
            text = self.ok(c.ioctl2(QHASH_GET_PSTR, olen=OLEN)).rstrip(b"\0").decode()
            blocks = [self.data[i:i + block] for i in range(0, len(self.data), block)]
            got = text.split(" ", 1)[1].split("|")
            return [("pmd5", got, [hashlib.md5(b).hexdigest() for b in blocks])]
        algo = HASH_BITS["md5"] | HASH_BITS["sha1"] | HASH_BITS["sha256"]
        self.ok(c.ioctl2(QHASH_INIT, "%x\t%d\t%d\t%d\t" % (fd, algo, 1 << 16, kind), olen=64))
        self.ok(c.ioctl2(QHASH_CAL, "0\t%d" % len(self.data), olen=OLEN))
        out = [(name, self.ok(c.ioctl2(QHASH_GET, str(HASH_BITS[name]), olen=64))[:size],
                getattr(hashlib, name)(self.data).digest()) for name, size in (("md5", 16), ("sha256", 32))]
        self.ok(c.ioctl2(BCOUNT_INIT, "%x\t0\t65536\t%d\t" % (fd, kind), olen=32))
        counter = collections.Counter(self.data)
        out.append(("bcount", self.ok(c.ioctl2(BCOUNT_CAL, "0\t%d" % len(self.data), olen=8192)),
                    ",".join("%x" % counter.get(i, 0) for i in range(256)).encode() + b"\0"))
        return out

    def test_sessions_share_the_pools(self):
        # A first session starts both shared pools; what the server has
        # then (with that session's connection thread) is the base.
        first = self.server.login_packed(self)
        self.addCleanup(first.close)
        fd = self.encrypted(first, 99)
        for index in range(4):
            self.work(first, index, fd if index == 3 else self.open_file(first, index))
        base = self.threads()
        sessions = [self.server.login_packed(self) for _ in range(self.SESSIONS)]
        for c in sessions:
            self.addCleanup(c.close)
        handles = [self.encrypted(c, i) if i % 4 == 3 else self.open_file(c, i) for i, c in enumerate(sessions)]
        for i, c in enumerate(sessions):
            if i % 4 == 3:
                self.more_encrypted(c, i)
        most = [self.threads()]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                most[0] = max(most[0], self.threads())
                stop.wait(0.005)

        results = [None] * self.SESSIONS
        barrier = threading.Barrier(self.SESSIONS)

        def run(i):
            barrier.wait()
            try:
                results[i] = self.work(sessions[i], i, handles[i])
            except Exception as e:  # reported below
                results[i] = [("exception", repr(e), None)]

        sampler = threading.Thread(target=sample)
        sampler.start()
        workers = [threading.Thread(target=run, args=(i,)) for i in range(self.SESSIONS)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        stop.set()
        sampler.join()
        for i, result in enumerate(results):
            for name, got, want in result:
                self.assertEqual(got, want, "session %d: %s" % (i, name))
        # One connection thread per session, nothing per job or device.
        self.assertLessEqual(most[0], base + self.SESSIONS, "base %d" % base)

    def open_file(self, c, index):
        fd = c.open(self.file, RO | (BDEV if index % 4 == 1 else 0))["fd"]
        self.assertNotEqual(fd, 0)
        return fd


if __name__ == "__main__":
    unittest.main()
