"""Write caches and kxi descriptions through the daemon (KXSD), driven by the
tests' own client: a user confined by an allow rule on a tree reaches only
what the rule allows through a ".kxi" description or a "wcache" URL, and the
cache directory only through "wcache", whose caches and descriptions live
in the user's own directory (stat -c %a: 700, files 600); the image file
never changes (sha256sum); the verbose log never holds a password."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import kxclient
from kxclient import BDEV, NAME_NO_FMT, RO, RW
from test_kxsd import HOST, Daemon, free_port, session, users_daemon, write_conf
from test_kxsd_log import parse

BY_RULE = "Permission denied (blocked by rule)"
# A write cache in memory under path rules: whose it is, and what serves.
MEMORY_CACHE = (BY_RULE + ": a write cache in memory (wcache=memory) is for the main user and users without path "
                "rules; name a cache file instead (wcache=<name>, kept in your own directory of the cache directory)")
SECRET = "hunter2pw"
# The users' directories of the cache directory: one path component each.
USER_DIRS = {"ruled": "ruled", "free": "free"}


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
            f.write("[ruled]\npasswd=pw\nwrite_enable=1\npath_allow_rule=%s/*\n" % cls.srv)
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

    def login(self, user):
        return session(self, self.port, user)

    def own(self, user, *names):
        """A path in the user's own directory of the cache directory."""
        return os.path.join(self.cache, USER_DIRS[user], *names)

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
            (self.describe("out.kxi", "raw.img", "/tmp/kxi_out.cache"), -10,
             BY_RULE + ": the write cache [/tmp/kxi_out.cache] (cache_file=/tmp/kxi_out.cache in [%s]) lies where "
             "your path rules must admit it" % os.path.join(self.srv, "out.kxi")),
            (self.image + "?wcache=/tmp/x", -10, None),
            (self.image + "?wcache=../x", -10, None),
            (self.image + "?wcache=sub/../../x", -10, None),
            # A cache in memory would grow the daemon by what is written:
            # the refusal says so, and what serves instead.
            (self.describe("mem.kxi", "raw.img", "memory"), -10, MEMORY_CACHE),
            (self.image + "?wcache=memory", -10, MEMORY_CACHE),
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


if __name__ == "__main__":
    unittest.main()


class RulesWithoutTheCacheTest(unittest.TestCase):
    def test_a_cache_the_rules_refuse_names_its_folder_and_key(self):
        # A confined writer whose rules leave out her folder of the cache
        # directory (as the README warns) is refused -10 in words that name
        # the cache file, the key that named it (wcache= of the URL,
        # cache_file= of a description) and, for wcache, her folder and the
        # settings that place the cache directory. The daemon's log says
        # the description it could not write beside the cache in a warning
        # line, as a client's request may, and has no line at error level.
        root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_kxi_rules_"))
        self.addCleanup(shutil.rmtree, root, True)
        srv = os.path.join(root, "srv")
        cache = os.path.join(root, "cache")
        os.makedirs(srv)
        image = os.path.join(srv, "raw.img")
        with open(image, "wb") as f:
            f.write(os.urandom(2 << 20))
        elsewhere = os.path.join(root, "elsewhere", "out.cache")
        desc = os.path.join(srv, "out.kxi")
        with open(desc, "w") as f:
            f.write("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=raw.img\ncache_file=%s\n" % elsewhere)
        users = os.path.join(root, "users.ini")
        with open(users, "w") as f:
            f.write("[penned]\npasswd=pw\nwrite_enable=1\npath_allow_rule=%s/\n" % srv)
        os.chmod(users, 0o600)
        port = free_port()
        conf = os.path.join(root, "kxsd.ini")
        log = os.path.join(root, "kxsd.log")
        write_conf(conf, {"kxp_server_port": port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                          "passwd": "adminpw", "user_conf": users, "log:file": log, "log:level": "info"})
        os.chmod(conf, 0o600)
        d = Daemon("-c", conf, port=port, env={"KX_CACHE": cache, "KX_ENV_CONF_DIR": root})
        self.addCleanup(d.stop)
        folder = os.path.join(cache, "penned") + "/"
        in_folder = ("lies in your folder [%s] of the cache directory (cache_dir in kx_client.ini, or KX_CACHE; "
                     "var/cache/ beside the executable by default), where your path rules must admit it" % folder)
        cases = [
            (image + "?wcache=x.cache", RW, "the write cache [%sx.cache] (wcache=x.cache) %s" % (folder, in_folder)),
            (image + "?wcache=sub/y.cache", RO,
             "the write cache [%ssub/y.cache] (wcache=sub/y.cache) %s" % (folder, in_folder)),
            (desc, RW, "the write cache [%s] (cache_file=%s in [%s]) lies where your path rules must admit it"
             % (elsewhere, elsewhere, desc)),
        ]
        c = session(self, port, "penned")
        for path, flags, words in cases:
            with self.subTest(path=path):
                r = c.open(path, flags | BDEV)
                self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
                self.assertEqual(r.errno_str, BY_RULE + ": " + words)
        self.assertFalse(os.path.exists(elsewhere))
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])
        c.close()
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        with open(log, errors="replace") as f:
            lines = [x for x in parse(f.read()) if x[1] == d.proc.pid]
        self.assertTrue([x for x in lines if x[0] == "WARN" and "kxi_create_wcache_proj error: [%sx.kxi] %s"
                         % (folder, BY_RULE) in x[3]], lines)
        self.assertEqual([x for x in lines if x[0] in ("ERROR", "CRIT")], [])
