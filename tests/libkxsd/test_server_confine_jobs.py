"""Listing and multi-file jobs of a user confined by path rules never reach
outside them: a thread keeps swapping data/race between a real directory
and a link to a sentinel tree outside while the client reads, writes,
creates, removes, prepares mirrors, makes hard links and lists (one
directory and whole trees, hashed) through it; and a table of plain cases
(link records, hard links and reads through links out of the rules). Every
case is judged by os.stat and the contents of the sentinel tree, and by
the records: none names a sentinel file or carries its hash or its
bytes."""

import hashlib
import os
import shutil
import struct
import threading
import time
import unittest

from kxclient import (MFILE_CREATE_DIR, MFILE_DEL, MFILE_DEL_DIR_FILES, MFILE_GET_RET, MFILE_HARDLINK, MFILE_OPEN,
                      MFILE_READ, MFILE_SYNC_INIT, MFILE_WRITE, RDIR_CLOSE, RDIR_ENUM_DIR, RDIR_HASH, RDIR_OPEN,
                      RDIR_READ, RDIR_TREE, escape)
from test_server_confine import ConfinedUser, exchange, snapshot
from test_server_mfile import dir_line, write_line
from test_server_rdir import open_text, split_stream

OLEN = 1 << 20
OPEN_ERR = 0x80000000
BY_RULE = -10


class ConfineJobsTest(ConfinedUser, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start("kxsd_confine_jobs_", lambda data: {
            "writer": {"passwd": "pw", "write_enable": 1, "path_allow_rule": data + "/"}})

    def setUp(self):
        # The sentinel: the names the client uses inside exist there too,
        # with bytes (and so hashes) of their own, and one name found
        # nowhere else.
        self.secret = b"sentinel %s\n" % os.urandom(16).hex().encode()
        self.only = b"sentinel_only_" + os.urandom(6).hex().encode()
        shutil.rmtree(self.outside, ignore_errors=True)
        sub = os.path.join(self.outside, "sub")
        os.makedirs(os.path.join(sub, "d"))
        for rel in ("f", "d/g", self.only.decode(), "../secret"):
            with open(os.path.join(sub, rel), "wb") as f:
                f.write(self.secret)
        os.setxattr(os.path.join(sub, "f"), "user.k", self.secret)
        self.before = snapshot(self.outside)
        self.addCleanup(self.check_sentinel)

    def check_sentinel(self):
        self.assertEqual(snapshot(self.outside), self.before, "the tree outside the rules changed")

    # ---- the jobs' requests

    def mfile(self, c):
        r = c.ioctl2(MFILE_OPEN, b"%d\t%d\0" % (1 << 16, 3000))
        self.assertEqual(r.errno, 0, r.fields)

    def add(self, c, code, base, lines):
        text = (b"" if base is None else escape(os.fsencode(base))) + b"\t" + escape(b"\n".join(lines)) + b"\0"
        return c.ioctl2(code, text)

    def results(self, c, done):
        """Results of the command added until done(data) holds. A request
        answers empty when its wait (the job's 3 s) ends first, as it may on
        a loaded machine: the results are asked for again, for a minute."""
        data = b""
        end = time.monotonic() + 60
        while not done(data):
            chunk = c.ioctl2(MFILE_GET_RET, b"r\0", olen=OLEN, timeout=30)
            self.assertEqual(chunk.errno, 0, chunk.fields)
            self.assertTrue(chunk["data"] or time.monotonic() < end, "results missing after %r" % data)
            data += chunk["data"]
        return data

    def texts(self, c, count):
        data = self.results(c, lambda d: d.count(b"\t") >= count)
        return [int(x) for x in data.split(b"\t")[:count]]

    def write_results(self, c, count):
        data = self.results(c, lambda d: d.count(b"\n") >= count)
        return [tuple(int(x) for x in line.split(b"\t")) for line in data.split(b"\n")[:count]]

    def records(self, c, count):
        """count read records: (error bits, code or data)."""
        def whole(data):
            n = 0
            while len(data) >= 4 and len(data) >= 4 + (struct.unpack_from(">I", data)[0] & 0x3FFFFFFF):
                data = data[4 + (struct.unpack_from(">I", data)[0] & 0x3FFFFFFF):]
                n += 1
            return n >= count

        data, out = self.results(c, whole), []
        while data:
            (head,) = struct.unpack_from(">I", data)
            body = data[4:4 + (head & 0x3FFFFFFF)]
            out.append((head & 0xC0000000, struct.unpack(">i", body)[0] if head & 0xC0000000 else body))
            data = data[4 + len(body):]
        return out

    def listing(self, c, root, flag, enum=()):
        """A whole listing job: a tree, or the root and the directories in
        enum; its raw stream, and the errno of the open and of each
        enumeration."""
        r = c.ioctl2(RDIR_OPEN, open_text(os.fsencode(root), flag, algo="md5", limit=4096))
        if r.errno != 0:
            return r.errno, b"", []
        data, codes = b"", []
        for path in [None] + list(enum):
            if path is not None:
                e = c.ioctl2(RDIR_ENUM_DIR, os.fsencode(path) + b"\0")
                codes.append(e.errno)
                if e.errno != 0:
                    continue
            ends, part = 0, b""
            while ends < 2 if not flag & RDIR_TREE else not (part.endswith(b"\r") and split_stream(part)[-1] == ("END",)):
                chunk = c.ioctl2(RDIR_READ, olen=OLEN, timeout=30)
                self.assertEqual(chunk.errno, 0, chunk.fields)
                self.assertNotEqual(chunk["data"], b"", "the listing stopped before its end")
                part += chunk["data"]
                ends += b"\r" in chunk["data"]  # a single-directory chunk stops at its stream's end
            data += part
        self.assertEqual(c.ioctl2(RDIR_CLOSE).errno, 0)
        return 0, data, codes

    def assert_no_sentinel(self, data):
        digest = hashlib.md5(self.secret).hexdigest().encode()
        self.assertNotIn(self.only, data)
        self.assertNotIn(digest, data)
        self.assertNotIn(self.secret, data)

    # ---- the race

    def test_jobs_through_a_directory_swapped_for_a_link_out(self):
        race, other = os.path.join(self.data, "race"), os.path.join(self.data, "race.other")
        os.makedirs(os.path.join(race, "d"))
        os.symlink(os.path.join(self.outside, "sub"), other)
        inside = b"inside\n"
        for rel in ("f", "d/g"):
            with open(os.path.join(race, rel), "wb") as f:
                f.write(inside)
        # A file of data flips too: between a regular file and a link to the
        # sentinel's file, for the hashes of the listings (a hash covers the
        # size listed: the same as the sentinel's).
        hashed, hashed_other = os.path.join(self.data, "hashed"), os.path.join(self.data, "hashed.other")
        with open(hashed, "wb") as f:
            f.write(b"x" * len(self.secret))
        os.symlink(os.path.join(self.outside, "sub", "f"), hashed_other)
        stop = threading.Event()
        swaps = [0]

        def flip():
            while not stop.is_set():
                exchange(race, other)
                exchange(hashed, hashed_other)
                swaps[0] += 1

        t = threading.Thread(target=flip)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join()))

        c = self.login("writer")
        self.mfile(c)
        tally = {0: 0, BY_RULE: 0}
        seen = []

        def count(codes):
            for code in codes:
                if code in tally:
                    tally[code] += 1

        def run(code, base, lines, collect, n):
            """A command through race; None when its base was refused."""
            r = self.add(c, code, base, lines)
            count([r.errno])
            if r.errno == BY_RULE:
                return None
            self.assertEqual(r.errno, 0, r.fields)
            return collect(c, n)

        link_out = os.path.join(self.outside, "sub", "f").encode()
        for i in range(150):
            # Reads: a record is the inside file's bytes or a refusal.
            for bits, value in run(MFILE_READ, race, [b"f\t100", b"d/g\t100", self.only + b"\t100"], self.records,
                                   3) or []:
                if bits:
                    count([value])
                else:
                    seen.append(value)
            # Writes with data (new and existing names), a link record
            # pointing out, entries from records.
            got = run(MFILE_WRITE, race, [write_line(b"f", inside), write_line(b"n%d" % i, inside),
                                          write_line(b"d/g", inside),
                                          write_line(b"l%d" % i, None, type_word=0x102, link=link_out)],
                      self.write_results, 4) or []
            count([code if status else 0 for status, code in got])
            if got:
                self.assertEqual(got[3], (1, BY_RULE), "a link out of the rules was made")
            count(run(MFILE_CREATE_DIR, race, [dir_line(b"e%d/x" % i, 1, 0o755, 1300000000),
                                                dir_line(b"file%d" % i, 2, 0o644, 1300000000)], self.texts, 2) or [])
            # Hard links, a mirror's preparation, removals.
            count(run(MFILE_HARDLINK, escape(race.encode()), [b"h%d\tf" % i, b"d/h\td/g"], self.texts, 2) or [])
            count(run(MFILE_SYNC_INIT, race, [b"C c%d" % i, b"F n%d" % i, b"D e%d" % i, b"F h%d" % i], self.texts,
                      4) or [])
            count(run(MFILE_DEL, race, [b"file%d" % i, b"l%d" % i, b"c%d" % i, b"d/h"], self.texts, 4) or [])
            if i % 10 == 0:
                r = c.ioctl2(MFILE_DEL_DIR_FILES, escape(os.path.join(race, "d").encode()) + b"\t\0")
                if r.errno == 0:
                    self.results(c, lambda d: d.endswith(b"$"))
            # Listings: the tree of data (hashed), race as a root, race
            # enumerated below data.
            if i % 3 == 0:
                for root, flag, enum in ((self.data, RDIR_TREE | RDIR_HASH, ()), (race, RDIR_TREE | RDIR_HASH, ()),
                                         (self.data, RDIR_HASH, (race, os.path.join(race, "d")))):
                    errno, data, codes = self.listing(c, root, flag, enum)
                    self.assertIn(errno, (0, BY_RULE))
                    count([errno] + codes)
                    seen.append(data)
        stop.set()
        t.join()
        self.assert_no_sentinel(b"".join(seen))
        self.assertGreater(swaps[0], 0)
        self.assertGreater(tally[0], 0, "some requests landed inside")
        self.assertGreater(tally[BY_RULE], 0, "some requests met the link out")
        self.assertEqual(c.request("info").errno, 0)

    # ---- plain cases

    def test_links_and_reads_out_of_the_rules_are_refused(self):
        d = self.fresh_dir("plain")
        sub = os.path.join(self.outside, "sub")
        os.symlink(sub, os.path.join(d, "dir_out"))
        os.symlink(os.path.join(sub, "f"), os.path.join(d, "file_out"))
        os.symlink(os.path.join(sub, "new"), os.path.join(d, "dangling_out"))
        os.symlink("mine", os.path.join(d, "to_mine"))
        os.makedirs(os.path.join(d, "a", "b"))
        with open(os.path.join(d, "mine"), "wb") as f:
            f.write(b"mine")
        c = self.login("writer")
        self.mfile(c)
        link = lambda name, target: write_line(name, None, type_word=0x102, link=target)
        cases = [
            # (command, base, lines, results)
            # A relative target never climbs, even where it would land inside.
            (MFILE_WRITE, d, [link(b"l1", sub.encode() + b"/f"), link(b"a/b/l2", b"../../../../outside/sub/f"),
                              link(b"a/b/l3", b"../../mine"), link(b"l4", b"/etc"), link(b"a/b/l5", b"c")],
             [(1, BY_RULE), (1, BY_RULE), (1, BY_RULE), (1, BY_RULE), (0, 0)]),
            (MFILE_WRITE, d, [write_line(b"dangling_out", b"x"), write_line(b"file_out", b"x"),
                              write_line(b"dir_out/new", b"x"), write_line(b"w", b"x")],
             [(1, BY_RULE), (1, BY_RULE), (1, BY_RULE), (0, 1)]),
            # A hard link of a link is a link at a new place: judged from there.
            (MFILE_HARDLINK, escape(d.encode()), [b"h1\tdir_out/f", b"dir_out/h2\tmine", b"h3\tmine",
                                                  b"h4\tfile_out", b"h5\tto_mine", b"a/h6\tto_mine"],
             [BY_RULE, BY_RULE, 0, BY_RULE, 0, 0]),
            (MFILE_READ, d, [b"file_out\t10", b"dir_out/f\t10", b"mine\t10", escape(b"file_out\0X\0user.k") + b"\t10"],
             [(OPEN_ERR, BY_RULE), (OPEN_ERR, BY_RULE), (0, b"mine"), None]),
            (MFILE_CREATE_DIR, d, [dir_line(b"dir_out/x", 1, 0o755, 1300000000),
                                   dir_line(b"dir_out/new/deep", 1, 0o755, 1300000000),
                                   dir_line(b"made/deep", 1, 0o755, 1300000000)], [BY_RULE, BY_RULE, 0]),
            (MFILE_SYNC_INIT, d, [b"C dir_out/c", b"F dir_out/f", b"D dir_out/d", b"F file_out"], [BY_RULE] * 3 + [0]),
        ]
        for code, base, lines, want in cases:
            with self.subTest(code=code, lines=lines):
                r = self.add(c, code, base, lines)
                self.assertEqual(r.errno, 0, r.fields)
                if code == MFILE_WRITE:
                    got = self.write_results(c, len(want))
                elif code == MFILE_READ:
                    got = self.records(c, len(want))
                    self.assert_no_sentinel(b"".join(value for bits, value in got if not bits))
                    self.assertNotEqual(got[-1][0], 0, "the attribute of the link itself")
                    want[-1] = got[-1]
                else:
                    got = self.texts(c, len(want))
                self.assertEqual(got, want)
        self.assertEqual(os.readlink(os.path.join(d, "a/b/l5")), "c")
        self.assertEqual(os.stat(os.path.join(d, "h3")).st_ino, os.stat(os.path.join(d, "mine")).st_ino)
        self.assertTrue(os.path.islink(os.path.join(d, "h5")), "a hard link of the link itself")
        # "mine" from a leads nowhere: still inside the rules.
        self.assertEqual(os.lstat(os.path.join(d, "a/h6")).st_ino, os.lstat(os.path.join(d, "to_mine")).st_ino)
        self.assertTrue(os.path.isdir(os.path.join(d, "made/deep")))
        self.assertFalse(os.path.lexists(os.path.join(d, "file_out")), "the link itself was removed")
        for name in ("l1", "a/b/l2", "a/b/l3", "l4", "h1", "h4"):
            self.assertFalse(os.path.lexists(os.path.join(d, name)), name)
        # Listings through the links out are refused at their root.
        for root, enum in ((os.path.join(d, "dir_out"), ()), (d, (os.path.join(d, "dir_out"),))):
            with self.subTest(root=root, enum=enum):
                errno, data, codes = self.listing(c, root, RDIR_HASH, enum)
                self.assertEqual([errno] + codes, [BY_RULE] if not enum else [0, BY_RULE])
                self.assert_no_sentinel(data)


if __name__ == "__main__":
    unittest.main()
