"""rsync jobs through ioctl2 10150-10161, checked against rdiff (the same
librsync): signatures byte for byte equal to "rdiff signature -b BL -S SL",
server deltas applied by "rdiff patch" and "rdiff delta" output applied by
the server, compared with cmp, over fixtures of awkward sizes and edits;
the refusals of each request; two sessions on one context, closes with
streams unread and a session dropped in the middle of a job."""

import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import kxclient
from kxclient import (GET_CTX_ID, IOCTL_LINK_CTX_ITEM, RSYNC_DELTA_CLOSE, RSYNC_DELTA_OPEN, RSYNC_DELTA_READ,
                      RSYNC_DELTA_WRITE, RSYNC_EXIT, RSYNC_INIT, RSYNC_PATCH_CLOSE, RSYNC_PATCH_OPEN,
                      RSYNC_PATCH_WRITE, RSYNC_SIG_CLOSE, RSYNC_SIG_OPEN, RSYNC_SIG_READ, escape)
from kxserver import ScratchDir, TestServer

BS = 4096
INVALID = "Invalid parameter."
HANDLE = "Invalid handle."
BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
ENOENT = os.strerror(2)
GENERAL = "General failure - DON'T USE THIS!!!."
STOPPED = "The operation was cancelled by the user (copy) or another thread (local ipc)."


def rand(seed, n):
    return random.Random(seed).randbytes(n)


def fixtures(bl):
    """(name, basis, new): the edge sizes and edits that matter."""
    big = rand(1, 20 * bl + 333)
    return [
        ("empty", b"", b""),
        ("one_byte", b"x", b"y"),
        ("empty_to_data", b"", rand(2, 3 * bl)),
        ("data_to_empty", rand(3, 3 * bl), b""),
        ("off_block", rand(4, 5 * bl + 37), rand(4, 5 * bl + 37)[: 4 * bl - 1] + b"tail"),
        ("equal", big, big),
        ("unrelated", rand(5, 7 * bl + 1), rand(6, 9 * bl - 1)),
        ("ins_del", big, big[: 3 * bl + 5] + rand(7, 777) + big[3 * bl + 5: 9 * bl] + big[10 * bl + 17:]),
    ]


def rdiff(*args):
    subprocess.run(["rdiff", *[str(a) for a in args]], check=True, capture_output=True)


def arg(path, *rest):
    return b"\t".join([escape(os.fsencode(path)), *[str(x).encode() for x in rest]]) + b"\0"


def chunks(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def settled_threads(pid):
    """The thread count once it stayed the same for 0.3 s."""
    last = threads(pid)
    for _ in range(50):
        time.sleep(0.3)
        now = threads(pid)
        if now == last:
            return now
        last = now
    return last


class RsyncTest(ScratchDir, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_rsync_")).encode()
        cls.data = os.path.join(cls.base, b"data")
        os.makedirs(os.path.join(cls.data, b"denied"))
        users = {
            "alice": {"passwd": "pw", "write_enable": 1},
            "reader": {"passwd": "pw"},
            "ruled": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.data.decode() + "/",
                      "path_deny_rule": cls.data.decode() + "/denied/"},
        }
        cls.server = TestServer(users=users)

    def session(self, user="alice", strong=8, bs=BS):
        c = self.server.login(user)
        self.addCleanup(c.close)
        if bs:
            self.ok(c.ioctl2(RSYNC_INIT, "%d\t%d" % (strong, bs)))
        return c

    def check(self, r, errno, text):
        self.assertEqual((r.errno, r.errno_str), (errno, text), r.fields)

    def drain(self, c, code, olen=BS, timeout=30):
        """A stream read to its end, retrying on -52."""
        out, end = b"", time.monotonic() + timeout
        while True:
            r = c.ioctl2(code, olen=olen, timeout=timeout)
            if r.errno == -52:
                self.assertEqual(r.errno_str, "Retry the operation.")
                self.assertLess(time.monotonic(), end, "the stream did not end")
                time.sleep(0.002)
                continue
            self.ok(r)
            if not r["data"]:
                return out
            self.assertLessEqual(len(r["data"]), olen)
            out += r["data"]

    def feed(self, c, code, data, size=5000):
        for chunk in chunks(data, size):
            self.ok(c.ioctl2(code, chunk))
        self.ok(c.ioctl2(code, b""))

    def signature(self, c, path, bl):
        self.ok(c.ioctl2(RSYNC_SIG_OPEN, arg(path, bl)))
        sig = self.drain(c, RSYNC_SIG_READ)
        self.ok(c.ioctl2(RSYNC_SIG_CLOSE))
        return sig

    def delta(self, c, path, sig):
        self.ok(c.ioctl2(RSYNC_DELTA_OPEN, arg(path)))
        self.feed(c, RSYNC_DELTA_WRITE, sig)
        out = self.drain(c, RSYNC_DELTA_READ)
        self.ok(c.ioctl2(RSYNC_DELTA_CLOSE))
        return out

    def patch(self, c, path, delta, stat=b""):
        self.ok(c.ioctl2(RSYNC_PATCH_OPEN, arg(path)))
        self.feed(c, RSYNC_PATCH_WRITE, delta)
        return c.ioctl2(RSYNC_PATCH_CLOSE, stat + b"\0")

    def same(self, a, b):
        self.assertEqual(subprocess.run(["cmp", a, b]).returncode, 0)

    def temporaries(self, target):
        name = re.compile(re.escape(os.path.basename(target)) + rb"_[0-9A-Za-z]{16}")
        return [n for n in os.listdir(os.path.dirname(target)) if name.fullmatch(n)]

    # ---- round trips with rdiff

    def test_round_trips_with_rdiff(self):
        for bl, sl in ((512, 8), (2048, 0)):
            c = self.session(strong=sl)
            for name, basis, new in fixtures(bl):
                with self.subTest(bl=bl, sl=sl, fixture=name):
                    b, n = self.put(b"basis_" + name.encode(), basis), self.put(b"new_" + name.encode(), new)
                    ref_sig, ref_delta, out = self.at(b"ref.sig"), self.at(b"ref.delta"), self.at(b"out")
                    # The signature equals rdiff's.
                    rdiff("-b", bl, "-S", sl, "-f", "signature", b.decode(), ref_sig.decode())
                    with open(ref_sig, "rb") as f:
                        ref = f.read()
                    self.assertEqual(self.signature(c, b, bl), ref)
                    # The server's delta against rdiff's signature, applied by rdiff.
                    with open(self.at(b"srv.delta"), "wb") as f:
                        f.write(self.delta(c, n, ref))
                    rdiff("-f", "patch", b.decode(), self.at(b"srv.delta").decode(), out.decode())
                    self.same(out, n)
                    # rdiff's delta applied by the server to the basis itself.
                    rdiff("-f", "delta", ref_sig.decode(), n.decode(), ref_delta.decode())
                    with open(ref_delta, "rb") as f:
                        self.ok(self.patch(c, b, f.read()))
                    self.same(b, n)
                    self.assertEqual(self.temporaries(b), [])

    def test_large_records_and_small_buffers(self):
        """A signature read in records of at most bs bytes; a buffer smaller
        than the next record is refused (-2) and the record stays."""
        data = rand(9, 3 << 20)
        path = self.put(b"big", data)
        c = self.session(bs=1024)
        self.ok(c.ioctl2(RSYNC_SIG_OPEN, arg(path, 64)))
        got = b""
        while not got:
            r = c.ioctl2(RSYNC_SIG_READ, olen=16)
            if r.errno != -52:
                self.check(r, -2, INVALID)
                got = self.drain(c, RSYNC_SIG_READ, olen=1024)
        self.ok(c.ioctl2(RSYNC_SIG_CLOSE))
        rdiff("-b", 64, "-S", 8, "-f", "signature", path.decode(), self.at(b"ref.sig").decode())
        with open(self.at(b"ref.sig"), "rb") as f:
            self.assertEqual(got, f.read())

    def test_patch_modes_and_stat(self):
        basis, new = rand(10, 10000), rand(10, 10000)[:5000] + b"changed"
        target, newf = self.put(b"target", basis), self.put(b"new", new)
        os.chmod(target, 0o600)
        rdiff("-b", 512, "-S", 8, "-f", "signature", target.decode(), self.at(b"s").decode())
        rdiff("-f", "delta", self.at(b"s").decode(), newf.decode(), self.at(b"d").decode())
        with open(self.at(b"d"), "rb") as f:
            delta = f.read()
        c = self.session()
        # The temporary file is the user's alone while the patch runs.
        self.ok(c.ioctl2(RSYNC_PATCH_OPEN, arg(target)))
        (tmp,) = self.temporaries(target)
        self.assertEqual(len(tmp), len(b"target_") + 16)
        self.assertEqual(os.stat(os.path.join(self.dir, tmp)).st_mode & 0o777, 0o600)
        self.feed(c, RSYNC_PATCH_WRITE, delta)
        # A set-stat text of 7 fields is refused and the job stays open.
        self.check(c.ioctl2(RSYNC_PATCH_CLOSE, b"2\t1a0\t0\t0\t0\t0\t0\0"), -2, INVALID)
        stat = b"2\t1a0\t80\t5f5e1000\t5f5e1000\t5f5e1001\t%d\t%d" % (os.getuid(), os.getgid())
        self.ok(c.ioctl2(RSYNC_PATCH_CLOSE, stat + b"\0"))
        st = os.stat(target)
        self.assertEqual((st.st_mode & 0o7777, st.st_mtime, st.st_atime), (0o640, 0x5F5E1000, 0x5F5E1001))
        self.same(target, newf)
        # Without a text: a new file's mode.
        umask = os.umask(0)
        os.umask(umask)
        self.put(b"target", basis)
        os.chmod(target, 0o600)
        self.ok(self.patch(c, target, delta))
        self.same(target, newf)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o644 & ~umask)
        self.assertEqual(self.temporaries(target), [])

    def test_patch_by_a_user_with_path_rules(self):
        # A confined user's paths are judged to descriptors; the job must
        # keep the target's directory until it commits, also while other
        # requests of the session open and close descriptors.
        basis, new = rand(14, 9000), rand(14, 9000)[:4000] + b"ruled edit"
        target, newf = self.put(b"target", basis), self.put(b"new", new)
        rdiff("-b", 512, "-S", 8, "-f", "signature", target.decode(), self.at(b"s").decode())
        rdiff("-f", "delta", self.at(b"s").decode(), newf.decode(), self.at(b"d").decode())
        with open(self.at(b"d"), "rb") as f:
            delta = f.read()
        c = self.session("ruled")
        self.ok(c.ioctl2(RSYNC_PATCH_OPEN, arg(target)))
        sig = self.signature(c, newf, 512)  # opens and closes descriptors meanwhile
        self.assertTrue(sig)
        self.feed(c, RSYNC_PATCH_WRITE, delta)
        self.ok(c.ioctl2(RSYNC_PATCH_CLOSE, b"\0"))
        self.same(target, newf)
        self.assertEqual(self.temporaries(target), [])

    def test_incomplete_patch_is_discarded(self):
        basis = rand(11, 9000)
        target = self.put(b"target", basis)
        rdiff("-b", 512, "-S", 8, "-f", "signature", target.decode(), self.at(b"s").decode())
        newf = self.put(b"new", rand(12, 9000))
        rdiff("-f", "delta", self.at(b"s").decode(), newf.decode(), self.at(b"d").decode())
        with open(self.at(b"d"), "rb") as f:
            delta = f.read()
        c = self.session()
        cases = [
            (delta[:100], False, -70, STOPPED),  # the end never sent
            (delta[:100], True, -1, GENERAL),  # the stream ends too early
            (b"\0" * 64, True, -1, GENERAL),  # not a delta
        ]
        for data, end, errno, text in cases:
            with self.subTest(len=len(data), end=end):
                self.ok(c.ioctl2(RSYNC_PATCH_OPEN, arg(target)))
                self.ok(c.ioctl2(RSYNC_PATCH_WRITE, data))
                if end:
                    self.ok(c.ioctl2(RSYNC_PATCH_WRITE, b""))
                    time.sleep(0.2)
                self.check(c.ioctl2(RSYNC_PATCH_CLOSE, b"\0"), errno, text)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), basis)
                self.assertEqual(self.temporaries(target), [])

    # ---- refusals

    def test_requests_without_a_context(self):
        c = self.session(bs=0)
        for code in range(RSYNC_EXIT, RSYNC_PATCH_WRITE + 1):
            with self.subTest(code=code):
                self.check(c.ioctl2(code, b"x\t512\0", olen=BS), -4, HANDLE)

    def test_init_cases(self):
        c = self.session(bs=0)
        cases = [
            (b"\0", -2), (b"8\0", -2), (b"33\t4096\0", -2), (b"-1\t4096\0", -2), (b"8\t0\0", -2),
            (b"8\t%d\0" % (0x800000 + 1), -2), (b"0\t1\0", 0), (b"32\t%d\0" % 0x800000, 0), (b"8\t4096\0", 0),
        ]
        for text, errno in cases:
            with self.subTest(text=text):
                r = c.ioctl2(RSYNC_INIT, text, olen=8)
                self.check(r, errno, INVALID if errno else "")
                self.assertEqual(r["data"], b"\0" * 8 if errno == 0 else b"")

    def test_open_and_stream_cases(self):
        f = self.put(b"f", rand(13, 5000))
        denied = os.path.join(self.data, b"denied", b"g")
        with open(denied, "wb") as out:
            out.write(b"g")
        self.addCleanup(os.unlink, denied)
        c, reader, ruled = self.session(), self.session("reader"), self.session("ruled")
        missing = self.at(b"none")
        cases = [
            (c, RSYNC_SIG_OPEN, escape(f) + b"\0", -2, INVALID),
            (c, RSYNC_SIG_OPEN, arg(f, 0), -2, INVALID),
            (c, RSYNC_SIG_OPEN, arg(f, (16 << 20) + 1), -2, INVALID),
            (c, RSYNC_SIG_OPEN, arg(missing, 512), -102, ENOENT),
            (ruled, RSYNC_SIG_OPEN, arg(denied, 512), -10, BY_RULE),
            (c, RSYNC_SIG_READ, b"", -4, HANDLE),
            (c, RSYNC_SIG_CLOSE, b"", -4, HANDLE),
            (c, RSYNC_DELTA_OPEN, arg(missing), -102, ENOENT),
            (ruled, RSYNC_DELTA_OPEN, arg(denied), -10, BY_RULE),
            (c, RSYNC_DELTA_WRITE, b"rs", -4, HANDLE),
            (c, RSYNC_DELTA_READ, b"", -4, HANDLE),
            (c, RSYNC_DELTA_CLOSE, b"", -4, HANDLE),
            (c, RSYNC_PATCH_OPEN, arg(missing), -102, ENOENT),
            (reader, RSYNC_PATCH_OPEN, arg(f), -113, BY_CONFIG),
            (ruled, RSYNC_PATCH_OPEN, arg(denied), -10, BY_RULE),
            (c, RSYNC_PATCH_WRITE, b"rs", -4, HANDLE),
            (c, RSYNC_PATCH_CLOSE, b"", -4, HANDLE),
        ]
        for conn, code, text, errno, errno_str in cases:
            with self.subTest(code=code, text=text):
                r = conn.ioctl2(code, text, olen=BS)
                self.check(r, errno, errno_str)
        # A job opened twice; reads with no buffer.
        self.ok(c.ioctl2(RSYNC_SIG_OPEN, arg(f, 512)))
        self.check(c.ioctl2(RSYNC_SIG_OPEN, arg(f, 512)), -2, INVALID)
        self.check(c.ioctl2(RSYNC_SIG_READ), -2, INVALID)
        self.ok(c.ioctl2(RSYNC_SIG_CLOSE))
        self.ok(c.ioctl2(RSYNC_PATCH_OPEN, arg(f)))
        self.check(c.ioctl2(RSYNC_PATCH_OPEN, arg(f)), -2, INVALID)
        self.check(c.ioctl2(RSYNC_PATCH_CLOSE, b"\0"), -70, STOPPED)
        self.assertEqual(self.temporaries(f), [])

    def test_signature_stream_cases(self):
        """Streamed signatures: a header out of range is refused before the
        library sees it, bytes after the end are refused, and a signature
        that does not parse fails the delta instead of leaving it waiting."""
        f = self.put(b"f", rand(14, 5000))
        magic = bytes.fromhex("72730147")
        cases = [
            ([b"\x72\x73\x01\x99"], -2),
            ([magic + b"\0\0\0\0"], -2),
            ([magic, b"\x01\0\0\x01"], -2),  # block length 16 MiB + 1, split over two writes
            ([magic + b"\0\0\x02\0" + b"\0\0\0\x21"], -2),  # strong length 33
            ([magic + b"\0\0\x02\0" + b"\0\0\0\x08"], 0),
        ]
        c = self.session()
        for writes, errno in cases:
            with self.subTest(writes=writes):
                self.ok(c.ioctl2(RSYNC_DELTA_OPEN, arg(f)))
                results = [c.ioctl2(RSYNC_DELTA_WRITE, w).errno for w in writes]
                self.assertEqual(results[-1], errno)
                self.ok(c.ioctl2(RSYNC_DELTA_CLOSE))
        self.ok(c.ioctl2(RSYNC_DELTA_OPEN, arg(f)))
        # MD4 sums are at most 16 bytes long.
        self.ok(c.ioctl2(RSYNC_DELTA_WRITE, bytes.fromhex("72730136") + b"\0\0\x02\0\0\0\0\x14" + b"\1\2\3"))
        self.ok(c.ioctl2(RSYNC_DELTA_WRITE, b""))
        self.check(c.ioctl2(RSYNC_DELTA_WRITE, b"more"), -2, INVALID)
        r = kxclient.wait_until(lambda: c.ioctl2(RSYNC_DELTA_READ, olen=BS), 10, lambda r: r.errno != -52)
        self.check(r, -1, GENERAL)
        self.ok(c.ioctl2(RSYNC_DELTA_CLOSE))

    # ---- sessions, closes and drops

    def test_two_sessions_on_one_context(self):
        basis, new = rand(15, 300000), rand(15, 300000)[:200000] + rand(16, 5000)
        b, n = self.put(b"b", basis), self.put(b"n", new)
        rdiff("-b", 1024, "-S", 8, "-f", "signature", b.decode(), self.at(b"s").decode())
        with open(self.at(b"s"), "rb") as f:
            sig = f.read()
        owner, helper = self.session(), self.session(bs=0)
        ctx_id = owner.ioctl2(GET_CTX_ID, olen=32)["data"].rstrip(b"\0").decode()
        self.ok(helper.ioctl(IOCTL_LINK_CTX_ITEM, ctx_id + "\trsync"))
        # The owner feeds the signature while the helper drains the delta.
        self.ok(owner.ioctl2(RSYNC_DELTA_OPEN, arg(n)))
        self.feed(owner, RSYNC_DELTA_WRITE, sig, size=3000)
        with open(self.at(b"d"), "wb") as f:
            f.write(self.drain(helper, RSYNC_DELTA_READ))
        self.ok(helper.ioctl2(RSYNC_DELTA_CLOSE))
        rdiff("-f", "patch", b.decode(), self.at(b"d").decode(), self.at(b"out").decode())
        self.same(self.at(b"out"), n)
        # The helper lets go (10151, then its end); the owner's jobs go on.
        self.ok(helper.ioctl2(RSYNC_EXIT))
        self.check(helper.ioctl2(RSYNC_SIG_OPEN, arg(b, 1024)), -4, HANDLE)
        self.ok(helper.ioctl(IOCTL_LINK_CTX_ITEM, ctx_id + "\trsync"))
        helper.close()
        self.assertEqual(self.signature(owner, b, 1024), sig)
        # The owner lets go first: the borrower keeps the context.
        other = self.session(bs=0)
        self.ok(other.ioctl(IOCTL_LINK_CTX_ITEM, ctx_id + "\trsync"))
        self.ok(owner.ioctl2(RSYNC_EXIT))
        self.assertEqual(self.signature(other, b, 1024), sig)

    def test_init_twice_leaves_one_context(self):
        """Each context has its three job threads; a second 10150 ends the
        first context's, and 10151 the second's."""
        pid = self.server.proc.pid
        c = self.session(bs=0)
        before = settled_threads(pid)
        for _ in range(2):
            self.ok(c.ioctl2(RSYNC_INIT, "8\t4096"))
            self.assertEqual(settled_threads(pid), before + 3)
        self.ok(c.ioctl2(RSYNC_EXIT))
        self.assertEqual(settled_threads(pid), before)

    def test_close_with_streams_unread(self):
        path = self.put(b"big", rand(17, 8 << 20))
        c = self.session(bs=1024)
        # A signature whose queue is full; a delta whose signature never ends.
        self.ok(c.ioctl2(RSYNC_SIG_OPEN, arg(path, 64)))
        kxclient.wait_until(lambda: c.ioctl2(RSYNC_SIG_READ, olen=1024).errno, 10, lambda e: e != -52)
        self.ok(c.ioctl2(RSYNC_DELTA_OPEN, arg(path)))
        self.ok(c.ioctl2(RSYNC_DELTA_WRITE, bytes.fromhex("72730147") + b"\0\0\x02\0\0\0\0\x08"))
        start = time.monotonic()
        self.ok(c.ioctl2(RSYNC_SIG_CLOSE))
        self.ok(c.ioctl2(RSYNC_DELTA_CLOSE))
        self.assertLess(time.monotonic() - start, 15)
        # The jobs open again after their closes.
        small = self.put(b"small", b"abc")
        self.assertNotEqual(self.signature(c, small, 512), b"")

    def test_session_dropped_mid_job(self):
        path = self.put(b"big", rand(18, 8 << 20))
        target = self.put(b"target", rand(19, 5000))
        for job in ("sig", "delta", "patch"):
            with self.subTest(job=job):
                c = self.session(bs=1024)
                if job == "sig":
                    self.ok(c.ioctl2(RSYNC_SIG_OPEN, arg(path, 64)))
                elif job == "delta":
                    self.ok(c.ioctl2(RSYNC_DELTA_OPEN, arg(path)))
                    self.ok(c.ioctl2(RSYNC_DELTA_WRITE, bytes.fromhex("72730147") + b"\0\0\0\x40\0\0\0\x08"))
                    self.ok(c.ioctl2(RSYNC_DELTA_WRITE, b""))
                else:
                    self.ok(c.ioctl2(RSYNC_PATCH_OPEN, arg(target)))
                    self.ok(c.ioctl2(RSYNC_PATCH_WRITE, b"rs\x026"))
                    self.assertEqual(len(self.temporaries(target)), 1)
                c.sock.shutdown(socket.SHUT_RDWR)
                c.close()
                # The session's end frees the context: no temporary file stays.
                self.assertEqual(kxclient.wait_until(lambda: self.temporaries(target), 10, lambda t: t == []), [])
                d = self.session()
                self.assertNotEqual(self.signature(d, target, 512), b"")


def setUpModule():
    if not shutil.which("rdiff"):
        raise unittest.SkipTest("rdiff is not installed")


if __name__ == "__main__":
    unittest.main()
