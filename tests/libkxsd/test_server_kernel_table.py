"""The daemon under the kernel's own limits, judged as the kernel sees it:
whatever memory control group or task limit it runs under, no confined user
gets it ended by the kernel, and root is never kept out.

The daemon (the test server) runs in a memory control group the test makes
(cgroup v2 where the host has it, else v1), with max_mem left unset: it
takes its limit from the group (15/16 of it), and its marks below that.
Four confined users at once, each from a process of an unprivileged account
(nobody), readers and writers, with path rules from the rights file and
without, drive every back end: qcow2 and VMDK images with large tables
(qemu-nbd children: a 2 PiB qcow2 holds a first-level table of 32 MiB), md
RAID sets read and written in pieces of 1 MiB, an Expert Witness image of
many chunks, a kxz image, write caches in memory and in a file; and every
kind of request: 8 MiB reads on every handle of every session, hashing
jobs kept open, writes, listings; up to their limits (their own bound, the
daemon's marks, their sessions). They work in turns: each turn a user opens
sessions up to her limit and one more, and in each session opens what she
works on, reads, writes, hashes and lists; then half of her sessions end,
the others stay open, with all they hold, into the next turn. One user's
sessions are kept for a re-attach (ioctl2 101): their connections end each
turn, the sessions stay with their handles and last replies, and the next
turn takes them up again (ioctl2 104).

After each turn: the kernel has ended nothing in the group (its oom_kill
count) and the daemon lives; root logs in and reads 8 MiB; every answer a
confined user got was a success or a refusal with its code: -8 for memory
(-152 for a write into a tmpfs, where the files lie on one), never a
connection closed without an answer, never another code; -52 and -106 for
the limits of sessions, threads and handles, naming them. Then, idle, what
the daemon holds for no account (its figure less what the users' accounts
hold, the kept sessions' included) comes back within MARGIN (16 MiB) of
what it held so before the turns, within BACK_SECONDS (20 s); and another
confined user, who holds nothing, logs in, opens and reads 8 MiB.
After the last turn, everything closed: the daemon's figure comes back
within MARGIN of its idle figure within BACK_SECONDS; it is what the
kernel cannot reclaim of the group by itself
(its usage less its file pages and the caches of the kernel's objects),
within the share of the group its limit leaves aside (1/16) and a slack
for the time between the two reads, and its allocator holds again about
what it held before the turns.

The same in a pids control group of a hundred-odd tasks: the confined
users' sessions, hashing jobs, RAID reads and writes, listing jobs and
qemu-nbd children take the tasks they can and are refused at their limits
(-52 naming them; a -8 there names the memory limit that gave it, since no
memory runs short; a connection may be closed before its login, when the
tasks left are those kept for root's logins); the kernel refuses the group
no task (pids.events), and root still logs in and reads.

Each turn's figures go to standard error: opens, answers by code, the -8
refusals by what they name, the daemon's figure against the group's usage
(at the turn's end and the most while it ran), the kernel's out-of-memory
kills, the group's tasks and those the kernel refused."""

import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kxclient
from kxclient import (ATTACH_CTX, BDEV, GET_CTX_ID, NAME_NO_FMT, QHASH_CAL, QHASH_INIT, RDIR_OPEN, RDIR_READ, RO, RW,
                      SET_DISPOSE, wait_until)
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user, memory_group, oom_kills, remove_group
from test_server_limits import pids_group
from test_server_memory_short import settled
from test_server_user_memory import kxz_zeros, sparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

MIB = 1 << 20
TIB = 1 << 40
PIB = 1 << 50
GROUP_MEM = 384 * MIB  # the memory group: the daemon's limit is 360 MiB, its marks 270 and 315 MiB
USER_MEM = 96 * MIB  # each user's bound: four together pass the daemon's marks
SESSIONS = 4  # each user's sessions (max_user_sessions); each turn tries one more
TURNS = 3
TASKS = 120  # the pids group's tasks: the daemon keeps the last 8 for root's logins, 16 from the others
USER_SESSIONS = 16  # each user's sessions in the pids group (max_user_sessions by default)
READ = 8 * MIB
PIECE = 1 * MIB  # a RAID set's reads and writes
HASH_BLOCK = 64 * MIB  # the largest block a hashing job takes: it holds the most
HASH_RANGE = 16 * MIB
XXH3 = 0x400
NO_MEMORY, TRY_AGAIN, NO_HANDLE, DISK_FULL = -8, -52, -106, -152
# What names the limit of a -52 or -106 refusal.
LIMITS = {TRY_AGAIN: ("max_user_sessions", "max_user_threads", "keeps the last"),
          NO_HANDLE: ("max_session_handles", "max_user_handles", "keeps the last")}
# What a -8 refusal names, for the report.
MARKS = (("(max_user_mem)", "bound"), ("hold at most", "budget"), ("three quarters", "high mark"),
         ("seven eighths", "ceiling"), ("at its limit", "limit"))
# The daemon's figure after the turns against what the kernel cannot
# reclaim of the group, read a few milliseconds apart.
SLACK = 8 * MIB
# What the daemon's allocator may hold after the turns over what it held
# before them: what first uses set up for good (the libraries' tables).
BACK = 16 * MIB
# After each turn, what the daemon holds for no account (its figure less
# what the users' accounts hold) comes back within MARGIN of what it held
# so while idle before the turns, within BACK_SECONDS; after the last turn,
# everything closed, its figure comes back so near its idle figure.
MARGIN = 16 * MIB
BACK_SECONDS = 20
# The sanitizer's allocator is the daemon's under test, and its memory is
# in the group: a small quarantine (the default of 256 MiB would hold half
# the group in freed blocks), freed memory given back to the system within
# half a second (as the C library's trim does in a plain build, so that
# the kernel's figure follows what the daemon frees); what a library
# refused in the middle of its work leaves behind shows in the allocator's
# count after the turns, not in the leak checker's report, as in the other
# tables of refused memory.
ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
       ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=500"
       ":detect_leaks=" + os.environ.get("KX_LEAKS", "0")}
CHUNK = 64 * 1024
MEMBER = 64 * MIB


def md_set(folder, level, n):
    """An md set (version-1.2 superblocks) of n sparse members of MEMBER
    bytes of zeros in chunks of CHUNK, and a description listing them; the
    description's path."""
    os.mkdir(folder)
    blocks = MEMBER // 512
    members = []
    for role in range(n):
        path = os.path.join(folder, "m%d.img" % role)
        with open(path, "wb") as f:
            f.truncate(MEMBER + 12 * 1024)
            f.seek(4096)
            f.write(raid_ref.make_sb1(level, 2 if level == 5 else 0, n, CHUNK, blocks, 24, blocks, 8, role,
                                     bytes(range(16)), "kernel:%d" % level))
        members.append(path)
    desc = os.path.join(folder, "set.kxi")
    with open(desc, "w") as f:
        f.write("[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join("%d=%s\n" % m for m in enumerate(members)))
    return desc


class MemoryGroup:
    """A memory control group of its own (test_server_job_bounds.memory_group)
    limited to limit bytes: what the kernel counts of it."""

    def __init__(self, name, limit):
        made = memory_group(name)
        if not made:
            raise unittest.SkipTest("no memory control group can be made here")
        self.path, self.usage_file, limit_file = made
        self.v2 = self.usage_file == "memory.current"
        self.limit = limit
        with open(os.path.join(self.path, limit_file), "w") as f:
            f.write(str(limit))

    def read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return f.read()

    def value(self, name, key):
        """A "key value" line's value of a file of the group."""
        for line in self.read(name).splitlines():
            k, _, v = line.partition(" ")
            if k == key:
                return int(v)
        return 0

    def usage(self):
        return int(self.read(self.usage_file))

    def file_cache(self):
        prefix = "" if self.v2 else "total_"
        return self.value("memory.stat", prefix + "active_file") + self.value("memory.stat", prefix + "inactive_file")

    def held(self):
        """What the kernel cannot reclaim of the group by itself, as the
        daemon takes it: v2's usage less its file pages and its reclaimable
        caches (slab_reclaimable: dentries, inodes), v1's anonymous, shared
        (tmpfs) and swapped pages (its memory.stat names no cache of the
        kernel's)."""
        if self.v2:
            return self.usage() - self.file_cache() - self.value("memory.stat", "slab_reclaimable")
        return sum(self.value("memory.stat", "total_" + k) for k in ("rss", "shmem", "swap"))

    def peak(self):
        """The most it has used (0: not told)."""
        for name in ("memory.max_usage_in_bytes", "memory.peak"):
            if os.path.exists(os.path.join(self.path, name)):
                return int(self.read(name))
        return 0

    def oom_kills(self):
        return oom_kills(self.path)


def group_tasks(group):
    """The tasks of a group by their names (the threads of each process as
    [name of the process] name), most first; and its processes' children
    that have ended and wait to be reaped (which the group still counts) as
    [ended] name."""
    names = collections.Counter()
    with open(os.path.join(group, "cgroup.procs")) as f:
        pids = set(f.read().split())
    for pid in pids:
        try:
            with open("/proc/%s/comm" % pid) as f:
                proc = f.read().strip()
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
                    names["[%s] %s" % (proc, f.read().strip())] += 1
        except OSError:
            continue
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z" and fields[1] in pids:
            names["[ended] %s" % stat[stat.index("(") + 1:stat.rindex(")")]] += 1
    return names.most_common()


def enter(group):
    """The command line prefix that runs a program in group."""
    return ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)


class Work:
    """What a user does with one thing she opens, in every session of hers:
    writes (writes pieces of piece bytes a turn; fill: until one is
    refused), reads (the same), a hashing job of the largest block kept
    open from the open on, a range of it hashed every turn; text: what she
    opens ("{session}": the session's name); size: the device's bytes, over
    which the pieces spread."""

    def __init__(self, label, text, mode=RO, size=None, piece=READ, reads=1, writes=0, fill=False, hashed=False):
        self.label, self.text, self.mode, self.size, self.piece = label, text, mode, size, piece
        self.reads, self.writes, self.fill, self.hashed = reads, writes, fill, hashed

    def offsets(self, seed, n):
        """n pieces of the device, apart for each seed."""
        pieces = max(1, self.size // self.piece - 1)
        return [(seed * 7919 + k * 104729) % pieces * self.piece for k in range(n)]


class Tally:
    """The answers one user got in a turn: by request kind and code, the -8
    refusals by what they name, and the faults (an answer no limit gives,
    a connection closed without an answer, a driver's failure)."""

    def __init__(self, named=False, full=False):
        """named: every -8 must name the memory limit that refused it (where
        no memory is short, a -8 that names none is another refusal under a
        memory code); full: the writes go into files on a tmpfs, whose
        pages are the daemon's memory: a write refused at its marks is
        answered as on a full disk (-152), naming the mark, a memory
        refusal too."""
        self.named, self.full = named, full
        self.answers = collections.defaultdict(collections.Counter)
        self.memory = collections.Counter()
        self.opens = 0
        self.faults = []

    def judge(self, kind, reply, what):
        """Counts one answer ([errno, errno_str, ...]); its errno, or None
        for a fault."""
        if not isinstance(reply, list):
            self.faults.append("%s %s: %s" % (kind, what, reply))
            return None
        errno, text = reply[0], reply[1]
        self.answers[kind][errno] += 1
        if errno == NO_MEMORY or (errno == DISK_FULL and self.full and kind == "write"):
            mark = next((name for key, name in MARKS if key in text), None)
            self.memory[(mark or text) + (" (tmpfs)" if errno == DISK_FULL else "")] += 1
            if self.named and not mark:
                self.faults.append("%s %s answered -8 naming no memory limit: %s" % (kind, what, text))
        elif errno in LIMITS:
            if not any(key in text for key in LIMITS[errno]):
                self.faults.append("%s %s answered %d without naming its limit: %s" % (kind, what, errno, text))
        elif errno != 0:
            self.faults.append("%s %s answered %d: %s" % (kind, what, errno, text))
        return errno

    def add(self, other):
        for kind, counts in other.answers.items():
            self.answers[kind].update(counts)
        self.memory.update(other.memory)
        self.opens += other.opens
        self.faults += other.faults

    def count(self, errno):
        return sum(counts[errno] for counts in self.answers.values())

    def refused(self):
        """The requests a memory limit refused."""
        return self.count(NO_MEMORY) + self.count(DISK_FULL)


class Confined:
    """One confined user's driver: a peer process of the account nobody,
    her sessions (name: {work label: handle}) and her turns. most: the
    sessions she keeps (her limit); jobs: what each session does besides
    its works (functions of the driver, the session and the tally);
    hash_range: the bytes a hashing job hashes a turn; tasks: the tasks run
    short, not the memory (a -8 then names the memory limit that gave it,
    see Tally; and the admission may close a connection before its login,
    when the tasks left are those kept for root's logins); kept: her
    sessions are kept for a re-attach (ioctl2 101) when their connections
    end (see turn); full: her writes go into a tmpfs (see Tally)."""

    def __init__(self, server, user, works, most, jobs=(), hash_range=HASH_RANGE, tasks=False, kept=False,
                 full=False):
        self.server, self.user, self.works, self.most, self.jobs = server, user, works, most, jobs
        self.hash_range, self.tasks, self.kept, self.full = hash_range, tasks, kept, full
        self.peer = Peer(NOBODY)
        self.sessions = {}
        # The ids of the live sessions marked to be kept, and the sessions
        # kept without a connection (id: their handles).
        self.ids = {}
        self.waiting = {}
        self.made = 0

    def stop(self):
        self.peer.stop()

    def login(self, tally, keep=False):
        """A new session (marked to be kept when keep is set): its name, or
        None when the user's limits refuse it."""
        name = "%s%d" % (self.user, self.made)
        self.made += 1
        admitted = self.peer.open(name, HOST, self.server.port)
        if admitted != "admitted":
            tally.answers["connect"][admitted] += 1
            if not self.tasks:
                tally.faults.append("session %s: the connection was %s before its login" % (name, admitted))
            return None
        errno = tally.judge("login", self.peer.login2(name, self.user, "pw"), name)
        if errno != 0:
            self.peer.close(name)
            return None
        if keep:
            if tally.judge("keep", self.peer.ioctl2(name, SET_DISPOSE, "0"), name) == 0:
                r = self.peer.ioctl2d(name, GET_CTX_ID, "", 32)
                if tally.judge("keep", r, name) == 0:
                    self.ids[name] = int(r[2])
        self.sessions[name] = {}
        return name

    def reattach(self, tally):
        """Each kept session back on a connection of its own, with the
        handles and the reply it kept: a new login, whose connection the
        kept session takes over (ioctl2 104; answered -2 while the kept
        session's thread still ends)."""
        for sid, handles in list(self.waiting.items()):
            name = self.login(tally)
            if name is None:
                return
            del self.sessions[name]
            what = "session %s taken over by %s" % (sid, name)
            r = wait_until(lambda: self.peer.ioctl2(name, ATTACH_CTX, str(sid), 16), 10,
                           lambda r: not isinstance(r, list) or r[0] != -2)
            if tally.judge("re-attach", r, what) != 0:
                self.peer.close(name)
                continue
            del self.waiting[sid]
            self.sessions[name] = handles
            self.ids[name] = sid

    def work(self, name, turn, tally):
        """The session's works and jobs; handles it has kept from an earlier
        turn are worked on again."""
        handles = self.sessions[name]
        seed = turn * 131 + self.made
        for w in self.works:
            self.work_on(name, w, handles, seed, tally)
        for job in self.jobs:
            job(self, name, tally)

    def work_on(self, name, w, handles, seed, tally):
        """One work in a session: its open (with its hashing job) unless
        the session holds it already, then the turn's hashing, writes and
        reads."""
        what = "%s (session %s)" % (w.label, name)
        if w.label not in handles:
            r = self.peer.handle(name, w.text.format(session=name), w.mode | BDEV | NAME_NO_FMT)
            if tally.judge("open", r, what) != 0:
                return
            tally.opens += 1
            handles[w.label] = r[2]
            if w.hashed:
                r = self.peer.ioctl2(name, QHASH_INIT, "%x\t%d\t%d\t0\t" % (r[2], XXH3, HASH_BLOCK))
                if tally.judge("hash", r, what) == 0:
                    handles["hash"] = True
        fd = handles[w.label]
        if w.hashed and "hash" in handles:
            offset = w.offsets(seed + 2, 1)[0] // self.hash_range * self.hash_range
            r = self.peer.ioctl2d(name, QHASH_CAL, "%d\t%d" % (offset, self.hash_range), 8192)
            tally.judge("hash", r, what)
        for off in w.offsets(seed, w.writes):
            r = self.peer.pwrites(name, fd, [off], w.piece)
            if tally.judge("write", r[0] if isinstance(r, list) else r, what) != 0 and w.fill:
                break
        for r in self.peer.preads(name, fd, w.offsets(seed + 1, w.reads), w.piece) or ["no answer"]:
            tally.judge("read", r, what)

    def turn(self, turn):
        """Her kept sessions taken up again, sessions up to her limit (kept
        ones included) and one more, work in each, then the older half ends
        (its connection dropped: the session's end closes what it holds);
        for a user whose sessions are kept, the others' connections are
        dropped too, and those sessions are kept with all they hold into the
        next turn."""
        tally = Tally(self.tasks, self.full)
        try:
            if self.kept:
                self.reattach(tally)
            for _ in range(self.most + 1 - len(self.sessions) - len(self.waiting)):
                if self.login(tally, self.kept) is None:
                    break
            for name in list(self.sessions):
                self.work(name, turn, tally)
            for name in list(self.sessions)[:(len(self.sessions) + 1) // 2]:
                self.end(name)
            for name in [n for n in self.sessions if n in self.ids]:
                self.waiting[self.ids.pop(name)] = self.sessions.pop(name)
                self.peer.close(name)
        except Exception as e:  # noqa: BLE001 - the test reports it with the turn
            tally.faults.append("the driver of %s failed: %r" % (self.user, e))
        return tally

    def end(self, name):
        """The session ends with its connection (one marked to be kept is
        marked to be freed first)."""
        if name in self.ids:
            del self.ids[name]
            self.peer.ioctl2(name, SET_DISPOSE, "1")
        self.peer.close(name)
        del self.sessions[name]

    def end_all(self):
        """Every session ends, the kept ones taken up again first; the
        tally of that."""
        tally = Tally(self.tasks, self.full)
        self.reattach(tally)
        for name in list(self.sessions):
            self.end(name)
        if self.waiting:
            tally.faults.append("sessions %s of %s were kept and not taken up again" % (list(self.waiting), self.user))
        return tally


def listing(folder):
    def run(user, name, tally):
        tally.judge("list", user.peer.listdir(name, folder), folder)
    return run


def listing_job(folder):
    """A listing job kept open in the session (a thread of its own), one
    read of its records."""
    def run(user, name, tally):
        text = "%s\t%x\t3000\t\t\t\t\t\t\t0" % (folder, 0x200)
        if tally.judge("rdir", user.peer.ioctl2(name, RDIR_OPEN, text), folder) == 0:
            tally.judge("rdir", user.peer.ioctl2(name, RDIR_READ, "", 65536), folder)
    return run


@unittest.skipUnless(can_switch_user() and all(shutil.which(t) for t in ("qemu-img", "qemu-nbd", "ewfacquire")),
                     "needs root, setpriv, qemu-img, qemu-nbd and ewfacquire")
@unittest.skipIf(os.environ.get("KX_SANITIZER") == "thread",
                 "ThreadSanitizer's shadow memory and pace, not the daemon's, would fill the groups")
class KernelTable(unittest.TestCase):
    """The images, shared by both groups' tables."""

    maxDiff = None  # a turn's faults are shown whole

    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_kernel_"))
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        os.chmod(cls.base, 0o755)
        cls.data = os.path.join(cls.base, "data")
        cls.cache = os.path.join(cls.base, "cache")
        os.mkdir(cls.data)
        os.mkdir(cls.cache)
        d = cls.data
        makers = [
            ["qemu-img", "create", "-q", "-f", "qcow2", os.path.join(d, "big.qcow2"), "2P"],
            ["qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=monolithicSparse", os.path.join(d, "big.vmdk"),
             str(8 * TIB)],
        ]
        # An Expert Witness image of 256 MiB of zeros in chunks of 8 KiB
        # (32768 chunks).
        ewf_raw = sparse(os.path.join(cls.base, "ewf.raw"), 256 * MIB)
        makers.append(["ewfacquire", "-u", "-q", "-b", "16", "-c", "fast", "-S", "4G", "-t", os.path.join(d, "ewf"),
                       ewf_raw])
        cls.raw = sparse(os.path.join(d, "raw.img"), 256 * MIB)
        cls.kxz = kxz_zeros(os.path.join(d, "zeros.kxz"), 4 * MIB, 64, side=False)
        cls.raid5 = md_set(os.path.join(d, "r5"), 5, 3)
        cls.raid1 = md_set(os.path.join(d, "r1"), 1, 2)
        cls.wraid5 = md_set(os.path.join(d, "w5"), 5, 3)
        procs = [(argv, subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)) for argv in makers]
        for argv, p in procs:
            _, err = p.communicate()
            if p.returncode != 0:
                raise RuntimeError("%s: %s" % (" ".join(argv), err.decode(errors="replace")))
        for top, dirs, files in os.walk(d):
            for name in dirs:
                os.chmod(os.path.join(top, name), 0o755)
            for name in files:
                os.chmod(os.path.join(top, name), 0o644)
        # Readers and writers, with path rules and without.
        cls.users = {"ann": {"passwd": "pw", "path_allow_rule": d + "/"},
                     "ben": {"passwd": "pw"},
                     "cat": {"passwd": "pw", "write_enable": 1, "path_allow_rule": "%s/,%s/" % (d, cls.cache)},
                     "dan": {"passwd": "pw", "write_enable": 1},
                     "eve": {"passwd": "pw", "path_allow_rule": d + "/"},
                     "fay": {"passwd": "pw", "path_allow_rule": d + "/"}}
        # Where the files lie on a tmpfs, their pages are the daemon's
        # memory, and its writes into them are judged at its marks.
        cls.full = subprocess.run(["stat", "-f", "-c", "%T", cls.base], capture_output=True,
                                  text=True).stdout.strip() == "tmpfs"

    def path(self, name):
        return os.path.join(self.data, name)

    def memory_works(self):
        """What each user works on in the memory group: everything, 8 MiB
        at a time (a RAID set's pieces 1 MiB), memory written until it is
        refused."""
        qcow2, vmdk, e01 = self.path("big.qcow2"), self.path("big.vmdk"), self.path("ewf.E01")
        return {
            "ann": [Work("raw", self.raw, size=256 * MIB, hashed=True),
                    Work("E01", e01, size=256 * MIB),
                    Work("raid5", self.raid5, size=2 * MEMBER, piece=PIECE, reads=8),
                    Work("qcow2", qcow2, size=PIB)],
            "ben": [Work("VMDK", vmdk, size=8 * TIB),
                    Work("kxz", self.kxz, size=256 * MIB, hashed=True),
                    Work("raid1", self.raid1, size=MEMBER, piece=PIECE, reads=8)],
            "cat": [Work("wcache file", self.raw + "?wcache={session}.cache", RW, size=256 * MIB, writes=1),
                    Work("raid5 written", self.wraid5, RW, size=2 * MEMBER, piece=PIECE, reads=4, writes=4)],
            "dan": [Work("wcache memory", self.raw + "?wcache=memory", RW, size=256 * MIB, writes=12, fill=True),
                    Work("qcow2 wcache memory", qcow2 + "?wcache=memory", RW, size=PIB, writes=1, hashed=True)],
            "eve": [Work("raw", self.raw, size=256 * MIB), Work("E01", e01, size=256 * MIB)],
        }

    def task_works(self):
        """What each user works on in the pids group: what starts threads
        and children (a qemu-nbd child per image, RAID reads, hashing
        jobs), 1 MiB at a time."""
        qcow2, vmdk = self.path("big.qcow2"), self.path("big.vmdk")
        return {
            "ann": [Work("qcow2", qcow2, size=PIB, piece=PIECE),
                    Work("raid5", self.raid5, size=2 * MEMBER, piece=PIECE, reads=2),
                    Work("raw", self.raw, size=256 * MIB, piece=PIECE, hashed=True)],
            "ben": [Work("VMDK", vmdk, size=8 * TIB, piece=PIECE),
                    Work("raid1", self.raid1, size=MEMBER, piece=PIECE, reads=2),
                    Work("kxz", self.kxz, size=256 * MIB, piece=PIECE, hashed=True)],
            "cat": [Work("raid5 written", self.wraid5, RW, size=2 * MEMBER, piece=PIECE, writes=1),
                    Work("wcache file", self.raw + "?wcache={session}.cache", RW, size=256 * MIB, piece=PIECE,
                         writes=1)],
            "dan": [Work("qcow2 wcache memory", qcow2 + "?wcache=memory", RW, size=PIB, piece=PIECE, writes=1),
                    Work("raw", self.raw, size=256 * MIB, piece=PIECE, hashed=True)],
        }

    def start(self, prefix, **keys):
        server = TestServer("-p", 1, prefix=prefix, users=self.users, env=dict(ENV, KX_CACHE=self.cache), kxsd=keys)
        self.addCleanup(self.stop_server, server)
        return server

    def stop_server(self, server):
        self.assertEqual(server.close(), 0, "the server did not stop cleanly")

    def drivers(self, server, works, most, jobs, hash_range, tasks=False, kept=()):
        """The users' drivers; kept: the users whose sessions are kept for
        a re-attach."""
        out = []
        for user, what in works.items():
            out.append(Confined(server, user, what, most, jobs.get(user, ()), hash_range, tasks, user in kept,
                                self.full))
            self.addCleanup(out[-1].stop)
        return out

    def turns(self, server, drivers, after, sample=None):
        """The turns, all users at once; after(turn, tally, seconds, peaks)
        checks each. sample: what is looked at a few times a second while a
        turn runs (a dict of numbers), whose largest values are its peaks."""
        with concurrent.futures.ThreadPoolExecutor(len(drivers) + 1) as pool:
            for turn in range(TURNS):
                t0 = time.monotonic()
                tally = Tally()
                running = pool.map(lambda d: d.turn(turn), drivers)
                done = threading.Event()
                peaks = pool.submit(self.peaks, sample, done) if sample else None
                for t in running:
                    tally.add(t)
                done.set()
                self.assertIsNone(server.proc.poll(), "the daemon ended in turn %d:\n%s" % (turn, server.log()[-6000:]))
                after(turn, tally, time.monotonic() - t0, peaks.result() if peaks else {})
                with self.subTest(turn=turn):
                    self.assertEqual(tally.faults, [])

    @staticmethod
    def peaks(sample, done):
        most = collections.Counter()
        while not done.wait(0.25):
            for key, value in sample().items():
                most[key] = max(most[key], value)
        return most

    def root_reads(self, server, state=lambda: ""):
        """Root (the test's own account) logs in and reads 8 MiB; state()
        tells the daemon's state when root is kept out."""
        try:
            with server.connect(timeout=120) as c:
                r = c.login("admin", "adminpw")
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.set_codec("none").errno, 0)
                r = c.open(self.raw, RO | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                rr, data = c.read(r["fd"], READ, offset=0)
                self.assertEqual((rr.errno, len(data or b"")), (0, READ), rr and rr.fields)
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
        except (kxclient.Closed, kxclient.ProtocolError, OSError, AttributeError) as e:
            self.fail("root was kept out (%r) %s" % (e, state()))

    @staticmethod
    def said(turn, tally, seconds, extra):
        answers = {kind: dict(sorted(c.items())) for kind, c in sorted(tally.answers.items())}
        sys.stderr.write("turn %d (%.1f s): %d opens; answers %s; -8 by what it names %s; %s\n" % (
            turn, seconds, tally.opens, answers, dict(tally.memory), extra))

    def test_memory_group(self):
        group = MemoryGroup("kxsd_test_kernel_%d" % os.getpid(), GROUP_MEM)
        self.addCleanup(remove_group, group.path)
        server = self.start(enter(group.path), max_user_mem=USER_MEM, max_user_sessions=SESSIONS)
        self.assertIn("(15/16 of the memory control group's", server.log())
        listings = {"ben": [listing(self.data)], "cat": [listing(self.data)]}
        drivers = self.drivers(server, self.memory_works(), SESSIONS, listings, HASH_RANGE, kept=("eve",))
        held0 = settled(server.allocated)
        settled(lambda: self.unheld(server)[0] // MIB)
        unheld0, f0 = self.unheld(server)
        sys.stderr.write("idle: daemon's figure %d MiB (kernel %d, counted %d), %d MiB held by no account\n" % (
            f0["figure"] // MIB, f0["kernel"] // MIB, f0["counted"] // MIB, unheld0 // MIB))
        refused = []

        def sample():
            return {"figure": server.figures()["figure"], "group": group.held()}

        def after(turn, tally, seconds, peaks):
            f = server.figures()
            used, cache, held, kills = group.usage(), group.file_cache(), group.held(), group.oom_kills()
            unheld, back, waited = self.back(server, unheld0)
            self.said(turn, tally, seconds, "daemon's figure %d MiB (kernel %d, counted %d; at most %d while the turn "
                      "ran); group %d MiB, %d MiB of file cache, %d MiB it cannot reclaim (at most %d while the turn "
                      "ran, %d with its caches); oom kills %d; held by no account %d MiB, %d MiB %.1f s later (idle "
                      "%d MiB)" % (
                          f["figure"] // MIB, f["kernel"] // MIB, f["counted"] // MIB, peaks["figure"] // MIB,
                          used // MIB, cache // MIB, held // MIB, peaks["group"] // MIB, group.peak() // MIB, kills,
                          unheld // MIB, back // MIB, waited, unheld0 // MIB))
            refused.append(tally.refused())
            self.assertEqual(kills, 0, "the kernel ended a process of the daemon's group in turn %d" % turn)
            self.root_reads(server)
            with self.subTest(turn=turn, check="held by no account"):
                self.own_allocator(server)
                self.assertLessEqual(back, unheld0 + MARGIN, "after turn %d the daemon holds %d MiB for no account "
                                     "(idle %d MiB): %s" % (turn, back // MIB, unheld0 // MIB, server.report()))
            with self.subTest(turn=turn, check="another user served"):
                self.assert_served(server, "fay")

        self.turns(server, drivers, after, sample)
        self.assertGreater(sum(refused), 0, "no request met a memory limit")
        ended = Tally()
        for d in drivers:
            ended.add(d.end_all())
        self.assertEqual(ended.faults, [])
        # Once the sessions have ended, the daemon's allocator is back, its
        # figure comes back near its idle figure, and that figure is what
        # the kernel counts of its group (less the share its limit leaves
        # aside).
        held = wait_until(server.allocated, 60, lambda v: v <= held0 + BACK)
        self.assertLessEqual(held - held0, BACK, "%d KiB more held after the turns" % ((held - held0) // 1024))
        t0 = time.monotonic()
        figure = wait_until(lambda: server.figures()["figure"], BACK_SECONDS, lambda v: v <= f0["figure"] + MARGIN,
                            step=0.25)
        sys.stderr.write("after the turns: daemon's figure %d MiB %.1f s after the last session ended (idle %d MiB)\n" %
                         (figure // MIB, time.monotonic() - t0, f0["figure"] // MIB))
        with self.subTest(check="back to idle"):
            self.own_allocator(server)
            self.assertLessEqual(figure, f0["figure"] + MARGIN, "the daemon stands at %d MiB after the turns, idle at %d "
                                 "MiB: %s" % (figure // MIB, f0["figure"] // MIB, server.report()))
        settled(lambda: group.held() // MIB)
        f = server.figures()
        used = group.held()
        sys.stderr.write("after the turns: daemon's figure %d MiB (kernel %d, counted %d, allocated %d); group %d MiB "
                         "it cannot reclaim\n" % (f["figure"] // MIB, f["kernel"] // MIB, f["counted"] // MIB,
                                                   f["allocated"] // MIB, used // MIB))
        self.assertGreaterEqual(f["figure"], used - group.limit // 16 - SLACK)
        self.assertLessEqual(f["figure"], used + SLACK)
        self.assertEqual(group.oom_kills(), 0)
        self.root_reads(server)
        self.assert_served(server, "fay")

    def own_allocator(self, server):
        """Skips a check of memory held by no account where a sanitizer's
        allocator serves the daemon's blocks: it keeps its own tables and
        the shadow of what it handed out (some 40 MiB after the turns),
        which no account holds and no give-back frees. The check holds
        where the daemon's allocator runs (the release test server)."""
        m = re.search(r"memory: limit .*\((allocator|sanitizer)\b", server.log())
        if m and m.group(1) == "sanitizer":
            self.skipTest("a sanitizer's allocator keeps what the daemon's gives back")

    @staticmethod
    def unheld(server):
        """What the daemon holds for no account: its figure less what the
        users' accounts hold (their children's memory and rooms included);
        and the figures."""
        figures, accounts = server.report()
        return figures["figure"] - sum(a[0] for a in accounts.values()), figures

    def back(self, server, idle):
        """What the daemon holds for no account now, then once it is within
        MARGIN of idle (or BACK_SECONDS have passed), and the seconds that
        took."""
        now = self.unheld(server)[0]
        t0 = time.monotonic()
        back = wait_until(lambda: self.unheld(server)[0], BACK_SECONDS, lambda v: v <= idle + MARGIN, step=0.25)
        return now, back, time.monotonic() - t0

    def assert_served(self, server, user):
        """A confined user who holds nothing logs in, opens the raw image
        and reads 8 MiB, served."""
        with Peer(NOBODY) as peer:
            out = [peer.open("s", HOST, server.port)]
            if out[0] == "admitted":
                out.append(peer.login2("s", user, "pw"))
                out.append(peer.handle("s", self.raw, RO | BDEV))
                if isinstance(out[-1], list) and out[-1][0] == 0:
                    out += peer.preads("s", out[-1][2], [0], READ)
        self.assertEqual([a[0] if isinstance(a, list) else a for a in out], ["admitted", 0, 0, 0],
                         "%s, who holds nothing, was not served: %s\n%s" % (user, out, server.report()))
        self.assertEqual(out[3][2], READ)

    def test_pids_group(self):
        group = pids_group("kxsd_test_kernel_%d" % os.getpid(), TASKS)
        if not group:
            self.skipTest("no pids control group can be made here")
        self.addCleanup(remove_group, group)
        server = self.start(enter(group))
        jobs = {user: [listing_job(self.data)] for user in self.users}
        drivers = self.drivers(server, self.task_works(), USER_SESSIONS, jobs, PIECE, tasks=True)

        def value(name):
            with open(os.path.join(group, name)) as f:
                return int(f.read().split()[-1])

        def after(turn, tally, seconds, peaks):
            tasks, refused = value("pids.current"), value("pids.events")
            self.said(turn, tally, seconds, "%d of %d tasks in the group; tasks the kernel refused %d" % (
                tasks, TASKS, refused))
            self.root_reads(server, lambda: "after turn %d: %d of %d tasks in the group, the kernel refused %d: %s" % (
                turn, tasks, TASKS, refused, group_tasks(group)))
            with self.subTest(turn=turn, check="tasks"):
                self.assertEqual(refused, 0, "the kernel refused the daemon's group %d tasks by turn %d; its tasks "
                                 "now: %s" % (refused, turn, group_tasks(group)))

        self.turns(server, drivers, after)


if __name__ == "__main__":
    unittest.main()
