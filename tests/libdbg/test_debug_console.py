"""The daemon's debug shell (TCP port and named pipe), its -e client and its
web console, driven from outside: http.client and curl for the console's
pages and routes, raw requests through socat and sockets, the debug shell
through sockets and the pipe's FIFOs, `kxsd -e` on a pseudo-terminal. One
daemon without credentials serves most cases, one with credentials the
logins, one is stopped by "exit"; peers that are not on loopback come from
a network namespace of the test's own (unshare -rn), else that case is
skipped."""

import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import kxclient

KXSD = os.environ["KXSD"]
HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
# The daemon works in its executable's directory.
EXE_DIR = os.path.dirname(os.path.realpath(KXSD))


def free_port():
    return kxclient.free_port()


def wait_until(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def write_conf(path, user="", passwd="", web=0, dbg=0, pipe="", addr="", kxps=None, fail_count=5, login_file="",
               keys=None):
    """The configuration; kxps: (port, certificate, key) of a kxps
    listener; login_file: the login log; keys: more keys of [kxsd]. The kxp
    port."""
    kxp = free_port()
    with open(path, "w") as f:
        f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=127.0.0.1\n" % kxp)
        for key, value in (keys or {}).items():
            f.write("%s=%s\n" % (key, value))
        if kxps:
            f.write("kxps_server_port=%d\nkxps_server_addr=127.0.0.1\nkxps_crt_file=%s\nkxps_key_file=%s\n" % kxps)
        else:
            f.write("kxps_server_port=0\n")
        f.write("user=%s\npasswd=%s\n" % (user, passwd))
        f.write("[login]\nlogin_fail_count=%d\nlogin_file=%s\n" % (fail_count, login_file))
        f.write("[debug]\nhttp_server_port=%d\nhttp_server_addr=%s\nshell_server_port=%d\n" % (web, addr, dbg))
        f.write("shell_server_addr=%s\ndebug_pipe_name=%s\n" % (addr, pipe))
    return kxp


class Daemon:
    """kxsd in the foreground (its console on a pipe, its log in a file)
    with a web console, a debug shell port, a debug pipe unless pipe is
    false, kxp, kxps when cert names a certificate and its key, and a login
    log (login_path) when login_log is true."""

    def __init__(self, user="", passwd="", cert=None, fail_count=5, pipe=True, login_log=False, keys=None):
        self.dir = tempfile.mkdtemp(prefix="kxsd_dbg_")
        self.web = free_port()
        self.dbg = free_port()
        self.kxps = free_port() if cert else 0
        self.cert_sha256 = kxclient.cert_fingerprint(cert[0]) if cert else None
        # pipe: True for a name of its own, or the name to use.
        self.pipe = pipe if isinstance(pipe, str) else "kxt%d_%d" % (os.getpid(), self.web) if pipe else ""
        self.conf = os.path.join(self.dir, "kxsd.ini")
        self.login_path = os.path.join(self.dir, "login.log") if login_log else ""
        self.kxp = write_conf(self.conf, user, passwd, self.web, self.dbg, self.pipe,
                              kxps=(self.kxps, *cert) if cert else None, fail_count=fail_count,
                              login_file=self.login_path, keys=keys)
        self.log_path = os.path.join(self.dir, "out.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([KXSD, "-q", "-c", self.conf], stdin=subprocess.PIPE, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, cwd=self.dir)
        if not wait_until(self.ready, 60):
            self.stop()
            raise RuntimeError("kxsd did not start:\n" + self.log())

    def ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("kxsd ended:\n" + self.log())
        try:
            for port in (self.web, self.dbg, self.kxp, self.kxps):
                if port:
                    socket.create_connection((HOST, port), timeout=1).close()
            return not self.pipe or os.path.exists(self.fifo(0))
        except OSError:
            return False

    def fifo(self, n):
        return "/tmp/kx_pipe_%d/%s_%d" % (os.geteuid(), self.pipe, n)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def e(self, cmds, timeout=60):
        """kxsd -e with pipes: (status, standard output, standard error)."""
        p = subprocess.run([KXSD, "-q", "-c", self.conf, "-e", cmds], capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"exit\n")
                self.proc.stdin.flush()
            except OSError:
                pass
            if self.wait(30) is None:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.log_file.close()
        log = self.log()
        shutil.rmtree(self.dir, True)
        return log


# The header lines that keep the web console out of other sites' frames
# and its answers' types unguessed: each on every answer, once.
GUARD_HEADERS = [b"X-Frame-Options: DENY", b"Content-Security-Policy: frame-ancestors 'none'",
                 b"X-Content-Type-Options: nosniff"]


def curl_head(*args):
    """The status code and the header lines of curl's answer."""
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", *args], capture_output=True,
                         timeout=60).stdout
    lines = out.split(b"\r\n")
    return int(lines[0].split()[1]), lines[1:]


def raw_http(port, data, timeout=10):
    """Sends raw bytes, half-closes, and reads the whole answer."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return read_all(s)


def read_until_nul(sock):
    out = b""
    while not out.endswith(b"\0"):
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(out)
        out += chunk
    return out


def read_all(sock):
    out = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return out
        out += chunk


class PtyRun:
    """A program on a pseudo-terminal, read until an expected text comes."""

    def __init__(self, args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(args[0], args)
        self.out = b""

    def expect(self, text, timeout=60):
        end = time.monotonic() + timeout
        while text.encode() not in self.out:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not seen in %r" % (text, self.out))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("%r not seen before the end: %r" % (text, self.out))
                self.out += chunk
        return self.out

    def send(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if ready:
                    self.out += os.read(self.fd, 65536)
            except OSError:
                pass
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        return None

    def close(self):
        os.close(self.fd)


class Console(unittest.TestCase):
    """One daemon without credentials: the web console, the debug shell port
    and pipe, and the -e client."""

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()
        page = urllib.request.urlopen("http://%s:%d/" % (HOST, cls.d.web), timeout=30).read().decode()
        cls.token = re.search(r'id="token" value="([0-9a-f]{32})"', page).group(1)

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "Sanitizer: " not in log, log

    def get(self, target, headers=None):
        c = http.client.HTTPConnection(HOST, self.d.web, timeout=30)
        c.request("GET", target, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r, body

    def test_routes_through_http_client(self):
        t = "token=" + self.token
        r, body = self.get("/")
        self.assertEqual((r.status, r.reason), (200, "Output Follows"))
        self.assertEqual(r.getheader("Server"), "KEXOR Http Server")
        self.assertEqual(r.getheader("Content-Type"), "text/html")
        self.assertIn(b"<title>KXSD Web Debug Tool</title>", body)
        self.assertIn(b"kxsd&gt;", body)
        for route in ("cmd?command=pwd", "log", "config", "update?name=log.level&value=dbg", "metrics"):
            with self.subTest(route=route):
                r, _ = self.get("/" + route)
                self.assertEqual(r.status, 403)
                r, body = self.get("/%s%s%s" % (route, "&" if "?" in route else "?", t))
                self.assertEqual(r.status, 200)
                if route != "metrics":
                    self.assertEqual(r.getheader("Content-Type"), "application/json")
                    self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
                    json.loads(body)
        r, body = self.get("/cmd?command=help&" + t)
        answer = json.loads(body)
        self.assertEqual(len(answer), 1)
        self.assertIn("Print working directory", answer[0]["resp"])
        r, body = self.get("/cmd?command=%s&%s" % (urllib.request.quote("help;pwd"), t))
        self.assertEqual(len(json.loads(body)), 1)
        # Every line ends with its end mark: an assignment answers an empty text.
        self.assertEqual(json.loads(self.get("/cmd?command=a1%3D2&" + t)[1]), [{"resp": ""}])
        config = json.loads(self.get("/config?" + t)[1])
        self.assertIn("log.level", [c["name"] for c in config])
        bad = json.loads(self.get("/update?name=no.such&value=1&" + t)[1])
        self.assertEqual(bad["success"], False)
        self.assertIn("no.such", bad["msg"])
        good = json.loads(self.get("/update?name=log.level&value=info&" + t)[1])
        self.assertEqual(good, {"success": True, "msg": "ok"})
        config = json.loads(self.get("/config?" + t)[1])
        self.assertEqual([c["value"] for c in config if c["name"] == "log.level"], ["info"])
        r, body = self.get("/favicon.ico")
        self.assertEqual((r.status, r.getheader("Content-Type")), (200, "image/png"))
        self.assertTrue(body.startswith(b"\x89PNG\r\n\x1a\n"))
        # DNS rebinding: a foreign Host is refused, a loopback one served.
        self.assertEqual(self.get("/", {"Host": "evil.example"})[0].status, 403)
        self.assertEqual(self.get("/", {"Host": "localhost:%d" % self.d.web})[0].status, 200)

    def test_log_view_hands_out_new_lines_once(self):
        t = "token=" + self.token
        self.get("/cmd?command=%s&%s" % (urllib.request.quote("set log.level verb"), t))
        self.get("/log?" + t)
        self.get("/cmd?command=echo%20marker_for_log&" + t)
        lines = json.loads(self.get("/log?" + t)[1])
        self.assertTrue(any("marker_for_log" in x["log"] for x in lines), lines)
        self.assertTrue(all(x["level"] in ("debug", "info", "warning", "error") for x in lines))
        again = json.loads(self.get("/log?" + t)[1])
        self.assertFalse(any("marker_for_log" in x["log"] for x in again))
        self.get("/cmd?command=%s&%s" % (urllib.request.quote("set log.level dbg"), t))

    def test_curl_sees_the_status_lines(self):
        base = "http://%s:%d/" % (HOST, self.d.web)
        head = subprocess.run(["curl", "-s", "-i", base], capture_output=True, timeout=60).stdout
        self.assertTrue(head.startswith(b"HTTP/1.1 200 Output Follows\r\nServer: KEXOR Http Server\r\n"), head[:200])
        codes = {}
        for route in ("cmd?command=pwd", "cmd?command=pwd&token=" + self.token, "nothing"):
            codes[route] = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + route],
                                          capture_output=True, text=True, timeout=60).stdout
        self.assertEqual(list(codes.values()), ["403", "200", "404"])
        body = subprocess.run(["curl", "-s", base + "cmd?command=pwd&token=" + self.token],
                              capture_output=True, timeout=60).stdout
        self.assertEqual(json.loads(body)[0]["resp"].strip(), EXE_DIR)

    def test_every_answer_keeps_out_of_frames(self):
        base = "http://%s:%d/" % (HOST, self.d.web)
        t = "token=" + self.token
        cases = [
            ("", 200), ("cmd?command=pwd&" + t, 200), ("log?" + t, 200), ("config?" + t, 200),
            ("update?name=log.level&value=dbg&" + t, 200), ("update?name=no.such&value=1&" + t, 200),
            ("metrics?" + t, 200), ("favicon.ico", 200), ("cmd?command=pwd", 403), ("log", 403),
            ("nothing", 404), ("a/b", 404),
        ]
        for route, code in cases:
            with self.subTest(route=route):
                status, headers = curl_head(base + route)
                self.assertEqual(status, code)
                for h in GUARD_HEADERS:
                    self.assertEqual(headers.count(h), 1, (h, headers))
        # A foreign Host (403) and a broken head (400).
        status, headers = curl_head("-H", "Host: evil.example", base)
        self.assertEqual(status, 403)
        self.assertTrue(all(h in headers for h in GUARD_HEADERS), headers)
        out = raw_http(self.d.web, b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:200])
        head = out.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        self.assertTrue(all(h in head for h in GUARD_HEADERS), head)

    def test_raw_requests(self):
        t = self.token.encode()
        cases = [
            # (request bytes, the answer starts with, or None for no answer at all)
            (b"GET /cmd?command=help&token=" + t + b" HTTP/1.1\r\n\r\n", b"HTTP/1.1 200 Output Follows\r\n"),
            (b"get / HTTP/1.0\r\n\r\n", b"HTTP/1.1 200 Output Follows\r\n"),
            (b"PUT / HTTP/1.1\r\n\r\n", b"\n<B>ERROR : Method Not Implemented</B>\n\nPUT"),
            (b"GET /a//b/../cmd HTTP/1.1\r\n\r\n", b"HTTP/1.1 404 Not Found\n"),
            (b"GET cmd HTTP/1.1\r\n\r\n", None),
            (b"", None),
        ]
        for data, start in cases:
            with self.subTest(data=data):
                out = subprocess.run(["socat", "-t", "30", "-", "TCP:%s:%d" % (HOST, self.d.web)], input=data,
                                     capture_output=True, timeout=60).stdout
                if start is None:
                    self.assertEqual(out, b"")
                else:
                    self.assertTrue(out.startswith(start), out[:200])

    def exchange(self, data, timeout=30):
        """Sends raw bytes without closing the sending side; the whole
        answer, which must end with the server closing the connection."""
        with socket.create_connection((HOST, self.d.web), timeout=timeout) as s:
            s.sendall(data)
            return read_all(s)  # a socket.timeout here: the server kept it open

    def test_malformed_heads_get_400_and_close(self):
        t = self.token.encode()
        target = b"GET /cmd?command=pwd&token=" + t + b" HTTP/1.1\r\n"
        cases = [
            (b"two Hosts", target + b"Host: localhost\r\nHost: localhost\r\n\r\n"),
            (b"Host after a high byte and LF", target + b"Host: evil.example\r\nX-A: a\x80\nHost: localhost\r\n\r\n"),
            (b"bare CR", target + b"Host: localhost\r\nX-A: a\rb\r\n\r\n"),
            (b"no colon", target + b"Host: localhost\r\nX-A\r\n\r\n"),
            (b"blank before the colon", target + b"Host : localhost\r\n\r\n"),
            (b"fold", target + b"Host: localhost\r\nX-A: a\r\n b\r\n\r\n"),
            (b"Host with a path", target + b"Host: localhost/x\r\n\r\n"),
            (b"Host with user info", target + b"Host: a@localhost\r\n\r\n"),
            (b"Host with a bad port", target + b"Host: localhost:80a\r\n\r\n"),
            (b"NUL", target + b"Host: localhost\r\nX-A: \x00\r\n\r\n"),
        ]
        for what, data in cases:
            with self.subTest(what=what):
                out = self.exchange(data)
                self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:200])
                self.assertNotIn(b"resp", out)

    def test_smuggled_host_never_reaches_the_token(self):
        marker = os.path.join(self.d.dir, "smuggled_%d" % os.getpid())
        command = urllib.request.quote('run "id > %s"' % marker).encode()
        smuggle = b"Host: evil.example\r\nX-A: a\x80Host: localhost\r\n\r\n"
        # The page: its token stays back.
        out = self.exchange(b"GET / HTTP/1.1\r\n" + smuggle)
        self.assertTrue(out.startswith(b"HTTP/1.1 403 Forbidden\r\n"), out[:200])
        self.assertNotIn(self.token.encode(), out)
        # The command route, even with the token: refused, nothing runs.
        out = self.exchange(b"GET /cmd?command=" + command + b"&token=" + self.token.encode() + b" HTTP/1.1\r\n" +
                            smuggle)
        self.assertTrue(out.startswith(b"HTTP/1.1 403 Forbidden\r\n"), out[:200])
        self.assertFalse(os.path.exists(marker))
        # A browser-like request for loopback runs it (so the refusal above was the Host's).
        out = self.exchange(b"GET /cmd?command=" + command + b"&token=" + self.token.encode() + b" HTTP/1.1\r\n"
                            b"Host: localhost:%d\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                            b"Accept: */*\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: de\r\n"
                            b"Connection: keep-alive\r\nSec-Fetch-Mode: cors\r\n\r\n" % self.d.web)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 Output Follows\r\n"), out[:200])
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 30))

    def test_curl_sends_high_bytes_in_a_header(self):
        base = "http://%s:%d/" % (HOST, self.d.web)
        for headers in ([], ["-H", b"X-A: a\xc3\xa9\xff"], ["-H", "Host: localhost"]):
            with self.subTest(headers=headers):
                p = subprocess.run(["curl", "-s", "-i", *headers, base + "cmd?command=pwd&token=" + self.token],
                                   capture_output=True, timeout=60)
                self.assertTrue(p.stdout.startswith(b"HTTP/1.1 200 Output Follows\r\n"), p.stdout[:200])

    def test_requests_beyond_32_are_closed(self):
        # A request before its login holds one of its client's 32 places
        # (max_unauth_per_ip; the test's account is one client): the next
        # one is closed unanswered. A silent connection holds its place for
        # the first byte's time-out only (2 s): each connection starts a
        # request head at once and adds a byte to it now and then, which
        # holds it until the head's deadline (3 s after the accept).
        idle = []
        lock = threading.Lock()
        done = threading.Event()

        def trickle():
            while not done.wait(0.5):
                with lock:
                    held = list(idle)
                for s in held:
                    try:
                        s.sendall(b"x")
                    except OSError:
                        pass

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            for _ in range(32):
                s = socket.create_connection((HOST, self.d.web), timeout=10)
                with lock:
                    idle.append(s)
                s.sendall(b"GET / HTTP/1.1\r\nX-Hold: ")

            def refused():
                with socket.create_connection((HOST, self.d.web), timeout=10) as s:
                    try:
                        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                        return s.recv(100) == b""
                    except ConnectionResetError:
                        return True
            self.assertTrue(wait_until(refused, 30))
        finally:
            done.set()
            trickler.join()
            for s in idle:
                s.close()
        # The held request threads end as their connections close; until a
        # slot is free again a request is still closed unanswered.
        def served():
            try:
                return self.get("/")[0].status == 200
            except (ConnectionError, http.client.HTTPException):
                return False
        self.assertTrue(wait_until(served, 30))

    def test_debug_shell_connections_each_keep_their_own_line(self):
        a = socket.create_connection((HOST, self.d.dbg), timeout=30)
        b = socket.create_connection((HOST, self.d.dbg), timeout=30)
        try:
            a.sendall(b"echo one\0")
            b.sendall(b"echo two\n")
            self.assertEqual(read_until_nul(a), b"one\r\n\0")
            self.assertEqual(read_until_nul(b), b"two\r\n\0")
            a.sendall(b"\0")  # a bare line end repeats the connection's last line
            b.sendall(b"\n")
            self.assertEqual(read_until_nul(a), b"one\r\n\0")
            self.assertEqual(read_until_nul(b), b"two\r\n\0")
            # "quit" ends the connection after the line's end mark.
            a.sendall(b"quit\0")
            self.assertIn(read_all(a), (b"", b"\0"))
            b.sendall(b"q\n")
            self.assertIn(read_all(b), (b"", b"\0"))
        finally:
            a.close()
            b.close()

    def test_debug_pipe_raw_client(self):
        for word in ("first", "second"):
            # The platform's order: N_0 for writing (a reader is there), then N_1.
            w = os.open(self.d.fifo(0), os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(w, True)
            r = os.open(self.d.fifo(1), os.O_RDONLY)
            try:
                os.write(w, b"echo " + word.encode() + b"\n")
                out = b""
                while not out.endswith(b"\0"):
                    chunk = os.read(r, 4096)
                    self.assertTrue(chunk, out)
                    out += chunk
                self.assertEqual(out, word.encode() + b"\r\n\0")
            finally:
                os.close(w)
                # The server hangs up once the client has gone.
                while os.read(r, 4096):
                    pass
                os.close(r)

    def test_e_client(self):
        status, out, err = self.d.e("show info;quit")
        self.assertEqual(status, 0, err)
        self.assertIn("ver=1.8.16.2\n", out)
        self.assertNotIn("\r", out)
        # A reply of more than 20 KiB, printed as it comes.
        cmds = ";".join("w%03d=%s" % (i, "y" * 60) for i in range(350)) + ";env"
        status, out, err = self.d.e(cmds)
        self.assertEqual(status, 0, err)
        self.assertGreater(len(out), 20 * 1024)
        self.assertIn("w000=" + "y" * 60, out)
        self.assertIn("w349=" + "y" * 60, out)
        # Two at once: neither sees the other's replies.
        runs = [subprocess.Popen([KXSD, "-q", "-c", self.d.conf, "-e", ";".join("echo %s%d" % (tag, i) for i in range(8))],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for tag in "AB"]
        outs = [p.communicate(timeout=120)[0] for p in runs]
        for tag, text in zip("AB", outs):
            self.assertEqual(text.split(), ["%s%d" % (tag, i) for i in range(8)])

    def test_e_interactive_on_a_terminal(self):
        run = PtyRun([KXSD, "-q", "-c", self.d.conf, "-e", "sh"])
        try:
            run.expect("kxsd>")
            run.send("echo typed_here\r")
            run.expect("typed_here\r\n")
            run.send("quit\r")
            self.assertEqual(run.wait(60), 0, run.out)
        finally:
            run.close()

    def test_e_status_tells_what_became_of_the_commands(self):
        cases = [
            ("echo a;pwd", 0, "a\n" + EXE_DIR + "\n"),
            ("echo a;no_such_cmd;echo b", 5, "a\ncommand not found: [no_such_cmd]"),
            ("unset;echo b", 6, "unsetenv: Too few arguments"),
            ("set no.such 1", 5, "error: "),
            ("set nothing=1", 5, "error: The set variable 'nothing' does not exist"),
            ("set log.level=no_level", 6, "error: invalid param [no_level]"),
            ("show no_such_item", 5, "error: The show variable 'no_such_item' does not exist"),
            ("x1=2", 0, ""),
        ]
        for cmds, status, out_start in cases:
            with self.subTest(cmds=cmds):
                got, out, err = self.d.e(cmds)
                self.assertEqual(got, status, out + err)
                self.assertTrue(out.startswith(out_start), out)
                self.assertNotIn("\x01", out)
        # Every command of the list still runs.
        got, out, _ = self.d.e("no_such_cmd;echo last_one")
        self.assertEqual(got, 5)
        self.assertTrue(out.endswith("last_one\n"), out)

    def test_run_answers_its_caller(self):
        # run's output, errors and status go back to the session that ran
        # it: -e (over the pipe), a TCP debug shell connection and the web
        # console's "cmd"; its arguments are one command line, and a
        # command of this shell in it runs in this daemon.
        folder = tempfile.mkdtemp(dir=self.d.dir)
        for name in ("f1", "f2"):
            open(os.path.join(folder, name), "w").close()
        cases = [
            ("run echo hello", 0, "hello\n"),
            ("run ls " + folder, 0, "f1\nf2\n"),
            ('run "show info | grep -a ver="', 0, "ver=1.8.16.2\n"),
            ("run 'echo to_stderr >&2 && exit 3'", 6, "to_stderr\n"),
            # A ";" between quotes belongs to its command, as on the console.
            ('run "sleep 1; echo x";echo y', 0, "x\ny\n"),
            ("run 'echo to_stderr >&2; exit 3'", 6, "to_stderr\n"),
        ]
        for cmds, status, out in cases:
            with self.subTest(cmds=cmds):
                got, text, err = self.d.e(cmds)
                self.assertEqual((got, text), (status, out), err)
        with socket.create_connection((HOST, self.d.dbg), timeout=30) as c:
            c.sendall(b"run echo over_tcp\0")
            self.assertEqual(read_until_nul(c), b"over_tcp\r\n\0")
        t = "token=" + self.token
        for cmds, answer in (("run echo over_web", [{"resp": "over_web\n"}]),
                             ("run 'exit 3'", [{"resp": "", "status": 3}])):
            with self.subTest(cmds=cmds):
                body = self.get("/cmd?command=%s&%s" % (urllib.request.quote(cmds), t))[1]
                self.assertEqual(json.loads(body), answer)
        # Nothing of it on the daemon's own console.
        self.assertIsNone(re.search(r"^(hello|over_tcp|over_web)\r?$", self.d.log(), re.M), self.d.log()[-3000:])

    def test_e_refuses_a_list_whose_quote_is_not_closed(self):
        status, out, err = self.d.e('echo first;run "sleep 1; echo x')
        self.assertEqual((status, out), (7, ""), err)
        self.assertIn('error: a quote is not closed in [run "sleep 1; echo x]: nothing was run', err)

    def test_e_without_a_debugging_interface_names_the_keys(self):
        conf = os.path.join(self.d.dir, "nodoor.ini")
        write_conf(conf)
        p = subprocess.run([KXSD, "-q", "-c", conf, "-e", "pwd"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertIn("No debugging interface defined: set debug:shell_server_port or debug:debug_pipe_name in [%s]"
                      % conf, p.stderr)

    def test_e_fails_at_once_without_a_server(self):
        conf = os.path.join(self.d.dir, "none.ini")
        write_conf(conf, pipe="kxt_nobody_%d" % os.getpid())
        p = subprocess.run([KXSD, "-q", "-c", conf, "-e", "pwd"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no debug shell holds the pipe", p.stderr)
        write_conf(conf, dbg=free_port())
        p = subprocess.run([KXSD, "-q", "-c", conf, "-e", "pwd"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("cannot connect to the debug shell", p.stderr)


class Credentials(unittest.TestCase):
    """A daemon with user and passwd: Basic authentication with the realm
    "kexor" on the web console (the icon excepted)."""

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon("admin", "adminpw")

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "Sanitizer: " not in log, log

    def curl(self, *args):
        p = subprocess.run(["curl", "-s", "-i", *args], capture_output=True, timeout=60)
        return p.stdout

    def test_basic_authentication(self):
        base = "http://%s:%d/" % (HOST, self.d.web)
        out = self.curl(base)
        self.assertTrue(out.startswith(b"HTTP/1.1 401 Please Authenticate\r\n"), out[:200])
        self.assertIn(b'WWW-Authenticate: Basic realm="kexor"', out)
        for args in ([base], ["-u", "admin:wrong", base], ["-u", "admin:adminpw", base], [base + "favicon.ico"]):
            with self.subTest(args=args):
                _, headers = curl_head(*args)
                self.assertTrue(all(headers.count(h) == 1 for h in GUARD_HEADERS), headers)
        self.assertTrue(self.curl("-u", "admin:wrong", base).startswith(b"HTTP/1.1 401"))
        page = self.curl("-u", "admin:adminpw", base)
        self.assertTrue(page.startswith(b"HTTP/1.1 200 Output Follows"), page[:200])
        token = re.search(rb'id="token" value="([0-9a-f]{32})"', page).group(1).decode()
        out = self.curl("-u", "admin:adminpw", base + "cmd?command=pwd&token=" + token)
        self.assertEqual(json.loads(out.split(b"\r\n\r\n", 1)[1])[0]["resp"].strip(), EXE_DIR)
        self.assertTrue(self.curl(base + "favicon.ico").startswith(b"HTTP/1.1 200"))
        # Loopback peers of the debug shell log in too: -e sends the
        # configuration file's credentials.
        status, out, err = self.d.e("echo from_loopback")
        self.assertEqual((status, out), (0, "from_loopback\n"), err)


class CrashTests(unittest.TestCase):
    """The crash tests of "call" end the daemon while -e waits for their
    answer: -e says so and ends with 1, through the pipe and over TCP."""

    def test_e_reports_a_daemon_that_ends_before_the_answer(self):
        for item, pipe in (("null", True), ("null", False), ("kill", True)):
            with self.subTest(item=item, pipe=pipe):
                d = Daemon(pipe=pipe)
                try:
                    status, out, err = d.e("echo before;call %s;echo after" % item)
                    self.assertEqual((status, out), (1, "before\n"), err)
                    self.assertIn("the connection ended before the reply to [call %s]" % item, err)
                    self.assertIsNotNone(d.wait(60), d.log())
                finally:
                    d.stop()


class ExitStops(unittest.TestCase):
    def test_e_exit_stops_the_daemon(self):
        d = Daemon()
        try:
            status, _, err = d.e("exit")
            self.assertEqual(status, 0, err)
            self.assertEqual(d.wait(60), 0, d.log())
            self.assertFalse(os.path.exists("/proc/%d" % d.proc.pid) and d.proc.poll() is None)
            # Nobody holds the pipe now: -e fails at once.
            status, _, err = d.e("pwd")
            self.assertEqual(status, 1)
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)


def wait_pid_file(path, proc, timeout=60):
    """The process id a shell wrote into path (once it has), while proc runs."""
    def written():
        if proc.poll() is not None:
            raise AssertionError("ended before %s was written: %r" % (path, proc.communicate()))
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            return False
        return text.endswith("\n")
    if not wait_until(written, timeout):
        raise AssertionError("%s not written" % path)
    with open(path) as f:
        return int(f.read())


def ended(pid):
    """Gone, or a zombie that its parent has yet to reap."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class RunAndStop(unittest.TestCase):
    """What `run` started and still runs when the daemon stops ends with it,
    and the debug pipe's files go; `kxsd -e` waits for a long command until
    Ctrl-C, which ends the wait alone."""

    @staticmethod
    def long_run(d, name):
        """A run that writes its pid into the file name of d's folder, then
        sleeps: (its line, the file)."""
        pid_file = os.path.join(d.dir, name)
        return "run 'echo $$ > %s && exec sleep 300'" % pid_file, pid_file

    def assert_stop_ends_it(self, d, pid, stop):
        """stop() ends the daemon with 0, and the command of pid with it."""
        stop()
        self.assertEqual(d.wait(60), 0, d.log())
        self.assertTrue(wait_until(lambda: ended(pid), 30), "the command of run still runs")

    @staticmethod
    def exit_on_console(d):
        d.proc.stdin.write(b"exit\n")
        d.proc.stdin.flush()

    def test_exit_ends_run_commands_and_removes_the_pipe(self):
        d = Daemon()
        try:
            cmd, pid_file = self.long_run(d, "run.pid")
            e = subprocess.Popen([KXSD, "-q", "-c", d.conf, "-e", cmd], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            self.assert_stop_ends_it(d, wait_pid_file(pid_file, e), lambda: self.exit_on_console(d))
            files = [d.fifo(0), d.fifo(1)] + ["/tmp/kx_pipe_%d/%s.%s" % (os.geteuid(), d.pipe, ext)
                                              for ext in ("lock", "pid")]
            self.assertEqual([f for f in files if os.path.exists(f)], [])
            out, err = e.communicate(timeout=60)
            self.assertIn("run: ended by the stop of the program", out + err)
            self.assertNotIn("pipe_srv did not end", d.log())
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)

    def test_sigterm_while_the_console_runs_a_command(self):
        d = Daemon(pipe=False)
        try:
            cmd, pid_file = self.long_run(d, "console.pid")
            d.proc.stdin.write((cmd + "\n").encode())
            d.proc.stdin.flush()
            self.assert_stop_ends_it(d, wait_pid_file(pid_file, d.proc), lambda: d.proc.send_signal(signal.SIGTERM))
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)

    def test_ctrl_c_ends_the_wait_of_e(self):
        d = Daemon(pipe=False)
        try:
            cmd, pid_file = self.long_run(d, "long.pid")
            e = subprocess.Popen([KXSD, "-q", "-c", d.conf, "-e", cmd], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            pid = wait_pid_file(pid_file, e)
            e.send_signal(signal.SIGINT)
            out, err = e.communicate(timeout=30)
            self.assertEqual(e.returncode, 1, err)
            self.assertIn("error: stopped waiting for the reply to [%s]; the command runs on in the daemon" % cmd,
                          err)
            self.assertFalse(ended(pid))
            self.assert_stop_ends_it(d, pid, lambda: self.exit_on_console(d))
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)


class OnePipeOneDaemon(unittest.TestCase):
    """Two daemons whose files name the same debug pipe: the start of the
    second ends with status 1, naming the daemon that serves the pipe (as a
    port another program holds ends it), and leaves the first serving; the
    first removes its pipes when it stops."""

    def test_second_daemon_is_refused_the_pipe(self):
        first = Daemon()
        first_log = None
        second_dir = tempfile.mkdtemp(prefix="kxsd_dbg_")
        try:
            second_conf = os.path.join(second_dir, "kxsd.ini")
            kxp = write_conf(second_conf, web=free_port(), dbg=free_port(), pipe=first.pipe)
            try:
                p = subprocess.run([KXSD, "-q", "-c", second_conf], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL, cwd=second_dir)
            except subprocess.TimeoutExpired as e:
                raise AssertionError("the second daemon ran on with the pipe of the first: %s" % e.output)
            self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
            said = p.stdout + p.stderr
            for line in ("debug pipe [/tmp/kx_pipe_%d/%s] is served by another running process (pid %d): not opened"
                         % (os.geteuid(), first.pipe, first.proc.pid),
                         "debug pipe [%s] is held by pid %d [%s], not by this kxsd (debug:debug_pipe_name): give "
                         "this daemon a pipe name of its own" % (first.pipe, first.proc.pid,
                                                                    os.path.realpath(KXSD))):
                self.assertIn(line, said)
            self.assertNotIn("Sanitizer: ", said)
            # Nothing of the second is left listening.
            with self.assertRaises(OSError):
                socket.create_connection((HOST, kxp), timeout=5).close()
            status, out, err = first.e("echo first")
            self.assertEqual((status, out), (0, "first\n"), err)
            files = [first.fifo(0), first.fifo(1)] + ["/tmp/kx_pipe_%d/%s.%s" % (os.geteuid(), first.pipe, ext)
                                                      for ext in ("lock", "pid")]
            self.assertTrue(all(os.path.exists(f) for f in files), files)
            first_log = first.stop()
            self.assertNotIn("Sanitizer: ", first_log)
            self.assertEqual([f for f in files if os.path.exists(f)], [])
        finally:
            shutil.rmtree(second_dir, True)
            if first_log is None:
                first.stop()


class NotLoopback(unittest.TestCase):
    """Peers on another address, in a network namespace of the test's own:
    closed at accept without credentials; with them, Basic authentication and
    a login line."""

    def test_protected_mode(self):
        probe = os.path.join(HERE, "netns_probe.py")
        try:
            ok = subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=30).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            ok = False
        if not ok:
            self.skipTest("unshare -rn is not permitted here")
        p = subprocess.run(["unshare", "-rn", sys.executable, probe, KXSD], capture_output=True, text=True,
                           timeout=240)
        if p.returncode == 77:
            self.skipTest(p.stdout.strip())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class SystemAccountPipe(unittest.TestCase):
    """A daemon of an account without a runtime directory (uid 65534), whose
    usual pipe directory another account made first, keeps its debug pipe
    beside its configuration, and `kxsd -e` finds it there; in a mount
    namespace of the test's own, where /tmp is a tmpfs of its own."""

    def test_pipe_beside_the_configuration(self):
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("unshare"):
            self.skipTest("needs root, setpriv and unshare")
        probe = os.path.join(HERE, "sysacct_pipe_probe.py")
        p = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, probe, KXSD],
                           capture_output=True, text=True, timeout=240)
        if p.returncode == 77:
            self.skipTest(p.stdout.strip())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class as_account:
    """Sockets made inside belong to the local account uid (the kernel names
    their owner by the effective user at their making), so that the daemon
    takes their peer for a confined user; the test goes on as root after."""

    def __init__(self, uid):
        self.uid = uid

    def __enter__(self):
        os.setegid(self.uid)
        os.seteuid(self.uid)

    def __exit__(self, *exc):
        os.seteuid(0)
        os.setegid(0)


def users_of(text):
    """The lines user=[...] of show users: name -> {key: value}."""
    out = {}
    for line in text.splitlines():
        m = re.fullmatch(r"user=\[(.*)\] (.*)", line)
        if m:
            out[m.group(1)] = dict(kv.split("=", 1) for kv in m.group(2).split())
    return out


class WhoHoldsTheMemory(unittest.TestCase):
    """Two users of the rights file log in from an unprivileged local
    account (confined: their work counts to them), alice twice, one of her
    sessions kept for re-attach, and hold memory; root logs in as the main
    user. The debug shell's show users and the web console's status show
    each one's memory, sessions and threads beside the daemon's figures,
    root's sessions bounded by none; kick ends alice's sessions, the kept
    one too, and one with a request in flight (a write whose body stops
    halfway), and answers once they are over: her client sees its
    connection closed, she is no longer listed, bob's and root's sessions
    go on. A client's shell command (bob has shell_enable) cannot kick."""

    USERS = {"alice": "alice-Secret1", "bob": "bob-Secret1"}

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root, to make sockets of another account")
        cls.share = tempfile.mkdtemp(prefix="kxsd_share_")
        os.chmod(cls.share, 0o755)
        cls.file = os.path.join(cls.share, "data.bin")
        with open(cls.file, "wb") as f:
            f.write(os.urandom(1 << 20))
        os.chmod(cls.file, 0o644)
        cls.rights = os.path.join(cls.share, "users.ini")
        with open(cls.rights, "w") as f:
            f.write("[alice]\npasswd=%s\npath_allow_rule=%s/\n" % (cls.USERS["alice"], cls.share))
            f.write("[bob]\npasswd=%s\npath_allow_rule=%s/\nshell_enable=1\n" % (cls.USERS["bob"], cls.share))
        os.chmod(cls.rights, 0o600)
        cls.d = Daemon("admin", "adminpw", pipe=False, keys={"user_conf": cls.rights})

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        shutil.rmtree(cls.share, True)
        assert "Sanitizer: " not in log, log

    def shell(self, *lines):
        """The answers of lines on the debug shell's port, after its login."""
        with socket.create_connection((HOST, self.d.dbg), timeout=30) as s:
            s.sendall(b"login admin adminpw\0")
            self.assertEqual(read_until_nul(s), b"login ok\0")
            out = []
            for line in lines:
                s.sendall(line.encode() + b"\0")
                out.append(read_until_nul(s).rstrip(b"\0").decode().replace("\r\n", "\n").removesuffix("\n"))
            return out

    def users(self):
        return users_of(self.shell("show users")[0])

    def status(self):
        """The web console's status route, as JSON."""
        auth = {"Authorization": "Basic YWRtaW46YWRtaW5wdw=="}  # admin:adminpw
        c = http.client.HTTPConnection(HOST, self.d.web, timeout=30)
        c.request("GET", "/", headers=auth)
        token = re.search(r'id="token" value="([0-9a-f]{32})"', c.getresponse().read().decode()).group(1)
        c.close()
        c = http.client.HTTPConnection(HOST, self.d.web, timeout=30)
        c.request("GET", "/status?token=" + token, headers=auth)
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Content-Type"), "application/json")
        body = json.loads(r.read())
        c.close()
        return body

    def login(self, user, confined=True):
        if confined:
            with as_account(65534):
                c = kxclient.Connection(HOST, self.d.kxp)
        else:
            c = kxclient.Connection(HOST, self.d.kxp)
        r = c.login(user, self.USERS.get(user, "adminpw"))
        self.assertEqual(r.errno, 0, r.errno_str)
        return c

    def test_show_users_then_kick(self):
        alice = self.login("alice")
        kept = self.login("alice")
        bob = self.login("bob")
        root = self.login("admin", confined=False)
        try:
            # alice holds a file open and what she read; her second session
            # is kept when its connection breaks.
            self.assertEqual(alice.set_codec("none").errno, 0)
            r = alice.open(self.file)
            self.assertEqual(r.errno, 0, r.errno_str)
            fd = r["fd"]
            r, data = alice.read(fd, 65536, 0)
            self.assertEqual((r.errno, len(data)), (0, 65536), r.errno_str)
            self.assertEqual(kept.ioctl2(kxclient.SET_DISPOSE, "0").errno, 0)
            kept.close()
            self.assertTrue(wait_until(lambda: self.users().get("alice", {}).get("kept") == "1", 30))

            text = self.shell("show users")[0]
            lines = text.splitlines()
            self.assertRegex(lines[0], r"^memory: figure=[0-9.]+MiB kernel=[0-9.]+MiB allocator=[0-9.]+MiB "
                                       r"users=[0-9.]+MiB own=[0-9.]+MiB unheld=[0-9.]+MiB$")
            self.assertRegex(lines[1], r"^memory: limit=[0-9.]+MiB source=\[.+\] high_mark=[0-9.]+MiB "
                                       r"ceiling=[0-9.]+MiB$")
            users = users_of(text)
            self.assertEqual({k: users["alice"][k] for k in ("sessions", "kept", "threads")},
                             {"sessions": "2", "kept": "1", "threads": "1"}, text)
            self.assertEqual({k: users["bob"][k] for k in ("sessions", "kept", "threads")},
                             {"sessions": "1", "kept": "0", "threads": "1"}, text)
            self.assertEqual(users["admin"]["sessions"], "1", text)
            # Root's work counts to no account, and nothing bounds it.
            self.assertEqual(users["admin"]["bound"], "none", text)
            self.assertGreater(float(users["alice"]["held"].rstrip("MiB")), 0.0, text)
            self.assertEqual(users["alice"]["bound"], "1024.0MiB", text)
            # bob has done nothing since his login: he holds his session's
            # thread, its whole stack of 256 KiB.
            self.assertGreaterEqual(float(users["bob"]["held"].rstrip("MiB")), 0.25, text)

            status = self.status()
            by_name = {u["name"]: u for u in status["users"]}
            self.assertEqual((by_name["alice"]["sessions"], by_name["alice"]["kept"]), (2, 1), status)
            self.assertEqual(by_name["bob"]["sessions"], 1, status)
            self.assertEqual((by_name["admin"]["sessions"], by_name["admin"]["bound"]), (1, 0), status)
            self.assertGreater(by_name["alice"]["held"], 0, status)
            daemon = status["daemon"]
            self.assertGreaterEqual(daemon["figure"], daemon["allocator"], status)
            self.assertEqual(daemon["unheld"], max(0, daemon["kernel"] - daemon["allocator"]), status)
            self.assertGreater(daemon["limit"], daemon["ceiling"], status)
            self.assertGreater(daemon["ceiling"], daemon["high_mark"], status)

            # A client's shell command may not end sessions, even with shell_enable.
            r = bob.ioctl2(kxclient.SHELL_CMD, "kick alice", olen=4096)
            self.assertEqual(r.errno, -10, r.errno_str)
            self.assertIn(b"kick: refused: the administrator's command", r["data"])
            self.assertEqual(self.users()["alice"]["sessions"], "2")

            # A write of hers is in flight: its body stops halfway.
            write = kxclient.frame(kxclient.CODES["pwrite"], kxclient.body(
                "pwrite", fd=fd, flags=0, len=1 << 20, offset=0, data=bytes(1 << 20)))
            alice.send(write[:len(write) // 2])
            self.assertEqual(self.shell("kick alice"), ["kick: ended 2 sessions of user [alice] (1 kept)"])
            # Answered once they are over: she is gone at once.
            self.assertNotIn("alice", self.users())
            self.assertTrue(alice.closed_by_server(30), "her connection is closed")
            with self.assertRaises((kxclient.Closed, OSError)):
                for _ in range(64):  # the rest of the body meets a connection shut down
                    alice.send(write[len(write) // 2:])
            users = self.users()
            self.assertEqual(users["bob"]["sessions"], "1")
            self.assertEqual(users["admin"]["sessions"], "1")
            for c in (bob, root):
                self.assertEqual(c.stat(self.file).errno, 0)
            self.assertEqual(self.shell("kick alice", "kick zed"),
                             ["kick: user [alice] has no session: none ended",
                              "kick: no user [zed] is known: no session ended"])
            self.assertIn("kick      \tEnd every session of a user", self.shell("help")[0])
        finally:
            for c in (alice, kept, bob, root):
                c.close()


    def test_kick_says_when_a_request_outlasts_its_wait(self):
        # alice's read of a FIFO waits for its writer, away from the
        # connection: kick shuts her connection down, waits its 10 s and
        # says that the session still finishes that request; once the
        # writer writes, the session ends (answering nothing) and she is
        # no longer listed.
        fifo = os.path.join(self.share, "slow.fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        os.chmod(fifo, 0o644)
        writer = os.open(fifo, os.O_RDWR)
        self.addCleanup(os.close, writer)
        alice = self.login("alice")
        try:
            self.assertEqual(alice.set_codec("none").errno, 0)
            r = alice.open2(fifo)  # reads wait, as open2 leaves them
            self.assertEqual(r.errno, 0, r.errno_str)
            alice.send(kxclient.frame(kxclient.CODES["read"], kxclient.body("read", fd=r["fd"], len=4096)))
            self.assertTrue(wait_until(lambda: self.users().get("alice", {}).get("sessions") == "1", 30))
            self.assertEqual(self.shell("kick alice"),
                             ["kick: ended 1 session of user [alice] (0 kept); after 10 s 1 of them still finish a "
                              "request (their connections are closed: they answer nothing more), and what they hold "
                              "goes back when it is over"])
            self.assertIn("alice", self.users())
            os.write(writer, b"x" * 16)
            self.assertTrue(wait_until(lambda: "alice" not in self.users(), 30), self.shell("show users")[0])
            self.assertTrue(alice.closed_by_server(30), "her connection is closed without an answer")
        finally:
            alice.close()

if __name__ == "__main__":
    unittest.main()
