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
import shutil
import socket
import subprocess
import tempfile
import unittest

import kxclient
from kxserver import make_cert
from test_debug_console import HOST, KXSD, Daemon

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
HERE = os.path.dirname(os.path.abspath(__file__))

# Run by /usr/bin/python3 as the account under test: one JSON object with
# the answer of every door. Arguments: kxp port, kxps port, debug shell
# port, web console port, then optional "user:password" for the logins.
PROBE = r'''
import json, socket, sys
import kxclient
kxp, kxps, dbg, web = (int(a) for a in sys.argv[1:5])
user, _, pwd = (sys.argv[5] if len(sys.argv) > 5 else ":").partition(":")
out = {}
for name, port, tls in (("kxp", kxp, False), ("kxps", kxps, True)):
    with kxclient.Connection("127.0.0.1", port, tls=tls) as c:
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


def start(user="", passwd="", fail_count=5):
    """A daemon with every door: kxp and kxps (a throw-away certificate),
    the debug shell and the web console; no debug pipe, so that -e goes
    over the debug shell port."""
    cert_dir = tempfile.mkdtemp(prefix="kxsd_doors_")
    # The daemon has read them once its kxps listener answers.
    try:
        return Daemon(user, passwd, cert=make_cert(cert_dir), fail_count=fail_count, pipe=False)
    finally:
        shutil.rmtree(cert_dir, True)


def probe(d, *prefix, login=None):
    """The probe's answers, run as the account prefix gives."""
    args = [str(p) for p in (d.kxp, d.kxps, d.dbg, d.web)] + ([login] if login else [])
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"))
    p = subprocess.run([*prefix, "/usr/bin/python3", "-c", PROBE, *args], capture_output=True, text=True,
                       timeout=120, env=env, cwd="/")
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def e(d, cmds, conf=None):
    """kxsd -e with the daemon's configuration file, or another."""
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
        cls.d = start()

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "Sanitizer: " not in log, log

    def test_another_account_is_refused_at_every_door_and_root_served(self):
        self.assertEqual(probe(self.d, *NOBODY), REFUSED)
        log = self.d.log()
        for door in ("kxp login", "kxps login", "debug shell", "web console"):
            self.assertEqual(log.count("%s without user and passwd: peer [127.0.0.1] uid=65534 refused: only root "
                                       "and uid 0 are served\n" % door), 1, log)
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
        self.assertEqual((status, out), (1, ""))
        self.assertIn("refused the login", err)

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


if __name__ == "__main__":
    unittest.main()
