"""Freed memory goes back, and an idle daemon stands low (KXSD, a plain
build: under a sanitizer its allocator, not the daemon's, keeps freed
memory, and the tests skip).

- Under an address-space limit of 400 MiB (ulimit -v, LimitAS=) the idle
  daemon's figure is below its high mark, three quarters of its limit (the
  allocator reserves little address space), and a confined user's open
  and read are served.
- Under an address-space limit of 1 GiB and in a memory group of 256 MiB,
  one confined user's 16 sessions each read 8 MiB and are closed, three
  times: after each turn the daemon's figure comes back within MARGIN of
  its idle figure within BACK_SECONDS (what the sessions freed is given
  back as it decays), and another confined user, who holds nothing, is
  served.

The figure is the first line of the debug shell's `show users`, read with
`kxsd -e`; confined users log in from the unprivileged account nobody."""

import os
import re
import resource
import shutil
import tempfile
import time
import unittest

import kxclient
from kxclient import RO
from kxpeer import Peer
from kxserver import NOBODY, can_switch_user, limited_group, oom_kills
from test_kxsd import HOST, Daemon, free_port, run, write_conf

MIB = 1 << 20
NO_MEMORY = -8
SESSIONS = 16
READ = 8 * MIB
TURNS = 3
# How far above its idle figure the daemon may stand once a turn's sessions
# have closed (what its allocator's tables and the kernel keep for it), and
# how soon it must be back: the daemon gives back all its allocator keeps
# free once that runs 32 MiB ahead of what it holds (at most once a
# second), and the allocator a free page about ten seconds after its last
# use.
MARGIN = 32 * MIB
BACK_SECONDS = 20


def address_space_limit(nbytes, group=None):
    """In the daemon's child before its exec: the address-space limit, and
    the memory group (its directory) to enter."""
    def enter():
        resource.setrlimit(resource.RLIMIT_AS, (nbytes, nbytes))
        if group:
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
    return enter


def mib(text):
    return float(text.removesuffix("MiB")) * MIB if text.endswith("MiB") else 0.0


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to log in from another account")
class AllocatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_allocator_"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        os.chmod(cls.dir, 0o755)
        cls.file = os.path.join(cls.dir, "data.bin")
        with open(cls.file, "wb") as f:
            f.write(os.urandom(READ))
        os.chmod(cls.file, 0o644)
        users = os.path.join(cls.dir, "users.ini")
        with open(users, "w") as f:
            for user in ("carol", "dave"):
                f.write("[%s]\npasswd=pw\npath_allow_rule=%s/\n" % (user, cls.dir))
        os.chmod(users, 0o600)
        cls.port = free_port()
        cls.conf = os.path.join(cls.dir, "kxsd.ini")
        write_conf(cls.conf, {"kxp_server_port": cls.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                              "user": "admin", "passwd": "adminpw", "user_conf": users,
                              "debug:debug_pipe_name": "kxsd_allocator_%d" % cls.port})
        os.chmod(cls.conf, 0o600)
        # Which allocator counts, as the start says, without an address-space
        # limit (a sanitizer's runtime would not start under one of 400 MiB).
        d = Daemon("-c", cls.conf, "-l", "verb", port=cls.port)
        try:
            log = d.log()
        finally:
            d.stop()
        m = re.search(r"memory: limit .*\((allocator|sanitizer)\b", log)
        if not m:
            raise AssertionError("the start names no allocator:\n" + log[-3000:])
        if m.group(1) == "sanitizer":
            raise unittest.SkipTest("a sanitizer's allocator serves this daemon's blocks and keeps what they free")

    def setUp(self):
        self.peer = Peer(NOBODY)
        self.addCleanup(self.peer.stop)
        self.sessions = 0

    def start(self, preexec_fn):
        d = Daemon("-c", self.conf, "-l", "verb", port=self.port, preexec_fn=preexec_fn)
        self.addCleanup(d.stop)
        return d

    def figures(self):
        """The daemon's figure and its high mark, from show users."""
        status, out, err = run("-c", self.conf, "-e", "show users")
        self.assertEqual(status, 0, err)
        fields = dict(re.findall(r"(\w+)=(\S+)", "\n".join(out.splitlines()[:2])))
        return mib(fields["figure"]), mib(fields["high_mark"])

    def session(self, user):
        """A session of user from nobody's account: its name."""
        self.sessions += 1
        name = "%s%d" % (user, self.sessions)
        self.assertEqual(self.peer.open(name, HOST, self.port), "admitted")
        self.assertEqual(self.peer.login(name, user, "pw"), 0)
        return name

    def read(self, name):
        """An open of the file and a read of 8 MiB on session name: the
        errno and text of the first refusal, or 0 and the bytes read."""
        errno, text, fd = self.peer.handle(name, self.file, RO)
        if errno:
            return errno, text
        errno, text, n = self.peer.preads(name, fd, [0], READ)[0]
        return (errno, text) if errno else (0, n)

    def assert_served(self, user):
        name = self.session(user)
        self.assertEqual(self.read(name), (0, READ), user)
        self.peer.close(name)

    def test_an_idle_daemon_under_400_mib_of_address_space_serves(self):
        d = self.start(address_space_limit(400 * MIB))
        figure, high = self.figures()
        self.assertLess(figure, high, "the idle daemon stands at %.1f MiB, past its high mark of %.1f MiB:\n%s" % (
            figure / MIB, high / MIB, d.log()[-3000:]))
        self.assert_served("carol")

    def test_what_sessions_freed_goes_back(self):
        group, _ = limited_group(self, "kxsd_allocator_%d" % os.getpid(), 256 * MIB)
        kills = oom_kills(group)
        d = self.start(address_space_limit(1 << 30, group))
        idle, _ = self.figures()
        for turn in range(TURNS):
            with self.subTest(turn=turn):
                names = [self.session("carol") for _ in range(SESSIONS)]
                for name in names:
                    errno, what = self.read(name)
                    self.assertIn(errno, (0, NO_MEMORY), what)
                    if errno:
                        self.assertIn("user [carol]", what)
                for name in names:
                    self.peer.close(name)
                start = time.monotonic()
                back = kxclient.wait_until(lambda: self.figures()[0] <= idle + MARGIN, BACK_SECONDS, step=0.5)
                figure = self.figures()[0]
                self.assertTrue(back, "after turn %d the daemon stands at %.1f MiB, idle at %.1f MiB:\n%s" % (
                    turn, figure / MIB, idle / MIB, run("-c", self.conf, "-e", "show users")[1]))
                print("turn %d: back to %.1f MiB (idle %.1f MiB) in %.1f s" % (
                    turn, figure / MIB, idle / MIB, time.monotonic() - start))
                self.assert_served("dave")
        self.assertIsNone(d.proc.poll(), d.log()[-3000:])
        self.assertEqual(oom_kills(group), kills)


if __name__ == "__main__":
    unittest.main()
