"""Listing jobs through ioctl2 (10120 open, 10121 close, 10122 list one
directory, 10123 the next chunk): whole trees and single directories as
records, checked field by field against find -printf (LC_ALL=C order),
getfattr and xxh128sum/md5sum over a fixture with awkward names (TAB, LF,
backslash, bad UTF-8), links to a directory, to a file and to nothing, hard
links, a sparse file and a FIFO; include and exclude rules; the refusals of
a user with path rules; a close during a hashed walk of 100k entries."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import kxclient
from kxclient import RDIR_CLOSE, RDIR_ENUM_DIR, RDIR_HASH, RDIR_OPEN, RDIR_READ, RDIR_TREE, RDIR_XATTR, parse_record
from kxserver import TestServer

OLEN = 1 << 20
BY_RULE = "Permission denied (blocked by rule)"
OUTSIDE = "Permission denied (outside the listing's root)"
TYPE_CODES = {"d": 1, "f": 2, "p": 3, "s": 3, "c": 3, "b": 5, "l": 0x102, "N": 0x102, "L": 0x102}
IFMT = {"d": 0o040000, "f": 0o100000, "p": 0o010000, "s": 0o140000, "c": 0o020000, "b": 0o060000, "l": 0o120000}


def make_fixture(tree):
    """The listed tree and, beside it, a directory it links out to."""
    os.makedirs(os.path.join(tree, b"sub", b"nested"))
    os.makedirs(os.path.join(tree, b"secret"))
    other = os.path.join(os.path.dirname(tree), b"other")
    os.makedirs(other, exist_ok=True)
    files = {b"a.txt": b"hello\n", b"empty": b"", b"tab\tname": b"t", b"lf\nname": b"l", b"back\\slash": b"b",
             b"bad\xff\xfeutf8": b"u", b"hard1": b"hard", b"sub/nested/deep.txt": b"deep" * 1000,
             b"secret/hidden.txt": b"h"}
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    with open(os.path.join(other, b"x.txt"), "wb") as f:
        f.write(b"x")
    os.link(os.path.join(tree, b"hard1"), os.path.join(tree, b"hard2"))
    with open(os.path.join(tree, b"sparse"), "wb") as f:
        f.truncate(1 << 20)
        f.seek((1 << 20) - 3)
        f.write(b"end")
    os.mkfifo(os.path.join(tree, b"fifo"))
    os.symlink(b"a.txt", os.path.join(tree, b"link_file"))
    os.symlink(b"sub", os.path.join(tree, b"link_dir"))
    os.symlink(b"nowhere", os.path.join(tree, b"dangling"))
    os.symlink(b"../other", os.path.join(tree, b"out_link"))
    os.setxattr(os.path.join(tree, b"a.txt"), "user.k", b"value")
    os.setxattr(os.path.join(tree, b"a.txt"), "user.empty", b"")
    os.setxattr(os.path.join(tree, b"sub"), "user.dir attr", b"v2")
    # Access times after the modification and change times, so that reading
    # a file (hashing it) leaves them as they are.
    now = time.time()
    for top, dirs, names in os.walk(tree):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (now + 1000, now - 1000), follow_symlinks=False)


def tool_hash(tool, data):
    out = subprocess.run([tool, "-"], input=data, check=True, capture_output=True).stdout
    return out.split()[0].decode()


def find_entries(root):
    """{relative path: fields} of every entry below root, from find -printf
    (links not followed) and find -L for the permission bits a link leads to."""
    fmt = "%P\\0%l\\0%Y\\0%y\\0%m\\0%s\\0%b\\0%C@\\0%T@\\0%A@\\0%U\\0%G\\0%n\\0%i\\0%D\\0"
    env = dict(os.environ, LC_ALL="C")
    out = subprocess.run(["find", root, "-mindepth", "1", "-printf", fmt], check=True, capture_output=True,
                         env=env).stdout.split(b"\0")[:-1]
    keys = ["link", "Y", "y", "m", "s", "b", "C", "T", "A", "U", "G", "n", "i", "D"]
    entries = {}
    for k in range(0, len(out), 15):
        entries[out[k]] = dict(zip(keys, out[k + 1:k + 15]))
    followed = subprocess.run(["find", "-L", root, "-mindepth", "1", "-printf", "%P\\0%m\\0"], capture_output=True,
                              env=env).stdout.split(b"\0")[:-1]
    for k in range(0, len(followed), 2):
        if followed[k] in entries:
            entries[followed[k]]["Lm"] = followed[k + 1]
    return entries


def getfattr_lines(path, hashing, limit, tool):
    """The attribute lines of a listing record, from getfattr: a set."""
    out = subprocess.run(["getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names", path],
                         capture_output=True).stdout
    lines = set()
    for line in out.split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        name, _, value = line.partition(b"=")
        data = bytes.fromhex(value[2:].decode()) if value.startswith(b"0x") else b""
        text = name + b"\tX\t%d" % len(data)
        if hashing:
            text += b"\t" + (tool_hash(tool, data).encode() if 0 < len(data) <= limit else b"")
        lines.add(text)
    return lines


def expected_record(root, rel, f, hashing=False, limit=0, tool="xxh128sum", xattr=False):
    """The record the listing gives for one entry, from the oracles."""
    full = os.path.join(root, rel)
    y, target = f["y"].decode(), f["Y"].decode()
    is_link = y == "l"
    type_word = (TYPE_CODES[target] | 0x100) if is_link else TYPE_CODES[y]
    if y != "d" and int(f["b"]) * 512 < int(f["s"]):
        type_word |= 0x400
    mode_letter = target if is_link and target in IFMT else y
    perm = f.get("Lm", f["m"]) if is_link and target in IFMT else f["m"]
    size = 0 if is_link else int(f["s"])
    digest = ""
    if hashing and y == "f" and 0 < size <= limit:
        with open(full, "rb") as fh:
            digest = tool_hash(tool, fh.read())
    return {"name": os.path.basename(rel), "link": f["link"], "type": type_word,
            "mode": IFMT[mode_letter] | int(perm, 8), "attrib": 0x80, "size": size,
            "ctime": int(float(f["C"])), "mtime": int(float(f["T"])), "atime": int(float(f["A"])),
            "uid": int(f["U"]), "gid": int(f["G"]), "nlink": int(f["n"]), "file_id": 0, "ino": int(f["i"]),
            "dev": int(f["D"]),
            "xattr": getfattr_lines(full, hashing, limit, tool) if xattr or hashing else set(), "hash": digest}


def normalise(rec):
    """A parsed record with its attribute text as a set of lines."""
    rec = dict(rec)
    rec["xattr"] = set(line for line in rec["xattr"].split(b"\n") if line)
    return rec


def split_stream(data):
    """The records of a tree stream: ("O", path), ("D"/"F", record),
    ("E"/"R"/"X", code) and ("END",)."""
    out, i = [], 0
    while i < len(data):
        if data[i:i + 1] == b"\r":
            out.append(("END",))
            i += 1
            continue
        kind = data[i:i + 1].decode()
        end = data.index(b"\n" if kind in "ODF" else b"\r", i)
        body = data[i + 2:end]
        if kind == "O":
            out.append(("O", kxclient.unescape(body)))
        elif kind in "DF":
            out.append((kind, normalise(parse_record(body))))
        else:
            out.append((kind, int(body)))
        i = end + 1
    return out


def outline(stream):
    """The kinds and names (or values) of a stream, for a readable diff."""
    return [(r[0], r[1]["name"]) if r[0] in "DF" else r for r in stream]


def open_text(root, flag, timeout=3000, fil="", fel="", dil="", del_="", algo="", limit=0):
    esc = [kxclient.escape(t.encode() if isinstance(t, str) else t) for t in (root, fil, fel, dil, del_)]
    return b"%s\t%x\t%d\t%s\t%s\t%s\t%s\t\t%s\t%d\0" % (esc[0], flag, timeout, esc[1], esc[2], esc[3], esc[4],
                                                        algo.encode(), limit)


class RdirTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_rdir_")).encode()
        cls.tree = os.path.join(cls.base, b"tree")
        make_fixture(cls.tree)
        cls.empty = os.path.join(cls.base, b"emptydir")
        os.mkdir(cls.empty)
        ruled = {"passwd": "pw", "path_allow_rule": cls.tree.decode() + "/",
                 "path_deny_rule": cls.tree.decode() + "/secret/"}
        cls.server = TestServer(users={"alice": {"passwd": "pw", "write_enable": 1}, "ruled": ruled})

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.base, ignore_errors=True)
        assert status == 0

    def ok(self, r):
        self.assertEqual((r.errno, r.errno_str), (0, ""), r.fields)
        return r["data"]

    def read_tree(self, c):
        """Chunks until the stream's final CR."""
        data = b""
        while True:
            chunk = self.ok(c.ioctl2(RDIR_READ, olen=OLEN, timeout=30))
            self.assertNotEqual(chunk, b"", "the stream stopped before its end")
            data += chunk
            if chunk.endswith(b"\r") and split_stream(data)[-1] == ("END",):
                return data

    def read_single(self, c, olen=OLEN):
        """One directory of a single-directory listing: its file stream and
        its directory stream, each up to its end record."""
        streams = {"F": b"", "D": b""}
        for kind in ("F", "D"):
            while not streams[kind].count(b"\r"):
                chunk = self.ok(c.ioctl2(RDIR_READ, olen=olen, timeout=30))
                self.assertEqual(chunk[:1].decode(), kind, chunk)
                streams[kind] += chunk[1:]
        return streams

    def expected_tree(self, root, **kw):
        entries = find_entries(root)
        out, queue = [], [b""]
        while queue:
            rel = queue.pop(0)
            out.append(("O", b"/" + rel))
            names = sorted(n for n in entries if os.path.dirname(n) == rel)
            dirs = [n for n in names if entries[n]["y"] == b"d"]
            others = [n for n in names if entries[n]["y"] != b"d"]
            out += [("D", expected_record(root, n, entries[n], **kw)) for n in dirs]
            out += [("F", expected_record(root, n, entries[n], **kw)) for n in others]
            out.append(("E", 0))
            queue += dirs
        return out + [("X", 0), ("END",)]

    def test_tree_with_attributes_and_hashes_against_find(self):
        for algo, tool in (("xxh3", "xxh128sum"), ("md5", "md5sum")):
            with self.subTest(algo=algo), self.server.login() as c:
                self.ok(c.ioctl2(RDIR_OPEN, open_text(self.tree, RDIR_TREE | RDIR_HASH, algo=algo, limit=4096)))
                got = split_stream(self.read_tree(c))
                want = self.expected_tree(self.tree, hashing=True, limit=4096, tool=tool)
                self.assertEqual(outline(got), outline(want))
                self.assertEqual(got, want)
                self.ok(c.ioctl2(RDIR_CLOSE))

    def test_single_directory_mode(self):
        with self.server.login() as c:
            self.ok(c.ioctl2(RDIR_OPEN, open_text(self.tree, RDIR_XATTR)))
            root = self.read_single(c)
            self.ok(c.ioctl2(RDIR_ENUM_DIR, os.path.join(self.tree, b"sub") + b"\0"))
            sub = self.read_single(c)
            self.ok(c.ioctl2(RDIR_ENUM_DIR, self.tree + b"/missing\0"))
            missing = self.read_single(c)
            # Nothing more is queued: a read gives nothing after the time-out.
            self.assertEqual(self.ok(c.ioctl2(RDIR_READ, olen=OLEN, timeout=30)), b"")
            self.ok(c.ioctl2(RDIR_CLOSE))
        entries = find_entries(self.tree)
        for streams, rel in ((root, b""), (sub, b"sub")):
            for kind in ("F", "D"):
                body, _, code = streams[kind].partition(b"\r")
                self.assertEqual(code, b"0")
                got = sorted((normalise(parse_record(line)) for line in body.split(b"\n")[:-1]),
                             key=lambda r: r["name"])
                names = sorted(n for n in entries if os.path.dirname(n) == rel
                               and (entries[n]["y"] == b"d") == (kind == "D"))
                self.assertEqual(got, [expected_record(self.tree, n, entries[n], xattr=True) for n in names])
        self.assertEqual(missing, {"F": b"\r-102", "D": b"\r-102"})

        # An empty directory: F, CR, 0 then D, CR, 0.
        with self.server.login() as c:
            self.ok(c.ioctl2(RDIR_OPEN, open_text(self.empty, 0)))
            self.assertEqual(self.ok(c.ioctl2(RDIR_READ, olen=OLEN)), b"F\r0")
            self.assertEqual(self.ok(c.ioctl2(RDIR_READ, olen=OLEN)), b"D\r0")

    def test_rules_choose_entries(self):
        cases = [
            # (FIL, FEL, DIL, DEL, the names of the tree stream)
            ("", "", "", "/secret/", {"sub", "nested", "deep.txt", "a.txt"}),
            ("*.txt", "", "", "", {"sub", "nested", "secret", "deep.txt", "hidden.txt", "a.txt"}),
            ("", "*.TXT|*name", "/sub/nested/*", "", {"sub", "nested"}),
            ("", "", "/sub/nested/*", "", {"sub", "nested", "a.txt", "deep.txt"}),
        ]
        keep = {"sub", "nested", "secret", "deep.txt", "hidden.txt", "a.txt"}
        for fil, fel, dil, del_, want in cases:
            with self.subTest(fil=fil, fel=fel, dil=dil, del_=del_), self.server.login() as c:
                self.ok(c.ioctl2(RDIR_OPEN, open_text(self.tree, RDIR_TREE, fil=fil, fel=fel, dil=dil, del_=del_)))
                got = split_stream(self.read_tree(c))
                names = {r[1]["name"] for r in got if r[0] in "DF"}
                self.assertEqual(names & {k.encode() for k in keep}, {w.encode() for w in want})
                if "/secret/" in del_:
                    self.assertNotIn(("O", b"/secret"), got)

    def test_refusals(self):
        secret = os.path.join(self.tree, b"secret")
        other = os.path.join(self.base, b"other")
        cases = [
            # (user, request, data, errno, errno_str)
            ("ruled", RDIR_OPEN, open_text(other, RDIR_TREE), -10, BY_RULE),
            ("ruled", RDIR_OPEN, open_text(secret, 0), -10, BY_RULE),
            ("ruled", RDIR_OPEN, open_text(self.tree + b"/../other", 0), -10, BY_RULE),
            ("ruled", RDIR_OPEN, open_text(self.tree + b"/out_link", 0), -10, BY_RULE),
            ("alice", RDIR_OPEN, open_text(self.tree + b"/missing", 0), -102, None),
            ("alice", RDIR_OPEN, b"%s\t0\t0\t\t\t\0" % self.tree, -2, "Invalid parameter."),
            ("alice", RDIR_ENUM_DIR, self.tree + b"\0", -4, None),
            ("alice", RDIR_READ, b"", -4, None),
        ]
        for user, cmd, data, errno, text in cases:
            with self.subTest(user=user, cmd=cmd, data=data), self.server.login(user) as c:
                r = c.ioctl2(cmd, data, olen=64)
                self.assertEqual((r.errno, r["data"]), (errno, b""), r.fields)
                if text:
                    self.assertEqual(r.errno_str, text)
                self.ok(c.ioctl2(RDIR_CLOSE))  # a close always succeeds

        # Enumerations outside the job's root: a parent, a sibling, a link
        # out, ".."; the job goes on.
        with self.server.login() as c:
            self.ok(c.ioctl2(RDIR_OPEN, open_text(os.path.join(self.tree, b"sub"), 0)))
            self.read_single(c)
            for path in (self.tree, other, self.tree + b"/link_dir/../secret", self.tree + b"/out_link",
                         os.path.join(self.tree, b"subx")):
                with self.subTest(enum=path):
                    r = c.ioctl2(RDIR_ENUM_DIR, path + b"\0")
                    self.assertEqual((r.errno, r.errno_str), (-10, OUTSIDE))
            self.ok(c.ioctl2(RDIR_ENUM_DIR, os.path.join(self.tree, b"sub/nested") + b"\0"))
            self.assertIn(b"deep.txt", self.read_single(c)["F"])

        # A user with rules: the denied directory is neither listed nor
        # descended; a link out is listed (as itself) and not followed;
        # enumerating the denied directory is refused.
        with self.server.login("ruled") as c:
            self.ok(c.ioctl2(RDIR_OPEN, open_text(self.tree, RDIR_TREE)))
            got = split_stream(self.read_tree(c))
            names = [r[1]["name"] for r in got if r[0] in "DF"]
            self.assertNotIn(b"secret", names)
            self.assertNotIn(b"hidden.txt", names)
            self.assertIn(b"out_link", names)
            self.assertNotIn(b"x.txt", names)
            self.ok(c.ioctl2(RDIR_CLOSE))
            self.ok(c.ioctl2(RDIR_OPEN, open_text(self.tree, 0)))
            self.read_single(c)
            r = c.ioctl2(RDIR_ENUM_DIR, secret + b"\0")
            self.assertEqual((r.errno, r.errno_str), (-10, BY_RULE))

    def test_small_reply_buffer_keeps_the_record(self):
        with self.server.login() as c:
            self.ok(c.ioctl2(RDIR_OPEN, open_text(self.tree, 0, timeout=600)))
            self.assertEqual(self.ok(c.ioctl2(RDIR_READ, olen=8)), b"")  # no record fits: nothing, after the time-out
            streams = self.read_single(c)
            self.assertEqual(streams["F"].count(b"\n"), 14)

    def test_close_during_a_hashed_walk_is_prompt(self):
        big = os.path.join(self.base, b"big")
        for d in range(100):
            sub = os.path.join(big, b"d%03d" % d)
            os.makedirs(sub)
            for k in range(1000):
                with open(os.path.join(sub, b"f%04d" % k), "wb") as f:
                    f.write(b"x")
        try:
            with self.server.login() as c:
                self.ok(c.ioctl2(RDIR_OPEN, open_text(big, RDIR_TREE | RDIR_HASH | RDIR_XATTR, algo="xxh3",
                                                      limit=4096)))
                self.assertTrue(self.ok(c.ioctl2(RDIR_READ, olen=4096)).startswith(b"O /\n"))
                self.ok(c.ioctl2(RDIR_CLOSE, timeout=30))
                # The walk ended early, and the session serves on.
                self.assertTrue(self.server.wait_log("<== [%s] stopped" % big.decode(), timeout=30))
                self.ok(c.ioctl2(RDIR_OPEN, open_text(self.empty, 0)))
                self.assertEqual(self.ok(c.ioctl2(RDIR_READ, olen=OLEN)), b"F\r0")
        finally:
            shutil.rmtree(big, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
