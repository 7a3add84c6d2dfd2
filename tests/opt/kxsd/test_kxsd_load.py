"""The daemon under load: a thousand sessions at once from a few client
threads, each logging in, opening a shared file, writing its own slot and
reading it back; then half of them vanish without "exit" (their sockets
closed, or left silent past idle_session_timeout) while the rest log out.
Afterwards its descriptors (/proc/PID/fd) and threads (/proc/PID/task) are
back at their starting level, its resident memory (VmRSS) within a bound of
the level a first round left, every session's data is in the file, and the
server still answers. Then the daemon at its own descriptor limit: new
connections are closed at once and opens fail with an answer, while the
sessions it holds are served.

The figures of a run go to standard error."""

import os
import resource
import shutil
import sys
import tempfile
import threading
import time
import unittest

import kxclient
from kxclient import SHELL_CMD
from test_kxsd import HOST, Daemon, free_port, write_conf

SESSIONS = 1000
CLIENT_THREADS = 4
SLOT = 1024
READ_TIMEOUT_S = 3  # the server's shortest read time-out: idle checks come at this pace
IDLE_S = 12  # several times what opening every session takes on two loaded cores
LIMIT_FDS = 64  # the descriptor limit of the daemon that runs out


def usage(pid):
    """(descriptors, threads, VmRSS in KiB) of a process."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)), rss


def slot_bytes(i):
    return (b"%06d:" % i) * (SLOT // 7) + b"\n" * (SLOT % 7)


def report(text):
    sys.stderr.write("figures: %s\n" % text)
    sys.stderr.flush()


def sweep(fn):
    """fn(i) for every session index in order, by CLIENT_THREADS threads;
    the first failures."""
    errors = []
    indexes = iter(range(SESSIONS))
    lock = threading.Lock()

    def work():
        while not errors:
            with lock:
                i = next(indexes, None)
            if i is None:
                return
            try:
                fn(i)
            except Exception as e:  # noqa: BLE001 - reported by the caller
                errors.append((i, repr(e)))

    threads = [threading.Thread(target=work) for _ in range(CLIENT_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors[:5]


def open_sessions(port, path):
    """SESSIONS sessions that logged in, opened path, wrote their slots and
    read them back: their connections. Each step is a sweep over every
    session, so that no session waits longer than one step between its
    requests (the idle time-out counts from a session's last request)."""
    conns = [None] * SESSIONS
    fds = [None] * SESSIONS

    def log_in(i):
        c = conns[i] = kxclient.Connection(HOST, port, timeout=60)
        r = c.login("admin", "adminpw")
        assert r.errno == 0, r.fields
        assert c.set_codec("lz4").errno == 0

    def open_file(i):
        r = conns[i].open(path, mode=kxclient.RW | kxclient.CREAT)
        assert r.errno == 0, r.fields
        fds[i] = r["fd"]

    def write(i):
        r = conns[i].write(fds[i], slot_bytes(i), offset=i * SLOT)
        assert (r.errno, r["len"]) == (0, SLOT), r.fields

    def read_back(i):
        r, got = conns[i].read(fds[i], SLOT, offset=i * SLOT)
        assert got == slot_bytes(i), (i, r and r.fields)

    for step in (log_in, open_file, write, read_back):
        errors = sweep(step)
        if errors:
            for c in conns:
                if c:
                    c.close()
            raise AssertionError("%s failed: %s" % (step.__name__, errors))
    return conns


class LoadTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = SESSIONS + 512
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest("the descriptor limit %d is below the %d this test holds" % (hard, need))
        if soft != resource.RLIM_INFINITY and soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_load_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "kxsd.ini")
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                               "user": "admin", "passwd": "adminpw", "read_timeout": READ_TIMEOUT_S,
                               "idle_session_timeout": IDLE_S})

    def start(self, **kw):
        d = Daemon("-c", self.conf, port=self.port, **kw)
        self.addCleanup(d.stop)
        return d

    def wait_usage(self, pid, base, timeout):
        """The usage once descriptors and threads are back at base's level
        (or the last one seen when the time is up)."""
        return kxclient.wait_until(lambda: usage(pid), timeout, lambda u: self.back(u, base), step=0.2)

    def back(self, u, base):
        return u[0] <= base[0] and u[1] <= base[1]

    def assert_back(self, u, base, what):
        self.assertTrue(self.back(u, base), "%s: descriptors and threads %s, %s at the start" % (what, u[:2], base[:2]))

    def assert_landed(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), SESSIONS * SLOT)
        bad = [i for i in range(SESSIONS) if data[i * SLOT:(i + 1) * SLOT] != slot_bytes(i)]
        self.assertEqual(bad, [], "slots whose data did not land")

    def assert_stopped_clean(self, d):
        d.console("exit")
        self.assertEqual(d.wait(60), 0, d.log()[-4000:])
        for text in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            self.assertNotIn(text, d.log())

    def test_a_thousand_sessions_half_vanishing(self):
        t_start = time.monotonic()
        d = self.start()
        pid = d.proc.pid
        base = usage(pid)

        # A first round, all of it dropped at once: the allocator and the
        # thread stacks reach their working size; descriptors and threads
        # come back.
        first = os.path.join(self.dir, "first")
        for c in open_sessions(self.port, first):
            c.close()
        start = self.wait_usage(pid, base, 60)
        self.assert_back(start, base, "after the first round")
        self.assert_landed(first)

        # The measured round. The first quarter opened goes silent, the
        # second has its sockets closed, the other half logs out.
        data = os.path.join(self.dir, "data")
        t0 = time.monotonic()
        conns = open_sessions(self.port, data)
        self.addCleanup(lambda: [c.close() for c in conns])
        opened_s = time.monotonic() - t0
        peak = usage(pid)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            r = c.ioctl2(SHELL_CMD, "show ctx", olen=1 << 20)
            self.assertEqual(r.errno, 0, r.fields)
            shown = r["data"].rstrip(b"\0").decode()
        held = shown.count(".ip=[")
        files = shown.count(".file=[%s]" % data)
        self.assertEqual((held, files), (SESSIONS + 1, SESSIONS), "sessions and handles the server holds")
        self.assertGreaterEqual(peak[1], SESSIONS)  # a thread per session
        self.assertGreaterEqual(peak[0], 2 * SESSIONS)  # a socket and a file per session

        silent = conns[:SESSIONS // 4]
        for c in conns[SESSIONS // 4:SESSIONS // 2]:
            c.close()
        for c in conns[SESSIONS // 2:]:
            c.send(kxclient.frame(kxclient.CODES["exit"], kxclient.body("exit")))
        t1 = time.monotonic()
        after = self.wait_usage(pid, base, IDLE_S + 4 * READ_TIMEOUT_S + 30)
        drained_s = time.monotonic() - t1
        self.assert_back(after, base, "after the measured round")
        for c in conns[SESSIONS // 2:]:
            self.assertTrue(c.closed_by_server(timeout=5), "an exit is not answered; the connection ends")
        for c in silent:
            self.assertTrue(c.closed_by_server(timeout=5), "a silent session ends at the idle time-out")
        for c in conns:
            c.close()
        self.assert_landed(data)

        # Resident memory: the round gave back what it took, within half
        # the working size again (allocators keep freed memory for reuse).
        bound = start[2] + max((start[2] - base[2]) // 2, 32 << 10)
        self.assertLessEqual(after[2], bound, "VmRSS kB: base %d, after a round %d, peak %d, now %d" %
                             (base[2], start[2], peak[2], after[2]))

        # And it still answers.
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            self.assertEqual(c.set_codec("lz4").errno, 0)
            fd = c.open(data, mode=kxclient.RO)["fd"]
            self.assertEqual(c.read(fd, SLOT, offset=7 * SLOT)[1], slot_bytes(7))
        self.assert_stopped_clean(d)
        report("load: peak sessions held %d (handles %d); descriptors %d -> %d -> %d; threads %d -> %d -> %d; "
               "VmRSS kB %d -> %d (after a first round) -> %d -> %d; opening %d sessions %.1f s, "
               "draining %.1f s, test %.1f s" % (held - 1, files, base[0], peak[0], after[0], base[1], peak[1],
                                                 after[1], base[2], start[2], peak[2], after[2], SESSIONS,
                                                 opened_s, drained_s, time.monotonic() - t_start))

    def test_out_of_descriptors_refuses_clearly(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT_FDS, LIMIT_FDS))

        d = self.start(preexec_fn=low_limit)
        pid = d.proc.pid
        base = usage(pid)
        outcomes = {}
        held = []
        for i in range(2 * LIMIT_FDS):
            c = kxclient.Connection(HOST, self.port, timeout=30)
            try:
                r = c.login("admin", "adminpw")
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.set_codec("none").errno, 0)
                r = c.open(os.path.join(self.dir, "f%03d" % i), mode=kxclient.RW | kxclient.CREAT)
                self.assertIsNotNone(r, "an open at the limit is answered")
                if r.errno == 0:
                    kind = "served"
                    self.assertEqual(c.write(r["fd"], b"x" * 100).errno, 0)
                else:
                    kind = "open refused %d" % r.errno
                held.append(c)
            except kxclient.Closed:
                kind = "connection closed"
                c.close()
            outcomes[kind] = outcomes.get(kind, 0) + 1
        self.assertIsNone(d.proc.poll(), d.log()[-4000:])
        # Whether the last connection let in could still open its file
        # depends on the parity of the descriptors left; at the limit, an
        # open on a held session is refused either way.
        r = held[0].open(os.path.join(self.dir, "at_limit"), mode=kxclient.RW | kxclient.CREAT)
        self.assertIsNotNone(r, "an open at the limit is answered")
        self.assertNotEqual(r.errno, 0)
        outcomes["open refused %d" % r.errno] = outcomes.get("open refused %d" % r.errno, 0) + 1
        self.assertIn("served", outcomes)
        self.assertIn("connection closed", outcomes)
        self.assertIn("out of descriptors: connection refused", d.log())
        # The sessions held are served meanwhile.
        for c in held:
            self.assertEqual(c.ioctl2(kxclient.GET_CTX_ID, olen=32).errno, 0)
        for c in held:
            c.close()
        self.assert_back(self.wait_usage(pid, base, 30), base, "once the clients left")
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            self.assertEqual(c.open(os.path.join(self.dir, "again"), mode=kxclient.RW | kxclient.CREAT).errno, 0)
        self.assert_stopped_clean(d)
        report("descriptor limit %d: %s" % (LIMIT_FDS, sorted(outcomes.items())))


if __name__ == "__main__":
    unittest.main()
