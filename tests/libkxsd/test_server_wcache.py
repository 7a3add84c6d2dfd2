"""Write caches belong to one user, through the server and the tests' own
client: each user's "wcache" caches and their ".kxi" descriptions live in a
directory of its own below the cache directory (stat: 700, files 600, the
directory marked as the user's), which no other user reaches by a cache
name and no confined user by any name; no description keeps a password
(grep): reopening one whose device needs it takes the login of a saved
session the description names, or is refused with a message that says so; caches left by older versions in the shared cache directory
never reach another user."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import kxclient
from kxclient import BDEV, NAME_NO_FMT, RO, RW
from kxserver import TestServer
from test_server_confine import ConfinedUser

SECRET = "hunter2pw"
# Each user's directory of the cache directory: one path component.
USER_DIRS = {"ruled": "ruled", "other": "other", "..": "%2E.", "late": "late", "free": "free", "admin": "admin"}
CONFINED = ("ruled", "other", "..", "late")


def mode(path):
    return "%o" % stat.S_IMODE(os.lstat(path).st_mode)


class WcacheTest(ConfinedUser, unittest.TestCase):
    """The server and cls.root go at the class's end (ConfinedUser)."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_wcache_"))
        cls.srv = os.path.join(cls.root, "srv")
        cls.cache = os.path.join(cls.srv, "cache")
        os.makedirs(cls.cache)
        cls.image = os.path.join(cls.srv, "raw.img")
        with open(cls.image, "wb") as f:
            f.write(os.urandom(3 << 20))
        users = {u: {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.srv + "/*"} for u in CONFINED}
        users["free"] = {"passwd": "pw", "write_enable": 1}
        users["reader"] = {"passwd": "pw"}
        with open(os.path.join(cls.root, "kx_client.ini"), "w") as f:  # the client's settings, read at each use
            f.write("[session/localhost]\nprot=loc\n")
        cls.server = TestServer(users=users, env={"KX_CACHE": cls.cache, "KX_ENV_CONF_DIR": cls.root})

    def login(self, user):
        c = self.server.login(user, passwd="adminpw" if user == "admin" else "pw")
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def own(self, user, *names):
        return os.path.join(self.cache, USER_DIRS[user], *names)

    def write_through(self, c, path, data, offset=0, flags=RW | BDEV):
        fd = c.open(path, flags)["fd"]
        self.assertNotEqual(fd, 0, path)
        self.assertEqual(c.write(fd, data, offset=offset).errno, 0)
        self.assertEqual(c.close_fd(fd).errno, 0)

    def read_through(self, c, path, length, offset=0, flags=RO | BDEV):
        fd = c.open(path, flags)["fd"]
        self.assertNotEqual(fd, 0, path)
        r, got = c.read(fd, length, offset=offset)
        self.assertEqual(r.errno, 0, r.fields)
        c.close_fd(fd)
        return got

    def image_bytes(self, length, offset=0):
        with open(self.image, "rb") as f:
            f.seek(offset)
            return f.read(length)

    def describe(self, name, raw, cache):
        path = os.path.join(self.srv, name)
        with open(path, "w") as f:
            f.write("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n" % (raw, cache))
        return path

    def test_each_user_keeps_its_caches_in_its_own_directory(self):
        # The same name in every user's own directory, each with its own
        # writes; a name that is no safe path component stays one.
        for n, user in enumerate(("ruled", "..", "other", "free", "admin")):
            with self.subTest(user=user):
                c = self.login(user)
                url = self.image + "?wcache=mine.cache"
                data = bytes([n + 1]) * 4096
                self.write_through(c, url, data, offset=8192)
                self.assertEqual(self.read_through(c, url, 4096, offset=8192), data)
                self.assertEqual(self.read_through(c, self.own(user, "mine.kxi"), 4096, offset=8192), data)
                self.assertEqual((mode(self.own(user)), mode(self.own(user, "mine.cache")),
                                  mode(self.own(user, "mine.kxi"))), ("700", "600", "600"))
                with open(os.path.join(self.cache, ".%s.owner" % USER_DIRS[user])) as f:
                    self.assertEqual(f.read(), USER_DIRS[user] + "\n")
        self.assertFalse(os.path.exists(os.path.join(self.cache, "mine.cache")))
        self.assertFalse(os.path.exists(os.path.join(self.srv, "mine.cache")))

    def test_writing_through_a_cache_needs_write_enable_and_says_so(self):
        # A user without write_enable: the writable open of a cache is
        # refused with the key that would allow it, and nothing is cached;
        # a read-only open reads the device.
        c = self.login("reader")
        r = c.open(self.image + "?wcache=r.cache", RW | BDEV)
        self.assertEqual((r.errno, r.errno_str),
                         (-113, "Permission denied (blocked by config): write_enable=1 is not set for this user"))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "reader", "r.cache")))
        self.assertEqual(self.read_through(c, self.image + "?wcache=r.cache", 4096), self.image_bytes(4096))

    def test_no_other_user_reaches_a_users_cache(self):
        a = self.login("ruled")
        data = os.urandom(4096)
        self.write_through(a, self.image + "?wcache=a.cache", data)
        # The same name, of a confined and of an unconfined user: a cache of
        # its own, holding the image's bytes, not A's writes.
        b = self.login("other")
        free = self.login("free")
        for c, user in ((b, "other"), (free, "free")):
            with self.subTest(user=user):
                self.assertEqual(self.read_through(c, self.image + "?wcache=a.cache", 4096, flags=RW | BDEV),
                                 self.image_bytes(4096))
                self.assertTrue(os.path.exists(self.own(user, "a.cache")))
        before = set(os.listdir(self.own("ruled")))
        self.write_through(a, self.image + "?wcache=", data)  # the default name: the CRC-32 of the text
        named = [n for n in set(os.listdir(self.own("ruled"))) - before if n.endswith(".cache")]
        self.assertEqual(len(named), 1, named)
        with open(os.path.join(self.cache, "shared.kxi"), "w") as f:  # the cache directory's own files
            f.write("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=%s\ncache_file=memory\n" % self.image)
        dot = self.login("..")
        cases = [
            (b, self.own("ruled", "a.cache"), RO),
            (b, self.own("ruled", "a.kxi"), RO),
            (b, self.own("ruled", named[0]), RO),
            (b, self.own("ruled", "a.cache"), RO | BDEV),
            (b, self.own("ruled", "a.kxi"), RO | BDEV),
            (b, self.own("ruled", "a.kxi"), RW | BDEV),
            (b, self.own("other", "..", "ruled", "a.kxi"), RO | BDEV),
            (b, self.image + "?wcache=../ruled/a.cache", RO | BDEV),
            (b, self.describe("b_abs.kxi", "raw.img", self.own("ruled", "a.cache")), RO | BDEV),
            (b, self.describe("b_rel.kxi", "raw.img", "cache/ruled/a.cache"), RO | BDEV),
            (b, self.describe("b_nest.kxi", self.own("ruled", "a.kxi"), "memory"), RO | BDEV),
            (b, os.path.join(self.cache, ".ruled.owner"), RO),
            (b, os.path.join(self.cache, "shared.kxi"), RO),
            (b, os.path.join(self.cache, "shared.kxi"), RO | BDEV),
            (dot, self.own("ruled", "a.kxi"), RO),
            (dot, self.own("..", "..", "ruled", "a.kxi"), RO | BDEV),
        ]
        for c, path, flags in cases:
            with self.subTest(path=path, flags=flags):
                r = c.open(path, flags)
                self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
        for c, path in ((b, self.own("ruled")), (b, self.cache), (dot, self.own("ruled"))):
            with self.subTest(listing=path):
                r = c.opendir(path)
                self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
                self.assertEqual(c.stat(path).errno, -10)
        # The same text for the default name: again a cache of its own.
        for c, user in ((b, "other"), (free, "free")):
            with self.subTest(user=user, default=named[0]):
                self.assertEqual(self.read_through(c, self.image + "?wcache=", 4096, flags=RW | BDEV),
                                 self.image_bytes(4096))
                self.assertTrue(os.path.exists(self.own(user, named[0])))
        self.assertEqual(self.read_through(a, self.own("ruled", "a.kxi"), 4096), data)

    def test_no_description_keeps_a_password(self):
        # The administrator's cache of a disk on a kxp server (this one): the
        # description names the login without its password; reopening it
        # says so, and the URL with the password reopens the cache.
        admin = self.login("admin")
        url = "kxp://admin:adminpw@127.0.0.1:%d%s?wcache=remote.cache" % (self.server.port, self.image)
        data = os.urandom(4096)
        self.write_through(admin, url, data, flags=RW | BDEV | NAME_NO_FMT)
        self.assertNoPasswordKept()
        desc = self.own("admin", "remote.kxi")
        with open(desc) as f:
            self.assertIn("raw_file=kxp://admin@127.0.0.1:%d%s\n" % (self.server.port, self.image), f.read())
        r = admin.open(desc, RO | BDEV)
        self.assertEqual(r["fd"], 0, r.fields)
        self.assertNotEqual(r.errno, 0)
        self.assertIn("the description keeps no password", r.errno_str)
        self.assertEqual(self.read_through(admin, url, 4096, flags=RO | BDEV | NAME_NO_FMT), data)
        # A saved session of the client's settings keeps the login: the
        # description names the session, whose login its reopen takes.
        with open(os.path.join(self.root, "kx_client.ini"), "a") as f:
            f.write("\n[session/self]\nprot=kxp\nip=127.0.0.1\nport=%d\nuser=admin\npwd=adminpw\n"
                    % self.server.port)
        self.write_through(admin, "///self%s?wcache=saved.cache" % self.image, data, flags=RW | BDEV | NAME_NO_FMT)
        saved = self.own("admin", "saved.kxi")
        with open(saved) as f:
            self.assertIn("raw_file=///self%s\n" % self.image, f.read())
        self.assertEqual(self.read_through(admin, saved, 4096), data)
        self.write_through(self.login("free"), self.image + "?pwd=%s&wcache=q.cache" % SECRET, data)
        self.assertNoPasswordKept()

    def assertNoPasswordKept(self):
        grep = subprocess.run(["grep", "-rl", "--include=*.kxi", "-e", "adminpw", "-e", SECRET, self.root],
                              capture_output=True, text=True)
        self.assertEqual((grep.returncode, grep.stdout), (1, ""), grep.stderr)

    def test_caches_left_in_the_shared_directory_reach_no_other_user(self):
        # Older versions kept every cache in the cache directory itself. The
        # administrator (no rules) goes on with one there by its name; a
        # confined user gets a cache of its own and never reaches the old
        # one.
        admin = self.login("admin")
        url = self.image + "?wcache=old.cache"
        data = os.urandom(4096)
        self.write_through(admin, url, data, offset=1 << 20)
        for name in ("old.cache", "old.kxi"):
            os.rename(self.own("admin", name), os.path.join(self.cache, name))
        self.assertEqual(self.read_through(admin, url, 4096, offset=1 << 20, flags=RW | BDEV), data)
        self.assertFalse(os.path.exists(self.own("admin", "old.cache")))
        self.assertTrue(self.server.wait_log("kept in the shared cache directory", 10))
        ruled = self.login("ruled")
        self.assertEqual(self.read_through(ruled, url, 4096, offset=1 << 20, flags=RW | BDEV),
                         self.image_bytes(4096, 1 << 20))
        for path in (os.path.join(self.cache, "old.cache"), os.path.join(self.cache, "old.kxi")):
            r = ruled.open(path, RO)
            self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
        # A directory of a user's name that an older version made (anyone's
        # "wcache=late/x.cache") is never taken as that user's: no cache in
        # it, no path into it, its files and mode as they were.
        old_dir = self.own("late")
        os.mkdir(old_dir, 0o755)
        for name in ("x.cache", "x.kxi"):
            shutil.copy(os.path.join(self.cache, "old." + name.split(".")[1]), os.path.join(old_dir, name))
        late = self.login("late")
        r = late.open(self.image + "?wcache=x.cache", RW | BDEV)
        self.assertEqual((r.errno, r["fd"]), (-38, 0), r.fields)
        self.assertIn("was not made as this user's cache directory", r.errno_str)
        for path, flags in ((os.path.join(old_dir, "x.kxi"), RO | BDEV), (os.path.join(old_dir, "x.cache"), RO)):
            with self.subTest(path=path):
                r = late.open(path, flags)
                self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
        self.assertEqual((sorted(os.listdir(old_dir)), mode(old_dir)), (["x.cache", "x.kxi"], "755"))
        self.assertFalse(os.path.exists(os.path.join(self.cache, ".late.owner")))
        # Emptied, it becomes the user's.
        for name in ("x.cache", "x.kxi"):
            os.unlink(os.path.join(old_dir, name))
        self.write_through(late, self.image + "?wcache=x.cache", data)
        self.assertEqual(self.read_through(late, os.path.join(old_dir, "x.kxi"), 4096), data)
        self.assertEqual(mode(old_dir), "700")


MIB = 1 << 20
# Freed memory goes back at once, so the allocator's count is what the
# server holds.
ASAN_ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


@unittest.skipUnless(shutil.which("qemu-img"), "needs qemu-img")
class HugeDeviceTest(unittest.TestCase):
    """A write cache over a device of 1 PiB (a VDI whose header says so,
    served by the daemon's own reader, whose map is paged too: a server that
    finds no qemu-nbd, -N) holds its
    block map page by page as blocks are written: the open costs the daemon
    next to nothing, in memory ("memory") and with a cache file, writes and
    reads far apart round-trip, and a cache file synced before the daemon
    is killed (SIGKILL) reopens with every block it holds."""

    SIZE = 1 << 50
    OFFSETS = (0, (1 << 49) + 3 * MIB, (1 << 50) - MIB)

    def setUp(self):
        from test_server_image_tables import vdi_image
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_wcache_huge_"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cache = os.path.join(self.root, "cache")
        os.makedirs(self.cache)
        self.image = vdi_image(os.path.join(self.root, "huge.vdi"), self.SIZE // MIB, self.SIZE)
        self.users = {"free": {"passwd": "pw", "write_enable": 1}}
        self.server = self.start()

    def start(self):
        server = TestServer("-N", users=self.users, env=dict(ASAN_ENV, KX_CACHE=self.cache))
        self.addCleanup(server.close)
        return server

    def session(self, server):
        c = server.login("free")
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def opened(self, server, c, url, flags):
        """The descriptor of url and the bytes its open made the server hold."""
        held0 = server.allocated()
        r = c.open(url, flags | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        grown = server.allocated() - held0
        self.assertLess(grown, 4 * MIB, "%d KiB held by the open of %s" % (grown // 1024, url))
        return r["fd"]

    def round_trip(self, server, c, fd, blocks):
        held0 = server.allocated()
        for i, off in enumerate(self.OFFSETS):
            self.assertEqual(c.write(fd, blocks[i], offset=off).errno, 0)
        for i, off in enumerate(self.OFFSETS):
            r, got = c.read(fd, MIB, offset=off)
            self.assertEqual((r.errno, got), (0, blocks[i]))
        r, got = c.read(fd, 4096, offset=(1 << 48))
        self.assertEqual((r.errno, got), (0, bytes(4096)))
        # The copies (1 MiB each in memory, none with a file) and a map
        # page for each.
        grown = server.allocated() - held0
        self.assertLess(grown, (len(self.OFFSETS) + 4) * MIB, "%d KiB held by the writes" % (grown // 1024))

    def test_a_huge_device_costs_what_is_written(self):
        blocks = [os.urandom(MIB) for _ in self.OFFSETS]
        c = self.session(self.server)
        fd = self.opened(self.server, c, self.image + "?wcache=memory", RW)
        self.round_trip(self.server, c, fd, blocks)
        self.assertEqual(c.close_fd(fd).errno, 0)

        fd = self.opened(self.server, c, self.image + "?wcache=huge.cache", RW)
        self.round_trip(self.server, c, fd, blocks)
        self.assertEqual(c.fsync(fd).errno, 0)
        self.server.kill()
        cache = os.path.join(self.cache, "free", "huge.cache")
        self.assertEqual(os.path.getsize(cache), 24 + 8 * (self.SIZE // MIB) + len(self.OFFSETS) * MIB)

        server = self.start()
        c = self.session(server)
        for flags in (RO, RW):
            with self.subTest(flags=flags):
                fd = self.opened(server, c, self.image + "?wcache=huge.cache", flags)
                for i, off in enumerate(self.OFFSETS):
                    r, got = c.read(fd, MIB, offset=off)
                    self.assertEqual((r.errno, got), (0, blocks[i]))
                self.assertEqual(c.close_fd(fd).errno, 0)


if __name__ == "__main__":
    unittest.main()
