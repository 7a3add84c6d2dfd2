"""Disks served over NBD hold what a close or a sync answered, whatever is
killed meanwhile.

A kill campaign: round after round a fresh image is written through the
server in blocks of known contents and closed, while a process is killed
(SIGKILL) at a point the round's seed chooses. Over `nbd://` the image is
a qcow2 served by a qemu-nbd of the test's own, reached through a relay
(tests/libnbd/nbd_relay.py) that kills qemu-nbd or the server at an exact
point of the requests: after a write was answered, when a flush (a sync's
or the close's) arrives, right after it was answered, after the close's
disconnect. Through the server's qemu back end the image is a qcow2 or a
VMDK served by the server's own qemu-nbd child, killed (or the server
killed) after a write was answered or while the close runs.

After each round the image is read afresh, as the disk holds it: through a
fresh open (a new qemu-nbd, or the qemu back end) and by qemu-img. A close
that answered 0 left every write it followed readable, and qemu-img
compare finds the image equal to a reference built from the acknowledged
writes; a sync that answered 0 left the writes before it readable. Where
the point says what the close must answer (qemu-nbd killed before the
close's flush was answered: an error; after it: 0), it answers so.

Every server of the campaign also holds a RAID set whose nbd:// member
stopped answering in the middle of a write (test_server_durable_raid's
StalledSet), and after each round a local md RAID 1 set written once
beside it is marked clean once idle (mdadm --examine): the stalled set
holds no other set's clean mark.

The seed comes from KX_NBD_SEED, else at random (written to standard
error with the campaign's figures)."""

import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import unittest

import kxclient
from kxclient import BDEV, RO, RW, Closed, ProtocolError
from kxserver import HOST, TestServer, children_named
from test_server_durable_images import Images, run
from test_server_durable_raid import CHUNK, StalledSet, describe, raid_ref, wait_marked_clean

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libnbd"))
import nbd_relay  # noqa: E402  (the relay lives beside the NBD client's tests)

BLOCK = 4096
IMAGE = 16 << 20
NBD_ROUNDS = 12
QEMU_ROUNDS = 8
# (who is killed, at which point) every campaign holds; the other rounds
# draw theirs from the same lists.
NBD_POINTS = [("qemu-nbd", "write"), ("qemu-nbd", "flush"), ("qemu-nbd", "flushed"), ("qemu-nbd", "disc"),
              ("qemu-nbd", None), ("server", "write"), ("server", "flush"), ("server", "flushed")]
QEMU_POINTS = [("child", "write"), ("child", "close"), ("child", None), ("server", "write"), ("server", "close")]


def quietly(fn):
    """fn()'s reply, or None when the server's connection ended under it."""
    try:
        return fn()
    except (Closed, ProtocolError, OSError):
        return None


class Round:
    """One round's plan: the back end ("nbd", or the format of the qemu
    back end's image), who is killed and where, the blocks written and
    before which write a sync goes (None: no sync)."""

    def __init__(self, rng, back, who, point):
        self.back, self.who, self.point = back, who, point
        self.blocks = rng.sample(range(IMAGE // BLOCK), rng.randint(8, 32))
        self.sync_at = rng.randrange(1, len(self.blocks)) if rng.random() < 0.5 else None
        flushes = 1 if self.sync_at is None else 2  # the sync's, then the close's
        # The point's count: the n-th write answered, the n-th flush.
        self.n = {"write": rng.randint(1, len(self.blocks)), "flush": rng.randint(1, flushes),
                  "flushed": rng.randint(1, flushes)}.get(point, 1)
        self.close_flush = flushes
        self.delay = rng.uniform(0, 0.05)  # a kill during the close: after so many seconds

    def describe(self):
        return "%s: %s killed at %s #%d, %d writes, sync before write %s" % (
            self.back, self.who, self.point, self.n, len(self.blocks), self.sync_at)

    def close_must_answer(self):
        """0 or "error" where the point decides the close's answer, else None."""
        if self.back == "nbd" and self.who == "qemu-nbd":
            landed = self.point in (None, "disc") or (self.point == "flushed" and self.n == self.close_flush)
            return 0 if landed else "error"
        if self.who == "child" and self.point != "close":
            return 0 if self.point is None else "error"
        return None


class NbdKillCampaign(Images):
    def setUp(self):
        super().setUp()
        self.live = None  # the server of the rounds, while it lives

    def daemon(self):
        """The rounds' server: the one that lives, else a new one, which must
        exit cleanly unless a round killed it."""
        if self.live is None or self.live.killed:
            s = TestServer()
            self.addCleanup(lambda: self.assertTrue(s.close() == 0 or s.killed, "server exit status %s" % s.status))
            self.live = s
            StalledSet(self, s, self.at("stalled%d" % s.proc.pid))
        return self.live

    def beside_marked_clean(self, i):
        """A local md RAID 1 set written once in the rounds' server, beside
        its stalled set, is marked clean once idle."""
        d = self.at("beside%d" % i)
        os.mkdir(d)
        raid_ref.write_members(d, 1, 0, 2, CHUNK, 256 << 10, "1.2c", bytes(256 << 10))
        c = self.session(self.daemon())
        fd = self.open(c, describe(d, 2), RW | BDEV)
        r = c.write(fd, bytes(range(256)) * 16, offset=0)
        self.assertEqual((r.errno, r["len"]), (0, 4096), r.fields)
        paths = [os.path.join(d, "m%d.img" % k) for k in range(2)]
        self.assertIsNotNone(wait_marked_clean(paths), "a set beside the stalled one was not marked clean")
        self.close_ok(c, fd)
        c.close()

    def qemu_nbd(self, image, fmt, readonly=False):
        """qemu-nbd serving image on a port of its own: (process, port)."""
        port = kxclient.free_port()
        proc = subprocess.Popen(["qemu-nbd", "-t", "-e", "2", "-f", fmt, "-b", HOST, "-p", str(port)] +
                                (["-r"] if readonly else []) + [image],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.kill_hard, proc)

        def accepting():
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                return True
            except OSError:
                return proc.poll() is not None  # ended: nothing will listen

        self.assertTrue(kxclient.wait_until(accepting, 20) and proc.poll() is None, "qemu-nbd did not serve")
        return proc, port

    @staticmethod
    def kill_hard(proc):
        """SIGKILL, never SIGTERM (which qemu-nbd answers with a flush)."""
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def write_blocks(self, c, fd, rnd, rng, after_write):
        """The round's writes (and its sync): {offset: data} of the writes
        answered, the offsets a sync answered for, and the write in flight
        when the server's answer failed (offset, data) or None."""
        acked, synced = {}, set()
        for j, block in enumerate(rnd.blocks):
            if j == rnd.sync_at:
                r = quietly(lambda: c.fsync(fd))
                if r is None or r.errno != 0:
                    return acked, synced, None
                synced = set(acked)
            off, data = block * BLOCK, rng.randbytes(BLOCK)
            r = quietly(lambda: c.write(fd, data, offset=off))
            if r is None or r.errno != 0:
                return acked, synced, (off, data)
            self.assertEqual(r["len"], BLOCK, r.fields)
            acked[off] = data
            after_write(j + 1)
        return acked, synced, None

    def close_answer(self, c, fd, kill=None, after=0.0):
        """The close's errno (None when the server died first); kill() runs
        in a thread of its own `after` seconds into the close."""
        t = threading.Timer(after, kill) if kill else None
        if t:
            t.start()
        r = quietly(lambda: c.close_fd(fd))
        if t:
            t.join()
        if r is not None and r.errno != 0:
            self.assertNotIn(r.errno_str, ("", "Success."), r.fields)
            self.assertEqual(c.close_fd(fd).errno, -4)  # the handle is gone all the same
        return None if r is None else r.errno

    def nbd_round(self, i, rnd, rng):
        image = self.at("nbd%d.qcow2" % i)
        self.assertEqual(run("qemu-img", "create", "-q", "-f", "qcow2", image, str(IMAGE)).returncode, 0)
        nbd, port = self.qemu_nbd(image, "qcow2")
        server = self.daemon()
        killed = threading.Event()

        def hook(point, n):
            if killed.is_set() or point != rnd.point or n != rnd.n:
                return None
            os.kill(nbd.pid if rnd.who == "qemu-nbd" else server.proc.pid, signal.SIGKILL)
            killed.set()
            return "drop" if point == "flush" else None  # killed before the server has it

        relay = nbd_relay.Relay(port, hook)
        self.addCleanup(relay.close)
        c = self.session(server)
        fd = self.open(c, "nbd://%s:%d/" % (HOST, relay.port), RW | BDEV)
        acked, synced, flight = self.write_blocks(c, fd, rnd, rng, lambda n: None)
        answer = self.close_answer(c, fd)
        c.close()
        self.kill_hard(nbd)
        relay.close()
        if rnd.who == "server" and killed.is_set():
            server.kill()
        return image, "qcow2", True, acked, synced, flight, answer, killed.is_set()

    def qemu_round(self, i, rnd, rng):
        image = self.at("qemu%d.%s" % (i, rnd.back))
        self.assertEqual(run("qemu-img", "create", "-q", "-f", rnd.back, image, str(IMAGE)).returncode, 0)
        server = self.daemon()
        c = self.session(server)
        fd = self.open(c, image, RW | BDEV)
        kids = children_named(server.proc.pid, "qemu-nbd")
        self.assertEqual(len(kids), 1)
        # The child through a descriptor of its own: a kill that comes after
        # the close reaped it reaches nothing else.
        child = os.pidfd_open(kids[0])
        self.addCleanup(os.close, child)
        killed = threading.Event()

        def kill():
            try:
                if rnd.who == "child":
                    signal.pidfd_send_signal(child, signal.SIGKILL)
                else:
                    os.kill(server.proc.pid, signal.SIGKILL)
                killed.set()
            except ProcessLookupError:
                pass  # the close had ended it

        def after_write(n):
            if rnd.point == "write" and n == rnd.n:
                kill()

        acked, synced, flight = self.write_blocks(c, fd, rnd, rng, after_write)
        answer = self.close_answer(c, fd, kill if rnd.point == "close" else None, rnd.delay)
        c.close()
        if rnd.who == "server" and killed.is_set():
            server.kill()
        # The child has ended (the close ends it; so does its server's end)
        # before the image is read afresh: its descriptor turns readable.
        self.assertEqual(select.select([child], [], [], 60)[0], [child], "qemu-nbd (pid %d) lives on" % kids[0])
        return image, rnd.back, False, acked, synced, flight, answer, killed.is_set()

    def fresh_blocks(self, image, fmt, over_nbd, offsets):
        """The blocks at offsets as a fresh open through the server reads them:
        over nbd:// from a new qemu-nbd (over_nbd), else through the qemu
        back end."""
        c = self.session(self.daemon())
        nbd = None
        if over_nbd:
            nbd, port = self.qemu_nbd(image, fmt, readonly=True)
            fd = self.open(c, "nbd://%s:%d/" % (HOST, port), RO | BDEV)
        else:
            fd = self.open(c, image, RO | BDEV)
        got = {}
        for off in offsets:
            r, data = c.read(fd, BLOCK, offset=off)
            self.assertEqual(r.errno, 0, r.fields)
            got[off] = data
        self.close_ok(c, fd)
        c.close()
        if nbd:
            self.kill_hard(nbd)
        return got

    def judge(self, image, fmt, over_nbd, acked, synced, flight, answer):
        """What a close or a sync answered is in the image, read afresh."""
        if answer == 0:
            claimed = dict(acked)
        elif synced:
            claimed = {off: acked[off] for off in synced}
        else:
            return
        got = self.fresh_blocks(image, fmt, over_nbd, sorted(claimed) + ([flight[0]] if flight else []))
        for off, data in claimed.items():
            self.assertTrue(got[off] == data, "block at %d differs through a fresh open" % off)
        if answer != 0:
            return
        reference = bytearray(IMAGE)
        for off, data in acked.items():
            reference[off:off + BLOCK] = data
        if flight:  # unanswered: the old bytes or the new ones, nothing else
            off, data = flight
            self.assertIn(got[off], (bytes(BLOCK), data))
            reference[off:off + BLOCK] = got[off]
        raw = image + ".ref"
        with open(raw, "wb") as f:
            f.write(reference)
        r = run("qemu-img", "compare", "-q", "-f", fmt, "-F", "raw", image, raw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def plan(self, rng):
        nbd = NBD_POINTS + [rng.choice(NBD_POINTS) for _ in range(NBD_ROUNDS - len(NBD_POINTS))]
        qemu = QEMU_POINTS + [rng.choice(QEMU_POINTS) for _ in range(QEMU_ROUNDS - len(QEMU_POINTS))]
        formats = ["qcow2", "vmdk"] + [rng.choice(["qcow2", "vmdk"]) for _ in range(QEMU_ROUNDS - 2)]
        rounds = [Round(rng, "nbd", who, point) for who, point in nbd]
        rounds += [Round(rng, fmt, who, point) for (who, point), fmt in zip(qemu, formats)]
        rng.shuffle(rounds)
        return rounds

    @unittest.skipUnless(shutil.which("qemu-img") and shutil.which("qemu-nbd"), "qemu-img or qemu-nbd is not installed")
    def test_closes_that_answer_zero_keep_every_write(self):
        seed = int(os.environ.get("KX_NBD_SEED", random.randrange(1 << 32)))
        sys.stderr.write("nbd kill campaign seed %d (KX_NBD_SEED)\n" % seed)
        rng = random.Random(seed)
        figures = {"rounds": 0, "writes": 0, "closes": 0, "zero": 0, "error": 0, "kills": 0}
        for i, rnd in enumerate(self.plan(rng)):
            with self.subTest(round=i, plan=rnd.describe(), seed=seed):
                play = self.nbd_round if rnd.back == "nbd" else self.qemu_round
                image, fmt, over_nbd, acked, synced, flight, answer, killed = play(i, rnd, rng)
                figures["rounds"] += 1
                figures["writes"] += len(acked)
                figures["kills"] += killed
                if answer is not None:
                    figures["closes"] += 1
                    figures["zero" if answer == 0 else "error"] += 1
                must = rnd.close_must_answer()
                if must == 0:
                    self.assertEqual(answer, 0)
                elif must == "error":
                    self.assertIsNotNone(answer, "the server died")
                    self.assertNotEqual(answer, 0)
                self.judge(image, fmt, over_nbd, acked, synced, flight, answer)
                self.beside_marked_clean(i)
        sys.stderr.write("nbd kill campaign: %(rounds)d rounds, %(writes)d writes answered, %(closes)d closes "
                         "answered (%(zero)d with 0, %(error)d with an error), %(kills)d kills\n" % figures)
        self.assertGreater(figures["zero"], 0)
        self.assertGreater(figures["error"], 0)


if __name__ == "__main__":
    unittest.main()
