"""A client of the tests' protocol in a process of its own, driven line by
line while the test goes on: run under another account (setpriv), in
another network namespace (unshare, nsenter) or both, it opens
connections and keeps them, logs in on them and tells whether the server
has closed them.

Each command is one JSON line [op, args...] and gets one JSON line back:
- "open" name host port [source] [tls]: "admitted" when the server answers
  the probe login (the user name ":", refused without counting anywhere)
  and keeps the connection, "refused" when it closes it first, "refused
  -52" when it answers -52 (no task left for the connection) and closes
  it; tls is the
  kxps server's certificate fingerprint (None for kxp), which the
  connection checks;
- "login" name user passwd: the errno of a password login on it ("closed"
  when the server closed it);
- "try" host port tls user passwd [source]: a login on a new connection,
  closed afterwards: its errno, or "refused";
- "try2" host port tls user passwd [source]: the same, [errno, errno_str]
  of the login, or "refused";
- "opens" name path mode most: opens path on it again and again, keeping
  every handle, until a refusal or most handles: [handles opened, errno,
  errno_str] of the last open ("closed" when the server closed it);
- "closed" name seconds: whether the server closes it within that time;
- "close" name; "ping": "pong";
- "login2" name user passwd: [errno, errno_str] of a password login on it
  ("closed" when the server closed it);
- "ioctl2" name cmd data olen: [errno, errno_str] of an ioctl2 with the
  text data (its NUL added) ("closed" when the server closed it);
- "big" name size: an "info" request whose body carries size bytes more
  (a field the command does not read): the errno of its reply ("closed"
  when the server closed it);
- "read" name path mode length: opens path with the open flags mode (a
  64-bit word), reads up to length bytes and closes it: [errno, errno_str,
  the bytes in hex or None] of the open, or of the read;
- "sig" name strong_len entries per_write: streams into the session's delta
  job a signature (MD4 magic, blocks of 2048 bytes, strong sums of
  strong_len bytes) of entries distinct entries, per_write of them a
  request, then its end: [errno, errno_str, entries sent] of the first
  refusal, or of the end;
- "delta" name path sig_hex: the delta of path on the server against the
  signature given (delta job opened, signature streamed and ended, delta
  read to its end, job closed): [errno, errno_str, delta in hex or None];
- "lists" name cmd base line lines most: posts the multi-file list of
  lines copies of line under base with the ioctl2 cmd, up to most times
  or until a refusal: [lists posted, errno, errno_str] ("closed" when the
  server closed it);
- "listdir" name path: a listing of the folder path (opendir, readdir to
  its end, closedir): [errno, errno_str, rows] of the first refusal, or of
  the end ("closed" when the server closed the connection);
- "handle" name path mode: opens path with the open flags mode and keeps
  the handle: [errno, errno_str, the handle] ("closed" when the server
  closed the connection);
- "ioctl2d" name cmd data olen: as "ioctl2", with the reply's data as a
  third item (its text up to the first NUL);
- "preads" name fd offsets length digest: a read of length bytes at each
  offset of a kept handle: [errno, errno_str, bytes read] of each, and
  with digest the sha256 (hex) of the bytes read as a fourth item;
- "pwrites" name fd offsets length: a write of length bytes (0x5a) at each
  offset of a kept handle: [errno, errno_str, bytes written] of each;
- "close_fd" name fd: closes a kept handle: [errno, errno_str];
- "burst" prefix host port user passwd path mode n: n connections (named
  prefix0, prefix1, ...) logged in as user, then path opened on each of
  them at once (one thread each, released together), every handle kept:
  the "handle" answer of each open, or ["login", i, ...] when login i
  failed;
- "close_all" prefix: closes every connection whose name begins so."""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

DRIVER = r'''
import hashlib, json, sys
import kxclient

conns = {}


def connect(host, port, source=None, tls=None):
    # tls: the kxps server's certificate fingerprint, None for kxp.
    return kxclient.Connection(host, port, tls=bool(tls), timeout=20, source=source, cert_sha256=tls or None)


def op_open(name, host, port, source=None, tls=None):
    try:
        c = connect(host, port, source, tls)
        r = c.login(":", "")
    except (kxclient.Closed, OSError):
        return "refused"
    if r is None:
        return "silent"
    if r.errno == -52:  # refused for want of a task, answered before the close
        c.close()
        return "refused -52"
    conns[name] = c
    return "admitted"


def op_login(name, user, passwd):
    try:
        return conns[name].login(user, passwd).errno
    except (kxclient.Closed, OSError):
        return "closed"


def op_try(host, port, tls, user, passwd, source=None):
    try:
        with connect(host, port, source, tls) as c:
            return c.login(user, passwd).errno
    except (kxclient.Closed, OSError):
        return "refused"


def op_try2(host, port, tls, user, passwd, source=None):
    try:
        with connect(host, port, source, tls) as c:
            r = c.login(user, passwd)
            return [r.errno, r.errno_str]
    except (kxclient.Closed, OSError):
        return "refused"


def op_opens(name, path, mode, most):
    opened = 0
    try:
        while opened < most:
            r = conns[name].open(path, mode)
            if r.errno != 0:
                return [opened, r.errno, r.errno_str]
            opened += 1
    except (kxclient.Closed, OSError):
        return "closed"
    return [opened, 0, ""]


def op_closed(name, seconds):
    return conns[name].closed_by_server(timeout=seconds)


def op_close(name):
    conns.pop(name).close()


def op_login2(name, user, passwd):
    try:
        r = conns[name].login(user, passwd)
        return [r.errno, r.errno_str]
    except (kxclient.Closed, OSError):
        return "closed"


def op_ioctl2(name, cmd, data, olen):
    try:
        r = conns[name].ioctl2(cmd, data, olen=olen)
        return [r.errno, r.errno_str]
    except (kxclient.Closed, OSError):
        return "closed"


def op_big(name, size):
    import kxblob
    body = kxblob.table([("pad", kxblob.BINARY, bytes(size))])
    try:
        c = conns[name]
        c.send(kxclient.frame(kxclient.CODES["info"], body))
        return c.read_reply().errno
    except (kxclient.Closed, OSError, AttributeError):
        return "closed"


OPS = {"login2": op_login2, "ioctl2": op_ioctl2, "big": op_big, "open": op_open, "login": op_login, "try": op_try, "try2": op_try2, "opens": op_opens, "closed": op_closed, "close": op_close,
       "ping": lambda: "pong"}


def op_read(name, path, mode, length):
    try:
        c = conns[name]
        if c.set_codec("none").errno != 0:
            return "no codec"
        r = c.open(path, mode)
        if r.errno != 0:
            return [r.errno, r.errno_str, None]
        fd = r["fd"]
        rr, data = c.read(fd, length)
        c.close_fd(fd)
        return [rr.errno, rr.errno_str, data.hex() if data is not None else None]
    except (kxclient.Closed, OSError):
        return "closed"


def sig_entries(first, n, strong_len):
    """n entries of a signature: weak sums first .. first + n - 1, strong
    sums of strong_len bytes."""
    import array
    weak = array.array("I", range(first, first + n))
    if sys.byteorder == "little":
        weak.byteswap()
    wb = weak.tobytes()
    size = 4 + strong_len
    out = bytearray(n * size)
    for k in range(4):
        out[k::size] = wb[k::4]
    for k in range(strong_len):
        out[4 + k::size] = bytes([(7 * k + 1) & 0xFF]) * n
    return bytes(out)


def op_sig(name, strong_len, entries, per_write):
    import struct
    c = conns[name]
    try:
        r = c.ioctl2(kxclient.RSYNC_DELTA_WRITE, struct.pack(">III", 0x72730136, 2048, strong_len))
        sent = 0
        while r.errno == 0 and sent < entries:
            n = min(per_write, entries - sent)
            r = c.ioctl2(kxclient.RSYNC_DELTA_WRITE, sig_entries(sent, n, strong_len), timeout=120)
            if r.errno == 0:
                sent += n
        if r.errno == 0:
            r = c.ioctl2(kxclient.RSYNC_DELTA_WRITE, b"")
        return [r.errno, r.errno_str, sent]
    except (kxclient.Closed, OSError):
        return "closed"


def op_delta(name, path, sig_hex):
    import time
    c = conns[name]
    try:
        r = c.ioctl2(kxclient.RSYNC_DELTA_OPEN, kxclient.escape(path.encode()) + b"\0")
        sig = bytes.fromhex(sig_hex)
        for at in range(0, len(sig), 4096):
            if r.errno == 0:
                r = c.ioctl2(kxclient.RSYNC_DELTA_WRITE, sig[at:at + 4096])
        if r.errno == 0:
            r = c.ioctl2(kxclient.RSYNC_DELTA_WRITE, b"")
        out, end = b"", time.monotonic() + 60
        while r.errno == 0 or (r.errno == -52 and time.monotonic() < end):
            r = c.ioctl2(kxclient.RSYNC_DELTA_READ, olen=65536)
            if r.errno == 0 and not r["data"]:
                break
            if r.errno == 0:
                out += r["data"]
        closed = c.ioctl2(kxclient.RSYNC_DELTA_CLOSE)
        if r.errno == 0:
            r = closed
        return [r.errno, r.errno_str, out.hex() if r.errno == 0 else None]
    except (kxclient.Closed, OSError):
        return "closed"


def op_lists(name, cmd, base, line, lines, most):
    text = base + "\t" + "\n".join([line] * lines)
    posted = 0
    try:
        while posted < most:
            r = conns[name].ioctl2(cmd, text, timeout=60)
            if r.errno != 0:
                return [posted, r.errno, r.errno_str]
            posted += 1
        return [posted, 0, ""]
    except (kxclient.Closed, OSError):
        return "closed"


def op_listdir(name, path):
    try:
        c = conns[name]
        if c.set_codec("none").errno != 0:
            return "no codec"
        r = c.opendir(path)
        if r.errno != 0:
            return [r.errno, r.errno_str, 0]
        try:
            rows = len(c.list_dir(r["fd"]))
            closed = c.closedir(r["fd"])
            return [closed.errno, closed.errno_str if closed.errno else "", rows]
        except kxclient.Refused as e:
            c.closedir(r["fd"])
            return [e.reply.errno, e.reply.errno_str, 0]
    except (kxclient.Closed, OSError):
        return "closed"


OPS["listdir"] = op_listdir


def op_handle(name, path, mode):
    try:
        r = conns[name].open(path, mode)
        return [r.errno, r.errno_str, r["fd"] if r.errno == 0 else None]
    except (kxclient.Closed, OSError):
        return "closed"


def op_ioctl2d(name, cmd, data, olen):
    try:
        r = conns[name].ioctl2(cmd, data, olen=olen, timeout=120)
        return [r.errno, r.errno_str, (r["data"] or b"").split(b"\0")[0].decode(errors="replace")]
    except (kxclient.Closed, OSError):
        return "closed"


def op_preads(name, fd, offsets, length, digest=False):
    try:
        c = conns[name]
        if c.set_codec("none").errno != 0:
            return "no codec"
        out = []
        for off in offsets:
            r, data = c.read(fd, length, offset=off)
            out.append([r.errno, r.errno_str, len(data) if data is not None else None])
            if digest:
                out[-1].append(hashlib.sha256(data or b"").hexdigest())
        return out
    except (kxclient.Closed, OSError):
        return "closed"


def op_pwrites(name, fd, offsets, length):
    try:
        c = conns[name]
        if c.set_codec("none").errno != 0:
            return "no codec"
        out = []
        for off in offsets:
            r = c.write(fd, b"\x5a" * length, offset=off)
            out.append([r.errno, r.errno_str, r["len"] if r.errno == 0 else None])
        return out
    except (kxclient.Closed, OSError):
        return "closed"


def op_close_fd(name, fd):
    try:
        r = conns[name].close_fd(fd)
        return [r.errno, r.errno_str]
    except (kxclient.Closed, OSError):
        return "closed"


def op_burst(prefix, host, port, user, passwd, path, mode, n):
    import threading
    names = []
    for i in range(n):
        names.append("%s%d" % (prefix, i))
        try:
            conns[names[-1]] = kxclient.Connection(host, port, timeout=120)
            r = conns[names[-1]].login(user, passwd)
        except (kxclient.Closed, OSError):
            return ["login", i, "closed"]
        if r.errno != 0:
            return ["login", i, r.errno, r.errno_str]
    out = [None] * n
    go = threading.Barrier(n)

    def one(i):
        go.wait()
        out[i] = op_handle(names[i], path, mode)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def op_close_all(prefix):
    for name in [k for k in conns if k.startswith(prefix)]:
        conns.pop(name).close()


OPS.update({"read": op_read, "sig": op_sig, "delta": op_delta, "lists": op_lists, "handle": op_handle,
            "ioctl2d": op_ioctl2d, "preads": op_preads, "pwrites": op_pwrites, "close_fd": op_close_fd,
            "burst": op_burst, "close_all": op_close_all})

for line in sys.stdin:
    op, *args = json.loads(line)
    try:
        out = OPS[op](*args)
    except Exception as e:  # the test sees what went wrong
        out = "error: %r" % e
    print(json.dumps(out), flush=True)
'''


class Peer:
    """The driver under the command line prefix gives (setpriv, nsenter,
    unshare ...)."""

    def __init__(self, prefix=()):
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen([*prefix, "/usr/bin/python3", "-c", DRIVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd="/")
        if self.call("ping") != "pong":
            raise RuntimeError("the peer did not start")

    @property
    def pid(self):
        return self.proc.pid

    def call(self, *args):
        self.proc.stdin.write(json.dumps(args) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("the peer ended: %s" % self.proc.stderr.read())
        return json.loads(line)

    def open(self, name, host, port, source=None, tls=None):
        return self.call("open", name, host, port, source, tls)

    def login(self, name, user, passwd):
        return self.call("login", name, user, passwd)

    def attempt(self, host, port, user, passwd, tls=None, source=None):
        return self.call("try", host, port, tls, user, passwd, source)

    def attempt2(self, host, port, user, passwd, tls=None, source=None):
        return self.call("try2", host, port, tls, user, passwd, source)

    def opens(self, name, path, mode, most):
        return self.call("opens", name, path, mode, most)

    def closed(self, name, seconds=0.2):
        return self.call("closed", name, seconds)

    def close(self, name):
        return self.call("close", name)

    def login2(self, name, user, passwd):
        return self.call("login2", name, user, passwd)

    def ioctl2(self, name, cmd, data="", olen=0):
        return self.call("ioctl2", name, cmd, data, olen)

    def big(self, name, size):
        return self.call("big", name, size)

    def read(self, name, path, mode, length):
        return self.call("read", name, path, mode, length)

    def sig(self, name, strong_len, entries, per_write):
        return self.call("sig", name, strong_len, entries, per_write)

    def delta(self, name, path, sig):
        return self.call("delta", name, path, sig.hex())

    def lists(self, name, cmd, base, line, lines, most):
        return self.call("lists", name, cmd, base, line, lines, most)

    def listdir(self, name, path):
        return self.call("listdir", name, path)

    def handle(self, name, path, mode):
        return self.call("handle", name, path, mode)

    def ioctl2d(self, name, cmd, data="", olen=0):
        return self.call("ioctl2d", name, cmd, data, olen)

    def preads(self, name, fd, offsets, length, digest=False):
        return self.call("preads", name, fd, offsets, length, digest)

    def pwrites(self, name, fd, offsets, length):
        return self.call("pwrites", name, fd, offsets, length)

    def close_fd(self, name, fd):
        return self.call("close_fd", name, fd)

    def burst(self, prefix, host, port, user, passwd, path, mode, n):
        return self.call("burst", prefix, host, port, user, passwd, path, mode, n)

    def close_all(self, prefix):
        return self.call("close_all", prefix)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
