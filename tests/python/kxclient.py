"""The tests' own client of the kxp file RPC protocol (plain TCP, and TLS for
kxps), written from the frame, body and login layouts the protocol
documents, with the standard library and python3-lz4 only.

Frame: "K", "X", a version byte, a command code byte, then one blob
attribute (the body's root table) whose big-endian head word carries its
length L (bits 0-23, head word included); the attribute is padded with
zeros to P = L rounded up to 4, so a frame is 4 + P bytes. Replies begin
"K", "X", 2, 0xFF and carry "errno" (int32) and "errno_str" (string) first.

Bulk data travels packed by the session's codec: "none" (a copy) or "lz4"
(LZ4 block format, no size header of its own).

Logins: "init" with user and password; or "init2" (user, version) giving a
challenge of 256 lowercase hex characters, answered by "init3" with the
lowercase hex SHA-1 of a 5-character prefix, the user, the password and the
challenge, in this order.
"""

import hashlib
import socket
import ssl
import struct
import time

import lz4.block

import kxblob
from kxblob import BINARY, INT32, INT64, STRING

# Command codes by name.
CODES = {
    "init": 1, "exit": 2, "lsblk": 3, "info": 4, "statfs": 5, "stat": 6, "stat2": 7, "ioctl2": 8,
    "lsetxattr": 9, "open": 10, "close": 11, "read": 12, "write": 13, "fsync": 14, "seek": 15,
    "ftruncate": 16, "finfo": 19, "ioctl": 20, "fstat": 21, "futime": 22, "flock": 23, "wopen": 24,
    "open2": 25, "fstat2": 26, "futime2": 27, "lstat2": 28, "pread": 29, "pwrite": 30, "opendir": 41,
    "readdir": 42, "closedir": 43, "readdir2": 44, "opendir2": 45, "pwritx": 50, "init2": 90, "init3": 91,
}

# Request fields of the commands this client sends, in order, with their
# message types.
REQUESTS = {
    "init": [("user", STRING), ("passwd", STRING)],
    "exit": [],
    "info": [],
    "init2": [("user", STRING), ("ver", INT32)],
    "init3": [("lkey", STRING)],
    "ioctl2": [("fd", INT64), ("cmd", INT32), ("data", BINARY), ("olen", INT32)],
}

# ioctl2 sub-codes of session control.
SET_DISPOSE, GET_CTX_ID, GET_LAST_CMD_IDX, ATTACH_CTX, ATTACH_CTX_REPLY, CTX_RUN_STATUS, CTX_REQ_STOP = range(101, 108)

UNSUPPORTED = "unsupported commands, please upgrade kxsd to the latest version"
LOGIN_PREFIX = "kxsd-"

REPLY_HEAD = b"KX\x02\xff"
MAX_RAW = kxblob.MAX_RAW


class ProtocolError(Exception):
    """A reply that does not follow the layout."""


class Closed(Exception):
    """The server closed the connection."""


# ---- frames ------------------------------------------------------------------------


def body(command, **values):
    """The request body of a command from its typed field table."""
    return kxblob.table([(name, t, values[name]) for name, t in REQUESTS[command]])


def frame(code, body_bytes, version=1, magic=b"KX"):
    """A request frame; any code, version and magic bytes."""
    return bytes(magic) + bytes([version, code]) + body_bytes


def head_word(type_id, length, named=False):
    """A raw blob head word, for malformed frames."""
    return struct.pack(">I", (0x80000000 if named else 0) | (type_id << 24) | (length & MAX_RAW))


def padded_len(head):
    """P of a root head word: L rounded up to 4."""
    (word,) = struct.unpack(">I", head)
    return ((word & MAX_RAW) + 3) & ~3


def reply_frame(fields):
    return REPLY_HEAD + kxblob.table(fields)


def error_reply(code, text):
    """The error reply: "errno" and "errno_str" only."""
    return reply_frame([("errno", INT32, code), ("errno_str", STRING, text)])


def signed32(v):
    return v - (1 << 32) if v & 0x80000000 else v


# ---- codecs --------------------------------------------------------------------------

CODECS = {
    "none": (lambda data: bytes(data), lambda packed, size: bytes(packed)),
    "lz4": (
        lambda data: lz4.block.compress(bytes(data), mode="fast", acceleration=17, store_size=False),
        lambda packed, size: lz4.block.decompress(bytes(packed), uncompressed_size=size),
    ),
}


def pack(codec, data):
    return CODECS[codec][0](data)


def unpack(codec, packed, size):
    return CODECS[codec][1](packed, size)


# ---- logins --------------------------------------------------------------------------


def login_key(user, passwd, challenge, prefix=LOGIN_PREFIX):
    """The challenge answer: lowercase hex SHA-1 of prefix, user, password, challenge."""
    return hashlib.sha1((prefix + user + passwd + challenge).encode()).hexdigest()


# ---- replies -------------------------------------------------------------------------


class Reply:
    """A decoded reply: its frame bytes and its fields in order."""

    def __init__(self, raw):
        self.raw = raw
        self.fields = kxblob.decode_body(raw[4:])

    def __getitem__(self, name):
        for n, t, v in self.fields:
            if n == name:
                if t == STRING:
                    return v.decode("utf-8", "surrogateescape")
                return signed32(v) if t == INT32 else v
        raise KeyError(name)

    def names(self):
        return [n for n, _, _ in self.fields]

    @property
    def errno(self):
        return self["errno"]

    @property
    def errno_str(self):
        return self["errno_str"]


# ---- connections ---------------------------------------------------------------------


class Connection:
    """One connection to a server. timeout bounds every read of a reply."""

    def __init__(self, host, port, tls=False, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            self.sock = context.wrap_socket(self.sock)
        self.timeout = timeout

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, raw):
        try:
            self.sock.sendall(raw)
        except (BrokenPipeError, ConnectionResetError) as e:
            raise Closed() from e

    def _read(self, n, timeout):
        out = b""
        self.sock.settimeout(timeout)
        while len(out) < n:
            try:
                piece = self.sock.recv(n - len(out))
            except socket.timeout:
                if out:
                    raise ProtocolError("reply cut after %d bytes" % len(out))
                return None
            except (ConnectionResetError, ssl.SSLError):
                piece = b""
            if not piece:
                raise Closed()
            out += piece
        return out

    def read_reply(self, timeout=None):
        """The next reply, or None when none came within the timeout."""
        timeout = self.timeout if timeout is None else timeout
        head = self._read(8, timeout)
        if head is None:
            return None
        if head[:4] != REPLY_HEAD:
            raise ProtocolError("reply head %s" % head[:4].hex())
        rest = self._read(padded_len(head[4:8]) - 4, timeout) or b""
        return Reply(head + rest)

    def closed_by_server(self, timeout=None):
        """True when the server closed the connection without sending
        anything (within the timeout); False when it stays open silent."""
        try:
            got = self._read(1, self.timeout if timeout is None else timeout)
        except Closed:
            return True
        if got is not None:
            raise ProtocolError("unexpected byte %r" % got)
        return False

    def request(self, command, timeout=None, version=1, **values):
        """Sends a command built from its field table and reads the reply."""
        self.send(frame(CODES[command], body(command, **values), version=version))
        return self.read_reply(timeout)

    def login(self, user, passwd):
        return self.request("init", user=user, passwd=passwd)

    def login_challenge(self, user, passwd, prefix=LOGIN_PREFIX, ver=1):
        """init2 then init3; the init3 reply (or the failed init2 reply)."""
        r = self.request("init2", user=user, ver=ver)
        if r.errno != 0:
            return r
        return self.request("init3", lkey=login_key(user, passwd, r["cert"], prefix))

    def ioctl2(self, cmd, data=b"", fd=0, olen=0, timeout=None):
        if isinstance(data, str):
            data = data.encode() + b"\0"
        return self.request("ioctl2", timeout=timeout, fd=fd, cmd=cmd, data=data, olen=olen)


def wait_until(fn, timeout, accept=bool, step=0.05):
    """Calls fn() until accept(value) holds or the timeout passed; the last value."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if accept(value) or time.monotonic() >= end:
            return value
        time.sleep(step)
