"""Write caches and kxi descriptions through the daemon (KXSD), driven by the
tests' own client: a user confined by an allow rule on a tree reaches only
what the rule allows through a ".kxi" description or a "wcache" URL, and the
cache directory only through "wcache"; each user's caches and descriptions
live in a directory of its own (stat -c %a: 700, files 600), which no other
confined user reaches by any name; the image file never changes
(sha256sum); neither the verbose log nor any description holds a
password (grep)."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import kxclient
from kxclient import BDEV, NAME_NO_FMT, RO, RW
from test_kxsd import HOST, free_port, session, users_daemon

BY_RULE = "Permission denied (blocked by rule)"
SECRET = "hunter2pw"
# The users' directories of the cache directory: one path component each.
USER_DIRS = {"ruled": "ruled", "other": "other", "..": "%2E.", "free": "free", "admin": "admin"}


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]


def mode(path):
    return subprocess.run(["stat", "-c", "%a", path], capture_output=True, text=True, check=True).stdout.strip()


class KxiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_kxi_"))
        cls.srv = os.path.join(cls.root, "srv")
        cls.cache = os.path.join(cls.srv, "cache")
        os.makedirs(cls.cache)
        cls.image = os.path.join(cls.srv, "raw.img")
        with open(cls.image, "wb") as f:
            f.write(os.urandom(3 << 20))
        cls.image_sha = sha256sum(cls.image)
        users = os.path.join(cls.root, "users.ini")
        with open(users, "w") as f:
            for user in ("ruled", "other", ".."):
                f.write("[%s]\npasswd=pw\nwrite_enable=1\npath_allow_rule=%s/*\n" % (user, cls.srv))
            f.write("[free]\npasswd=pw\nwrite_enable=1\n")
        cls.port = free_port()
        env = {"KX_CACHE": cls.cache, "KX_ENV_CONF_DIR": cls.root}
        cls.daemon = users_daemon(cls.root, cls.port, users, env=env)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()  # fails on a sanitizer's report in its log
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)

    def login(self, user, passwd="pw"):
        return session(self, self.port, user, passwd)

    def own(self, user, *names):
        """A path in the user's own directory of the cache directory."""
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

    def describe(self, name, raw, cache=None):
        """A description; its cache a file beside it unless named."""
        path = os.path.join(self.srv, name)
        cache = cache or os.path.splitext(name)[0] + ".cache"
        with open(path, "w") as f:
            f.write("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n" % (raw, cache))
        return path

    def test_a_confined_user_reaches_only_what_the_rule_allows(self):
        c = self.login("ruled")
        cases = [
            (self.describe("hosts.kxi", "/etc/hosts"), -10, BY_RULE),
            (self.describe("out.kxi", "raw.img", "/tmp/kxi_out.cache"), -10, BY_RULE),
            (self.image + "?wcache=/tmp/x", -10, None),
            (self.image + "?wcache=../x", -10, None),
            (self.image + "?wcache=sub/../../x", -10, None),
            # A cache in memory would grow the daemon by what is written.
            (self.describe("mem.kxi", "raw.img", "memory"), -10, BY_RULE),
            (self.image + "?wcache=memory", -10, BY_RULE),
        ]
        for path, errno, text in cases:
            with self.subTest(path=path):
                r = c.open(path, RW | BDEV)
                self.assertEqual((r.errno, r["fd"]), (errno, 0), r.fields)
                if text:
                    self.assertEqual(r.errno_str, text)
        for gone in ("/tmp/x", "/tmp/kxi_out.cache", os.path.join(self.srv, "x")):
            self.assertFalse(os.path.exists(gone), gone)

    def test_nested_descriptions_open_and_a_loop_is_refused(self):
        # Opens nest on the connection's thread: images over images up to
        # the limit, and a description that names itself ends there.
        c = self.login("ruled")
        inner = self.describe("inner.kxi", "raw.img")
        outer = self.describe("outer.kxi", os.path.basename(inner))
        top = self.describe("top.kxi", os.path.basename(outer))
        for path in (inner, outer, top):
            with self.subTest(path=path):
                fd = c.open(path, RW | BDEV)["fd"]
                self.assertNotEqual(fd, 0)
                self.assertEqual(c.write(fd, b"n" * 512, offset=4096).errno, 0)
                self.assertEqual(c.read(fd, 512, offset=4096)[1], b"n" * 512)
                c.close_fd(fd)
        loop = self.describe("loop.kxi", "loop.kxi")
        r = c.open(loop, RO | BDEV)
        self.assertEqual((r.errno, r["fd"]), (-2, 0), r.fields)
        self.assertEqual(sha256sum(self.image), self.image_sha)

    def test_a_wcache_inside_the_cache_directory_takes_the_writes(self):
        c = self.login("ruled")
        fd = c.open(self.image + "?wcache=sub/x.cache", RW | BDEV)["fd"]
        self.assertNotEqual(fd, 0)
        data = os.urandom(8192)
        self.assertEqual(c.write(fd, data, offset=(1 << 20) - 4096).errno, 0)
        r, got = c.read(fd, 8192, offset=(1 << 20) - 4096)
        self.assertEqual((r.errno, got), (0, data))
        self.assertEqual(c.fsync(fd).errno, 0)
        self.assertEqual(c.close_fd(fd).errno, 0)
        cache = self.own("ruled", "sub", "x.cache")
        desc = self.own("ruled", "sub", "x.kxi")
        self.assertEqual((mode(self.own("ruled")), mode(cache), mode(desc)), ("700", "600", "600"))
        self.assertEqual(os.path.getsize(cache), 24 + 3 * 8 + 2 * (1 << 20))
        self.assertEqual(sha256sum(self.image), self.image_sha)
        # The description beside the cache reopens the same image.
        fd = c.open(desc, RO | BDEV)["fd"]
        self.assertNotEqual(fd, 0)
        r, got = c.read(fd, 8192, offset=(1 << 20) - 4096)
        self.assertEqual(got, data)
        with open(self.image, "rb") as f:
            f.seek(2 << 20)
            self.assertEqual(c.read(fd, 4096, offset=2 << 20)[1], f.read(4096))
        c.close_fd(fd)
        # One writer per cache file.
        first = c.open(self.image + "?wcache=sub/x.cache", RW | BDEV)["fd"]
        self.assertNotEqual(first, 0)
        r = c.open(self.image + "?wcache=sub/x.cache", RW | BDEV)
        self.assertEqual(r.errno, -114, r.fields)
        c.close_fd(first)

    def test_the_verbose_log_never_holds_a_password(self):
        c = self.login("free")
        url = "kxp://someone:%s@127.0.0.1:%d%s?wcache=pw.cache" % (SECRET, self.port, self.image)
        fd = c.open(url, RO | BDEV | NAME_NO_FMT)["fd"]
        if fd:
            c.close_fd(fd)
        fd = c.open(self.image + "?passwd=%s&wcache=pw2.cache" % SECRET, RW | BDEV)["fd"]
        self.assertNotEqual(fd, 0)
        c.close_fd(fd)
        self.assertTrue(kxclient.wait_until(lambda: "pw2.cache" in self.daemon.log(), 10))
        self.assertNotIn(SECRET, self.daemon.log())
        # The description keeps the path without the secret, for its owner
        # alone.
        desc = self.own("free", "pw2.kxi")
        with open(desc) as f:
            self.assertIn("raw_file=%s\n" % self.image, f.read())
        self.assertEqual(mode(desc), "600")

    def test_each_user_keeps_its_caches_in_its_own_directory(self):
        # The same name in every user's own directory, each with its own
        # writes; a name that is no safe path component stays one.
        for n, user in enumerate(("ruled", "..", "other", "free", "admin")):
            with self.subTest(user=user):
                c = self.login(user, "adminpw" if user == "admin" else "pw")
                url = self.image + "?wcache=mine.cache"
                self.write_through(c, url, bytes([n + 1]) * 4096, offset=8192)
                self.assertEqual(self.read_through(c, url, 4096, offset=8192), bytes([n + 1]) * 4096)
                self.assertEqual(self.read_through(c, self.own(user, "mine.kxi"), 4096, offset=8192),
                                 bytes([n + 1]) * 4096)
                self.assertEqual((mode(self.own(user)), mode(self.own(user, "mine.cache")),
                                  mode(self.own(user, "mine.kxi"))), ("700", "600", "600"))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "mine.cache")))
        self.assertFalse(os.path.exists(os.path.join(self.srv, "mine.cache")))
        self.assertEqual(sha256sum(self.image), self.image_sha)

    def test_a_confined_user_never_reaches_another_users_cache(self):
        a = self.login("ruled")
        data = os.urandom(4096)
        self.write_through(a, self.image + "?wcache=a.cache", data)
        before = set(os.listdir(self.own("ruled")))
        self.write_through(a, self.image + "?wcache=", data)  # the default name: the CRC-32 of the text
        named = [n for n in set(os.listdir(self.own("ruled"))) - before if n.endswith(".cache")]
        self.assertEqual(len(named), 1, named)
        with open(os.path.join(self.cache, "shared.kxi"), "w") as f:  # the cache directory's own files
            f.write("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=%s\ncache_file=memory\n" % self.image)
        b = self.login("other")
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
            # Where one cache directory for everyone kept them.
            (b, os.path.join(self.cache, "a.kxi"), RO),
            (b, os.path.join(self.cache, named[0]), RO),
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
        # The same name, and the same text for the default one: a cache of
        # B's own, holding the image's bytes, not A's writes.
        with open(self.image, "rb") as f:
            first = f.read(4096)
        for url in (self.image + "?wcache=a.cache", self.image + "?wcache="):
            with self.subTest(url=url):
                self.assertEqual(self.read_through(b, url, 4096, flags=RW | BDEV), first)
        self.assertTrue(os.path.exists(self.own("other", "a.cache")))
        self.assertTrue(os.path.exists(self.own("other", named[0])))
        self.assertEqual(self.read_through(a, self.own("ruled", "a.kxi"), 4096), data)

    def test_no_description_keeps_a_password(self):
        # The administrator's cache of a disk on a kxp server (this one):
        # the description names the login without its password; reopening
        # it says so, and the URL with the password reopens the cache.
        admin = self.login("admin", "adminpw")
        url = "kxp://admin:adminpw@127.0.0.1:%d%s?wcache=remote.cache" % (self.port, self.image)
        data = os.urandom(4096)
        self.write_through(admin, url, data, flags=RW | BDEV | NAME_NO_FMT)
        desc = self.own("admin", "remote.kxi")
        with open(desc) as f:
            self.assertIn("raw_file=kxp://admin@127.0.0.1:%d%s\n" % (self.port, self.image), f.read())
        r = admin.open(desc, RO | BDEV)
        self.assertEqual(r["fd"], 0, r.fields)
        self.assertNotEqual(r.errno, 0)
        self.assertIn("the description keeps no password", r.errno_str)
        self.assertEqual(self.read_through(admin, url, 4096, flags=RO | BDEV | NAME_NO_FMT), data)
        free = self.login("free")
        self.write_through(free, self.image + "?pwd=%s&wcache=q.cache" % SECRET, data)
        grep = subprocess.run(["grep", "-rl", "--include=*.kxi", "-e", "adminpw", "-e", SECRET, self.root],
                              capture_output=True, text=True)
        self.assertEqual((grep.returncode, grep.stdout), (1, ""), grep.stderr)

    def test_a_cache_of_the_shared_directory_stays_with_the_administrator(self):
        # Caches made before each user had a directory lie in the cache
        # directory itself: the administrator (no rules) goes on with one
        # where it lies; a confined user gets a cache of its own and never
        # reaches the old one.
        admin = self.login("admin", "adminpw")
        url = self.image + "?wcache=old.cache"
        data = os.urandom(4096)
        self.write_through(admin, url, data, offset=1 << 20)
        for name in ("old.cache", "old.kxi"):
            os.rename(self.own("admin", name), os.path.join(self.cache, name))
        self.assertEqual(self.read_through(admin, url, 4096, offset=1 << 20, flags=RW | BDEV), data)
        self.assertFalse(os.path.exists(self.own("admin", "old.cache")))
        self.assertTrue(kxclient.wait_until(lambda: "kept in the shared cache directory" in self.daemon.log(), 10))
        ruled = self.login("ruled")
        with open(self.image, "rb") as f:
            f.seek(1 << 20)
            self.assertEqual(self.read_through(ruled, url, 4096, offset=1 << 20, flags=RW | BDEV), f.read(4096))
        for path in (os.path.join(self.cache, "old.cache"), os.path.join(self.cache, "old.kxi")):
            r = ruled.open(path, RO)
            self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)


if __name__ == "__main__":
    unittest.main()
