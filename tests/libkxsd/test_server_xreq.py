"""ioctl2 sub-codes without a job: ids (12), path utilities (10001-10010)
and shell commands (10101), driven by the tests' own protocol client over
kxp and kxps, against os.statvfs, os.readlink, getfattr/setfattr, pwd/grp,
zlib.crc32 and the file modes the mask leaves."""

import grp
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
import zlib

from kxclient import (CDIR_MT, GET_CRC32, LGETXATTR, LLSXATTR, LRMXATTR, O_CREAT, O_RDWR, READLINK, REALPATH_MT,
                      SHELL_CMD, STATVFS, UMASK, UNSUPPORTED, VAR_GET)
from kxserver import TestServer, make_cert

BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG_SHELL = "Permission denied (blocked by config): shell_enable=1 is not set for this user"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
INVALID = "Invalid parameter."


def text(value):
    return value.encode() + b"\0"


class XreqTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_xreq_"))
        cls.abc = os.path.join(cls.root, "abc")
        with open(cls.abc, "wb") as f:
            f.write(b"abc")
        cls.big = os.path.join(cls.root, "big")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(5 << 20))
        cls.link = os.path.join(cls.root, "tmp_link")
        os.symlink("/tmp", cls.link)
        cls.attrs = os.path.join(cls.root, "attrs")
        open(cls.attrs, "w").close()
        subprocess.run(["setfattr", "-n", "user.one", "-v", "0x0102ff", cls.attrs], check=True)
        subprocess.run(["setfattr", "-n", "user.two", "-v", "second", cls.attrs], check=True)
        crt, key = make_cert(cls.root)
        users = {
            "alice": {"passwd": "pw", "write_enable": 1, "shell_enable": 1},
            "carol": {"passwd": "pw"},
            "ruled": {"passwd": "pw", "path_allow_rule": cls.root + "/"},
        }
        cls.server = TestServer("-S", "-P", 1, "-c", crt, "-k", key, users=users)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def run_cases(self, cases, tls_too=True):
        """cases: (user, cmd, argument, olen, errno, errno_str or None, data or None)."""
        for tls in (False, True) if tls_too else (False,):
            for i, (user, cmd, arg, olen, errno, errno_str, data) in enumerate(cases):
                with self.subTest(case=i, cmd=cmd, tls=tls), self.server.login(user, tls) as c:
                    r = c.ioctl2(cmd, arg, olen=olen)
                    self.assertEqual((r.names(), r.errno), (["errno", "errno_str", "data"], errno), r.fields)
                    if errno_str is not None:
                        self.assertEqual(r.errno_str, errno_str)
                    if data is not None:
                        self.assertEqual(r["data"], data)
                    if errno:
                        self.assertEqual(r["data"], b"" if cmd != SHELL_CMD else r["data"])

    def test_ids(self):
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        self.run_cases([
            ("alice", VAR_GET, "uid\troot", 32, 0, "", text("0")),
            ("alice", VAR_GET, "uid\t" + user, 32, 0, "", text(str(os.getuid()))),
            ("alice", VAR_GET, "gid\t" + group, 32, 0, "", text(str(os.getgid()))),
            ("alice", VAR_GET, "uid\tno_such_user_kx", 32, -78, "uid=[no_such_user_kx] not find", b""),
            ("alice", VAR_GET, "gid\tno_such_group_kx", 32, -78, "gid=[no_such_group_kx] not find", b""),
            ("alice", VAR_GET, "type\tx", 32, -78, "var=[x] not find", b""),
            ("alice", VAR_GET, "size\tx", 32, -37, "var=[size] unsupported", b""),
            ("alice", VAR_GET, "uid", 32, -2, "var=[uid] invalid", b""),
            ("alice", VAR_GET, "uid\troot", 1, -2, INVALID, b""),
        ])

    def test_statvfs(self):
        # The free figure moves with every other writer of the volume: it
        # must lie between what we read just before and just after the
        # request, give or take a megabyte; a busy moment is tried again.
        for _ in range(20):
            v = os.statvfs(self.root)
            with self.server.login() as c:
                r = c.ioctl2(STATVFS, self.root, olen=512)
            after = os.statvfs(self.root).f_bfree
            self.assertEqual((r.errno, r.errno_str, r["data"][-1:]), (0, "", b"\0"))
            got = [int(x) for x in r["data"][:-1].split(b"\t")]
            self.assertEqual(len(got), 11)
            slack = (1 << 20) // v.f_frsize
            if min(v.f_bfree, after) - slack <= got[3] <= max(v.f_bfree, after) + slack:
                break
        else:
            self.fail("free blocks %d never between %d and %d" % (got[3], v.f_bfree, after))
        stable = [v.f_bsize, v.f_frsize, v.f_blocks, v.f_files, v.f_fsid, v.f_flag, v.f_namemax]
        self.assertEqual([got[i] for i in (0, 1, 2, 5, 8, 9, 10)], stable)
        self.run_cases([
            ("alice", STATVFS, os.path.join(self.root, "none"), 512, -102, os.strerror(2), b""),
            ("ruled", STATVFS, "/", 512, -10, BY_RULE, b""),
            ("alice", STATVFS, self.root, 8, -2, INVALID, b""),
        ])

    def test_links_and_attributes(self):
        names = sorted(os.listxattr(self.attrs))
        name_list = b"".join(n.encode() + b"\0" for n in os.listxattr(self.attrs))
        self.run_cases([
            ("alice", READLINK, self.link, 64, 0, "", b"/tmp"),
            ("ruled", READLINK, self.link, 64, 0, "", b"/tmp"),
            ("alice", READLINK, self.link, 4, -2, INVALID, b""),
            ("alice", READLINK, self.abc, 64, -2, None, b""),
            ("alice", READLINK, os.path.join(self.root, "none"), 64, -102, os.strerror(2), b""),
            ("alice", LLSXATTR, self.attrs, 0, 0, "", b"\0" * len(name_list)),
            ("alice", LGETXATTR, self.attrs + "\tuser.one", 0, 0, "", b"\0" * 3),
            ("alice", LGETXATTR, self.attrs + "\tuser.one", 64, 0, "", b"\x01\x02\xff"),
            ("alice", LGETXATTR, self.attrs + "\tuser.none", 64, -304, None, b""),
            ("alice", LGETXATTR, self.attrs, 64, -2, INVALID, b""),
            ("alice", LLSXATTR, os.path.join(self.root, "none"), 64, -102, None, b""),
            ("carol", LRMXATTR, self.attrs + "\tuser.two", 0, -113, BY_CONFIG, b""),
            ("ruled", LRMXATTR, self.attrs + "\tuser.two", 0, -113, BY_CONFIG, b""),
        ])
        with self.server.login() as c:
            r = c.ioctl2(LLSXATTR, self.attrs, olen=256)
            self.assertEqual(sorted(r["data"][:-1].decode().split("\0")), names)
            self.assertEqual((c.ioctl2(LRMXATTR, self.attrs + "\tuser.two").errno), 0)
            self.assertEqual(c.ioctl2(LRMXATTR, self.attrs + "\tuser.two").errno, -304)
        out = subprocess.run(["getfattr", "-d", "-e", "hex", self.attrs], check=True, capture_output=True,
                             text=True).stdout
        self.assertEqual([line for line in out.splitlines() if "=" in line], ["user.one=0x0102ff"])

    def test_current_directory_helpers(self):
        sub = os.path.join(self.root, "d1")
        os.makedirs(os.path.join(sub, "d2"), exist_ok=True)
        self.run_cases([
            ("alice", CDIR_MT, "/usr/\tbin", 256, 0, "", text("/usr/bin/")),
            ("alice", CDIR_MT, sub + "/\td2", 256, 0, "", text(sub + "/d2/")),
            ("alice", CDIR_MT, sub + "/\t..", 256, 0, "", text(self.root + "/")),
            ("alice", CDIR_MT, self.root + "/\tabc", 256, 0, "", text(self.root + "/")),
            ("alice", CDIR_MT, self.root + "/\t" + self.abc, 256, 0, "", text(self.root + "/")),
            ("alice", CDIR_MT, self.root + "/\tnone", 256, -103, None, b""),
            ("alice", CDIR_MT, "/usr/\tbin", 5, -2, INVALID, b""),
            ("alice", CDIR_MT, "/usr/", 256, -2, INVALID, b""),
            ("ruled", CDIR_MT, self.root + "/\t..", 256, -10, BY_RULE, b""),
            ("alice", REALPATH_MT, "/usr/\t../etc", 256, 0, "", text("/etc")),
            ("alice", REALPATH_MT, sub + "/\td2/./x", 256, 0, "", text(sub + "/d2/x")),
            ("alice", REALPATH_MT, "/a/\t/b", 256, 0, "", text("/b")),
            ("ruled", REALPATH_MT, self.root + "/\t/etc", 256, -10, BY_RULE, b""),
        ])

    def test_umask(self):
        made = os.path.join(self.root, "masked")
        with self.server.login() as c:
            # Hexadecimal text: 0x12 is 022.
            r = c.ioctl2(UMASK, "12", olen=16)
            self.assertEqual(r.errno, 0)
            before = int(r["data"][:-1], 16)
            r = c.ioctl2(UMASK, "3f", olen=16)
            self.assertEqual((r.errno, r["data"]), (0, text("12")))
            r = c.ioctl2(UMASK, "1ff12", olen=16)  # masked with 0777
            self.assertEqual((r.errno, r["data"]), (0, text("3f")))
            self.assertEqual(c.ioctl2(UMASK, "12", olen=16)["data"], text("112"))
            # The mask is the session's own: its files get it, another
            # session's do not.
            self.assertEqual(c.ioctl2(UMASK, "3f", olen=16)["data"], text("12"))
            self.assertNotEqual(c.open2(made + "_own", O_RDWR | O_CREAT, 0o666)["fd"], 0)
            self.assertEqual(os.stat(made + "_own").st_mode & 0o777, 0o600)
            with self.server.login() as other:
                self.assertNotEqual(other.open2(made, O_RDWR | O_CREAT, 0o666)["fd"], 0)
                self.assertEqual(os.stat(made).st_mode & 0o777, 0o666 & ~before)
            self.assertEqual(c.ioctl2(UMASK, "12", olen=16)["data"], text("3f"))
        with self.server.login() as other:
            for arg in ("zz", "", "-1", "0x22", "123456789"):
                with self.subTest(arg=arg):
                    r = other.ioctl2(UMASK, arg, olen=16)
                    self.assertEqual((r.errno, r["data"]), (-2, b""))
        with self.server.login("carol") as other:
            r = other.ioctl2(UMASK, "0", olen=16)
            self.assertEqual((r.errno, r.errno_str), (-113, BY_CONFIG))
        with self.server.login() as c:
            self.assertEqual(c.ioctl2(UMASK, "%x" % before, olen=16)["data"], text("12"))

    def test_crc32(self):
        with open(self.big, "rb") as f:
            big_crc = zlib.crc32(f.read())
        self.run_cases([
            ("alice", GET_CRC32, self.abc, 16, 0, "", text("352441c2")),
            ("alice", GET_CRC32, self.big, 16, 0, "", text("%x" % big_crc)),
            ("alice", GET_CRC32, os.path.join(self.root, "none"), 16, -102, os.strerror(2), b""),
            ("alice", GET_CRC32, self.abc, 8, -2, INVALID, b""),
            ("ruled", GET_CRC32, "/etc/hostname", 16, -10, BY_RULE, b""),
        ])
        with self.server.login() as c:
            self.assertEqual(len(c.ioctl2(GET_CRC32, self.abc, olen=16)["data"]), 9)

    def test_shell_commands(self):
        self.run_cases([
            ("alice", SHELL_CMD, "echo hi", 256, 0, "", text("ran [echo hi]")),
            ("alice", SHELL_CMD, "echo hi", 6, 0, "", text("ran [")),
            ("alice", SHELL_CMD, "fail", 256, -250, "Device i/o error.", text("failed")),
            ("alice", SHELL_CMD, "echo hi", 0, -2, INVALID, b""),
            ("carol", SHELL_CMD, "echo hi", 256, -10, BY_CONFIG_SHELL, b"\0"),
        ])
        bare = TestServer()
        try:
            with bare.login() as c:
                r = c.ioctl2(SHELL_CMD, "echo hi", olen=256)
                self.assertEqual((r.errno, r.errno_str, r["data"]),
                                 (-12, "shell_cmd_proc == NULL error", text("shell_cmd_proc == NULL error")))
        finally:
            self.assertEqual(bare.close(), 0)

    def test_later_sub_codes_are_unknown(self):
        self.run_cases([("alice", cmd, "x", 64, -37, UNSUPPORTED, b"")
                        for cmd in (10124, 10137, 10139, 10142, 10149, 10162)])


if __name__ == "__main__":
    unittest.main()
