"""Faulty clients leave the server serving the others: a client that stalls
in the middle of a frame (or stops reading its replies), frames of the
largest length, clients that drop during a TLS handshake, and clients that
re-attach to a session whose old connection is still alive. Through each, a
bystander on a connection of its own has every request answered promptly,
and afterwards the server's threads are back at their level."""

import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kxblob
import kxclient
import kxzimg
from kxblob import BINARY, INT32, INT64
from kxclient import (ATTACH_CTX, ATTACH_CTX_REPLY, BDEV, CTX_REQ_STOP, CTX_RUN_STATUS, GET_CTX_ID, GET_LAST_CMD_IDX,
                      RO, RSYNC_INIT, RW, SET_DISPOSE, frame, wait_until)
from kxserver import HOST, ScratchDir, TestServer, make_cert

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

READ_TIMEOUT_MS = 1000
PROMPT_S = 3.0  # generous: an answer normally takes milliseconds
FRAME_MAX_RAW = 0xFFFFFF  # the largest length a frame's head word can carry


def text(r):
    assert r.errno == 0, r.fields
    return r["data"][:-1].decode()


# The bystander's client, in a process of its own: "ready" once logged in,
# then "answer SECONDS" per request, or "error TEXT" and the end; it stops
# when its standard input closes.
BYSTANDER = r"""
import select, sys, time
import kxclient
host, port, pin = sys.argv[1], int(sys.argv[2]), sys.argv[3]  # pin: the kxps certificate's, "-" for kxp
conn = kxclient.Connection(host, port, tls=pin != "-", cert_sha256=pin if pin != "-" else None)
assert conn.login("alice", "pw").errno == 0
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0.02)[0]:
    t0 = time.monotonic()
    try:
        r = conn.ioctl2(kxclient.GET_CTX_ID, olen=32, timeout=30)
        if r is None or r.errno != 0:
            raise AssertionError("no answer" if r is None else r.fields)
    except Exception as e:  # noqa: BLE001 - reported to the parent
        print("error", repr(e), flush=True)
        sys.exit(1)
    print("answer %.6f" % (time.monotonic() - t0), flush=True)
conn.close()
"""


class Bystander:
    """A logged-in client that asks for its session id over and over while a
    fault goes on. It runs in a process of its own, so the times it reports
    are the server's: a thread of the test's process would also wait for
    this interpreter's lock, held by the test's own threads while they build
    and send megabytes."""

    def __init__(self, server, tls=False):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kxclient.__file__), env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", BYSTANDER, HOST, str(server.tls_port if tls else server.port),
             server.cert_sha256 if tls else "-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if self.proc.stdout.readline() != "ready\n":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the bystander did not log in")
        self.answers = 0
        self.slowest = 0.0
        self.error = None
        self.thread = threading.Thread(target=self.run)

    def run(self):
        for line in self.proc.stdout:
            kind, _, value = line.rstrip("\n").partition(" ")
            if kind == "answer":
                self.slowest = max(self.slowest, float(value))
                self.answers += 1
            else:
                self.error = value

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.thread.join()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def wait_answers(self, n):
        """Until n more answers came (or the bystander failed)."""
        goal = self.answers + n
        wait_until(lambda: self.answers >= goal or self.error, 30)


class SlowReader:
    """A socket whose reader pauses after every `step` bytes taken."""

    def __init__(self, sock, step, pause):
        self.sock, self.step, self.pause = sock, step, pause
        self.taken = 0

    def settimeout(self, timeout):
        self.sock.settimeout(timeout)

    def recv(self, n):
        piece = self.sock.recv(min(n, self.step - self.taken % self.step))
        self.taken += len(piece)
        if self.taken % self.step == 0:
            time.sleep(self.pause)
        return piece

    def close(self):
        self.sock.close()


class FaultTest(ScratchDir, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="kxsd_faults_")
        cls.data = cls.base
        cls.crt, cls.key = make_cert(cls.base)
        cls.server = TestServer("-p", 1, "-r", READ_TIMEOUT_MS, "-P", 1, "-c", cls.crt, "-k", cls.key)

    def setUp(self):
        super().setUp()
        self.threads = self.server_threads()

    def server_threads(self):
        return len(os.listdir("/proc/%d/task" % self.server.proc.pid))

    def assert_served(self, b):
        """The bystander had every request answered, promptly, and the
        server's threads came back to their level."""
        self.assertIsNone(b.error)
        self.assertGreaterEqual(b.answers, 3)
        self.assertLess(b.slowest, PROMPT_S, "the slowest answer took %.2f s" % b.slowest)
        self.assertLessEqual(wait_until(self.server_threads, 20, lambda n: n <= self.threads), self.threads,
                             "connection threads left")
        self.assertIsNone(self.server.proc.poll())

    def raw(self, tls_port=False):
        """A plain TCP connection (to the kxps port when tls_port)."""
        return kxclient.Connection(HOST, self.server.tls_port if tls_port else self.server.port)

    # ---- stalls

    def test_stalled_clients_end_alone(self):
        init = kxclient.body("init", user="alice", passwd="pw")
        cases = [
            # (name, logged in, bytes sent before the stall)
            ("part of a head", False, b"KX\x01\x01\x02"),
            ("a head without its body", False, frame(1, init)[:8]),
            ("half a login", False, frame(1, init)[:len(init) // 2 + 4]),
            ("a head announcing the largest body", True, frame(8, kxclient.head_word(2, FRAME_MAX_RAW))),
            ("64 KiB of the largest body", True,
             frame(8, kxclient.head_word(2, FRAME_MAX_RAW)) + bytes(0x10000)),
        ]
        for name, logged_in, sent in cases:
            with self.subTest(stall=name), Bystander(self.server) as b:
                c = self.server.login() if logged_in else self.raw()
                with c:
                    c.send(sent)
                    b.wait_answers(10)
                    self.assertTrue(c.closed_by_server(timeout=10 * READ_TIMEOUT_MS / 1000))
            self.assert_served(b)

    def test_a_client_that_stops_reading_its_replies(self):
        path = self.put("big", os.urandom(8 << 20))
        with Bystander(self.server) as b:
            c = self.server.login()
            self.ok(c.set_codec("none"))
            fd = self.ok(c.open(path))["fd"]
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # Read requests whose 8 MiB answers nobody reads: the server's
            # writes fill the socket and time out.
            request = frame(kxclient.CODES["pread"], kxclient.body("pread", fd=fd, len=8 << 20, offset=0))
            for _ in range(4):
                c.send(request)
            b.wait_answers(20)
            self.assertTrue(self.server.wait_log("net_write data len=", timeout=20))
            # The reply cut short ends the connection: its thread ends while
            # the client still holds its end (the bystander's stays).
            level = self.threads + 1
            self.assertLessEqual(wait_until(self.server_threads, 20, lambda n: n <= level), level)
            c.close()
        self.assert_served(b)

    # ---- frames of the largest length

    def largest_pwrite(self, fd, offset, data, length=None):
        """A pwrite frame whose root table has the largest length a head word
        carries: the fields, then an unknown field filling the rest."""
        fields = kxblob.table([("fd", INT64, fd), ("flags", INT32, 0),
                               ("len", INT32, len(data) if length is None else length),
                               ("offset", INT64, offset), ("data", BINARY, data)])[4:]
        name = kxblob.name_header("pad")
        fill = FRAME_MAX_RAW - 4 - len(fields) - 4 - len(name)
        self.assertGreaterEqual(fill, 0)
        filler = struct.pack(">I", kxblob.NAMED | (BINARY << 24) | (4 + len(name) + fill)) + name + bytes(fill)
        body = struct.pack(">I", (kxblob.TABLE << 24) | FRAME_MAX_RAW) + fields + filler
        return frame(kxclient.CODES["pwrite"], body + bytes(kxblob.pad4(len(body)) - len(body)))

    def test_frames_of_the_largest_length(self):
        path = self.put("target", b"")
        chunk = 0x7FF000
        with Bystander(self.server) as b:
            clients = [self.server.login() for _ in range(4)]
            for c in clients:
                self.ok(c.set_codec("none"))
            fds = [self.ok(c.open(path, mode=kxclient.RW))["fd"] for c in clients]
            datas = [os.urandom(chunk) for _ in clients]
            # Four at once, each with an 8 MiB write in it.
            senders = [threading.Thread(target=c.send, args=(self.largest_pwrite(fd, i * chunk, data),))
                       for i, (c, fd, data) in enumerate(zip(clients, fds, datas))]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            for c in clients:
                r = c.read_reply(timeout=60)
                self.assertEqual((r.errno, r["len"]), (0, chunk), r.fields)
            # A length the server does not take is refused with an answer.
            clients[0].send(self.largest_pwrite(fds[0], 0, bytes(16), length=0x900000))
            r = clients[0].read_reply(timeout=60)
            self.assertEqual(r.errno, -2, r.fields)
            # Before the login the largest frame ends the connection.
            with self.raw() as c:
                try:
                    c.send(frame(1, struct.pack(">I", (kxblob.TABLE << 24) | FRAME_MAX_RAW) + bytes(0xFFFFFC)))
                except kxclient.Closed:
                    pass
                self.assertTrue(c.closed_by_server())
            b.wait_answers(5)
            for c in clients:
                c.close()
        self.assert_served(b)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"".join(datas))

    def trickle(self, c, data, pieces=25):
        """Sends data in pieces with a pause after each: more than two read
        time-outs in all, while no pause comes near one."""
        step = -(-len(data) // pieces)
        for at in range(0, len(data), step):
            c.send(data[at:at + step])
            time.sleep(2.5 * READ_TIMEOUT_MS / 1000 / pieces)

    def test_a_body_that_keeps_coming_is_read_whole(self):
        # A logged-in client's body may take longer than a read time-out
        # while its bytes keep coming: the frame is served.
        path = self.put("trickled", b"")
        data = os.urandom(0x7FF000)
        with Bystander(self.server) as b:
            c = self.server.login()
            self.ok(c.set_codec("none"))
            fd = self.ok(c.open(path, mode=kxclient.RW))["fd"]
            self.trickle(c, self.largest_pwrite(fd, 0, data))
            r = c.read_reply(timeout=60)
            self.assertEqual((r.errno, r["len"]), (0, len(data)), r.fields)
            # Before the login a body has one read time-out, as ever.
            with self.raw() as raw:
                try:
                    self.trickle(raw, frame(1, kxclient.body("init", user="alice", passwd="pw")))
                except kxclient.Closed:
                    pass
                self.assertTrue(raw.closed_by_server())
            b.wait_answers(3)
            c.close()
        self.assert_served(b)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_reply_that_keeps_leaving_is_sent_whole(self):
        # A logged-in client that takes its 8 MiB answer slowly, more than
        # two write time-outs in all but never pausing near one, gets it
        # whole; a client that takes nothing is still cut off (see above).
        data = os.urandom(8 << 20)
        path = self.put("slow_reader", data)
        with Bystander(self.server) as b:
            c = self.server.login()
            self.ok(c.set_codec("none"))
            fd = self.ok(c.open(path))["fd"]
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 0x10000)
            c.send(frame(kxclient.CODES["pread"], kxclient.body("pread", fd=fd, len=len(data), offset=0)))
            c.sock = SlowReader(c.sock, step=len(data) // 25, pause=2.5 * READ_TIMEOUT_MS / 1000 / 25)
            r = c.read_reply(timeout=60)
            self.assertEqual(r.errno, 0, r.fields)
            self.assertEqual(r["data"], data)
            b.wait_answers(3)
            c.close()
        self.assert_served(b)

    # ---- TLS handshakes dropped

    def client_hello(self):
        """The first flight of a TLS client, and its TLS object."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing)
        with self.assertRaises(ssl.SSLWantReadError):
            tls.do_handshake()
        return outgoing.read()

    def test_dropped_tls_handshakes(self):
        hello = self.client_hello()
        cases = [
            # (name, bytes sent, wait for the server's flight, reset rather than close)
            ("closed before a byte", b"", False, False),
            ("closed within the hello", hello[:len(hello) // 2], False, False),
            ("reset within the hello", hello[:7], False, True),
            ("closed after the server's flight", hello, True, False),
            ("reset after the server's flight", hello, True, True),
        ]
        for name, sent, wait_flight, reset in cases:
            with self.subTest(drop=name), Bystander(self.server, tls=True) as b:
                s = socket.create_connection((HOST, self.server.tls_port), timeout=10)
                if sent:
                    s.sendall(sent)
                if wait_flight:
                    self.assertTrue(s.recv(5), "the server answered the hello")
                b.wait_answers(3)
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                b.wait_answers(5)
            self.assert_served(b)
        self.assertTrue(self.server.wait_log("ssl_srv_new failed"))

    def test_a_trickled_handshake_ends_at_the_time_out(self):
        # A byte of the hello now and then: the handshake still ends within
        # the read time-out, not after the minutes the whole hello would take.
        hello = self.client_hello()
        with Bystander(self.server, tls=True) as b:
            s = socket.create_connection((HOST, self.server.tls_port), timeout=10)
            t0 = time.monotonic()
            with self.assertRaises(OSError):
                for byte in hello:
                    s.send(bytes([byte]))
                    time.sleep(0.3)
            self.assertLess(time.monotonic() - t0, 10 * READ_TIMEOUT_MS / 1000)
            s.close()
            b.wait_answers(3)
        self.assert_served(b)

    # ---- re-attach while the old connection is alive

    def test_recovery_while_the_old_connection_lives(self):
        path = self.put("kept", b"")
        with Bystander(self.server) as b:
            old = self.server.login()
            self.ok(old.ioctl2(SET_DISPOSE, "0"))
            sid = int(text(old.ioctl2(GET_CTX_ID, olen=32)))
            self.ok(old.set_codec("none"))
            fd = self.ok(old.open(path, mode=kxclient.RW))["fd"]
            self.ok(old.write(fd, b"before the break", offset=0))
            # A request whose answer never reaches the client; its connection
            # stays open as far as the server knows.
            old.send(frame(kxclient.CODES["pwrite"], kxclient.body(
                "pwrite", fd=fd, flags=0, len=5, offset=100, data=b"again")))
            time.sleep(0.2)
            with self.server.login() as new:
                # 105 is refused while the old connection serves the session.
                r = new.ioctl2(ATTACH_CTX_REPLY, str(sid), timeout=0.5)
                self.assertIsNone(r)
                self.ok(new.ioctl2(CTX_REQ_STOP, str(sid)))
                lost = old.read_reply()  # the copy the client never got
                self.assertTrue(old.closed_by_server(timeout=10))
                self.assertEqual(wait_until(lambda: text(new.ioctl2(CTX_RUN_STATUS, str(sid), olen=8)), 10,
                                            lambda v: v == "0"), "0")
                count = int(text(new.ioctl2(GET_LAST_CMD_IDX, str(sid), olen=32)))
                self.assertEqual(count, 7, "every request the client sent was answered, the last one too")
                new.send(frame(kxclient.CODES["ioctl2"], kxclient.body(
                    "ioctl2", fd=0, cmd=ATTACH_CTX_REPLY, data=b"%d\0" % sid, olen=0)))
                self.assertEqual(new.read_reply().raw, lost.raw, "the lost answer, again")
                self.assertEqual((lost.errno, lost["len"]), (0, 5))
                self.assertEqual(int(text(new.ioctl2(GET_CTX_ID, olen=32))), sid)
                r, got = new.read(fd, 105, offset=0)
                self.assertEqual(got, b"before the break" + bytes(84) + b"again")
                b.wait_answers(5)
            old.close()
        self.assert_served(b)

    def test_racing_attaches_to_one_session(self):
        with Bystander(self.server) as b:
            kept = self.server.login()
            self.ok(kept.ioctl2(SET_DISPOSE, "0"))
            sid = int(text(kept.ioctl2(GET_CTX_ID, olen=32)))
            clients = [self.server.login() for _ in range(8)]
            # While the old connection lives every attach is refused.
            for c in clients[:2]:
                self.assertEqual(c.ioctl2(ATTACH_CTX, str(sid), olen=4).errno, -2)
            kept.close()
            self.assertEqual(wait_until(lambda: text(clients[0].ioctl2(CTX_RUN_STATUS, str(sid), olen=8)), 10,
                                        lambda v: v == "0"), "0")
            request = frame(kxclient.CODES["ioctl2"], kxclient.body(
                "ioctl2", fd=0, cmd=ATTACH_CTX, data=b"%d\0" % sid, olen=4))
            gate = threading.Barrier(len(clients))
            results = [None] * len(clients)

            def attach(i):
                gate.wait()
                clients[i].send(request)
                results[i] = clients[i].read_reply().errno

            threads = [threading.Thread(target=attach, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(results), [-2] * (len(clients) - 1) + [0])
            winner = clients[results.index(0)]
            self.assertEqual(int(text(winner.ioctl2(GET_CTX_ID, olen=32))), sid)
            for c in clients:
                if c is not winner:
                    self.assertNotEqual(int(text(c.ioctl2(GET_CTX_ID, olen=32))), sid)
            b.wait_answers(5)
            for c in clients:
                c.close()
        self.assert_served(b)


class MemoryShortTest(unittest.TestCase):
    """Allocations refused while sessions come and go and their jobs start
    threads (each thread names itself and logs the failed allocation) end
    requests, never the daemon: each request is answered (-8 where its
    answer found no memory) or its connection ends, none is left waiting;
    once memory is served again root logs in and is answered, and the
    daemon stops cleanly.

    The same holds under a load of every kind: sessions reading 8 MiB
    pieces, sessions that open devices (a kxz image, a plain file as a
    device) and sessions that write RAID 1, 5, 6 and 10 sets and disconnect
    without closing them, so that their sessions' ends close the sets, while
    C++ allocations (std::bad_alloc) are refused in the threads that serve
    the connections as well. Every write a set acknowledged reads back
    afterwards.

    Both logs (the log and the login log) renamed away in a loop, as a
    rotation does, with SIGHUP's reopen now and then, while clients log in
    and ask, under refused allocations and under an address-space limit:
    the daemon lives, every login and request is answered, and once memory
    is served again each log is made again under its name by its next line.
    Connections arriving before login, by many at once, while allocations
    are refused: once memory is served again, as many as the table holds
    are admitted and log in (a refused one held no place)."""

    def test_root_is_answered_after_allocations_were_refused(self):
        server = TestServer("-p", 1, "-A", 50)
        try:
            end = time.monotonic() + 30  # a daemon that hangs fails the test, it does not hold it
            unanswered = []

            def churn():
                for _ in range(40):
                    if time.monotonic() > end:
                        return
                    step = "login"
                    try:
                        with kxclient.Connection(HOST, server.port, timeout=10) as c:
                            r = c.login("alice", "pw")
                            if r is not None and r.errno == 0:
                                step = "rsync init"
                                r = c.ioctl2(RSYNC_INIT, "8\t2048", timeout=10)
                                if r is not None:
                                    step = "ctx id"
                                    r = c.ioctl2(GET_CTX_ID, olen=32, timeout=10)
                            if r is None:
                                unanswered.append(step)
                    except socket.timeout:
                        unanswered.append(step)
                    except (OSError, kxclient.Closed):  # a refused allocation may end the session
                        pass
                    except Exception as e:  # noqa: BLE001 - reported by the test
                        unanswered.append("%s: %r" % (step, e))

            workers = [threading.Thread(target=churn) for _ in range(6)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            self.assertEqual(unanswered, [])
            self.assertIn("malloc failed", server.log())
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))
            with kxclient.Connection(HOST, server.port, timeout=30) as c:
                self.assertEqual(c.login("alice", "pw").errno, 0)
                r = c.ioctl2(GET_CTX_ID, olen=32, timeout=30)
                self.assertEqual(r.errno, 0, r.fields)
        finally:
            self.assertEqual(server.close(), 0)


    def rotation_load(self, server, logs, seconds, big=None):
        """Clients that log in and ask for their session id (and with big,
        a file, others that read it in pieces of PIECE bytes), while both
        logs are renamed away every ROTATE_S and SIGHUP asks for their
        reopen every few rounds; what went unanswered (a step and its
        client's wait of REQUEST_S) is returned."""
        end = time.monotonic() + seconds
        unanswered = []

        def rotate():
            rounds = 0
            while time.monotonic() < end:
                for path in logs:
                    try:
                        os.replace(path, path + ".1")
                    except FileNotFoundError:
                        pass  # not made again yet
                rounds += 1
                if rounds % HUP_EVERY == 0 and server.proc.poll() is None:
                    server.proc.send_signal(signal.SIGHUP)
                time.sleep(ROTATE_S)

        def sessions(steps):
            # Logins that take their steps, each given the answer before it,
            # until the end; a step left unanswered is noted by its name.
            while time.monotonic() < end:
                step = "login"
                try:
                    with kxclient.Connection(HOST, server.port, timeout=REQUEST_S) as c:
                        r = c.login("alice", "pw")
                        for name, take in steps:
                            if r is None or r.errno != 0:
                                break
                            step = name
                            r = take(c, r)
                        if r is None:
                            unanswered.append(step)
                except socket.timeout:
                    unanswered.append(step)
                except (OSError, kxclient.Closed, kxclient.ProtocolError):
                    pass  # a refused allocation may end the session
                except Exception as e:  # noqa: BLE001 - reported by the test
                    unanswered.append("%s: %r" % (step, e))

        client = [("ctx id", lambda c, r: c.ioctl2(GET_CTX_ID, olen=32, timeout=REQUEST_S))]
        reader = [("codec", lambda c, r: c.set_codec("none")),
                  ("open", lambda c, r: c.open(big)),
                  ("read", lambda c, r: c.read(r["fd"], PIECE, offset=0)[0])]

        workers = [threading.Thread(target=rotate)]
        workers += [threading.Thread(target=sessions, args=(client,)) for _ in range(ROTATION_CLIENTS)]
        if big:
            workers += [threading.Thread(target=sessions, args=(reader,)) for _ in range(ROTATION_READERS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return unanswered

    def logs_come_back(self, server, main_log, login_log):
        """With memory served again, the next lines make each log again
        under its name: the log gets SIGHUP's line, the login log the next
        login."""
        server.proc.send_signal(signal.SIGHUP)
        with kxclient.Connection(HOST, server.port, timeout=30) as c:
            r = c.login("alice", "pw")
            self.assertEqual(r.errno, 0, r.fields)
            r = c.ioctl2(GET_CTX_ID, olen=32, timeout=30)
            self.assertEqual(r.errno, 0, r.fields)

        def holds(path, what):
            try:
                with open(path, errors="replace") as f:
                    return what in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(kxclient.wait_until(lambda: holds(login_log, "\talice\tlogin\t"), 30),
                        "the login log was not made again")
        self.assertTrue(kxclient.wait_until(lambda: holds(main_log, "SIGHUP: the log files were opened again"), 30),
                        "the log was not made again")

    def rotated_logs(self):
        """The log and the login log, in a folder of the test's own."""
        folder = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_rotate_"))
        self.addCleanup(shutil.rmtree, folder, True)
        return os.path.join(folder, "kxsd.log"), os.path.join(folder, "login.log")

    def test_logs_rotated_under_refused_allocations(self):
        main_log, login_log = self.rotated_logs()
        server = TestServer("-p", 1, "-A", ROTATE_REFUSE_EVERY, "-o", main_log, env=NO_LEAK_CHECK,
                            kxsd={"login:login_file": login_log, "login:login_fail_count": 0})
        try:
            unanswered = self.rotation_load(server, (main_log, login_log), ROTATE_LOAD_S)
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            self.assertEqual(unanswered, [])
            self.assertIn("malloc failed", server.log())
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))
            self.logs_come_back(server, main_log, login_log)
        finally:
            self.assertEqual(server.close(), 0)

    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    def test_logs_rotated_under_an_address_space_limit(self):
        # The daemon's address space is held to 96 MiB above what it has
        # mapped once a session was served: the sessions' threads, their
        # buffers and the logs' reopens share what is left, and allocations
        # fail (NULL, std::bad_alloc) all through the load. A sanitizer's
        # runtime maps memory of its own for every new thread and ends the
        # process when it cannot: the builds without one run this test
        # (make test-release); the sanitized ones meet the same faults
        # through the fault point (the test above).
        if sanitized(os.environ["KXSD_TEST_SERVER"]):
            self.skipTest("the server carries a sanitizer, whose runtime ends on a failed mapping")
        main_log, login_log = self.rotated_logs()
        big = os.path.join(os.path.dirname(main_log), "big")
        with open(big, "wb") as f:
            f.write(os.urandom(PIECE))
        env = {"MALLOC_ARENA_MAX": "2"}  # the C library's arenas map 64 MiB each
        server = TestServer("-p", 1, "-o", main_log, env=env,
                            kxsd={"login:login_file": login_log, "login:login_fail_count": 0})
        try:
            with server.login() as c:
                self.assertEqual(c.ioctl2(GET_CTX_ID, olen=32).errno, 0)
            limit = vm_size(server.proc.pid) + AS_ROOM
            subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--as=%d:" % limit], check=True)
            unanswered = self.rotation_load(server, (main_log, login_log), ROTATE_LOAD_S, big)
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--as=unlimited:"], check=True)
            self.assertEqual(unanswered, [])
            self.assertTrue(re.search(r"\b(malloc|realloc) failed", server.log()), "the limit refused nothing")
            self.logs_come_back(server, main_log, login_log)
        finally:
            self.assertEqual(server.close(), 0)

    def test_connections_are_admitted_after_refused_allocations(self):
        # A small table, so that places a refused admission kept would
        # soon fill it.
        server = TestServer("-p", 1, "-A", ADMIT_REFUSE_EVERY, env=NO_LEAK_CHECK,
                            kxsd={"max_unauth_clients": UNAUTH_TABLE, "login:login_fail_count": 0})
        try:
            end = time.monotonic() + ADMIT_LOAD_S

            def arrive():
                while time.monotonic() < end:
                    try:
                        with kxclient.Connection(HOST, server.port, timeout=REQUEST_S) as c:
                            c.login("alice", "pw")
                    except (OSError, kxclient.Closed, kxclient.ProtocolError):
                        pass  # refused, or its session ended for want of memory

            workers = [threading.Thread(target=arrive) for _ in range(ADMIT_CLIENTS)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            self.assertIn("out of memory: the connection is closed", server.log())
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))

            def a_full_table_logs_in():
                conns = []
                try:
                    for _ in range(UNAUTH_TABLE):
                        conns.append(kxclient.Connection(HOST, server.port, timeout=30))
                    return all(c.login("alice", "pw").errno == 0 for c in conns)
                except (OSError, kxclient.Closed, kxclient.ProtocolError):
                    return False
                finally:
                    for c in conns:
                        c.close()
            # The load's last sessions end as their clients went: then the
            # table has room for all.
            self.assertTrue(kxclient.wait_until(a_full_table_logs_in, 30, step=0.5),
                            "connections are refused before login:\n" + server.log()[-3000:])
        finally:
            self.assertEqual(server.close(), 0)

    def test_sets_devices_and_readers_under_refused_allocations(self):
        base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_memshort_"))
        self.addCleanup(shutil.rmtree, base, True)
        big = os.path.join(base, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(PIECE))
        plain = os.path.join(base, "plain.img")
        with open(plain, "wb") as f:
            f.truncate(1 << 20)
        kxz = os.path.join(base, "small.kxz")
        kxzimg.write(kxz, os.urandom(4 * KXZ_BLOCK), KXZ_BLOCK)
        sets = [MemberSet(base, level, n, layout) for level, n, layout in SET_SHAPES]
        server = TestServer("-p", 1, "-A", REFUSE_EVERY, env=NO_LEAK_CHECK)
        try:
            end = time.monotonic() + LOAD_S
            unanswered = []

            def more(writer):
                """Whether the load goes on: until its time is up, and a
                writer beyond that until a set acknowledged a write (a slow
                machine may have served none by then), for a minute at most."""
                now = time.monotonic()
                return now < end or (writer and now < end + 60 and not any(m.acknowledged for m in sets))

            def guarded(name, body, writer=False):
                def run():
                    while more(writer):
                        try:
                            with kxclient.Connection(HOST, server.port, timeout=REQUEST_S) as c:
                                r = c.login("alice", "pw")
                                if r is None:
                                    unanswered.append("%s: login" % name)
                                elif r.errno == 0:
                                    body(c)
                        except socket.timeout:
                            unanswered.append(name)
                        except (OSError, kxclient.Closed, kxclient.ProtocolError):
                            pass  # a refused allocation may end the session
                        except Exception as e:  # noqa: BLE001 - reported by the test
                            unanswered.append("%s: %r" % (name, e))
                return threading.Thread(target=run)

            def answered(r, step):
                if r is None:
                    raise socket.timeout(step)
                return r.errno == 0

            def reader(c):
                if not answered(c.set_codec("none"), "codec"):
                    return
                r = c.open(big)
                if not answered(r, "open"):
                    return
                fd = r["fd"]
                for _ in range(3):
                    answered(c.read(fd, PIECE, offset=0)[0], "read")

            def opener(c):
                if not answered(c.set_codec("none"), "codec"):
                    return
                for path, mode in ((kxz, RO | BDEV), (plain, RW | BDEV)):
                    r = c.open(path, mode)
                    if answered(r, "open"):
                        fd = r["fd"]
                        answered(c.read(fd, 4096, offset=0)[0], "read")
                        answered(c.close_fd(fd), "close")

            workers = [guarded("reader", reader) for _ in range(READERS)]
            workers += [guarded("opener", opener) for _ in range(OPENERS)]
            workers += [guarded("raid%d writer" % m.level, m.writer(answered), writer=True) for m in sets]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            self.assertEqual(unanswered, [])
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            self.assertIn("malloc failed", server.log())
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))
            with kxclient.Connection(HOST, server.port, timeout=30) as c:
                self.assertEqual(c.login("alice", "pw").errno, 0)
                r = c.ioctl2(GET_CTX_ID, olen=32, timeout=30)
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.set_codec("none").errno, 0)
                self.assertGreater(sum(m.acknowledged for m in sets), 0, "no write of a set was acknowledged")
                for m in sets:
                    with self.subTest(level=m.level):
                        m.check(self, c)
        finally:
            self.assertEqual(server.close(), 0)


    def test_device_opens_under_refused_allocations_give_back_their_descriptors(self):
        """Device opens of every kind (a plain file as a device, a kxz image
        with its side file, RAID 1 and RAID 5 sets of md members, a set of
        sets) repeated by sessions while allocations are refused, each
        closed when it opened: once allocations are served again and the
        sessions have ended, the daemon holds the descriptors it held before
        the spell (an open that ran out of memory kept none, at any depth),
        and root logs in and opens each of them."""
        base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_memopen_"))
        self.addCleanup(shutil.rmtree, base, True)
        plain = os.path.join(base, "plain.img")
        with open(plain, "wb") as f:
            f.truncate(1 << 20)
        kxz = os.path.join(base, "side.kxz")
        kxzimg.write(kxz, os.urandom(4 * KXZ_BLOCK), KXZ_BLOCK, finish=False)
        sets = [MemberSet(base, level, n, layout).desc for level, n, layout in SET_SHAPES[:2]]
        nest = os.path.join(base, "nest")
        os.mkdir(nest)
        inner = []
        for i in range(2):
            members = []
            for j in range(2):
                members.append("n%d_%d.img" % (i, j))
                with open(os.path.join(nest, members[-1]), "wb") as f:
                    f.truncate(256 << 10)
            inner.append("inner%d.kxi" % i)
            with open(os.path.join(nest, inner[-1]), "w") as f:
                f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n[raid_dlist]\n" +
                        "".join("%d=%s\n" % (k, m) for k, m in enumerate(members)))
        top = os.path.join(nest, "top.kxi")
        with open(top, "w") as f:
            f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=inner0.kxi\n1=inner1.kxi\n")
        devices = [plain, kxz] + sets + [top]
        server = TestServer("-p", 1, "-A", OPEN_REFUSE_EVERY, "-W", env=NO_LEAK_CHECK)
        fds = "/proc/%d/fd" % server.proc.pid

        def held():
            try:
                return sorted(os.readlink(os.path.join(fds, n)) for n in os.listdir(fds))
            except FileNotFoundError:  # one closed while listed
                return None

        def opens_all(c):
            """Each device opened, read and closed: the answers' errnos."""
            got = []
            if c.set_codec("none").errno != 0:
                return got
            for path in devices:
                r = c.open(path, RO | BDEV)
                got.append(r.errno)
                if r.errno == 0:
                    c.read(r["fd"], 4096, offset=0)
                    c.close_fd(r["fd"])
            return got

        def sockets(h):
            return sum(1 for x in h if x.startswith("socket:")) if h is not None else -1

        def settled(h):
            """No session's socket, and no claim of a set kept a moment past
            its close (their folder stays)."""
            return sockets(h) == listening and not any(re.search(r"/raid/[^/]+$", x) for x in h)

        try:
            listening = sockets(wait_until(held, 30, accept=lambda h: h is not None))
            # Everything the daemon makes once (the login log, the claims'
            # folder) is made before the count, which is taken once the
            # session has ended (its socket closed).
            with kxclient.Connection(HOST, server.port, timeout=30) as c:
                self.assertEqual(c.login("alice", "pw").errno, 0)
                self.assertEqual(opens_all(c), [0] * len(devices))
            before = wait_until(held, 30, accept=settled)
            self.assertTrue(settled(before), before)
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations refused again", 30))
            end = time.monotonic() + OPEN_LOAD_S
            unanswered = []

            def load():
                while time.monotonic() < end:
                    try:
                        with kxclient.Connection(HOST, server.port, timeout=REQUEST_S) as c:
                            r = c.login("alice", "pw")
                            if r is not None and r.errno == 0:
                                opens_all(c)
                    except socket.timeout:
                        unanswered.append("open")
                    except (OSError, kxclient.Closed, kxclient.ProtocolError):
                        pass  # a refused allocation may end the session

            workers = [threading.Thread(target=load) for _ in range(OPEN_CLIENTS)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            self.assertIsNone(server.proc.poll(), "the daemon ended:\n" + server.log()[-4000:])
            self.assertEqual(unanswered, [])
            self.assertIn("malloc failed", server.log())
            server.proc.send_signal(signal.SIGUSR2)
            self.assertTrue(server.wait_log("allocations served again", 30))
            # The load's sessions end as their clients went.
            after = wait_until(held, 30, accept=lambda h: h == before)
            self.assertEqual(after, before, "descriptors kept after the refused opens")
            with kxclient.Connection(HOST, server.port, timeout=30) as c:
                self.assertEqual(c.login("admin", "adminpw").errno, 0)
                self.assertEqual(opens_all(c), [0] * len(devices))
        finally:
            self.assertEqual(server.close(), 0)

    def test_a_set_whose_clean_mark_ran_out_of_memory_stays_active(self):
        """A session's end closes the RAID set the session left open; memory
        that runs out while the set is marked clean (a fault point in the
        mark writer, -T) ends that session's clean-up alone: the daemon
        serves on, and the set stays marked active, as after a crash, so that
        its next open resyncs it (a fresh daemon's writable open, whose close
        marks it clean) and what was acknowledged reads back."""
        base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_memshort_"))
        self.addCleanup(shutil.rmtree, base, True)
        m = MemberSet(base, 1, 2, 0)
        data = os.urandom(4096)
        server = TestServer("-p", 1, "-T", 0, env=NO_LEAK_CHECK)
        try:
            # The set's keeper may mark it clean first (after 200 ms without
            # writes): then the session's end has no mark to write, and the
            # next session tries again.
            for _ in range(10):
                with server.login() as c:
                    self.assertEqual(c.set_codec("none").errno, 0)
                    r = c.open(m.desc, RW | BDEV)
                    self.assertEqual(r.errno, 0, r.fields)
                    r = c.write(r["fd"], data, offset=0)
                    self.assertEqual((r.errno, r["len"]), (0, len(data)), r.fields)
                if server.wait_log("clean mark refused", 10):
                    break
            self.assertTrue(server.wait_log("left as after a crash", 10), server.log()[-4000:])
            with server.login() as c:
                self.assertEqual(c.ioctl2(GET_CTX_ID, olen=32).errno, 0)
            self.assertIsNone(server.proc.poll())
            self.assertEqual(m.states(), ["active", "active"])
        finally:
            self.assertEqual(server.close(), 0)
        fresh = TestServer("-p", 1)
        try:
            with fresh.login() as c:
                self.assertEqual(c.set_codec("none").errno, 0)
                r = c.open(m.desc, RW | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                got = c.read(r["fd"], len(data), offset=0)[1]
                self.assertEqual(got, data)
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
            self.assertEqual(m.states(), ["clean", "clean"])
        finally:
            self.assertEqual(fresh.close(), 0)


# What an allocation refused in the middle of a C function's work, or a
# close it interrupted, leaves behind is not these tests' concern: the leak
# check is off for their servers.
NO_LEAK_CHECK = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
PIECE = 8 << 20
KXZ_BLOCK = 4096
LOAD_S = 20  # a daemon that hangs fails the test, it does not hold it
REQUEST_S = 30  # an answer that takes longer counts as none
READERS = 6
OPENERS = 2
REFUSE_EVERY = "50:200"  # one in 50 of the platform's allocations, one in 200 of C++'s
CHUNK = 64 * 1024
MEMBER_BYTES = 256 << 10
SET_SHAPES = [(1, 2, 0), (5, 3, 2), (6, 4, 2), (10, 4, 0x102)]  # (level, members, md layout)
OPEN_REFUSE_EVERY = "40:100"  # refused allocations of the device opens' load
OPEN_LOAD_S = 15
OPEN_CLIENTS = 4
# The logs' rotation under a memory shortage.
ROTATE_LOAD_S = 10
ROTATE_S = 0.02  # both logs renamed away this often
HUP_EVERY = 10  # and SIGHUP every so many rounds
ROTATION_CLIENTS = 6
ROTATION_READERS = 24  # under the address-space limit: their pieces fill it
ROTATE_REFUSE_EVERY = "50:50"
AS_ROOM = 96 << 20
# Connections arriving before login while allocations are refused.
ADMIT_LOAD_S = 8
ADMIT_CLIENTS = 8
ADMIT_REFUSE_EVERY = "50:20"
UNAUTH_TABLE = 8


def vm_size(pid):
    """The address space the process has mapped, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmSize:\s+(\d+)", f.read(), re.M).group(1)) * 1024


def sanitized(program):
    """Whether program carries AddressSanitizer or ThreadSanitizer."""
    with open(program, "rb") as f:
        text = f.read()
    return b"__asan_init" in text or b"__tsan_init" in text


class MemberSet:
    """A RAID set of md version-1.2 members named by a kxi description, and
    what its writers were answered: bytes acknowledged, and sectors whose
    write was refused or went unanswered (which may or may not have
    landed)."""

    def __init__(self, base, level, n, layout):
        self.level = level
        self.dir = os.path.join(base, "raid%d" % level)
        os.mkdir(self.dir)
        size = raid_ref.set_bytes(level, n, MEMBER_BYTES)
        self.image = bytearray(size)
        self.unsure = bytearray(size // 512)
        raid_ref.write_members(self.dir, level, layout, n, CHUNK, MEMBER_BYTES, "1.2", bytes(self.image))
        self.desc = os.path.join(self.dir, "set.kxi")
        with open(self.desc, "w") as f:
            f.write("[base]\ntype=raid_mdadm\n[raid_dlist]\n" +
                    "".join("%d=m%d.img\n" % (i, i) for i in range(n)))
        self.acknowledged = 0
        self.rng = random.Random(level)

    def writer(self, answered):
        """A session's work: the set opened for writing, a few writes, and a
        disconnect with the set still open."""
        def body(c):
            if not answered(c.set_codec("none"), "codec"):
                return
            r = c.open(self.desc, RW | BDEV)
            if not answered(r, "open"):
                return
            fd = r["fd"]
            for _ in range(4):
                length = self.rng.choice([512, 4096, 65536])
                off = self.rng.randrange(0, (len(self.image) - length) // 512 + 1) * 512
                data = self.rng.randbytes(length)
                for k in range(off // 512, (off + length) // 512):
                    self.unsure[k] = 1
                r = c.write(fd, data, offset=off)
                if answered(r, "write") and r["len"] == length:
                    self.image[off:off + length] = data
                    for k in range(off // 512, (off + length) // 512):
                        self.unsure[k] = 0
                    self.acknowledged += length
        return body

    def states(self):
        """The "State" mdadm --examine reads in each member's superblock."""
        out = []
        for name in sorted(f for f in os.listdir(self.dir) if f.endswith(".img")):
            r = subprocess.run(["mdadm", "--examine", os.path.join(self.dir, name)], capture_output=True, text=True)
            states = [line.split(" : ", 1)[1].strip() for line in r.stdout.splitlines()
                      if line.strip().startswith("State :")]
            out.append(states[0] if states else r.stdout + r.stderr)
        return out

    def check(self, test, c):
        r = c.open(self.desc, RO | BDEV)
        test.assertEqual(r.errno, 0, r.fields)
        got = bytearray()
        while len(got) < len(self.image):
            rr, data = c.read(r["fd"], min(1 << 20, len(self.image) - len(got)), offset=len(got))
            test.assertEqual(rr.errno, 0, rr.fields)
            test.assertTrue(data)
            got += data
        test.assertEqual(c.close_fd(r["fd"]).errno, 0)
        bad = [k for k in range(len(self.unsure)) if not self.unsure[k] and
               got[k * 512:(k + 1) * 512] != self.image[k * 512:(k + 1) * 512]]
        test.assertFalse(bad, "%d acknowledged sectors read back otherwise, the first %s" % (len(bad), bad[:1]))


if __name__ == "__main__":
    unittest.main()
