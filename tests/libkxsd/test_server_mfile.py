"""Multi-file jobs through ioctl2 (10130 open, 10131 close, 10132 results,
10133 read, 10134 create entries, 10135 write, 10136 remove, 10138 clear a
directory, 10140 prepare a mirror, 10141 hard links): read records parsed
with struct, files and entries checked with cmp-style reads, stat -c,
getfattr and os.stat; the refusal table of path rules, "..", links out,
hard links to denied files and read-only users; requests without a job and
the bounds of the job's buffer. (A whole mirror: test_server_replay.)"""

import base64
import os
import struct
import subprocess
import tempfile
import unittest

from kxclient import (MFILE_CLOSE, MFILE_CREATE_DIR, MFILE_DEL, MFILE_DEL_DIR_FILES, MFILE_GET_RET, MFILE_HARDLINK,
                      MFILE_OPEN, MFILE_READ, MFILE_SYNC_INIT, MFILE_WRITE, escape)
from kxserver import ScratchDir, TestServer

OLEN = 1 << 20
BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
OPEN_ERR, READ_ERR = 0x80000000, 0x40000000


def stat_c(path, fmt):
    return subprocess.run(["stat", "-c", fmt, path], check=True, capture_output=True).stdout.decode().strip()


def dir_line(name, type_word, mode, mtime, attr=0x80, uid=None, gid=None):
    """A create-entry line: escaped name and the listing fields."""
    uid = os.getuid() if uid is None else uid
    gid = os.getgid() if gid is None else gid
    return escape(name) + b"\t%x\t%x\t%x\t%x\t%x\t%x\t%u\t%u" % (type_word, mode, attr, mtime, mtime, mtime - 10, uid, gid)


def write_line(name, data=None, type_word=2, mode=0o644, mtime=1500000000, link=b"", raw=None):
    """A write line: the create-entry fields after the link target, then the
    data in Base64 (raw: the data field as it stands)."""
    fields = dir_line(name, type_word, mode, mtime).split(b"\t", 1)
    text = raw if raw is not None else base64.b64encode(data) if data else b""
    return fields[0] + b"\t" + escape(link) + b"\t" + fields[1] + b"\t" + text


def zz(*items):
    return b"\0".join(items)


class MfileTest(ScratchDir, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_mfile_")).encode()
        cls.data = os.path.join(cls.base, b"data")
        cls.outside = os.path.join(cls.base, b"outside")
        for d in (cls.data, cls.outside, os.path.join(cls.data, b"denied")):
            os.makedirs(d)
        users = {
            "alice": {"passwd": "pw", "write_enable": 1},
            "reader": {"passwd": "pw"},
            "ruled": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.data.decode() + "/",
                      "path_deny_rule": cls.data.decode() + "/denied/"},
        }
        cls.server = TestServer(users=users)

    def job(self, user="alice", size=1 << 16, timeout=3000):
        c = self.server.login(user)
        self.addCleanup(c.close)
        self.ok(c.ioctl2(MFILE_OPEN, b"%d\t%d\0" % (size, timeout)))
        return c

    def add(self, c, code, base, lines):
        """A list command; base None sends the TAB-prefixed form."""
        text = (b"" if base is None else escape(base)) + b"\t" + escape(b"\n".join(lines)) + b"\0"
        return c.ioctl2(code, text)

    def texts(self, c, count):
        """count text results ("%d\\t" each) of the commands added."""
        data = b""
        while data.count(b"\t") < count:
            chunk = self.ok(c.ioctl2(MFILE_GET_RET, b"texts\0", olen=OLEN, timeout=30))["data"]
            self.assertNotEqual(chunk, b"", "results missing")
            data += chunk
        return [int(x) for x in data.split(b"\t")[:-1]]

    def records(self, c, count, olen=OLEN):
        """count read records: (error bits, code or data)."""
        data, out = b"", []
        while len(out) < count:
            chunk = self.ok(c.ioctl2(MFILE_GET_RET, b"records\0", olen=olen, timeout=30))["data"]
            self.assertNotEqual(chunk, b"", "records missing")
            data += chunk
            while len(data) >= 4:
                (head,) = struct.unpack_from(">I", data)
                length = head & 0x3FFFFFFF
                if len(data) < 4 + length:
                    break
                body = data[4:4 + length]
                out.append((head & 0xC0000000, struct.unpack(">i", body)[0] if head & 0xC0000000 else body))
                data = data[4 + length:]
        self.assertEqual(data, b"")
        return out

    def test_read_list(self):
        names = [b"a.txt", b"tab\tname", b"lf\nname", b"back\\slash", b"bad\xff\xfeutf8"]
        for k, name in enumerate(names):
            self.put(name, b"%d:" % k + os.urandom(3000))
        os.setxattr(os.path.join(self.dir, b"a.txt"), "user.k", b"attr value")
        os.mkfifo(os.path.join(self.dir, b"fifo"))
        os.mkdir(os.path.join(self.dir, b"sub"))
        c = self.job(size=4096)
        lines = [escape(n) + b"\t100" for n in names] + [
            b"a.txt\t0",                                  # nothing asked: an empty record
            b"a.txt\t5000",                               # above the buffer less 4
            b"a.txt\t4092",                               # the whole buffer: the file's 3002 bytes
            escape(zz(b"a.txt", b"X", b"user.k")) + b"\t100",  # an attribute's value
            b"missing\t10",
            b"fifo\t10",                                   # opens without waiting, no positioned read (ESPIPE)
            b"sub\t10",                                    # a directory opens, reading fails (EISDIR)
            b"../outside\t10",                             # climbs out of the base: no path
        ]
        self.ok(self.add(c, MFILE_READ, self.dir, lines))
        got = self.records(c, len(lines))
        for k, name in enumerate(names):
            with open(os.path.join(self.dir, name), "rb") as f:
                self.assertEqual(got[k], (0, f.read(100)), name)
        with open(os.path.join(self.dir, b"a.txt"), "rb") as f:
            whole = f.read()
        self.assertEqual(got[len(names):], [(0, b""), (OPEN_ERR, -2), (0, whole), (0, b"attr value"),
                                            (OPEN_ERR, -102), (READ_ERR, -109), (READ_ERR, -127), (OPEN_ERR, -120)])
        # A list ending in a line without TAB stops there; the TAB-prefixed
        # form keeps the base directory.
        self.ok(self.add(c, MFILE_READ, None, [b"a.txt\t2", b"no tab", b"a.txt\t3"]))
        self.assertEqual(self.records(c, 1), [(0, whole[:2])])
        self.assertEqual(self.ok(c.ioctl2(MFILE_GET_RET, b"x\0", olen=OLEN))["data"], b"")
        # A "data" field without a NUL: the text ends with the field.
        self.ok(c.ioctl2(MFILE_READ, escape(self.dir) + b"\ta.txt\t4"))
        self.assertEqual(self.records(c, 1), [(0, whole[:4])])

    def test_write_and_create_lists(self):
        c = self.job()
        payload = os.urandom(5000)
        lines = [
            write_line(b"tab\tname", payload, mode=0o640, mtime=1400000000),
            write_line(b"back\\slash", b"bs", mode=0o600),
            write_line(b"empty", None, mode=0o604),
            write_line(b"link", None, type_word=0x102, mode=0o777, link=b"tab\tname"),
            write_line(zz(b"empty", b"X", b"user.v"), b"xattr value", mode=0o604),  # the line's stat goes to the file
            write_line(zz(b"empty", b"X", b"user.e"), None),
            write_line(b"bad", raw=b"***"),  # data that does not decode: the list stops here
            write_line(b"never", b"x"),
        ]
        w = os.path.join(self.dir, b"w")  # made by the command
        self.ok(self.add(c, MFILE_WRITE, w, lines))
        data = b""
        while data.count(b"\n") < 6:
            data += self.ok(c.ioctl2(MFILE_GET_RET, b"w\0", olen=OLEN, timeout=30))["data"]
        self.assertEqual(data, b"0\t5000\n0\t2\n0\t0\n0\t0\n0\t11\n0\t0\n")
        with open(os.path.join(w, b"tab\tname"), "rb") as f:
            self.assertEqual(f.read(), payload)
        self.assertEqual(stat_c(os.path.join(w, b"tab\tname"), "%a %Y %s"), "640 1400000000 5000")
        self.assertEqual(stat_c(os.path.join(w, b"back\\slash"), "%a %s"), "600 2")
        self.assertEqual(stat_c(os.path.join(w, b"empty"), "%F %a"), "regular empty file 604")
        self.assertEqual(os.readlink(os.path.join(w, b"link")), b"tab\tname")
        self.assertEqual(os.getxattr(os.path.join(w, b"empty"), "user.v"), b"xattr value")
        self.assertEqual(os.getxattr(os.path.join(w, b"empty"), "user.e"), b"")
        self.assertFalse(os.path.exists(os.path.join(w, b"never")))

        entries = [
            dir_line(b"d/one/two", 1, 0o750, 1300000000),
            dir_line(b"d/file", 2, 0o100640, 1300000000),
            dir_line(b"d/ln\nk", 0x101, 0o777, 1300000000),  # a link needs a target: these lines carry none
            dir_line(b"d/../..", 1, 0o755, 1300000000),
            dir_line(b"d/one", 1, 0o711, 1200000000),  # exists: only its attributes change
            b"too\tfew",
            dir_line(b"d/never", 1, 0o755, 1300000000),
        ]
        self.ok(self.add(c, MFILE_CREATE_DIR, self.dir, entries))
        self.assertEqual(self.texts(c, 5), [0, 0, -102, -120, 0])
        d = os.path.join(self.dir, b"d")
        self.assertEqual(stat_c(os.path.join(d, b"one/two"), "%F %a %Y"), "directory 750 1300000000")
        self.assertEqual(stat_c(os.path.join(d, b"one"), "%F %a %Y"), "directory 711 1200000000")
        self.assertEqual(stat_c(os.path.join(d, b"file"), "%F %a"), "regular empty file 640")
        self.assertFalse(os.path.exists(os.path.join(d, b"never")))

    def test_results_keep_line_order(self):
        # Small and large reads, failures and commands queued behind each
        # other: one result per line, in the order of the lines.
        small, big = b"s" * 100, os.urandom(300000)
        self.put(b"small", small)
        self.put(b"big", big)
        c = self.job(size=1 << 20)
        self.ok(self.add(c, MFILE_READ, self.dir, [b"small\t100", b"big\t300000", b"missing\t10", b"small\t7"]))
        self.ok(self.add(c, MFILE_READ, None, [b"big\t10", b"small\t1"]))
        self.assertEqual(self.records(c, 6), [(0, small), (0, big), (OPEN_ERR, -102), (0, small[:7]),
                                              (0, big[:10]), (0, small[:1])])
        # Writes: an entry made by one line is there for the next, a later
        # line on the same file wins (data and record), a failure keeps its
        # place, an attribute's record goes by name.
        w = os.path.join(self.dir, b"w")
        lines = [
            write_line(b"f", b"first", mode=0o600, mtime=1400000000),
            write_line(b"d", None, type_word=1, mode=0o750),
            write_line(b"d/g", b"in d"),
            write_line(b"nodir/h", b"x"),
            write_line(b"f", b"second", mode=0o640, mtime=1450000000),
            write_line(zz(b"f", b"X", b"user.z"), b"val", mode=0o604, mtime=1460000000),
            write_line(b"f2", b"last", mode=0o604),
        ]
        self.ok(self.add(c, MFILE_WRITE, w, lines))
        data = b""
        while data.count(b"\n") < len(lines):
            data += self.ok(c.ioctl2(MFILE_GET_RET, b"w\0", olen=OLEN, timeout=30))["data"]
        self.assertEqual(data, b"0\t5\n0\t0\n0\t4\n1\t-102\n0\t6\n0\t3\n0\t4\n")
        with open(os.path.join(w, b"f"), "rb") as f:
            self.assertEqual(f.read(), b"second")
        self.assertEqual(stat_c(os.path.join(w, b"f"), "%a %Y"), "604 1460000000")
        self.assertEqual(os.getxattr(os.path.join(w, b"f"), "user.z"), b"val")
        self.assertEqual(stat_c(os.path.join(w, b"d"), "%F %a"), "directory 750")
        self.assertEqual(stat_c(os.path.join(w, b"d/g"), "%s %Y"), "4 1500000000")
        self.assertEqual(stat_c(os.path.join(w, b"f2"), "%a %s"), "604 4")

    def text_until(self, c, end):
        data = b""
        while end not in data:
            chunk = self.ok(c.ioctl2(MFILE_GET_RET, b"until\0", olen=OLEN, timeout=30))["data"]
            self.assertNotEqual(chunk, b"", "results missing")
            data += chunk
        return data

    def test_removal_mirror_and_link_lists(self):
        for rel in (b"f1", b"f2", b"tree/a/b", b"tree/c", b"keep/x", b"clear/f", b"clear/g"):
            self.put(rel, b"x")
        os.makedirs(os.path.join(self.dir, b"clear/sub/deep"))
        os.symlink(b"sub", os.path.join(self.dir, b"clear/lnk"))
        os.mkdir(os.path.join(self.dir, b"gone"))
        os.mkdir(os.path.join(self.dir, b"links"))
        at = lambda rel: os.path.join(self.dir, rel)
        c = self.job()
        self.ok(self.add(c, MFILE_DEL, self.dir, [b"f1", b"missing", b"keep", b"gone"]))
        self.assertEqual(self.texts(c, 4), [0, -102, self.not_empty, 0])
        # A list ending with LF names the base directory itself last.
        self.ok(self.add(c, MFILE_DEL, at(b"tree/a"), [b"b", b""]))
        self.assertEqual(self.texts(c, 2), [0, 0])
        self.assertFalse(os.path.exists(at(b"tree/a")))

        # Clearing the non-directories of a directory (a link to one
        # included), then a directory that cannot be listed.
        self.ok(c.ioctl2(MFILE_DEL_DIR_FILES, escape(at(b"clear")) + b"\t\0"))
        self.assertEqual(self.text_until(c, b"$"), b"F\t0\t0\t0\t$")
        self.assertEqual(sorted(os.listdir(at(b"clear"))), [b"sub"])
        self.ok(c.ioctl2(MFILE_DEL_DIR_FILES, escape(at(b"nothing")) + b"\t\0"))
        self.assertEqual(self.text_until(c, b"$"), b"D\t-102\t$")

        self.ok(self.add(c, MFILE_SYNC_INIT, self.dir, [b"D tree", b"F f2", b"C made", b"C made", b"X what", b"F f1"]))
        self.assertEqual(self.texts(c, 4), [0, 0, 0, 0])
        self.assertEqual((os.path.exists(at(b"tree")), os.path.exists(at(b"f2"))), (False, False))
        self.assertEqual(stat_c(at(b"made"), "%F %a"), "directory 755")

        # Hard links: the new names below the base's subdirectory "links".
        self.ok(self.add(c, MFILE_HARDLINK, escape(self.dir + b"\0links"),
                         [b"new1\tkeep/x", b"new2\tmissing", b"no tab", b"new3\tkeep/x"]))
        self.assertEqual(self.texts(c, 2), [0, -102])
        self.assertEqual(os.stat(at(b"links/new1")).st_ino, os.stat(at(b"keep/x")).st_ino)
        self.assertFalse(os.path.exists(at(b"links/new3")))

    not_empty = -125  # removal of a directory that is not empty (ENOTEMPTY)

    def test_refusals(self):
        victim = os.path.join(self.base, b"outside", b"victim")
        secret = os.path.join(self.data, b"denied", b"secret")
        for path in (victim, secret):
            with open(path, "wb") as f:
                f.write(b"keep me")
        os.symlink(b"../../outside", os.path.join(self.dir, b"link_out"))
        rel_dir = os.path.basename(self.dir)
        cases = [
            # (user, code, base, lines, request errno, line results)
            ("ruled", MFILE_DEL, self.dir, [b"../../outside/victim"], 0, [-120]),
            ("ruled", MFILE_DEL, None, [escape(victim[1:])], 0, [-10]),
            ("ruled", MFILE_DEL, os.path.join(self.dir, b"link_out"), [b"victim"], -10, None),
            ("ruled", MFILE_DEL, self.dir, [b"link_out/victim"], 0, [-10]),
            ("ruled", MFILE_SYNC_INIT, self.data, [b"D denied", b"F denied/secret"], 0, [-10, -10]),
            ("ruled", MFILE_HARDLINK, escape(self.data), [b"stolen\tdenied/secret"], 0, [-10]),
            ("ruled", MFILE_HARDLINK, escape(self.data), [rel_dir + b"/x\t" + rel_dir + b"/link_out/victim"], 0, [-10]),
            ("ruled", MFILE_DEL, os.path.join(self.data, b"denied"), [b"secret"], -10, None),
            ("reader", MFILE_DEL, self.dir, [b"link_out"], -113, None),
            ("reader", MFILE_CREATE_DIR, self.dir, [dir_line(b"d", 1, 0o755, 1300000000)], -113, None),
        ]
        for user, code, base, lines, errno, results in cases:
            with self.subTest(user=user, code=code, base=base, lines=lines):
                c = self.job(user)
                r = self.add(c, code, base, lines)
                self.assertEqual(r.errno, errno, r.fields)
                if errno == -10:
                    self.assertEqual(r.errno_str, BY_RULE)
                elif errno == -113:
                    self.assertEqual(r.errno_str, BY_CONFIG)
                if results is not None:
                    self.assertEqual(self.texts(c, len(results)), results)
        for path in (victim, secret):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"keep me")
        self.assertFalse(os.path.exists(os.path.join(self.data, b"stolen")))

        # Reading: the rules apply to every path, a reader may read.
        c = self.job("ruled")
        self.ok(self.add(c, MFILE_READ, self.data, [b"denied/secret\t10", escape(victim[1:]) + b"\t10"]))
        self.assertEqual(self.records(c, 2), [(OPEN_ERR, -10), (OPEN_ERR, -102)])  # the second lies below data
        c = self.job("reader")
        self.ok(self.add(c, MFILE_READ, None, [escape(secret[1:]) + b"\t4"]))
        self.assertEqual(self.records(c, 1), [(0, b"keep")])
        r = self.add(c, MFILE_WRITE, self.dir, [write_line(b"w", b"data")])
        self.assertEqual((r.errno, r.errno_str), (-113, BY_CONFIG))

    def test_requests_without_a_job_and_bounds(self):
        with self.server.login() as c:
            for code, data in ((MFILE_GET_RET, b"\0"), (MFILE_DEL, b"\tx\0"), (MFILE_READ, b"/\tx\t1\0")):
                r = c.ioctl2(code, data, olen=64)
                self.assertEqual((r.errno, r["data"]), (-4, b""), code)
            self.ok(c.ioctl2(MFILE_CLOSE))
            for text in (b"3\t1000", b"%d\t1000" % (0x800001), b"1024", b"-1\t5"):
                r = c.ioctl2(MFILE_OPEN, text + b"\0")
                self.assertEqual(r.errno, -2, text)
            self.ok(c.ioctl2(MFILE_OPEN, b"4\t300\0"))
            self.assertEqual(c.ioctl2(MFILE_DEL, b"no tab\0").errno, -2)
            # A read line beyond the buffer (4 bytes: only empty reads fit).
            self.put(b"f", b"data")
            self.ok(self.add(c, MFILE_READ, self.dir, [b"f\t0", b"f\t1"]))
            self.assertEqual(self.records(c, 2), [(0, b""), (OPEN_ERR, -2)])
            # A command whose only output is its end: nothing, after the
            # result time-out.
            self.ok(self.add(c, MFILE_READ, self.dir, [b"no tab"]))
            self.assertEqual(self.ok(c.ioctl2(MFILE_GET_RET, b"\0", olen=OLEN))["data"], b"")
            # A new open closes the old job: its results are gone.
            self.ok(self.add(c, MFILE_READ, self.dir, [b"f\t0"]))
            self.ok(c.ioctl2(MFILE_OPEN, b"1024\t300\0"))
            self.assertEqual(self.ok(c.ioctl2(MFILE_GET_RET, b"\0", olen=OLEN))["data"], b"")
            # Results larger than the reply buffer wait for a larger one.
            self.ok(self.add(c, MFILE_READ, self.dir, [b"f\t4"]))
            self.assertEqual(self.ok(c.ioctl2(MFILE_GET_RET, b"\0", olen=6))["data"], b"")
            self.assertEqual(self.records(c, 1), [(0, b"data")])

if __name__ == "__main__":
    unittest.main()
