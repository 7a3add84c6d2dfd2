"""What a job keeps is bounded: the signature a delta job loads (librsync
keeps it whole) is estimated as it streams in, and the signatures of one
user's sessions hold at most 128 MiB together: a write past that is
answered -8 and ends the run, whose table goes back at once (the user's
count at the delta's close); under an address-space limit the table's
growth is tried before librsync makes it, so the daemon answers -8 where
librsync used to end it. A multi-file job holds at most 16 lists or 16 MiB
of them not done yet: a list posted behind a job that waits for its
results to be collected is refused (-52) after a bounded wait. The buffers
of hashing, byte counts, pattern writes and rsync contexts are bounded by
bytes whatever block size the client names, and a session holds one job of
each kind however many devices it opens: what one user's sessions make
the daemon hold stays within the README's ceiling, and under a memory
limit the daemon serves on. Driven from a process of another account
(nobody); root's login is answered afterwards. What the daemon holds is
the allocator's own count and the hashing rings' mappings
(TestServer.allocated), true under every build's sanitizer."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kxclient import (BCOUNT_CAL, BCOUNT_INIT, BDEV, GET_CTX_ID, MFILE_CLOSE, MFILE_OPEN, MFILE_READ,
                      PWRITEX_EXEC, PWRITEX_INIT, QHASH_CAL, QHASH_INIT, RO, RSYNC_DELTA_CLOSE, RSYNC_DELTA_OPEN,
                      RSYNC_DELTA_READ, RSYNC_INIT, RSYNC_SIG_CLOSE, RSYNC_SIG_OPEN, RW, wait_until)
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user, memory_group, remove_group

NO_MEMORY = -8
TRY_AGAIN = -52
MIB = 1 << 20
# Freed memory goes back to the system at once, so that what the server
# holds is what its memory limit sees.
ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


def status_value(pid, key):
    """A number of /proc/<pid>/status ("VmSize" in KiB)."""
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
                held0 = server.allocated()
                # 6 million entries of 5 bytes would hold some 280 MiB once
                # indexed: refused on the way, at 2,936,013 (84 MiB held,
                # 136 with that one: its index doubles).
                errno, text, sent = nobody.sig("s0", 1, 6000000, 200000)
                self.assertEqual(errno, NO_MEMORY, text)
                self.assertEqual(text, "signature too large: 3000000 entries would hold 136 MiB; the signatures of "
                                       "user [carol] hold at most 128 MiB together (84 MiB held)")
                self.assertEqual(sent, 2800000)
                # The run let go of what it had loaded.
                self.assertTrue(wait_until(lambda: server.allocated() - held0 < 32 * MIB, 20),
                                "%d KiB held" % ((server.allocated() - held0) // 1024))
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
                held0 = server.allocated()
                posted, errno, text = nobody.lists("s0", MFILE_READ, self.data, "f\t4000", 500000, 40)
                self.assertEqual(posted, 4)
                self.assertEqual(errno, TRY_AGAIN, text)
                self.assertEqual(text, "the multi-file job holds lists not done yet (at most 16 lists, 16 MiB): "
                                       "collect their results first")
                grown = (server.allocated() - held0) // MIB
                self.assertLess(grown, 48, "MiB held by the posted lists")
                self.assertEqual(nobody.ioctl2("s0", MFILE_CLOSE), [0, ""])
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)


# The largest block sizes a client may name: of a hash job (64 MiB), a
# count job (16 MiB, read as 2 MiB), a pattern block (128 MiB) and an rsync
# context's buffers (8 MiB).
HASH_BLOCK = 64 * MIB
COUNT_BLOCK = 16 * MIB
PATTERN_BLOCK = 128 * MIB
RSYNC_BS = 8 * MIB
# What the README gives one session: its jobs' buffers (a hashing ring of 8
# MiB, the read-ahead buffer and the per-block lists of a range, a counting
# ring of 8 MiB, 3 MiB of patterns, 6 MiB of rsync buffers) and its own
# between requests (its receive buffer of 1 MiB, its last reply).
SESSION_JOBS = 40 * MIB
SESSION_OWN = 2 * MIB
HANDLES = 6
XXH3 = 0x400


def sparse(path, size, mode=0o644):
    """A file of size bytes that holds no data (it reads as zeros)."""
    with open(path, "wb") as f:
        f.truncate(size)
    os.chmod(path, mode)
    return path


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class JobBufferBoundTest(Tree, unittest.TestCase):
    """Device handles hashed, counted and pattern-written with the largest
    block sizes in one session each, and rsync contexts with the largest
    buffers in all of a user's sessions (16): the jobs of a session hold
    what the README gives one, whatever number of devices it opens."""

    def setUp(self):
        super().setUp()
        self.users["dave"] = {"passwd": "pw", "path_allow_rule": self.data + "/", "write_enable": 1}
        self.disk = sparse(os.path.join(self.data, "disk"), HASH_BLOCK + MIB)
        self.wdisk = sparse(os.path.join(self.data, "wdisk"), 16 * MIB)

    def ok(self, reply, what):
        self.assertNotEqual(reply, "closed", "the daemon ended at " + what)
        self.assertEqual(reply[:2], [0, ""], what)
        return reply

    def run_jobs(self, server, check):
        """The user's jobs, check(what, sessions) after each step."""
        with Peer(NOBODY) as nobody:
            self.session(nobody, "a", server.port)
            for i in range(HANDLES):
                h = self.ok(nobody.handle("a", self.disk, RO | BDEV), "open %d" % i)[2]
                self.ok(nobody.ioctl2("a", QHASH_INIT, "%x\t%d\t%d\t0\t" % (h, XXH3, HASH_BLOCK)), "hash %d" % i)
                out = self.ok(nobody.ioctl2d("a", QHASH_CAL, "0\t%d" % HASH_BLOCK, 8192), "hash range %d" % i)[2]
                self.assertTrue(out.startswith("xxh3 "), out[:64])
                self.ok(nobody.ioctl2("a", BCOUNT_INIT, "%x\t0\t%d\t1\t" % (h, COUNT_BLOCK)), "count %d" % i)
                out = self.ok(nobody.ioctl2d("a", BCOUNT_CAL, "0\t%d" % COUNT_BLOCK, 8192), "count range %d" % i)[2]
                self.assertEqual(out.split(",")[:2], ["%x" % COUNT_BLOCK, "0"])
                check("device %d hashed and counted" % i, 1)
            self.session(nobody, "w", server.port, user="dave")
            for i in range(HANDLES):
                h = self.ok(nobody.handle("w", self.wdisk, RW | BDEV), "open %d for writing" % i)[2]
                self.ok(nobody.ioctl2("w", PWRITEX_INIT, "%x\t%d\t%d" % (h, 0x5A + i, PATTERN_BLOCK)),
                        "pattern %d" % i)
                out = self.ok(nobody.ioctl2d("w", PWRITEX_EXEC, "%d\t%d" % (i * MIB, 3 * MIB), 64),
                              "pattern range %d" % i)[2]
                self.assertEqual(out, str(3 * MIB))
                check("device %d pattern-written" % i, 2)
            # The user's other 15 sessions, each with an rsync context of the
            # largest buffers and a signature nobody reads.
            for i in range(15):
                name = "r%d" % i
                self.session(nobody, name, server.port, (RSYNC_INIT, "8\t%d" % RSYNC_BS),
                             (RSYNC_SIG_OPEN, "%s\t2048" % self.disk))
                check("rsync context %d" % i, 3 + i)
        with open(self.wdisk, "rb") as f:
            written = f.read(HANDLES * MIB + 2 * MIB)
        for i in range(HANDLES):
            self.assertEqual(written[i * MIB:(i + 1) * MIB], bytes([0x5A + i]) * MIB, "pattern %d" % i)
        self.assertEqual(written[HANDLES * MIB:], bytes([0x5A + HANDLES - 1]) * (2 * MIB))

    def session(self, peer, name, port, *requests, user="carol"):
        self.assertEqual(peer.open(name, HOST, port), "admitted")
        self.assertEqual(peer.login(name, user, "pw"), 0)
        for cmd, data in requests:
            self.assertEqual(peer.ioctl2(name, cmd, data), [0, ""], (cmd, data))

    def test_what_a_users_jobs_hold_is_bounded(self):
        server = TestServer("-p", 1, users=self.users)
        try:
            held0 = server.allocated()

            def check(what, sessions):
                grown = server.allocated() - held0
                self.assertLessEqual(grown, sessions * (SESSION_JOBS + SESSION_OWN),
                                     "%d MiB held by %d sessions after %s" % (grown // MIB, sessions, what))

            self.run_jobs(server, check)
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)

    def test_librsyncs_blocks_count_with_the_signatures(self):
        # Signatures in blocks of 16 MiB (librsync gathers two: 32 MiB) in
        # the user's sessions: four take its 128 MiB, the fifth is refused
        # with -8 naming the bound, and a close gives them back.
        server = TestServer("-p", 1, users=self.users)
        try:
            with Peer(NOBODY) as nobody:
                sig_open = (RSYNC_SIG_OPEN, "%s\t%d" % (self.disk, 16 * MIB))
                for i in range(4):
                    self.session(nobody, "s%d" % i, server.port, (RSYNC_INIT, "8\t65536"), sig_open)
                self.session(nobody, "s4", server.port, (RSYNC_INIT, "8\t65536"))
                self.assertEqual(nobody.ioctl2("s4", *sig_open),
                                 [NO_MEMORY, "blocks of 16777216 bytes would hold 32 MiB in librsync; the rsync jobs "
                                             "of user [carol] hold at most 128 MiB together (128 MiB held)"])
                self.assertEqual(nobody.ioctl2("s0", RSYNC_SIG_CLOSE), [0, ""])
                self.assertEqual(nobody.ioctl2("s4", *sig_open), [0, ""])
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)

    def test_the_daemon_serves_on_under_a_memory_limit(self):
        # The daemon in a memory control group that leaves it 512 MiB above
        # what it holds once started (a service's MemoryMax): the user's
        # jobs are served, and root's login afterwards.
        group = memory_group("kxsd_test_mem_%d" % os.getpid())
        if not group:
            self.skipTest("no memory control group can be made here")
        self.memory_group_run(*group)

    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    @unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread", "ThreadSanitizer's runtime ends on a failed mapping")
    def test_the_daemon_serves_on_under_an_address_space_limit(self):
        # The same under an address-space limit 1 GiB above what the daemon
        # has mapped once started (its sessions' threads take their stacks
        # from it too): every job is served, none refused for memory.
        env = dict(ENV)
        keys = {}
        if sanitized(os.environ["KXSD_TEST_SERVER"]):
            env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
            # The sanitizer maps terabytes of shadow: a limit 1 GiB above
            # that lies above the machine's memory, whose 15/16 stays the
            # daemon's limit, and the 1 GiB of room the daemon follows is
            # less than the quarter of it its marks keep. A limit of its
            # own that 1 GiB of room leaves open.
            keys["max_mem"] = "1G"
        # The C library maps 64 MiB of address space for every arena it
        # makes, and makes one more whenever threads meet at a busy one
        # (up to 8 a core): on a loaded machine that alone can pass the
        # limit. The limit is for what the jobs hold, so two arenas.
        env["MALLOC_ARENA_MAX"] = "2"
        server = TestServer("-p", 1, users=self.users, env=env, kxsd=keys)
        try:
            limit = status_value(server.proc.pid, "VmSize") * 1024 + 1024 * MIB
            subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--as=%d:" % limit], check=True)
            self.run_jobs(server, lambda what, sessions: self.assertIsNone(server.proc.poll(), what))
            subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--as=unlimited:"], check=True)
            self.root_answered(server)
        finally:
            self.assertEqual(server.close(), 0)

    def memory_group_run(self, path, usage, limit):
        enter = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path)
        server = TestServer("-p", 1, users=self.users, env=ENV, prefix=enter)
        try:
            with open(os.path.join(path, usage)) as f:
                used = int(f.read())
            with open(os.path.join(path, limit), "w") as f:
                f.write(str(used + 512 * MIB))
            self.run_jobs(server, lambda what, sessions: self.assertIsNone(server.proc.poll(), what))
            self.assertIsNone(server.proc.poll(), "the daemon ended")
            self.root_answered(server)
        finally:
            status = server.close()
            remove_group(path)
            self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
