"""The directory commands (opendir, opendir2, readdir, readdir2, closedir)
and the listing positions of ioctl2 (10050, 10051), driven by the tests'
own protocol client. Rows are checked against find -printf and os.lstat on
a tree of links (relative, absolute, dangling, to directories, with long
targets), a FIFO, a sparse file and names holding TAB and newline."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from kxclient import (DIR_ABS_LINK, DIR_DIR_ONLY, DIR_NO_DIR, DIR_SUBDIR, RO, SEEKDIR, STAT_FIELDS, TELLDIR,
                      parse_rows)
from kxserver import TestServer

BY_RULE = "Permission denied (blocked by rule)"
FIND_FORMAT = "%f\\0%U\\0%G\\0%s\\0%n\\0%D\\0%i\\0%b\\0%A@\\0%T@\\0%C@\\0%m\\0%l\\0END\\0"


def find_rows(path):
    """{name: values} of find -printf for the entries of a directory."""
    out = subprocess.run(["find", path, "-mindepth", "1", "-maxdepth", "1", "-printf", FIND_FORMAT], check=True,
                         capture_output=True).stdout
    rows = {}
    for record in out.split(b"\0END\0")[:-1]:
        f = record.split(b"\0")
        times = []
        for t in f[8:11]:
            sec, _, frac = t.decode().partition(".")
            times += [int(sec), int((frac + "000000000")[:9])]
        rows[f[0]] = {
            "uid": int(f[1]), "gid": int(f[2]), "len": int(f[3]), "st_nlink": int(f[4]), "st_dev": int(f[5]),
            "st_ino": int(f[6]), "st_blocks": int(f[7]), "time_access": times[0], "time_access_ns": times[1],
            "time_write": times[2], "time_write_ns": times[3], "time_create": times[4], "time_create_ns": times[5],
            "perm": int(f[11], 8), "link": f[12],
        }
    return rows


def type_word(path):
    """The type word a listing gives an entry."""
    st = os.lstat(path)
    kind = {stat.S_IFDIR: 1, stat.S_IFREG: 2, stat.S_IFCHR: 3, stat.S_IFIFO: 3, stat.S_IFSOCK: 3, stat.S_IFBLK: 5}
    word = 0x100 | (1 if os.path.isdir(path) else 2) if stat.S_ISLNK(st.st_mode) else kind[stat.S_IFMT(st.st_mode)]
    # Fewer bytes allocated than the size: sparse (a fast link, which holds
    # no blocks, too).
    if not stat.S_ISDIR(st.st_mode) and st.st_blocks * 512 < st.st_size:
        word |= 0x400
    return word


class DirTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_dir_"))
        cls.tree = os.path.join(cls.root, "tree")
        os.makedirs(os.path.join(cls.tree, "sub/inner"))
        os.mkdir(os.path.join(cls.tree, "empty"))
        with open(os.path.join(cls.tree, "a.txt"), "wb") as f:
            f.write(b"hello")
        with open(os.path.join(cls.tree, "sparse.img"), "wb") as f:
            f.truncate(8 << 20)
        os.mkfifo(os.path.join(cls.tree, "fifo"))
        os.symlink("a.txt", os.path.join(cls.tree, "rel_link"))
        os.symlink("sub", os.path.join(cls.tree, "dir_link"))
        os.symlink("/nonexistent/" + "d" * 200 + "/" + "t" * 200, os.path.join(cls.tree, "dangling"))
        os.symlink(("x" * 250 + "/") * 12, os.path.join(cls.tree, "long_target"))
        open(os.path.join(cls.tree, "b.dat"), "w").close()
        cls.many = os.path.join(cls.root, "many")
        os.mkdir(cls.many)
        for i in range(150):
            open(os.path.join(cls.many, "entry_%03d_%s" % (i, "n" * (i % 40))), "w").close()
        users = {"alice": {"passwd": "pw"}, "ruled": {"passwd": "pw", "path_allow_rule": cls.many + "/"}}
        cls.server = TestServer(users=users)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def login(self, codec="lz4", user="alice"):
        return self.server.login_packed(self, user, codec=codec)

    def open_listing(self, c, path, pattern="", flag=None):
        r = c.opendir(path, pattern, flag)
        self.assertEqual((r.names(), r.errno, r.errno_str), (["errno", "errno_str", "fd"], 0, ""))
        self.assertTrue(0 < r["fd"] < 1 << 32)
        return r["fd"]

    def names(self, c, path, pattern="", flag=None):
        fd = self.open_listing(c, path, pattern, flag)
        rows = c.list_dir(fd)
        self.assertEqual(c.closedir(fd).errno, 0)
        return sorted(row["name"] for row in rows)

    def test_rows_against_find(self):
        want = find_rows(self.tree)
        for codec in ("none", "lz4"):
            with self.subTest(codec=codec), self.login(codec) as c:
                fd = self.open_listing(c, self.tree)
                long_rows = {row["name"]: row for row in c.list_dir(fd, long_rows=True)}
                self.assertEqual(c.closedir(fd).errno, 0)
                fd = self.open_listing(c, self.tree)
                short_rows = {row["name"]: row for row in c.list_dir(fd)}
                self.assertEqual(c.closedir(fd).errno, 0)
                self.assertEqual(set(long_rows), set(want) | {b".", b".."})
                self.assertEqual(set(short_rows), set(long_rows))
                for name, oracle in want.items():
                    path = os.path.join(self.tree, name.decode())
                    st = os.lstat(path)
                    row = long_rows[name]
                    expected = dict(oracle, type=type_word(path), attrib_mode=st.st_mode, st_rdev=st.st_rdev,
                                    st_blksize=st.st_blksize, name=name)
                    self.assertEqual(row["attrib_mode"] & 0o7777, expected.pop("perm"))
                    self.assertEqual({k: row[k] for k in expected}, expected, name)
                    self.assertEqual({k: short_rows[name][k] for k in STAT_FIELDS[:8] + ["name", "link"]},
                                     {k: row[k] for k in STAT_FIELDS[:8] + ["name", "link"]})
                self.assertEqual(long_rows[b"rel_link"]["type"] & ~0x400, 258)
                self.assertEqual(long_rows[b"dir_link"]["type"] & ~0x400, 0x101)
                self.assertEqual(long_rows[b"sparse.img"]["type"], 0x402)

    def test_patterns_and_flags(self):
        tree_all = sorted(os.listdir(self.tree)) + [".", ".."]
        dirs = [".", "..", "dir_link", "empty", "sub"]
        with self.login() as c:
            # (pattern, flag, names)
            cases = [
                ("", None, sorted(tree_all)),
                ("*.txt|b*", None, ["a.txt", "b.dat"]),
                ("A.TXT", None, []),
                ("", DIR_DIR_ONLY, sorted(dirs)),
                ("", DIR_NO_DIR, sorted(set(tree_all) - set(dirs))),
                ("", DIR_NO_DIR | DIR_DIR_ONLY, sorted(tree_all)),
                ("s*", DIR_DIR_ONLY, ["sub"]),
            ]
            for i, (pattern, flag, names) in enumerate(cases):
                with self.subTest(case=i):
                    self.assertEqual(self.names(c, self.tree, pattern, flag), [n.encode() for n in names])
            fd = self.open_listing(c, self.tree, "rel_link|sub|empty", DIR_ABS_LINK | DIR_SUBDIR)
            rows = {row["name"]: row for row in c.list_dir(fd)}
            self.assertEqual(rows[b"rel_link"]["link"], os.path.join(self.tree, "a.txt").encode())
            self.assertEqual((rows[b"sub"]["type"], rows[b"empty"]["type"]), (0x1001, 1))

    def test_empty_directory_and_end_rows(self):
        with self.login("none") as c:
            fd = self.open_listing(c, os.path.join(self.tree, "empty"))
            r, text = c.readdir(fd, 4096)
            self.assertEqual(sorted(row.get("name") for row in parse_rows(text, False) if "name" in row), [b".", b".."])
            self.assertTrue(text.endswith(b"\n\n\0"))
            self.assertEqual(r["len"], len(text))
            for long_rows in (False, True):
                r, text = c.readdir(fd, 4096, long_rows)
                self.assertEqual((r.errno, r.errno_str, r["len"], text), (0, "", 2, b"\n\0"))
            self.assertEqual(c.closedir(fd).errno_str, "Success.")

    def test_batches_keep_every_row_and_positions(self):
        with self.login() as c:
            fd = self.open_listing(c, self.many)
            seen, sizes, positions = [], [], []
            while True:
                positions.append(int(c.ioctl2(TELLDIR, fd=fd, olen=32)["data"][:-1]))
                r, text = c.readdir(fd, 1000, long_rows=len(sizes) % 2 == 1)
                self.assertEqual(r.errno, 0)
                sizes.append(r["len"])
                rows = parse_rows(text, len(sizes) % 2 == 0)
                seen += [row["name"] for row in rows if "name" in row]
                if any("end" in row for row in rows):
                    break
            self.assertEqual(sorted(seen), sorted([b".", b".."] + [n.encode() for n in os.listdir(self.many)]))
            self.assertLessEqual(max(sizes), 1000)
            self.assertGreater(len(sizes), 5)
            # Each batch starts where the one before ended.
            self.assertEqual(positions[0], 0)
            self.assertEqual(sorted(set(positions)), positions)
            self.assertEqual(int(c.ioctl2(TELLDIR, fd=fd, olen=32)["data"][:-1]), len(seen))
            # Back to entry 10 (a reopen) and forward again.
            for index in (10, 3, 40):
                r = c.ioctl2(SEEKDIR, str(index), fd=fd)
                self.assertEqual((r.errno, r["data"]), (0, b""))
                r, text = c.readdir(fd, 300)
                self.assertEqual(parse_rows(text, False)[0]["name"], seen[index])
            self.assertEqual(c.closedir(fd).errno, 0)

    def test_row_that_does_not_fit_waits(self):
        big = os.path.join(self.root, "big")
        os.mkdir(big)
        target = ("y" * 250 + "/") * 15
        os.symlink(target, os.path.join(big, "long"))
        with self.login() as c:
            fd = self.open_listing(c, big, "long")
            r, text = c.readdir(fd, 3000, long_rows=True)
            self.assertEqual((r.errno, r["len"], text), (-2, 0, b""))
            r, text = c.readdir(fd, 8192, long_rows=True)
            rows = parse_rows(text, True)
            self.assertEqual([(row.get("name"), row.get("link")) for row in rows],
                             [(b"long", target.encode()), (None, None)])
            self.assertEqual(c.closedir(fd).errno, 0)
            # A small first row, then the long one that does not fit: it
            # opens the next batch instead of being lost.
            open(os.path.join(big, "a"), "w").close()
            fd = self.open_listing(c, big, "a|long")
            names = []
            for _ in range(4):
                r, text = c.readdir(fd, 4900)
                self.assertEqual(r.errno, 0)
                names.append([row.get("name") for row in parse_rows(text, False)])
                if None in names[-1]:
                    break
            self.assertEqual(sorted(n for batch in names for n in batch if n), [b"a", b"long"])
            self.assertEqual(c.closedir(fd).errno, 0)

    def test_names_with_tab_and_newline(self):
        odd = os.path.join(self.root, "odd")
        os.mkdir(odd)
        open(os.path.join(odd, "tab\there"), "w").close()
        open(os.path.join(odd, "new\nline"), "w").close()
        with self.login() as c:
            fd = self.open_listing(c, odd)
            r, text = c.readdir(fd, 8192, long_rows=True)
            self.assertEqual(r.errno, 0)
            self.assertIn(b"\ttab\there\t\n", text)
            self.assertIn(b"\tnew\nline\t\n", text)
            self.assertEqual(c.closedir(fd).errno, 0)
            self.assertEqual(c.stat(odd)["errno"], 0)

    def test_errors(self):
        with self.login() as c:
            file_fd = c.open(os.path.join(self.tree, "a.txt"), RO)["fd"]
            fd = self.open_listing(c, self.tree)
            # (request, errno, errno_str)
            open_cases = [
                (lambda: c.opendir(os.path.join(self.tree, "none")), -102, os.strerror(2)),
                (lambda: c.opendir(os.path.join(self.tree, "a.txt")), -103, os.strerror(20)),
                (lambda: c.opendir(os.path.join(self.tree, "none"), "", DIR_DIR_ONLY), -102, os.strerror(2)),
            ]
            for i, (request, errno, text) in enumerate(open_cases):
                with self.subTest(case=i):
                    r = request()
                    self.assertEqual((r.errno, r.errno_str, r["fd"]), (errno, text, 0))
            # (fd, len, errno, errno_str)
            read_cases = [
                (file_fd, 4096, -4, "Invalid handle."),
                (fd + 1, 4096, -4, "Invalid handle."),
                (0, 4096, -4, "Invalid handle."),
                (fd, -1, -2, None),
                (fd, (8 << 20) + 1, -2, None),
                (fd, 0, -2, None),
            ]
            for i, (value, length, errno, text) in enumerate(read_cases):
                with self.subTest(case=i):
                    r, data = c.readdir(value, length)
                    self.assertEqual((r.names(), r.errno, r["len"], data),
                                     (["errno", "errno_str", "len", "data"], errno, 0, b""))
                    if text:
                        self.assertEqual(r.errno_str, text)
            for code, arg in ((TELLDIR, ""), (SEEKDIR, "1")):
                r = c.ioctl2(code, arg, fd=file_fd, olen=32)
                self.assertEqual((r.errno, r.errno_str, r["data"]), (-4, "Invalid handle.", b""))
            r = c.closedir(file_fd)
            self.assertEqual((r.names(), r.errno, r.errno_str), (["errno", "errno_str"], -4, "Invalid handle."))
            self.assertEqual(c.fd_request("fstat", file_fd).errno, 0)
            self.assertEqual([c.closedir(fd).errno_str, c.closedir(fd).errno_str], ["Success.", "Invalid handle."])
        with self.login(user="ruled") as c:
            r = c.opendir(self.tree)
            self.assertEqual((r.errno, r.errno_str, r["fd"]), (-10, BY_RULE, 0))
            self.assertEqual(len(self.names(c, self.many)), 152)


if __name__ == "__main__":
    unittest.main()
