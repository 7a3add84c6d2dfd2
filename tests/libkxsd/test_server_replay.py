"""Listing records replayed on the server: the entry text of one path
(ioctl2 10006) against stat -c; entries created from create-from-stat texts
(ioctl 10040, 10041 for attribute names) and set-stat texts applied to an
open file (10039) or to its path after closing it (10043), checked with
stat -c, readlink and getfattr; and a client that mirrors a fixture tree
through a listing, multi-file jobs and 10040, checked against find -printf,
md5sum and getfattr."""

import base64
import os
import subprocess
import tempfile
import time
import unittest

from kxclient import (BDEV, IOCTL_CREATE_FILE_STAT, IOCTL_FSET_FILE_STAT,
                      IOCTL_FSET_FILE_STAT_CLOSE, LDIRENT, MFILE_CREATE_DIR, MFILE_GET_RET, MFILE_HARDLINK,
                      MFILE_OPEN, MFILE_READ, MFILE_WRITE, RDIR_OPEN, RDIR_READ, RDIR_TREE, RDIR_XATTR, RO, RW, escape,
                      parse_rows)
from kxserver import ScratchDir, TestServer
from test_server_rdir import make_fixture, open_text, split_stream

BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
INVALID = "Invalid parameter."


def stat_c(path, fmt, follow=False):
    return subprocess.run(["stat"] + (["-L"] if follow else []) + ["-c", fmt, path], check=True,
                          capture_output=True).stdout.decode().strip()


def set_stat(type_word, mode, mtime, atime=None, attr=0x80, uid=None, gid=None):
    """A set-stat text: the type word in decimal, the rest as listing records print them."""
    return b"%d\t%x\t%x\t%x\t%x\t%x\t%u\t%u" % (type_word, mode, attr, mtime, mtime, atime or mtime + 5,
                                               os.getuid() if uid is None else uid,
                                               os.getgid() if gid is None else gid)


def create_text(path, stat_text, link=b""):
    return escape(path) + b"\t" + escape(link) + b"\t" + stat_text + b"\0"


def records_in(data):
    """The number of whole read records at the start of data."""
    n = 0
    while len(data) >= 4 and len(data) >= 4 + (int.from_bytes(data[:4], "big") & 0x3FFFFFFF):
        data = data[4 + (int.from_bytes(data[:4], "big") & 0x3FFFFFFF):]
        n += 1
    return n


class ReplayTest(ScratchDir, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_replay_")).encode()
        cls.data = os.path.join(cls.base, b"data")
        os.makedirs(os.path.join(cls.data, b"sub", b"inner"))
        users = {"alice": {"passwd": "pw", "write_enable": 1}, "reader": {"passwd": "pw"},
                 "ruled": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.data.decode() + "/"}}
        cls.server = TestServer(users=users)

    def test_entry_text_against_stat(self):
        # Rows carry names as they are: a name with a TAB would not read back.
        self.put(b"sp ace", b"12345")
        os.symlink(b"sp ace", self.at(b"link"))
        os.mkfifo(self.at(b"fifo"))
        # Access times after the change times: looking into a directory
        # for subdirectories leaves them as they are.
        now = time.time()
        for d in (os.path.join(self.data, b"sub"), os.path.join(self.data, b"sub/inner"), self.at(b"link")):
            os.utime(d, (now + 1000, now - 1000), follow_symlinks=False)
        fields = "%.9X %.9Y %.9Z %s %h %d %i %b %u %g %f"
        with self.server.login() as c:
            for rel, flags, type_word, link in (
                (b"sp ace", 0, 2, b""),
                (b"link", 0, 0x102, b"sp ace"),
                (b"link", 0x2, 0x102, self.at(b"sp ace")),
                (b"fifo", 0, 3, b""),
                (os.path.join(self.data, b"sub"), 0x20, 0x1001, b""),
                (os.path.join(self.data, b"sub", b"inner"), 0x20, 1, b""),
            ):
                with self.subTest(rel=rel, flags=flags):
                    path = self.at(rel)
                    r = self.ok(c.ioctl2(LDIRENT, escape(path) + b"\t%x\0" % flags, olen=8192))
                    (row,) = parse_rows(r["data"], True)
                    st = stat_c(path, fields).split()
                    got = ["%d.%09d" % (row["time_access"], row["time_access_ns"]),
                           "%d.%09d" % (row["time_write"], row["time_write_ns"]),
                           "%d.%09d" % (row["time_create"], row["time_create_ns"])]
                    got += [str(row[k]) for k in ("len", "st_nlink", "st_dev", "st_ino", "st_blocks", "uid", "gid")]
                    got.append("%x" % row["attrib_mode"])
                    self.assertEqual(got, st)
                    self.assertEqual((row["type"] & ~0x400, row["name"], row["link"]),
                                     (type_word, os.path.basename(path), link))
            cases = [
                (escape(self.at(b"missing")) + b"\t0\0", 8192, -102),
                (escape(self.at(b"sp ace")) + b"\t0\0", 16, -2),  # the row does not fit
                (escape(self.at(b"sp ace")) + b"\0", 8192, -2),
                (escape(self.at(b"sp ace")) + b"\t0\textra\0", 8192, -2),
            ]
            for data, olen, errno in cases:
                with self.subTest(data=data, olen=olen):
                    r = c.ioctl2(LDIRENT, data, olen=olen)
                    self.assertEqual((r.errno, r["data"]), (errno, b""), r.fields)
        with self.server.login("ruled") as c:
            r = c.ioctl2(LDIRENT, escape(self.base) + b"\t0\0", olen=8192)
            self.assertEqual((r.errno, r.errno_str), (-10, BY_RULE))

    def test_create_from_stat(self):
        self.put(b"old", b"old data")
        os.mkdir(self.at(b"existing"))
        self.put(b"replaced", b"x")
        zz = lambda *items: escape(escape(b"\0".join(items) + b"\0\0"))
        cases = [
            # (user, code, text, errno, check: (path, stat format, expected) or a callable)
            ("alice", 10040, create_text(self.at(b"new/deep/dir"), set_stat(1, 0o40751, 1000000000)), 0,
             (b"new/deep/dir", "%F %a %Y", "directory 751 1000000000")),
            ("alice", 10040, create_text(self.at(b"existing"), set_stat(1, 0o700, 1100000000)), 0,
             (b"existing", "%F %a %Y", "directory 700 1100000000")),
            ("alice", 10040, create_text(self.at(b"old"), set_stat(2, 0o100640, 1200000000)), 0,
             (b"old", "%F %a %Y", "regular empty file 640 1200000000")),
            ("alice", 10040, create_text(self.at(b"back\\slash"), set_stat(2, 0o600, 1200000000)), 0,
             (b"back\\slash", "%F %a", "regular empty file 600")),
            ("alice", 10040, create_text(self.at(b"replaced"), set_stat(0x102, 0o777, 1300000000), b"tar\tget"), 0,
             lambda: self.assertEqual(os.readlink(self.at(b"replaced")), b"tar\tget")),
            ("alice", 10040, create_text(self.at(b"junction"), set_stat(0x302, 0o777, 1300000000), b"x"), -37, None),
            ("alice", 10040, create_text(self.at(b"setid"), set_stat(2, 0o4755, 1200000000)), 0,
             (b"setid", "%a", "4755")),
            ("ruled", 10040, create_text(self.at(b"ruled_setid"), set_stat(2, 0o6755, 1200000000)), 0,
             (b"ruled_setid", "%a", "755")),
            ("alice", 10041, zz(self.at(b"old"), b"X", b"user.made") + b"\t\t" + set_stat(2, 0o640, 1) + b"\0", 0,
             lambda: self.assertEqual(os.getxattr(self.at(b"old"), "user.made"), b"")),
            ("alice", 10041, zz(self.at(b"old"), b"S", b"stream") + b"\t\t" + set_stat(2, 0o640, 1) + b"\0", -37, None),
            ("alice", 10041, zz(self.at(b"old"), b"Q", b"what") + b"\t\t" + set_stat(2, 0o640, 1) + b"\0", -2, None),
            ("alice", 10040, escape(self.at(b"few")) + b"\t\t2\t1a4\0", -2, None),
            ("reader", 10040, create_text(self.at(b"r"), set_stat(2, 0o644, 1)), -113, None),
            ("ruled", 10040, create_text(os.path.join(self.base, b"out"), set_stat(2, 0o644, 1)), -10, None),
            ("ruled", 10040, create_text(self.at(b"../../out"), set_stat(2, 0o644, 1)), -10, None),
        ]
        for user, code, text, errno, check in cases:
            with self.subTest(user=user, code=code, text=text):
                with self.server.login(user) as c:
                    r = c.ioctl(code, text)
                self.assertEqual(r.errno, errno, r.fields)
                if callable(check):
                    check()
                elif check:
                    self.assertEqual(stat_c(self.at(check[0]), check[1]), check[2])
        self.assertFalse(os.path.exists(os.path.join(self.base, b"out")))

    def test_set_stat_on_handles(self):
        path = self.put(b"f\tile", b"content")
        with self.server.login() as c:
            fd = self.ok(c.open(path, RW))["fd"]
            self.ok(c.ioctl(IOCTL_FSET_FILE_STAT, set_stat(2, 0o100604, 1111111111, 1222222222), fd=fd))
            self.assertEqual(stat_c(path, "%a %Y %X"), "604 1111111111 1222222222")
            # 10043: the handle is closed, the record applied to its path.
            self.ok(c.ioctl(IOCTL_FSET_FILE_STAT_CLOSE, set_stat(2, 0o640, 1333333333), fd=fd))
            self.assertEqual(stat_c(path, "%a %Y"), "640 1333333333")
            self.assertEqual(c.fd_request("fstat", fd).errno, -4)
            dev = self.ok(c.open(path, RO | BDEV))["fd"]
            fd = self.ok(c.open(path, RO))["fd"]
            cases = [
                (IOCTL_FSET_FILE_STAT, set_stat(2, 0o600, 1), 0x12345, -4),
                (IOCTL_FSET_FILE_STAT, set_stat(2, 0o600, 1), dev, -37),
                (IOCTL_FSET_FILE_STAT, b"2\t180\t80\t1\t1\t1\t0", fd, -2),
                (IOCTL_FSET_FILE_STAT_CLOSE, set_stat(2, 0o600, 1), 0x12345, -4),
            ]
            for code, text, handle, errno in cases:
                with self.subTest(code=code, text=text, handle=handle):
                    self.assertEqual(c.ioctl(code, text, fd=handle).errno, errno)
            # A device handle has no path: closed, and the record goes nowhere.
            self.assertNotEqual(c.ioctl(IOCTL_FSET_FILE_STAT_CLOSE, set_stat(2, 0o600, 1), fd=dev).errno, 0)
            self.assertEqual(c.fd_request("fstat", dev).errno, -4)
            self.assertEqual(stat_c(path, "%a"), "640")
        with self.server.login("reader") as c:
            fd = self.ok(c.open(path, RO))["fd"]
            r = c.ioctl(IOCTL_FSET_FILE_STAT_CLOSE, set_stat(2, 0o600, 1), fd=fd)
            self.assertEqual((r.errno, r.errno_str), (-113, BY_CONFIG))

    # ---- a mirror made by a client

    def pull(self, c, code, text, done, olen=1 << 23):
        """One command and its results, collected until done(results)."""
        self.ok(c.ioctl2(code, text))
        out = b""
        while not done(out):
            chunk = self.ok(c.ioctl2(MFILE_GET_RET, b"mirror\0", olen=olen, timeout=60))["data"]
            self.assertNotEqual(chunk, b"", "results missing")
            out += chunk
        return out

    def test_client_mirrors_a_tree(self):
        src, dst = self.at(b"src"), self.at(b"dst")
        make_fixture(src)
        self.dst_root = dst
        with self.server.login() as c:
            self.ok(c.ioctl2(RDIR_OPEN, open_text(src, RDIR_TREE | RDIR_XATTR)))
            stream = b""
            while not (stream.endswith(b"\r") and split_stream(stream)[-1] == ("END",)):
                stream += self.ok(c.ioctl2(RDIR_READ, olen=1 << 20, timeout=30))["data"]
            groups, order = {}, []
            for item in split_stream(stream):
                if item[0] == "O":
                    order.append(item[1])
                    groups[item[1]] = []
                elif item[0] in "DF":
                    groups[order[-1]].append(item)
            self.ok(c.ioctl2(MFILE_OPEN, b"%d\t5000\0" % (4 << 20)))
            first_of_inode, dirs = {}, []
            for rel in order:
                here = rel.lstrip(b"/")
                src_dir, dst_dir = os.path.join(src, here), os.path.join(dst, here)
                self.mirror_dir(c, groups[rel], src_dir, dst_dir, here, first_of_inode, dirs)
            # Directory times last: their entries are all in place.
            for path, rec in dirs:
                self.ok(c.ioctl(IOCTL_CREATE_FILE_STAT, create_text(path, self.stat_of(rec, decimal=True))))
        self.assert_same_tree(src, dst)

    @staticmethod
    def stat_of(rec, decimal=False):
        return (b"%d" if decimal else b"%x") % rec["type"] + b"\t%x\t%x\t%x\t%x\t%x\t%u\t%u" % (
            rec["mode"], rec["attrib"], rec["ctime"], rec["mtime"], rec["atime"], rec["uid"], rec["gid"])

    def mirror_dir(self, c, items, src_dir, dst_dir, here, first_of_inode, dirs):
        """One directory of the listing: its subdirectories, links, files (a
        hard link's later names as links to its first), and the extended
        attributes of its files and subdirectories."""
        subdirs = [r for kind, r in items if kind == "D"]
        if subdirs or not here:
            made = [escape(r["name"]) + b"\t" + self.stat_of(r) for r in subdirs]
            out = self.pull(c, MFILE_CREATE_DIR, escape(dst_dir) + b"\t" + escape(b"\n".join(made)),
                            lambda o: o.count(b"\t") >= len(made))
            self.assertEqual(out, b"0\t" * len(made))
        dirs += [(os.path.join(dst_dir, r["name"]), r) for r in subdirs]
        reads, writes, links = [], [], []

        def read(name, size, r):
            reads.append(escape(name) + b"\t%d" % size)
            writes.append((name, r, len(reads) - 1, b""))

        for kind, r in items:
            is_file = kind == "F" and r["type"] & 0x1FF == 2 and not r["type"] & 0x100
            if kind == "F" and r["type"] & 0x100:
                writes.append((r["name"], r, None, r["link"]))
            elif is_file and r["nlink"] > 1 and (r["dev"], r["ino"]) in first_of_inode:
                links.append(escape(r["name"]) + b"\t" + escape(first_of_inode[(r["dev"], r["ino"])]))
                continue
            elif is_file:
                first_of_inode[(r["dev"], r["ino"])] = os.path.join(here, r["name"])
                read(r["name"], r["size"], r)
            elif kind == "F":
                continue  # FIFOs and devices are not mirrored
            for line in r["xattr"]:
                read(b"\0".join((r["name"], b"X", line.split(b"\t")[0])), 65536, r)
        data = []
        if reads:
            out = self.pull(c, MFILE_READ, escape(src_dir) + b"\t" + escape(b"\n".join(reads)),
                            lambda o: records_in(o) >= len(reads))
            while len(data) < len(reads):
                head = int.from_bytes(out[:4], "big")
                self.assertEqual(head & 0xC0000000, 0, (reads[len(data)], out[:8]))
                data.append(out[4:4 + head])
                out = out[4 + head:]
        lines = [escape(name) + b"\t" + escape(link) + b"\t" + self.stat_of(r) + b"\t" +
                 (base64.b64encode(data[k]) if k is not None else b"") for name, r, k, link in writes]
        if lines:
            out = self.pull(c, MFILE_WRITE, escape(dst_dir) + b"\t" + escape(b"\n".join(lines)),
                            lambda o: o.count(b"\n") >= len(lines))
            self.assertEqual([line.split(b"\t")[0] for line in out.split(b"\n") if line], [b"0"] * len(lines), out)
        if links:
            # The new names below the subdirectory carried after a NUL in
            # the base field, which the job decodes once more.
            base = escape(escape(self.dst_root + b"\0" + here))
            out = self.pull(c, MFILE_HARDLINK, base + b"\t" + escape(b"\n".join(links)),
                            lambda o: o.count(b"\t") >= len(links))
            self.assertEqual(out, b"0\t" * len(links))

    def assert_same_tree(self, src, dst):
        fmt = "%P\\0%y\\0%m\\0%s\\0%T@\\0%l\\0"
        def listing(root):
            out = subprocess.run(["find", root, "-mindepth", "1", "-printf", fmt], check=True, capture_output=True,
                                 env=dict(os.environ, LC_ALL="C")).stdout.split(b"\0")[:-1]
            rows = {}
            for k in range(0, len(out), 6):
                rel, kind, mode, size, mtime, link = out[k:k + 6]
                if kind == b"p":
                    continue  # FIFOs are not mirrored: the record makes a regular file
                rows[rel] = (kind, mode, size if kind != b"d" else b"", int(float(mtime)), link)
            return rows
        want, got = listing(src), listing(dst)
        self.assertEqual(sorted(got), sorted(want))
        for rel in want:
            self.assertEqual(got[rel], want[rel], rel)
            full_src, full_dst = os.path.join(src, rel), os.path.join(dst, rel)
            if want[rel][0] == b"f":
                md5 = []
                for p in (full_src, full_dst):
                    with open(p, "rb") as f:
                        md5.append(subprocess.run(["md5sum"], stdin=f, check=True, capture_output=True).stdout)
                self.assertEqual(md5[1], md5[0], rel)
            self.assertEqual(self.attrs(full_dst), self.attrs(full_src), rel)
        self.assertEqual(os.stat(os.path.join(dst, b"hard1")).st_ino, os.stat(os.path.join(dst, b"hard2")).st_ino)

    @staticmethod
    def attrs(path):
        out = subprocess.run(["getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names", path],
                             capture_output=True).stdout
        return sorted(line for line in out.split(b"\n") if line and not line.startswith(b"#"))


if __name__ == "__main__":
    unittest.main()
