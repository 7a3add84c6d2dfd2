"""Sessions of the server: ioctl2 101-107, keeping a session after its
connection broke, re-attach with and without resend, expiry, max_clients
and the server stop, driven by the tests' own protocol client."""

import os
import tempfile
import time
import unittest

import kxclient
from kxblob import BINARY, INT32, STRING
from kxclient import (ATTACH_CTX, ATTACH_CTX_REPLY, CTX_REQ_STOP, CTX_RUN_STATUS, GET_CTX_ID, GET_LAST_CMD_IDX,
                      SET_DISPOSE, wait_until)
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user

# A second unprivileged account, neither root nor the owner of the
# configuration.
OTHER = ("setpriv", "--reuid=65533", "--regid=65533", "--clear-groups")


def text(r):
    """The NUL-terminated text of a reply's "data"."""
    assert r.errno == 0, r.fields
    assert r["data"].endswith(b"\0"), r["data"]
    return r["data"][:-1].decode()


def ctx_id(c):
    return int(text(c.ioctl2(GET_CTX_ID, olen=32)))


def status(c, sid):
    """ "1", "0", or the errno of 106."""
    r = c.ioctl2(CTX_RUN_STATUS, str(sid), olen=8)
    return text(r) if r.errno == 0 else r.errno


class SessionTest(unittest.TestCase):
    tls = False  # the connections go to the kxps listener

    @classmethod
    def server_args(cls):
        return ("-p", 1, "-r", 500, "-t", 200, "-K", 1500)

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(*cls.server_args())

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        assert status == 0, "the server ended with %r" % status

    def login(self, user="alice"):
        return self.server.login(user, tls=self.tls)

    def kept(self, user="alice"):
        """A logged-in connection whose session is kept after a break, and its id."""
        c = self.login(user)
        self.assertEqual(c.ioctl2(SET_DISPOSE, "0").errno, 0)
        return c, ctx_id(c)

    def broken(self, user="alice"):
        """The id of a kept session whose connection broke (its thread ended)."""
        c, sid = self.kept(user)
        c.close()
        with self.login(user) as probe:
            self.assertEqual(wait_until(lambda: status(probe, sid), 10, lambda v: v == "0"), "0")
        return sid

    def test_text_outputs_need_room(self):
        # (sub-code, argument, olen, errno)
        with self.login() as c:
            sid = ctx_id(c)
            cases = [
                (GET_CTX_ID, b"", 32, 0),
                (GET_CTX_ID, b"", len(str(sid)) + 1, 0),
                (GET_CTX_ID, b"", len(str(sid)), -2),
                (GET_CTX_ID, b"", 0, -2),
                (GET_LAST_CMD_IDX, "0", 1, -2),
                (CTX_RUN_STATUS, str(sid), 0, -2),
                (CTX_RUN_STATUS, str(sid), 2, 0),
            ]
            for cmd, arg, olen, errno in cases:
                with self.subTest(cmd=cmd, olen=olen):
                    r = c.ioctl2(cmd, arg, olen=olen)
                    self.assertEqual(r.errno, errno)
                    if errno:
                        self.assertEqual((r.errno_str, r["data"]), ("Invalid parameter.", b""))

    def test_reply_count_of_own_and_other_session(self):
        with self.login() as a, self.login() as b:
            self.assertEqual(text(a.ioctl2(GET_LAST_CMD_IDX, "0", olen=32)), "1")  # the login's reply
            self.assertEqual(text(a.ioctl2(GET_LAST_CMD_IDX, "0", olen=32)), "2")
            sid = ctx_id(a)
            self.assertEqual(text(b.ioctl2(GET_LAST_CMD_IDX, str(sid), olen=32)), "4")
            self.assertEqual(status(b, sid), "1")

    def test_ids_of_dead_unknown_or_foreign_sessions_answer_minus_2(self):
        with self.login() as a, self.login("bob") as bob:
            sid = ctx_id(a)
            for cmd in (GET_LAST_CMD_IDX, ATTACH_CTX, CTX_RUN_STATUS, CTX_REQ_STOP):
                # 103 reads a text that is no number as 0, its own session.
                for arg in (str(sid), "12345") + (("x", "") if cmd != GET_LAST_CMD_IDX else ()):
                    with self.subTest(cmd=cmd, arg=arg):
                        r = bob.ioctl2(cmd, arg, olen=32)
                        self.assertEqual((r.errno, r.errno_str, r["data"]), (-2, "Invalid parameter.", b""))
            self.assertEqual(status(a, sid), "1", "bob's 107 did not stop alice's session")

    def test_without_keep_a_broken_connection_frees_the_session(self):
        c = self.login()
        sid = ctx_id(c)
        c.close()
        with self.login() as probe:
            self.assertEqual(wait_until(lambda: status(probe, sid), 10, lambda v: v == -2), -2)

    def test_attach_answers_and_the_kept_session_serves_on(self):
        sid = self.broken()
        with self.login() as c:
            before = int(text(c.ioctl2(GET_LAST_CMD_IDX, str(sid), olen=32)))
            r = c.ioctl2(ATTACH_CTX, str(sid), olen=16)
            self.assertEqual((r.errno, r.errno_str, r["data"]), (0, "", b"\0" * 16))
            self.assertEqual(ctx_id(c), sid, "the kept session serves the connection now")
            self.assertEqual(text(c.ioctl2(GET_LAST_CMD_IDX, "0", olen=32)), str(before + 1))
            self.assertEqual(status(c, sid), "1")

    def test_attach_with_resend_delivers_the_lost_reply_again(self):
        a, sid = self.kept()
        # A request whose reply the client never reads.
        a.send(kxclient.frame(kxclient.CODES["ioctl2"], kxclient.body(
            "ioctl2", fd=0, cmd=GET_LAST_CMD_IDX, data=b"0\0", olen=32)))
        time.sleep(0.2)
        a.close()
        with self.login() as probe:
            self.assertEqual(wait_until(lambda: status(probe, sid), 10, lambda v: v == "0"), "0")
        lost = kxclient.reply_frame([("errno", INT32, 0), ("errno_str", STRING, ""), ("data", BINARY, b"3\0")])
        with self.login() as c:
            c.send(kxclient.frame(kxclient.CODES["ioctl2"], kxclient.body(
                "ioctl2", fd=0, cmd=ATTACH_CTX_REPLY, data=b"%d\0" % sid, olen=0)))
            self.assertEqual(c.read_reply().raw, lost)
            self.assertEqual(ctx_id(c), sid)

    def test_resend_of_a_large_reply_delivers_it_byte_for_byte(self):
        # A session kept without its connection keeps no large buffer but its
        # last reply, here a read of 2 MiB, which a resend delivers again.
        payload = os.urandom(2 << 20)
        with tempfile.NamedTemporaryFile() as f:
            f.write(payload)
            f.flush()
            a, sid = self.kept()
            self.assertEqual(a.set_codec("none").errno, 0)
            fd = a.open(f.name)["fd"]
            # The replies so far, this one's own not yet counted.
            replied = int(text(a.ioctl2(GET_LAST_CMD_IDX, "0", olen=32))) + 1
            a.send(kxclient.frame(kxclient.CODES["pread"], kxclient.body("pread", fd=fd, len=2 << 20, offset=0)))
            with self.login() as probe:
                self.assertEqual(wait_until(lambda: int(text(probe.ioctl2(GET_LAST_CMD_IDX, str(sid), olen=32))), 10,
                                            lambda n: n > replied), replied + 1)
            a.close()
        with self.login() as probe:
            self.assertEqual(wait_until(lambda: status(probe, sid), 10, lambda v: v == "0"), "0")
        with self.login() as c:
            c.send(kxclient.frame(kxclient.CODES["ioctl2"], kxclient.body(
                "ioctl2", fd=0, cmd=ATTACH_CTX_REPLY, data=b"%d\0" % sid, olen=0)))
            r = c.read_reply()
            self.assertEqual(r.errno, 0, r.errno_str)
            self.assertEqual(r["data"], payload)
            self.assertEqual(ctx_id(c), sid)

    def test_refused_attach_leaves_both_sessions(self):
        live, live_id = self.kept()
        with live, self.login() as c:
            own = ctx_id(c)
            for cmd in (ATTACH_CTX, ATTACH_CTX_REPLY):
                for target in (live_id, own, 999):  # has a thread; itself; unknown
                    with self.subTest(cmd=cmd, target=target):
                        r = c.ioctl2(cmd, str(target), olen=4, timeout=0.5)
                        if cmd == ATTACH_CTX:
                            self.assertEqual((r.errno, r["data"]), (-2, b""))
                        else:
                            self.assertIsNone(r, "a refused 105 is not answered")
                        self.assertEqual(ctx_id(c), own)
            self.assertEqual(ctx_id(live), live_id)

    def test_req_stop_ends_a_connection_kept_or_freed(self):
        for keep in (True, False):
            with self.subTest(keep=keep):
                a = self.login()
                if keep:
                    self.assertEqual(a.ioctl2(SET_DISPOSE, "0").errno, 0)
                sid = ctx_id(a)
                with self.login() as c:
                    r = c.ioctl2(CTX_REQ_STOP, str(sid))
                    self.assertEqual((r.errno, r["data"]), (0, b""))
                    self.assertTrue(a.closed_by_server())
                    want = "0" if keep else -2
                    self.assertEqual(wait_until(lambda: status(c, sid), 10, lambda v: v == want), want)
                a.close()

    def test_exit_of_kept_session_by_timer(self):
        sid = self.broken()
        with self.login() as c:
            self.assertEqual(wait_until(lambda: status(c, sid), 15, lambda v: v == -2), -2)
        self.assertTrue(self.server.wait_log("del free ctx=0x%x" % sid))


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class MaxClientsTest(unittest.TestCase):
    """max_clients bounds the sessions logged in, kept ones included; the
    connections that wait for their login count for nothing (their own
    shares bound them, max_unauth_per_ip). Root passes it, as the owner of
    the configuration would: the clients it bounds are other local accounts
    (setpriv), each a connection of its own that logs in."""
    tls = False

    def server_args(self):
        return ("-p", 1, "-a", "127.0.0.1;::1", "-r", 500, "-t", 200, "-K", 1500)

    def start(self, max_clients, **keys):
        server = TestServer(*self.server_args(), "-m", max_clients, kxsd=dict({"login:login_fail_count": 0}, **keys))
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        # The peers' tls argument: the kxps certificate's fingerprint they pin.
        self.pin = server.cert_sha256 if self.tls else None
        return server, server.tls_port if self.tls else server.port

    def test_kept_session_counts_until_the_timer_frees_it(self):
        server, port = self.start(1)
        with Peer(NOBODY) as nobody, Peer() as root:
            c = server.login(tls=self.tls)
            self.assertEqual(c.ioctl2(SET_DISPOSE, "0").errno, 0)
            c.close()
            self.assertEqual(nobody.attempt(HOST, port, "alice", "pw", self.pin), "refused")
            self.assertTrue(server.wait_log("too many connected, please try later [max_clients=1]"))
            for host in ("127.0.0.1", "::1"):
                self.assertEqual(root.attempt(host, port, "admin", "adminpw", self.pin), 0, host)
            self.assertTrue(wait_until(lambda: nobody.attempt(HOST, port, "alice", "pw", self.pin) == 0, 15, step=0.3))

    def test_connections_before_login_keep_no_one_out(self):
        server, port = self.start(2, max_unauth_per_ip=4)
        with Peer(NOBODY) as nobody, Peer(OTHER) as other, Peer() as root:
            # uid 65534 holds its share of connections before login.
            got = [nobody.open("w%d" % i, HOST, port, tls=self.pin) for i in range(5)]
            self.assertEqual(got, ["admitted"] * 4 + ["refused"])
            for host in ("127.0.0.1", "::1"):
                self.assertEqual(root.attempt(host, port, "admin", "adminpw", self.pin), 0, host)
            # Another account logs in up to max_clients sessions; past them
            # its new connection is closed at once, and the login of one
            # that connected before is refused.
            self.assertEqual(other.open("late", HOST, port, tls=self.pin), "admitted")
            for name in ("a", "b"):
                self.assertEqual(other.open(name, HOST, port, tls=self.pin), "admitted")
                self.assertEqual(other.login(name, "alice", "pw"), 0)
            self.assertEqual(other.attempt(HOST, port, "bob", "pw", self.pin), "refused")
            self.assertEqual(other.login("late", "bob", "pw"), -52)
            self.assertTrue(server.wait_log("too many connected, please try later [max_clients=2]"))
            # Root still passes, at both addresses.
            for host in ("127.0.0.1", "::1"):
                self.assertEqual(root.attempt(host, port, "admin", "adminpw", self.pin), 0, host)
            self.assertEqual([nobody.closed("w%d" % i) for i in range(4)], [False] * 4)


class KeptReplyTest(unittest.TestCase):
    """A kept session's last reply stays its user's: one confined user's
    (every peer counts as an unprivileged local account here, -U) kept
    sessions each hold the reply of an 8 MiB read, which her bound
    (max_user_mem) judges with the rest of her work and show users counts
    under her name, never as the daemon's own."""

    BOUND = 64 << 20
    SESSIONS = 16

    def test_kept_replies_count_to_their_user(self):
        server = TestServer("-p", 1, "-U", 65534, "-t", 200, kxsd={"max_user_mem": "64M", "max_user_sessions": 32})
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        with tempfile.NamedTemporaryFile() as f:
            f.truncate(8 << 20)
            answers = []
            for i in range(self.SESSIONS):
                c, sid = self.kept_read(server, f.name)
                answers.append(c)
                with server.login() as probe:
                    self.assertEqual(wait_until(lambda: status(probe, sid), 10, lambda v: v == "0"), "0")
        served = answers.count(0)
        self.assertIn(-8, answers, "no read was refused past her bound: %s" % answers)
        self.assertGreaterEqual(served, 2, answers)
        figures, accounts = server.report()
        held = accounts["alice"][0]
        own = figures["counted"] - sum(a[0] for a in accounts.values())
        # Her kept replies are hers (8 MiB each), within her bound; the
        # daemon's own holds none of them.
        self.assertGreaterEqual(held, served * (8 << 20), (answers, accounts))
        self.assertLessEqual(held, self.BOUND + (4 << 20), (answers, accounts))
        self.assertLess(own, 32 << 20, "the daemon's own holds %d MiB: %s" % (own >> 20, (answers, accounts)))

    def test_a_write_her_bound_refuses_a_work_buffer_is_answered(self):
        # A packed write whose unpacked bytes her bound has no room for (a
        # kept session holds a reply of 8 MiB, this one another and the
        # write's body) is answered -8 naming her bound, and the session
        # serves on.
        server = TestServer("-p", 1, "-U", 65534, "-t", 200, kxsd={"max_user_mem": "32M"})
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        with tempfile.NamedTemporaryFile() as f:
            f.write(os.urandom(8 << 20))
            f.flush()
            answer, sid = self.kept_read(server, f.name, "lz4")
            self.assertEqual(answer, 0)
            with server.login() as c:
                self.assertEqual(wait_until(lambda: status(c, sid), 10, lambda v: v == "0"), "0")
                self.assertEqual(c.set_codec("lz4").errno, 0)
                fd = c.open(f.name, kxclient.RW)["fd"]
                r, data = c.read(fd, 8 << 20, offset=0)
                self.assertEqual(r.errno, 0, r.errno_str)
                r = c.write(fd, data, offset=0, timeout=30)
                self.assertIsNotNone(r, "the write got no answer")
                self.assertEqual(r.errno, -8, r.errno_str)
                self.assertIn("user [alice] holds at most 32 MiB (max_user_mem)", r.errno_str)
                self.assertEqual(c.stat(f.name).errno, 0)

    def kept_read(self, server, path, codec="none"):
        """A kept session of alice that reads 8 MiB, then loses its
        connection: the read's errno and the session's id."""
        c = server.login()
        try:
            self.assertEqual(c.ioctl2(SET_DISPOSE, "0").errno, 0)
            sid = ctx_id(c)
            self.assertEqual(c.set_codec(codec).errno, 0)
            r = c.open(path)
            if r.errno != 0:
                return r.errno, sid
            rr, data = c.read(r["fd"], 8 << 20, offset=0)
            if rr.errno == 0:
                self.assertEqual(len(data), 8 << 20)
            else:
                self.assertIn("user [alice] holds at most 64 MiB (max_user_mem)", rr.errno_str)
            return rr.errno, sid
        finally:
            c.close()


class StopTest(unittest.TestCase):
    tls = False

    def server_args(self):
        return ("-p", 1, "-r", 30000, "-i", 0)

    def more_clients(self, server):
        """Silent connections of the transport besides the common ones."""
        return []

    def test_stop_with_silent_and_kept_clients(self):
        server = TestServer(*self.server_args())
        silent = server.connect(tls=self.tls)
        half = server.connect(tls=self.tls)
        half.send(kxclient.frame(kxclient.CODES["init"], kxclient.head_word(2, 1000)))  # a body that never comes
        idle = server.login(tls=self.tls)
        kept = server.login(tls=self.tls)
        self.assertEqual(kept.ioctl2(SET_DISPOSE, "0").errno, 0)
        kept.close()
        others = self.more_clients(server)
        t0 = time.monotonic()
        status = server.close()
        spent = time.monotonic() - t0
        self.assertEqual(status, 0)
        self.assertLess(spent, 15, "the stop waits for no client")
        for c in [silent, half, idle] + others:
            self.assertTrue(c.closed_by_server(timeout=5))
            c.close()


if __name__ == "__main__":
    unittest.main()
