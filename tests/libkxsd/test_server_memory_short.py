"""A memory shortage at any request costs that request alone.

The test server refuses allocations of every thread but its main one, by
the server or by any library it calls (-B: one in REFUSE_EVERY, at random),
while two loads (kxload.py) run every kind of request: logins with a
password and by challenge, opens of a file and of devices (a raw image
written through, a kxz image, RAID 1 and 5 sets of md members, a set of
sets, an Expert Witness image, a qcow2 image served by a qemu-nbd child),
reads, writes, syncs, truncation, closes, directory listings, the stat
family, the device list, hashing, byte counts, pattern writes, listing,
multi-file and rsync jobs, and sessions that drop their connection with
all of that still open. One load runs as an unprivileged account, whose
sessions the daemon confines (its bounds and the account of its memory
hold), the other as root, whose sessions it does not.

Then memory is served again (SIGUSR2), and: the daemon lives; every
request was answered or its connection closed (none waited past the
client's time-out); the daemon's descriptors and what it holds (its
allocator's count) come back to where they were before the load, once the
sessions the loads left have ended and the RAID claims let go are gone;
and a login is served and reads. The server then stops cleanly."""

import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import kxzimg
from kxclient import BDEV, RO, wait_until
from kxserver import NOBODY, TestServer, can_switch_user

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
REFUSE_EVERY = 50
LOAD_S = 20
WORKERS = 3  # of each load
# Freed memory goes back at once, so the count is what the server holds;
# what a library refused in the middle of its work leaves behind shows in
# that count, not in the leak checker's report.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=" + os.environ.get("KX_LEAKS", "0")}
# What the daemon may hold afterwards over what it held before the load:
# what its first requests set up for good (a codec's tables, the libraries'
# first use).
HELD_SLACK = 2 * MIB
CHUNK = 64 * 1024
MEMBER = 256 * 1024


def md_set(folder, level, n):
    """An md set of version-1.2 members of random bytes and a description
    listing them; the description's path."""
    os.makedirs(folder)
    image = os.urandom(raid_ref.set_bytes(level, n, MEMBER))
    raid_ref.write_members(folder, level, 2 if level == 5 else 0, n, CHUNK, MEMBER, "1.2", image)
    return describe(os.path.join(folder, "set.kxi"), "type=raid_mdadm",
                    [os.path.join(folder, "m%d.img" % i) for i in range(n)])


def describe(path, kind, members):
    with open(path, "w") as f:
        f.write("[base]\n%s\n[raid_dlist]\n%s" % (kind, "".join("%d=%s\n" % m for m in enumerate(members))))
    return path


def settled(measure, still=2.0, most=60.0):
    """What measure gives once it has not changed for still seconds (the
    sessions of a load ending, the RAID claims they let go going), or after
    most seconds."""
    end = time.monotonic() + most
    value, since = measure(), time.monotonic()
    while time.monotonic() < end and time.monotonic() - since < still:
        time.sleep(0.1)
        now = measure()
        if now != value:
            value, since = now, time.monotonic()
    return value


def descriptors(pid):
    """What the process's descriptors lead to; one closed while they are
    read is left out."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except FileNotFoundError:
            pass
    return sorted(out)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a load as another account")
class MemoryShortTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_memory_short_"))
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        os.chmod(cls.base, 0o755)
        d = cls.base
        tree = os.path.join(d, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        names = []
        for i in range(24):
            name = "f%02d.txt" % i
            with open(os.path.join(tree, name), "wb") as f:
                f.write(os.urandom(100 * i))
            names.append(name)
        file = os.path.join(d, "file.bin")
        with open(file, "wb") as f:
            f.write(os.urandom(MIB))
        scratch = os.path.join(d, "scratch")
        os.mkdir(scratch)
        raw = os.path.join(d, "raw.img")
        with open(raw, "wb") as f:
            f.truncate(64 * MIB)
        kxz = os.path.join(d, "small.kxz")
        kxzimg.write(kxz, os.urandom(256 * 1024), 4096)
        nested = describe(os.path.join(d, "nested.kxi"), "type=raid_raw\n[raid_conf]\ntype=jbod",
                          [md_set(os.path.join(d, "n%d" % i), 1, 2) for i in range(2)])
        cls.paths = {"tree": tree, "tree_files": names, "file": file, "file_size": MIB, "scratch": scratch,
                     "raw": raw, "kxz": kxz, "raid1": md_set(os.path.join(d, "raid1"), 1, 2),
                     "raid5": md_set(os.path.join(d, "raid5"), 5, 3), "nested": nested}
        kinds = ["login", "challenge", "file", "raw", "kxz", "raid1", "raid5", "nested", "listing", "status",
                 "lsblk", "hash", "count", "pattern", "rdir", "mfile", "rsync", "leave"]
        if shutil.which("ewfacquire"):
            source = os.path.join(d, "ewf.raw")
            with open(source, "wb") as f:
                f.write(os.urandom(MIB))
            subprocess.run(["ewfacquire", "-u", "-q", "-c", "fast", "-t", os.path.join(d, "ewf"), source],
                           check=True, stdout=subprocess.DEVNULL)
            cls.paths["e01"] = os.path.join(d, "ewf.E01")
            kinds.append("e01")
        if shutil.which("qemu-img") and shutil.which("qemu-nbd"):
            cls.paths["qcow2"] = os.path.join(d, "small.qcow2")
            subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", cls.paths["qcow2"], "64M"], check=True)
            kinds.append("qcow2")
        cls.kinds = kinds
        for top, dirs, files in os.walk(d):
            for name in dirs:
                os.chmod(os.path.join(top, name), 0o777)
            for name in files:
                os.chmod(os.path.join(top, name), 0o666)

    def load(self, server, prefix, first, seconds=LOAD_S):
        conf = {"port": server.port, "user": "alice", "passwd": "pw", "seconds": seconds, "workers": WORKERS,
                "first": first, "paths": self.paths, "kinds": self.kinds}
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "python"), PYTHONDONTWRITEBYTECODE="1")
        return subprocess.Popen([*prefix, "/usr/bin/python3", os.path.join(HERE, "kxload.py"), json.dumps(conf)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd="/")

    def finished(self, proc):
        out, err = proc.communicate(timeout=LOAD_S + 300)
        self.assertEqual(proc.returncode, 0, err)
        return json.loads(out.splitlines()[-1])

    def loads(self, server, seconds):
        """Both loads at once, their results: the confined account's, then
        root's."""
        procs = [self.load(server, NOBODY, 0, seconds), self.load(server, (), WORKERS, seconds)]
        return [self.finished(p) for p in procs]

    def test_every_request_under_refused_allocations(self):
        server = TestServer("-p", 1, "-B", REFUSE_EVERY, "-W", "-K", 1000, "-t", 250, env=ENV,
                            users={"alice": {"passwd": "pw", "write_enable": 1, "lsblk_enable": 1}})
        try:
            pid = server.proc.pid
            # Each kind once with memory served: what a first use sets up
            # for good (folders of claims and child ids, the libraries'
            # tables) is there before the count.
            for r in self.loads(server, 0):
                self.assertEqual((r["errors"], r["unanswered"]), ([], []))
            fds0 = settled(lambda: descriptors(pid))
            held0 = settled(server.allocated)
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations refused again", 30))
            results = self.loads(server, LOAD_S)
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-6000:])
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))
            for who, r in zip(("confined", "root"), results):
                sys.stderr.write("%s: runs %s\n  answers %s\n  closed %s\n" % (who, r["runs"], r["answers"],
                                                                            r["closed"]))
                with self.subTest(load=who):
                    self.assertEqual(r["errors"], [])
                    self.assertEqual(r["unanswered"], [])
                    self.assertEqual(sorted(r["runs"]), sorted(self.kinds))
                    # An image library refused memory in an open says so in
                    # its own words; the answer is the shortage, -8, not -1.
                    self.assertNotIn("-1", r["answers"].get("e01", {}))
            refused = sum(n for r in results for per in r["answers"].values() for e, n in per.items() if e == "-8")
            self.assertGreater(refused, 0, "no request met a refused allocation")
            # A child that could not start for want of memory is said so,
            # never taken for a tool that is not there.
            text = server.log()
            sys.stderr.write("children that could not start: %d\n" % text.count("could not start for want of memory"))
            self.assertNotIn("not found?", text)

            # The sessions the loads dropped end, and the claims let go go.
            def left():
                return collections.Counter(descriptors(pid)) - collections.Counter(fds0)
            with self.subTest(check="descriptors"):
                self.assertEqual(dict(wait_until(left, 60, lambda v: not v)), {}, "descriptors left")
            with self.subTest(check="memory"):
                held = wait_until(server.allocated, 60, lambda v: v <= held0 + HELD_SLACK)
                self.assertLessEqual(held - held0, HELD_SLACK, "%d KiB more held" % ((held - held0) // 1024))
            with server.connect(timeout=60) as c:
                self.assertEqual(c.login("alice", "pw").errno, 0)
                self.assertEqual(c.set_codec("none").errno, 0)
                r = c.open(self.paths["raid5"], RO | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                rr, data = c.read(r["fd"], 4096, offset=0)
                self.assertEqual((rr.errno, len(data)), (0, 4096), rr.fields)
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
        finally:
            self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main()
