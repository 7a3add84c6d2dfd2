"""The daemon's figure under a memory control group holds what someone
holds, not what the kernel reclaims by itself, and follows the group's limit
while the daemon runs.

- Lookups: one confined user asks for the status of 300,000 names that are
  not there (each leaves a dentry in the kernel's cache, charged to the
  daemon's group: together more than the daemon's high mark) in a group of
  256 MiB. The kernel reclaims those caches whenever it needs the room, so
  the daemon's figure leaves them out: it stays below the high mark, and
  another confined user's open and read are served, as root's are.
- A limit lowered: three confined users read 8 MiB at a time in a dozen
  sessions each (each session keeps its 8 MiB reply: together more than
  200 MiB) in a group of 1 GiB, whose limit is lowered to 200 MiB as their
  load starts. The daemon's limit and marks follow it (one line in the log),
  the kernel ends nothing in the group, every answer is a success or a
  refusal -8 that names the memory limit that gave it, and root is served;
  the group's limit raised again, the daemon's limit follows it up.

The server runs the sanitizer's allocator with the small quarantine of the
kernel table (test_server_kernel_table), whose memory is in the group too."""

import os
import subprocess
import sys
import tempfile
import shutil
import threading
import time
import unittest

from kxclient import BDEV, RO, wait_until
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user, remove_group
from test_server_kernel_table import ENV, NO_MEMORY, MemoryGroup, Tally, enter
from test_server_user_memory import sparse

MIB = 1 << 20
READ = 8 * MIB
LOOKUPS = 300000
LOOKUP_CONNECTIONS = 4
LOOKUP_GROUP = 256 * MIB  # the daemon's limit 240 MiB, its high mark 180 MiB
FIRST_LIMIT = 1024 * MIB
LOWERED = 200 * MIB  # the daemon's limit 187.5 MiB, its marks 140 and 164 MiB
LOAD_USERS = ("ann", "ben", "cat")
LOAD_SESSIONS = 12  # each user's: 36 replies of 8 MiB kept, 288 MiB
LOAD_S = 10
HERE = os.path.dirname(os.path.abspath(__file__))

# One connection's lookups, pipelined (a window of requests in flight): the
# status of count names that are not there, of the longest length a name
# may have (its text kept apart from the dentry, in a cache the kernel
# reclaims too); the answers by errno, as JSON.
LOOKER = r'''
import json, sys
import kxclient
port, user, folder, tag, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
c = kxclient.Connection("127.0.0.1", int(port), timeout=60)
r = c.login(user, "pw")
if r.errno != 0:
    print(json.dumps({"login": r.errno}))
    sys.exit(0)
pad = tag + "x" * (240 - len(tag))
answers = {}
sent = got = 0
while got < count:
    while sent < count and sent - got < 64:
        c.send(kxclient.frame(kxclient.CODES["stat"], kxclient.body("stat", path="%s/%s%08d" % (folder, pad, sent))))
        sent += 1
    errno = c.read_reply().errno
    answers[errno] = answers.get(errno, 0) + 1
    got += 1
print(json.dumps(answers))
'''


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
@unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread",
                 "ThreadSanitizer's shadow memory and pace, not the daemon's, would fill the groups")
class KernelReclaim(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_reclaim_"))
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        os.chmod(cls.base, 0o755)
        cls.raw = sparse(os.path.join(cls.base, "raw.img"), 256 * MIB)
        os.chmod(cls.raw, 0o644)
        cls.missing = os.path.join(cls.base, "missing")
        os.mkdir(cls.missing)
        os.chmod(cls.missing, 0o755)

    def group(self, name, limit):
        group = MemoryGroup("kxsd_test_%s_%d" % (name, os.getpid()), limit)
        self.addCleanup(remove_group, group.path)
        return group

    def start(self, group, users, **keys):
        # The log at info level: a line for each failed lookup would cost
        # more than the lookups.
        server = TestServer("-p", 1, prefix=enter(group.path), users={u: {"passwd": "pw"} for u in users},
                            env=dict(ENV, KX_LOG_LEVEL="info"), kxsd=keys)
        self.addCleanup(lambda: self.assertEqual(server.close(), 0, "the server did not stop cleanly"))
        return server

    def served(self, server, user, confined):
        """A login of user (from the account nobody when confined), an open
        of the raw image and a read of 8 MiB: the answers' errnos and
        words."""
        if confined:
            with Peer(NOBODY) as peer:
                if peer.open("s", HOST, server.port) != "admitted":
                    return ["connection refused"]
                out = [peer.login2("s", user, "pw")]
                r = peer.handle("s", self.raw, RO | BDEV)
                out.append(r)
                if isinstance(r, list) and r[0] == 0:
                    out += peer.preads("s", r[2], [0], READ)
                return out
        with server.connect(timeout=60) as c:
            out = [c.login(user, "adminpw" if user == "admin" else "pw")]
            self.assertEqual(c.set_codec("none").errno, 0)
            r = c.open(self.raw, RO | BDEV)
            out.append(r)
            if r.errno == 0:
                out.append(c.read(r["fd"], READ, offset=0)[0])
            return [[x.errno, x.errno_str] for x in out]

    def assert_served(self, server, user, confined):
        answers = self.served(server, user, confined)
        self.assertEqual([a[0] if isinstance(a, list) else a for a in answers], [0, 0, 0],
                         "%s was not served: %s\n%s" % (user, answers, server.log()[-3000:]))
        if confined:
            self.assertEqual(answers[2][2], READ)

    def test_lookups_leave_the_kernels_caches_to_it(self):
        group = self.group("lookups", LOOKUP_GROUP)
        server = self.start(group, ("ann", "ben"))
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "python"), PYTHONDONTWRITEBYTECODE="1")
        lookers = [subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", LOOKER, str(server.port), "ann", self.missing,
                                     "c%d" % i, str(LOOKUPS // LOOKUP_CONNECTIONS)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd="/")
                   for i in range(LOOKUP_CONNECTIONS)]
        for p in lookers:
            out, err = p.communicate(timeout=240)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(out.strip(), '{"-102": %d}' % (LOOKUPS // LOOKUP_CONNECTIONS), err)
        # The group holds the lookups' dentries (the kernel's own memory,
        # which it reclaims when it needs the room): taken as held, they
        # would pass the daemon's high mark.
        limit = group.limit // 16 * 15
        high = limit // 4 * 3
        f = server.figures()
        used, cache, kept = group.usage(), group.file_cache(), group.held()
        sys.stderr.write("after %d lookups: the group uses %d MiB, %d MiB of file pages, %d MiB held; the daemon's "
                         "figure %d MiB (kernel %d, counted %d), its high mark %d MiB\n" % (
                             LOOKUPS, used // MIB, cache // MIB, kept // MIB, f["figure"] // MIB, f["kernel"] // MIB,
                             f["counted"] // MIB, high // MIB))
        self.assertGreaterEqual(used - cache - (group.limit - limit), high,
                                "the lookups left less of the kernel's memory in the group than the test needs")
        self.assert_served(server, "ben", confined=True)
        self.assert_served(server, "admin", confined=False)
        self.assertLess(server.figures()["figure"], high)
        self.assertNotIn("three quarters of its limit", server.log())
        self.assertEqual(group.oom_kills(), 0)

    def test_a_limit_lowered_while_the_daemon_runs(self):
        group = self.group("lowered", FIRST_LIMIT)
        server = self.start(group, LOAD_USERS)
        self.assertIn("limit 960 MiB (15/16 of the memory control group's", server.log())
        tallies = {user: Tally(named=True) for user in LOAD_USERS}
        peers = {}
        for user in LOAD_USERS:
            peers[user] = Peer(NOBODY)
            self.addCleanup(peers[user].stop)
        # Each user's sessions, each with the image open.
        handles = {}
        for user, peer in peers.items():
            for k in range(LOAD_SESSIONS):
                name = "%s%d" % (user, k)
                self.assertEqual(peer.open(name, HOST, server.port), "admitted")
                self.assertEqual(tallies[user].judge("login", peer.login2(name, user, "pw"), name), 0)
                r = peer.handle(name, self.raw, RO | BDEV)
                if tallies[user].judge("open", r, name) == 0:
                    handles[name] = r[2]
        end = time.monotonic() + LOAD_S

        def load(user):
            turn = 0
            while time.monotonic() < end:
                for k in range(LOAD_SESSIONS):
                    name = "%s%d" % (user, k)
                    if name not in handles:
                        continue
                    offsets = [((turn * LOAD_SESSIONS + k) * READ) % (256 * MIB - READ)]
                    answers = peers[user].preads(name, handles[name], offsets, READ)
                    for r in answers if isinstance(answers, list) else [answers]:
                        tallies[user].judge("read", r, name)
                turn += 1

        threads = [threading.Thread(target=load, args=(user,)) for user in LOAD_USERS]
        for t in threads:
            t.start()
        # The group's limit lowered as the load starts (v1 refuses a limit
        # below what the group holds: tried again until it is taken).
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(os.path.join(group.path, "memory.max" if group.v2 else "memory.limit_in_bytes"), "w") as f:
                    f.write(str(LOWERED))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        group.limit = LOWERED
        for t in threads:
            t.join()
        self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-3000:])
        self.assertEqual(group.oom_kills(), 0, "the kernel ended a process of the daemon's group")
        log = server.log()
        self.assertIn("memory: the system's bound is now 200 MiB (was 1024 MiB): the daemon's limit follows, "
                      "188 MiB (15/16 of the memory control group's", log)
        tally = Tally(named=True)
        for user in LOAD_USERS:
            tally.add(tallies[user])
        sys.stderr.write("answers %s; -8 by what it names %s; the group at most %d MiB\n" % (
            {kind: dict(c) for kind, c in tally.answers.items()}, dict(tally.memory), group.peak() // MIB))
        self.assertEqual(tally.faults, [])
        self.assertGreater(tally.count(NO_MEMORY), 0, "no read met the lowered limit's marks")
        self.assert_served(server, "admin", confined=False)
        for peer in peers.values():
            peer.stop()
        # Raised again: the limit follows it up, and a confined user's new
        # work is served once the sessions' memory is back.
        with open(os.path.join(group.path, "memory.max" if group.v2 else "memory.limit_in_bytes"), "w") as f:
            f.write(str(FIRST_LIMIT))
        self.assertTrue(server.wait_log("(was 200 MiB): the daemon's limit follows, 960 MiB", 30),
                        server.log()[-3000:])
        self.assertTrue(wait_until(lambda: self.served(server, "ann", True)[1][0] == 0, 60))
        self.assertEqual(group.oom_kills(), 0)


if __name__ == "__main__":
    unittest.main()
