"""The daemon's log (KXSD) through a normal session: no line at error level
and no error text on the happy path (kxz reads, the instance probe of a
second start, -e runs), the log file kept whole while other runs log into
it, and untouched by checks (-p, -e, -h, -v, -s list), which make no file;
a log file or login log that cannot be opened ends the start and -p with
its reason; both files followed by their names (removed, rotated,
SIGHUP); at info the listeners and every login (success and failure, with
its user, peer and door) once each; the web console's Log View polling adds no
line; log files and the login log made 0600; syslog datagrams named "kxsd"
without a zero byte; and text that came from a client (user names, paths)
written with its control bytes escaped, on the console and in the file;
a daemon (-d) without any log output says so before it detaches; floods of
refusals from another account (wrong passwords past the lockout, a
confined user's refused opens) summed into a line a second that counts
every one, so that the earlier logins stay in both logs at small caps;
the README's logrotate stanza run by logrotate against this daemon only;
the rotation's lines and the stop's at info; and the messages of levels,
unset variables and caps, each said once."""

import base64
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

import kxclient
import kxzimg
from kxclient import BDEV, O_CREAT, O_RDONLY, O_WRONLY, RO, RW
from test_kxsd import (HOST, KXSD, Daemon, assert_no_sanitizer_report, free_port, listener_pid, listening, run,
                        write_conf)

# The account of the flooding clients (root's connections are never locked
# out, nor are those of the configuration's owner).
FLOOD_UID = 65534
# A flooding client: as many wrong passwords, or refused opens of a
# confined user, as it can send, up to a count; it prints how many it sent.
FLOODER = r"""
import sys, time, kxclient
host, port, kind, limit, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
deadline = time.monotonic() + 90
tries = 0
if kind == "login":
    while tries < limit and time.monotonic() < deadline:
        with kxclient.Connection(host, port) as c:
            assert c.login("admin", "wrong-%d" % tries).errno in (1, 2)
        tries += 1
else:
    with kxclient.Connection(host, port) as c:
        assert c.login("carol", "pw").errno == 0
        c.set_codec("none")
        while tries < limit and time.monotonic() < deadline:
            assert c.open2(path, kxclient.O_RDONLY).errno == -10
            tries += 1
print(tries)
"""


def as_flood_account():
    """In a child before its exec: the account FLOOD_UID (as root only)."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setresgid(FLOOD_UID, FLOOD_UID, FLOOD_UID)
        os.setresuid(FLOOD_UID, FLOOD_UID, FLOOD_UID)


def flood(port, kind, limit, path=""):
    """Runs a flooding client of another account; the tries it sent."""
    p = subprocess.run(["/usr/bin/python3", "-c", FLOODER, HOST, str(port), kind, str(limit), path],
                       capture_output=True, text=True, timeout=180, preexec_fn=as_flood_account,
                       env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    if p.returncode != 0:
        raise AssertionError("the flooding client failed:\n" + p.stdout + p.stderr)
    return int(p.stdout.split()[-1])


# A log file line: date, time, level, pid, thread, module, then the text.
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (\w+) +(\d+) --- \[[^]]*\] (\S+) (.*)$")


def parse(text):
    """The log file's lines as (level, pid, module, text)."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
    return out


def write_ini(path, sections):
    with open(path, "w") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))
    os.chmod(path, 0o600)


class LogTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_log_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port, self.tls_port, self.dbg_port, self.web_port = (free_port() for _ in range(4))
        self.conf = os.path.join(self.dir, "kxsd.ini")
        self.log_file = os.path.join(self.dir, "kxsd.log")
        self.login_log = os.path.join(self.dir, "login.log")

    def start(self, level="verb", tls=False, web=False, dbg=False, log=None, login=None, kxsd_keys=None, debug=None):
        """The daemon with user admin/adminpw, its log file and login log;
        level None: the default level (no key); log, login, kxsd_keys and
        debug: more keys of those sections."""
        kxsd = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                "user": "admin", "passwd": "adminpw", **(kxsd_keys or {})}
        debug = dict(debug or {})
        if tls:
            kxsd.update({"kxps_server_port": self.tls_port, "kxps_server_addr": HOST,
                         "kxps_crt_file": os.path.join(self.dir, "kxsd.crt"),
                         "kxps_key_file": os.path.join(self.dir, "kxsd.key")})
        if web:
            debug.update({"http_server_port": self.web_port, "http_server_addr": HOST})
        if dbg:
            debug.update({"shell_server_port": self.dbg_port, "shell_server_addr": HOST})
        levels = {"level": level} if level else {}
        sections = {"kxsd": kxsd, "log": dict({"file": self.log_file}, **levels, **(log or {})),
                    "login": dict({"login_file": self.login_log}, **(login or {}))}
        if debug:
            sections["debug"] = debug
        write_ini(self.conf, sections)
        if tls:
            status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=1")
            self.assertEqual(status, 0, out + err)
        d = Daemon("-c", self.conf, port=self.port)
        self.addCleanup(d.stop)
        self.daemon = d
        for port in [p for p, on in ((self.tls_port, tls), (self.web_port, web), (self.dbg_port, dbg)) if on]:
            self.assertTrue(kxclient.wait_until(lambda: self.listens(port), 30), port)
        return d

    @staticmethod
    def listens(port):
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return True
        except OSError:
            return False

    def log_text(self):
        with open(self.log_file, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=30):
        """Waits until the log file holds text; its content."""
        kxclient.wait_until(lambda: text in self.log_text(), timeout)
        content = self.log_text()
        self.assertIn(text, content)
        return content

    def session(self, user="admin", passwd="adminpw", tls=False):
        c = kxclient.Connection(HOST, self.tls_port if tls else self.port, tls=tls,
                                ca_file=os.path.join(self.dir, "kxsd.crt") if tls else None)
        self.addCleanup(c.close)
        self.assertEqual(c.login(user, passwd).errno, 0)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def web(self, target, auth=True, user=b"admin", passwd=b"adminpw"):
        """A request of the web console as a browser sends it; the status."""
        req = urllib.request.Request("http://%s:%d%s" % (HOST, self.web_port, target))
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(user + b":" + passwd).decode())
        try:
            with urllib.request.urlopen(req, timeout=30) as f:
                return f.status, f.read()
        except urllib.error.HTTPError as e:
            return e.code, b""

    def token(self):
        status, page = self.web("/")
        self.assertEqual(status, 200)
        return re.search(rb'id="token" value="([0-9a-f]{32})"', page).group(1).decode()

    # ---- errors only for what went wrong --------------------------------------------

    def test_a_normal_session_logs_no_error(self):
        d = self.start(tls=True, web=True, dbg=True)
        pid = d.proc.pid
        image = os.path.join(self.dir, "disk.kxz")
        kxzimg.write(image, bytes(range(256)) * 4096, 65536)
        data = os.path.join(self.dir, "a.txt")
        with open(data, "wb") as f:
            f.write(b"hello" * 100)

        c = self.session()
        r = c.open(image, RO | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        reply, got = c.read(r["fd"], 65536, offset=0)
        self.assertEqual((reply.errno, len(got)), (0, 65536))
        self.assertEqual(c.close_fd(r["fd"]).errno, 0)
        r = c.open(data, RW)
        self.assertEqual(c.write(r["fd"], b"xyz", offset=0).errno, 0)
        self.assertEqual(c.read(r["fd"], 10, offset=0)[0].errno, 0)
        self.assertEqual(c.close_fd(r["fd"]).errno, 0)
        r = c.opendir(self.dir)
        self.assertTrue(c.list_dir(r["fd"]))
        c.closedir(r["fd"])
        self.session(tls=True)
        with kxclient.Connection(HOST, self.port) as ch:
            self.assertEqual(ch.login_challenge("admin", "adminpw").errno, 0)
        self.wait_log("door=[kxp]")
        before = self.log_text()

        # A second start probes the running daemon over kxps and ends,
        # logging into the same file; a -e run talks to its debug shell and
        # writes no file.
        status, out, err = run("-c", self.conf)
        self.assertEqual(status, 1, out + err)
        status, out, err = run("-c", self.conf, "-e", "show info")
        self.assertEqual(status, 0, out + err)
        token = self.token()
        for _ in range(3):
            self.assertEqual(self.web("/log?token=" + token)[0], 200)
        log = self.wait_log("door=[debug shell]")

        # Nothing of the daemon's lines was lost to the other runs' opens.
        self.assertNotIn("\0", log)
        self.assertTrue(log.startswith(before), log[:2000])
        lines = [x for x in parse(log) if x[1] == pid]
        self.assertTrue(lines)
        # No error level, and no error text at the levels an administrator
        # reads (routine events, such as the probes that close before their
        # TLS handshake, are debug lines).
        bad = [x for x in lines if x[0] in ("ERROR", "CRIT") or
               (x[0] in ("WARN", "NOTI", "INFO") and re.search(r"\berror\b|\bfailed\b", x[3], re.I))]
        self.assertEqual(bad, [], "\n".join(map(str, bad)))
        # The image was read, without an error of its missing side file.
        kxz = [x for x in lines if x[2] == "kxz"]
        self.assertTrue(kxz)
        self.assertEqual([x for x in kxz if re.search(r"error", x[3], re.I)], [])

    def test_refusals_are_warnings_and_tracing_is_verbose(self):
        # A confined user's refused requests are the client's doing: at the
        # default level (no level key, no -l) they are warnings at most, and
        # no function's entry or exit ("==>", "<==") shows, neither while
        # serving nor at the stop; at verb the stop's tracing is there.
        share = os.path.join(self.dir, "share")
        os.mkdir(share)
        with open(os.path.join(share, "a.txt"), "wb") as f:
            f.write(b"shared")
        users = os.path.join(self.dir, "users.ini")
        write_ini(users, {"carol": {"passwd": "pw", "path_allow_rule": share + "/"}})
        for level in (None, "verb"):
            with self.subTest(level=level):
                if os.path.exists(self.log_file):
                    os.unlink(self.log_file)
                d = self.start(level=level, kxsd_keys={"user_conf": users})
                c = self.session("carol", "pw")
                self.assertEqual(c.open2(os.path.join(share, "a.txt"), O_RDONLY).errno, 0)
                refused = [
                    (c.open2("/etc/passwd", O_RDONLY), -10),
                    (c.open2(os.path.join(share, "new.txt"), O_WRONLY | O_CREAT), -113),
                    (c.opendir(self.dir), -10),
                    (c.request("lsblk"), -10),
                    (c.close_fd(0x12345), -4),
                ]
                self.assertEqual([r.errno for r, _ in refused], [errno for _, errno in refused],
                                 [r.fields for r, _ in refused])
                # The first refusal is written in full; those that follow
                # within a second are summed into one warning with their
                # count (each is still written at verb).
                summed = r"user=\[carol\]: (\d+) more failed requests in the last \d+ ms \(the last(?:: \[[^]]*\])? " \
                         r"from peer=\[127\.0\.0\.1\]\), not logged one by one"
                kxclient.wait_until(lambda: sum(map(int, re.findall(summed, self.log_text()))) >= 4, 30)
                c.close()
                d.console("exit")
                self.assertEqual(d.wait(), 0, d.log())
                lines = [x for x in parse(self.log_text()) if x[1] == d.proc.pid]
                # Each refusal names whom it refused: the user and the
                # client's address, the device list's with its reason.
                who = " user=[carol] peer=[127.0.0.1]"
                self.assertTrue([x for x in lines if x[0] == "WARN" and x[3].startswith("srv_open2(): [/etc/passwd]")
                                 and x[3].endswith("[Permission denied (blocked by rule)]" + who)], lines)
                self.assertEqual(sum(int(n) for x in lines if x[0] == "WARN" for n in re.findall(summed, x[3])), 4,
                                 lines)
                refusals = [x for x in lines if "eno=-" in x[3] or "invalid_handle" in x[3]]
                self.assertEqual([x[0] for x in refusals if x[0] not in ("WARN", "VERB")], [], refusals)
                self.assertEqual(len([x for x in refusals if x[0] == "WARN"]), 1, refusals)
                if level == "verb":
                    refused_lines = [x[3] for x in refusals
                                     if "blocked by" in x[3] and not x[3].startswith("srv_reply_errno()")]
                    self.assertGreaterEqual(len(refused_lines), 3, lines)
                    for text in refused_lines:
                        self.assertTrue(text.endswith(who), text)
                    self.assertTrue([x for x in lines if x[0] == "VERB" and x[3].startswith("srv_lsblk(): time=[")
                                     and "eno=-10 [Permission denied (blocked by config)" in x[3]
                                     and x[3].endswith(who)], lines)
                self.assertEqual([x for x in lines if x[0] in ("ERROR", "CRIT")], [])
                traced = [x for x in lines if "==>" in x[3] or "<==" in x[3]]
                if level is None:
                    self.assertEqual(traced, [])
                else:
                    self.assertIn(("VERB", "app_stop_server(): ==>"), [(x[0], x[3]) for x in traced])
                    self.assertEqual([x for x in traced if x[0] != "VERB"], [])

    # ---- what info shows ---------------------------------------------------------------

    def test_info_shows_listeners_and_each_login_once(self):
        d = self.start(level="info", tls=True, web=True, dbg=True)
        peer = "127.0.0.1 uid=%d" % os.geteuid()
        self.session()
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "wrong").errno, 1)
            self.assertEqual(c.login_challenge("admin", "bad").errno, 1)
        self.session(tls=True)
        with kxclient.Connection(HOST, self.tls_port, tls=True,
                                 cert_sha256=kxclient.cert_fingerprint(os.path.join(self.dir, "kxsd.crt"))) as c:
            self.assertEqual(c.login_challenge("admin", "adminpw").errno, 0)
        token = self.token()
        for _ in range(5):
            self.assertEqual(self.web("/log?token=" + token)[0], 200)
        self.assertEqual(self.web("/", passwd=b"nope")[0], 401)
        self.assertEqual(run("-c", self.conf, "-e", "show info")[0], 0)
        log = self.wait_log("door=[debug shell]")
        d.console("exit")
        self.assertEqual(d.wait(), 0)
        log = self.log_text()
        # The last line of the run says that it has stopped, and how.
        own = [x for x in parse(log) if x[1] == d.proc.pid]
        self.assertEqual((own[-1][0], own[-1][3]), ("INFO", "main(): kxsd 1.8.16.2 stopped (exit status 0)"), own[-3:])
        for listener in ("name=[kxp] bind=tcp://127.0.0.1:%d" % self.port,
                         "name=[kxps] bind=tcp://127.0.0.1:%d" % self.tls_port,
                         "web console on [127.0.0.1]:%d" % self.web_port,
                         "debug shell on [127.0.0.1]:%d" % self.dbg_port):
            self.assertEqual(log.count(listener), 1, listener + "\n" + log)
        expect = [
            ("login ok: user=[admin] peer=[%s] door=[kxp]" % peer, 1),
            ("login failed: user=[admin] peer=[%s] door=[kxp]: Wrong user or password" % peer, 2),
            ("login ok: user=[admin] peer=[%s] door=[kxps]" % peer, 2),
            ("login ok: user=[admin] peer=[%s] door=[web console]" % peer, 1),
            ("login failed: user=[admin] peer=[%s] door=[web console]" % peer, 1),
            ("login ok: user=[admin] peer=[%s] door=[debug shell]" % peer, 1),
        ]
        for text, count in expect:
            self.assertEqual(log.count(text), count, text + "\n" + log)
        self.assertEqual(log.count("login "), sum(n for _, n in expect), log)
        # Each at info (success) or warn (failure), in the daemon's own lines.
        levels = {x[3].split(": ", 1)[1][:12]: x[0] for x in parse(log) if "libpwd_log_login" in x[3]}
        self.assertEqual(levels, {"login ok: us": "INFO", "login failed": "WARN"})

    def test_log_view_polling_adds_no_line(self):
        self.start(web=True)
        token = self.token()
        self.assertEqual(self.web("/log?token=" + token)[0], 200)
        log = self.wait_log("door=[web console]")
        before = len(log.splitlines())
        # As the page polls it: a request without credentials is asked for
        # them (401), then sent with them.
        for _ in range(10):
            self.assertEqual(self.web("/log?token=" + token, auth=False)[0], 401)
            self.assertEqual(self.web("/log?token=" + token)[0], 200)
        # A line logged after the polls shows that the file is up to date.
        self.session()
        log = self.wait_log("door=[kxp]")
        added = log.splitlines()[before:]
        self.assertEqual([x for x in added if "http_cli" in x], [], "\n".join(added))

    # ---- floods of refusals ------------------------------------------------------------

    def counted(self, text, full, summed):
        """The refusals a log text tells of: its lines that match full, and
        the counts of its summaries (summed, with the count as its group)."""
        return len(re.findall(full, text)) + sum(int(n) for n in re.findall(summed, text))

    def test_a_flood_of_wrong_passwords_keeps_earlier_logins_in_both_logs(self):
        # Another account guesses passwords as fast as it can, past its
        # lockout, with small caps on both logs: the login of admin before
        # the flood stays in each, since one client's failures are summed
        # into a line a second, which count every try.
        self.start(level=None, log={"file_size": "64k"}, login={"login_file_size": "16k"})
        self.session().close()
        self.wait_log("login ok: user=[admin]")
        self.wait_file_holds(self.login_log, b"\tinfo\tadmin\tlogin\tlogin from ")
        tries = flood(self.port, "login", 600)
        self.assertGreaterEqual(tries, 600)
        uid = FLOOD_UID if os.geteuid() == 0 else os.geteuid()
        peer, key = "127.0.0.1 uid=%d" % uid, "local uid=%d" % uid
        main_full = r"login (?:failed|refused): user=\[admin\] peer=\[%s\] door=\[kxp\]" % re.escape(peer)
        main_summed = r"login failed: peer=\[%s\]: (\d+) more failed logins in the last \d+ ms \(the last: " \
                      r"user=\[admin\] peer=\[%s\] door=\[kxp\]: [^)]+\), not logged one by one" % (re.escape(key),
                                                                                         re.escape(peer))
        login_full = r"\twarn\tadmin\tlogin\tlogin failed form %s(?:\n|: )" % re.escape(peer)
        login_summed = r"\twarn\tadmin\tlogin\tlogin failed form %s: (\d+) more failed logins in the last \d+ " \
                       r"ms, not written one by one \(the last: %s(?:: locked out, [^)]+)?\)" % (re.escape(key),
                                                                                       re.escape(peer))
        # Every try is told once, in full or in a count, once the last
        # second's count is written.
        kxclient.wait_until(lambda: self.counted(self.log_text(), main_full, main_summed) >= tries, 30)
        kxclient.wait_until(lambda: self.counted(self.read(self.login_log).decode(), login_full, login_summed)
                            >= tries, 30)
        log, logins = self.log_text(), self.read(self.login_log).decode()
        self.assertEqual(self.counted(log, main_full, main_summed), tries, log[-3000:])
        self.assertEqual(self.counted(logins, login_full, login_summed), tries, logins[-3000:])
        self.assertIn("login ok: user=[admin]", log)
        self.assertIn("\tinfo\tadmin\tlogin\tlogin from ", logins)
        self.assertNotIn("reached its cap", log + logins)

    def test_a_confined_users_refused_opens_keep_earlier_logins(self):
        # A confined user opens what its rules refuse, as fast as it can:
        # the admin's login before it stays in the log (cap 64k), and the
        # refusals are told in full once and then in counts a second.
        share = os.path.join(self.dir, "share")
        os.mkdir(share)
        users = os.path.join(self.dir, "users.ini")
        write_ini(users, {"carol": {"passwd": "pw", "path_allow_rule": share + "/"}})
        self.start(level=None, log={"file_size": "64k"}, kxsd_keys={"user_conf": users})
        self.session().close()
        self.wait_log("login ok: user=[admin]")
        tries = flood(self.port, "open", 1500, "/etc/passwd")
        self.assertGreaterEqual(tries, 1500)
        full = r"srv_open2\(\): \[/etc/passwd\] .* eno=-10 \[Permission denied \(blocked by rule\)\] " \
               r"user=\[carol\] peer=\[127\.0\.0\.1\]\n"
        # The summary names the path of the last refusal, as the login
        # log's names the last client.
        summed = r"user=\[carol\]: (\d+) more failed requests in the last \d+ ms \(the last: \[/etc/passwd\] " \
                 r"from peer=\[127\.0\.0\.1\]\), not logged one by one"
        kxclient.wait_until(lambda: self.counted(self.log_text(), full, summed) >= tries, 30)
        log = self.log_text()
        self.assertEqual(self.counted(log, full, summed), tries, log[-3000:])
        self.assertIn("login ok: user=[admin]", log)
        self.assertNotIn("reached its cap", log)
        # Where each refusal was decided is left to the verbose level.
        self.assertNotIn("cmd=[open2]", log)

    # ---- files and syslog -----------------------------------------------------------------

    def test_log_files_are_private(self):
        with open(self.log_file, "w") as f:
            f.write("a log of an older version\n")
        os.chmod(self.log_file, 0o644)
        self.start()
        self.session()
        self.wait_log("door=[kxp]")
        for path in (self.log_file, self.login_log):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    def test_syslog_names_the_program_and_sends_no_zero_byte(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind((HOST, 0))
        listener.settimeout(30)
        url = "udp://%s:%d" % (HOST, listener.getsockname()[1])
        d = self.start(level="info", log={"syslog": url})
        self.session()
        got = []
        while not any(b"login ok" in g for g in got):
            got.append(listener.recv(4096))
        head = re.compile(rb"^<\d+>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \S+ kxsd\[%d\]: [^\n\0]*\n$" % d.proc.pid)
        for datagram in got:
            self.assertTrue(head.match(datagram), datagram)
        self.assertTrue(any(b"name=[kxp] bind=" in g for g in got), got)

    # ---- logs that follow their files ------------------------------------------------------

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def wait_file_holds(self, path, text, timeout=30):
        """Waits until the file path holds text (bytes); its content."""
        def holds():
            try:
                return text in self.read(path)
            except FileNotFoundError:
                return False
        kxclient.wait_until(holds, timeout)
        content = self.read(path) if os.path.exists(path) else b""
        self.assertIn(text, content, path)
        return content

    def test_login_log_made_again_after_its_file_or_folder_is_removed(self):
        folder = os.path.join(self.dir, "logins")
        os.mkdir(folder, 0o700)
        self.login_log = os.path.join(folder, "login.log")
        self.start(level="info")
        self.session().close()
        self.wait_file_holds(self.login_log, b"\tadmin\tlogin\t")
        for removed in ("file", "folder"):
            with self.subTest(removed=removed):
                if removed == "file":
                    os.unlink(self.login_log)
                else:
                    shutil.rmtree(folder)
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login("admin", "wrong-" + removed).errno, 1)
                self.session().close()
                self.wait_file_holds(self.login_log, b"\tadmin\tlogin\tlogin from ")
                # A failure within a second of the one before is written
                # with the count of that second, late.
                self.wait_file_holds(self.login_log, b"\twarn\tadmin\tlogin\t")
                self.assertEqual(stat.S_IMODE(os.stat(self.login_log).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)

    def test_logs_follow_a_rotation_with_sighup(self):
        # As logrotate does it: rename each file, make a new one (create)
        # or leave the name empty (nocreate), then SIGHUP; later lines go to
        # the files under the names, none to the renamed ones.
        d = self.start(level="info")
        self.session().close()
        self.wait_log("door=[kxp]")
        self.wait_file_holds(self.login_log, b"\tadmin\tlogin\t")
        for made in (True, False):
            with self.subTest(create=made):
                old = {}
                for path in (self.log_file, self.login_log):
                    os.rename(path, path + ".1")
                    if made:
                        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                        os.close(fd)
                    old[path] = self.read(path + ".1")
                os.kill(d.proc.pid, signal.SIGHUP)
                self.wait_file_holds(self.log_file, b"SIGHUP: kxsd reads its configuration")
                # A rotation is routine: its lines are at info.
                hup = [x for x in parse(self.log_text()) if "SIGHUP: " in x[3]]
                self.assertEqual([x[0] for x in hup], ["INFO", "INFO"], hup)
                self.assertIn("SIGHUP: the log files were opened again", hup[0][3])
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login("nobody-%d" % made, "pw").errno, 1)
                self.wait_file_holds(self.login_log, b"\tnobody-%d\tlogin\t" % made)
                self.wait_file_holds(self.log_file, b"user=[nobody-%d]" % made)
                for path in (self.log_file, self.login_log):
                    self.assertEqual(self.read(path + ".1"), old[path], path)
                    os.unlink(path + ".1")

    def test_the_readme_rotation_reaches_this_daemon_only(self):
        # logrotate runs the README's stanza (paths put in) against this
        # daemon, beside a bystander kxsd of another configuration: the
        # files are renamed and made anew, this daemon opens them at once
        # and says so at info, later lines go to the new files only, and
        # the bystander hears nothing.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")) as f:
            readme = f.read()
        stanza = re.search(r"```\n(/var/log/kxsd/kxsd\.log .*?)```", readme, re.S).group(1)
        self.assertNotIn("pkill", stanza)
        bystander_dir = os.path.join(self.dir, "bystander")
        os.mkdir(bystander_dir)
        bystander_port = free_port()
        bystander_conf = os.path.join(bystander_dir, "kxsd.ini")
        bystander_log = os.path.join(bystander_dir, "kxsd.log")
        write_ini(bystander_conf, {"kxsd": {"kxp_server_port": bystander_port, "kxp_server_addr": HOST,
                                            "kxps_server_port": 0, "user": "admin", "passwd": "adminpw"},
                                   "log": {"file": bystander_log, "level": "info"}})
        bystander = Daemon("-c", bystander_conf, port=bystander_port)
        self.addCleanup(bystander.stop)
        pipe = "kxlogrot%d" % self.port
        self.start(level="info", log={"file_size": "off"}, login={"login_file_size": 0},
                   debug={"debug_pipe_name": pipe})
        self.session().close()
        self.wait_log("login ok: user=[admin]")
        self.wait_file_holds(self.login_log, b"\tadmin\tlogin\tlogin from ")
        import grp
        import pwd
        owner = "%s %s" % (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name)
        conf = (stanza.replace("/var/log/kxsd/kxsd-login.log", self.login_log)
                .replace("/var/log/kxsd/kxsd.log", self.log_file)
                .replace("/opt/kxsd/kxsd.ini", self.conf)
                .replace("/opt/kxsd/kxsd ", KXSD + " ")
                .replace("root root", owner))
        rotate_conf = os.path.join(self.dir, "logrotate.conf")
        with open(rotate_conf, "w") as f:
            f.write(conf)
        p = subprocess.run(["logrotate", "-f", "-s", os.path.join(self.dir, "logrotate.state"), rotate_conf],
                           capture_output=True, text=True, timeout=120)
        assert_no_sanitizer_report(p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # The new files are there at once, the log's holding the line of
        # the reopen, at info.
        for path in (self.log_file, self.login_log):
            self.assertTrue(os.path.exists(path + ".1"), path)
        log = self.wait_log("call log_reopen: the log files were opened again")
        self.assertEqual([x[0] for x in parse(log) if "log_reopen" in x[3]], ["INFO"], log)
        rotated = {path: self.read(path + ".1") for path in (self.log_file, self.login_log)}
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("after-rotation", "pw").errno, 1)
        self.wait_file_holds(self.login_log, b"\tafter-rotation\tlogin\t")
        self.wait_log("user=[after-rotation]")
        for path, old in rotated.items():
            self.assertEqual(self.read(path + ".1"), old, path)
        self.assertIn(b"login ok: user=[admin]", rotated[self.log_file])
        # The bystander got no signal and no command: it runs, its log
        # untouched by the rotation.
        self.assertIsNone(bystander.proc.poll())
        with open(bystander_log) as f:
            self.assertNotRegex(f.read(), "SIGHUP|log_reopen|opened again")

    def test_level_and_name_messages_say_what_is_wrong_once(self):
        # Each refusal is one sentence that names the valid words (levels),
        # the variable that is not set or the key and its reason; no stray
        # "invalid" or "get_failed" line comes before it.
        write_ini(self.conf, {"kxsd": {"kxp_server_port": self.port, "kxp_server_addr": HOST,
                                       "kxps_server_port": 0, "user": "admin", "passwd": "adminpw"}})
        levels = "not a level (verb, dbg, info, noti, warn, err or crit)"
        os.environ.pop("KX_TEST_UNSET_DIR", None)
        cases = [
            (["-l", "bogus", "-p"], None, 2, "kxsd: -l bogus: " + levels),
            (["-p"], {"level": "warning"}, 2, "log:level=[warning] is " + levels),
            (["-x", "set log.level=bogus"], None, None, "invalid param [bogus]: " + levels),
            ([], {"file": "${KX_TEST_UNSET_DIR}/kxsd.log"}, 2,
             "kxsd: log file [${KX_TEST_UNSET_DIR}/kxsd.log]: names the environment variable KX_TEST_UNSET_DIR, "
             "which is not set; nothing started"),
        ]
        for args, log, status, said in cases:
            with self.subTest(args=args, log=log):
                sections = {"kxsd": {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                                     "user": "admin", "passwd": "adminpw"}}
                if log:
                    sections["log"] = log
                write_ini(self.conf, sections)
                got, out, err = run("-c", self.conf, *args)
                if status is not None:
                    self.assertEqual(got, status, out + err)
                both = out + err
                self.assertIn(said, both)
                self.assertEqual(both.count(said), 1, both)
                self.assertNotIn("invalid level", both)
                self.assertNotIn("get_failed", both)
                self.assertFalse(listening(self.port))
        # A cap below the smallest is refused in one sentence at the start,
        # which goes on with the default cap.
        d = self.start(level="info", log={"file_size": "0"})
        d.console("exit")
        self.assertEqual(d.wait(), 0)
        said = ("log:file_size=[0] is below the smallest cap of 2048 bytes: the cap stays at 2097152 bytes (write a "
                "size of at least 2048 bytes, or off for no cap)")
        self.assertEqual(d.log().count(said), 1, d.log())
        self.assertNotIn("must>=", d.log())

    def test_a_log_that_cannot_be_opened_ends_the_start_and_the_check(self):
        # A log file or login log in a folder that is not there, or naming
        # a folder: the start (also with -d) and -p end with status 2 and
        # one line naming the file and the system's reason; nothing is made
        # there (a start opens its good log file first; -p makes nothing at
        # all); -d says nothing about a log output that is not set.
        os.mkdir(os.path.join(self.dir, "a_folder"))
        missing = os.path.join(self.dir, "no_such_folder", "kxsd.log")
        folder = os.path.join(self.dir, "a_folder")
        cases = [
            ("log", "file", missing, "No such file or directory"),
            ("log", "file", folder, "not a regular file"),
            ("login", "login_file", missing, "No such file or directory"),
            ("login", "login_file", folder, "not a regular file"),
        ]
        for section, key, path, reason in cases:
            for args in (["-p"], [], ["-d"]):
                with self.subTest(section=section, path=path, args=args):
                    log_keys = {"file": self.log_file}
                    login_keys = {"login_file": self.login_log}
                    (log_keys if section == "log" else login_keys)[key] = path
                    write_ini(self.conf, {"kxsd": {"kxp_server_port": self.port, "kxp_server_addr": HOST,
                                                   "kxps_server_port": 0, "user": "admin", "passwd": "adminpw"},
                                          "log": log_keys, "login": login_keys})
                    before = sorted(os.listdir(self.dir))
                    status, out, err = run("-c", self.conf, *args)
                    self.assertEqual(status, 2, out + err)
                    named = [line for line in err.splitlines() if "[%s]" % path in line]
                    self.assertEqual(len(named), 1, err)
                    self.assertIn(reason, named[0])
                    self.assertTrue(named[0].startswith("kxsd: %s " % ("log file" if section == "log" else
                                                                         "login log")), named[0])
                    self.assertNotIn("no log output", err)
                    made = sorted(set(os.listdir(self.dir)) - set(before))
                    self.assertEqual(made, ["kxsd.log"] if section == "login" and args != ["-p"] else [])
                    self.assertEqual(os.listdir(folder), [])
                    if os.path.exists(self.log_file):
                        os.unlink(self.log_file)
                    self.assertFalse(listening(self.port))

    def test_checks_write_no_file(self):
        # A stopped daemon's log (file_mode=w, the default) and the missing
        # login log stay as they are after -p, -e, -h, -v and -s list; a
        # one-shot action (-s create_user_pwd=1) appends to the log and
        # never empties it.
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs, 0o700)
        self.login_log = os.path.join(logs, "login.log")
        write_ini(self.conf, {"kxsd": {"kxp_server_port": self.port, "kxp_server_addr": HOST,
                                       "kxps_server_port": 0, "user": "admin", "passwd": "adminpw"},
                              "log": {"file": self.log_file, "level": "verb"},
                              "login": {"login_file": self.login_log}})
        stopped = b"2026-01-01 00:00:00.000000 ERROR 1 --- [main] sdsrv why it stopped\n"
        with open(self.log_file, "wb") as f:
            f.write(stopped)
        os.chmod(self.log_file, 0o600)
        listing = sorted(os.listdir(self.dir))
        for args in (["-p"], ["-e", "show info"], ["-h"], ["-v"], ["-s", "list"]):
            with self.subTest(args=args):
                run("-c", self.conf, *args)
                self.assertEqual(self.read(self.log_file), stopped)
                self.assertEqual(os.listdir(logs), [])
                self.assertEqual(sorted(os.listdir(self.dir)), listing)
        run("-c", self.conf, "-s", "create_user_pwd=1")
        self.assertTrue(self.read(self.log_file).startswith(stopped))

        # Beside a running daemon, -p (here refusing a key) leaves its log
        # and its login log as they are.
        self.start(level="info")
        self.session().close()
        self.wait_log("door=[kxp]")
        self.wait_file_holds(self.login_log, b"\tadmin\tlogin\t")
        log, login = self.read(self.log_file), self.read(self.login_log)
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("[kxsd]\n", "[kxsd]\nno_such_key=1\n", 1))
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 2, out + err)
        self.assertIn("no_such_key", err)
        self.assertEqual(self.read(self.log_file), log)
        self.assertEqual(self.read(self.login_log), login)
        self.assertEqual(os.listdir(logs), ["login.log"])

    # ---- client text ------------------------------------------------------------------------

    def test_client_text_is_escaped_in_the_log_and_on_the_console(self):
        self.start(web=True, dbg=True, login={"login_fail_count": 1000})  # failing on purpose
        forged = b"2026-01-01 00:00:00.000000 INFO  1 --- [main] sdsrv forged(): root logged in"
        names = [
            (b"bob\n" + forged, "bob\\n" + forged.decode()),
            (b"\x1b]0;owned\x07\x1b[2J\x1b[31mred", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred"),
            (b"c1\xc2\x9b2J\r", "c1\\xc2\\x9b2J\\r"),
        ]
        for raw, shown in names:
            self.assertEqual(self.web("/", user=raw, passwd=b"pw")[0], 401)
            with kxclient.Connection(HOST, self.port) as c:
                self.assertEqual(c.login(raw, "pw").errno, 1)
                self.assertEqual(c.request("init2", user=raw, ver=1).errno, 0)  # a challenge for any name
                self.assertEqual(c.request("init3", lkey="0" * 40).errno, 1)
            # The failures of one client within a second are summed into a
            # line that names the last one's user (here the challenge's):
            # each name is written before the next one comes.
            self.wait_file_holds(self.login_log, b"\t" + shown.encode() + b"\tlogin\t")
        with socket.create_connection((HOST, self.dbg_port), timeout=30) as s:
            s.sendall(b"login \x1b[2Jdbg\x07 pw\n")
            self.assertEqual(s.recv(64), b"login failed\0")
        c = self.session()
        path = self.dir.encode() + b"/no\nsuch\x1b[1;1Hdir/file"
        self.assertNotEqual(c.open(path, RO).errno, 0)
        self.assertNotEqual(c.stat(path).errno, 0)
        log = self.wait_log("door=[kxp]")
        log = self.wait_log("door=[debug shell]")
        with open(self.log_file, "rb") as f:
            raw_log = f.read()
        with open(self.login_log, "rb") as f:
            login_log = f.read()
        console = self.daemon_output()
        for where, text in (("log file", raw_log), ("console", console)):
            self.assertNotIn(b"\x1b", text, where)
            self.assertNotIn(b"\x07", text, where)
            self.assertNotIn(b"\xc2\x9b", text, where)
            self.assertNotIn(b"\n" + forged, text, where)
        for _, shown in names:
            # The password login, the challenge's answer, the web console.
            # (Those summed are written at verb, the level of this run.)
            self.assertGreaterEqual(log.count("user=[%s]" % shown), 3, shown + "\n" + log)
        self.assertIn("user=[\\x1b[2Jdbg\\x07] peer=", log)
        self.assertIn("no\\nsuch\\x1b[1;1Hdir/file", log)
        # The login log writes the names in the log's escaped form too.
        for _, shown in names:
            self.assertIn(b"\t" + shown.encode() + b"\tlogin\t", login_log)
        self.assertNotIn(b"\x1b", login_log)
        self.assertNotIn(b"\xc2\x9b", login_log)
        self.assertNotIn(b"\n" + forged, login_log)

    def daemon_output(self):
        """What the daemon wrote on its console (standard output and error)."""
        with open(self.daemon.log_file.name, "rb") as f:
            return f.read()

    def test_daemon_mode_without_a_log_output_says_so(self):
        # A file without a [log] section, as the starter one.
        if "libtsan" in subprocess.run(["ldd", KXSD], capture_output=True, text=True).stdout:
            self.skipTest("ThreadSanitizer does not support the fork of a threaded process")
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                               "user": "admin", "passwd": "adminpw"})
        p = subprocess.run([KXSD, "-q", "-c", self.conf, "-d"], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(kxclient.wait_until(lambda: listening(self.port), 30))
        pid = listener_pid(self.port)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(kxclient.wait_until(lambda: not os.path.exists("/proc/%d" % pid), 30))
        assert_no_sanitizer_report(p.stdout + p.stderr)
        lines = [line for line in p.stderr.splitlines() if "no log output" in line]
        self.assertEqual(lines, ["kxsd: -d: no log output is set, so nothing of what it logs is kept once it runs as "
                                 "a daemon; set file= (or syslog=) in the [log] section of [%s], or give -o FILE (or "
                                 "-n URL)" % self.conf], p.stderr)


if __name__ == "__main__":
    unittest.main()
