"""The line editor's driver (LINE_DRIVER) on a pseudo-terminal: the child's
standard streams on the slave, which is its controlling terminal, and
everything the terminal receives collected from the master by a reader
thread, so a test waits for the bytes it needs instead of sleeping."""

import fcntl
import os
import re
import signal
import struct
import subprocess
import termios
import threading
import time

DRIVER = os.environ["LINE_DRIVER"]
ESC = b"\x1b"
# The prompt as the driver draws it: the colour of 131 (bright green), the
# text, the colour reset.
PROMPT = b"\x1b[m\x1b[92mkxsd>\x1b[m"


def prompt_of(text):
    """Any prompt as the driver draws it."""
    return b"\x1b[m\x1b[92m" + text + b"\x1b[m"

# The deadline of a wait for the bytes or the event a test needs: long, so
# that a loaded machine (an optimized build among other work, or a sanitizer
# build) meets it; a test that gets what it waits for goes on at once.
WAIT = 120


def wait_path(path, timeout=WAIT):
    """Waits until path exists (made by the driver); True when it does."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Pty:
    """The driver with its arguments on a new pseudo-terminal of the size."""

    def __init__(self, *args, cols=80, rows=24, term="xterm", exe=DRIVER, env=None):
        self.master, self.slave = os.openpty()
        set_size(self.master, cols, rows)
        full_env = dict(os.environ)
        full_env.pop("TERM", None)
        full_env.pop("NO_COLOR", None)  # colours unless a test asks otherwise
        if term is not None:
            full_env["TERM"] = term
        full_env.update(env or {})

        def own_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([exe, *args], stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True, preexec_fn=own_terminal, env=full_env)
        self.data = bytearray()
        self.pos = 0
        self.closed = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def output(self):
        with self.cond:
            return bytes(self.data)

    def wait_for(self, pattern, timeout=WAIT):
        """Waits for pattern (bytes, or a compiled regex) after the bytes
        consumed so far; consumes up to its end; the match."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = regex.search(self.data, self.pos)
                if m:
                    self.pos = m.end()
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and not regex.search(self.data, self.pos)):
                    raise AssertionError("%r not seen in %r" % (regex.pattern, bytes(self.data[self.pos:])[-3000:]))
                self.cond.wait(left)

    def since(self, pattern, timeout=WAIT):
        """The bytes from the current position to the end of pattern."""
        start = self.pos
        m = self.wait_for(pattern, timeout)
        with self.cond:
            return bytes(self.data[start:m.end()])

    def prompt(self):
        self.wait_for(PROMPT)

    def result(self, timeout=WAIT):
        """The text of the next framed result, "<<text>>"."""
        return self.wait_for(re.compile(rb"<<(.*?)>>\r\n", re.S), timeout).group(1).decode("latin-1")

    def finish(self, keys):
        """Types the keys on the prompt being shown; the result."""
        self.send(keys)
        return self.result()

    def line(self, keys):
        """Waits for a fresh prompt, types the keys, gives the result."""
        self.prompt()
        self.send(keys)
        return self.result()

    def stty(self):
        return subprocess.run(["stty", "-a"], stdin=self.slave, capture_output=True, text=True, check=True).stdout

    def resize(self, cols, rows):
        set_size(self.master, cols, rows)

    def wait(self, timeout=WAIT):
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)
        self.reader.join(5)


def restored(stty_text):
    """Canonical mode, echo and signal keys as a normal terminal has them."""
    words = stty_text.replace(";", " ").split()
    return all(w in words for w in ("icanon", "echo", "isig", "ixon"))


def wait_stopped(pid):
    """Waits until the process stops; the status."""
    _, status = os.waitpid(pid, os.WUNTRACED)
    return status


def sig_cont(pid):
    os.kill(pid, signal.SIGCONT)
