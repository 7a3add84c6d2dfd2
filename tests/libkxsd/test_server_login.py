"""Logins by password and by challenge, the lockout, info, exit and the
login settings of ioctl2 10 and 11, driven by the tests' own protocol
client; answers computed with hashlib, settings encrypted with
python3-cryptography."""

import base64
import configparser
import hashlib
import json
import os
import platform
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import kxclient
from kxclient import CONF_GET, CTX_RUN_STATUS, GET_CTX_ID, RW, CREAT, SET_DISPOSE, login_key
from kxpeer import Peer
from kxserver import (NOBODY, TestServer, can_switch_user, host_addresses, in_netns, link_peer, make_cert,
                      netns_server, netns_usable)

WRONG = "Wrong user or password"
USERS = {
    "alice": {"passwd": "pw", "write_enable": 1},
    "carol": {"passwd": "cpw"},
}


def sha_form(passwd):
    return "{SHA}" + base64.b64encode(hashlib.sha1(passwd.encode()).digest()).decode()


def info_of(c):
    r = c.request("info")
    assert (r.errno, r.errno_str) == (0, ""), r.fields
    return dict(re.findall(r"^(\w+)=\[(.*)\]$", r["info"], re.M))


def conf_lines(c):
    r = c.ioctl2(CONF_GET, olen=64)
    assert r.errno == 0, r.fields
    return r["data"]


class LoginTest(unittest.TestCase):
    tls = False  # the connections go to the kxps listener

    @classmethod
    def server_args(cls):
        return ("-p", 1)

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(*cls.server_args(), kxsd={"login:login_fail_count": 1000}, users=USERS)

    def connect(self):
        return self.server.connect(tls=self.tls)

    def login(self, user="alice", passwd="pw"):
        return self.server.login(user, tls=self.tls, passwd=passwd)

    @classmethod
    def tearDownClass(cls):
        assert cls.server.close() == 0

    def test_password_logins(self):
        # (user, password, errno, errno_str)
        cases = [
            ("alice", "pw", 0, ""),
            ("alice", sha_form("pw"), 0, ""),
            ("admin", "adminpw", 0, ""),
            ("alice", "wrong", 1, WRONG),
            ("alice", "", 1, WRONG),
            ("nobody", "pw", 1, WRONG),
            (":", "", 1, WRONG),
            ("", "", 1, WRONG),
        ]
        for user, passwd, errno, text in cases:
            with self.subTest(user=user, passwd=passwd), self.connect() as c:
                r = c.login(user, passwd)
                self.assertEqual(r.names(), ["errno", "errno_str", "os_type"])
                self.assertEqual((r.errno, r.errno_str, r["os_type"]), (errno, text, 2))
                # Certified or not: "info" is answered or ends the connection.
                if errno == 0:
                    self.assertEqual(c.request("info").errno, 0)
                else:
                    c.send(kxclient.frame(kxclient.CODES["info"], kxclient.body("info")))
                    self.assertTrue(c.closed_by_server())

    def test_challenge_sequences(self):
        def init2(c, user="alice", ver=0x1081002):
            return c.request("init2", user=user, ver=ver)

        def init3(c, key):
            return c.request("init3", lkey=key)

        def answer(r, user="alice", passwd="pw"):
            return login_key(user, passwd, r["cert"])

        with self.subTest("init3 first, empty answer"), self.connect() as c:
            self.assertEqual((init3(c, "").errno, init3(c, "").errno_str), (1, WRONG))
        with self.subTest("an unknown name is answered as a known one"), self.connect() as c:
            first = init2(c)
            r = init2(c, "nobody")
            self.assertEqual(r.names(), ["ver", "errno", "cert", "errno_str"])
            self.assertEqual((r["ver"], r.errno, r.errno_str), (0x1081002, 0, ""))
            self.assertRegex(r["cert"], r"^[0-9a-f]{256}$")
            # Its challenge replaced the first one, and no answer matches it.
            self.assertEqual((init3(c, answer(first)).errno, init3(c, answer(r, "nobody", "")).errno), (1, 1))
            c.send(kxclient.frame(kxclient.CODES["info"], kxclient.body("info")))
            self.assertTrue(c.closed_by_server())
        with self.subTest("only the latest challenge counts"), self.connect() as c:
            first, second = init2(c), init2(c)
            self.assertNotEqual(first["cert"], second["cert"])
            self.assertEqual(init3(c, answer(first)).errno, 1)
            self.assertEqual(init3(c, answer(second).upper()).errno, 1)
            r = init3(c, answer(second))
            self.assertEqual((r.names(), r.errno, r.errno_str), (["errno", "errno_str"], 0, ""))
            self.assertEqual(info_of(c)["readonly"], "0")
        with self.subTest("challenge of 256 hex characters, reply as sent"), self.connect() as c:
            r = init2(c, "carol", ver=7)
            self.assertEqual((r["ver"], r.errno, r.errno_str), (7, 0, ""))
            self.assertRegex(r["cert"], r"^[0-9a-f]{256}$")
            self.assertEqual(init3(c, answer(r, "carol", "cpw")).errno, 0)
            self.assertEqual(info_of(c)["readonly"], "1", "carol may not write")

    def test_info(self):
        with self.login("admin", "adminpw") as c:
            info = info_of(c)
        self.assertEqual(list(info), ["ver", "plat", "arch", "bit", "order", "hostname", "log_file", "is_root",
                                      "readonly", "allow_lsblk", "allow_shell"])
        self.assertEqual(info["ver"], "1.8.16.2")
        self.assertEqual((info["plat"], info["arch"], info["bit"], info["order"]),
                         ("linux", platform.machine(), "64", "little"))
        self.assertEqual(info["hostname"], socket.gethostname())
        self.assertEqual(info["is_root"], "1" if os.geteuid() == 0 else "0")
        self.assertEqual((info["readonly"], info["allow_lsblk"], info["allow_shell"]), ("0", "1", "1"))
        with self.login("alice") as c:
            info = info_of(c)
        self.assertEqual((info["readonly"], info["allow_lsblk"], info["allow_shell"]), ("0", "0", "0"))

    def test_exit_ends_a_kept_session_without_reply(self):
        c = self.login()
        self.assertEqual(c.ioctl2(SET_DISPOSE, "0").errno, 0)
        sid = int(c.ioctl2(GET_CTX_ID, olen=32)["data"][:-1])
        c.send(kxclient.frame(kxclient.CODES["exit"], kxclient.body("exit")))
        self.assertTrue(c.closed_by_server())
        c.close()
        with self.login() as probe:
            status = kxclient.wait_until(lambda: probe.ioctl2(CTX_RUN_STATUS, str(sid), olen=8).errno, 10,
                                         lambda v: v == -2)
            self.assertEqual(status, -2)


# Root is never locked out on this host: the lockout's clients here are
# taken for the local account 65534 ("-U").
AS_NOBODY = ("-U", 65534)


class LockoutTest(unittest.TestCase):
    def test_failures_lock_the_address_for_every_login(self):
        server = TestServer("-p", 1, *AS_NOBODY, kxsd={"login:login_fail_count": 3, "login:login_fail_wait_m": 1},
                            users=USERS)
        try:
            with server.connect() as c:
                # A success before the limit resets the count.
                for passwd, errno in [("x", 1), ("x", 1), ("pw", 0), ("x", 1), ("x", 1), ("pw", 0)]:
                    self.assertEqual(c.login("alice", passwd).errno, errno)
                for _ in range(3):
                    self.assertEqual(c.login("alice", "x").errno, 1)
                locked = re.compile(r"^Login failed 3 times, Please try again in (0\.\d\d|1\.00) minutes$")
                r = c.login("alice", "pw")
                self.assertEqual(r.errno, 2)
                self.assertRegex(r.errno_str, locked)
                r = c.request("init2", user="alice", ver=1)
                self.assertEqual((r.errno, r["cert"]), (2, ""))
                self.assertRegex(r.errno_str, locked)
                r = c.request("init3", lkey="0" * 40)
                self.assertEqual(r.errno, 2)
        finally:
            self.assertEqual(server.close(), 0)

    def test_a_success_does_not_clear_the_guesses_at_another_account(self):
        server = TestServer("-p", 1, *AS_NOBODY, kxsd={"login:login_fail_count": 5, "login:login_fail_wait_m": 1},
                            users=USERS)
        locked = re.compile(r"^Login failed 5 times, Please try again in (0\.\d\d|1\.00) minutes$")
        try:
            with server.connect() as c:
                # Guesses at carol's password, each followed by a login of
                # alice by password or by challenge.
                results = []
                for i in range(40):
                    guess = c.login("carol", "guess%d" % i)
                    own = c.login("alice", "pw") if i % 2 else c.login_challenge("alice", "pw")
                    results.append((guess.errno, own.errno))
                self.assertEqual(results[:5], [(1, 0)] * 4 + [(1, 2)])
                self.assertEqual(set(results[5:]), {(2, 2)})
                for user, passwd in [("carol", "cpw"), ("alice", "pw")]:
                    r = c.login(user, passwd)
                    self.assertEqual(r.errno, 2)
                    self.assertRegex(r.errno_str, locked)
            with server.connect() as c:
                r = c.login_challenge("alice", "pw")
                self.assertEqual(r.errno, 2)
                self.assertRegex(r.errno_str, locked)
        finally:
            self.assertEqual(server.close(), 0)

    def test_unknown_names_get_a_challenge_and_their_answers_count(self):
        server = TestServer("-p", 1, *AS_NOBODY, kxsd={"login:login_fail_count": 3, "login:login_fail_wait_m": 1},
                            users=USERS)
        try:
            with server.connect() as c:
                known = c.request("init2", user="alice", ver=5)
                wrong = c.request("init3", lkey=login_key("alice", "guess", known["cert"]))
                self.assertEqual((wrong.errno, wrong.errno_str), (1, WRONG))
                self.assertEqual(c.login("alice", "pw").errno, 0)
                # Challenges alone tell nothing and count for no name.
                for i in range(5):
                    for user in ["alice", "nobody%d" % i]:
                        r = c.request("init2", user=user, ver=5)
                        self.assertEqual(r.names(), known.names())
                        self.assertEqual((r["ver"], r.errno, r.errno_str), (5, 0, ""))
                        self.assertRegex(r["cert"], r"^[0-9a-f]{256}$")
                self.assertEqual(c.login("carol", "cpw").errno, 0)
                # Answers for unknown names fail as wrong answers do, and
                # lock the address at the count, whatever logs in between.
                for i in range(3):
                    r = c.request("init2", user="nobody%d" % i, ver=5)
                    answer = c.request("init3", lkey=login_key("nobody%d" % i, "pw", r["cert"]))
                    self.assertEqual((answer.names(), answer.errno, answer.errno_str),
                                     (wrong.names(), wrong.errno, wrong.errno_str))
                    if i < 2:
                        self.assertEqual(c.login("alice", "pw").errno, 0)
                r = c.login("alice", "pw")
                self.assertEqual(r.errno, 2)
                self.assertRegex(r.errno_str, r"^Login failed 3 times, Please try again in")
        finally:
            self.assertEqual(server.close(), 0)

    def test_without_a_configuration_file_every_login_fails(self):
        server = TestServer("-p", 1, no_conf=True)
        try:
            with server.connect() as c:
                for user, passwd in [("", ""), ("admin", "adminpw"), ("alice", "pw")]:
                    self.assertEqual((c.login(user, passwd).errno, c.login(user, passwd).errno_str), (1, WRONG))
                r = c.request("init2", user="", ver=1)
                self.assertEqual((r.errno, r["cert"]), (1, ""))
        finally:
            self.assertEqual(server.close(), 0)


class FirstRunTest(unittest.TestCase):
    """A fresh installation: empty main user and password."""

    def test_credentials_set_once_then_read_only(self):
        server = TestServer("-p", 1, kxsd={"user": "", "passwd": ""}, users=USERS)
        os.chmod(server.conf_file, 0o644)
        try:
            with server.connect() as c:
                self.assertEqual(c.login("", "").errno, 0)
                self.assertEqual(conf_lines(c), b"allow_add_user=1\nallow_set_readonly=1\0")
                self.assertEqual(c.ioctl2(CONF_GET, olen=10).errno, -2)
                # A password login holds no key to decrypt with.
                r = c.ioctl2(kxclient.CONF_SET, "user=c2VjcmV0\npasswd=c2VjcmV0")
                self.assertEqual(r.errno, -1)
                self.assertRegex(r.errno_str, "^user is invalid")
            with server.login("alice") as other:
                other.key = "k" * 40
                r = other.conf_set(user="mallory", passwd="m")
                self.assertEqual((r.errno, r.errno_str), (-10, "Permission denied (blocked by config): only the main user (user of [kxsd]) changes these settings"))
            with server.connect() as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                r = c.conf_set(user="root2", passwd="s3cret", olen=8)
                self.assertEqual((r.errno, r.errno_str, r["data"]), (0, "", b"\0" * 8))
                self.assertEqual(conf_lines(c), b"allow_add_user=0\nallow_set_readonly=1\0")
            for user, passwd, errno in [("", "", 1), ("root2", "s3cret", 0)]:
                with server.connect() as c:
                    self.assertEqual(c.login(user, passwd).errno, errno)
            with server.connect() as c:
                self.assertEqual(c.login_challenge("root2", "s3cret").errno, 0)
                self.assertEqual(c.conf_set(readonly=1).errno, 0)
                self.assertEqual(conf_lines(c), b"allow_add_user=0\nallow_set_readonly=0\0")
                r = c.open(os.path.join(server.dir, "new"), RW | CREAT)
                self.assertEqual((r.errno, r.errno_str, r["fd"]), (-113, "kxsd config is in read-only mode", 0))
            self.assertEqual(stat.S_IMODE(os.stat(server.conf_file).st_mode), 0o600)
            # Plain UTF-8, without a byte order mark, that other tools read.
            with open(server.conf_file, "rb") as f:
                self.assertFalse(f.read().startswith(b"\xef\xbb\xbf"))
            saved = configparser.ConfigParser(interpolation=None)
            saved.read(server.conf_file, encoding="utf-8")
            self.assertEqual((saved["kxsd"]["user"], saved["kxsd"]["passwd"], saved["kxsd"]["readonly"]),
                             ("root2", "s3cret", "1"))
            # Each change has its audit line: who, from where, never the password.
            log = server.log()
            self.assertNotIn("s3cret", log)
            self.assertIn("user [] from [127.0.0.1] set the main user's credentials: user [root2] (login settings "
                          "request)", log)
            self.assertIn("user [root2] from [127.0.0.1] switched the server to read-only mode (login settings "
                          "request)", log)
        finally:
            self.assertEqual(server.close(), 0)


class SettingsAnswersTest(unittest.TestCase):
    """ioctl2 11 answers what it did: what it cannot do is refused with a
    code and a message, and a refused request changes nothing."""

    def test_refusals_change_nothing(self):
        server = TestServer("-p", 1, kxsd={"user": "", "passwd": ""}, users=USERS)
        both = "user and passwd are set together: both are needed"
        set_in_file = "user and passwd are already set (allow_add_user=0): change them in kxsd.ini and restart kxsd"
        try:
            with open(server.conf_file, "rb") as f:
                first = f.read()
            # Before credentials exist (the empty login, by challenge).
            with server.connect() as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                cases = [
                    # (settings text, or a function of the connection; errno; errno_str)
                    (lambda: c.conf_set(user="root2"), -2, both),
                    (lambda: c.conf_set(passwd="s3cret"), -2, both),
                    ("readonly=yes", -2, "readonly=[yes]: 0 or 1"),
                    ("user_name=root2\nreadonly=1", -2,
                     "unknown setting [user_name]: the settings are user, passwd and readonly"),
                    (lambda: c.conf_set(user="ro:ot", passwd="s3cret"), -1, "user is invalid, Cannot use"),
                    (lambda: c.conf_set(user="alice", passwd="s3cret"), -1, "User [alice] already exists"),
                ]
                for request, errno, text in cases:
                    with self.subTest(request=request):
                        r = request() if callable(request) else c.ioctl2(kxclient.CONF_SET, request)
                        self.assertEqual(r.errno, errno, r.fields)
                        self.assertTrue(r.errno_str.startswith(text), r.errno_str)
                self.assertEqual(conf_lines(c), b"allow_add_user=1\nallow_set_readonly=1\0")
            with open(server.conf_file, "rb") as f:
                self.assertEqual(f.read(), first)
            with server.connect() as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                self.assertEqual(c.conf_set(user="root2", passwd="s3cret").errno, 0)
            # Credentials set: a new pair is refused, the old one holds
            # (rotation is done in kxsd.ini and a restart).
            with server.connect() as c:
                self.assertEqual(c.login_challenge("root2", "s3cret").errno, 0)
                for user, passwd in (("root2", "n3w"), ("root3", "n3w")):
                    r = c.conf_set(user=user, passwd=passwd)
                    self.assertEqual((r.errno, r.errno_str), (-10, set_in_file))
                self.assertEqual(c.conf_set(readonly=1).errno, 0)
                self.assertEqual(c.conf_set(readonly=1).errno, 0)  # holds already
                r = c.conf_set(readonly=0)
                self.assertEqual(r.errno, -10)
                self.assertIn("set readonly=0 in kxsd.ini and restart kxsd", r.errno_str)
            for user, passwd, errno in [("root2", "s3cret", 0), ("root3", "n3w", 1), ("root2", "n3w", 1)]:
                with server.connect() as c:
                    self.assertEqual(c.login(user, passwd).errno, errno, (user, passwd))
            saved = configparser.ConfigParser(interpolation=None)
            saved.read(server.conf_file, encoding="utf-8")
            self.assertEqual((saved["kxsd"]["user"], saved["kxsd"]["passwd"], saved["kxsd"]["readonly"]),
                             ("root2", "s3cret", "1"))
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(netns_usable(), "needs root and network namespaces")
class ProtectedModeTest(unittest.TestCase):
    """The empty main user logs in from loopback only; the server and its
    clients run in a network namespace of their own, where 192.0.2.1 is an
    address of the loopback device."""

    ADDR = "192.0.2.1"

    def test_empty_credentials_from_another_address(self):
        setup = "ip link set lo up && ip addr add %s/32 dev lo && exec \"$@\"" % self.ADDR
        server = TestServer("-p", 1, "-a", "0.0.0.0", kxsd={"user": "", "passwd": ""}, users=USERS,
                            prefix=("unshare", "--net", "--", "sh", "-c", setup, "sh"))
        code = (
            "import sys, kxclient\n"
            "for host in sys.argv[2:]:\n"
            "    c = kxclient.Connection(host, int(sys.argv[1]))\n"
            "    r1 = c.login('', '')\n"
            "    r2 = c.request('init2', user='', ver=1)\n"
            "    r3 = c.login('alice', 'pw')\n"
            "    print(host, r1.errno, r2.errno, len(r2['cert']), r3.errno)\n"
        )
        try:
            out = subprocess.run(
                ["nsenter", "-t", str(server.proc.pid), "-n", "/usr/bin/python3", "-c", code, str(server.port),
                 self.ADDR, "127.0.0.1"],
                capture_output=True, text=True, timeout=60, env=dict(os.environ))
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.splitlines(), ["192.0.2.1 1 1 0 0", "127.0.0.1 0 0 256 0"])
            self.assertTrue(server.wait_log("logs in from loopback only"))
        finally:
            self.assertEqual(server.close(), 0)


class TurnedOffMainUserTest(unittest.TestCase):
    """permit_root_login=0 leaves the main user out: its logins are refused
    by name whatever the password, saying why, and counted nowhere."""

    def test_the_main_user_is_refused_by_name(self):
        server = TestServer("-p", 1, *AS_NOBODY, kxsd={"permit_root_login": 0, "login:login_fail_count": 3},
                            users=USERS)
        off = "Login of user [admin] is turned off (permit_root_login=0)"
        try:
            self.assertTrue(server.wait_log("[kxsd]: permit_root_login=0: the main user [admin] is not admitted"))
            with server.connect() as c:
                for passwd in ("adminpw", "wrong", "", "x", "y"):
                    r = c.login("admin", passwd)
                    self.assertEqual((r.errno, r.errno_str), (1, off))
                r = c.login_challenge("admin", "adminpw")
                self.assertEqual((r.errno, r.errno_str), (1, off))
                self.assertEqual(c.login("alice", "pw").errno, 0)  # nothing was counted
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user() and netns_usable(), "needs root, setpriv and network namespaces")
class PasswordlessLoginTest(unittest.TestCase):
    """An account without a password logs in from loopback only, as root:
    a peer in another network namespace, and this host at its own address,
    are refused and reach no file."""

    PEER = r'''
import sys, kxclient
host, port = sys.argv[1], int(sys.argv[2])
for user in sys.argv[3:]:
    c = kxclient.Connection(host, port, timeout=20)
    r = c.login(user, "")
    try:
        opened = c.open2("/etc/shadow")
        opened = opened.errno if opened else "none"
    except (kxclient.Closed, OSError):
        opened = "closed"
    print(user or "-", r.errno, opened)
'''

    def test_no_login_without_password_from_the_network(self):
        users = {"alice": {"passwd": "pw"}, "carol": {}, "dave": {"passwd": ""}}
        server = netns_server("-p", 1, kxsd={"passwd": ""}, users=users)
        try:
            with Peer(("unshare", "--net", "--")) as peer:
                link_peer(server, peer.pid, ["192.0.2.2/24"], ["192.0.2.9/24"])
                names = ["admin", "carol", "dave"]
                for enter in (("nsenter", "-t", str(peer.pid), "-n"), ("nsenter", "-t", str(server.proc.pid), "-n")):
                    out = subprocess.run([*enter, "/usr/bin/python3", "-c", self.PEER, "192.0.2.2", str(server.port),
                                          *names], capture_output=True, text=True, timeout=60,
                                         env=dict(os.environ), cwd="/")
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(out.stdout.splitlines(), ["%s 1 closed" % n for n in names], enter)
            # From loopback, root logs in; another account does not.
            with Peer(("nsenter", "-t", str(server.proc.pid), "-n")) as root, \
                    Peer(("nsenter", "-t", str(server.proc.pid), "-n", *NOBODY)) as nobody:
                for user in ("admin", "carol", "dave"):
                    self.assertEqual(root.attempt("127.0.0.1", server.port, user, ""), 0, user)
                    self.assertEqual(nobody.attempt("127.0.0.1", server.port, user, ""), 1, user)
                    self.assertEqual(root.attempt("127.0.0.1", server.port, user, "x"), 1, user)
            log = server.log()
            for path, section, user in ((server.conf_file, "kxsd", "admin"), (server.rights_file, "carol", "carol"),
                                        (server.rights_file, "dave", "dave")):
                self.assertEqual(log.count("%s [%s]: user [%s] has no passwd: it logs in only from loopback, and "
                                           "there only as root\n" % (path, section, user)), 1, log)
            self.assertNotIn("[alice]: user [alice] has no passwd", log)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(netns_usable(), "needs root and network namespaces")
class SiteLockoutTest(unittest.TestCase):
    """A peer spreading wrong passwords over 500 /64s of one IPv6 /48, each
    /64 below the lockout's count, is locked out by its /48's budget; root
    still logs in from this host."""

    PEER = r'''
import json, socket, sys, time, kxclient
host, port = sys.argv[1], int(sys.argv[2])
# The new link carries packets once its neighbours are found: wait for it.
deadline = time.monotonic() + 60
while True:
    try:
        socket.create_connection((host, port), timeout=5, source_address=("2001:db8:1:ffff::1", 0)).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.1)
out = []
for i in range(500):
    source = "2001:db8:1:%x::1" % ((i * 257) & 0xffff)
    for _ in range(4):
        with kxclient.Connection(host, port, timeout=20, source=source) as c:
            errno = c.login("admin", "guess%d" % len(out)).errno
        out.append(errno)
        if errno == 2:
            break
print(json.dumps(out))
'''

    def test_guesses_spread_over_a_site_are_locked_out(self):
        server = netns_server("-p", 1, kxsd={"login:login_fail_count": 5, "login:login_fail_wait_m": 60})
        try:
            with Peer(("unshare", "--net", "--")) as peer:
                # The peer holds the whole /48; the server reaches it through the veth pair.
                link_peer(server, peer.pid, ["fd00::2/64"], ["fd00::9/64"],
                          "ip -6 route add local 2001:db8:1::/48 dev lo\nsysctl -qw net.ipv6.ip_nonlocal_bind=1")
                in_netns(server.proc.pid, "ip -6 route add 2001:db8:1::/48 via fd00::9")
                out = subprocess.run(["nsenter", "-t", str(peer.pid), "-n", "/usr/bin/python3", "-c", self.PEER,
                                      "fd00::2", str(server.port)], capture_output=True, text=True, timeout=300,
                                     env=dict(os.environ), cwd="/")
                self.assertEqual(out.returncode, 0, out.stderr)
                got = json.loads(out.stdout)
                budget = 32 * 5  # IPCHECK_NET48_CLIENTS x login_fail_count
                self.assertEqual(got[:budget], [1] * budget)
                self.assertEqual(set(got[budget:]), {2})
                self.assertTrue(server.wait_log("network 2001:db8:1::/48: %d failed logins within 60 minutes: "
                                                "every address in it is locked out for 60 minutes" % budget))
                with Peer(("nsenter", "-t", str(server.proc.pid), "-n")) as root:
                    for host in ("127.0.0.1", "::1", "fd00::2"):
                        self.assertEqual(root.attempt(host, server.port, "admin", "adminpw", source=host), 0, host)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user() and netns_usable(), "needs root, setpriv and network namespaces")
class HostAddressLockoutTest(unittest.TestCase):
    """In a network namespace of the test's own, 192.0.2.2 and fd00::2 are
    addresses of this host: a local account is one client at all of them
    and over loopback, on kxp and kxps alike."""

    def test_an_account_locks_itself_at_every_address_of_the_host(self):
        base = tempfile.mkdtemp(prefix="kxsd_host_lockout_")
        self.addCleanup(shutil.rmtree, base, True)
        crt, key = make_cert(base)
        server = netns_server("-p", 1, "-P", 1, "-c", crt, "-k", key,
                              kxsd={"login:login_fail_count": 5, "login:login_fail_wait_m": 60}, users=USERS)
        try:
            host_addresses(server.proc.pid)
            enter = ("nsenter", "-t", str(server.proc.pid), "-n")
            doors = [(host, port, tls) for host in ("192.0.2.2", "fd00::2", "127.0.0.1", "::1")
                     for port, tls in ((server.port, None), (server.tls_port, server.cert_sha256))]
            with Peer(enter + NOBODY) as nobody, Peer(enter) as root:
                # Five wrong passwords at the host's own address, from it.
                got = [nobody.attempt("192.0.2.2", server.port, "admin", "wrong", source="192.0.2.2")
                       for _ in range(5)]
                self.assertEqual(got, [1] * 5)
                # uid 65534 is locked out at every address and door, with
                # the right password too; root logs in at each of them.
                for host, port, tls in doors:
                    self.assertEqual(nobody.attempt(host, port, "admin", "adminpw", tls, host), 2, (host, tls))
                    self.assertEqual(root.attempt(host, port, "admin", "adminpw", tls, host), 0, (host, tls))
                    self.assertEqual(root.attempt(host, port, "alice", "pw", tls, host), 0, (host, tls))
            log = server.log()
            for who in (r"192\.0\.2\.2 uid=65534", r"192\.0\.2\.2 uid=0", r"fd00:[0:]+2 uid=65534", r"fd00:[0:]+2 uid=0"):
                self.assertRegex(log, r"user=\[admin\] peer=\[%s\]" % who)
        finally:
            self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main()
