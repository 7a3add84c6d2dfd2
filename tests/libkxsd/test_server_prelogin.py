"""Connections before the login: the limits per client address and in all
(a connection over one is closed at accept, before any byte), the slot a
login or a close gives back, the time to send a first request, and the one
log line a second that counts the refused connections."""

import re
import time
import unittest

import kxclient
from kxserver import HOST, TestServer

OTHER = "127.0.0.2"  # another client's loopback address
REFUSED = re.compile(r"refused (\d+) connections before login in the last \d+ ms "
                     r"\(per address (\d+), in all (\d+), descriptors (\d+)\)")
NO_LOCKOUT = {"login:login_fail_count": 0}  # the probes' failed logins lock nobody out


def addr(i):
    return "127.0.1.%d" % (i + 1)


def admitted(c):
    """Whether the server kept c: a failed login is answered, and the
    connection stays before login."""
    try:
        r = c.login("alice", "wrong")
    except kxclient.Closed:
        return False
    return r is not None and r.errno == 1


def refusals(server):
    """(lines, [total, per address, in all, descriptors] summed) of the
    refusal lines in the log."""
    found = REFUSED.findall(server.log())
    return len(found), [sum(int(m[k]) for m in found) for k in range(4)]


class LimitTest(unittest.TestCase):
    def start(self, *args, **keys):
        server = TestServer("-p", 1, *args, kxsd=dict(NO_LOCKOUT, **keys))
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        return server

    def connect(self, server, source=None):
        c = server.connect(source=source, timeout=10)
        self.addCleanup(c.close)
        return c

    def test_limits_per_address_and_in_all(self):
        # (settings, sources that fill the limits, sources then refused,
        # sources still admitted, refusals logged per address and in all
        # once a login freed a slot and the first refused source took it)
        cases = [
            ({}, [HOST] * 32, [HOST], [OTHER], (2, 0)),
            ({"max_unauth_per_ip": 3, "max_unauth_clients": 0}, [HOST] * 3, [HOST, HOST], [OTHER, addr(0)], (3, 0)),
            ({"max_unauth_per_ip": 0, "max_unauth_clients": 3}, [addr(0), addr(0), addr(1)], [addr(2), HOST], [],
             (0, 3)),
            ({"max_unauth_per_ip": 2, "max_unauth_clients": 3}, [addr(0), addr(0), addr(1)], [addr(0), addr(2)], [],
             (2, 1)),
            ({"max_unauth_per_ip": 0, "max_unauth_clients": 0}, [HOST] * 40, [], [HOST], (0, 0)),
        ]
        for keys, fill, refused, more, logged in cases:
            with self.subTest(keys=keys):
                server = self.start(**keys)
                held = [self.connect(server, s) for s in fill]
                for c in held:
                    self.assertTrue(admitted(c))
                for s in refused:
                    self.assertTrue(self.connect(server, s).closed_by_server(timeout=5), "refused from %s" % s)
                for s in more:
                    self.assertTrue(admitted(self.connect(server, s)), "admitted from %s" % s)
                # A login gives its slot back: the first refused source is
                # admitted once, then refused again.
                self.assertEqual(held[0].login("alice", "pw").errno, 0)
                if refused:
                    self.assertTrue(admitted(self.connect(server, refused[0])))
                    self.assertTrue(self.connect(server, refused[0]).closed_by_server(timeout=5))
                # Every refusal in the log lines, by its reason.
                _, sums = kxclient.wait_until(lambda: refusals(server), 5, lambda r: r[1][0] >= sum(logged))
                self.assertEqual(sums[1:], [*logged, 0])
                # A close gives the slot back too, once the server has seen it.
                held[1].close()
                source = fill[1]
                self.assertTrue(kxclient.wait_until(lambda: admitted(self.connect(server, source)), 10))

    def test_a_connection_must_send_its_first_request_in_time(self):
        server = self.start("-F", 600)
        t0 = time.monotonic()
        silent = self.connect(server)
        partial = self.connect(server)
        partial.send(b"KX\x01")  # a head that never completes
        talker = self.connect(server)
        self.assertTrue(admitted(talker))
        for c in (silent, partial):
            self.assertTrue(c.closed_by_server(timeout=10))
        self.assertGreaterEqual(time.monotonic() - t0, 0.55)
        # The one that sent a request in time has the time to log in.
        self.assertEqual(talker.login("alice", "pw").errno, 0)
        self.assertTrue(server.wait_log("no request within 600 ms"))
        self.assertTrue(server.wait_log("net_read head len=3 need=8"))

    def test_refusals_are_counted_in_one_line_a_second(self):
        server = self.start(max_unauth_per_ip=1)
        self.assertTrue(admitted(self.connect(server)))
        flood = 300
        t0 = time.monotonic()
        for i in range(flood):
            c = server.connect(timeout=10)
            if i % 50 == 0:  # refused before any byte
                self.assertTrue(c.closed_by_server(timeout=5))
            c.close()
        lines, sums = kxclient.wait_until(lambda: refusals(server), 10, lambda r: r[1][0] >= flood)
        spent = time.monotonic() - t0
        self.assertEqual(sums, [flood, flood, 0, 0])
        self.assertLessEqual(lines, int(spent) + 2, "one line a second, not one a connection")
        self.assertNotIn("too many connected", server.log())


if __name__ == "__main__":
    unittest.main()
