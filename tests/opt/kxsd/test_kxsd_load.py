"""The daemon under load: a thousand sessions at once (a quarter under
ThreadSanitizer) from a few client threads, each logging in, opening a
shared file, writing its own slot and reading it back; then half of them
vanish without "exit" (their sockets closed, or left silent past
idle_session_timeout) while the rest log out.
Afterwards its descriptors (/proc/PID/fd) and threads (/proc/PID/task) are
back at their starting level, its resident memory (VmRSS) within a bound of
the level a first round left, every session's data is in the file, and the
server still answers. Then the daemon at its own descriptor limit: new
connections are closed at once while descriptors are kept in reserve for
the sessions it holds, which are served and whose opens fail with an answer
only at the very limit. Then a flood of idle connections that never log in,
from many processes of another local account, against a daemon at 1,024
descriptors: a session
logged in before it keeps being served, a new client logs in, the daemon's
threads stay within the limits of connections before login, and its
descriptors, threads and memory come back when the flood ends.

The figures of a run go to standard error."""

import multiprocessing
import os
import re
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

import kxclient
from kxclient import SHELL_CMD
from test_kxsd import HOST, Daemon, assert_no_sanitizer_report, free_port, write_conf

# The build under ThreadSanitizer, whose runtime distorts some figures (its
# tests run with KX_SANITIZER=thread).
TSAN = os.environ.get("KX_SANITIZER") == "thread"
# There a thread's start and every request cost the daemon about ten times
# as much, and a login sweep over a thousand sessions outlasts the idle
# time-out below on a busy machine (over 80 s): that build holds a quarter.
SESSIONS = 250 if TSAN else 1000
CLIENT_THREADS = 4
SLOT = 1024
READ_TIMEOUT_S = 3  # the server's shortest read time-out: idle checks come at this pace
# Every session must stay held while the others open: between two of its
# requests it waits for one sweep over all the sessions (a login sweep
# took 2 s on a busy machine, over 12 s beside stress-ng and other builds).
# The silent sessions are waited for this long once.
IDLE_S = 40
LIMIT_FDS = 64  # the descriptor limit of the daemon that runs out
FLOOD_PROCS = 16
FLOOD_CONNS = 2000  # idle connections the flooding processes hold between them
FLOOD_FDS = 1024  # the descriptor limit of the flooded daemon
FLOOD_SHARE = 32  # the daemon's default share of connections before login per client
FLOOD_UID = 65534  # the account of the flood (root's clients are another)
CLIENT = "127.0.0.2"  # the address of the real clients; the flood comes from HOST
EXPIRED = "no request within 10000 ms"  # the daemon's end of an idle connection (debug level)
# Under ThreadSanitizer every thread's start writes the runtime's
# thread-local block of about 770 KiB at the top of the thread's stack, and
# the C library keeps up to 40 MiB of ended threads' stacks for reuse: tens
# of MiB that are neither the daemon's nor given back. There the daemons run
# without that cache, so that the memory measured stays the daemon's own.
DAEMON_ENV = None
if TSAN:
    DAEMON_ENV = {"GLIBC_TUNABLES": ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"),
                                                          "glibc.pthread.stack_cache_size=0"]))}


def usage(pid):
    """(descriptors, threads, VmRSS in KiB) of a process."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)), rss


def refusals(log):
    """(lines, connections, per client, per /64, in all, descriptors) of the
    daemon's lines that count connections refused before login."""
    found = re.findall(r"refused (\d+) connections before login in the last \d+ ms "
                       r"\(per client (\d+), per /64 (\d+), in all (\d+), descriptors (\d+)\)", log)
    return (len(found), *[sum(int(m[k]) for m in found) for k in range(5)])


def flooder(port, count, stop, opened, closed):
    """A flooding process of the account FLOOD_UID: holds count idle
    connections to port from HOST, opening a new one for each the server
    closes, until stop is set; counts the connections it opened and those
    the server closed."""
    os.setgroups([])
    os.setresgid(FLOOD_UID, FLOOD_UID, FLOOD_UID)
    os.setresuid(FLOOD_UID, FLOOD_UID, FLOOD_UID)
    sel = selectors.DefaultSelector()
    held = 0
    while not stop.is_set():
        while held < count and not stop.is_set():
            try:
                s = socket.create_connection((HOST, port), timeout=10, source_address=(HOST, 0))
            except OSError:
                break
            sel.register(s, selectors.EVENT_READ)
            held += 1
            with opened.get_lock():
                opened.value += 1
        for key, _ in sel.select(timeout=0.2):
            try:
                data = key.fileobj.recv(1)
            except OSError:
                data = b""
            assert data == b"", "no byte before a login"
            sel.unregister(key.fileobj)
            key.fileobj.close()
            held -= 1
            with closed.get_lock():
                closed.value += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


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

    longest = 0.0
    for step in (log_in, open_file, write, read_back):
        t0 = time.monotonic()
        errors = sweep(step)
        if errors:
            for c in conns:
                if c:
                    c.close()
            raise AssertionError("%s failed: %s (the longest sweep before took %.1f s, the idle time-out is %d s)" %
                                 (step.__name__, errors, longest, IDLE_S))
        longest = max(longest, time.monotonic() - t0)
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
        d = Daemon("-c", self.conf, port=self.port, env=DAEMON_ENV, **kw)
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
        assert_no_sanitizer_report(d.log())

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
        self.assertIn("served", outcomes)
        self.assertIn("connection closed", outcomes)
        # New connections stop while descriptors are left in reserve: the
        # sessions held use them, up to the very limit, where an open is
        # answered with its error and a new connection is closed at once.
        extra = []
        while len(extra) < LIMIT_FDS:
            r = held[0].open(os.path.join(self.dir, "g%03d" % len(extra)), mode=kxclient.RW | kxclient.CREAT)
            self.assertIsNotNone(r, "an open at the limit is answered")
            if r.errno != 0:
                outcomes["open refused %d" % r.errno] = 1
                break
            extra.append(r["fd"])
        self.assertGreaterEqual(len(extra), 4, "descriptors kept for the sessions held")
        self.assertTrue(any(k.startswith("open refused") for k in outcomes), outcomes)
        with kxclient.Connection(HOST, self.port, timeout=30) as c, self.assertRaises(kxclient.Closed):
            c.login("admin", "adminpw")
        for fd in extra:
            self.assertEqual(held[0].close_fd(fd).errno, 0)
        # Counted in the lines of refused connections, not one line each.
        want = outcomes["connection closed"] + 1
        refused = kxclient.wait_until(lambda: refusals(d.log()), 10, lambda r: r[5] >= want)
        self.assertGreaterEqual(refused[5], want, refused)
        self.assertEqual(refused[1], refused[5], "refused for want of descriptors only")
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
        report("descriptor limit %d: %s; %d more files opened by a held session; refusal lines %d for %d "
               "connections" % (LIMIT_FDS, sorted(outcomes.items()), len(extra), refused[0], refused[1]))


@unittest.skipUnless(os.geteuid() == 0, "floods as another local account: needs root")
class FloodTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_flood_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "kxsd.ini")
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                               "user": "admin", "passwd": "adminpw"})

    def client(self):
        c = kxclient.Connection(HOST, self.port, timeout=30, source=CLIENT)
        self.addCleanup(c.close)
        r = c.login("admin", "adminpw")
        self.assertEqual(r.errno, 0, r.fields)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def test_idle_connections_before_login_starve_nobody(self):
        def flood_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (FLOOD_FDS, FLOOD_FDS))

        t_start = time.monotonic()
        d = Daemon("-c", self.conf, "-l", "dbg", port=self.port, preexec_fn=flood_limit, env=DAEMON_ENV)
        self.addCleanup(d.stop)
        pid = d.proc.pid
        path = os.path.join(self.dir, "data")
        session = self.client()
        fd = session.open(path, mode=kxclient.RW | kxclient.CREAT)["fd"]
        self.assertEqual(session.write(fd, b"before", offset=0).errno, 0)
        base = usage(pid)

        ctx = multiprocessing.get_context("fork")
        stop = ctx.Event()
        opened, closed = ctx.Value("i", 0), ctx.Value("i", 0)
        procs = [ctx.Process(target=flooder, args=(self.port, FLOOD_CONNS // FLOOD_PROCS, stop, opened, closed))
                 for _ in range(FLOOD_PROCS)]
        for p in procs:
            p.start()
        self.addCleanup(lambda: [p.kill() for p in procs if p.is_alive()])
        # The daemon's usage, sampled until the flood has gone.
        peak = list(base)
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    u = usage(pid)
                except (OSError, StopIteration):
                    return
                for k in range(3):
                    peak[k] = max(peak[k], u[k])
                sampling.wait(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        self.addCleanup(sampler.join)
        self.addCleanup(sampling.set)

        t0 = time.monotonic()
        # The flood is on once every flooder holds its share and the daemon
        # has refused most of them.
        self.assertTrue(kxclient.wait_until(
            lambda: opened.value >= FLOOD_CONNS and refusals(d.log())[2] >= FLOOD_CONNS - FLOOD_SHARE, 120),
            "flood: opened %d, closed %d, refusals %s" % (opened.value, closed.value, refusals(d.log())))

        # Meanwhile the session logged in before is served, and new clients
        # log in and read what it wrote, until the daemon has closed the
        # idle connections it had admitted (no first request in time) and
        # the flood has taken their places.
        slowest = slowest_login = 0.0
        rounds = expired = 0
        end = time.monotonic() + 120
        while (expired < FLOOD_SHARE or rounds < 20) and time.monotonic() < end:
            data = b"%04d" % rounds * 1024
            t = time.monotonic()
            self.assertEqual(session.write(fd, data, offset=0).errno, 0)
            self.assertEqual(session.read(fd, len(data), offset=0)[1], data)
            slowest = max(slowest, time.monotonic() - t)
            if rounds % 10 == 0:
                t = time.monotonic()
                fresh = self.client()
                slowest_login = max(slowest_login, time.monotonic() - t)
                fd2 = fresh.open(path, mode=kxclient.RO)["fd"]
                self.assertEqual(fresh.read(fd2, 4, offset=0)[1], data[:4])
                fresh.close()
            rounds += 1
            expired = d.log().count(EXPIRED)
            stop.wait(0.1)
        self.assertGreaterEqual(expired, FLOOD_SHARE, "admitted idle connections closed in time")
        during = usage(pid)
        flood_s = time.monotonic() - t0

        stop.set()
        for p in procs:
            p.join(60)
        self.assertEqual([p.exitcode for p in procs], [0] * FLOOD_PROCS)
        t1 = time.monotonic()
        after = kxclient.wait_until(lambda: usage(pid), 60, lambda u: u[0] <= base[0] and u[1] <= base[1], step=0.2)
        drained_s = time.monotonic() - t1
        sampling.set()
        sampler.join()
        peak = [max(p, u) for p, u in zip(peak, during)]
        self.assertLessEqual(after[:2], base[:2], "descriptors and threads back at %s" % (base[:2],))
        # Threads: one per session and one per admitted connection before
        # login at most (and one of each may still be on its way out). A
        # connection's thread gives its admission back before it ends, and
        # under ThreadSanitizer its end takes long enough for a few more to
        # be on their way out while their successors start.
        leaving = 8 if TSAN else 0
        self.assertLessEqual(peak[1], base[1] + FLOOD_SHARE + 4 + leaving,
                             "threads %d, %d before" % (peak[1], base[1]))
        self.assertLessEqual(peak[0], base[0] + FLOOD_SHARE + 8, "descriptors %d, %d before" % (peak[0], base[0]))
        # Memory: back within a bound of the start (freed memory the
        # allocator keeps for reuse).
        self.assertLessEqual(after[2], base[2] + max(peak[2] - base[2], 0) // 2 + (16 << 10),
                             "VmRSS kB: before %d, peak %d, after %d" % (base[2], peak[2], after[2]))
        # The refusals in lines of their own, a few a second at most.
        lines, total, per_client, per_net, in_all, fds = refusals(d.log())
        self.assertEqual((per_net, in_all, fds), (0, 0, 0))
        self.assertLessEqual(lines, int(time.monotonic() - t0) + 2)

        self.assertEqual(session.read(fd, 4, offset=0)[1], b"%04d" % (rounds - 1))
        session.close()
        d.console("exit")
        self.assertEqual(d.wait(60), 0, d.log()[-4000:])
        assert_no_sanitizer_report(d.log())
        report("flood: %d processes of one account held %d idle connections against %d descriptors "
               "(%d opened, %d closed by the daemon, %d refused at accept in %d lines, %d after the time for a first "
               "request) for %.1f s; %d rounds of requests of the session logged in, the slowest %.3f s; "
               "the slowest connect and login of a new client %.3f s; "
               "threads %d -> %d (peak) -> %d; descriptors %d -> %d -> %d; VmRSS kB %d -> %d -> %d; "
               "draining %.1f s, test %.1f s"
               % (FLOOD_PROCS, FLOOD_CONNS, FLOOD_FDS, opened.value, closed.value, total, lines, expired,
                  flood_s, rounds, slowest, slowest_login, base[1], peak[1], after[1], base[0], peak[0], after[0], base[2], peak[2],
                  after[2], drained_s, time.monotonic() - t_start))


if __name__ == "__main__":
    unittest.main()
