"""The line editor's drawing as a real terminal shows it: the driver
(LINE_DRIVER) and the daemon's foreground console (KXSD) in tmux sessions of
40 by 10 cells, keys sent with send-keys, the screen read with capture-pane.
One tmux server serves the suite; each test has its own session. Skipped
with a message when tmux is not installed."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

DRIVER = os.environ["LINE_DRIVER"]
KXSD = os.environ.get("KXSD", "")
TMUX = shutil.which("tmux")
WAIT = 30


def setUpModule():
    if not TMUX:
        raise unittest.SkipTest("tmux is not installed: the line editor's drawing is not checked")


class Tmux:
    """A tmux server of its own (socket in a scratch directory)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="line_tmux_")
        self.sock = os.path.join(self.dir, "sock")
        self.conf = os.path.join(self.dir, "tmux.conf")
        with open(self.conf, "w") as f:
            # Every row is the pane's; a pane whose program ended stays to be
            # read; the server stays between sessions.
            f.write("set -g status off\nset -g remain-on-exit on\nset -g default-terminal tmux-256color\n"
                    "set -s exit-empty off\n")
        self.count = 0

    def run(self, *args, check=True):
        p = subprocess.run([TMUX, "-S", self.sock, "-f", self.conf, *args], capture_output=True, text=True,
                           timeout=WAIT)
        if check and p.returncode != 0:
            raise AssertionError("tmux %s: status %d: %s" % (" ".join(args), p.returncode, p.stderr))
        return p.stdout

    def session(self, command, cols=40, rows=10, cwd=None):
        self.count += 1
        name = "s%d" % self.count
        self.run("new-session", "-d", "-s", name, "-x", str(cols), "-y", str(rows),
                 *(["-c", cwd] if cwd else []), command)
        return Session(self, name)

    def close(self):
        self.run("kill-server", check=False)
        shutil.rmtree(self.dir, True)


class Session:
    def __init__(self, tmux, name):
        self.tmux = tmux
        self.name = name

    def keys(self, *keys):
        """Key names of send-keys (Tab, Enter, Left, C-a, F1)."""
        self.tmux.run("send-keys", "-t", self.name, *keys)

    def type(self, text):
        self.tmux.run("send-keys", "-t", self.name, "-l", text)

    def screen(self):
        return self.tmux.run("capture-pane", "-p", "-t", self.name)

    def rows(self):
        return self.screen().split("\n")

    def cursor(self):
        x, y = self.tmux.run("display-message", "-p", "-t", self.name, "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def until(self, check, what):
        """Reads the screen until check(screen) holds; the screen."""
        deadline = time.monotonic() + WAIT
        while True:
            screen = self.screen()
            if check(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError("%s not seen on the screen:\n%s" % (what, screen))
            time.sleep(0.02)

    def shows(self, text):
        return self.until(lambda s: text in s, repr(text))

    def resize(self, cols, rows):
        self.tmux.run("resize-window", "-t", self.name, "-x", str(cols), "-y", str(rows))

    def kill(self):
        self.tmux.run("kill-session", "-t", self.name, check=False)


class TmuxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmux = Tmux()

    @classmethod
    def tearDownClass(cls):
        cls.tmux.close()

    def driver(self, *args, **kw):
        s = self.tmux.session(" ".join([DRIVER, *args]), **kw)
        self.addCleanup(s.kill)
        s.shows("kxsd>")
        return s


class Drawing(TmuxTest):
    LINE = "".join(chr(ord("a") + i % 26) for i in range(60))

    def test_a_long_line_wraps_and_row_moves_stay_in_it(self):
        s = self.driver()
        s.type(self.LINE)
        rows = s.until(lambda sc: self.LINE[-10:] in sc, "the line's end").split("\n")
        self.assertEqual(rows[0], "kxsd>" + self.LINE[:35])
        self.assertEqual(rows[1], self.LINE[35:])
        self.assertEqual(s.cursor(), (25, 1))
        s.keys("Left", "Up")
        self.assertEqual(s.cursor(), (24, 0))
        s.type("X")
        s.until(lambda sc: sc.split("\n")[0] == "kxsd>" + self.LINE[:19] + "X" + self.LINE[19:34], "X on row 0")
        self.assertEqual(s.rows()[1], self.LINE[34:])
        s.keys("C-Down", "BSpace", "Enter")
        expect = self.LINE[:19] + "X" + self.LINE[19:58] + self.LINE[59:]
        s.shows("<<" + expect[:38])

    def test_deleting_across_rows_leaves_no_old_cells(self):
        s = self.driver()
        s.type(self.LINE)
        s.shows(self.LINE[-10:])
        s.keys("C-a", "M-d", "M-d")  # a single long word: the whole text is cut
        s.until(lambda sc: sc.split("\n")[:2] == ["kxsd>", ""], "an empty line")
        self.assertEqual(s.cursor(), (5, 0))
        s.keys("C-y")
        s.until(lambda sc: sc.split("\n")[1] == self.LINE[35:], "the pasted line")

    def test_completion_columns(self):
        s = self.driver()
        s.type("many ")
        s.keys("Tab")
        screen = s.shows("w36")
        rows = screen.split("\n")
        start = next(i for i, r in enumerate(rows) if r.startswith("w01"))
        self.assertEqual(rows[start].rstrip(), "w01    w02    w03    w04    w05    w06")
        self.assertEqual(rows[start + 6].rstrip(), "w37    w38    w39    w40")
        self.assertEqual(rows[start + 7], "kxsd>many w")

    def test_paging_space_goes_on_another_key_stops(self):
        s = self.driver(rows=10)
        s.keys("F1")
        more = "*** Press <Space>"
        first = s.shows(more)
        self.assertIn("| Misc Commands", first)
        s.keys("Space")
        second = s.until(lambda sc: sc != first and more in sc, "the second page")
        self.assertIn("| Ctrl-A, Home", second)
        s.keys("q")
        screen = s.until(lambda sc: sc.rstrip().split("\n")[-1] == "kxsd>", "the prompt again")
        self.assertNotIn("Control Commands", screen)
        s.type("ok")
        s.keys("Enter")
        s.shows("<<ok>>")

    def test_resize_then_a_key_redraws_at_the_new_width(self):
        s = self.driver()
        s.type(self.LINE)
        s.shows(self.LINE[-10:])
        s.resize(30, 10)
        s.keys("C-a")
        # The screen is read until the redraw at the new width is whole:
        # tmux may show the cursor at the start while rows of the old
        # layout still stand below it.
        want = ["kxsd>" + self.LINE[:25], self.LINE[25:55], self.LINE[55:]]
        s.until(lambda sc: s.cursor() == (5, 0) and sc.split("\n")[:3] == want,
                "the line redrawn at 30 columns with the cursor at its start")
        s.keys("C-Down")
        s.until(lambda sc: s.cursor() == (5, 1), "the cursor one row down")


class DaemonConsole(TmuxTest):
    """kxsd in the foreground: its console edits and completes lines, and
    Ctrl-C at its prompt stops it in order."""

    def setUp(self):
        if not KXSD or not os.path.exists(KXSD):
            self.skipTest("the daemon is not built")
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="line_kxsd_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            self.port = sock.getsockname()[1]
        with open(os.path.join(self.dir, "kxsd.ini"), "w") as f:
            f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=127.0.0.1\nkxps_server_port=0\n"
                    "user=admin\npasswd=adminpw\n" % self.port)

    def daemon(self, *args):
        """kxsd in a session of 80 by 20 cells; the shell that runs it writes
        "kxsd ended: <status>" when it ends."""
        command = "%s -q -c %s/kxsd.ini %s; echo kxsd ended: $?" % (KXSD, self.dir, " ".join(args))
        s = self.tmux.session("sh -c '%s'" % command, cols=80, rows=20, cwd=self.dir)
        self.addCleanup(s.kill)
        s.shows("Type `help` to learn how to use prompt")
        s.shows("kxsd>")
        return s

    def test_ctrl_c_at_the_prompt_stops_in_order_with_1(self):
        # The keys before Ctrl-C: none, a half-typed line, a history search
        # waiting for its pattern.
        cases = [
            # (name, text typed, keys after it, the last row shown then)
            ("an empty prompt", "", [], "kxsd>"),
            ("a half-typed line", "show inf", [], "kxsd>show inf"),
            ("the history search", "", ["C-r"], "Input Patterns <F1> help:"),
        ]
        for name, typed, keys, shown in cases:
            with self.subTest(name):
                log = os.path.join(self.dir, "kxsd.log")
                if os.path.exists(log):
                    os.unlink(log)
                s = self.daemon("-l", "verb", "-o", log)
                session = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
                self.addCleanup(session.close)
                s.type("echo before")
                s.keys("Enter")
                s.shows("before\n")
                if typed:
                    s.type(typed)
                if keys:
                    s.keys(*keys)
                s.until(lambda sc: sc.rstrip().split("\n")[-1].startswith(shown), repr(shown))
                s.keys("C-c")
                s.shows("kxsd ended: 1")
                # The session ended, the listener closed, the log closed in order.
                self.assertEqual(session.recv(1), b"")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", self.port), timeout=WAIT).close()
                with open(log) as f:
                    text = f.read()
                for line in ("Ctrl-C at the console", "stop requested", "app_stop_server(): ==>",
                             "app_lib_exit(): ==>"):
                    self.assertIn(line, text)
                self.assertNotIn("ERROR", text)

    def test_the_console_completes_and_runs_lines(self):
        # The shell tells the daemon's exit status (tmux's own report of a
        # pane's status is not reliable here).
        s = self.daemon("-l", "err")
        s.type("sh")
        s.keys("Tab")
        s.shows("kxsd>show")
        self.assertEqual(s.cursor()[0], len("kxsd>show "))
        s.keys("C-u")
        s.type("set log")
        s.keys("Tab")
        screen = s.shows("kxsd>set log.")
        self.assertIn("log.level", screen)
        self.assertIn("log.ftrace", screen)
        s.type("l")
        s.keys("Tab")
        s.shows("kxsd>set log.level")
        s.type("err")
        s.keys("Enter")
        s.keys("C-l")
        s.until(lambda sc: sc.split("\n")[0].startswith("kxsd>"), "a cleared screen")
        s.type("echo one two")
        s.keys("M-b", "M-u", "Enter")
        s.shows("one TWO")
        s.type("exit")
        s.keys("Enter")
        s.shows("kxsd ended: 0")

if __name__ == "__main__":
    unittest.main()
