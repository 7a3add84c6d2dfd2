"""The claims that keep a RAID set apart between daemons lie in one folder
for the whole host, whatever folder each daemon runs from, and hold only
what is held.

Two daemons, each started from its own copy of the server program in a
folder of its own, over one set (RAID 1 with md 0.90 and md 1.2
superblocks, RAID 10): a read-only open in one, made before the other's
writer, refuses that writer (-114), and the writer refuses the other's
read-only opens; with no raid_claim_dir the host's folder serves both.

A claim file or the claim folder removed or renamed while a daemon holds a
set is made again by that daemon's next open of the set, and the other
daemon's writer is refused as before.

A claim file goes when its last holder lets it go, a moment later (a
daemon keeps it a second, holding nothing back from anyone, for the set's
next open, and keeps 32 at most): while another daemon holds the set it
stays, a writer in the other daemon opens the set at once after its close,
and once no set is open the folder is soon empty; a confined read-only
user whose member files come and go (new inodes each round) leaves no
more than 32 files behind, and those go.

Allocations refused while sessions open and close sets (the server's
fault point): every request is answered, and once they are served again
and the sessions are gone, no claim is left (the folder is empty) and
another daemon opens every set for writing."""

import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

import kxclient
from kxclient import BDEV, RO, RW
from kxserver import HOST, DeviceSessions, TestServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

CHUNK = 64 * 1024
MEMBER_BYTES = 256 << 10
HOST_CLAIMS = "/run/kxsd/raid"  # the folder a daemon uses when raid_claim_dir is not set
HELD = "is held by a RAID set open for writing in another process"
HELD_OPEN = "is held by a RAID set open in another process"
KEPT_MOST = 32  # the claims a daemon keeps a moment after their last holder
# What claim files are named: the member's device and inode in hexadecimal.
CLAIM_NAME = "%x-%x"


def claim_names(paths):
    return sorted(CLAIM_NAME % (os.stat(p).st_dev, os.stat(p).st_ino) for p in paths)


def listing(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []


class RaidClaimsTest(DeviceSessions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Two copies of the server program, each in a folder of its own.
        cls.programs_dir = tempfile.mkdtemp(prefix="kxsd_raid_claims_programs_")
        cls.programs = []
        for name in ("one", "two"):
            os.mkdir(os.path.join(cls.programs_dir, name))
            copy = os.path.join(cls.programs_dir, name, "kxsd_test_server")
            shutil.copy2(os.environ["KXSD_TEST_SERVER"], copy)
            cls.programs.append(copy)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.programs_dir, True)

    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_raid_claims_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.claims = os.path.join(self.dir, "claims", "raid")

    def server(self, program=None, claims="", **kw):
        """A server claiming in this test's folder (claims=None: the host's)."""
        keys = dict(kw.pop("kxsd", {}))
        keys["raid_claim_dir"] = self.claims if claims == "" else claims
        s = TestServer("-p", 1, program=program, kxsd=keys, **kw)
        self.addCleanup(lambda: self.assertEqual(s.close(), 0, "server exit status %s" % s.status))
        return s

    def make_set(self, name, level, n, meta, where=None):
        """Members m<i>.img of a new folder and a description set.kxi naming
        them; (description, member paths, the set's bytes)."""
        d = os.path.join(where or self.dir, name)
        os.mkdir(d)
        layout = 0x102 if level == 10 and meta != "raw" else 0
        image = random.Random(name).randbytes(raid_ref.set_bytes(level, n, MEMBER_BYTES))
        raid_ref.write_members(d, level, layout, n, CHUNK, MEMBER_BYTES, meta, image)
        paths = [os.path.join(d, "m%d.img" % i) for i in range(n)]
        rows = ["[base]"]
        rows += ["type=raid_raw", "[raid_conf]", "type=raid%d" % level] if meta == "raw" else ["type=raid_mdadm"]
        rows += ["[raid_dlist]"] + ["%d=%s" % (i, p) for i, p in enumerate(paths)]
        desc = os.path.join(d, "set.kxi")
        with open(desc, "w") as f:
            f.write("\n".join(rows) + "\n")
        return desc, paths, image

    def test_daemons_from_two_folders_keep_a_set_apart(self):
        for level, n, meta, claims in [(1, 2, "0.90", ""), (1, 2, "1.2", ""), (10, 4, "0.90", ""),
                                       (1, 2, "1.2", None)]:
            with self.subTest(level=level, n=n, meta=meta, host_folder=claims is None):
                folder = HOST_CLAIMS if claims is None else self.claims
                first = self.login(self.server(self.programs[0], claims))
                second = self.login(self.server(self.programs[1], claims))
                desc, paths, image = self.make_set("apart%d_%d_%s_%s" % (level, n, meta, claims is None), level,
                                                   n, meta)
                # The read-only open made before the writer keeps it away.
                fd = self.open(second, desc, RO)
                self.assertEqual(second.read(fd, 4096, offset=0)[1], image[:4096])
                r = first.open(desc, RW | BDEV)
                self.assertEqual(r.errno, -114, r.fields)
                self.assertIn(HELD_OPEN + ", a daemon whose claim [%s/" % folder, r.errno_str)
                self.assertEqual(second.close_fd(fd).errno, 0)
                # The writer keeps the other daemon's read-only opens away.
                wfd = self.open(first, desc, RW)
                r = second.open(desc, RO | BDEV)
                self.assertEqual(r.errno, -114, r.fields)
                self.assertIn(HELD, r.errno_str)
                self.assertEqual(first.close_fd(wfd).errno, 0)
                names = set(claim_names(paths))
                self.assertTrue(kxclient.wait_until(lambda: not names & set(listing(folder)), 60),
                                "the set's claim files went with it")

    def test_a_claim_removed_or_renamed_while_held_is_made_again(self):
        def remove_files(paths):
            for name in claim_names(paths):
                os.unlink(os.path.join(self.claims, name))

        def rename_files(paths):
            for name in claim_names(paths):
                os.rename(os.path.join(self.claims, name), os.path.join(self.claims, name + ".old"))

        def remove_folder(paths):
            shutil.rmtree(self.claims)

        def rename_folder(paths):
            os.rename(self.claims, self.claims + ".old")

        holder, other = self.server(), self.server()
        for fault in (remove_files, rename_files, remove_folder, rename_folder):
            with self.subTest(fault=fault.__name__):
                desc, paths, image = self.make_set("gone_" + fault.__name__, 1, 2, "1.2")
                for name in listing(self.claims):  # what the last fault renamed
                    os.unlink(os.path.join(self.claims, name))
                reader = self.login(holder)
                fd = self.open(reader, desc, RO)
                self.assertEqual(listing(self.claims), claim_names(paths))
                fault(paths)
                # The holder's next open of the set makes its claims again
                # before it trusts them.
                again = self.open(reader, desc, RO)
                self.assertEqual([n for n in listing(self.claims) if not n.endswith(".old")], claim_names(paths))
                writer = self.login(other)
                r = writer.open(desc, RW | BDEV)
                self.assertEqual(r.errno, -114, r.fields)
                self.assertIn(HELD_OPEN, r.errno_str)
                self.assertEqual(reader.read(again, 4096, offset=0)[1], image[:4096])
                self.assertEqual(reader.close_fd(fd).errno, 0)
                self.assertEqual(reader.close_fd(again).errno, 0)
                self.assertTrue(kxclient.wait_until(
                    lambda: [n for n in listing(self.claims) if not n.endswith(".old")] == [], 60))
                wfd = self.open(writer, desc, RW)
                self.assertEqual(writer.close_fd(wfd).errno, 0)
                shutil.rmtree(self.claims + ".old", True)

    def test_claim_files_go_with_their_last_holder(self):
        first, second = self.login(self.server()), self.login(self.server())
        desc, paths, image = self.make_set("last", 10, 4, "1.2")
        a = self.open(first, desc, RO)
        b = self.open(second, desc, RO)
        self.assertEqual(listing(self.claims), claim_names(paths))
        self.assertEqual(first.close_fd(a).errno, 0)
        self.assertEqual(listing(self.claims), claim_names(paths), "the other daemon holds them still")
        self.assertEqual(second.close_fd(b).errno, 0)
        w = self.open(first, desc, RW)
        self.assertEqual(first.close_fd(w).errno, 0)
        self.assertTrue(kxclient.wait_until(lambda: listing(self.claims) == [], 60), listing(self.claims))

    def test_members_that_come_and_go_leave_no_claim_behind(self):
        """A confined read-only user's members made anew each round (new
        inodes: on tmpfs when the host has one)."""
        shm = "/dev/shm"
        base = tempfile.mkdtemp(prefix="kxsd_raid_claims_", dir=shm if os.access(shm, os.W_OK) else self.dir)
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        server = self.server(users={"carol": {"passwd": "pw", "write_enable": 0, "path_allow_rule": base + "/"}})
        c = self.login(server, "carol")
        n = 8
        seen = set()
        for rnd in range(6):
            desc, paths, image = self.make_set("round%d" % rnd, 1, n, "raw", where=base)
            seen.update(claim_names(paths))
            fd = self.open(c, desc, RO)
            self.assertEqual(c.read(fd, 4096, offset=0)[1], image[:4096])
            held = listing(self.claims)
            self.assertLessEqual(set(claim_names(paths)), set(held))
            self.assertLessEqual(len(held), KEPT_MOST + n)
            self.assertEqual(c.close_fd(fd).errno, 0)
            self.assertLessEqual(len(listing(self.claims)), KEPT_MOST, "round %d" % rnd)
            shutil.rmtree(os.path.dirname(desc))
        self.assertGreater(len(seen), n, "the members came back as other files")
        self.assertTrue(kxclient.wait_until(lambda: listing(self.claims) == [], 60), listing(self.claims))

    def test_claims_under_refused_allocations(self):
        sets = [self.make_set("short%d" % level, level, n, "1.2") for level, n in ((1, 2), (5, 3), (10, 4))]
        server = TestServer("-p", 1, "-A", "50:20", kxsd={"raid_claim_dir": self.claims}, env=NO_LEAK_CHECK)
        try:
            end = time.monotonic() + LOAD_S
            unanswered = []
            codes = set()

            def going():
                # The load runs its time, and on (a minute at most) until an
                # open has been served: a slow machine may serve none at first.
                now = time.monotonic()
                return now < end or (0 not in codes and now < end + 60)

            def churn(k):
                rng = random.Random(k)
                while going():
                    try:
                        with kxclient.Connection(HOST, server.port, timeout=REQUEST_S) as c:
                            r = c.login("alice", "pw")
                            if r is None:
                                unanswered.append("login")
                                continue
                            if r.errno != 0:
                                continue
                            for _ in range(4):
                                desc = rng.choice(sets)[0]
                                r = c.open(desc, rng.choice((RO, RW)) | BDEV)
                                if r is None:
                                    unanswered.append("open")
                                    break
                                codes.add(r.errno)
                                if r.errno == 0 and rng.random() < 0.7:
                                    r = c.close_fd(r["fd"])
                                    if r is None:
                                        unanswered.append("close")
                                        break
                    except socket.timeout:
                        unanswered.append("timeout")
                    except (OSError, kxclient.Closed, kxclient.ProtocolError):
                        pass  # a refused allocation may end the session

            workers = [threading.Thread(target=churn, args=(k,)) for k in range(6)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            self.assertEqual(unanswered, [])
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            self.assertIn(0, codes)
            self.assertNotIn(-114, codes, "the opens of one daemon never keep each other away")
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))
            # Every session ended (the sets they left open closed with them):
            # nothing is claimed any more.
            self.assertTrue(kxclient.wait_until(lambda: listing(self.claims) == [], 60), listing(self.claims))
            other = self.login(self.server())
            for desc, paths, image in sets:
                fd = self.open(other, desc, RW)
                self.assertEqual(other.close_fd(fd).errno, 0)
        finally:
            self.assertEqual(server.close(), 0)


# What an allocation refused in the middle of a C function's work leaves
# behind is not this test's concern: the leak check is off for its server.
NO_LEAK_CHECK = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
LOAD_S = 8  # a daemon that hangs fails the test, it does not hold it
REQUEST_S = 30  # an answer that takes longer counts as none


if __name__ == "__main__":
    unittest.main()
