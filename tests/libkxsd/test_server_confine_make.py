"""What a user confined by path rules makes and sets inside them: every
mode it gives a new file or directory (open2, also after the umask request,
open and wopen creates, mkdir forms, mknod, create-from-stat records,
multi-file entries and writes, an rsync patch) loses the set-user-ID,
set-group-ID and sticky bits, only regular files and directories are made,
and a mode change that asks for those bits is refused; extended attributes
other than "user." ones are neither set nor removed by any request
(lsetxattr, removexattr, a name list opened for writing or removed on
close, create-from-stat records, multi-file lines). A user without rules
keeps every mode and name. Judged by os.stat, os.listxattr and getcap;
an account made with setpriv runs what the confined user made without
gaining rights."""

import base64
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from kxclient import (CREAT, CREATE_ALWAYS, GENERIC_WRITE, IOCTL_CHMOD, IOCTL_CREATE_FILE_STAT,
                      IOCTL_CREATE_FILE_STAT_ZZ, IOCTL_FCHMOD, IOCTL_FCLOSE_DEL, IOCTL_LCHMOD, IOCTL_MKDIR,
                      IOCTL_MKDIR2, IOCTL_MKDIRS, IOCTL_MKFIFO, IOCTL_MKNOD, LRMXATTR, MFILE_CREATE_DIR, MFILE_DEL,
                      MFILE_GET_RET, MFILE_OPEN, MFILE_SYNC_INIT, MFILE_WRITE, NAME_ZZ_END, O_CREAT, O_RDWR, O_WRONLY,
                      RO, RSYNC_INIT, RSYNC_PATCH_CLOSE, RSYNC_PATCH_OPEN, RSYNC_PATCH_WRITE, RW, UMASK, WO, escape)
from kxserver import TestServer
from test_server_mfile import dir_line, write_line

BY_RULE = "Permission denied (blocked by rule)"
SPECIAL = stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX
OLEN = 1 << 20
ROOT = os.geteuid() == 0


def zz(*items):
    return b"\0".join(items)


def set_stat(type_word, mode):
    """A set-stat text: type word, mode, attributes, times, owner."""
    return b"%d\t%x\t80\t5f5e1000\t5f5e1000\t5f5e1000\t%u\t%u" % (type_word, mode, os.getuid(), os.getgid())


def create_text(path, stat_text):
    return escape(path) + b"\t\t" + stat_text + b"\0"


def create_zz(items, stat_text):
    """A create-from-stat text of 10041: the name list escaped twice."""
    return escape(escape(b"\0".join(items) + b"\0\0")) + b"\t\t" + stat_text + b"\0"


def capability_value():
    """The value setcap writes for cap_setuid,cap_setgid=ep."""
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run(["setcap", "cap_setuid,cap_setgid=ep", f.name], check=True)
        return os.getxattr(f.name, "security.capability")


def acl_value():
    """A POSIX access ACL (version 2) that gives uid 65534 every right."""
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 7, 65534), (0x04, 4, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
               (0x20, 4, 0xFFFFFFFF)]
    return (2).to_bytes(4, "little") + b"".join(
        t.to_bytes(2, "little") + p.to_bytes(2, "little") + i.to_bytes(4, "little") for t, p, i in entries)


# The attributes a confined user may not set or remove, with values the
# kernel takes (a user without rules, the super-user here, sets them all).
FOREIGN = [("security.capability", capability_value), ("trusted.kxsd", lambda: b"trusted value"),
           ("system.posix_acl_access", acl_value)]


class ConfineMakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_confine_make_")).encode()
        os.chmod(cls.root, 0o755)  # the account of the last test walks in
        cls.data = os.path.join(cls.root, b"data")
        os.mkdir(cls.data, 0o755)
        cls.server = TestServer(users={
            "alice": {"passwd": "pw", "write_enable": 1},
            "writer": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.data.decode() + "/"},
        })

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def setUp(self):
        self.dir = os.path.join(self.data, self.id().rsplit(".", 1)[-1].encode())
        os.mkdir(self.dir, 0o755)

    def at(self, name):
        return os.path.join(self.dir, name)

    def login(self, user="writer", umask=b"0"):
        """A session whose file-creation mask is umask (the umask request,
        hexadecimal)."""
        c = self.server.login(user)
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        if umask is not None:
            self.assertEqual(c.ioctl2(UMASK, umask + b"\0", olen=16).errno, 0)
        return c

    def check(self, r, errno, text=None):
        self.assertEqual(r.errno, errno, r.fields)
        if text is not None:
            self.assertEqual(r.errno_str, text)

    def mode(self, name):
        return os.lstat(self.at(name)).st_mode

    def assert_plain(self, name, perm=None):
        """A regular file or a directory without set-ID or sticky bits (and
        with the permission bits perm when given)."""
        m = self.mode(name)
        self.assertTrue(stat.S_ISREG(m) or stat.S_ISDIR(m), "%s: %o" % (name, m))
        self.assertEqual(m & SPECIAL, 0, "%s: %o" % (name, m))
        if perm is not None:
            self.assertEqual(stat.S_IMODE(m), perm, name)

    def no_foreign_attrs(self, name):
        names = os.listxattr(self.at(name), follow_symlinks=False)
        self.assertEqual([n for n in names if not n.startswith("user.")], [], name)

    def put(self, name, data=b"x"):
        with open(self.at(name), "wb") as f:
            f.write(data)
        return self.at(name)

    # ---- modes of what is made

    def test_open2_masks_the_mode(self):
        w = self.login()
        cases = [  # name, flag, mode, permission bits made
            (b"a", O_RDWR | O_CREAT, 0o6755, 0o755),
            (b"b", O_WRONLY | O_CREAT, 0o7777, 0o777),  # umask 0: every other bit comes through
            (b"c", O_RDWR | O_CREAT, 0o1640, 0o640),
            (b"d", O_RDWR | O_CREAT, 0o170644, 0o644),   # file type bits in the mode
        ]
        for name, flag, mode, perm in cases:
            with self.subTest(name=name, mode=oct(mode)):
                r = w.open2(self.at(name), flag, mode)
                self.check(r, 0)
                w.close_fd(r["fd"])
                self.assert_plain(name, perm)
        # The umask request (hexadecimal) cannot bring the bits back.
        w2 = self.login(umask=b"1ff")
        r = w2.open2(self.at(b"e"), O_RDWR | O_CREAT, 0o6777)
        self.check(r, 0)
        self.assert_plain(b"e", 0)
        # A user without rules keeps its mode.
        a = self.login("alice")
        r = a.open2(self.at(b"alice"), O_RDWR | O_CREAT, 0o6755)
        self.check(r, 0)
        self.assertEqual(stat.S_IMODE(self.mode(b"alice")), 0o6755)

    def test_open_and_wopen_creates(self):
        w = self.login()
        r = w.open(self.at(b"open"), RW | CREAT)
        self.check(r, 0)
        r = w.wopen(self.at(b"wopen"), GENERIC_WRITE, CREATE_ALWAYS)
        self.check(r, 0)
        for name in (b"open", b"wopen"):
            self.assert_plain(name)

    def test_mkdir_forms(self):
        w = self.login()
        cases = [  # sub-command, text, name, permission bits made
            (IOCTL_MKDIR2, b"%s\t%d", b"d2", 0o7755, 0o755),
            (IOCTL_MKDIR2, b"%s\t%d", b"d3", 0o1777, 0o777),
            (IOCTL_MKDIR, b"%s", b"d", None, 0o755),
            (IOCTL_MKDIRS, b"%s", b"p/q", None, 0o755),
        ]
        for cmd, fmt, name, mode, perm in cases:
            with self.subTest(name=name):
                text = fmt % ((self.at(name), mode) if mode is not None else (self.at(name),))
                self.check(w.ioctl(cmd, text + b"\0"), 0)
                self.assert_plain(name, perm)
        a = self.login("alice")  # mkdir(2) itself keeps only the sticky bit
        self.check(a.ioctl(IOCTL_MKDIR2, b"%s\t%d\0" % (self.at(b"alice"), 0o1777)), 0)
        self.assertEqual(stat.S_IMODE(self.mode(b"alice")), 0o1777)

    def test_nodes(self):
        w = self.login()
        refused = [  # only regular files and directories are made
            (IOCTL_MKNOD, b"%s\t%d\t%d\0" % (self.at(b"chr"), stat.S_IFCHR | 0o666, os.makedev(1, 3))),
            (IOCTL_MKNOD, b"%s\t%d\t%d\0" % (self.at(b"blk"), stat.S_IFBLK | 0o666, os.makedev(7, 0))),
            (IOCTL_MKNOD, b"%s\t%d\t0\0" % (self.at(b"fifo"), stat.S_IFIFO | 0o644)),
            (IOCTL_MKNOD, b"%s\t%d\t0\0" % (self.at(b"sock"), stat.S_IFSOCK | 0o644)),
            (IOCTL_MKFIFO, b"%s\t%d\0" % (self.at(b"fifo2"), 0o644)),
        ]
        for cmd, text in refused:
            with self.subTest(text=text):
                self.check(w.ioctl(cmd, text), -10, BY_RULE)
        self.assertEqual(os.listdir(self.dir), [])
        # A regular file made by mknod, with or without its type bits.
        for name, mode in ((b"reg", stat.S_IFREG | 0o6755), (b"reg0", 0o4644)):
            with self.subTest(name=name):
                self.check(w.ioctl(IOCTL_MKNOD, b"%s\t%d\t0\0" % (self.at(name), mode)), 0)
                self.assert_plain(name, stat.S_IMODE(mode) & 0o777)
        a = self.login("alice")
        self.check(a.ioctl(IOCTL_MKFIFO, b"%s\t%d\0" % (self.at(b"alice"), 0o644)), 0)
        self.assertTrue(stat.S_ISFIFO(self.mode(b"alice")))

    def test_mode_changes(self):
        w = self.login()
        f = self.put(b"f")
        os.chmod(f, 0o640)
        fd = w.open(f, RW)["fd"]
        self.addCleanup(w.close_fd, fd)
        for bits in (stat.S_ISUID, stat.S_ISGID, stat.S_ISVTX):
            mode = bits | 0o755
            for cmd, text, handle in ((IOCTL_CHMOD, b"%s\t%d\0" % (f, mode), 0),
                                      (IOCTL_LCHMOD, b"%s\t%d\0" % (f, mode), 0),
                                      (IOCTL_FCHMOD, b"%d\0" % mode, fd)):
                with self.subTest(cmd=cmd, mode=oct(mode)):
                    self.check(w.ioctl(cmd, text, fd=handle), -10, BY_RULE)
                    self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640)
        self.check(w.ioctl(IOCTL_CHMOD, b"%s\t%d\0" % (f, 0o755)), 0)
        self.check(w.ioctl(IOCTL_FCHMOD, b"%d\0" % 0o700, fd=fd), 0)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o700)

    def test_create_from_stat_records(self):
        w = self.login()
        cases = [  # sub-command, text, name, permission bits made
            (IOCTL_CREATE_FILE_STAT, create_text(self.at(b"f"), set_stat(2, 0o6755)), b"f", 0o755),
            (IOCTL_CREATE_FILE_STAT, create_text(self.at(b"d"), set_stat(1, 0o41777)), b"d", 0o777),
            (IOCTL_CREATE_FILE_STAT_ZZ, create_zz([self.at(b"z")], set_stat(2, 0o4700)), b"z", 0o700),
        ]
        for cmd, text, name, perm in cases:
            with self.subTest(name=name):
                self.check(w.ioctl(cmd, text), 0)
                self.assert_plain(name, perm)

    # ---- multi-file jobs and rsync

    def mfile(self, c, dir_mode=0o755):
        """A multi-file job whose mirror directories get dir_mode."""
        self.check(c.ioctl2(MFILE_OPEN, b"%d\t%d\t1\tffffffff\tffffffff\t1a4\t%x\0" % (1 << 16, 3000, dir_mode)), 0)

    def mfile_run(self, c, code, lines, count, sep=b"\t"):
        """Runs one command on the test's directory: count results."""
        text = escape(self.dir) + b"\t" + escape(b"\n".join(lines)) + b"\0"
        self.check(c.ioctl2(code, text), 0)
        data = b""
        while data.count(sep) < count:
            chunk = c.ioctl2(MFILE_GET_RET, b"r\0", olen=OLEN, timeout=30)
            self.check(chunk, 0)
            self.assertNotEqual(chunk["data"], b"", "results missing after %r" % data)
            data += chunk["data"]
        return data

    def test_multi_file_creates(self):
        w = self.login()
        self.mfile(w, dir_mode=0o3777)
        got = self.mfile_run(w, MFILE_CREATE_DIR, [dir_line(b"cf", 2, 0o6755, 1300000000),
                                                  dir_line(b"cd", 1, 0o3775, 1300000000)], 2)
        self.assertEqual(got.split(b"\t")[:2], [b"0", b"0"])
        got = self.mfile_run(w, MFILE_WRITE, [write_line(b"wf", b"data", mode=0o6711)], 1, sep=b"\n")
        self.assertEqual(got.split(b"\n")[0], b"0\t4")
        got = self.mfile_run(w, MFILE_SYNC_INIT, [b"C mirror"], 1)
        self.assertEqual(got.split(b"\t")[0], b"0")
        for name, perm in ((b"cf", 0o755), (b"cd", 0o775), (b"wf", 0o711), (b"mirror", 0o777)):
            with self.subTest(name=name):
                self.assert_plain(name, perm)

    def test_rsync_patch(self):
        basis, new = self.put(b"target", os.urandom(6000)), self.put(b"new", os.urandom(3000))
        subprocess.run(["rdiff", "signature", basis, self.at(b"sig")], check=True)
        subprocess.run(["rdiff", "delta", self.at(b"sig"), new, self.at(b"delta")], check=True)
        with open(self.at(b"delta"), "rb") as f:
            delta = f.read()
        w = self.login()
        self.check(w.ioctl2(RSYNC_INIT, b"8\t65536\0"), 0)
        self.check(w.ioctl2(RSYNC_PATCH_OPEN, escape(basis) + b"\0"), 0)
        self.check(w.ioctl2(RSYNC_PATCH_WRITE, delta), 0)
        self.check(w.ioctl2(RSYNC_PATCH_WRITE, b""), 0)
        self.check(w.ioctl2(RSYNC_PATCH_CLOSE, set_stat(2, 0o7755) + b"\0"), 0)
        with open(basis, "rb") as a, open(new, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assert_plain(b"target", 0o755)

    # ---- extended attributes

    def test_foreign_attributes_are_refused(self):
        w = self.login()
        f = self.put(b"f")
        for attr, value in FOREIGN:
            attr_b, value = attr.encode(), value()
            os.setxattr(f, "user.kept", b"kept")
            gone = self.put(b"gone")
            os.setxattr(gone, attr, value)  # set by the super-user: the confined one may not remove it
            os.setxattr(self.put(b"gone_on_close"), attr, value)
            cases = [
                ("lsetxattr", lambda: w.lsetxattr(f, attr, value)),
                ("lrmxattr", lambda: w.ioctl2(LRMXATTR, b"%s\t%s\0" % (gone, attr_b))),
                ("open name list", lambda: w.open(escape(zz(f, b"X", attr_b)), WO | CREAT | NAME_ZZ_END)),
                ("open a new file's", lambda: w.open(escape(zz(self.at(b"new"), b"X", attr_b)),
                                                     RW | CREAT | NAME_ZZ_END)),
                ("record", lambda: w.ioctl(IOCTL_CREATE_FILE_STAT_ZZ,
                                           create_zz([f, b"X", attr_b], set_stat(2, 0o644)))),
            ]
            for what, request in cases:
                with self.subTest(attr=attr, what=what):
                    r = request()
                    self.check(r, -10, BY_RULE)
                    if what == "lsetxattr":
                        self.assertEqual(r["len"], 0)
                    if what.startswith("open"):
                        self.assertEqual(r["fd"], 0)
            # Opened for reading, then marked to go at the close.
            r = w.open(escape(zz(self.at(b"gone_on_close"), b"X", attr_b)), RO | NAME_ZZ_END)
            self.check(r, 0)
            self.check(w.ioctl(IOCTL_FCLOSE_DEL, b"1\0", fd=r["fd"]), -10, BY_RULE)
            self.check(w.close_fd(r["fd"]), 0)
            with self.subTest(attr=attr, what="nothing written"):
                self.assertEqual(os.listxattr(f), ["user.kept"])
                self.assertFalse(os.path.exists(self.at(b"new")))
                self.assertEqual(os.getxattr(gone, attr), value)
                self.assertEqual(os.getxattr(self.at(b"gone_on_close"), attr), value)
        self.assertEqual(subprocess.run(["getcap", f], capture_output=True, check=True).stdout, b"")

    def test_multi_file_attributes(self):
        w = self.login()
        self.mfile(w)
        f = self.put(b"f")
        value = capability_value()
        os.setxattr(f, "security.capability", value)
        os.setxattr(f, "trusted.kxsd", b"t")
        cap, trusted = zz(b"f", b"X", b"security.capability"), zz(b"f", b"X", b"trusted.kxsd")
        refused = [  # command, lines, result of the line
            (MFILE_CREATE_DIR, [dir_line(zz(b"f", b"X", b"trusted.new"), 2, 0o644, 1300000000)], b"-10\t"),
            (MFILE_WRITE, [write_line(cap, b"\x01" * 20)], b"1\t-10\n"),
            (MFILE_DEL, [escape(cap)], b"-10\t"),
            (MFILE_SYNC_INIT, [b"F " + escape(trusted)], b"-10\t"),
        ]
        for code, lines, result in refused:
            with self.subTest(code=code):
                got = self.mfile_run(w, code, lines, 1, sep=result[-1:])
                self.assertEqual(got[:len(result)], result)
        self.assertEqual(sorted(os.listxattr(f)), ["security.capability", "trusted.kxsd"])
        self.assertEqual(os.getxattr(f, "security.capability"), value)
        # "user." names go through (the lines' owner changes drop the capability).
        user = zz(b"f", b"X", b"user.made")
        self.assertEqual(self.mfile_run(w, MFILE_CREATE_DIR, [dir_line(user, 2, 0o644, 1300000000)], 1), b"0\t")
        self.assertEqual(self.mfile_run(w, MFILE_WRITE, [write_line(zz(b"f", b"X", b"user.w"), b"w")], 1, sep=b"\n"),
                         b"0\t1\n")
        self.assertIn("user.made", os.listxattr(f))
        self.assertEqual(self.mfile_run(w, MFILE_DEL, [escape(user)], 1), b"0\t")
        self.assertEqual(sorted(n for n in os.listxattr(f) if n.startswith("user.")), ["user.w"])
        self.assertEqual(os.getxattr(f, "user.w"), b"w")

    def test_user_attributes_still_work(self):
        w = self.login()
        f = self.put(b"f")
        self.check(w.lsetxattr(f, "user.a", b"one"), 0)
        r = w.open(escape(zz(f, b"X", b"user.b")), WO | CREAT | NAME_ZZ_END)
        self.check(r, 0)
        self.check(w.write(r["fd"], b"two"), 0)
        self.check(w.close_fd(r["fd"]), 0)
        self.check(w.ioctl(IOCTL_CREATE_FILE_STAT_ZZ, create_zz([f, b"X", b"user.c"], set_stat(2, 0o644))), 0)
        self.assertEqual({n: os.getxattr(f, n) for n in os.listxattr(f)},
                         {"user.a": b"one", "user.b": b"two", "user.c": b""})
        self.check(w.ioctl2(LRMXATTR, b"%s\tuser.a\0" % f), 0)
        r = w.open(escape(zz(f, b"X", b"user.b")), RO | NAME_ZZ_END)
        self.check(w.ioctl(IOCTL_FCLOSE_DEL, b"1\0", fd=r["fd"]), 0)
        self.check(w.close_fd(r["fd"]), 0)
        self.assertEqual(os.listxattr(f), ["user.c"])

    @unittest.skipUnless(ROOT, "the other attribute kinds need the super-user")
    def test_unconfined_user_keeps_every_attribute(self):
        a = self.login("alice")
        f = self.put(b"f")
        for attr, value in FOREIGN:
            with self.subTest(attr=attr):
                self.check(a.lsetxattr(f, attr, value()), 0)
        self.check(a.ioctl2(LRMXATTR, b"%s\ttrusted.kxsd\0" % f), 0)
        self.assertEqual(sorted(os.listxattr(f)), ["security.capability", "system.posix_acl_access"])

    # ---- what another account gains

    @unittest.skipUnless(ROOT and shutil.which("setpriv"), "needs the super-user and setpriv")
    def test_another_account_gains_nothing(self):
        # The confined user copies id(1) with the set-ID bits of a
        # set-user-ID program and asks for file capabilities; nobody runs
        # it and stays nobody.
        if os.statvfs(self.dir).f_flag & os.ST_NOSUID:
            self.skipTest("set-ID bits are ignored on this file system")
        with open(shutil.which("id"), "rb") as f:
            program = f.read()
        w = self.login()
        copy = self.at(b"id")
        r = w.open2(copy, O_WRONLY | O_CREAT, 0o6755)
        self.check(r, 0)
        for at in range(0, len(program), 1 << 16):
            self.check(w.write(r["fd"], program[at:at + (1 << 16)]), 0)
        self.check(w.close_fd(r["fd"]), 0)
        r = w.lsetxattr(copy, "security.capability", capability_value())
        self.assertEqual(os.stat(copy).st_uid, 0)
        for option in ("-u", "-g"):  # the effective ids
            out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, option],
                                 capture_output=True, check=True)
            self.assertEqual(out.stdout, b"65534\n", option)
        self.check(r, -10, BY_RULE)
        self.assertEqual(subprocess.run(["getcap", copy], capture_output=True, check=True).stdout, b"")


if __name__ == "__main__":
    unittest.main()
