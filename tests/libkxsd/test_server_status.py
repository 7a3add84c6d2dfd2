"""The status commands (stat, stat2, lstat2, fstat, fstat2, finfo, statfs,
lsetxattr, lsblk) against os.stat / os.lstat, stat -c, stat -f and
getfattr, driven by the tests' own protocol client over kxp and kxps."""

import os
import shutil
import subprocess
import tempfile
import unittest

import kxclient
from kxclient import BDEV, RO, RW, STAT_FIELDS
from kxserver import TestServer, make_cert

BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG_LSBLK = "Permission denied (blocked by config): lsblk_enable=1 is not set for this user"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
SHORT = ["errno", "errno_str"] + STAT_FIELDS[:8]
LONG = ["errno", "errno_str"] + STAT_FIELDS


def expected(st, link_itself=False):
    """The status values of an os.stat_result as the reply carries them."""
    kind = {0o040000: 1, 0o100000: 2, 0o020000: 3, 0o010000: 3, 0o140000: 3, 0o060000: 5, 0o120000: 258}
    return {
        "type": kind[st.st_mode & 0o170000], "attrib_mode": st.st_mode, "uid": st.st_uid, "gid": st.st_gid,
        "len": st.st_size, "time_access": st.st_atime_ns // 10**9, "time_write": st.st_mtime_ns // 10**9,
        "time_create": st.st_ctime_ns // 10**9, "time_access_ns": st.st_atime_ns % 10**9,
        "time_write_ns": st.st_mtime_ns % 10**9, "time_create_ns": st.st_ctime_ns % 10**9,
        "st_nlink": st.st_nlink, "st_dev": st.st_dev, "st_rdev": st.st_rdev, "st_ino": st.st_ino,
        "st_blksize": st.st_blksize, "st_blocks": st.st_blocks,
    }


class StatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_status_"))
        cls.file = os.path.join(cls.root, "data.bin")
        with open(cls.file, "wb") as f:
            f.write(os.urandom(5000))
        os.utime(cls.file, ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
        cls.link = os.path.join(cls.root, "link")
        os.symlink("data.bin", cls.link)
        cls.fifo = os.path.join(cls.root, "fifo")
        os.mkfifo(cls.fifo)
        cls.secret = os.path.join(cls.root, "secret.key")
        open(cls.secret, "w").close()
        cls.vdev = os.path.join(cls.root, "vdev.json")
        with open(cls.vdev, "w") as f:
            f.write('{"dev": [{"name": "/kxvdev/status_zero", "type": "zero", "size": "1M"}]}')
        crt, key = make_cert(cls.root)
        users = {
            "alice": {"passwd": "pw", "write_enable": 1, "lsblk_enable": 1},
            "carol": {"passwd": "pw", "lsblk_enable": 0},
            "ruled": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.root + "/", "path_deny_rule": "*.key"},
        }
        cls.server = TestServer("-P", 1, "-c", crt, "-k", key, users=users, kxsd={"vdev_conf_file": cls.vdev})

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def login(self, user="alice", tls=False):
        return self.server.login(user, tls)

    def check_status(self, r, names, errno, text, values):
        self.assertEqual(r.names(), names)
        self.assertEqual((r.errno, r.errno_str), (errno, text))
        got = {n: r[n] for n in names[2:]}
        want = {n: values[n] for n in names[2:]} if values else {n: 0 for n in names[2:]}
        self.assertEqual(got, want)

    def test_stat_family(self):
        missing = os.path.join(self.root, "none")
        # (user, command, path, errno, errno_str, expected values or None)
        cases = [
            ("alice", "stat", self.file, 0, "Success.", expected(os.stat(self.file))),
            ("alice", "stat2", self.file, 0, "Success.", expected(os.stat(self.file))),
            ("alice", "stat2", self.link, 0, "Success.", expected(os.stat(self.link))),
            ("alice", "lstat2", self.link, 0, "Success.", expected(os.lstat(self.link))),
            ("alice", "lstat2", self.fifo, 0, "Success.", expected(os.lstat(self.fifo))),
            ("alice", "stat2", self.root, 0, "Success.", expected(os.stat(self.root))),
            ("alice", "stat", missing, -102, "File not found.", None),
            ("alice", "lstat2", missing + "/x", -102, "File not found.", None),
            ("ruled", "stat2", self.secret, -10, "Permission denied.", None),
            ("ruled", "stat2", "/etc/hostname", -10, "Permission denied.", None),
            ("ruled", "lstat2", self.link, 0, "Success.", expected(os.lstat(self.link))),
        ]
        for tls in (False, True):
            for i, (user, command, path, errno, text, values) in enumerate(cases):
                with self.subTest(case=i, tls=tls), self.login(user, tls) as c:
                    r = c.stat(path, command)
                    self.check_status(r, SHORT if command == "stat" else LONG, errno, text, values)
        with self.login() as c:
            self.assertEqual(c.stat(self.link, "lstat2")["type"], 258)

    def test_stat_against_stat_tool(self):
        out = subprocess.run(["stat", "-c", "%s %u %g %f %X %Y %Z %h %i %b %o", self.file], check=True,
                             capture_output=True, text=True).stdout.split()
        with self.login() as c:
            r = c.stat(self.file, "stat2")
        got = [r["len"], r["uid"], r["gid"], "%x" % r["attrib_mode"], r["time_access"], r["time_write"],
               r["time_create"], r["st_nlink"], r["st_ino"], r["st_blocks"], r["st_blksize"]]
        self.assertEqual([str(v) for v in got], out)

    def test_fstat_and_finfo(self):
        with self.login() as c:
            fd = c.open(self.file, RO)["fd"]
            dev = c.open(self.file, RO | BDEV)["fd"]
            dirfd = c.opendir(self.root)["fd"]
            st = expected(os.stat(self.file))
            # (command, fd, errno, errno_str, values)
            cases = [
                ("fstat", fd, 0, "Success.", st),
                ("fstat2", fd, 0, "Success.", st),
                ("fstat2", dev, -37, "Not supported.", None),
                ("fstat", fd + 1, -4, "Invalid handle.", None),
                ("fstat2", dirfd, -4, "Invalid handle.", None),
                ("fstat", 0, -4, "Invalid handle.", None),
            ]
            for i, (command, value, errno, text, values) in enumerate(cases):
                with self.subTest(case=i):
                    r = c.fd_request(command, value)
                    self.check_status(r, SHORT if command == "fstat" else LONG, errno, text, values)
            info = ["errno", "errno_str", "type", "len", "offset", "sector_bytes", "info"]
            r = c.fd_request("finfo", fd)
            self.assertEqual((r.names(), r.errno, r.errno_str, r["type"], r["len"]), (info, 0, "", 2, 5000))
            r = c.fd_request("finfo", dev)
            self.assertEqual((r.errno, r["len"], r["sector_bytes"]), (0, 5000, 512))
            for bad in (dirfd, fd + 1):
                r = c.fd_request("finfo", bad)
                self.assertEqual([r[n] for n in info], [-4, "Invalid handle.", 0, 0, 0, 0, ""])
            self.assertEqual(c.closedir(dirfd).errno, 0)

    def test_statfs(self):
        def tool():
            out = subprocess.run(["stat", "-f", "-c", "%S %b %f %a %l", self.root], check=True,
                                 capture_output=True, text=True).stdout.split()
            return [int(v) for v in out]

        size, blocks, free, avail, name_len = tool()
        names = ["errno", "errno_str", "flags", "name_len", "avail_bytes", "free_bytes", "total_bytes", "fs_name",
                 "vol_name"]
        with self.login() as c:
            r = c.statfs(self.root)
            after = tool()
            self.assertEqual(r.names(), names)
            self.assertEqual((r.errno, r.errno_str, r["flags"], r["name_len"], r["total_bytes"]),
                             (0, "", 0, name_len or 255, size * blocks))
            # Free figures move with the machine's other writers: within
            # 64 MiB of what the tool saw before or after the request.
            for key, seen in (("free_bytes", (free, after[2])), ("avail_bytes", (avail, after[3]))):
                self.assertGreater(r[key], size * min(seen) - (64 << 20), key)
                self.assertLess(r[key], size * max(seen) + (64 << 20), key)
            self.assertNotEqual(r["fs_name"], "")
            r = c.statfs(os.path.join(self.root, "none"))
            self.assertEqual([r[n] for n in names], [-102, os.strerror(2), 0, 0, 0, 0, 0, "", ""])
        with self.login("ruled") as c:
            r = c.statfs("/")
            self.assertEqual((r.errno, r.errno_str, r["total_bytes"]), (-10, BY_RULE, 0))

    def test_lsetxattr(self):
        self.server.login_packed(self).close()
        target = os.path.join(self.root, "attrs.txt")
        open(target, "w").close()
        names = ["errno", "errno_str", "len"]
        value = os.urandom(300)
        # (user, codec, path, name, value, flags, errno, errno_str, len)
        cases = [
            ("alice", "none", target, "user.one", b"first", 0, 0, "", 0),
            ("alice", "lz4", target, "user.big", value, 1, 0, "", 0),
            ("alice", "none", target, "user.one", b"again", 1, -105, os.strerror(17), -1),
            ("alice", "none", target, "user.none", b"x", 2, -304, None, -1),
            ("alice", "none", target, "user.one", b"second", 2, 0, "", 0),
            ("carol", "none", target, "user.carol", b"x", 0, -113, BY_CONFIG, 0),
            ("ruled", "none", self.secret, "user.k", b"x", 0, -10, BY_RULE, 0),
            ("alice", "none", os.path.join(self.root, "none"), "user.x", b"x", 0, -102, None, -1),
        ]
        for i, (user, codec, path, name, data, flags, errno, text, length) in enumerate(cases):
            with self.subTest(case=i), self.server.login_packed(self, user, codec=codec) as c:
                r = c.lsetxattr(path, name, data, flags)
                self.assertEqual((r.names(), r.errno, r["len"]), (names, errno, length))
                if text is not None:
                    self.assertEqual(r.errno_str, text)
        out = subprocess.run(["getfattr", "-d", "-e", "hex", target], check=True, capture_output=True,
                             text=True).stdout
        attrs = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.assertEqual(attrs, {"user.one": "0x" + b"second".hex(), "user.big": "0x" + value.hex()})
        # The link itself is the object: its target stays untouched.
        with self.server.login_packed(self) as c:
            r = c.lsetxattr(self.link, "user.via_link", b"x", 0)
            self.assertNotEqual(r.errno, 0)
            self.assertNotIn("user.via_link", os.listxattr(self.file))
            # Data that does not unpack to "len" bytes gets no reply.
            c.send(kxclient.frame(9, kxclient.body("lsetxattr", path=target, name="user.z", flags=0, len=10,
                                                  data=b"short")))
            self.assertIsNone(c.read_reply(timeout=0.5))
            self.assertEqual(c.stat(target)["errno"], 0)

    def test_lsblk(self):
        with self.login() as c:
            r = c.request("lsblk")
            self.assertEqual((r.names(), r.errno, r.errno_str), (["errno", "errno_str", "lsblk"], 0, "Success."))
            lines = r["lsblk"].splitlines()
            index = next(line.split("]")[0] for line in lines if line.endswith("name=[/kxvdev/status_zero]"))
            self.assertIn(index + "].len=[1048576]", lines)
            # Fields the request carries are not read.
            r = c.send(kxclient.frame(3, kxclient.kxblob.table([("path", kxclient.STRING, "/x")])))
            self.assertEqual(c.read_reply().errno, 0)
        with self.login("carol") as c:
            r = c.request("lsblk")
            self.assertEqual((r.errno, r.errno_str, r["lsblk"]), (-10, BY_CONFIG_LSBLK, ""))


if __name__ == "__main__":
    unittest.main()
