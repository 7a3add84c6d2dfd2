"""What a session holds is its user's from its first byte, and every
refusal is an answer.

Each row starts the daemon in a memory control group of its own, which the
test makes (as a service's MemoryMax would bound it), with max_mem set or
left to the group, and drives from a process of another account (nobody)
many sessions of a few read-only users, over kxp or kxps. Each session logs
in, opens a device and keeps what its work makes the daemon hold: the reply
of an 8 MiB read, which a session keeps between requests, or a hashing
job, whose ring is a mapping of its own. Every request is answered: 0, or
past the user's bound (max_user_mem), the daemon's marks or its limit -8,
with words that name the user and the bound; a warning line says each
user's refusal (those that follow within a second are summed), and no line
of the log is an error. The daemon never ends: its group's count of the
kernel's out-of-memory kills stays where it was, and once the sessions are
gone root logs in and reads."""

import os
import re
import shutil
import tempfile
import unittest

from kxclient import BDEV, QHASH_CAL, QHASH_INIT, RO, wait_until
from kxpeer import Peer
from kxserver import (HOST, NOBODY, TestServer, can_switch_user, levels_of, make_cert, memory_group, oom_kills,
                      remove_group)

MIB = 1 << 20
NO_MEMORY = -8
XXH3 = 0x400
SESSIONS = 16  # of each user: max_user_sessions
# Freed memory goes back to the system at once, so that what the daemon
# holds is what its group counts.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
# What a -8 names besides the user: her bound, or the daemon's limit (its
# marks and its ceiling are fractions of it).
BOUNDS = ("(max_user_mem)", "its limit of")


class Row:
    """A row: the group's limit in MiB, the keys of kxsd.ini, the users,
    what each session keeps ("read" or "hash"), what some refusal names
    (her bound, or the daemon's limit whose marks stopped her), and whether
    it comes over kxps."""

    def __init__(self, name, group, keys, users, names, work="read", tls=False):
        self.name, self.group, self.keys, self.users = name, group, keys, users
        self.names, self.work, self.tls = names, work, tls


USER, LIMIT = BOUNDS
ROWS = [
    Row("two users' reads", 192, {"max_mem": "144M", "max_user_mem": "32M"}, ("carol", "dave"), USER),
    Row("one user's reads past the marks", 128, {"max_mem": "96M"}, ("carol",), LIMIT),
    Row("two users' reads, max_mem left to the group", 192, {"max_user_mem": "32M"}, ("carol", "dave"), USER),
    Row("two users' reads over kxps past the marks", 192, {"max_mem": "144M"}, ("carol", "dave"), LIMIT, tls=True),
    # The rings alone (10 MiB each) take a user past her bound.
    Row("three users' hashing jobs", 320, {"max_mem": "256M", "max_user_mem": "40M"}, ("carol", "dave", "erin"), USER,
        work="hash"),
]


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
@unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread",
                 "ThreadSanitizer's shadow memory and pace, not the daemon's, would fill the groups")
class UserBuffersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_user_buffers_"))
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        os.chmod(cls.base, 0o755)
        cls.raw = os.path.join(cls.base, "raw.img")
        with open(cls.raw, "wb") as f:
            f.truncate(64 * MIB)
        os.chmod(cls.raw, 0o644)
        cls.crt, cls.key = make_cert(cls.base)

    def answered(self, user, what, r):
        """A step's answer: 0, or -8 naming the user and a bound (its words
        kept in self.words). Whether it was refused."""
        self.assertNotIn(r, ("closed", "no codec"), "the %s of [%s] got no answer" % (what, user))
        self.assertFalse(isinstance(r, str), "the %s of [%s]: %s" % (what, user, r))
        errno, text = r[0], r[1]
        self.assertIn(errno, (0, NO_MEMORY), "the %s of [%s] answered %s %r" % (what, user, errno, text))
        if errno == NO_MEMORY:
            self.assertIn("user [%s]" % user, text, what)
            self.assertTrue(any(key in text for key in BOUNDS), "%s: %s" % (what, text))
            self.words.append(text)
        return errno != 0

    def session(self, nobody, name, user, row):
        """The row's work on a session of user: whether a request of it was
        refused. The session stays open with what it holds."""
        login = nobody.login(name, user, "pw")
        if self.answered(user, "login", login if login == "closed" else [login, ""]):
            return True
        h = nobody.handle(name, self.raw, RO | BDEV)
        if self.answered(user, "open", h):
            return True
        if row.work == "read":
            r = nobody.preads(name, h[2], [0], 8 * MIB)
            return self.answered(user, "read", r if isinstance(r, str) else r[0])
        r = nobody.ioctl2d(name, QHASH_INIT, "%x\t%d\t%d\t0\t" % (h[2], XXH3, 8 * MIB), 0)
        if self.answered(user, "hashing job", r):
            return True
        r = nobody.ioctl2d(name, QHASH_CAL, "0\t%d" % (16 * MIB), 8192)
        return self.answered(user, "hashed range", r)

    def run_row(self, row, path, usage, limit):
        with open(os.path.join(path, limit), "w") as f:
            f.write(str(row.group * MIB))
        log = os.path.join(self.base, "server.log")
        if os.path.exists(log):
            os.unlink(log)
        enter = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path)
        tls = ("-P", 1, "-c", self.crt, "-k", self.key) if row.tls else ()
        server = TestServer("-p", 1, "-o", log, *tls, users={u: {"passwd": "pw"} for u in row.users},
                            kxsd=row.keys, env=ENV, prefix=enter)
        try:
            kills = oom_kills(path)
            refused = set()
            self.words = []
            with Peer(NOBODY) as nobody:
                for i in range(SESSIONS):
                    for user in row.users:
                        name = "%s%d" % (user, i)
                        port = server.tls_port if row.tls else server.port
                        self.assertEqual(nobody.open(name, HOST, port, tls=server.cert_sha256), "admitted", name)
                        if self.session(nobody, name, user, row):
                            refused.add(user)
                self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
                self.assertEqual(oom_kills(path), kills, "the kernel killed in the daemon's group")
            self.assertTrue(any(row.names in text for text in self.words), "no refusal names %s: %s" % (
                row.names, sorted(set(self.words))[:4]))
            # Each refused user's refusal in a warning line (those that
            # follow within a second summed, at verbose level), no line an
            # error.
            levels = levels_of(log, "] refused: ")
            self.assertIn("WARN", levels)
            self.assertLessEqual(levels, {"WARN", "VERB"})
            with open(log, errors="replace") as f:
                text = f.read()
            for user in refused:
                self.assertRegex(text, r"(?m)^\S+ \S+ WARN .*\] refused: .*user \[%s\]" % user)
            self.assertEqual(re.findall(r"^\S+ \S+ ERROR .*$", text, re.M), [])
            # Root, once the sessions are gone.
            sessions = SESSIONS * len(row.users)
            self.assertTrue(wait_until(lambda: server.log().count("ctx_item_exit_func") >= sessions, 30))
            with server.connect(tls=row.tls, timeout=30) as c:
                self.assertEqual(c.login(row.users[0], "pw").errno, 0)
                self.assertEqual(c.set_codec("none").errno, 0)
                r = c.open(self.raw, RO | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                rr, data = c.read(r["fd"], 4096, offset=0)
                self.assertEqual((rr.errno, data), (0, bytes(4096)), rr.fields)
            self.assertEqual(oom_kills(path), kills)
        finally:
            self.assertEqual(server.close(), 0)

    def test_every_refusal_is_an_answer_and_the_daemon_lives(self):
        for i, row in enumerate(ROWS):
            with self.subTest(row=row.name):
                group = memory_group("kxsd_test_buffers_%d_%d" % (os.getpid(), i))
                if not group:
                    self.skipTest("no memory control group can be made here")
                try:
                    self.run_row(row, *group)
                finally:
                    remove_group(group[0])


if __name__ == "__main__":
    unittest.main()
