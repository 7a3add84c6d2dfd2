"""A load of every kind of request on a server, in a process of its own, so
that it can run as another account (setpriv): the tests of memory that
runs out drive the server from a confined account and from root at once.

  kxload.py CONFIG

CONFIG is JSON: {"port", "user", "passwd", "seconds", "workers", "paths":
{...}, "kinds": [...]}. Each worker runs the kinds in turn, in a random
order, each on a connection of its own, until the time is up (seconds 0:
each kind once). A kind is a
short session: a login, a few requests, then a close or, for the kinds that
leave, a connection dropped with what it opened still open. Every request
waits up to REQUEST_S for its answer: an answer, whatever its errno, or a
connection the server closes, is fine; a request whose answer does not come
while the connection stays open is unanswered.

At the end it prints one JSON line: {"runs": {kind: n}, "answers": {kind:
{errno: n}}, "closed": {kind: n}, "unanswered": ["kind: request", ...],
"errors": [...]}."""

import json
import os
import random
import sys
import threading
import time

import kxclient
from kxclient import (BCOUNT_CAL, BCOUNT_INIT, BDEV, CREAT, MFILE_CLOSE, MFILE_GET_RET, MFILE_OPEN, MFILE_READ,
                      NAME_NO_FMT, PWRITEX_EXEC, PWRITEX_INIT, QHASH_CAL, QHASH_GET, QHASH_INIT, RDIR_CLOSE, RDIR_OPEN,
                      RDIR_READ, RO, RSYNC_EXIT, RSYNC_INIT, RSYNC_SIG_CLOSE, RSYNC_SIG_OPEN, RSYNC_SIG_READ, RW,
                      escape)

REQUEST_S = 30


class Unanswered(Exception):
    pass


class Session:
    """A connection of one kind's run: each request's errno is counted,
    a missing answer raises Unanswered."""

    def __init__(self, load, kind):
        self.load, self.kind = load, kind
        self.c = kxclient.Connection("127.0.0.1", load.port, timeout=REQUEST_S)

    def ask(self, what, r):
        if r is None:
            raise Unanswered(what)
        self.load.count(self.kind, r.errno)
        return r

    def login(self):
        r = self.ask("login", self.c.login(self.load.user, self.load.passwd))
        return r.errno == 0 and self.ask("codec", self.c.set_codec("none")).errno == 0

    def open(self, path, mode):
        r = self.ask("open", self.c.open(path, mode))
        return r["fd"] if r.errno == 0 else None

    def ioctl2(self, what, cmd, data=b"", fd=0, olen=0):
        return self.ask(what, self.c.ioctl2(cmd, data, fd=fd, olen=olen))

    def read(self, fd, length, offset):
        r, _ = self.c.read(fd, length, offset=offset)
        return self.ask("read", r)

    def close(self):
        self.c.close()


# ---- the kinds: each a function of (session, paths, worker), after a
# successful login unless it logs in itself

def login_password(s, p, w):
    pass


def login_challenge(s, p, w):
    s.ask("init2/init3", s.c.login_challenge(s.load.user, s.load.passwd))


def device(name, mode=RO):
    def run(s, p, w):
        fd = s.open(p[name], mode | BDEV | NAME_NO_FMT)
        if fd is not None:
            s.read(fd, 4096, 0)
            if mode != RO:
                s.ask("pwrite", s.c.write(fd, os.urandom(4096), offset=4096 * w))
                s.ask("fsync", s.c.fsync(fd))
            s.ask("close", s.c.close_fd(fd))
    return run


def file_rw(s, p, w):
    path = os.path.join(p["scratch"], "w%d" % w)
    fd = s.open(path, RW | CREAT)
    if fd is not None:
        s.ask("pwrite", s.c.write(fd, os.urandom(8192), offset=0))
        s.ask("fsync", s.c.fsync(fd))
        s.read(fd, 8192, 0)
        s.ask("write", s.c.write(fd, b"tail"))
        s.ask("ftruncate", s.c.ftruncate(fd, 4096))
        s.ask("close", s.c.close_fd(fd))


def listing(s, p, w):
    r = s.ask("opendir", s.c.opendir(p["tree"], ""))
    if r.errno == 0:
        fd = r["fd"]
        for _ in range(3):
            s.ask("readdir", s.c.readdir(fd, 4096)[0])
        s.ask("readdir2", s.c.readdir(fd, 4096, long_rows=True)[0])
        s.ask("closedir", s.c.closedir(fd))


def status(s, p, w):
    for command in ("stat", "stat2", "lstat2"):
        s.ask(command, s.c.stat(p["file"], command))
    s.ask("statfs", s.c.statfs(p["tree"]))
    fd = s.open(p["file"], RO)
    if fd is not None:
        for command in ("fstat", "fstat2", "finfo"):
            s.ask(command, s.c.fd_request(command, fd))
        s.ask("close", s.c.close_fd(fd))


def lsblk(s, p, w):
    s.ask("lsblk", s.c.lsblk())


def hash_job(s, p, w):
    fd = s.open(p["file"], RO)
    if fd is not None:
        if s.ioctl2("qhash init", QHASH_INIT, "%x\t%d\t%d\t0\t" % (fd, 0x13, 65536), olen=64).errno == 0:
            s.ioctl2("qhash cal", QHASH_CAL, "0\t%d" % p["file_size"], olen=4096)
            s.ioctl2("qhash get", QHASH_GET, "1", olen=128)
        s.ask("close", s.c.close_fd(fd))


def count_job(s, p, w):
    fd = s.open(p["file"], RO)
    if fd is not None:
        if s.ioctl2("bcount init", BCOUNT_INIT, "%x\t0\t0\t0\t" % fd, olen=32).errno == 0:
            s.ioctl2("bcount cal", BCOUNT_CAL, "0\t%d" % p["file_size"], olen=8192)
        s.ask("close", s.c.close_fd(fd))


def pattern_job(s, p, w):
    fd = s.open(os.path.join(p["scratch"], "p%d" % w), RW | CREAT)
    if fd is not None:
        if s.ioctl2("pwritex init", PWRITEX_INIT, "%x\t%d\t%d" % (fd, 0x5a, 4096), olen=16).errno == 0:
            s.ioctl2("pwritex exec", PWRITEX_EXEC, "0\t65536", olen=16)
        s.ask("pwritx", s.c.pwritx(fd, 256, 8192, 65536))
        s.ask("close", s.c.close_fd(fd))


def rdir_job(s, p, w):
    text = b"%s\t%x\t3000\t\t\t\t\t\t\t0\0" % (escape(p["tree"].encode()), 0x200)
    if s.ioctl2("rdir open", RDIR_OPEN, text).errno == 0:
        for _ in range(50):
            r = s.ioctl2("rdir read", RDIR_READ, olen=65536)
            if r.errno != 0 or not r["data"]:
                break
        s.ioctl2("rdir close", RDIR_CLOSE)


def mfile_job(s, p, w):
    if s.ioctl2("mfile open", MFILE_OPEN, b"65536\t3000\0").errno == 0:
        lines = b"\n".join(escape(n.encode()) + b"\t100" for n in p["tree_files"])
        s.ioctl2("mfile read", MFILE_READ, escape(p["tree"].encode()) + b"\t" + escape(lines) + b"\0")
        for _ in range(5):
            r = s.ioctl2("mfile results", MFILE_GET_RET, b"records\0", olen=65536)
            if r.errno != 0 or r["data"]:
                break
            time.sleep(0.01)
        s.ioctl2("mfile close", MFILE_CLOSE)


def rsync_job(s, p, w):
    if s.ioctl2("rsync init", RSYNC_INIT, "8\t2048").errno == 0:
        arg = escape(p["file"].encode()) + b"\t2048\0"
        if s.ioctl2("rsync sig open", RSYNC_SIG_OPEN, arg).errno == 0:
            for _ in range(200):
                r = s.ioctl2("rsync sig read", RSYNC_SIG_READ, olen=4096)
                if (r.errno != 0 and r.errno != -52) or (r.errno == 0 and not r["data"]):
                    break
                if r.errno == -52:
                    time.sleep(0.002)
            s.ioctl2("rsync sig close", RSYNC_SIG_CLOSE)
        s.ioctl2("rsync exit", RSYNC_EXIT)


def leave(s, p, w):
    """Opens a file, a device, a set, a listing and jobs, and drops the
    connection: the session's end closes them."""
    s.open(p["file"], RO)
    s.open(p["raid1"], RO | BDEV)
    s.open(p["raw"], RW | BDEV)
    s.ask("opendir", s.c.opendir(p["tree"], ""))
    fd = s.open(p["file"], RO)
    if fd is not None:
        s.ioctl2("qhash init", QHASH_INIT, "%x\t%d\t%d\t0\t" % (fd, 1, 65536), olen=64)
        s.ioctl2("bcount init", BCOUNT_INIT, "%x\t0\t0\t0\t" % fd, olen=32)
    s.ioctl2("rsync init", RSYNC_INIT, "8\t2048")
    s.ioctl2("mfile open", MFILE_OPEN, b"65536\t3000\0")


KINDS = {
    "login": login_password, "challenge": login_challenge, "file": file_rw, "raw": device("raw", RW),
    "kxz": device("kxz"), "raid1": device("raid1"), "raid5": device("raid5"), "nested": device("nested"),
    "e01": device("e01"), "qcow2": device("qcow2"), "listing": listing, "status": status, "lsblk": lsblk,
    "hash": hash_job, "count": count_job, "pattern": pattern_job, "rdir": rdir_job, "mfile": mfile_job,
    "rsync": rsync_job, "leave": leave,
}


class Load:
    def __init__(self, conf):
        self.port, self.user, self.passwd = conf["port"], conf["user"], conf["passwd"]
        self.paths, self.kinds = conf["paths"], conf["kinds"]
        self.end = time.monotonic() + conf["seconds"]
        self.lock = threading.Lock()
        self.runs, self.answers, self.closed = {}, {}, {}
        self.unanswered, self.errors = [], []

    def count(self, kind, errno):
        with self.lock:
            per = self.answers.setdefault(kind, {})
            per[str(errno)] = per.get(str(errno), 0) + 1

    def note(self, table, kind):
        with self.lock:
            table[kind] = table.get(kind, 0) + 1

    def run_kind(self, kind, worker):
        self.note(self.runs, kind)
        s = None
        try:
            s = Session(self, kind)
            if kind == "challenge" or s.login():
                KINDS[kind](s, self.paths, worker)
        except Unanswered as e:
            with self.lock:
                self.unanswered.append("%s: %s" % (kind, e))
        except kxclient.ProtocolError as e:  # a reply that stopped coming, the connection open
            with self.lock:
                self.unanswered.append("%s: %s" % (kind, e))
        except (kxclient.Closed, OSError):
            self.note(self.closed, kind)  # the server ended the session
        except Exception as e:  # noqa: BLE001 - reported to the test
            with self.lock:
                self.errors.append("%s: %r" % (kind, e))
        finally:
            if s:
                s.close()

    def worker(self, n):
        rng = random.Random(n)
        once = time.monotonic() >= self.end
        while once or time.monotonic() < self.end:
            kinds = list(self.kinds)
            rng.shuffle(kinds)
            for kind in kinds:
                if not once and time.monotonic() >= self.end:
                    break
                self.run_kind(kind, n)
            once = False


def main():
    conf = json.loads(sys.argv[1])
    load = Load(conf)
    workers = [threading.Thread(target=load.worker, args=(conf.get("first", 0) + n,)) for n in range(conf["workers"])]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print(json.dumps({"runs": load.runs, "answers": load.answers, "closed": load.closed,
                      "unanswered": load.unanswered, "errors": load.errors}), flush=True)


if __name__ == "__main__":
    main()
