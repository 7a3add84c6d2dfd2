"""What a user confined by path rules leaves of a set-ID program it writes
into: the daemon writes as the super-user, whose writes keep the set-ID
bits, so for a confined user it drops them first, as the kernel does for a
writer without CAP_FSETID: the set-user-ID bit, and the set-group-ID bit
when the group may execute the file; its file capabilities go too. Every
form that writes into or truncates an existing file (open, open2, wopen, a
device open, truncate by path, multi-file writes, an rsync patch with the
file's own mode carried over), and every write and truncation through a
handle held while the super-user made the file set-ID again, is judged by
os.stat; opens for reading change nothing, a user
without rules keeps today's behaviour, and an account made with setpriv
runs what was written without gaining the program's owner."""

import errno
import os
import shutil
import stat
import subprocess
import threading
import unittest

import kxzimg
from kxclient import (BDEV, CHAIN_WRITE, CREAT, CREATE_ALWAYS, GENERIC_READ, GENERIC_WRITE, IOCTL_TRUNCATE,
                      MFILE_OPEN, MFILE_WRITE, O_CREAT, O_RDONLY, O_RDWR, O_TRUNC, O_WRONLY, OPEN_EXISTING,
                      PWRITEX_EXEC, PWRITEX_INIT, RO, RSYNC_INIT, RSYNC_PATCH_CLOSE, RSYNC_PATCH_OPEN,
                      RSYNC_PATCH_WRITE, RSYNC_SIG_CLOSE, RSYNC_SIG_OPEN, RW, TRUNC, TRUNCATE_EXISTING, WO, chain_list,
                      escape)
from test_server_confine_make import ConfinedArea, capability_value, set_stat
from test_server_mfile import write_line

O_NOFOLLOW = 0x80  # the portable flag of "open2"
ROOT = os.geteuid() == 0
SIZE = 4096
KXZ_BLOCK = 4096  # the block length of the kxz images written into
# Modes an administrator gives programs, the last two with the group's
# execute bit off (a set-group-ID bit that marks mandatory locking, which
# the kernel keeps) and the sticky bit (which no write drops).
MODES = [0o4755, 0o2755, 0o6755, 0o2745, 0o6745, 0o1755]


def after_write(mode):
    """What the kernel leaves of mode when a writer without CAP_FSETID
    writes into the file."""
    drop = stat.S_ISUID | (stat.S_ISGID if mode & stat.S_IXGRP else 0)
    return mode & ~drop


class ConfineWriteTest(ConfinedArea, unittest.TestCase):
    prefix = "kxsd_confine_write_"

    def login(self, user="writer"):
        c = self.server.login(user)
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def check(self, r, errno_=0):
        self.assertEqual(r.errno, errno_, r.fields)
        return r

    def program(self, name, mode, data=None):
        """A file of the super-user with mode, as an administrator places a
        program: SIZE bytes unless data is given."""
        path = self.at(name)
        with open(path, "wb") as f:
            f.write(data if data is not None else b"\x7fELF" + b"\0" * (SIZE - 4))
        os.chown(path, 0, 0)
        os.chmod(path, mode)
        return path

    def perm(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    # ---- the forms that write through a handle

    def write_forms(self):
        """name, open request, whether a write follows on the handle."""
        return [
            ("open RW", lambda c, p: c.open(p, RW), True),
            ("open WO", lambda c, p: c.open(p, WO), True),
            ("open RO|TRUNC", lambda c, p: c.open(p, RO | TRUNC), False),
            ("open RW|BDEV", lambda c, p: c.open(p, RW | BDEV), True),
            ("open2 O_WRONLY", lambda c, p: c.open2(p, O_WRONLY), True),
            ("open2 O_RDWR|O_NOFOLLOW", lambda c, p: c.open2(p, O_RDWR | O_NOFOLLOW), True),
            ("open2 O_RDONLY|O_TRUNC", lambda c, p: c.open2(p, O_RDONLY | O_TRUNC), False),
            ("wopen write", lambda c, p: c.wopen(p, GENERIC_WRITE, OPEN_EXISTING), True),
            ("wopen read, truncate existing", lambda c, p: c.wopen(p, GENERIC_READ, TRUNCATE_EXISTING), False),
            ("wopen create always", lambda c, p: c.wopen(p, GENERIC_WRITE, CREATE_ALWAYS), True),
        ]

    def test_writes_drop_set_id_bits(self):
        w = self.login()
        for what, request, writes in self.write_forms():
            for mode in MODES:
                with self.subTest(form=what, mode=oct(mode)):
                    path = self.program(b"p", mode)
                    r = self.check(request(w, path))
                    if writes:
                        self.assertEqual(self.check(w.write(r["fd"], b"\xcc" * 512, offset=0))["len"], 512)
                    self.check(w.close_fd(r["fd"]))
                    self.assertEqual(oct(self.perm(path)), oct(after_write(mode)))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(1), b"\xcc" if writes else b"")

    def test_truncate_by_path(self):
        w = self.login()
        for mode in MODES:
            with self.subTest(mode=oct(mode)):
                path = self.program(b"p", mode)
                self.check(w.ioctl(IOCTL_TRUNCATE, b"%s\t%d\0" % (path, 10)))
                self.assertEqual(os.path.getsize(path), 10)
                self.assertEqual(oct(self.perm(path)), oct(after_write(mode)))

    def test_reading_changes_nothing(self):
        w = self.login()
        path = self.program(b"p", 0o6755)
        reads = [
            ("open RO", lambda: w.open(path, RO)),
            ("open RO|BDEV", lambda: w.open(path, RO | BDEV)),
            ("open2 O_RDONLY", lambda: w.open2(path, O_RDONLY)),
            ("wopen read", lambda: w.wopen(path, GENERIC_READ, OPEN_EXISTING)),
        ]
        for what, request in reads:
            with self.subTest(form=what):
                r = self.check(request())
                reply, data = w.read(r["fd"], 512, offset=0)
                self.check(reply)
                self.assertEqual(len(data), 512)
                self.check(w.close_fd(r["fd"]))
                self.assertEqual(oct(self.perm(path)), oct(0o6755))
        self.check(w.ioctl2(RSYNC_INIT, b"8\t65536\0"))
        self.check(w.ioctl2(RSYNC_SIG_OPEN, escape(path) + b"\t2048\0"))
        self.check(w.ioctl2(RSYNC_SIG_CLOSE))
        self.assertEqual(oct(self.perm(path)), oct(0o6755))

    def test_user_without_rules_keeps_todays_behaviour(self):
        a = self.login("alice")
        for mode in (0o4755, 0o6755):
            with self.subTest(mode=oct(mode)):
                path = self.program(b"p", mode)
                r = self.check(a.open(path, RW))
                self.check(a.write(r["fd"], b"\xcc" * 512, offset=0))
                self.check(a.close_fd(r["fd"]))
                self.check(a.ioctl(IOCTL_TRUNCATE, b"%s\t%d\0" % (path, 10)))
                self.assertEqual(oct(self.perm(path)), oct(mode))

    @unittest.skipUnless(ROOT and shutil.which("setcap"), "needs the super-user and setcap")
    def test_file_capabilities_go_before_a_write(self):
        # The kernel removes security.capability on a write or truncation
        # by anyone; for a confined user the daemon removes it before, on
        # an open for writing (also when nothing gets written).
        cases = [
            # user, open, bytes written, whether the attribute stays
            ("writer", RW, b"\xcc", False),
            ("writer", RW, b"", False),
            ("writer", RO | TRUNC, b"", False),
            ("writer", RO, b"", True),
            ("alice", RW, b"\xcc", False),
            ("alice", RW, b"", True),
        ]
        value = capability_value()
        for user, flags, data, stays in cases:
            with self.subTest(user=user, flags=hex(flags), data=data):
                c = self.login(user)
                path = self.program(b"c", 0o755)
                os.setxattr(path, "security.capability", value)
                r = self.check(c.open(path, flags))
                if data:
                    self.check(c.write(r["fd"], data, offset=0))
                self.check(c.close_fd(r["fd"]))
                if stays:
                    self.assertEqual(os.getxattr(path, "security.capability"), value)
                    continue
                with self.assertRaises(OSError) as e:
                    os.getxattr(path, "security.capability")
                self.assertEqual(e.exception.errno, errno.ENODATA)

    # ---- writes through a handle held while the bits come back

    def held_writes(self):
        """name, a write or truncation through the handle fd."""
        def pattern_job(c, fd):
            self.check(c.ioctl2(PWRITEX_INIT, "%x\t%d\t%d" % (fd, 0xcc, 512), olen=16))
            return c.ioctl2(PWRITEX_EXEC, "0\t512", olen=16)
        return [
            ("write", lambda c, fd: c.write(fd, b"\xcc" * 512)),
            ("pwrite", lambda c, fd: c.write(fd, b"\xcc" * 512, offset=0)),
            ("pwritx", lambda c, fd: c.pwritx(fd, 0xcc, 512, 0)),
            ("ftruncate", lambda c, fd: c.ftruncate(fd, 1024)),
            ("chained write", lambda c, fd: c.ioctl2(CHAIN_WRITE, chain_list(0, [(0, 1, b"\xcc")]), fd=fd, olen=64)),
            ("pattern job", pattern_job),
        ]

    def test_bits_set_after_the_open_go_at_each_write(self):
        # The super-user makes the file set-ID again (and gives it a file
        # capability, where setcap is at hand) after the confined user's
        # open for writing; each write or truncation through the handle it
        # holds takes them away first, on a file and on a device of the
        # local file driver alike.
        value = capability_value() if ROOT and shutil.which("setcap") else None
        w = self.login()
        for what, request in self.held_writes():
            for flags in (RW, RW | BDEV):
                with self.subTest(form=what, flags=hex(flags)):
                    path = self.program(b"h", 0o755)
                    fd = self.check(w.open(path, flags))["fd"]
                    for mode in [0o755] + MODES:
                        os.chmod(path, mode)
                        if value:
                            os.setxattr(path, "security.capability", value)
                        self.check(request(w, fd))
                        self.assertEqual(oct(self.perm(path)), oct(after_write(mode)), oct(mode))
                        if value:
                            with self.assertRaises(OSError) as e:
                                os.getxattr(path, "security.capability")
                            self.assertEqual(e.exception.errno, errno.ENODATA, oct(mode))
                    self.check(w.close_fd(fd))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(1), b"\x7f" if what == "ftruncate" else b"\xcc")

    def device_kinds(self):
        """name, and what makes its device: (the path the writer opens,
        the files the device writes into, the offset of the k-th write, its
        length)."""
        def raid(level):
            files = [self.program(b"%s.m%d" % (level.encode(), i), 0o644, b"\0" * (64 << 10)) for i in range(2)]
            desc = self.at(level.encode() + b".kxi")
            with open(desc, "wb") as f:
                f.write(b"[base]\ntype=raid_raw\n[raid_conf]\ntype=%s\n[raid_dlist]\n" % level.encode() +
                        b"".join(b"%d=%s\n" % (i, p) for i, p in enumerate(files)))
            return desc, files, lambda k: k * 512, 512

        def kxz():
            path = self.at(b"img.kxz")
            kxzimg.write(os.fsdecode(path), b"\0" * KXZ_BLOCK, KXZ_BLOCK, finish=False)
            return path, [path, path + b"_off"], lambda k: (k + 1) * KXZ_BLOCK, KXZ_BLOCK

        def vmdk(made):
            path = self.at(b"img.vmdk") if made else self.program(b"img.vmdk", 0o644, b"")
            return path + b"?fsize=1048576", [path], lambda k: k * 512, 512

        return [("jbod", lambda: raid("jbod")), ("raid1", lambda: raid("raid1")), ("kxz", kxz),
                ("vmdk", lambda: vmdk(False)), ("vmdk made by the open", lambda: vmdk(True))]

    def test_bits_set_after_the_open_go_at_each_write_of_a_set_or_image(self):
        # The same through a device made of several files, or one that an
        # image writer fills: every file the device writes into loses the
        # bits before each write, whichever file the write reaches (a
        # capability goes with the write itself, as the kernel removes it
        # on every write into the file).
        w = self.login()
        forms = [
            ("pwrite", lambda c, fd, at, n: c.write(fd, b"\xcc" * n, offset=at)),
            ("pwritx", lambda c, fd, at, n: c.pwritx(fd, 0xcc, n, at)),
        ]
        for kind, make in self.device_kinds():
            for what, request in forms:
                with self.subTest(kind=kind, form=what):
                    path, files, at, n = make()
                    fd = self.check(w.open(path, RW | CREAT | BDEV))["fd"]
                    for k, mode in enumerate(MODES):
                        for f in files:
                            os.chmod(f, mode)
                        self.assertEqual(self.check(request(w, fd, at(k), n))["len"], n)
                        self.assertEqual([oct(self.perm(f)) for f in files], [oct(after_write(mode))] * len(files))
                    self.check(w.close_fd(fd))
                    for f in files:
                        os.unlink(f)

    def test_held_handles_that_cannot_write_change_nothing(self):
        # A handle opened for reading: a write fails and leaves the bits;
        # a user without rules keeps them as before.
        cases = [("writer", RO, -1), ("alice", RW, 0)]
        for user, flags, errno_ in cases:
            with self.subTest(user=user, flags=hex(flags)):
                c = self.login(user)
                path = self.program(b"r", 0o755)
                fd = self.check(c.open(path, flags))["fd"]
                os.chmod(path, 0o6755)
                r = c.write(fd, b"\xcc" * 512, offset=0)
                self.assertEqual(r.errno == 0, errno_ == 0, r.fields)
                if errno_:
                    self.assertNotEqual(c.ftruncate(fd, 10).errno, 0)
                self.check(c.close_fd(fd))
                self.assertEqual(oct(self.perm(path)), oct(0o6755))

    def test_a_set_id_file_renamed_onto_a_new_name(self):
        """A thread keeps renaming a set-ID program of the super-user onto
        the name the confined user creates, and removing it: the name is
        judged missing and made exclusively, or judged again as the program
        it became, so whatever the open finds has no set-ID bit before a
        byte is written. A file removed between its judgement and its
        open has no path left to judge (-10); one made again before the
        second open answers -105, never an unnamed failure."""
        target, spare = self.at(b"new"), self.at(b"spare")
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                self.program(b"spare", 0o4755)
                os.rename(spare, target)
                try:
                    os.unlink(target)
                except FileNotFoundError:
                    pass

        t = threading.Thread(target=swap)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join()))
        w = self.login()
        opens = [lambda: w.open(target, RW | CREAT | TRUNC), lambda: w.open2(target, O_RDWR | O_CREAT | O_TRUNC),
                 lambda: w.wopen(target, GENERIC_WRITE, CREATE_ALWAYS)]
        opened = 0
        for i in range(1500):
            r = opens[i % len(opens)]()
            self.assertIn(r.errno, (0, -10, -102, -105), r.fields)
            if r.errno:
                continue
            opened += 1
            st = w.fd_request("fstat", r["fd"])
            self.check(st)
            self.assertEqual(st["attrib_mode"] & 0o6000, 0, oct(st["attrib_mode"]))
            self.check(w.close_fd(r["fd"]))
        self.assertGreater(opened, 0)

    # ---- jobs: the file's own mode carried over

    def test_multi_file_writes_into_programs(self):
        w = self.login()
        lines = []
        for i, mode in enumerate(MODES):
            self.program(b"m%d" % i, mode)
            lines.append(write_line(b"m%d" % i, b"new content", mode=mode))
        self.check(w.ioctl2(MFILE_OPEN, b"%d\t%d\0" % (1 << 16, 3000)))
        self.assertEqual(self.mfile_run(w, MFILE_WRITE, lines, len(lines), sep=b"\n"), b"0\t11\n" * len(MODES))
        for i, mode in enumerate(MODES):
            with self.subTest(mode=oct(mode)):
                self.assertEqual(oct(self.perm(self.at(b"m%d" % i))), oct(mode & 0o777))

    def test_rsync_patch_of_a_program(self):
        new = os.path.join(self.root, b"new_" + self.id().rsplit(".", 1)[-1].encode())
        self.addCleanup(os.unlink, new)
        with open(new, "wb") as f:
            f.write(os.urandom(3000))
        w = self.login()
        self.check(w.ioctl2(RSYNC_INIT, b"8\t65536\0"))
        for mode in MODES:
            with self.subTest(mode=oct(mode)):
                basis = self.program(b"p", mode, os.urandom(6000))
                sig, delta = self.at(b"sig"), self.at(b"delta")
                subprocess.run(["rdiff", "--force", "signature", basis, sig], check=True)
                subprocess.run(["rdiff", "--force", "delta", sig, new, delta], check=True)
                with open(delta, "rb") as f:
                    patch = f.read()
                self.check(w.ioctl2(RSYNC_PATCH_OPEN, escape(basis) + b"\0"))
                self.check(w.ioctl2(RSYNC_PATCH_WRITE, patch))
                self.check(w.ioctl2(RSYNC_PATCH_WRITE, b""))
                self.check(w.ioctl2(RSYNC_PATCH_CLOSE, set_stat(2, mode) + b"\0"))
                with open(basis, "rb") as a, open(new, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                self.assertEqual(oct(self.perm(basis)), oct(mode & 0o777))

    # ---- what another account gains

    @unittest.skipUnless(ROOT and shutil.which("setpriv"), "needs the super-user and setpriv")
    def test_another_account_gains_nothing(self):
        # An administrator placed a set-user-ID copy of id(1) in the area;
        # the confined user writes into it (here the same first bytes again)
        # and nobody runs it and stays nobody.
        copy = self.program(b"id", 0o6755, self.id_program())
        self.assertEqual(self.nobody_runs(copy, "-u"), b"0\n")
        w = self.login()
        r = self.check(w.open(copy, RW))
        self.check(w.write(r["fd"], b"\x7fELF", offset=0))
        self.check(w.close_fd(r["fd"]))
        self.assert_gains_nothing(copy)


if __name__ == "__main__":
    unittest.main()
