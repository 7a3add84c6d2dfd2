"""What a job keeps of its client's input is bounded: the signature a delta
job loads (librsync keeps it whole) is estimated as it streams in, and the
signatures of one user's sessions hold at most 128 MiB together: a write
past that is answered -8 and ends the run, whose table goes back at once
(the user's count at the delta's close); under an address-space limit
the table's growth is tried before librsync makes it, so the daemon
answers -8 where librsync used to end it. A multi-file job holds at most
16 lists or 16 MiB of them not done yet: a list posted behind a job that
waits for its results to be collected is refused (-52) after a bounded
wait. Driven from a process of another account (nobody); root's login is
answered afterwards."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kxclient import (GET_CTX_ID, MFILE_CLOSE, MFILE_OPEN, MFILE_READ, RSYNC_DELTA_CLOSE, RSYNC_DELTA_OPEN,
                      RSYNC_DELTA_READ, RSYNC_INIT, wait_until)
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user

NO_MEMORY = -8
TRY_AGAIN = -52
MIB = 1 << 20
# Freed memory goes back to the system at once, so that the server's
# resident size shows what its jobs hold.
ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


def status_value(pid, key):
    """A number of /proc/<pid>/status ("VmRSS", "VmSize" in KiB)."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+)" % key, f.read(), re.M).group(1))


def sanitized(program):
    """Whether program carries AddressSanitizer."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


class Tree:
    """A tree with the files the jobs read and the user confined to it
    (read rights only)."""

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_bounds_"))
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        os.mkdir(self.data)
        self.users = {"carol": {"passwd": "pw", "path_allow_rule": self.data + "/"}}

    def put(self, name, data):
        path = os.path.join(self.data, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def session(self, peer, name, port, *requests):
        self.assertEqual(peer.open(name, HOST, port), "admitted")
        self.assertEqual(peer.login(name, "carol", "pw"), 0)
        for cmd, data in requests:
            self.assertEqual(peer.ioctl2(name, cmd, data), [0, ""], (cmd, data))

    def root_answered(self, server):
        with Peer() as root:
            self.assertEqual(root.open("r", HOST, server.port), "admitted")
            self.assertEqual(root.login("r", "admin", "adminpw"), 0)
            self.assertEqual(root.ioctl2("r", GET_CTX_ID, "", 32)[0], 0)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class SignatureBoundTest(Tree, unittest.TestCase):
    def test_signatures_are_bounded_and_counted_against_the_user(self):
        new = self.put("new", os.urandom(64 << 10))
        basis = os.path.join(self.root, "basis")
        with open(new, "rb") as f:
            data = f.read()
        with open(basis, "wb") as f:
            f.write(data[: 20000] + b"edited" + data[30000:])
        server = TestServer("-p", 1, users=self.users, env=ENV)
        try:
            with Peer(NOBODY) as nobody:
                for s in ("s0", "s1"):
                    self.session(nobody, s, server.port, (RSYNC_INIT, "8\t65536"), (RSYNC_DELTA_OPEN, new))
                rss0 = status_value(server.proc.pid, "VmRSS")
                # 6 million entries of 5 bytes would hold some 280 MiB once
                # indexed: refused on the way, at 2,936,013 (84 MiB held,
                # 136 with that one: its index doubles).
                errno, text, sent = nobody.sig("s0", 1, 6000000, 200000)
                self.assertEqual(errno, NO_MEMORY, text)
                self.assertEqual(text, "signature too large: 3000000 entries would hold 136 MiB; the signatures of "
                                       "user [carol] hold at most 128 MiB together (84 MiB held)")
                self.assertEqual(sent, 2800000)
                # The run let go of what it had loaded.
                self.assertTrue(wait_until(lambda: status_value(server.proc.pid, "VmRSS") - rss0 < 32 * 1024, 20),
                                "%d KiB held" % (status_value(server.proc.pid, "VmRSS") - rss0))
                # Its charge stays the user's until its close: another
                # session of the user gets what is left (1,468,006 entries
                # in 42 MiB).
                errno, text, sent = nobody.sig("s1", 1, 2000000, 200000)
                self.assertEqual(errno, NO_MEMORY, text)
                self.assertEqual(text, "signature too large: 1600000 entries would hold 68 MiB; the signatures of "
                                       "user [carol] hold at most 128 MiB together (126 MiB held)")
                self.assertEqual(sent, 1400000)
                for s in ("s0", "s1"):
                    self.assertEqual(nobody.ioctl2(s, RSYNC_DELTA_CLOSE), [0, ""])
                # Closed, the same user's delta against rdiff's signature,
                # applied by rdiff.
                sig_file, delta_file, out = (os.path.join(self.root, n) for n in ("sig", "delta", "out"))
                subprocess.run(["rdiff", "-b", "2048", "-S", "8", "signature", basis, sig_file], check=True)
                with open(sig_file, "rb") as f:
                    errno, text, delta = nobody.delta("s1", new, f.read())
                self.assertEqual((errno, text), (0, ""))
                with open(delta_file, "wb") as f:
                    f.write(bytes.fromhex(delta))
                subprocess.run(["rdiff", "patch", basis, delta_file, out], check=True)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), data)
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)

    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    @unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread", "ThreadSanitizer's runtime ends on a failed mapping")
    def test_a_signature_past_the_address_space_is_refused(self):
        # The daemon's address space is held to 24 MiB above what it has
        # mapped once the job waits for its signature: the table's growth
        # (at most 24 MiB for 2 million entries of 12 bytes, within the
        # user's bound) or its index cannot be had, and the run ends with
        # -8, at a write or at the read of its delta, where librsync used
        # to end the daemon ("couldn't reallocate instance of
        # signature->block_sigs"). AddressSanitizer's allocator answers a
        # block it cannot map with NULL, as the C library's does.
        new = self.put("new", os.urandom(4096))
        env = dict(ENV)
        if sanitized(os.environ["KXSD_TEST_SERVER"]):
            env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
        server = TestServer("-p", 1, users=self.users, env=env)
        try:
            with Peer(NOBODY) as nobody:
                self.session(nobody, "s0", server.port, (RSYNC_INIT, "8\t65536"), (RSYNC_DELTA_OPEN, new))
                limit = status_value(server.proc.pid, "VmSize") * 1024 + 24 * MIB
                subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--as=%d:" % limit], check=True)
                streamed = nobody.sig("s0", 8, 3000000, 80000)
                self.assertNotEqual(streamed, "closed", "the daemon ended:\n" + server.log()[-2000:])
                self.assertIn(streamed[0], (0, NO_MEMORY), streamed)
                read = wait_until(lambda: nobody.ioctl2("s0", RSYNC_DELTA_READ, "", 65536), 60,
                                  lambda r: r[0] != TRY_AGAIN)
                self.assertEqual(read[0], NO_MEMORY, read)
                self.assertIsNone(server.proc.poll(), "the daemon ended")
                self.assertEqual(nobody.ioctl2("s0", RSYNC_DELTA_CLOSE), [0, ""])
                subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--as=unlimited:"], check=True)
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class ListBoundTest(Tree, unittest.TestCase):
    def test_lists_behind_a_stalled_job_are_refused(self):
        # Each list reads a file of 4000 bytes 500,000 times (3.5 MB of
        # text): the results of the first fill the job's queue, which
        # nobody collects; 4 lists fit in 16 MiB, the 5th is refused after
        # the wait, and the daemon holds no more of them.
        self.put("f", os.urandom(4000))
        server = TestServer("-p", 1, users=self.users, env=ENV)
        try:
            with Peer(NOBODY) as nobody:
                self.session(nobody, "s0", server.port, (MFILE_OPEN, "65536\t1000"))
                rss0 = status_value(server.proc.pid, "VmRSS")
                posted, errno, text = nobody.lists("s0", MFILE_READ, self.data, "f\t4000", 500000, 40)
                self.assertEqual(posted, 4)
                self.assertEqual(errno, TRY_AGAIN, text)
                self.assertEqual(text, "the multi-file job holds lists not done yet (at most 16 lists, 16 MiB): "
                                       "collect their results first")
                grown = (status_value(server.proc.pid, "VmRSS") - rss0) // 1024
                self.assertLess(grown, 48, "MiB held by the posted lists")
                self.assertEqual(nobody.ioctl2("s0", MFILE_CLOSE), [0, ""])
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main()
