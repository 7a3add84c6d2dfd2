"""Who may use the daemon's loopback doors (kxp, kxps, the TCP debug shell,
the web console). Without credentials only root and the daemon's own user
are served (the daemon runs as root here): the same probe runs as root and,
under setpriv, as uid 65534, through the tests' protocol client, raw
sockets and raw HTTP. With credentials the owner does not matter, and the
debug shell and the web console ask loopback peers for the login, which
`kxsd -e` sends from its configuration file; credentials set by a client
while the daemon runs take effect there at once."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import kxclient
from kxserver import make_cert
from test_debug_console import HOST, KXSD, Daemon, wait_until, write_conf

FLOOD_UID = 65534


def login_lines(d):
    """The lines of the daemon's login log."""
    with open(d.login_path) as f:
        return f.read().splitlines()


def failures_told(lines, uid):
    """The failed logins of the local account uid that the login log tells
    of: its lines, and the counts of the lines that sum its failures within
    a second."""
    told = 0
    for x in lines:
        m = re.search(r"\tlogin failed form local uid=%d: (\d+) more failed logins in the last " % uid, x)
        if m:
            told += int(m.group(1))
        elif re.search(r"\tlogin failed form [^\t]* uid=%d(?::|$)" % uid, x):
            told += 1
    return told

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
HERE = os.path.dirname(os.path.abspath(__file__))

# Run by /usr/bin/python3 as the account under test: one JSON object with
# the answer of every door. Arguments: kxp port, kxps port, the kxps
# certificate's fingerprint, debug shell port, web console port, then
# optional "user:password" for the logins.
PROBE = r'''
import json, socket, sys
import kxclient
kxp, kxps = int(sys.argv[1]), int(sys.argv[2])
pin = sys.argv[3]
dbg, web = int(sys.argv[4]), int(sys.argv[5])
user, _, pwd = (sys.argv[6] if len(sys.argv) > 6 else ":").partition(":")
out = {}
for name, port, pin in (("kxp", kxp, None), ("kxps", kxps, pin)):
    with kxclient.Connection("127.0.0.1", port, tls=bool(pin), cert_sha256=pin) as c:
        r = c.login(user, pwd)
        out[name] = [r.errno, r.errno_str]
s = socket.create_connection(("127.0.0.1", dbg), timeout=30)
answer = b""
try:
    s.sendall(b"echo door\0")
    while not answer.endswith(b"\0"):
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    out["closed"] = s.recv(4096) == b"" if answer == b"login failed\0" else False
except ConnectionError:
    out["closed"] = True
s.close()
out["dbg"] = answer.decode()
s = socket.create_connection(("127.0.0.1", web), timeout=30)
s.sendall(b"GET / HTTP/1.1\r\n\r\n")
head = b""
while b"\r\n" not in head:
    chunk = s.recv(4096)
    if not chunk:
        break
    head += chunk
s.close()
out["web"] = head.split(b"\r\n")[0].decode()
print(json.dumps(out))
'''


def talk(port, *lines):
    """Sends the lines one by one on a new debug shell connection; the
    answers up to their zero bytes, until the server closes."""
    out = b""
    with socket.create_connection((HOST, port), timeout=30) as s:
        for line in lines:
            try:
                s.sendall(line.encode() + b"\0")
                answer = b""
                while not answer.endswith(b"\0"):
                    chunk = s.recv(4096)
                    if not chunk:
                        return out + answer
                    answer += chunk
                out += answer
            except ConnectionError:
                return out
    return out


def start(user="", passwd="", fail_count=5, login_log=False, keys=None):
    """A daemon with every door: kxp and kxps (a throw-away certificate),
    the debug shell and the web console; no debug pipe, so that -e goes
    over the debug shell port. keys: more keys of [kxsd]."""
    cert_dir = tempfile.mkdtemp(prefix="kxsd_doors_")
    # The daemon has read them once its kxps listener answers.
    try:
        return Daemon(user, passwd, cert=make_cert(cert_dir), fail_count=fail_count, pipe=False,
                      login_log=login_log, keys=keys)
    finally:
        shutil.rmtree(cert_dir, True)


def run_as(prefix, code, *args):
    """A Python program run as the account prefix gives: its standard
    output parsed as JSON."""
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"))
    p = subprocess.run([*prefix, "/usr/bin/python3", "-c", code, *[str(a) for a in args]], capture_output=True,
                       text=True, timeout=120, env=env, cwd="/")
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


# Run as the account under test: count logins on every door with the user
# and password given. Arguments: kxp port, debug shell port, web console
# port, user, password, number of kxp logins. The answers of each door.
LOGINS = r'''
import base64, json, socket, sys
import kxclient
kxp, dbg, web = (int(a) for a in sys.argv[1:4])
user, pwd, times = sys.argv[4], sys.argv[5], int(sys.argv[6])
out = {"kxp": []}
for _ in range(times):
    with kxclient.Connection("127.0.0.1", kxp) as c:
        r = c.login(user, pwd)
        out["kxp"].append([r.errno, r.errno_str])
s = socket.create_connection(("127.0.0.1", dbg), timeout=30)
s.sendall(("login %s %s" % (user, pwd)).encode() + b"\0")
answer = b""
while not answer.endswith(b"\0"):
    chunk = s.recv(4096)
    if not chunk:
        break
    answer += chunk
s.close()
out["dbg"] = answer.decode()
for name, auth in (("web", True), ("web_no_auth", False)):
    s = socket.create_connection(("127.0.0.1", web), timeout=30)
    head = b"GET / HTTP/1.1\r\n"
    if auth:
        head += b"Authorization: Basic " + base64.b64encode(("%s:%s" % (user, pwd)).encode()) + b"\r\n"
    s.sendall(head + b"\r\n")
    data = s.makefile("rb").read()
    s.close()
    status, _, body = data.partition(b"\r\n\r\n")
    out[name] = [status.split(b"\r\n")[0].decode(), body.decode(errors="replace")[:200]]
print(json.dumps(out))
'''


def logins(d, prefix, user, pwd, times=1):
    return run_as(prefix, LOGINS, d.kxp, d.dbg, d.web, user, pwd, times)


def probe(d, *prefix, login=None):
    """The probe's answers, run as the account prefix gives."""
    args = [str(p) for p in (d.kxp, d.kxps, d.cert_sha256, d.dbg, d.web)] + ([login] if login else [])
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"))
    p = subprocess.run([*prefix, "/usr/bin/python3", "-c", PROBE, *args], capture_output=True, text=True,
                       timeout=120, env=env, cwd="/")
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def e(d, cmds, conf=None):
    """kxsd -e with the daemon's configuration file, or another:
    (status, standard output, standard error)."""
    p = subprocess.run([KXSD, "-q", "-c", conf or d.conf, "-e", cmds], capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def can_switch_user():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


ROOT_SERVED = {"kxp": [0, ""], "kxps": [0, ""], "dbg": "door\r\n\0", "closed": False,
               "web": "HTTP/1.1 200 Output Follows"}
REFUSED = {"kxp": [1, "Wrong user or password"], "kxps": [1, "Wrong user or password"], "dbg": "login failed\0",
           "closed": True, "web": "HTTP/1.1 403 Forbidden"}


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class ProtectedMode(unittest.TestCase):
    """No credentials (the starter settings): root and the daemon's user
    only."""

    @classmethod
    def setUpClass(cls):
        cls.d = start(login_log=True)

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "Sanitizer: " not in log, log

    def test_refusals_of_another_account_are_no_failed_logins(self):
        got = logins(self.d, NOBODY, "", "", times=7)
        self.assertEqual(got["kxp"], [[1, "Wrong user or password"]] * 7)
        self.assertEqual(got["dbg"], "login failed\0")
        self.assertEqual(got["web"][0], "HTTP/1.1 403 Forbidden")
        # Neither counted nor locked: root goes on at once, and the login
        # log holds no failure.
        self.assertEqual(logins(self.d, [], "", "")["kxp"], [[0, ""]])
        with open(self.d.login_path) as f:
            self.assertNotIn("login failed", f.read())

    def test_another_account_is_refused_at_every_door_and_root_served(self):
        self.assertEqual(probe(self.d, *NOBODY), REFUSED)
        log = self.d.log()
        for door in ("kxp login", "kxps login", "debug shell", "web console"):
            self.assertEqual(log.count("%s without user and passwd: peer [127.0.0.1] uid=65534 refused: only root "
                                       "is served\n" % door), 1, log)
        # Root after the refusals: served everywhere.
        self.assertEqual(probe(self.d), ROOT_SERVED)
        status, out, err = e(self.d, "echo via_e")
        self.assertEqual((status, out), (0, "via_e\n"), err)

    def test_the_web_console_routes_are_closed_to_another_account(self):
        code = ("import socket, sys\n"
                "for target in sys.argv[2:]:\n"
                "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
                "    s.sendall(b'GET ' + target.encode() + b' HTTP/1.1\\r\\n\\r\\n')\n"
                "    print(s.recv(64).split(b'\\r\\n')[0].decode())\n")
        targets = ["/favicon.ico", "/cmd?command=id", "/log", "/config", "/metrics"]
        p = subprocess.run([*NOBODY, "/usr/bin/python3", "-c", code, str(self.d.web), *targets], capture_output=True,
                           text=True, timeout=60, cwd="/")
        self.assertEqual(p.stdout.splitlines(), ["HTTP/1.1 403 Forbidden"] * len(targets), p.stderr)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class WithCredentials(unittest.TestCase):
    """user and passwd set: the login decides, for loopback peers too."""

    @classmethod
    def setUpClass(cls):
        # Its cases fail logins on purpose: no lockout of the address.
        cls.d = start("admin", "adminpw", fail_count=1000)

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "Sanitizer: " not in log, log

    def test_debug_shell_asks_loopback_peers_for_the_login(self):
        self.assertEqual(talk(self.d.dbg, "echo before", "echo again"), b"login failed\0")
        self.assertEqual(talk(self.d.dbg, "login admin wrong", "echo again"), b"login failed\0")
        self.assertEqual(talk(self.d.dbg, "login admin adminpw", "echo after"), b"login ok\0after\r\n\0")

    def test_e_logs_in_with_the_configuration_files_credentials(self):
        status, out, err = e(self.d, "echo via_e;show info")
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith("via_e\n"), out)
        # A file with another password: the login is refused, status 1.
        other = os.path.join(self.d.dir, "other.ini")
        with open(self.d.conf) as f, open(other, "w") as g:
            g.write(f.read().replace("passwd=adminpw", "passwd=other"))
        status, out, err = e(self.d, "echo via_e", conf=other)
        self.assertEqual((status, out), (3, ""))
        self.assertIn("refused the login", err)
        # What became of the commands: unknown 5, an error 6.
        for cmds, want in (("echo a;no_such_cmd", 5), ("unset", 6), ("echo fine", 0)):
            with self.subTest(cmds=cmds):
                self.assertEqual(e(self.d, cmds)[0], want)

    def test_any_account_with_the_credentials_and_none_without(self):
        # The probe's empty login and plain lines: refused by the login
        # itself, whoever sends them (401, not 403, on the web console).
        for prefix in ([], NOBODY):
            got = probe(self.d, *prefix)
            self.assertEqual((got["kxp"], got["kxps"], got["dbg"]), (REFUSED["kxp"], REFUSED["kxps"], "login failed\0"))
            self.assertEqual(got["web"], "HTTP/1.1 401 Please Authenticate")
        got = probe(self.d, *NOBODY, login="admin:adminpw")
        self.assertEqual((got["kxp"], got["kxps"]), ([0, ""], [0, ""]))
        code = ("import base64, socket, sys\n"
                "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
                "s.sendall(b'GET / HTTP/1.1\\r\\nAuthorization: Basic ' + base64.b64encode(b'admin:adminpw') + "
                "b'\\r\\n\\r\\n')\n"
                "print(s.recv(64).split(b'\\r\\n')[0].decode())\n")
        p = subprocess.run([*NOBODY, "/usr/bin/python3", "-c", code, str(self.d.web)], capture_output=True, text=True,
                           timeout=60, cwd="/")
        self.assertEqual(p.stdout.strip(), "HTTP/1.1 200 Output Follows", p.stderr)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class CredentialsSetWhileRunning(unittest.TestCase):
    def test_the_debug_doors_ask_for_the_new_login_at_once(self):
        d = start()
        try:
            self.assertEqual(talk(d.dbg, "echo before"), b"before\r\n\0")
            with kxclient.Connection(HOST, d.kxp) as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                self.assertEqual(c.conf_set(user="root2", passwd="s3cret").errno, 0)
            self.assertEqual(talk(d.dbg, "echo before", "echo again"), b"login failed\0")
            self.assertEqual(talk(d.dbg, "login root2 s3cret", "echo after"), b"login ok\0after\r\n\0")
            # -e reads the credentials the daemon saved in its file.
            status, out, err = e(d, "echo via_e")
            self.assertEqual((status, out), (0, "via_e\n"), err)
            with socket.create_connection((HOST, d.web), timeout=30) as s:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 401 Please Authenticate"))
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class LockoutPerAccount(unittest.TestCase):
    """With credentials, five wrong passwords of uid 65534 lock that account
    alone: every door tells it so, and its attempts reach the login log;
    root still logs in on kxp, the debug shell and the web console."""

    def test_one_account_locks_itself_alone(self):
        d = start("admin", "adminpw", fail_count=5, login_log=True)
        try:
            got = logins(d, NOBODY, "admin", "wrong", times=5)
            self.assertEqual(got["kxp"], [[1, "Wrong user or password"]] * 5)
            self.assertTrue(got["dbg"].startswith("login failed: locked out, "), got)
            got = logins(d, NOBODY, "admin", "adminpw")
            locked = "Login failed 5 times, Please try again in "
            self.assertEqual(got["kxp"][0][0], 2)
            self.assertTrue(got["kxp"][0][1].startswith(locked), got)
            self.assertTrue(got["dbg"].startswith("login failed: locked out, " + locked), got)
            for door in ("web", "web_no_auth"):
                self.assertEqual(got[door][0], "HTTP/1.1 429 Too Many Requests", got)
                self.assertTrue(got[door][1].startswith("Locked out: " + locked), got)
                self.assertIn(" minutes\n", got[door][1])
            # Root with the right password, everywhere.
            got = logins(d, [], "admin", "adminpw")
            self.assertEqual(got["kxp"], [[0, ""]])
            self.assertEqual(got["dbg"], "login ok\0")
            self.assertEqual(got["web"][0], "HTTP/1.1 200 Output Follows")
            status, out, err = e(d, "echo via_e")
            self.assertEqual((status, out), (0, "via_e\n"), err)
            # Five failures, then locked out after the fifth kxp failure:
            # the debug shell and the web console with credentials of the
            # first run, then kxp and the debug shell of the second (whose
            # web console request is one more of the refused browser's
            # session: no login, no line). The failures of one client within
            # a second after its first are told in a count, whose line names
            # the last one.
            wait_until(lambda: failures_told(login_lines(d), FLOOD_UID) >= 9, 30)
            lines = login_lines(d)
            self.assertEqual(failures_told(lines, FLOOD_UID), 9, lines)
            self.assertTrue(any("uid=65534: locked out, " + locked in x for x in lines), lines)
            self.assertTrue(any("\tadmin\tlogin\tlogin from 127.0.0.1 uid=0" in x for x in lines), lines)
            # Root, who can read the password, is never locked out on this
            # host: five wrong passwords from kxsd -e, then the right one.
            other = os.path.join(d.dir, "other.ini")
            with open(d.conf) as f, open(other, "w") as g:
                g.write(f.read().replace("passwd=adminpw", "passwd=other"))
            self.assertEqual([e(d, "echo x", conf=other)[0] for _ in range(5)], [3] * 5)
            status, out, err = e(d, "echo x")
            self.assertEqual((status, out), (0, "x\n"), err)
            # Another account with the password is locked out all the same,
            # and kxsd -e says so.
            with tempfile.TemporaryDirectory(prefix="kxsd_doors_nobody_") as place:
                os.chmod(place, 0o755)
                mine = os.path.join(place, "kxsd.ini")
                shutil.copy(d.conf, mine)
                os.chown(mine, 65534, 65534)
                p = subprocess.run([*NOBODY, KXSD, "-q", "-c", mine, "-e", "echo x"], capture_output=True, text=True,
                                   timeout=120, stdin=subprocess.DEVNULL, cwd="/")
            self.assertEqual((p.returncode, p.stdout), (4, ""), p.stderr)
            self.assertIn("refused the login: locked out (" + locked, p.stderr)
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)


class OwnClientLockout(unittest.TestCase):
    """The daemon's own client is root on this host: logins it gets wrong
    never lock root out, a login it knows has no password is not tried,
    and a refusal names the server that refused."""

    def test_bad_opens_through_the_daemons_client_leave_root_in(self):
        d = start("admin", "adminpw", fail_count=3, login_log=True)
        try:
            image = os.path.join(d.dir, "disk.img")
            with open(image, "wb") as f:
                f.write(b"D" * 4096)
            flags = kxclient.RO | kxclient.BDEV | kxclient.NAME_NO_FMT
            at = "@127.0.0.1:%d%s" % (d.kxp, image)
            with kxclient.Connection(HOST, d.kxp) as c:
                self.assertEqual(c.login("admin", "adminpw").errno, 0)
                for _ in range(3):
                    r = c.open("kxp://admin:typo" + at, flags)
                    self.assertEqual((r.errno, r.errno_str), (-10, "kxp server 127.0.0.1 port %d refused the login of "
                                                                   "user [admin]: Wrong user or password" % d.kxp))
                # A user without a password (as a write cache's description
                # names it): no login is tried.
                for _ in range(5):
                    r = c.open("kxp://admin" + at, flags)
                    self.assertEqual(r.errno, -10, r.fields)
                    self.assertIn("gives user [admin] no password: no login was tried", r.errno_str)
            # Root's right password over kxp, and kxsd -e over the debug
            # shell port, still log in.
            self.assertEqual(logins(d, [], "admin", "adminpw")["kxp"], [[0, ""]])
            status, out, err = e(d, "echo via_e")
            self.assertEqual((status, out), (0, "via_e\n"), err)
            wait_until(lambda: failures_told(login_lines(d), 0) >= 3, 30)
            lines = login_lines(d)
            self.assertEqual(failures_told(lines, 0), 3, lines)
            self.assertTrue(all("\tadmin\tlogin\t" in x for x in lines if "login failed form" in x), lines)
            log = d.log()
            self.assertNotIn("user=[:]", log)
            self.assertIn("kxp server 127.0.0.1 port %d refused the login of user [admin]" % d.kxp, log)
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)


# Run as the account under test: silent connections, kept open, driven by
# JSON lines on standard input, one JSON answer line each:
# - ["open", port, count]: opens count connections to port one after the
#   other and sends nothing; the number opened;
# - ["wait", count, seconds]: waits until the server has closed at least
#   count of them (or the time is up); the indexes closed, in order;
# - ["closed"]: the indexes closed by now.
FLOOD = r"""
import json, select, socket, sys, time
socks, closed = [], []

def sweep(timeout):
    live = [s for i, s in enumerate(socks) if i not in closed]
    ready, _, _ = select.select(live, [], [], timeout) if live else ([], [], [])
    for s in ready:
        try:
            while s.recv(4096):
                pass
        except BlockingIOError:
            continue
        except OSError:
            pass
        closed.append(socks.index(s))

for line in sys.stdin:
    op, *args = json.loads(line)
    if op == "open":
        port, count = args
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.setblocking(False)
            socks.append(s)
        out = count
    elif op == "wait":
        count, seconds = args
        end = time.monotonic() + seconds
        while len(closed) < count and time.monotonic() < end:
            sweep(end - time.monotonic())
        out = closed
    else:
        sweep(0)
        out = closed
    print(json.dumps(out), flush=True)
"""

REFUSED_LINE = re.compile(r"refused (\d+) connections before login in the last \d+ ms \(per client (\d+), "
                          r"per /64 \d+, in all (\d+), descriptors \d+\)")
PLACES_LINE = re.compile(r"closed (\d+) connections before login in the last \d+ ms for clients holding fewer")


class Flooder:
    """The FLOOD driver as uid 65534."""

    def __init__(self):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", FLOOD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, cwd="/")

    def call(self, *args):
        self.proc.stdin.write(json.dumps(args) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def served_connections(d):
    """The daemon's connections on its ports that it has not closed yet
    (a closed one has given its place back)."""
    ports = " or ".join("sport = :%d" % p for p in (d.kxp, d.kxps, d.dbg, d.web))
    out = subprocess.run(["ss", "-Htn", "( %s )" % ports], capture_output=True, text=True, timeout=60).stdout
    return [line for line in out.splitlines() if not line.startswith("TIME-WAIT")]


def refused_sums(d):
    """[refused, of them per client, of them in all] summed over the log's lines."""
    found = REFUSED_LINE.findall(d.log())
    return [sum(int(m[k]) for m in found) for k in range(3)]


def places_given(d):
    return sum(int(n) for n in PLACES_LINE.findall(d.log()))


def root_page(d):
    """The status line of root's page (curl with the credentials)."""
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:adminpw",
                        "http://127.0.0.1:%d/" % d.web], capture_output=True, text=True, timeout=60)
    return p.stdout


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class FloodOfAnotherAccount(unittest.TestCase):
    """uid 65534 opens silent connections to the debug shell and the web
    console, counted before their login with kxp's: it holds its share and
    no more, over both doors together, and root's page, its -e and its kxp
    login are answered meanwhile; in a full table root takes the place of
    one of its connections, whatever the door. (The listen thread takes
    the connections of its listeners in no fixed order: which of them stay
    is not said, only how many.)"""

    def test_root_is_served_during_a_flood(self):
        # (keys, connections to the shell and to the web console, how many
        # of them stay, the places root takes: its first connection finds
        # the table full, and gives its place back at its login). In the
        # full table only shell connections wait: their login deadline
        # (10 s) outlasts root's page, where the web console's head deadline
        # (3 s) may not on a slow machine; root's page at the web console
        # takes the place of one of them.
        cases = [
            ({}, 40, 40, 32, 0),
            ({"max_unauth_per_ip": 0, "max_unauth_clients": 4}, 8, 0, 4, 1),
        ]
        for keys, to_shell, to_web, kept, taken in cases:
            with self.subTest(keys=keys):
                d = start("admin", "adminpw", keys=keys)
                flood = Flooder()
                try:
                    # The start's probes of the ports have ended: no places held.
                    self.assertEqual(kxclient.wait_until(lambda: served_connections(d), 30, lambda c: not c), [])
                    self.assertEqual(flood.call("open", d.dbg, to_shell), to_shell)
                    self.assertEqual(flood.call("open", d.web, to_web), to_web)
                    tried = to_shell + to_web
                    # Those over the share are closed at accept, before any
                    # byte; those kept wait for their login (the shell's
                    # 10 s, the web console's head 3 s, which a slow
                    # machine's opens may outlast: the log's sums below
                    # count the refusals exactly).
                    self.assertGreaterEqual(len(flood.call("wait", tried - kept, 8)), tried - kept)
                    sums = kxclient.wait_until(lambda: refused_sums(d), 10, lambda r: r[0] >= tried - kept)
                    if keys:
                        self.assertGreaterEqual(sums[2], tried - kept)  # in all (the start's probes may add)
                    else:
                        self.assertEqual(sums[:2], [tried - kept] * 2)  # per client
                    # Root meanwhile: its page, -e over the shell port, kxp.
                    self.assertEqual(root_page(d), "200")
                    status, out, err = e(d, "echo during")
                    self.assertEqual((status, out), (0, "during\n"), err)
                    with kxclient.Connection(HOST, d.kxp) as c:
                        self.assertEqual(c.login("admin", "adminpw").errno, 0)
                    # The places root took, from uid 65534.
                    self.assertEqual(kxclient.wait_until(lambda: places_given(d), 10, lambda n: n >= taken), taken)
                    if taken:
                        # (the others may reach their login deadline meanwhile)
                        self.assertGreaterEqual(len(flood.call("wait", tried - kept + taken, 10)),
                                                tried - kept + taken)
                finally:
                    flood.close()
                    log = d.stop()
                self.assertNotIn("Sanitizer: ", log)


# Run as the account under test: a listener on a free port that prints
# its port, takes one connection and prints what it received once the
# client has closed it.
FAKE_SHELL = r'''
import json, socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(60)
print(json.dumps(c.makefile("rb").read().decode(errors="replace")), flush=True)
'''


# Run as the account under test: logs in to kxp as the user given and
# opens a URL through the daemon's own HTTP client. Arguments: kxp port,
# user, password, URL. The open's [errno, errno_str].
OPEN_URL = r'''
import json, sys
import kxclient
with kxclient.Connection("127.0.0.1", int(sys.argv[1])) as c:
    assert c.login(sys.argv[2], sys.argv[3]).errno == 0
    r = c.open(sys.argv[4], kxclient.RO | kxclient.BDEV | kxclient.NAME_NO_FMT)
    print(json.dumps([r.errno, r.errno_str]))
'''


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class OwnClientAtRootsDoors(unittest.TestCase):
    """The daemon's own HTTP client, fetching a URL for another account's
    session, is not root at the doors kept for root: the web console
    without credentials refuses it (its page, which holds the token of its
    command route, and that route), and root is served afterwards."""

    def test_a_users_url_of_the_web_console_is_refused(self):
        rights_dir = tempfile.mkdtemp(prefix="kxsd_own_doors_")
        self.addCleanup(shutil.rmtree, rights_dir, True)
        rights = os.path.join(rights_dir, "users.ini")
        with open(rights, "w") as f:
            f.write("[alice]\npasswd=pw\n")
        os.chmod(rights, 0o600)
        d = start(keys={"user_conf": rights})
        try:
            for target in ("/", "/cmd?command=echo%20own_client"):
                with self.subTest(target=target):
                    url = "http://127.0.0.1:%d%s" % (d.web, target)
                    errno, text = run_as(NOBODY, OPEN_URL, d.kxp, "alice", "pw", url)
                    self.assertNotEqual(errno, 0, text)
            self.assertTrue(wait_until(lambda: "web console without user and passwd: peer [127.0.0.1] is this "
                                               "process's own client" in d.log(), 10), d.log()[-3000:])
            self.assertEqual(probe(d), ROOT_SERVED)
        finally:
            log = d.stop()
            self.assertNotIn("Sanitizer: ", log)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv")
class FakeDebugShell(unittest.TestCase):
    def test_e_sends_nothing_to_a_port_of_another_account(self):
        work = tempfile.mkdtemp(prefix="kxsd_fake_")
        fake = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", FAKE_SHELL], stdout=subprocess.PIPE, text=True,
                                cwd="/")
        try:
            port = int(fake.stdout.readline())
            conf = os.path.join(work, "kxsd.ini")
            write_conf(conf, "admin", "secret_pw_1234", dbg=port)
            status, out, err = e(None, "show info", conf=conf)
            self.assertEqual((status, out), (1, ""), err)
            self.assertIn("the debug shell port 127.0.0.1:%d is held by uid 65534 (nobody), not by root or uid 0 "
                          "(the owner of %s): nothing was sent" % (port, conf), err)
            received = json.loads(fake.stdout.readline())
            self.assertEqual(received, "")
        finally:
            fake.kill()
            fake.wait()
            fake.stdout.close()
            shutil.rmtree(work, True)


if __name__ == "__main__":
    unittest.main()
