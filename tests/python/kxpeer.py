"""A client of the tests' protocol in a process of its own, driven line by
line while the test goes on: run under another account (setpriv), in
another network namespace (unshare, nsenter) or both, it opens
connections and keeps them, logs in on them and tells whether the server
has closed them.

Each command is one JSON line [op, args...] and gets one JSON line back:
- "open" name host port [source] [tls]: "admitted" when the server answers
  the probe login (the user name ":", refused without counting anywhere)
  and keeps the connection, "refused" when it closes it first; tls is the
  kxps server's certificate fingerprint (None for kxp), which the
  connection checks;
- "login" name user passwd: the errno of a password login on it ("closed"
  when the server closed it);
- "try" host port tls user passwd [source]: a login on a new connection,
  closed afterwards: its errno, or "refused";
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
  the bytes in hex or None] of the open, or of the read."""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

DRIVER = r'''
import json, sys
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


OPS = {"login2": op_login2, "ioctl2": op_ioctl2, "big": op_big, "open": op_open, "login": op_login, "try": op_try, "opens": op_opens, "closed": op_closed, "close": op_close,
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


OPS.update({"read": op_read})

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
