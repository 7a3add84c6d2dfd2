"""What a RAID set acknowledges stays written. Writes to RAID 5 and RAID 6
sets (members with md version-1.2 superblocks, named by a kxi description)
are answered only once every member write they need, parity included, has
returned: after a test server is killed with SIGKILL right after its last
answer, a fresh server reads back exactly the bytes written, from all the
members and with any one of them missing; the Python reference of member
images (tests/libraid/raid_ref.py) finds every stripe's parity right, and
mdadm --examine finds the superblocks valid and clean. A member that hits a
full disk (sparse members on a small tmpfs) fails the write with a clear
error, the server lives on, and what it acknowledged before reads back.

A server killed in the middle of a stream of writes leaves the set marked
active: with a member missing a fresh server refuses it (no stripe torn by
the kill is rebuilt into wrong bytes), or, where the set was clean, gives
every byte outside the write in flight exactly; opened for writing with
every member, it is repaired, after which any member may be missing. A
member that failed a write is recorded faulty in the others: a set missing
one more member is refused, never rebuilt from the failed member's stale
blocks.

A read-only open of a mirror made before a writer in the same server
fails a member or writes with one listed absent reads what the writer
acknowledged, never that member's old blocks; a set open for writing in one
server is refused to every other server, and one open in a server is
refused to another's writable open, so that no server serves what another's
writes left stale.

A set whose member stops answering (the qemu-nbd of an nbd:// member
stopped with SIGSTOP while the set is written) delays its own clean mark
alone: sets written beside it are marked clean once idle (mdadm --examine,
a raw set's state file), so that a kill then finds them clean, and every
set of the stream-and-kill campaign is written beside such a set.

A server killed between the members' marks (a fault point in the mark
writer, -M) leaves their events one mark apart: no member is stale, the
set opens whole and is repaired. A member of another set named in a set's
description is left out (the set degraded, the other set's member never
written), and a set whose superblocks carry a layout the mapping cannot
place is refused, the server answering the next session."""

import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kxclient
import kxdisk
from kxclient import BDEV, RO, RW, Closed, ProtocolError
from kxserver import HOST, DeviceSessions, TestServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

MISSING = "raid://slot/missing"
CHUNK = 64 * 1024
LAYOUT = 2  # left-symmetric
SETS = [(5, 4), (6, 5)]  # (level, members): three data chunks a stripe both
STRIPE = 3 * CHUNK
PIECE = 1 << 20  # bytes per read request


KILL_POINTS = 3  # kills per level in the stream-and-kill case
DIRTY = "cannot start dirty degraded array"
# The stalled member's read_timeout: its set waits so long for it, far
# longer than a set written beside it may wait for its clean mark (the
# README's 200 ms after its last write, on a slow machine).
STALL = 60
MARK_WAIT = 10
HAVE_QEMU_NBD = shutil.which("qemu-nbd") is not None


def describe(directory, n, missing=-1, paths=None):
    """A kxi description of the members m<i>.img of directory (or of paths),
    member `missing` absent; its path."""
    paths = paths or ["m%d.img" % i for i in range(n)]
    rows = ["[base]", "type=raid_mdadm", "[raid_dlist]"]
    rows += ["%d=%s" % (i, MISSING if i == missing else paths[i]) for i in range(n)]
    path = os.path.join(directory, "set%d.kxi" % missing if missing >= 0 else "set.kxi")
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    return path


def describe_raw(directory, level, n, missing=-1):
    """A kxi description of a raw RAID set of the members m<i>.img of
    directory, member `missing` absent; its path."""
    rows = ["[base]", "type=raid_raw", "[raid_conf]", "type=raid%d" % level, "[raid_dlist]"]
    rows += ["%d=%s" % (i, MISSING if i == missing else "m%d.img" % i) for i in range(n)]
    path = os.path.join(directory, "raw%d.kxi" % missing if missing >= 0 else "raw.kxi")
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    return path


def examine(path):
    """The "name : value" lines of mdadm --examine on a member."""
    r = subprocess.run(["mdadm", "--examine", path], capture_output=True, text=True)
    if r.returncode != 0:
        return {"status": "mdadm --examine %s: %s" % (path, r.stderr.strip())}
    fields = {}
    for line in r.stdout.splitlines():
        name, sep, value = line.partition(" : ")
        if sep:
            fields[name.strip()] = value.strip()
    return fields


def role_state_090(path, role):
    """mdadm --examine's state words of a role in the device table of a
    version-0.90 member (not its own "this" row)."""
    r = subprocess.run(["mdadm", "--examine", path], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        words = line.split()
        if len(words) > 5 and words[0].isdigit() and words[4] == str(role):
            return " ".join(w for w in words[5:] if not w.startswith("/"))
    return "no row for role %d: %s" % (role, r.stdout + r.stderr)


def marked_clean(paths=(), state_files=()):
    """Whether every md member says "clean" (mdadm --examine) and every raw
    set's state file "state=clean"."""
    for path in state_files:
        with open(path) as f:
            if not f.read().startswith("state=clean\n"):
                return False
    return all(examine(p).get("State") == "clean" for p in paths)


def wait_marked_clean(paths=(), state_files=(), timeout=MARK_WAIT):
    """Seconds until marked_clean() held, or None when it did not within
    timeout."""
    t0 = time.monotonic()
    if kxclient.wait_until(lambda: marked_clean(paths, state_files), timeout, step=0.02):
        return time.monotonic() - t0
    return None


def md_missing():
    """Why md arrays over loop devices cannot be made here, or ""."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("mdadm", "losetup"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if not os.path.exists("/proc/mdstat") and shutil.which("modprobe"):
        subprocess.run(["modprobe", "md_mod"], capture_output=True)
    if not os.path.exists("/proc/mdstat"):
        return "the kernel has no md driver (/proc/mdstat)"
    return ""


def md_assemble(paths, size):
    """Linux md assembles the members (on loop devices) and runs the array:
    md's own judgement of their marks (a dirty degraded array does not
    start). (its mdadm --detail "State", its first size bytes), or raises
    AssertionError with what mdadm said."""
    loops = []
    name = "/dev/md/kxkeep%d" % os.getpid()
    try:
        for p in paths:
            r = subprocess.run(["losetup", "-f", "--show", p], capture_output=True, text=True)
            if r.returncode != 0:
                raise AssertionError("losetup %s: %s" % (p, r.stderr.strip()))
            loops.append(r.stdout.strip())
        r = subprocess.run(["mdadm", "--assemble", "--run", name] + loops, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("mdadm --assemble: %s" % (r.stdout + r.stderr).strip())
        subprocess.run(["udevadm", "settle"], capture_output=True)
        detail = subprocess.run(["mdadm", "--detail", name], capture_output=True, text=True).stdout
        state = next((line.partition(" : ")[2].strip() for line in detail.splitlines()
                      if line.strip().startswith("State :")), "")
        with open(name, "rb") as f:
            data = f.read(size)
        return state, data
    finally:
        subprocess.run(["mdadm", "--stop", name], capture_output=True)
        for loop in loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)


class StalledSet:
    """An md RAID 1 set open for writing in a server, its first member an
    nbd:// export of a qemu-nbd of the test's own (read_timeout=STALL), the
    second a file: written without a pause by a session of its own until
    qemu-nbd is stopped (SIGSTOP), when the write in flight waits on that
    member for STALL seconds, holding the set, whose clean mark was due all
    along. stop() (a cleanup of the test's) kills qemu-nbd, which ends the
    wait, and the writer."""

    def __init__(self, test, server, directory):
        os.makedirs(directory, exist_ok=True)
        member_bytes = 256 << 10
        raid_ref.write_members(directory, 1, 0, 2, CHUNK, member_bytes, "1.2c",
                               random.Random(7).randbytes(member_bytes))
        port = kxclient.free_port()
        self.nbd = subprocess.Popen(["qemu-nbd", "-t", "-e", "2", "-f", "raw", "-b", HOST, "-p", str(port),
                                     os.path.join(directory, "m0.img")],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)

        def accepting():
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                return True
            except OSError:
                return self.nbd.poll() is not None

        test.assertTrue(kxclient.wait_until(accepting, 20) and self.nbd.poll() is None, "qemu-nbd did not serve")
        desc = describe(directory, 2, paths=["nbd://%s:%d/?read_timeout=%d" % (HOST, port, STALL), "m1.img"])
        self.session = server.connect(timeout=STALL + 60)
        test.assertEqual(self.session.login("alice", "pw").errno, 0)
        test.assertEqual(self.session.set_codec("none").errno, 0)
        r = self.session.open(desc, RW | BDEV)
        test.assertEqual(r.errno, 0, r.fields)
        self.writes = 0
        self.going = True
        fd, data = r["fd"], bytes(4096)

        def write():
            try:
                while self.going:
                    r = self.session.write(fd, data, offset=0)
                    if r is None or r.errno != 0:
                        return
                    self.writes += 1
            except (Closed, ProtocolError, OSError):
                pass

        self.writer = threading.Thread(target=write, daemon=True)
        self.writer.start()
        test.assertTrue(kxclient.wait_until(lambda: self.writes >= 3 or not self.writer.is_alive(), 30),
                        "the set over nbd took no write")
        test.assertTrue(self.writer.is_alive(), "the writes to the set over nbd failed")
        os.kill(self.nbd.pid, signal.SIGSTOP)

    def stop(self):
        self.going = False
        if self.nbd.poll() is None:
            self.nbd.kill()
        self.nbd.wait()
        self.writer.join(STALL + 60)
        self.session.close()


def sparse_members(directory, level, n, member_bytes):
    """Members that hold only their superblocks (version 1.2, data from 1 MiB
    on) in files of their full size: zeros, whose parity is zeros."""
    size, data_off, sb_off = raid_ref.md_member("1.2c", member_bytes)
    blocks = member_bytes // 512
    for i in range(n):
        sb = raid_ref.make_sb1(level, LAYOUT, n, CHUNK, blocks, data_off // 512, blocks, sb_off // 512, i,
                               bytes(range(16)), "full:%d" % level)
        with open(os.path.join(directory, "m%d.img" % i), "wb") as f:
            f.truncate(size)
            f.seek(sb_off)
            f.write(sb)


class DurableRaidTest(DeviceSessions, unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_raid_"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def server(self):
        """A test server, stopped at the end: it must exit cleanly (no
        sanitizer report) unless the test killed it."""
        s = TestServer("-p", 1)
        self.addCleanup(lambda: self.assertTrue(s.close() == 0 or s.killed, "server exit status %s" % s.status))
        return s

    def write(self, c, fd, off, data):
        r = c.write(fd, data, offset=off)
        self.assertEqual((r.errno, r["len"]), (0, len(data)), r.fields)

    def read(self, c, fd, off, size):
        out = bytearray()
        while len(out) < size:
            r, data = c.read(fd, min(PIECE, size - len(out)), offset=off + len(out))
            self.assertEqual(r.errno, 0, r.fields)
            self.assertTrue(data)
            out += data
        return bytes(out)

    def assert_reads_back(self, c, directory, n, want, ranges, refusal=None):
        """The set read from all its members and with each one missing gives
        want over ranges [(offset, length)], or (with refusal) its open is
        refused with a message that begins so."""
        for missing in range(-1, n):
            with self.subTest(missing=missing):
                if refusal:
                    r = c.open(describe(directory, n, missing), RO | BDEV)
                    if r.errno != 0:
                        self.assertTrue(r.errno_str.startswith(refusal), r.fields)
                        continue
                    self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                fd = self.open(c, describe(directory, n, missing), RO)
                for off, size in ranges:
                    got = self.read(c, fd, off, size)
                    self.assertTrue(got == want[off:off + size], "offset %d length %d differ" % (off, size))
                self.assertEqual(c.close_fd(fd).errno, 0)

    def reads_back_or_refused(self, c, directory, n, want, flight=None):
        """Opens the set with each member missing in turn: refused as dirty
        and degraded, or every byte outside flight (offset, length) as in
        want. The members whose absence was refused."""
        refused = []
        a, b = (flight[0], flight[0] + flight[1]) if flight else (len(want), len(want))
        for missing in range(n):
            r = c.open(describe(directory, n, missing), RO | BDEV)
            if r.errno != 0:
                self.assertIn(DIRTY, r.errno_str, "member %d missing" % missing)
                refused.append(missing)
                # Forced, it opens as it stands.
                r = c.open(describe(directory, n, missing) + "?force=1", RO | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                continue
            got = self.read(c, r["fd"], 0, len(want))
            self.assertEqual(c.close_fd(r["fd"]).errno, 0)
            bad = [k for k in range(0, len(want), 512) if not a <= k < b and got[k:k + 512] != want[k:k + 512]]
            self.assertFalse(bad, "member %d missing: %d sectors wrong outside the write in flight %s, first at %d"
                             % (missing, len(bad), flight, bad[0] if bad else -1))
        states = [examine(os.path.join(directory, "m%d.img" % i)).get("State") for i in range(n)]
        if refused:
            self.assertEqual(states, ["active"] * n)
        return refused

    def repair(self, c, directory, n):
        """A writable open with every member, closed: the set repaired and
        clean (mdadm --examine), one events count on all the members."""
        fd = self.open(c, describe(directory, n), RW)
        self.assertEqual(c.close_fd(fd).errno, 0)
        fields = [examine(os.path.join(directory, "m%d.img" % i)) for i in range(n)]
        for f in fields:
            self.assertEqual(f.get("State"), "clean", f)
            self.assertTrue(f.get("Checksum", "").endswith("correct"), f)
            self.assertEqual(f.get("Events"), fields[0].get("Events"))

    def stream_until_killed(self, server, c, fd, rng, image, after):
        """Writes of 512 B to 192 KiB at random offsets (across the data
        indexes of their stripes) until the server is killed `after`
        seconds into the stream; the write in flight (offset, length)."""
        killer = threading.Timer(after, server.kill)
        flight = None
        try:
            for k in range(100000):
                length = rng.choice([512, 4096, rng.randrange(1, 385) * 512])
                off = rng.randrange(0, (len(image) - length) // 512 + 1) * 512
                data = rng.randbytes(length)
                flight = (off, length)
                if k == 1:
                    killer.start()
                r = c.write(fd, data, offset=off)
                if r is None or r.errno != 0:
                    break
                image[off:off + length] = data
                flight = None
        except (Closed, ProtocolError, OSError):
            pass
        killer.join()
        server.kill()
        return flight

    def stream_then_idle(self, c, fd, rng, image, paths):
        """Writes as the stream's, then idle until the set is marked clean
        (mdadm --examine on every member)."""
        for _ in range(rng.randint(1, 40)):
            length = rng.choice([512, 4096, rng.randrange(1, 385) * 512])
            off = rng.randrange(0, (len(image) - length) // 512 + 1) * 512
            data = rng.randbytes(length)
            self.write(c, fd, off, data)
            image[off:off + length] = data
        self.assertIsNotNone(wait_marked_clean(paths), "the set idle after its writes was not marked clean")

    def test_kill_in_the_middle_of_a_stream(self):
        """Every server of the campaign also holds a set whose nbd:// member
        stopped answering (StalledSet) where qemu-nbd is at hand; beside the
        kills in the middle of the stream, one per level comes once the set
        is idle and marked clean, after which no member's absence is
        refused."""
        seed = int(os.environ.get("KX_RAID_SEED", random.randrange(1 << 32)))
        sys.stderr.write("stream-and-kill seed %d (KX_RAID_SEED)\n" % seed)
        rng = random.Random(seed)
        member_bytes = 512 << 10
        checker = None  # one fresh server checks after every kill
        dirty = 0  # kill points that left the set marked active
        for level, n in SETS:
            for point in range(KILL_POINTS + 1):
                idle = point == KILL_POINTS
                with self.subTest(level=level, point=point, idle=idle, seed=seed):
                    d = os.path.join(self.dir, "kill%d_%d" % (level, point))
                    os.mkdir(d)
                    image = bytearray(rng.randbytes(raid_ref.set_bytes(level, n, member_bytes)))
                    raid_ref.write_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c", bytes(image))
                    server = self.server()
                    if HAVE_QEMU_NBD:
                        StalledSet(self, server, os.path.join(d, "stalled"))
                    c = self.login(server)
                    fd = self.open(c, describe(d, n), RW)
                    if idle:
                        self.stream_then_idle(c, fd, rng, image, [os.path.join(d, "m%d.img" % i) for i in range(n)])
                        server.kill()
                        flight = None
                    else:
                        flight = self.stream_until_killed(server, c, fd, rng, image, rng.uniform(0.05, 0.6))
                    c.close()

                    checker = checker or self.login(self.server())
                    c = checker
                    refused = self.reads_back_or_refused(c, d, n, image, flight)
                    if idle:
                        self.assertEqual(refused, [], "a set marked clean before the kill")
                    dirty += 1 if refused else 0
                    self.repair(c, d, n)
                    # Repaired: every member may be missing, and gives what
                    # the whole set gives, the write in flight included.
                    fd = self.open(c, describe(d, n), RO)
                    whole = self.read(c, fd, 0, len(image))
                    self.assertEqual(c.close_fd(fd).errno, 0)
                    self.assertEqual(self.reads_back_or_refused(c, d, n, whole), [])
                    a, b = flight or (len(image), 0)
                    self.assertTrue(whole[:a] == image[:a] and whole[a + b:] == image[a + b:],
                                    "bytes outside the write in flight %s differ" % (flight,))
                    with open(os.path.join(d, "set.img"), "wb") as f:
                        f.write(whole)
                    self.assertEqual(raid_ref.check_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c"), "ok")
        # A kill in the middle of a stream finds the set marked active (only
        # an idle pause of the stream lets it be marked clean).
        self.assertGreater(dirty, 0, "seed %d" % seed)

    @unittest.skipUnless(HAVE_QEMU_NBD, "qemu-nbd is not installed")
    def test_a_stalled_member_holds_no_other_sets_clean_mark(self):
        """Beside a set whose nbd:// member stopped answering in the middle
        of a write, an md RAID 5 set and a raw RAID 1 set are written once
        each: both are marked clean once idle (the 200 ms of the README; the
        wait is bounded far below the stalled member's read_timeout), and
        after a kill of the server they open clean with any member missing
        and read back what was written; md assembles the RAID 5 set
        degraded, which it refuses for a dirty array."""
        member_bytes = 512 << 10
        server = self.server()
        StalledSet(self, server, os.path.join(self.dir, "stalled"))
        c = self.login(server)
        sets = []  # (directory, level, members, description of the whole set, image)
        for level, n, meta in ((5, 4, "1.2c"), (1, 2, "raw")):
            d = os.path.join(self.dir, "beside%d" % level)
            os.mkdir(d)
            image = bytearray(random.Random(level).randbytes(raid_ref.set_bytes(level, n, member_bytes)))
            raid_ref.write_members(d, level, LAYOUT if level == 5 else 0, n, CHUNK, member_bytes, meta, bytes(image))
            full = describe(d, n) if meta != "raw" else describe_raw(d, level, n)
            fd = self.open(c, full, RW)
            piece = random.Random(level + 1).randbytes(3 * CHUNK)
            self.write(c, fd, CHUNK // 2, piece)
            image[CHUNK // 2:CHUNK // 2 + len(piece)] = piece
            sets.append((d, level, n, meta, bytes(image)))
        md_paths = [os.path.join(sets[0][0], "m%d.img" % i) for i in range(sets[0][2])]
        state_file = describe_raw(sets[1][0], 1, 2) + ".state"
        took = wait_marked_clean(md_paths, [state_file])
        self.assertIsNotNone(took, "the sets written beside the stalled one were not marked clean within %d s"
                             % MARK_WAIT)
        sys.stderr.write("marked clean %.3f s after their writes, beside a stalled set\n" % took)
        server.kill()
        self.assertTrue(marked_clean(md_paths, [state_file]))
        checker = self.login(self.server())
        for d, level, n, meta, image in sets:
            for missing in range(-1, n):
                with self.subTest(level=level, missing=missing):
                    desc = describe(d, n, missing) if meta != "raw" else describe_raw(d, level, n, missing)
                    fd = self.open(checker, desc, RO)
                    self.assertTrue(self.read(checker, fd, 0, len(image)) == image)
                    self.assertEqual(checker.close_fd(fd).errno, 0)
        with self.subTest("mdadm --assemble"):
            why = md_missing()
            if why:
                self.skipTest("md over loop devices not available: %s" % why)
            d, level, n, meta, image = sets[0]
            state, data = md_assemble(md_paths[:-1], len(image))
            self.assertIn("clean", state)
            self.assertTrue(data == image, "the array md assembled reads otherwise")

    def test_failed_member_then_another_missing(self):
        member_bytes = 2 << 20
        for level, n in SETS:
            with self.subTest(level=level), kxdisk.small_disk(self, "4m") as where:
                # Member 1 on a small disk of its own, the others here; all
                # sparse (zeros, whose parity is zeros).
                d = os.path.join(self.dir, "failed%d" % level)
                os.mkdir(d)
                sparse_members(d, level, n, member_bytes)
                sparse_members(where, level, n, member_bytes)
                for i in range(n):
                    os.unlink(os.path.join(where if i != 1 else d, "m%d.img" % i))
                paths = [os.path.join(where if i == 1 else d, "m%d.img" % i) for i in range(n)]
                image = bytearray(raid_ref.set_bytes(level, n, member_bytes))
                rng = random.Random(level)
                _, _, data = raid_ref.parity_stripe(level, LAYOUT, n, 0)
                on_failed = data.index(1) * CHUNK  # stripe 0's data index on member 1
                server = self.server()
                c = self.login(server)
                fd = self.open(c, describe(d, n, paths=paths), RW)
                # Five writes acknowledged and synced, in stripe 0 beside member 1's chunk.
                for k in range(5):
                    off = ((data.index(1) + 1 + k % (len(data) - 1)) % len(data)) * CHUNK + 4096 * k
                    piece = rng.randbytes(4096)
                    self.write(c, fd, off, piece)
                    image[off:off + 4096] = piece
                self.assertEqual(c.fsync(fd).errno, 0)
                filler = kxdisk.fill(where)
                r = c.write(fd, rng.randbytes(4096), offset=on_failed + 8192)
                self.assertEqual(r["len"], -1, r.fields)
                self.assertIsNone(server.proc.poll(), "the server died")
                self.assertEqual(c.close_fd(fd).errno, 0)
                os.unlink(filler)
                failed = examine(paths[1])
                for i in range(n):
                    if i == 1:
                        continue
                    f = examine(paths[i])
                    self.assertEqual(f.get("State"), "clean", f)
                    self.assertEqual(f.get("Array State", "")[:n], "".join("." if j == 1 else "A" for j in range(n)), f)
                    self.assertGreater(int(f.get("Events")), int(failed.get("Events")))
                fresh = self.server()
                c = self.login(fresh)
                for missing in range(-1, n):
                    r = c.open(describe(d, n, missing, paths=paths), RO | BDEV)
                    if missing in (-1, 1):
                        self.assertEqual(r.errno, 0, r.fields)
                        got = self.read(c, r["fd"], 0, 2 * len(data) * CHUNK)
                        self.assertTrue(got[:on_failed] == image[:on_failed] and
                                        got[on_failed + CHUNK:] == image[on_failed + CHUNK:2 * len(data) * CHUNK],
                                        "member %d missing: acknowledged data differ" % missing)
                        self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                    else:
                        by = 2 if missing == 0 else 0  # the first other member's superblock tells
                        self.assertEqual((r.errno, r.errno_str), (-1, "missing disks=2 exceeds limit=1 for raid%d ([%s] "
                                                                      "idx=1 is recorded faulty (absent) in the superblock "
                                                                      "of [%s] idx=%d)" % (level, paths[1], paths[by], by)),
                                         "member %d missing" % missing)

    def test_acknowledged_writes_survive_a_kill(self):
        member_bytes = 1 << 20
        for level, n in SETS:
            with self.subTest(level=level):
                d = os.path.join(self.dir, "raid%d" % level)
                os.mkdir(d)
                rng = random.Random(level)
                image = bytearray(rng.randbytes(raid_ref.set_bytes(level, n, member_bytes)))
                raid_ref.write_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c", bytes(image))
                before = [examine(os.path.join(d, "m%d.img" % i)) for i in range(n)]
                # Small writes inside bands, across a stripe's end, off the
                # sectors, over several stripes (their transfers side by
                # side), the set's last bytes; reads between them, and a sync
                # (of every member) halfway.
                writes = [(4096, 4096), (CHUNK + 3 * 512, 4096), (STRIPE - 4096, 8192), (5 * CHUNK + 100, 1000),
                          (7 * CHUNK, 2 * STRIPE + 4096), (len(image) - 4096, 4096), (4096 + 512, 512)]
                server = self.server()
                c = self.login(server)
                fd = self.open(c, describe(d, n), RW)
                for k, (off, size) in enumerate(writes):
                    data = rng.randbytes(size)
                    self.write(c, fd, off, data)
                    image[off:off + size] = data
                    if k % 2:
                        self.assertTrue(self.read(c, fd, 0, STRIPE) == image[:STRIPE])
                    if k == 3:
                        self.assertEqual(c.fsync(fd).errno, 0)
                server.kill()
                c.close()

                # Killed within the idle delay of its last write, the set is
                # still marked active: with a member missing it is refused
                # until a writable open repairs it (marked clean by a pause
                # before the kill, it reads back with any member missing).
                fresh = self.server()
                c = self.login(fresh)
                self.assertIn(self.reads_back_or_refused(c, d, n, image), ([], list(range(n))))
                self.repair(c, d, n)
                self.assert_reads_back(c, d, n, image, [(0, len(image))])
                with open(os.path.join(d, "set.img"), "wb") as f:
                    f.write(image)
                self.assertEqual(raid_ref.check_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c"), "ok")
                for i in range(n):
                    after = examine(os.path.join(d, "m%d.img" % i))
                    self.assertEqual(after.get("State"), "clean", after)
                    self.assertTrue(after.get("Checksum", "").endswith("correct"), after)
                    for name in ("Array State", "Device Role"):
                        self.assertEqual(after.get(name), before[i].get(name), name)
                    self.assertGreater(int(after.get("Events")), int(before[i].get("Events")))
                    self.assertEqual(after.get("Events"), examine(os.path.join(d, "m0.img")).get("Events"))

    def test_full_disk_under_sparse_members(self):
        member_bytes = 6 << 20
        for level, n in SETS:
            with self.subTest(level=level), kxdisk.small_disk(self, "8m") as where:
                sparse_members(where, level, n, member_bytes)
                size = raid_ref.set_bytes(level, n, member_bytes)
                image = bytearray(size)
                rng = random.Random(level)
                server = self.server()
                c = self.login(server)
                fd = self.open(c, describe(where, n), RW)
                acked = [(4096, 4096), (CHUNK + 512, 8192), (STRIPE + 100, 3000)]  # stripes 0 and 1
                for off, length in acked:
                    data = rng.randbytes(length)
                    self.write(c, fd, off, data)
                    image[off:off + length] = data
                self.assertEqual(c.fsync(fd).errno, 0)
                filler = kxdisk.fill(where, leave=256 << 10)
                # Stripes 4 on: more than the disk has left.
                r = c.write(fd, rng.randbytes(4 << 20), offset=4 * STRIPE)
                self.assertEqual(r["len"], -1, r.fields)
                # The member's own error, or the short count it wrote.
                self.assertTrue((r.errno, r.errno_str) == (-152, "No space left on device") or
                                r.errno_str.startswith("partial write: "), r.fields)
                self.assertIsNone(server.proc.poll(), "the server died")
                # The same handle gives what it acknowledged, or refuses
                # (every member that missed a write is failed, and too many
                # may be left to rebuild from).
                for off, length in acked:
                    r, data = c.read(fd, length, offset=off)
                    self.assertTrue(r.errno < 0 and r.errno_str if r.errno else data == image[off:off + length],
                                    r.fields)
                # Where every member failed, none is left to take the clean
                # mark, and the close says so.
                r = c.close_fd(fd)
                self.assertTrue(r.errno == 0 or r.errno_str.endswith("none took its clean mark"), r.fields)
                os.unlink(filler)
                # The failed members are recorded faulty: a set missing one
                # more than its level allows is refused.
                self.assert_reads_back(c, where, n, image, [(0, 2 * STRIPE)], refusal="missing disks=")


    def test_kill_between_the_members_marks(self):
        member_bytes = 512 << 10
        level, n = 5, 4
        checker = None
        for kind, took in [("active", 1), ("active", 3), ("clean", 1), ("clean", 2)]:
            with self.subTest(kind=kind, took=took):
                d = os.path.join(self.dir, "torn_%s_%d" % (kind, took))
                os.mkdir(d)
                rng = random.Random(took)
                image = bytearray(rng.randbytes(raid_ref.set_bytes(level, n, member_bytes)))
                raid_ref.write_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c", bytes(image))
                events = int(examine(os.path.join(d, "m0.img"))["Events"])
                server = TestServer("-p", 1, "-M", "%s:%d" % (kind, took))
                c = server.login()
                self.assertEqual(c.set_codec("none").errno, 0)
                fd = self.open(c, describe(d, n), RW)
                data = rng.randbytes(4096)
                try:
                    r = c.write(fd, data, offset=CHUNK + 4096)
                except (Closed, ProtocolError, OSError):
                    r = None
                if kind == "clean":  # acknowledged, then the idle set's clean mark is cut short
                    self.assertEqual((r.errno, r["len"]), (0, len(data)), r.fields)
                    image[CHUNK + 4096:CHUNK + 8192] = data
                self.assertEqual(server.proc.wait(60), -9)
                server.killed = True
                server.close()
                c.close()
                # The mark reached the first members only.
                marks = [examine(os.path.join(d, "m%d.img" % i)) for i in range(n)]
                now = events + (1 if kind == "active" else 2)
                self.assertEqual([int(f["Events"]) for f in marks], [now if i < took else now - 1 for i in range(n)])
                checker = checker or self.login(self.server())
                fd = self.open(checker, describe(d, n), RO)
                self.assertTrue(self.read(checker, fd, 0, len(image)) == image)
                self.assertEqual(checker.close_fd(fd).errno, 0)
                # A member missing: the others' marks apart, or any active,
                # is an unclean stop (refused degraded); else it reads right.
                for missing in range(n):
                    rest = [marks[i] for i in range(n) if i != missing]
                    unclean = len({f["Events"] for f in rest}) > 1 or any(f["State"] != "clean" for f in rest)
                    r = checker.open(describe(d, n, missing), RO | BDEV)
                    if unclean:
                        self.assertIn(DIRTY, r.errno_str, "member %d missing" % missing)
                        continue
                    self.assertEqual(r.errno, 0, r.fields)
                    self.assertTrue(self.read(checker, r["fd"], 0, len(image)) == image, "member %d missing" % missing)
                    self.assertEqual(checker.close_fd(r["fd"]).errno, 0)
                self.repair(checker, d, n)
                self.assert_reads_back(checker, d, n, image, [(0, len(image))])
                with open(os.path.join(d, "set.img"), "wb") as f:
                    f.write(image)
                self.assertEqual(raid_ref.check_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c"), "ok")

    def test_absent_mirror_member_killed_before_the_clean_mark(self):
        """A mirror written while the first member of a group is listed
        absent records that absence in the present members before its first
        write (mdadm --examine: the role missing, or faulty removed for
        0.90). Killed by the fault point at its first clean mark, after
        acknowledged and synced writes, the set's full list opens with the
        absent member left out: read-only and writable opens give every
        acknowledged byte, the repair never copies the absent member's old
        blocks over them, and the absent member is never written."""
        member_bytes = 1 << 20
        cases = [(1, 2, "1.2", 0), (1, 3, "1.0", 0), (1, 2, "0.90", 0), (1, 3, "1.1", 0),
                 (10, 4, "1.2", 0), (10, 4, "0.90", 2)]
        checker = None
        for level, n, meta, absent in cases:
            with self.subTest(level=level, n=n, meta=meta, absent=absent):
                d = os.path.join(self.dir, "absent%d_%d_%s" % (level, n, meta))
                os.mkdir(d)
                layout = 0x102 if level == 10 else 0
                rng = random.Random(level * 100 + n)
                image = bytearray(rng.randbytes(raid_ref.set_bytes(level, n, member_bytes)))
                raid_ref.write_members(d, level, layout, n, CHUNK, member_bytes, meta, bytes(image))
                paths = [os.path.join(d, "m%d.img" % i) for i in range(n)]
                with open(paths[absent], "rb") as f:
                    absent_before = f.read()
                server = TestServer("-p", 1, "-M", "clean:0")
                c = server.login()
                self.assertEqual(c.set_codec("none").errno, 0)
                fd = self.open(c, describe(d, n, absent), RW)
                # Every sector rewritten, then small writes over it; synced.
                for off in range(0, len(image), 64 << 10):
                    data = rng.randbytes(64 << 10)
                    self.write(c, fd, off, data)
                    image[off:off + len(data)] = data
                for _ in range(200):
                    length = rng.randrange(1, 17) * 512
                    off = rng.randrange(0, (len(image) - length) // 512 + 1) * 512
                    data = rng.randbytes(length)
                    self.write(c, fd, off, data)
                    image[off:off + length] = data
                self.assertEqual(c.fsync(fd).errno, 0)
                # Idle: the clean mark is due, and the fault point kills the
                # server before its first member takes it.
                self.assertEqual(server.proc.wait(60), -9)
                server.killed = True
                server.close()
                c.close()
                for i in range(n):
                    if i == absent:
                        continue
                    f = examine(paths[i])
                    self.assertEqual(f.get("State"), "active", f)
                    if meta == "0.90":
                        self.assertEqual(role_state_090(paths[i], absent), "faulty removed")
                    else:
                        self.assertEqual(f.get("Array State", "")[:n],
                                         "".join("." if j == absent else "A" for j in range(n)), f)
                checker = checker or self.login(self.server())
                fd = self.open(checker, describe(d, n), RO)
                self.assertTrue(self.read(checker, fd, 0, len(image)) == image, "read-only open")
                self.assertEqual(checker.close_fd(fd).errno, 0)
                fd = self.open(checker, describe(d, n), RW)
                self.assertTrue(self.read(checker, fd, 0, len(image)) == image, "writable open")
                self.assertEqual(checker.close_fd(fd).errno, 0)
                for i in range(n):
                    if i != absent:
                        self.assertEqual(examine(paths[i]).get("State"), "clean")
                # Any other member missing as well: what is left gives the
                # acknowledged bytes, or is refused where the absent member
                # would have to stand in for it. (Listed with nothing else of
                # its group, the absent member has no present superblock to
                # tell that it is behind: neither md nor this set can know.)
                for missing in range(n):
                    if missing == absent or (level == 1 and n == 2):
                        continue
                    r = checker.open(describe(d, n, missing), RO | BDEV)
                    if level == 10 and missing // 2 == absent // 2:
                        by = min(i for i in range(n) if i not in (absent, missing))  # the first present other
                        self.assertEqual(r.errno_str, "raid10 degraded invalid, mirror pair %d lost 2 disks ([m%d.img] "
                                         "idx=%d is recorded faulty (absent) in the superblock of [m%d.img] idx=%d)"
                                         % (absent // 2, absent, absent, by, by), r.fields)
                        continue
                    self.assertEqual(r.errno, 0, r.fields)
                    self.assertTrue(self.read(checker, r["fd"], 0, len(image)) == image, "member %d missing" % missing)
                    self.assertEqual(checker.close_fd(r["fd"]).errno, 0)
                with open(paths[absent], "rb") as f:
                    self.assertTrue(f.read() == absent_before, "the absent member was written")

    def test_a_members_fault_is_seen_by_every_open(self):
        """A read-only open of a mirror made before a writer fails its first
        member (the member's file made immutable after the writer opened it:
        its superblock and data writes fail) or writes with that member
        listed absent reads, in the writer's own server, what the writer
        acknowledged and synced, never the member's old blocks; the member
        is recorded absent in the others (mdadm --examine). Another server
        cannot open the set for writing while the first holds it open, nor
        open it at all while it is open for writing there (-114, naming the
        member); once the first closes it, it reads what was written. RAID 1
        and 10, md 0.90 and 1.2, and raw sets."""
        member_bytes = 256 << 10
        cases = [(1, 2, "1.2"), (1, 3, "0.90"), (10, 4, "1.2"), (10, 4, "0.90"), (1, 2, "raw"), (10, 4, "raw")]
        server = self.server()
        other = self.login(self.server())
        for level, n, meta in cases:
            for how in ("absent", "immutable"):
                with self.subTest(level=level, n=n, meta=meta, how=how):
                    d = os.path.join(self.dir, "share%d_%d_%s_%s" % (level, n, meta, how))
                    os.mkdir(d)
                    layout = 0x102 if level == 10 and meta != "raw" else 0
                    rng = random.Random("%d %d %s %s" % (level, n, meta, how))
                    image = rng.randbytes(raid_ref.set_bytes(level, n, member_bytes))
                    raid_ref.write_members(d, level, layout, n, CHUNK, member_bytes, meta, image)
                    paths = [os.path.join(d, "m%d.img" % i) for i in range(n)]

                    def description(missing=-1):
                        return describe_raw(d, level, n, missing) if meta == "raw" else describe(d, n, missing)
                    full = description()
                    writer_list = description(0 if how == "absent" else -1)
                    reader = self.login(server)
                    fd = self.open(reader, full, RO)
                    self.assertTrue(self.read(reader, fd, 0, len(image)) == image)
                    writer = self.login(server)
                    wfd = self.open(writer, writer_list, RW)
                    if how == "immutable":
                        kxdisk.immutable(self, paths[0])
                    fresh = rng.randbytes(len(image))
                    for off in range(0, len(fresh), 64 << 10):
                        self.write(writer, wfd, off, fresh[off:off + (64 << 10)])
                    self.assertEqual(writer.fsync(wfd).errno, 0)
                    got = self.read(reader, fd, 0, len(image))
                    stale = sum(1 for k in range(0, len(got), 512) if got[k:k + 512] != fresh[k:k + 512])
                    self.assertEqual(stale, 0, "%d sectors read differ from what was acknowledged" % stale)
                    # Another server: not even a read-only open while it is written here.
                    r = other.open(full, RO | BDEV)
                    self.assertEqual(r.errno, -114, r.fields)
                    self.assertIn("is held by a RAID set open for writing in another process", r.errno_str)
                    self.assertEqual(writer.close_fd(wfd).errno, 0)
                    subprocess.run(["chattr", "-i", paths[0]], capture_output=True)
                    # Nor a writable open while it is open here, read-only.
                    r = other.open(writer_list, RW | BDEV)
                    self.assertEqual(r.errno, -114, r.fields)
                    self.assertIn("is held by a RAID set open in another process", r.errno_str)
                    self.assertEqual(reader.close_fd(fd).errno, 0)
                    writer.close()
                    reader.close()
                    if meta == "raw":
                        if how == "immutable":  # the state file beside the description lists it
                            ofd = self.open(other, full, RO)
                            self.assertTrue(self.read(other, ofd, 0, len(fresh)) == fresh)
                            self.assertEqual(other.close_fd(ofd).errno, 0)
                        continue
                    for i in range(1, n):
                        if meta == "0.90":
                            self.assertEqual(role_state_090(paths[i], 0), "faulty removed")
                        else:
                            self.assertEqual(examine(paths[i]).get("Array State", "")[:n], "." + "A" * (n - 1))
                    ofd = self.open(other, full, RO)
                    self.assertTrue(self.read(other, ofd, 0, len(fresh)) == fresh)
                    self.assertEqual(other.close_fd(ofd).errno, 0)

    def test_member_of_another_set_is_left_out(self):
        member_bytes = 512 << 10
        level, n = 5, 4
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        for d, seed in ((a, 1), (b, 2)):
            os.mkdir(d)
            image = random.Random(seed).randbytes(raid_ref.set_bytes(level, n, member_bytes))
            raid_ref.write_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c", image)
            if d == a:
                want = image
        # Set B: another array uuid (the reference writes one uuid for all).
        for i in range(n):
            path = os.path.join(b, "m%d.img" % i)
            with open(path, "r+b") as f:
                f.seek(4096)
                sb = bytearray(f.read(4096))
                sb[16:32] = bytes(range(100, 116))
                struct.pack_into("<I", sb, 216, raid_ref.sb1_csum(sb))
                f.seek(4096)
                f.write(sb)
        foreign = os.path.join(b, "m3.img")
        with open(foreign, "rb") as f:
            before = f.read()
        c = self.login(self.server())
        paths = [os.path.join(a, "m0.img"), os.path.join(a, "m1.img"), os.path.join(a, "m2.img"), foreign]
        fd = self.open(c, describe(self.dir, n, paths=paths), RW)
        self.assertTrue(self.read(c, fd, 0, len(want)) == want)
        r = c.write(fd, b"\xa5" * (768 << 10), offset=0)
        self.assertEqual((r.errno_str, r["len"]), ("raid5 degraded write not supported, missing disks=1", -1), r.fields)
        self.assertEqual(c.close_fd(fd).errno, 0)
        with open(foreign, "rb") as f:
            self.assertTrue(f.read() == before, "set B's member was written")
        self.assertEqual(examine(foreign).get("Events"), "1")
        # Two of B's members: refused, naming them.
        paths[2] = os.path.join(b, "m2.img")
        r = c.open(describe(self.dir, n, paths=paths), RO | BDEV)
        self.assertEqual(r.errno, -1, r.fields)
        self.assertTrue(r.errno_str.startswith("missing disks=2 exceeds limit=1 for raid5 ([%s] idx=2 is not a member "
                                               "of this set" % paths[2]), r.fields)
        # A member file that is not there: named, with its own code.
        paths[2] = os.path.join(a, "gone.img")
        r = c.open(describe(self.dir, n, paths=paths), RO | BDEV)
        self.assertEqual(r.errno, -102, r.fields)
        self.assertTrue(r.errno_str.startswith("[%s] idx=2 open failed: " % paths[2]), r.fields)

    def test_unplaced_layout_is_refused_and_the_server_lives(self):
        member_bytes = 2 << 20
        d = os.path.join(self.dir, "layouts")
        os.mkdir(d)
        server = TestServer("-p", 1, users={
            "writer": {"passwd": "pw", "write_enable": 1, "path_allow_rule": d + "/"}})
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        for level, layout in [(5, 4), (5, 5), (5, 99), (6, 4), (6, 20), (6, 99)]:
            with self.subTest(level=level, layout=layout):
                n = 4
                image = random.Random(layout).randbytes(raid_ref.set_bytes(level, n, member_bytes))
                raid_ref.write_members(d, level, LAYOUT, n, CHUNK, member_bytes, "1.2c", image)
                for i in range(n):  # the layout, and marked active: a repair is due at a writable open
                    path = os.path.join(d, "m%d.img" % i)
                    with open(path, "r+b") as f:
                        f.seek(4096)
                        sb = bytearray(f.read(4096))
                        struct.pack_into("<I", sb, 76, layout)
                        struct.pack_into("<Q", sb, 208, 0)
                        struct.pack_into("<I", sb, 216, raid_ref.sb1_csum(sb))
                        f.seek(4096)
                        f.write(sb)
                c = server.login("writer")
                r = c.open(describe(d, n), RW | BDEV)
                self.assertEqual((r.errno, r.errno_str), (-37, "raid%d layout=%d not supported" % (level, layout)),
                                 r.fields)
                c.close()
                self.assertIsNone(server.proc.poll(), "the server died")
                c = server.login("writer")
                self.assertEqual(c.set_codec("none").errno, 0)
                c.close()


if __name__ == "__main__":
    unittest.main()
