"""Passwords in URLs never reach a log or a page: a started daemon (KXSD)
whose log level is verbose opens every URL form of the shared table
(tests/data/url_login_forms.txt) through the tests' own client, as a device
and as a file, with and without NAME_NO_FMT, through open, open2, wopen,
stat and opendir; then neither its log file, nor its console output, nor
the web console's log view holds the password. The daemon's client
settings folder has a proxy file, so that a login written in place of a
proxy name (proxy=) is looked up there too; what such a name causes is a
warning at most."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.request

import kxclient
from kxclient import BDEV, NAME_NO_FMT, RO
from test_kxsd import HOST, KXSD, assert_no_sanitizer_report, free_port


def levels_of(log_path, text):
    """The level words ("WARN", "ERROR", ...) of the lines of the log file
    that hold text."""
    with open(log_path, errors="replace") as f:
        return {m.group(1) for m in re.finditer(r"^\S+ \S+ (\w+) +\d+ .*" + re.escape(text), f.read(), re.M)}

HERE = os.path.dirname(os.path.abspath(__file__))
FORMS = os.path.join(HERE, "..", "..", "data", "url_login_forms.txt")
PASSWORD = b"Sq7Zk2Pw"


def unescape(text):
    """The table's escapes: a backslash before "t" is a tab, before a
    backslash a backslash."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append("\t" if text[i + 1] == "t" else text[i + 1])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def login_forms():
    with open(FORMS) as f:
        rows = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]
    return [unescape(row.split("\t")[0]) for row in rows]


class Secrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_secrets_"))
        cls.port = free_port()
        cls.web = free_port()
        conf = os.path.join(cls.dir, "kxsd.ini")
        with open(conf, "w") as f:
            f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=%s\nkxps_server_port=0\n" % (cls.port, HOST))
            f.write("user=admin\npasswd=adminpw\n[debug]\nhttp_server_port=%d\nhttp_server_addr=%s\n"
                    % (cls.web, HOST))
        # The client settings folder, with a proxy file (kx_proxy.ini).
        with open(os.path.join(cls.dir, "kx_proxy.ini"), "w") as f:
            f.write("[corp]\nproto=http\nip=127.0.0.1\nport=1\n")
        cls.log_file = os.path.join(cls.dir, "kxsd.log")
        cls.out_file = open(os.path.join(cls.dir, "console.out"), "wb")
        cls.proc = subprocess.Popen([KXSD, "-q", "-c", conf, "-l", "verb", "-o", cls.log_file],
                                    stdin=subprocess.PIPE, stdout=cls.out_file, stderr=subprocess.STDOUT,
                                    env=dict(os.environ, KX_ENV_CONF_DIR=cls.dir))
        if not kxclient.wait_until(cls.accepts, 60):
            cls.stop()
            raise RuntimeError("kxsd did not start")

    @classmethod
    def accepts(cls):
        if cls.proc.poll() is not None:
            raise RuntimeError("kxsd ended with %s" % cls.proc.returncode)
        try:
            socket.create_connection((HOST, cls.port), timeout=1).close()
            socket.create_connection((HOST, cls.web), timeout=1).close()
            return True
        except OSError:
            return False

    @classmethod
    def stop(cls):
        if cls.proc.poll() is None:
            cls.proc.stdin.write(b"exit\n")
            cls.proc.stdin.flush()
            try:
                cls.proc.wait(30)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        cls.proc.stdin.close()
        cls.out_file.close()

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        try:
            # The runtime's reports go to the standard error, the console's file.
            with open(cls.out_file.name, errors="replace") as f:
                assert_no_sanitizer_report(f.read())
        finally:
            shutil.rmtree(cls.dir, True)

    def web_get(self, target):
        req = urllib.request.Request("http://%s:%d%s" % (HOST, self.web, target),
                                     headers={"Authorization": "Basic " + base64.b64encode(b"admin:adminpw").decode()})
        return urllib.request.urlopen(req, timeout=30).read()

    def web_log(self, token):
        """The records the web console's log view hands out until it is
        drained (its own requests log a few lines each time)."""
        lines = []
        for _ in range(100):
            batch = json.loads(self.web_get("/log?token=" + token))
            lines.extend(x["log"] for x in batch)
            if len(batch) < 8:
                break
        return lines

    def test_no_form_shows_its_password(self):
        page = self.web_get("/").decode()
        token = re.search(r'id="token" value="([0-9a-f]{32})"', page).group(1)
        forms = login_forms()
        self.assertGreaterEqual(len(forms), 20)
        shown = []
        with kxclient.Connection(HOST, self.port, timeout=60) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            for form in forms:
                with self.subTest(form=form):
                    replies = [c.open(form, mode=RO | BDEV), c.open(form, mode=RO | BDEV | NAME_NO_FMT),
                               c.open(form, mode=RO), c.open2(form), c.wopen(form), c.stat(form),
                               c.opendir(form)]
                    for r in replies:
                        text = r["errno_str"]
                        self.assertNotIn(PASSWORD, text if isinstance(text, bytes) else text.encode(), form)
                # The log view keeps a ring of the latest records: read as we go.
                shown.extend(self.web_log(token))
        # The last request's trace is written before its reply went out.
        with open(self.log_file, "rb") as f:
            log = f.read()
        self.assertIn(b"kxp:/u@127.0.0.1:1/x", log)  # the squeezed form, traced without its password
        self.assertIn(b"proxy name [***@h] does not exist", log)
        for line in log.splitlines():
            self.assertNotIn(PASSWORD, line)
        self.assertEqual(levels_of(self.log_file, "conf_proxy_get ["), {"WARN"})
        with open(self.out_file.name, "rb") as f:
            self.assertNotIn(PASSWORD, f.read())
        self.assertTrue(any("127.0.0.1:1" in line for line in shown), shown[:20])
        for line in shown:
            self.assertNotIn(PASSWORD.decode(), line)


if __name__ == "__main__":
    unittest.main()
