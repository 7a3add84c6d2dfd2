"""Connections before the login: the shares of a local account (whatever
loopback or other address of this host it uses), of a network address and
of an IPv6 /64, the places a client holding fewer (or root) takes in a full
table, the slot a login or a close gives back (a connection over a share is
closed at accept, before any byte), the time to send a first request, and
the log lines a second that count the refused connections and the places
given."""

import re
import time
import unittest

import kxclient
from kxpeer import Peer
from kxserver import (HOST, NOBODY, TestServer, can_switch_user, host_addresses, link_peer, netns_server,
                      netns_usable)

REFUSED = re.compile(r"refused (\d+) connections before login in the last \d+ ms "
                     r"\(per client (\d+), per /64 (\d+), in all (\d+), descriptors (\d+)\)")
PLACES = re.compile(r"closed (\d+) connections before login in the last \d+ ms for clients holding fewer")
NO_LOCKOUT = {"login:login_fail_count": 0}  # the probes' failed logins lock nobody out
LOOPBACK_SOURCES = ["127.0.0.1"] + ["127.0.1.%d" % i for i in range(1, 12)]


def admitted(c):
    """Whether the server kept c: a failed login is answered, and the
    connection stays before login."""
    try:
        r = c.login("alice", "wrong")
    except kxclient.Closed:
        return False
    return r is not None and r.errno == 1


def refusals(server):
    """(lines, [total, per client, per /64, in all, descriptors] summed) of
    the refusal lines in the log."""
    found = REFUSED.findall(server.log())
    return len(found), [sum(int(m[k]) for m in found) for k in range(5)]


def places_given(server):
    return sum(int(n) for n in PLACES.findall(server.log()))


class LimitTest(unittest.TestCase):
    def start(self, *args, **keys):
        server = TestServer("-p", 1, *args, kxsd=dict(NO_LOCKOUT, **keys))
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        return server

    def connect(self, server, source=None):
        c = server.connect(source=source, timeout=10)
        self.addCleanup(c.close)
        return c

    def test_a_login_or_a_close_gives_the_place_back(self):
        # Root's own connections, from any loopback address: root is one
        # client, refused by its own share only.
        server = self.start(max_unauth_per_ip=2)
        held = [self.connect(server, s) for s in ("127.0.0.1", "127.0.0.2")]
        for c in held:
            self.assertTrue(admitted(c))
        self.assertTrue(self.connect(server, "127.0.1.1").closed_by_server(timeout=5))
        self.assertEqual(held[0].login("alice", "pw").errno, 0)
        self.assertTrue(admitted(self.connect(server, "127.0.1.2")))
        self.assertTrue(self.connect(server).closed_by_server(timeout=5))
        _, sums = kxclient.wait_until(lambda: refusals(server), 5, lambda r: r[1][0] >= 2)
        self.assertEqual(sums, [2, 2, 0, 0, 0])
        held[1].close()
        self.assertTrue(kxclient.wait_until(lambda: admitted(self.connect(server)), 10))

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
        for _ in range(flood):
            # Refused before any byte. Held until then: a peer whose socket
            # is gone by its accept has no owner to be counted for.
            c = server.connect(timeout=10)
            self.assertTrue(c.closed_by_server(timeout=5))
            c.close()
        lines, sums = kxclient.wait_until(lambda: refusals(server), 10, lambda r: r[1][0] >= flood)
        spent = time.monotonic() - t0
        self.assertEqual(sums, [flood, flood, 0, 0, 0])
        self.assertLessEqual(lines, int(spent) + 2, "one line a second, not one a connection")
        self.assertNotIn("too many connected", server.log())


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class LocalAccountTest(unittest.TestCase):
    """uid 65534 holds connections from eleven loopback addresses
    (127.0.1.1-11) and 127.0.0.1: one client, whatever its addresses; root's
    logins over 127.0.0.1 and ::1 all succeed meanwhile."""

    def test_one_account_keeps_no_one_out(self):
        # (settings, connections tried per source, admitted of them, places
        # root takes from them)
        cases = [
            ({"max_unauth_per_ip": 4, "max_unauth_clients": 32}, 5, 4, 0),
            ({"max_unauth_per_ip": 0, "max_unauth_clients": 32}, 3, 32, 1),
        ]
        for keys, per_source, kept, taken in cases:
            with self.subTest(keys=keys):
                server = TestServer("-p", 1, "-a", "127.0.0.1;::1", "-L", 300000, kxsd=dict(NO_LOCKOUT, **keys))
                try:
                    with Peer(NOBODY) as nobody, Peer() as root:
                        names = []
                        for source in LOOPBACK_SOURCES:
                            for i in range(per_source):
                                name = "%s/%d" % (source, i)
                                if nobody.open(name, HOST, server.port, source) == "admitted":
                                    names.append(name)
                        self.assertEqual(len(names), kept)
                        for host in ("127.0.0.1", "::1") * 3:
                            self.assertEqual(root.attempt(host, server.port, "admin", "adminpw"), 0, host)
                        # The places root took: the oldest of uid 65534's.
                        for name in names[:taken]:
                            self.assertTrue(nobody.closed(name, 10), name)
                        self.assertEqual([nobody.closed(name) for name in names[taken:]], [False] * (kept - taken))
                    tried = len(LOOPBACK_SOURCES) * per_source
                    _, sums = kxclient.wait_until(lambda: refusals(server), 5, lambda r: r[1][0] >= tried - kept)
                    per_client = tried - kept if keys["max_unauth_per_ip"] else 0
                    self.assertEqual(sums, [tried - kept, per_client, 0, tried - kept - per_client, 0])
                    self.assertEqual(kxclient.wait_until(lambda: places_given(server), 5, lambda n: n >= taken), taken)
                finally:
                    self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user() and netns_usable(), "needs root, setpriv and network namespaces")
class HostAddressTest(unittest.TestCase):
    """In a network namespace of the test's own, 192.0.2.2 and fd00::2 are
    addresses of this host (not loopback): uid 65534 connecting there is the
    same client as over loopback, and root's logins there succeed while it
    holds its share."""

    def test_an_account_at_the_hosts_own_addresses(self):
        server = netns_server("-p", 1, "-L", 300000,
                              kxsd=dict(NO_LOCKOUT, max_unauth_per_ip=4, max_unauth_clients=8))
        try:
            host_addresses(server.proc.pid)
            enter = ("nsenter", "-t", str(server.proc.pid), "-n")
            with Peer(enter + NOBODY) as nobody, Peer(enter) as root:
                got = [nobody.open("%s/%d" % (host, i), host, server.port, host)
                       for host in ("192.0.2.2", "fd00::2", "127.0.0.1") for i in range(5)]
                self.assertEqual(got.count("admitted"), 4, got)
                for host in ("192.0.2.2", "fd00::2", "127.0.0.1") * 2:
                    self.assertEqual(root.attempt(host, server.port, "admin", "adminpw", source=host), 0, host)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(netns_usable(), "needs root and network namespaces")
class NetworkPeerTest(unittest.TestCase):
    """The server in a network namespace, its clients in another, joined by
    a veth pair: network peers by address, IPv6 ones by address and /64."""

    SERVER = ["192.0.2.2/24", "fd00::2/64", "fd00:0:0:1::2/64"]
    CLIENT = ["192.0.2.%d/24" % i for i in range(10, 14)] + ["fd00::%x/64" % i for i in range(16, 22)] + \
        ["fd00:0:0:1::10/64"]

    def link(self, server, peer):
        """The veth pair between the two namespaces and their addresses."""
        link_peer(server, peer.pid, self.SERVER, self.CLIENT)

    def test_shares_of_addresses_and_networks(self):
        a, b, c, d = ("192.0.2.%d" % i for i in range(10, 14))
        v = ["fd00::%x" % i for i in range(16, 22)]
        w = "fd00:0:0:1::10"
        # (settings, steps: (op, name, source, expected) where op "open"
        # opens from source, "login" logs in, "gone" waits for the server
        # to close it; refusals logged per client, per /64 and in all;
        # places given)
        cases = [
            ({"max_unauth_per_ip": 3, "max_unauth_clients": 0},
             [("open", "a1", a, "admitted"), ("open", "a2", a, "admitted"), ("open", "a3", a, "admitted"),
              ("open", "a4", a, "refused"), ("open", "b1", b, "admitted"), ("login", "a1", None, 0),
              ("open", "a5", a, "admitted"), ("open", "a6", a, "refused")], (2, 0, 0), 0),
            ({"max_unauth_per_ip": 2, "max_unauth_clients": 3},
             [("open", "a1", a, "admitted"), ("open", "a2", a, "admitted"), ("open", "b1", b, "admitted"),
              ("open", "c1", c, "admitted"), ("gone", "a1", None, True), ("open", "b2", b, "refused"),
              ("open", "d1", d, "admitted"), ("gone", "a2", None, True), ("gone", "b1", None, False),
              ("login", "c1", None, 0), ("open", "b3", b, "admitted")], (0, 0, 1), 2),
            ({"max_unauth_per_ip": 1, "max_unauth_clients": 0},
             [("open", "v0", v[0], "admitted"), ("open", "v1", v[1], "admitted"), ("open", "v2", v[2], "admitted"),
              ("open", "v3", v[3], "admitted"), ("open", "v4", v[4], "admitted"), ("gone", "v0", None, True),
              ("open", "v4b", v[4], "refused"), ("open", "w1", w, "admitted"), ("login", "v1", None, 0),
              ("open", "v5", v[5], "admitted"), ("gone", "v2", None, False)], (1, 0, 0), 1),
        ]
        for keys, steps, logged, given in cases:
            with self.subTest(keys=keys):
                server = netns_server("-p", 1, "-L", 300000, kxsd=dict(NO_LOCKOUT, **keys))
                try:
                    with Peer(("unshare", "--net", "--")) as peer:
                        self.link(server, peer)
                        for op, name, source, want in steps:
                            if op == "open":
                                got = peer.open(name, "fd00::2" if ":" in source else "192.0.2.2", server.port,
                                                source)
                            elif op == "login":
                                got = peer.login(name, "alice", "pw")
                            else:
                                got = peer.closed(name, 10 if want else 0.2)
                            self.assertEqual(got, want, (op, name, source))
                    total = sum(logged)
                    _, sums = kxclient.wait_until(lambda: refusals(server), 5, lambda r: r[1][0] >= total)
                    self.assertEqual(sums, [total, *logged, 0])
                    self.assertEqual(kxclient.wait_until(lambda: places_given(server), 5, lambda n: n >= given), given)
                finally:
                    self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main()
