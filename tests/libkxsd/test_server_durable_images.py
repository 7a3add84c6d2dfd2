"""Images written through the server hold what a sync or a close answered.

A streamOptimized VMDK written, synced and then killed with the server
(SIGKILL) reopens unfinished and resumes from its last synced grain; once
finished, qemu-img checks it and finds it equal to the bytes written. An
Expert Witness (E01) image that was never finished is refused at open with a
message naming it, and ewfverify fails it too. On a full disk the failed
write is reported, the close answers that its data did not land, and a VMDK
resumes from its last good state once space is freed. A planted link where
an E01 is created is replaced, never followed. A disk of another server
whose server was killed answers no close with success, nor does an image
whose qemu-nbd child was killed before the writes it answered were
flushed."""

import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import unittest

import kxclient
import kxdisk
from kxclient import BDEV, CREAT, NAME_NO_FMT, RO, RW
from kxserver import TestServer, children_named

GRAIN = 65536
MAGIC_UNFINISHED = b"kdmv"
MAGIC_FINISHED = b"KDMV"
VERR_NOT_SUPPORTED = -37
VERR_NET_ERROR = -400
VERR_DEV_IO_ERROR = -250


def data_of(size, seed):
    return random.Random(seed).randbytes(size)


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def landlock_abi():
    """The kernel's Landlock ABI version, 0 without Landlock (the children
    of a confined user's image need it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    v = libc.syscall(444, None, 0, 1)  # landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION)
    return v if v > 0 else 0


def ended(pid):
    """Whether process pid has ended: a zombie not collected yet, or gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


class Images(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kxsd_durable_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def at(self, name):
        return os.path.join(self.dir, name)

    def server(self):
        s = TestServer()
        self.addCleanup(s.close)
        return s

    def session(self, server):
        c = server.login_packed(self)
        self.addCleanup(c.close)
        return c

    def open(self, c, path, mode):
        r = c.open(path, mode)
        self.assertEqual(r.errno, 0, r.fields)
        return r["fd"]

    def write_all(self, c, fd, data, offset, piece=GRAIN):
        """Writes data from offset on in pieces; the first failed reply, or None."""
        for at in range(0, len(data), piece):
            r = c.write(fd, data[at:at + piece], offset=offset + at)
            if r.errno != 0:
                return r
            self.assertEqual(r["len"], len(data[at:at + piece]), r.fields)
        return None

    def size(self, c, fd):
        r = c.fd_request("finfo", fd)
        self.assertEqual(r.errno, 0, r.fields)
        return r["len"]

    def close_ok(self, c, fd):
        r = c.close_fd(fd)
        self.assertEqual((r.errno, r.errno_str), (0, "Success."), r.fields)

    def close_fails(self, c, fd):
        r = c.close_fd(fd)
        self.assertNotEqual(r.errno, 0, r.fields)
        self.assertNotIn(r.errno_str, ("", "Success."), r.fields)
        return r

    def head(self, path):
        with open(path, "rb") as f:
            return f.read(512)


class VmdkKilled(Images):
    """Written and synced through one server, killed, resumed through another."""

    FSIZE = 16 * GRAIN + 1000  # the last grain is a partial one

    def vmdk(self, name):
        return self.at(name) + "?fsize=%d" % self.FSIZE

    def finish_and_judge(self, name, data, resume_at):
        """Resumes the image at resume_at through a fresh server, writes the
        rest and has qemu-img check and compare it."""
        c = self.session(self.server())
        fd = self.open(c, self.vmdk(name), RW | CREAT | BDEV)
        self.assertEqual(self.size(c, fd), resume_at)
        self.assertIsNone(self.write_all(c, fd, data[resume_at:], resume_at))
        self.close_ok(c, fd)
        self.assertEqual(self.head(self.at(name))[:4], MAGIC_FINISHED)
        raw = self.at(name + ".raw")
        with open(raw, "wb") as f:
            f.write(data)
        r = run("qemu-img", "check", "-q", self.at(name))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run("qemu-img", "compare", "-q", "-f", "vmdk", "-F", "raw", self.at(name), raw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_resume_from_last_sync(self):
        # Steps: ("w", bytes) writes on at the tail, ("s",) syncs; the killed
        # image resumes at the last synced whole grain it stored (grains of
        # zeros, here grains 5 and 6 where asked, store nothing: they are
        # written again).
        cases = [
            ("never synced", [("w", 3 * GRAIN + 500)], 0, False),
            ("synced inside a grain", [("w", 3 * GRAIN + 500), ("s",), ("w", 2 * GRAIN)], 3 * GRAIN, False),
            ("synced at a grain's end", [("w", 4 * GRAIN), ("s",), ("w", 5000)], 4 * GRAIN, False),
            ("synced twice", [("w", 2 * GRAIN), ("s",), ("w", 5 * GRAIN + 7), ("s",), ("w", GRAIN)], 7 * GRAIN,
             False),
            ("synced with nothing new", [("w", GRAIN), ("s",), ("s",)], GRAIN, False),
            ("synced after zeros", [("w", 7 * GRAIN), ("s",), ("w", GRAIN)], 5 * GRAIN, True),
        ]
        for i, (what, steps, resume_at, zeros) in enumerate(cases):
            with self.subTest(what):
                name = "killed%d.vmdk" % i
                data = data_of(self.FSIZE, i)
                if zeros:
                    data = data[:5 * GRAIN] + bytes(2 * GRAIN) + data[7 * GRAIN:]
                server = self.server()
                c = self.session(server)
                fd = self.open(c, self.vmdk(name), RW | CREAT | BDEV)
                tail = 0
                for step in steps:
                    if step[0] == "w":
                        self.assertIsNone(self.write_all(c, fd, data[tail:tail + step[1]], tail))
                        tail += step[1]
                    else:
                        r = c.fsync(fd)
                        self.assertEqual((r.errno, r.errno_str), (0, ""), r.fields)
                server.kill()
                # Unfinished, as the format marks it: qemu-img takes it for
                # no disk (raw bytes), never for a whole one.
                self.assertEqual(self.head(self.at(name))[:4], MAGIC_UNFINISHED)
                r = run("qemu-img", "info", "--output=json", self.at(name))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["format"], "raw")
                self.finish_and_judge(name, data, resume_at)

    def test_sync_of_a_whole_disk_finishes_it(self):
        data = data_of(self.FSIZE, 99)
        server = self.server()
        c = self.session(server)
        fd = self.open(c, self.vmdk("whole.vmdk"), RW | CREAT | BDEV)
        self.assertIsNone(self.write_all(c, fd, data, 0))
        r = c.fsync(fd)
        self.assertEqual(r.errno, 0, r.fields)
        server.kill()
        self.assertEqual(self.head(self.at("whole.vmdk"))[:4], MAGIC_FINISHED)
        raw = self.at("whole.raw")
        with open(raw, "wb") as f:
            f.write(data)
        r = run("qemu-img", "check", "-q", self.at("whole.vmdk"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run("qemu-img", "compare", "-q", "-f", "vmdk", "-F", "raw", self.at("whole.vmdk"), raw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class E01Images(Images):
    def ewfverify(self, path):
        return run("ewfverify", "-q", path)

    def write_e01(self, c, name, data):
        fd = self.open(c, self.at(name), RW | CREAT | BDEV)
        self.assertIsNone(self.write_all(c, fd, data, 0))
        return fd

    def test_killed_image_is_refused(self):
        data = data_of(1 << 20, 5)
        server = self.server()
        c = self.session(server)
        fd = self.write_e01(c, "killed.E01", data)
        r = c.fsync(fd)
        self.assertEqual(r.errno, VERR_NOT_SUPPORTED, r.fields)  # says so: nothing is made durable before the close
        server.kill()
        self.assertNotEqual(self.ewfverify(self.at("killed.E01")).returncode, 0)
        c = self.session(self.server())
        r = c.open(self.at("killed.E01"), RO | BDEV)
        self.assertNotEqual(r.errno, 0, r.fields)
        self.assertEqual(r["fd"], 0)
        self.assertIn("killed.E01", r.errno_str)
        self.assertIn("not finished", r.errno_str)

    def test_finished_image_opens(self):
        data = data_of(1 << 20, 6)
        c = self.session(self.server())
        fd = self.write_e01(c, "done.E01", data)
        self.close_ok(c, fd)
        r = self.ewfverify(self.at("done.E01"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        fd = self.open(c, self.at("done.E01"), RO | BDEV)
        self.assertEqual(self.size(c, fd), len(data))
        r, got = c.read(fd, 4096, offset=len(data) - 4096)
        self.assertEqual((r.errno, got), (0, data[-4096:]), r.fields)
        self.close_ok(c, fd)

    def test_planted_link_is_replaced(self):
        # The library makes <base>.E01: a link planted there (beside the
        # named file) is taken away like the named file, never written through.
        victim = self.at("victim")
        with open(victim, "wb") as f:
            f.write(b"keep me")
        for named, planted in (("linked.E01", "linked.E01"), ("lower.e01", "lower.E01")):
            with self.subTest(named):
                os.symlink(victim, self.at(planted))
                c = self.session(self.server())
                fd = self.write_e01(c, named, data_of(GRAIN, 7))
                self.close_ok(c, fd)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"keep me")
                self.assertFalse(os.path.islink(self.at(planted)))
                r = self.ewfverify(self.at(planted))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class FullDisk(Images):
    """Outputs on a small tmpfs that fills up under them."""

    def test_vmdk_resumes_after_space_is_freed(self):
        with kxdisk.small_disk(self) as disk:
            fsize = 32 * GRAIN
            url = os.path.join(disk, "full.vmdk") + "?fsize=%d" % fsize
            data = data_of(fsize, 11)  # random: grains do not shrink
            server = self.server()
            c = self.session(server)
            fd = self.open(c, url, RW | CREAT | BDEV)
            self.assertIsNone(self.write_all(c, fd, data[:2 * GRAIN + 100], 0))
            self.assertEqual(c.fsync(fd).errno, 0)
            filler = kxdisk.fill(disk, leave=5 * GRAIN)
            failed = self.write_all(c, fd, data[2 * GRAIN + 100:], 2 * GRAIN + 100)
            self.assertIsNotNone(failed, "the disk never filled up")
            self.assertEqual(failed.errno, -152, failed.fields)  # disk full
            r = c.fsync(fd)
            self.assertEqual(r.errno, -152, r.fields)
            r = self.close_fails(c, fd)
            self.assertEqual(r.errno, -152, r.fields)
            self.assertIn("full.vmdk", r.errno_str)
            self.assertIn("close error", server.log())
            os.remove(filler)
            fd = self.open(c, url, RW | CREAT | BDEV)
            resume_at = self.size(c, fd)
            self.assertGreaterEqual(resume_at, 2 * GRAIN)  # at least what the sync answered for
            self.assertEqual(resume_at % GRAIN, 0)
            self.assertIsNone(self.write_all(c, fd, data[resume_at:], resume_at))
            self.close_ok(c, fd)
            raw = self.at("full.raw")
            with open(raw, "wb") as f:
                f.write(data)
            r = run("qemu-img", "check", "-q", os.path.join(disk, "full.vmdk"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = run("qemu-img", "compare", "-q", "-f", "vmdk", "-F", "raw", os.path.join(disk, "full.vmdk"), raw)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_e01_close_reports_the_lost_data(self):
        # Written here, and through a disk of another server (the same one,
        # over loopback): its close's failure comes back as the device's.
        for remote in (False, True):
            with self.subTest("through a remote disk" if remote else "here"), kxdisk.small_disk(self) as disk:
                path = os.path.join(disk, "full.E01")
                server = self.server()
                c = self.session(server)
                url = "kxp://alice:pw@127.0.0.1:%d%s" % (server.port, path) if remote else path
                fd = self.open(c, url, RW | CREAT | BDEV | (NAME_NO_FMT if remote else 0))
                kxdisk.fill(disk, leave=4 * GRAIN)
                failed = self.write_all(c, fd, data_of(4 << 20, 12), 0)
                if failed is not None:  # the library may hold the data until its close
                    self.assertNotEqual(failed.errno, 0, failed.fields)
                r = self.close_fails(c, fd)
                self.assertIn("full.E01", r.errno_str)
                self.assertIn("close error", server.log())
                r = c.open(path, RO | BDEV)
                self.assertNotEqual(r.errno, 0, r.fields)
                self.assertIn("full.E01", r.errno_str)


class RemoteDiskGone(Images):
    """A disk of another server (kxp://) whose server is killed under it: no
    request after that answers success, and the close says it could not
    reach the server either."""

    def test_close_after_the_remote_server_died(self):
        # Requests sent between the kill and the close: each fails, then the
        # close fails too: with the system's reason when it is the first to
        # meet the closed connection, else with the network's code.
        cases = [("close at once", [], None), ("after a failed sync", ["sync"], VERR_NET_ERROR),
                 ("after a failed write and sync", ["write", "sync"], VERR_NET_ERROR)]
        for i, (what, steps, errno) in enumerate(cases):
            with self.subTest(what):
                disk = self.at("remote%d.img" % i)
                with open(disk, "wb") as f:
                    f.write(bytes(4 * GRAIN))
                remote = self.server()
                c = self.session(self.server())
                url = "kxp://alice:pw@127.0.0.1:%d%s" % (remote.port, disk)
                fd = self.open(c, url, RW | BDEV | NAME_NO_FMT)
                self.assertIsNone(self.write_all(c, fd, data_of(GRAIN, i), 0))
                self.assertEqual(c.fsync(fd).errno, 0)
                remote.kill()
                for step in steps:
                    r = c.fsync(fd) if step == "sync" else c.write(fd, data_of(512, i), offset=GRAIN)
                    self.assertNotEqual(r.errno, 0, r.fields)
                r = self.close_fails(c, fd)
                if errno is not None:
                    self.assertEqual(r.errno, errno, r.fields)
                self.assertEqual(c.close_fd(fd).errno, -4)  # the handle is gone all the same



@unittest.skipUnless(shutil.which("qemu-img") and shutil.which("qemu-nbd"), "qemu-img or qemu-nbd is not installed")
class QemuChildKilled(Images):
    """A qcow2 image served by a qemu-nbd child that is killed (SIGKILL)
    after a write the server answered: every request after that fails with
    -250 naming the child and its end, and so do the sync and the close
    while what was written was not flushed; qemu-img reads the image afresh
    as the disk holds it. A write that a sync answered before the kill
    stays, and the close then answers success."""

    def test_no_close_answers_success_for_a_write_the_child_lost(self):
        users = {"alice": {"passwd": "pw", "write_enable": 1},
                 "confined": {"passwd": "pw", "write_enable": 1, "path_allow_rule": self.dir + "/"}}
        server = TestServer(users=users)
        self.addCleanup(server.close)
        data = data_of(16384, 7)
        cases = [
            # (what, user, synced before the kill, requests before the close)
            ("a confined user's write, then the close", "confined", False, []),
            ("a write, then a read, a sync and the close", "alice", False, ["read", "sync"]),
            ("a synced write, then a read and the close", "alice", True, ["read"]),
        ]
        for i, (what, user, synced, steps) in enumerate(cases):
            if user == "confined" and not landlock_abi():
                continue
            with self.subTest(what):
                image = self.at("killed%d.qcow2" % i)
                self.assertEqual(run("qemu-img", "create", "-q", "-f", "qcow2", image, "16M").returncode, 0)
                c = server.login_packed(self, user=user)
                self.addCleanup(c.close)
                fd = self.open(c, image, RW | BDEV)
                self.assertIsNone(self.write_all(c, fd, data, 8 << 20))
                if synced:
                    self.assertEqual(c.fsync(fd).errno, 0)
                kids = children_named(server.proc.pid, "qemu-nbd")
                self.assertEqual(len(kids), 1)
                os.kill(kids[0], signal.SIGKILL)
                self.assertTrue(kxclient.wait_until(lambda: ended(kids[0]), 60))
                child = "qemu-nbd (pid %d) was killed by signal 9 (SIGKILL)" % kids[0]
                for step in steps:
                    r = c.fsync(fd) if step == "sync" else c.read(fd, 512, offset=0)[0]
                    self.assertEqual(r.errno, VERR_DEV_IO_ERROR, r.fields)
                    self.assertIn(child, r.errno_str)
                if synced:
                    self.close_ok(c, fd)
                else:
                    r = self.close_fails(c, fd)
                    self.assertEqual(r.errno, VERR_DEV_IO_ERROR, r.fields)
                    self.assertIn(child + " before its writes were flushed", r.errno_str)
                # The image as the disk holds it: sound (leaked clusters
                # aside), with the write where a sync answered it.
                self.assertIn(run("qemu-img", "check", "-q", image).returncode, (0, 3))
                raw = image + ".raw"
                self.assertEqual(run("qemu-img", "convert", "-O", "raw", image, raw).returncode, 0)
                with open(raw, "rb") as f:
                    f.seek(8 << 20)
                    held = f.read(len(data))
                if synced:
                    self.assertEqual(held, data)


if __name__ == "__main__":
    unittest.main()
