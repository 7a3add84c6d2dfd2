"""The image children of a user count to her and are bounded before they
run, so that under a memory control group the kernel ends a child, never
the daemon.

The daemon runs in a memory control group the test makes (cgroup v1 within
the test's own group, or v2 at the root where the host has it) with a limit
of GROUP_LIMIT, which the daemon takes 15/16 of as its own limit. A
read-only user confined to the image folder, in a process of the account
nobody, opens a 2 PiB qcow2 again and again, keeping every handle (its L1
table is 32 MiB: each qemu-nbd child holds about 35 MiB), then an Expert
Witness image and a small qcow2. Every open answers 0 or -8, the refusal
naming her bound or the daemon's mark, and the daemon lives; every child
runs with oom_score_adj 1000 in a memory group of its own under the
daemon's, or under a data limit where the host lets the daemon make none.
Her account holds her children: as many as her qemu handles, about their
L1 tables each, all of it in what she holds. Afterwards the daemon answers,
root logs in and reads, the kernel ended nothing in the daemon's own group
(its oom_kill count is 0: a child that its own group's limit ended is that
group's), and once her session has ended her children and their memory are
gone."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kxclient import BDEV, NAME_NO_FMT, RO, wait_until
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user, children_named, memory_group, oom_kills, remove_group

MIB = 1 << 20
GIB = 1 << 30
PIB = 1 << 50
NO_MEMORY = -8
# The daemon's group: its limit is 15/16 of it (360 MiB), the high mark,
# where the new work of confined users stops, three quarters of that.
GROUP_LIMIT = 384 * MIB
L1_TABLE = 32 * MIB  # of a 2 PiB qcow2 of 64 KiB clusters
MOST_OPENS = 40
# What a refusal names: her bound, or the daemon's mark or limit.
BOUNDS = ("(max_user_mem)", "its limit of")
# Freed memory goes back at once, so that what the daemon's group counts is
# what the daemon holds, not what AddressSanitizer keeps in quarantine.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


def bound_of(pid, group, v2):
    """What bounds a child: ("group", its limit) in a group of its own
    under the daemon's group, or ("data", its data limit) in the daemon's."""
    with open("/proc/%d/cgroup" % pid) as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    rel = [p[2] for p in lines if (p[1] == "" if v2 else "memory" in p[1].split(","))][0]
    path = ("/sys/fs/cgroup" if v2 else "/sys/fs/cgroup/memory") + rel
    if os.path.dirname(path) == group:
        with open(os.path.join(path, "memory.max" if v2 else "memory.limit_in_bytes")) as f:
            return "group", int(f.read())
    assert path == group, (path, group)
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max data size"):
                return "data", int(line.split()[3])
    return None, 0


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
@unittest.skipUnless(shutil.which("qemu-img") and shutil.which("qemu-nbd"), "needs qemu-img and qemu-nbd")
class ChildMemoryTest(unittest.TestCase):
    def setUp(self):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_child_mem_"))
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        self.data = os.path.join(self.base, "data")
        os.mkdir(self.data)
        os.chmod(self.data, 0o755)
        self.big = self.image("big.qcow2", "2P")
        self.small = self.image("small.qcow2", "64M")
        self.ewf = None
        if shutil.which("ewfacquire"):
            raw = os.path.join(self.base, "ewf.raw")
            with open(raw, "wb") as f:
                f.truncate(64 * MIB)
            subprocess.run(["ewfacquire", "-u", "-q", "-b", "64", "-c", "fast", "-t",
                            os.path.join(self.data, "ewf"), raw], check=True, capture_output=True)
            self.ewf = os.path.join(self.data, "ewf.E01")
            os.chmod(self.ewf, 0o644)
        self.raw = os.path.join(self.data, "raw.img")
        with open(self.raw, "wb") as f:
            f.truncate(GIB)
        os.chmod(self.raw, 0o644)

    def image(self, name, size):
        path = os.path.join(self.data, name)
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", path, size], check=True)
        os.chmod(path, 0o644)
        return path

    def allowed(self, r, what):
        """An answer: 0, or -8 naming a bound."""
        self.assertNotEqual(r, "closed", "the daemon closed the session at " + what)
        if r[0] != 0:
            self.assertEqual(r[0], NO_MEMORY, "%s: %r" % (what, r))
            self.assertTrue(any(key in r[1] for key in BOUNDS), "%s: %r" % (what, r))
        return r[0] == 0

    def test_children_count_to_their_user_and_the_kernel_ends_no_daemon(self):
        made = memory_group("kxsd_child_mem_%d" % os.getpid())
        if not made:
            self.skipTest("no memory control group can be made here")
        group, usage, limit = made
        v2 = usage == "memory.current"
        with open(os.path.join(group, limit), "w") as f:
            f.write(str(GROUP_LIMIT))
        enter = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)
        users = {"carol": {"passwd": "pw", "path_allow_rule": self.data + "/"}}
        server = TestServer("-p", 1, users=users, env=ENV, prefix=enter)
        try:
            self.run_user(server, group, v2)
        finally:
            status = server.close()
            remove_group(group)
        self.assertEqual(status, 0)

    def run_user(self, server, group, v2):
        with Peer(NOBODY) as nobody:
            self.assertEqual(nobody.open("c", HOST, server.port), "admitted")
            self.assertEqual(nobody.login("c", "carol", "pw"), 0)
            handles = []
            refused = None
            while len(handles) < MOST_OPENS:
                r = nobody.handle("c", self.big, RO | BDEV | NAME_NO_FMT)
                if not self.allowed(r, "open %d of the 2 PiB qcow2" % len(handles)):
                    refused = r
                    break
                handles.append(r[2])
                reads = nobody.preads("c", r[2], [PIB], 4096)
                self.assertTrue(all(x[0] == 0 for x in reads) or self.allowed(reads[0], "read"), reads)
                self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            self.assertIsNotNone(refused, "%d opens of a 2 PiB qcow2 went through" % len(handles))
            self.assertGreater(len(handles), 1, refused)
            big = len(handles)
            sys.stderr.write("%d opens of a 2 PiB qcow2, then %r\n" % (big, refused[:2]))
            # Other images: each answers 0 or -8.
            for path in filter(None, (self.ewf, self.small, self.big)):
                r = nobody.handle("c", path, RO | BDEV | NAME_NO_FMT)
                sys.stderr.write("%s: %r\n" % (os.path.basename(path), r[:2]))
                if self.allowed(r, "open of " + path):
                    handles.append(r[2])
                    big += path == self.big
                self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            # Every child is bounded and the first the kernel ends.
            kids = children_named(server.proc.pid, "qemu-nbd")
            self.assertGreaterEqual(len(kids), 2)
            for pid in kids:
                with open("/proc/%d/oom_score_adj" % pid) as f:
                    self.assertEqual(f.read().strip(), "1000", pid)
                kind, limit = bound_of(pid, group, v2)
                self.assertIn(kind, ("group", "data"), pid)
                self.assertLess(limit, GROUP_LIMIT + (96 * MIB if kind == "data" else 0), (pid, kind))
            # Her account holds her children, all of them.
            accounts = server.accounts()
            held, child_bytes, children = accounts["carol"]
            self.assertEqual(children, len(kids), accounts)
            self.assertGreaterEqual(child_bytes, big * L1_TABLE, accounts)
            self.assertGreaterEqual(held, child_bytes, accounts)
            # The daemon answers; root logs in and reads.
            with server.connect(timeout=60) as c:
                self.assertEqual(c.login("admin", "adminpw").errno, 0)
                self.assertEqual(c.set_codec("none").errno, 0)
                r = c.open(self.raw, RO | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                rr, data = c.read(r["fd"], 4096, offset=GIB - 4096)
                self.assertEqual((rr.errno, data), (0, bytes(4096)), rr.fields)
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
            self.assertEqual(oom_kills(group), 0, "the kernel ended a process of the daemon's group itself")
            self.assertIsNone(server.proc.poll(), "the daemon ended")
        # Her session's end reaps her children: they and their memory go.
        gone = wait_until(lambda: server.accounts().get("carol", (0, 0, 0)), 30, lambda a: a[2] == 0 and a[1] == 0)
        self.assertEqual(gone[1:], (0, 0), gone)
        self.assertEqual(children_named(server.proc.pid, "qemu-nbd"), [])


if __name__ == "__main__":
    unittest.main()
