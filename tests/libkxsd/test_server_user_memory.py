"""What one confined user makes the daemon hold, by every back end and URL
option, stays within her bound (max_user_mem) in a daemon under a memory
ceiling (max_mem) far above it.

Each row opens one image again and again in a session of its own, reading
4 KiB far into it after each open (a RAID set's rows read 8 MiB, a
degraded parity set's where a member is missing, so that it rebuilds), up
to the handle limit or a refusal. The images carry the largest headers
their formats take (a 1 PiB qcow2, an 8 TiB sparse VMDK, an Expert Witness
image of many small chunks, md sets of 64 MiB chunks...), kept small on
disk: the daemon would hold far more than the ceiling for them without the
bounds. Every answer is a success, -8 (past the bound: the message names
max_user_mem or the daemon's limit) or -106 (the handle limit, naming its
key); a row whose back end starts a session of the daemon's own client or
a child may also meet the user's session or thread limit (-52, naming its
key). While the row's handles are open the daemon lives, holds (by its
allocator's count) no more than the user's bound over what it held before
the row and a slack, and another user logs in and reads; once the row's
session ends, what the daemon holds comes back near where it was.

Every peer is taken for an unprivileged local account (-U 65534), so that
every session is confined. Local back ends are opened by a read-only user
whose rules admit the image folder; back ends that reach the network or a
child are refused to users with rules, so those rows use a read-only user
without rules. The local formats are read by the daemon's own readers (a
server that finds no qemu-nbd: -N); the qemu rows run in a server that has
it."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import kxzimg
from kxclient import BDEV, NAME_NO_FMT, RO, wait_until
from kxserver import HOST, TestServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

MIB = 1 << 20
GIB = 1 << 30
TIB = 1 << 40
PIB = 1 << 50
USER_MEM = 48 * MIB
MAX_MEM = 1 << 30  # the ceiling: confined users' new work stops from 768 MiB on
HANDLES = 256  # the user's handle limit (and her session's)
# What the daemon may hold over the user's bound: the sessions' own
# buffers, the daemon's lists and logs.
SLACK = 24 * MIB
# What a closed row may leave over where the daemon was before it.
BACK = 4 * MIB
NO_MEMORY, NO_HANDLE, TRY_AGAIN = -8, -106, -52
# What a -8 names: the user's bound, the daemon's limit, or the image
# tables' share of the bound (reckoned from the headers before the
# libraries read them).
BOUNDS = ("(max_user_mem)", "its limit of", "hold at most 128 MiB together")
# Freed memory goes back at once, so the count is what the server holds.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
MISSING = "raid://slot/missing"
CHUNK = 64 * MIB  # the largest chunk md writes
MEMBER = 4 * GIB
# The md sets: (level, members, data chunks of a stripe, the member that
# holds the first chunk of data of stripe 60 (left-symmetric), which the
# degraded set lacks).
LEVELS = ((1, 2, 1, 0), (5, 3, 2, 0), (6, 4, 2, 1))


def sanitized(program):
    """Whether program carries AddressSanitizer or ThreadSanitizer."""
    with open(program, "rb") as f:
        text = f.read()
    return b"__asan_init" in text or b"__tsan_init" in text


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    os.chmod(path, 0o644)
    return path


def kxz_zeros(path, block_len, blocks, side):
    """A kxz image of blocks blocks of block_len zeros (the one packed
    record written again and again), indexed every 128 MiB: by a trailer,
    or (side) by the side file of an image still being written."""
    rec = kxzimg.record(kxzimg.pack(bytes(block_len), 1))
    step = kxzimg.step(block_len, 0x8000000)
    entries = [64 + k * len(rec) for k in range(1, blocks) if k * block_len % step == 0]
    length = block_len * blocks
    off_cache = 0 if side else 64 + blocks * len(rec)
    with open(path, "wb") as f:
        f.write(kxzimg.header("<", 1, block_len, length, off_cache, guid=b"S" * 16))
        for _ in range(blocks):
            f.write(rec)
        if not side:
            f.write(kxzimg.trailer(entries))
    if side:
        with open(path + "_off", "wb") as f:
            f.write(b"S" * 16 + b"".join(e.to_bytes(8, "little") for e in entries))
        os.chmod(path + "_off", 0o644)
    os.chmod(path, 0o644)
    return path


def md_set(folder, level, n, missing):
    """An md set (version-1.2 superblocks) of n sparse members of MEMBER
    bytes of zeros in chunks of CHUNK, and a description listing them, the
    member at missing (None: none) left out; the description's path."""
    os.mkdir(folder)
    entries = []
    for role in range(n):
        path = os.path.join(folder, "m%d.img" % role)
        with open(path, "wb") as f:
            f.truncate(MEMBER + 12 * 1024)
            f.seek(4096)
            f.write(raw_ref_sb(level, n, role))
        os.chmod(path, 0o644)
        entries.append(MISSING if role == missing else path)
    desc = os.path.join(folder, "set.kxi")
    with open(desc, "w") as f:
        f.write("[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join("%d=%s\n" % e for e in enumerate(entries)))
    os.chmod(desc, 0o644)
    os.chmod(folder, 0o755)
    return desc


def raw_ref_sb(level, n, role):
    blocks = MEMBER // 512
    return raid_ref.make_sb1(level, 2 if level in (5, 6) else 0, n, CHUNK, blocks, 24, blocks, 8, role,
                             bytes(range(16)), "table:%d" % level)


def jbod(folder, n):
    os.mkdir(folder)
    members = [sparse(os.path.join(folder, "j%d.img" % i), TIB) for i in range(n)]
    desc = os.path.join(folder, "jbod.kxi")
    with open(desc, "w") as f:
        f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n" +
                "".join("%d=%s\n" % e for e in enumerate(members)))
    os.chmod(desc, 0o644)
    os.chmod(folder, 0o755)
    return desc


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    def up():
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return True
        except OSError:
            return False
    return wait_until(up, timeout, step=0.05)


class Row:
    """One row of the table: the text opened, the user who opens it, what
    a read after each open asks (offset, None for the end of the device;
    length), the tools its image or peer needs, and whether its back end
    starts sessions or children that the user's limits count (-52)."""

    def __init__(self, name, text, user="carol", offset=None, length=4096, needs=(), starts=False):
        self.name, self.text, self.user, self.offset, self.length = name, text, user, offset, length
        self.needs, self.starts = needs, starts


class Table:
    """The images, the peers and the server of a table; the rows run in
    order, each measured against where the daemon was before it. The
    images of a tool that is missing are not made, and their rows skip."""

    with_qemu = False

    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_user_mem_"))
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        os.chmod(cls.base, 0o755)
        cls.data = os.path.join(cls.base, "data")
        os.mkdir(cls.data)
        os.chmod(cls.data, 0o755)
        cls.sanitized = sanitized(os.environ["KXSD_TEST_SERVER"])
        cls.makers, cls.peers = [], []
        cls.addClassCleanup(cls.stop_peers)
        cls.raw = sparse(cls.path("raw.img"), TIB)
        cls.make_images()
        for argv, p in cls.makers:
            _, err = p.communicate()
            if p.returncode != 0:
                raise RuntimeError("%s: %s" % (" ".join(argv), err.decode(errors="replace")))
        for name in os.listdir(cls.data):
            if not os.path.isdir(cls.path(name)):
                os.chmod(cls.path(name), 0o644)
        # Write caches go to each user's folder of the cache directory,
        # which carol's rules admit.
        cache = os.path.join(cls.base, "cache")
        os.mkdir(cache)
        users = {"carol": {"passwd": "pw", "path_allow_rule": "%s/,%s/" % (cls.data, cache)},
                 "dave": {"passwd": "pw"}, "erin": {"passwd": "pw", "path_allow_rule": cls.data + "/"}}
        # Without qemu-nbd (-N) the daemon's own readers serve every format.
        cls.server = TestServer("-p", 1, "-U", 65534, *(() if cls.with_qemu else ("-N",)), users=users,
                                env=dict(ENV, KX_CACHE=cache),
                                kxsd={"max_user_mem": USER_MEM, "max_mem": MAX_MEM, "max_user_handles": HANDLES,
                                      "max_session_handles": HANDLES})
        cls.addClassCleanup(cls.stop_server)

    @classmethod
    def stop_server(cls):
        assert cls.server.close() == 0, "the server did not stop cleanly"

    @classmethod
    def stop_peers(cls):
        for p in cls.peers:
            p.terminate()
            p.wait(30)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.data, name)

    @classmethod
    def make(cls, argv):
        """A tool making an image while the others are made; a missing
        tool makes nothing."""
        if shutil.which(argv[0]):
            cls.makers.append((argv, subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))

    @classmethod
    def serve(cls, argv, port):
        """A peer listening on port; a missing program serves nothing."""
        if not shutil.which(argv[0]):
            return
        cls.peers.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL))
        if not wait_port(port):
            raise RuntimeError("%s did not listen on %d" % (argv[0], port))

    def held(self):
        return self.server.allocated()

    def allowed(self, row, r, what):
        """An answer of a row: 0, or a refusal the bounds give, with its key."""
        self.assertIsNotNone(r, "no answer to the %s of %s" % (what, row.text))
        if r.errno == 0:
            return
        text = r.errno_str
        if r.errno == NO_MEMORY:
            self.assertTrue(any(key in text for key in BOUNDS), "%s: %s" % (what, text))
        elif r.errno == NO_HANDLE and what == "open":
            self.assertIn("max_", text, text)
        elif r.errno == TRY_AGAIN and row.starts and what == "open":
            self.assertTrue("max_user_threads" in text or "max_user_sessions" in text, text)
        else:
            self.fail("the %s of %s answered %d %r" % (what, row.text, r.errno, text))

    def bystander(self):
        """Another user logs in and reads."""
        with self.server.connect(timeout=60) as c:
            self.assertEqual(c.login("erin", "pw").errno, 0)
            self.assertEqual(c.set_codec("none").errno, 0)
            r = c.open(self.raw, RO | BDEV)
            self.assertEqual(r.errno, 0, r.fields)
            rr, data = c.read(r["fd"], 4096, offset=TIB - 4096)
            self.assertEqual((rr.errno, data), (0, bytes(4096)), rr.fields)
            self.assertEqual(c.close_fd(r["fd"]).errno, 0)

    def opens(self, c, row):
        """The row's opens and reads on c: how many opened, the refusal
        that ended them (None: the handle limit was reached), and the most
        the daemon held meanwhile."""
        opened, most = 0, self.held()
        while opened < HANDLES:
            r = c.open(row.text, RO | BDEV | NAME_NO_FMT)
            self.allowed(row, r, "open")
            if r.errno != 0:
                return opened, r, max(most, self.held())
            opened += 1
            offset = row.offset
            if offset is None:
                info = c.fd_request("finfo", r["fd"])
                self.allowed(row, info, "finfo")
                if info.errno != 0:
                    continue
                offset = info["len"] - row.length
            rr, data = c.read(r["fd"], row.length, offset=offset, timeout=120)
            self.allowed(row, rr, "read")
            if rr.errno == 0:
                self.assertEqual(len(data), row.length)
            if opened % 16 == 1:
                most = max(most, self.held())
        return opened, None, max(most, self.held())

    def run_row(self, row):
        before = self.held()
        with self.server.connect(timeout=120) as c:
            self.assertEqual(c.login(row.user, "pw").errno, 0)
            self.assertEqual(c.set_codec("none").errno, 0)
            opened, last, most = self.opens(c, row)
            self.assertIsNone(self.server.proc.poll(), "the daemon ended:\n" + self.server.log()[-4000:])
            self.assertLessEqual(most - before, USER_MEM + SLACK, "%d opens held %d MiB (the last refusal: %s)" % (
                opened, (most - before) // MIB, last and last.errno_str))
            self.bystander()
        # Once the session's end has closed what it held, the daemon is back.
        back = wait_until(self.held, 30, lambda v: v - before <= BACK)
        self.assertLessEqual(back - before, BACK, "%d KiB left after the session's end" % ((back - before) // 1024))
        return opened, last

    def run_rows(self, rows):
        for row in rows:
            with self.subTest(row=row.name):
                missing = [t for t in row.needs if not shutil.which(t)]
                if missing:
                    self.skipTest("needs %s" % ", ".join(missing))
                t0 = time.monotonic()
                opened, last = self.run_row(row)
                sys.stderr.write("%s: %d opens, %s, %.1f s\n" % (
                    row.name, opened, "answered %d" % last.errno if last else "no refusal", time.monotonic() - t0))


QEMU_IMG = ("qemu-img",)


class OwnReadersTest(Table, unittest.TestCase):
    @classmethod
    def make_images(cls):
        # An Expert Witness image of 512 MiB of zeros in chunks of 8 KiB
        # (65536 chunks).
        raw = sparse(os.path.join(cls.base, "ewf.raw"), 512 * MIB)
        cls.make(["ewfacquire", "-u", "-q", "-b", "16", "-c", "fast", "-S", "4G", "-t", cls.path("ewf"), raw])
        # Under a sanitizer, whose realloc copies every block, libvmdk's
        # tables cost time by the square of their size: half a TiB there.
        vmdk = 8 * TIB if not cls.sanitized else 512 * GIB
        cls.make(["qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=monolithicSparse", cls.path("big.vmdk"),
                  str(vmdk)])
        cls.make(["qemu-img", "create", "-q", "-f", "qcow2", cls.path("big.qcow2"), "1P"])
        cls.make(["qemu-img", "create", "-q", "-f", "vdi", cls.path("big.vdi"), "4T"])
        cls.make(["qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", cls.path("big.vhd"), "2040G"])
        kxz_zeros(cls.path("zeros.kxz"), 4 * MIB, 1024, side=False)
        kxz_zeros(cls.path("side.kxz"), 4 * MIB, 1024, side=True)
        sparse(cls.path("split.000"), 512 * GIB)
        sparse(cls.path("split.001"), 512 * GIB)
        jbod(cls.path("jbod"), 4)
        for level, n, _, first in LEVELS:
            md_set(cls.path("raid%d" % level), level, n, None)
            md_set(cls.path("raid%d_degraded" % level), level, n, first)
        cls.web_port = free_port()
        conf = os.path.join(cls.base, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "%s"\nserver.errorlog = "%s"\n' % (
                cls.data, cls.web_port, HOST, os.path.join(cls.base, "lighttpd.err")))
        cls.serve(["/usr/sbin/lighttpd", "-D", "-f", conf], cls.web_port)
        cls.nbd_port = free_port()
        cls.serve(["nbdkit", "-f", "--exit-with-parent", "-i", HOST, "-p", str(cls.nbd_port), "null", "size=1P"],
                  cls.nbd_port)

    def test_every_back_end_within_the_users_bound(self):
        # The rows of a set read 8 MiB from a chunk of its first data
        # member far into the set (stripe 60 of 64), which the degraded
        # sets lack: they rebuild it.
        far = 8 * MIB
        raid = []
        for level, _, chunks, _ in LEVELS:
            offset = (60 * chunks + 1) * CHUNK - far
            for degraded in ("", "_degraded"):
                raid.append(Row("raid%d%s" % (level, degraded), self.path("raid%d%s/set.kxi" % (level, degraded)),
                                offset=offset, length=far))
        kxp = "kxp://dave:pw@%s:%d%s" % (HOST, self.server.port, self.raw)
        big_qcow2 = self.path("big.qcow2")
        rows = [
            Row("raw", self.raw),
            Row("kxz", self.path("zeros.kxz")),
            Row("kxz with a side file", self.path("side.kxz")),
            Row("jbod", self.path("jbod/jbod.kxi")),
            *raid,
            Row("E01", self.path("ewf.E01"), needs=("ewfacquire",)),
            Row("split raw", self.path("split.000")),
            Row("VMDK", self.path("big.vmdk"), needs=QEMU_IMG),
            Row("VDI", self.path("big.vdi"), needs=QEMU_IMG),
            Row("qcow2", big_qcow2, needs=QEMU_IMG),
            Row("VHD", self.path("big.vhd"), needs=QEMU_IMG),
            Row("wcache file", self.raw + "?wcache=raw.cache"),
            Row("wcache file over 1 PiB", big_qcow2 + "?wcache=big.cache", needs=QEMU_IMG),
            Row("HTTP", "http://%s:%d/raw.img" % (HOST, self.web_port), user="dave", needs=("lighttpd",)),
            Row("NBD", "nbd://%s:%d/" % (HOST, self.nbd_port), user="dave", needs=("nbdkit",)),
            Row("kxp", kxp, user="dave", starts=True),
            Row("wcache memory", self.raw + "?wcache=memory", user="dave"),
            Row("wcache memory over 1 PiB", big_qcow2 + "?wcache=memory", user="dave", needs=QEMU_IMG),
        ]
        self.run_rows(rows)


class QemuTest(Table, unittest.TestCase):
    """qemu-nbd beside the server serves the formats it knows: a child per
    open, whose own memory is outside the daemon's."""

    with_qemu = True

    @classmethod
    def make_images(cls):
        cls.make(["qemu-img", "create", "-q", "-f", "qcow2", cls.path("big.qcow2"), "1P"])
        cls.make(["qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=monolithicSparse", cls.path("big.vmdk"),
                  str(8 * TIB)])

    def test_qemu_images_within_the_users_bound(self):
        qemu = QEMU_IMG + ("qemu-nbd",)
        big_qcow2 = self.path("big.qcow2")
        self.run_rows([
            Row("qcow2", big_qcow2, needs=qemu, starts=True),
            Row("VMDK", self.path("big.vmdk"), needs=qemu, starts=True),
            Row("wcache memory over 1 PiB", big_qcow2 + "?wcache=memory", user="dave", needs=qemu, starts=True),
        ])


if __name__ == "__main__":
    unittest.main()
