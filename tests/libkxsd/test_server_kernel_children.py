"""Image children started together share the room the daemon has for them,
and every child is reaped and its memory group removed, after bursts of
refused opens and at the daemon's stop.

The daemon (the test server) runs in a memory control group the test
makes (GROUP_MEM; cgroup v2 where the host has it, else v1), with max_mem
unset: its limit is 15/16 of the group, and the new work of confined
users, their image children included, stops at three quarters of that
(HIGH_MARK). Two read-only users confined to the image folder, each from a
process of the account nobody, open a 2 PiB qcow2 (its L1 table is
32 MiB: each of its children holds about 35 MiB) in OPENS sessions each,
all at once, keeping what they open. An open's room is taken from the
daemon's as its first child starts and given back once its children were
reaped (a served one keeps what its qemu-nbd needs), so children started
together share the room: the bounds of the children's memory groups that
exist at any moment (sampled all along) never sum past the high mark, the
kernel ends nothing in the daemon's own group (its oom_kill count), and
every open answers 0 or -8 naming the room that refused it (never a tool
"not found"). Once the answers are in, no child of the daemon waits to be
reaped; once the sessions end, no child and no child's group is left.
Then the daemon is stopped while a burst of opens runs: once it has
exited, none of its children's groups is left. And a daemon whose
qemu-img never ends (a stand-in beside a copy of the program) is stopped
while an open waits for it: the stop ends that child at once, and no
group of it is left once the daemon has exited.

Each burst's figures go to standard error: opens served and refused, the
most the children's bounds summed to, the most groups there were at once."""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from kxclient import BDEV, NAME_NO_FMT, RO, wait_until
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user, children_of, memory_group, oom_kills, remove_group

MIB = 1 << 20
GROUP_MEM = 256 * MIB
# The daemon's limit (15/16 of the group) and the mark where the new work
# of confined users, their children's bounds included, stops.
LIMIT = GROUP_MEM // 16 * 15
HIGH_MARK = LIMIT // 4 * 3
OPENS = 12  # each user's opens at once
USERS = ("carol", "dave")
BURSTS = 2
NO_MEMORY = -8
# What a -8 names: the room below the daemon's mark, or a user's bound.
ROOM_WORDS = ("three quarters of its limit", "(max_user_mem)", "its limit of")
CHILD_PREFIX = "kxsd-child-"
# As the kernel table's: a small quarantine, freed memory back to the
# system within half a second, so that the group counts what the daemon
# holds.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
       ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=500"
       ":detect_leaks=" + os.environ.get("KX_LEAKS", "0")}


def child_groups(group):
    """The children's memory groups the daemon made in its group."""
    try:
        return [n for n in os.listdir(group) if n.startswith(CHILD_PREFIX)]
    except OSError:
        return []


def bounds_now(group, limit_file):
    """The bounds of the children's groups there now: (their sum, how many)."""
    total, n = 0, 0
    for name in child_groups(group):
        try:
            with open(os.path.join(group, name, limit_file)) as f:
                text = f.read().strip()
        except OSError:
            continue  # removed meanwhile
        # A group just made has no limit yet ("max", or v1's largest
        # number): its limit is written before a child enters it.
        if text.isdigit() and int(text) < 1 << 62:
            total += int(text)
            n += 1
    return total, n


class BoundSampler(threading.Thread):
    """Samples the children's bounds all along: the most they summed to, and
    the most groups at once."""

    def __init__(self, group, limit_file):
        super().__init__(daemon=True)
        self.group, self.limit_file = group, limit_file
        self.most, self.most_groups = 0, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            total, n = bounds_now(self.group, self.limit_file)
            self.most = max(self.most, total)
            self.most_groups = max(self.most_groups, n)
            time.sleep(0.002)

    def stop(self):
        self.done.set()
        self.join()


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
@unittest.skipUnless(shutil.which("qemu-img") and shutil.which("qemu-nbd"), "needs qemu-img and qemu-nbd")
class KernelChildrenTest(unittest.TestCase):
    def setUp(self):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_kernel_children_"))
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        self.data = os.path.join(self.base, "data")
        os.mkdir(self.data)
        os.chmod(self.data, 0o755)
        self.big = os.path.join(self.data, "big.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", self.big, "2P"], check=True)
        os.chmod(self.big, 0o644)

    def burst(self, peers, prefix):
        """Every user's OPENS opens of the 2 PiB qcow2 at once: {user: answers}."""
        answers = {}

        def run(user):
            answers[user] = peers[user].burst(prefix, HOST, self.server.port, user, "pw", self.big,
                                              RO | BDEV | NAME_NO_FMT, OPENS)

        threads = [threading.Thread(target=run, args=(u,)) for u in USERS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers

    def judge(self, answers):
        """Each answer 0, or -8 naming the room: the number of each."""
        counts = collections.Counter()
        for user, got in answers.items():
            self.assertIsInstance(got, list, "%s: %r" % (user, got))
            self.assertNotEqual(got[:1], ["login"], "%s: %r" % (user, got))
            for r in got:
                self.assertNotEqual(r, "closed", "the daemon closed a session of %s" % user)
                counts[r[0]] += 1
                if r[0] == 0:
                    continue
                self.assertEqual(r[0], NO_MEMORY, "%s: %r" % (user, r))
                self.assertTrue(any(w in r[1] for w in ROOM_WORDS), "%s: %r" % (user, r))
                self.assertNotIn("not found", r[1], r)
        return counts

    def no_waiting_children(self):
        """Once the answers are in, no child of the daemon waits to be reaped."""
        pid = self.server.proc.pid
        settled = wait_until(lambda: children_of(pid), 15,
                             lambda kids: not any(s == "Z" for s, _ in kids.values()))
        self.assertFalse([k for k, (s, _) in settled.items() if s == "Z"],
                         "children of the daemon that wait to be reaped: %r" % settled)

    def daemon_group(self):
        """The daemon's memory group (GROUP_MEM), made for the test, and how
        the server program is started in it."""
        made = memory_group("kxsd_kernel_children_%d" % os.getpid())
        if not made:
            self.skipTest("no memory control group can be made here")
        group, usage, limit_file = made
        with open(os.path.join(group, limit_file), "w") as f:
            f.write(str(GROUP_MEM))
        return made, ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)

    def test_a_stop_ends_a_child_that_never_ends(self):
        (group, _, _), enter = self.daemon_group()
        bindir = os.path.join(self.base, "bin")
        os.makedirs(os.path.join(bindir, "tool", "qemu"))
        program = os.path.join(bindir, "kxsd_test_server")
        shutil.copy(os.environ["KXSD_TEST_SERVER"], program)
        os.symlink(shutil.which("qemu-nbd"), os.path.join(bindir, "tool", "qemu", "qemu-nbd"))
        stand_in = os.path.join(bindir, "tool", "qemu", "qemu-img")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        for path in (self.base, bindir, os.path.join(bindir, "tool"), os.path.join(bindir, "tool", "qemu"), stand_in):
            os.chmod(path, 0o755)
        self.server = TestServer(env=ENV, prefix=enter, program=program)
        left, sleeper = None, []
        try:
            c = self.server.connect(timeout=120)
            self.addCleanup(c.close)
            self.assertEqual(c.login("admin", "adminpw").errno, 0)

            def opener():
                try:
                    c.open(self.big, RO | BDEV | NAME_NO_FMT)
                except Exception:  # the stop closes the connection
                    pass
            t = threading.Thread(target=opener, daemon=True)
            t.start()
            pid = self.server.proc.pid
            sleeper = wait_until(lambda: [k for k, (_, n) in children_of(pid).items() if n == "sleep"], 60)
            self.assertTrue(sleeper, "the stand-in did not start")
            self.assertTrue(child_groups(group), "the stand-in runs in no group of its own")
            self.server.stop()
            left = child_groups(group)
            t.join(30)
        finally:
            status = self.server.close()
            if left is None:
                left = child_groups(group)
            remove_group(group)
        self.assertEqual(left, [], "children's groups left after the daemon's stop")
        self.assertFalse(any(os.path.exists("/proc/%d" % k) for k in sleeper), "the stand-in runs on")
        self.assertEqual(status, 0)

    @unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread",
                     "ThreadSanitizer's shadow memory, not the daemon's, would fill the group")
    def test_children_started_together_share_the_room(self):
        (group, usage, _), enter = self.daemon_group()
        child_limit = "memory.max" if usage == "memory.current" else "memory.limit_in_bytes"
        users = {u: {"passwd": "pw", "path_allow_rule": self.data + "/"} for u in USERS}
        self.server = TestServer(users=users, env=ENV, prefix=enter)
        left = None
        try:
            self.run_bursts(group, child_limit)
            left = self.stop_in_burst(group)
        finally:
            status = self.server.close()
            if left is None:
                left = child_groups(group)
            remove_group(group)
        self.assertEqual(left, [], "children's groups left after the daemon's stop")
        self.assertEqual(status, 0)

    def run_bursts(self, group, child_limit):
        peers = {u: Peer(NOBODY) for u in USERS}
        try:
            for n in range(BURSTS):
                sampler = BoundSampler(group, child_limit)
                sampler.start()
                try:
                    answers = self.burst(peers, "b%d_" % n)
                finally:
                    sampler.stop()
                counts = self.judge(answers)
                sys.stderr.write("burst %d: %d opens served, %d refused -8; the children's bounds summed to at "
                                 "most %.1f MiB (high mark %d MiB), %d groups at once\n" % (
                                     n, counts[0], counts[NO_MEMORY], sampler.most / MIB, HIGH_MARK // MIB,
                                     sampler.most_groups))
                self.assertIsNone(self.server.proc.poll(), "the daemon ended:\n" + self.server.log()[-4000:])
                self.assertEqual(oom_kills(group), 0, "the kernel ended a process of the daemon's own group")
                self.assertLessEqual(sampler.most, HIGH_MARK, "children started together overran the room")
                self.assertGreater(counts[0], 0, answers)
                self.no_waiting_children()
                # Their sessions end: every child goes, and its group.
                for u in USERS:
                    peers[u].close_all("b%d_" % n)
                pid = self.server.proc.pid
                kids = wait_until(lambda: children_of(pid), 30, lambda k: not k)
                self.assertEqual(kids, {}, "children left once the sessions ended")
                groups = wait_until(lambda: child_groups(group), 10, lambda g: not g)
                self.assertEqual(groups, [], "children's groups left once the sessions ended")
        finally:
            for p in peers.values():
                p.stop()

    def stop_in_burst(self, group):
        """The daemon stopped while a burst of opens runs: the children's
        groups left once it has exited."""
        peers = {u: Peer(NOBODY) for u in USERS}
        try:
            runner = threading.Thread(target=self.burst, args=(peers, "s_"), daemon=True)
            runner.start()
            self.assertTrue(wait_until(lambda: child_groups(group), 60), "no child started")
            self.server.stop()
            runner.join(120)
            return child_groups(group)
        finally:
            for p in peers.values():
                p.stop()


if __name__ == "__main__":
    unittest.main()
