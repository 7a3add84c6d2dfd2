"""The tests' client of the remote shell protocol that follows an "ioctl"
request with sub-command 10201, written from its documented layout.

The request's argument text: user, a text the server does not read, shell,
working directory, pseudo-terminal flag (decimal), command (backslash
escapes), separated by TAB characters. No RPC reply follows; the
connection then carries frames of one type byte, a 4-byte little-endian
length and that many bytes.

Server to client: 1 status text ("OK" or the refusal, with its NUL), 2 the
exit code as lowercase hex text with its NUL, 3 output, 4 standard error.
Client to server: 16 input, 17 window size (length 8, columns and rows as
u32 little-endian), 18 a last command, 19 a heartbeat (the byte alone).
"""

import socket
import ssl
import struct
import time

import kxclient

STATUS, EXIT, STDOUT, STDERR = 1, 2, 3, 4
STDIN, RESIZE, EXEC_CLOSE, HEARTBEAT = 16, 17, 18, 19
SHELL_SUBCMD = 10201


def start_text(user="", shell="", wdir="", use_pty=0, cmd=""):
    """The command field in the backslash form of the server's texts."""
    return "\t".join([user, "", shell, wdir, str(use_pty), kxclient.escape(cmd.encode()).decode()])


def frame(type_, payload=b""):
    return struct.pack("<BI", type_, len(payload)) + payload


class Shell:
    """A remote shell on a logged-in connection. Frames that arrive are
    collected: out and err (bytes), exit (text or None), status (text)."""

    def __init__(self, conn, **fields):
        self.conn = conn
        self.sock = conn.sock
        self.buf = b""
        self.out = b""
        self.err = b""
        self.exit = None
        self.status = None
        self.frames = []
        data = start_text(**fields).encode() + b"\0"
        conn.send(kxclient.frame(kxclient.CODES["ioctl"],
                                 kxclient.body("ioctl", fd=0, cmd=SHELL_SUBCMD, len=0, data=data)))
        self.wait(lambda s: s.status is not None)

    # ---- reading

    def _fill(self, timeout):
        """More bytes into buf: False on a time-out; raises Closed at the end."""
        self.sock.settimeout(timeout)
        try:
            piece = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (ConnectionResetError, ssl.SSLError):
            piece = b""
        if not piece:
            raise kxclient.Closed()
        self.buf += piece
        return True

    def _take_frames(self):
        while len(self.buf) >= 5:
            type_, n = struct.unpack("<BI", self.buf[:5])
            if len(self.buf) < 5 + n:
                return
            payload, self.buf = self.buf[5:5 + n], self.buf[5 + n:]
            self.frames.append((type_, payload))
            if type_ == STATUS:
                self.status = payload.rstrip(b"\0").decode()
            elif type_ == EXIT:
                self.exit = payload.rstrip(b"\0").decode()
            elif type_ == STDOUT:
                self.out += payload
            elif type_ == STDERR:
                self.err += payload

    def wait(self, pred, timeout=20.0):
        """Reads frames until pred(self) holds; its value (falsy after the
        time-out). Raises Closed when the server ends the connection first."""
        end = time.monotonic() + timeout
        while True:
            self._take_frames()
            value = pred(self)
            left = end - time.monotonic()
            if value or left <= 0:
                return value
            self._fill(min(left, 0.5))

    def wait_out(self, text, timeout=20.0):
        text = text.encode() if isinstance(text, str) else text
        return self.wait(lambda s: text in s.out, timeout)

    def wait_exit(self, timeout=20.0):
        return self.wait(lambda s: s.exit, timeout)

    def closed(self, timeout=20.0):
        """True once the server has closed the connection."""
        try:
            self.wait(lambda s: False, timeout)
        except kxclient.Closed:
            return True
        return False

    # ---- writing

    def send(self, raw):
        self.conn.send(raw)

    def input(self, data):
        self.send(frame(STDIN, data.encode() if isinstance(data, str) else data))

    def resize(self, cols, rows):
        self.send(frame(RESIZE, struct.pack("<II", cols, rows)))

    def exec_close(self, cmd):
        self.send(frame(EXEC_CLOSE, cmd.encode()))

    def heartbeat(self):
        self.send(bytes([HEARTBEAT]))
