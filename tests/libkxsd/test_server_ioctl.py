"""The ioctl request (code 20): the codec, time-out and echo settings, the
path sub-commands judged by os.stat, stat -c and readlink, the handle
sub-commands, rights and path rules, the self-update run with a stub
script, and the session link; over kxp and kxps."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

import kxclient
import test_server_tls as tls
from kxclient import (GET_CTX_ID, IOCTL_ACCESS, IOCTL_CHDIR, IOCTL_CHMOD, IOCTL_CHOWN, IOCTL_ECHO, IOCTL_FCHMOD,
                      IOCTL_FCHOWN, IOCTL_FCLOSE_DEL, IOCTL_GCONF, IOCTL_GETCWD, IOCTL_LCHOWN, IOCTL_LINK,
                      IOCTL_LINK_CTX_ITEM, IOCTL_LUTIME, IOCTL_MKDIR, IOCTL_MKDIR2, IOCTL_MKDIRS, IOCTL_MKFIFO,
                      IOCTL_MKNOD, IOCTL_PACK, IOCTL_REMOVE, IOCTL_REMOVE2, IOCTL_RENAME, IOCTL_RMDIR, IOCTL_RMDIR2,
                      IOCTL_SET_ATTRIB, IOCTL_SET_FILE_STAT, IOCTL_SET_READ_TIMEOUT, IOCTL_SET_WRITE_TIMEOUT,
                      IOCTL_SYMLINK, IOCTL_TOUCH, IOCTL_TRUNCATE, IOCTL_UPDATE, IOCTL_UTIME, O_CREAT,
                      O_RDWR, UNSUPPORTED)
from kxserver import TestServer

INVALID = "Invalid parameter."
EXISTS = os.strerror(17)  # the system's text beside -105
BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG_SHELL = "Permission denied (blocked by config): shell_enable=1 is not set for this user"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
NOT_SUPPORTED = "Not supported."
ENOENT = os.strerror(2)


def sh(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


class IoctlTest(unittest.TestCase):
    tls = False

    @classmethod
    def server_args(cls):
        return ("-p", 1)

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_ioctl_"))
        os.mkdir(os.path.join(cls.root, "data"))
        os.mkdir(os.path.join(cls.root, "outside"))
        users = {
            "alice": {"passwd": "pw", "write_enable": 1},
            "carol": {"passwd": "pw"},
            "ruled": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.root + "/data/"},
        }
        cls.server = TestServer(*cls.server_args(), users=users)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def connect(self, user="alice"):
        c = self.server.login(user, tls=self.tls)
        self.addCleanup(c.close)
        return c

    def path(self, name, data=None, where="data"):
        p = os.path.join(self.root, where, "%s_%s" % (self.id().rsplit(".", 1)[-1], name))
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def check(self, r, errno, text):
        self.assertIsNotNone(r)
        self.assertEqual(r.names(), ["errno", "errno_str"])
        self.assertEqual((r.errno, r.errno_str), (errno, text))

    def run_cases(self, c, cases):
        """(cmd, text, errno, errno_str, check of the outcome or None)"""
        for i, (cmd, text, errno, errno_str, then) in enumerate(cases):
            with self.subTest(case=i, cmd=cmd, text=text):
                self.check(c.ioctl(cmd, text), errno, errno_str)
                if then:
                    then()

    def test_settings(self):
        c = self.connect()
        p = self.path("f", b"settings")
        fd = c.open2(p, O_RDWR, 0)["fd"]
        cases = [
            (IOCTL_ECHO, b"", 0, "", None),
            (IOCTL_PACK, "lz4", 0, "", None),
            (IOCTL_PACK, "zstd", -37, NOT_SUPPORTED, None),
            (IOCTL_PACK, "lz4-but-a-much-longer-name", -37, NOT_SUPPORTED, None),
            (IOCTL_GCONF, "read_timeout=5\nwrite_timeout=7", 0, "", None),
            (IOCTL_GCONF, "colour=blue", 0, "", None),
            (IOCTL_GCONF, "read_timeout=soon", -2, INVALID, None),
            (IOCTL_GETCWD, "", 0, "", None),
            (IOCTL_SET_READ_TIMEOUT, "5000", 0, "", None),
            (IOCTL_SET_WRITE_TIMEOUT, "x", -2, INVALID, None),
            (IOCTL_SET_FILE_STAT, "", -37, NOT_SUPPORTED, None),
            (10039, "", -2, INVALID, None),
            (10099, "", -37, UNSUPPORTED, None),
            (10004, "", -37, UNSUPPORTED, None),
            (1, "", -37, UNSUPPORTED, None),
        ]
        for i, (cmd, text, errno, errno_str, _) in enumerate(cases):
            with self.subTest(case=i, cmd=cmd):
                self.check(c.ioctl(cmd, text, fd=fd), errno, errno_str)
        # The refused codec name kept lz4: the bytes come back packed.
        c.codec = "lz4"
        r, data = c.read(fd, 100, offset=0)
        self.assertEqual((r.errno, data), (0, b"settings"))
        self.check(c.ioctl(IOCTL_SET_READ_TIMEOUT, "5000", fd=fd + 1), -4, "Invalid handle.")
        # A field without its NUL is read to the end of the field.
        self.check(c.ioctl(IOCTL_PACK, b"none"), 0, "")

    def test_path_commands(self):
        c = self.connect()
        d, f, g = self.path("d"), self.path("f", b"0123456789"), self.path("g", b"g")
        t = self.path("t")
        cases = [
            (IOCTL_MKDIR, d, 0, "", lambda: self.assertTrue(os.path.isdir(d))),
            (IOCTL_MKDIR, d, 0, "", None),
            (IOCTL_MKDIR, f, -105, EXISTS, None),
            (IOCTL_MKDIRS, d + "/a\\b/c", 0, "", lambda: self.assertTrue(os.path.isdir(d + "/a/b/c"))),
            (IOCTL_MKDIRS, d + "/a", 0, "", None),
            (IOCTL_MKDIR2, d + "/m\t448", 0, "", lambda: self.assertEqual(sh("stat", "-c", "%a", d + "/m"), "700")),
            (IOCTL_TOUCH, d + "/new/t.txt", 0, "", lambda: self.assertEqual(os.path.getsize(d + "/new/t.txt"), 0)),
            (IOCTL_CHMOD, f + "\t420", 0, "", lambda: self.assertEqual(sh("stat", "-c", "%a", f), "644")),
            (IOCTL_CHMOD, f + "\t384", 0, "", lambda: self.assertEqual(sh("stat", "-c", "%a", f), "600")),
            (IOCTL_CHMOD, f, -2, INVALID, lambda: self.assertEqual(sh("stat", "-c", "%a", f), "600")),
            (IOCTL_CHMOD, f + "\t0o644", -2, INVALID, None),
            (IOCTL_CHMOD, d + "/none\t420", -102, ENOENT, None),
            (IOCTL_CHOWN, "%s\t%d\t%d" % (f, os.getuid(), os.getgid()), 0, "", None),
            (IOCTL_CHOWN, "%s\t%d" % (f, os.getuid()), -2, INVALID, None),
            (IOCTL_CHOWN, f + "\troot\troot", -2, INVALID, None),
            (IOCTL_TRUNCATE, f + "\t4", 0, "", lambda: self.assertEqual(os.path.getsize(f), 4)),
            (IOCTL_TRUNCATE, f + "\tzero", -2, INVALID, lambda: self.assertEqual(os.path.getsize(f), 4)),
            (IOCTL_TRUNCATE, f + "\t", -2, INVALID, lambda: self.assertEqual(os.path.getsize(f), 4)),
            (IOCTL_UTIME, f + "\t1100000000\t1000000000\t0\t5\t250\t0", 0, "",
             lambda: self.assertEqual((os.stat(f).st_atime_ns, os.stat(f).st_mtime_ns),
                                      (1100000000 * 10**9 + 5, 1000000000 * 10**9 + 250))),
            (IOCTL_UTIME, f + "\t1\t2", -2, INVALID, None),
            (IOCTL_ACCESS, f + "\t4", 0, "", None),
            (IOCTL_ACCESS, d + "/none\t0", -102, ENOENT, None),
            (IOCTL_SET_ATTRIB, f + "\t32", 0, "", None),
            (IOCTL_LINK, t + "\t" + f, 0, "", lambda: self.assertEqual(os.stat(t).st_ino, os.stat(f).st_ino)),
            (IOCTL_SYMLINK, d + "/sym\t../x/y", 0, "", lambda: self.assertEqual(sh("readlink", d + "/sym"), "../x/y")),
            (IOCTL_LUTIME, d + "/sym\t0\t1000000000\t0\t0\t0\t0", 0, "",
             lambda: self.assertEqual(os.lstat(d + "/sym").st_mtime, 1000000000)),
            (IOCTL_LCHOWN, "%s/sym\t%d\t%d" % (d, os.getuid(), os.getgid()), 0, "", None),
            (IOCTL_MKFIFO, d + "/fifo\t420", 0, "", lambda: self.assertTrue(stat.S_ISFIFO(os.stat(d + "/fifo").st_mode))),
            (IOCTL_RENAME, "%s\t%s\t0" % (g, f), -105, EXISTS, lambda: self.assertTrue(os.path.exists(g))),
            (IOCTL_RENAME, "%s\t%s" % (g, f), -2, INVALID, lambda: self.assertTrue(os.path.exists(g))),
            (IOCTL_RENAME, "%s\t%s\t1" % (g, f), 0, "", lambda: self.assertEqual(open(f, "rb").read(), b"g")),
            (IOCTL_REMOVE, d + "/sym", 0, "", lambda: self.assertFalse(os.path.lexists(d + "/sym"))),
            (IOCTL_REMOVE, d + "/none", -102, ENOENT, None),
            (IOCTL_REMOVE2, d + "/fifo\t0", 0, "", None),
            (IOCTL_RMDIR, d + "/a", -125, os.strerror(39), None),
            (IOCTL_RMDIR, d + "/a/b/c", 0, "", lambda: self.assertFalse(os.path.exists(d + "/a/b/c"))),
            (IOCTL_RMDIR2, d + "/a/b", -2, INVALID, None),
            (IOCTL_RMDIR2, d + "/a/b\t0", 0, "", lambda: self.assertFalse(os.path.exists(d + "/a/b"))),
        ]
        self.run_cases(c, cases)

    @unittest.skipUnless(os.geteuid() == 0, "device nodes need the super-user")
    def test_mknod(self):
        c = self.connect()
        node = self.path("null")
        mode = stat.S_IFCHR | 0o600
        self.check(c.ioctl(IOCTL_MKNOD, "%s\t%d\t%d" % (node, mode, os.makedev(1, 3))), 0, "")
        st = os.stat(node)
        self.assertEqual((stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev)), (True, 1, 3))
        ruled = self.connect("ruled")
        self.check(ruled.ioctl(IOCTL_MKNOD, "%s\t%d\t%d" % (self.path("null2"), mode, os.makedev(1, 3))), -10, BY_RULE)
        # A user with rules makes regular files and directories only.
        self.check(ruled.ioctl(IOCTL_MKNOD, "%s\t%d\t0" % (self.path("fifo2"), stat.S_IFIFO | 0o600)), -10, BY_RULE)
        self.assertFalse(os.path.lexists(self.path("fifo2")))

    def test_rights_and_rules(self):
        carol, ruled = self.connect("carol"), self.connect("ruled")
        inside, outside = self.path("f", b"x"), self.path("f", b"x", where="outside")
        os.symlink(outside, self.path("to_outside"))
        cases = [
            (carol, IOCTL_MKDIR, self.path("c"), -113, BY_CONFIG),
            (carol, IOCTL_ACCESS, inside + "\t4", 0, ""),
            (ruled, IOCTL_MKDIR, self.path("r"), 0, ""),
            (ruled, IOCTL_MKDIR, self.path("r", where="outside"), -10, BY_RULE),
            (ruled, IOCTL_CHMOD, inside + "\t420", 0, ""),
            (ruled, IOCTL_CHMOD, inside + "\t%d" % 0o4755, -10, BY_RULE),
            (ruled, IOCTL_MKDIR2, self.path("s") + "\t%d" % 0o2755, 0, ""),  # made without set-group-ID
            (ruled, IOCTL_CHMOD, self.path("to_outside") + "\t420", -10, BY_RULE),
            (ruled, IOCTL_REMOVE, self.path("to_outside"), 0, ""),  # the link itself, inside
            (ruled, IOCTL_RENAME, "%s\t%s\t1" % (inside, outside), -10, BY_RULE),
            (ruled, IOCTL_LINK, "%s\t%s" % (self.path("hard"), outside), -10, BY_RULE),
            (ruled, IOCTL_SYMLINK, "%s\t../outside/x" % self.path("l1"), -10, BY_RULE),
            (ruled, IOCTL_SYMLINK, "%s\t%s" % (self.path("l2"), outside), -10, BY_RULE),
            (ruled, IOCTL_SYMLINK, "%s\tsub/x" % self.path("l3"), 0, ""),
            (ruled, IOCTL_CHDIR, self.root + "/outside", -10, BY_RULE),
        ]
        for i, (c, cmd, text, errno, errno_str) in enumerate(cases):
            with self.subTest(case=i, cmd=cmd, text=text):
                self.check(c.ioctl(cmd, text), errno, errno_str)
        self.assertTrue(os.path.exists(outside))
        self.assertEqual(sh("stat", "-c", "%a", inside), "644")
        self.assertEqual(os.stat(self.path("s")).st_mode & 0o7000, 0)
        self.assertFalse(os.path.lexists(self.path("to_outside")))

    def test_chdir_moves_relative_paths(self):
        c = self.connect()
        where = self.path("cwd")
        os.mkdir(where)
        self.check(c.ioctl(IOCTL_CHDIR, where), 0, "")
        self.check(c.ioctl(IOCTL_TOUCH, "rel.txt"), 0, "")
        self.assertTrue(os.path.exists(os.path.join(where, "rel.txt")))
        self.check(c.ioctl(IOCTL_CHDIR, self.path("none")), -102, ENOENT)
        # The directory is the session's own: another session's relative
        # paths stay where they were.
        other = self.connect()
        self.check(other.ioctl(IOCTL_ACCESS, "rel.txt\t0"), -102, ENOENT)
        self.check(c.ioctl(IOCTL_ACCESS, "rel.txt\t0"), 0, "")

    def test_handle_commands(self):
        c, carol = self.connect(), self.connect("carol")
        f = self.path("f", b"0123456789")
        fd = c.open2(f, O_RDWR, 0)["fd"]
        cfd = carol.open2(f, 0, 0)["fd"]
        cases = [
            (c, IOCTL_FCHMOD, "420", fd, 0, "", lambda: self.assertEqual(sh("stat", "-c", "%a", f), "644")),
            (c, IOCTL_FCHMOD, "", fd, -2, INVALID, None),
            (c, IOCTL_FCHMOD, "420", fd + 1, -4, "Invalid handle.", None),
            (c, IOCTL_FCHOWN, "%d\t%d" % (os.getuid(), os.getgid()), fd, 0, "", None),
            (c, IOCTL_FCHOWN, "%d" % os.getuid(), fd, -2, INVALID, None),
            (carol, IOCTL_FCHMOD, "420", cfd, -113, BY_CONFIG, None),
            (carol, IOCTL_FCLOSE_DEL, "1", cfd, -113, BY_CONFIG, None),
            (c, IOCTL_FCLOSE_DEL, "1", fd, 0, "", lambda: self.assertTrue(os.path.exists(f))),
        ]
        for i, (conn, cmd, text, handle, errno, errno_str, then) in enumerate(cases):
            with self.subTest(case=i, cmd=cmd):
                self.check(conn.ioctl(cmd, text, fd=handle), errno, errno_str)
                if then:
                    then()
        self.assertEqual(c.close_fd(fd).errno, 0)
        self.assertFalse(os.path.exists(f))

    def test_session_link(self):
        c, other = self.connect(), self.connect("carol")
        mine = c.ioctl2(GET_CTX_ID, olen=32)["data"].rstrip(b"\0").decode()
        theirs = other.ioctl2(GET_CTX_ID, olen=32)["data"].rstrip(b"\0").decode()
        cases = [
            (mine + "\trsync", 0, ""),
            (mine + "\tother", -37, UNSUPPORTED),
            (theirs + "\trsync", -2, INVALID),
            ("12345\trsync", -2, INVALID),
            ("none\trsync", -2, INVALID),
        ]
        for text, errno, errno_str in cases:
            with self.subTest(text=text):
                self.check(c.ioctl(IOCTL_LINK_CTX_ITEM, text), errno, errno_str)


TlsIoctlTest = tls.over_tls(IoctlTest)


class UpdateTest(unittest.TestCase):
    """The update run of a copy of the server program beside a stub script."""

    def test_update_runs_the_script_once_at_a_time(self):
        bindir = tempfile.mkdtemp(prefix="kxsd_update_")
        self.addCleanup(shutil.rmtree, bindir, True)
        exe = os.path.join(bindir, "kxsd_test_server")
        shutil.copy(os.environ["KXSD_TEST_SERVER"], exe)
        record = os.path.join(bindir, "runs.txt")
        with open(os.path.join(bindir, "kxsd-update.sh"), "w") as f:
            f.write('echo "$(pwd) [$*]" >> %s\nsleep 1\n' % record)
        users = {"alice": {"passwd": "pw", "write_enable": 1}, "shelly": {"passwd": "pw", "shell_enable": 1}}
        with mock.patch.dict(os.environ, KXSD_TEST_SERVER=exe):
            server = TestServer("-p", 1, users=users)
        self.addCleanup(server.close)
        alice, shelly = server.login("alice"), server.login("shelly")
        admin = server.login("admin", passwd="adminpw")
        for c in (alice, shelly, admin):
            self.addCleanup(c.close)

        def runs():
            if not os.path.exists(record):
                return []
            with open(record) as f:
                return f.read().splitlines()

        self.check(alice.ioctl(IOCTL_UPDATE, "force"), -10, BY_CONFIG_SHELL)
        self.check(shelly.ioctl(IOCTL_UPDATE, "force; touch %s/pwned" % bindir), 0, "")
        self.check(admin.ioctl(IOCTL_UPDATE, b""), 0, "")  # while the first run goes on
        self.assertTrue(server.wait_log("Upgrade in progress. Please wait..."))
        self.assertTrue(kxclient.wait_until(lambda: admin.ioctl(IOCTL_UPDATE, "").errno == 0 and len(runs()) == 2,
                                            20, step=0.3))
        self.assertEqual(runs(), ["%s [-f]" % os.path.realpath(bindir), "%s []" % os.path.realpath(bindir)])
        self.assertFalse(os.path.exists(os.path.join(bindir, "pwned")))
        self.assertTrue(server.wait_log("cmd=[sh ./kxsd-update.sh] ret=0", 10))

    check = IoctlTest.check


setUpModule, tearDownModule = tls.setUpModule, tls.tearDownModule


if __name__ == "__main__":
    unittest.main()
