"""What one user's sessions may hold of the daemon: sessions (kept ones
included, and those the daemon's own client opens for the user's disks
that lead back to it), the memory of large requests, the threads of
sessions and jobs and the tasks of image children. Each case is driven
from a process of another account (nobody), which the limits bind; root,
on this machine, passes them, and its logins are answered afterwards."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from kxclient import BDEV, GET_CTX_ID, MFILE_OPEN, MFILE_READ, NAME_NO_FMT, RO, RSYNC_INIT, RW, SET_DISPOSE, wait_until
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user, children_named, entering, levels_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libraid"))
import raid_ref  # noqa: E402  (the reference lives beside the RAID library's tests)

TRY_AGAIN = -52
KEPT = re.compile(r"ctx_free_fix.*==>")
MIB = 1 << 20


def status_value(pid, key):
    """A number of /proc/<pid>/status ("Threads")."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+)" % key, f.read(), re.M).group(1))


def threads_named(pid, prefix):
    """The threads of a process whose kernel name starts with prefix."""
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                n += f.read().startswith(prefix)
        except OSError:
            pass
    return n


def root_answered(test, server, hosts=(HOST,)):
    """Root logs in at every host and its session answers a request."""
    with Peer() as root:
        for host in hosts:
            test.assertEqual(root.open(host, host, server.port), "admitted", host)
            test.assertEqual(root.login(host, "alice", "pw"), 0, host)
            test.assertEqual(root.ioctl2(host, GET_CTX_ID, "", 32)[0], 0, host)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class SessionLimitTest(unittest.TestCase):
    def test_sessions_of_one_user_live_and_kept_are_bounded(self):
        server = TestServer("-p", 1, "-K", 60000, kxsd={"max_user_sessions": 3})
        try:
            with Peer(NOBODY) as nobody:
                for i in range(3):
                    self.assertEqual(nobody.open("s%d" % i, HOST, server.port), "admitted")
                    self.assertEqual(nobody.login("s%d" % i, "alice", "pw"), 0)
                # A kept session without its connection still counts.
                self.assertEqual(nobody.ioctl2("s0", SET_DISPOSE, "0")[0], 0)
                nobody.close("s0")
                self.assertTrue(wait_until(lambda: KEPT.search(server.log()), 10))
                self.assertEqual(nobody.open("s3", HOST, server.port), "admitted")
                errno, text = nobody.login2("s3", "alice", "pw")
                self.assertEqual(errno, TRY_AGAIN)
                self.assertIn("(max_user_sessions=3)", text)
                # Another user has sessions of its own.
                self.assertEqual(nobody.login2("s3", "bob", "pw"), [0, ""])
            root_answered(self, server)
        finally:
            self.assertEqual(server.close(), 0)


class ConcurrentLoginTest(unittest.TestCase):
    # Every peer is taken for the account 65534 ("-U"), which the limits
    # bind: each login counts the other sessions of its user.
    CLIENTS = 4
    LOGINS = 20  # of each client

    def test_logins_at_once_count_each_other(self):
        # Sessions of two users log in at the same time, on connections of
        # their own, while others end: every login is served, and the
        # server ends cleanly (under the thread checker: none of the
        # counts read a session's user while its own login changes it).
        server = TestServer("-p", 1, "-U", 65534, kxsd={"max_user_sessions": 0, "max_user_threads": 0})
        errnos = []

        def client(k):
            for i in range(self.LOGINS):
                with server.connect() as c:
                    errnos.append(c.login(("alice", "bob")[(k + i) % 2], "pw").errno)

        try:
            threads = [threading.Thread(target=client, args=(k,)) for k in range(self.CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errnos, [0] * self.CLIENTS * self.LOGINS)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class MemoryTest(unittest.TestCase):
    # What the server holds is its allocator's own count (TestServer.allocated),
    # true under every build's sanitizer.
    SESSIONS = 10
    BODY = 15 * MIB

    def test_large_requests_leave_no_large_buffer(self):
        # Each session sends one request of 15 MiB; live or kept, none of
        # them holds a buffer that size once it is answered.
        for keep in (False, True):
            with self.subTest(keep=keep):
                server = TestServer("-p", 1, "-K", 60000)
                try:
                    with Peer(NOBODY) as nobody:
                        held0 = None
                        for i in range(self.SESSIONS):
                            name = "s%d" % i
                            self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                            self.assertEqual(nobody.login(name, "alice", "pw"), 0)
                            if keep:
                                self.assertEqual(nobody.ioctl2(name, SET_DISPOSE, "0")[0], 0)
                            if held0 is None:  # after the first session: the pools and buffers of one
                                self.assertEqual(nobody.big(name, self.BODY), 0)
                                held0 = server.allocated()
                            else:
                                self.assertEqual(nobody.big(name, self.BODY), 0)
                            if keep:
                                nobody.close(name)
                        if keep:  # every session kept without its connection
                            self.assertTrue(wait_until(lambda: len(KEPT.findall(server.log())) >= self.SESSIONS, 10))
                        grown = (server.allocated() - held0) // MIB
                        # 9 more sessions of 15 MiB each would be 135 MiB.
                        self.assertLess(grown, 64, "MiB held after %d large requests" % (self.SESSIONS - 1))
                    root_answered(self, server)
                finally:
                    self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class ThreadLimitTest(unittest.TestCase):
    def jobs(self, nobody, name):
        """Starts an rsync context (three threads) and a multi-file job (two)
        on a session: the errno and text of the first refusal, or None."""
        for cmd, data in ((RSYNC_INIT, "8\t2048"), (MFILE_OPEN, "65536\t1000")):
            errno, text = nobody.ioctl2(name, cmd, data)
            if errno != 0:
                return errno, text
        return None

    def test_threads_of_one_user_are_bounded(self):
        # What a client's request causes is a warning at most: the refusals
        # by the limit are logged at WARN.
        log_path = os.path.join(tempfile.mkdtemp(prefix="kxsd_limits_"), "server.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(log_path), True)
        server = TestServer("-p", 1, "-o", log_path, kxsd={"max_user_threads": 14, "max_user_sessions": 0})
        try:
            base = status_value(server.proc.pid, "Threads")
            refusals = []
            with Peer(NOBODY) as nobody:
                for i in range(8):
                    name = "s%d" % i
                    self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                    r = nobody.login2(name, "alice", "pw")
                    if r[0] != 0:
                        refusals.append(r)
                        nobody.close(name)  # its thread waited for a login, which the limits do not count
                        break
                    refused = self.jobs(nobody, name)
                    if refused:
                        refusals.append(refused)
                held = wait_until(lambda: status_value(server.proc.pid, "Threads") - base, 10, lambda n: n <= 14)
                self.assertLessEqual(held, 14)
                self.assertTrue(refusals)
                for errno, text in refusals:
                    self.assertEqual(errno, TRY_AGAIN, text)
                    self.assertIn("(max_user_threads=14)", text)
                levels = levels_of(log_path, "(max_user_threads=14)")
                self.assertIn("WARN", levels)
                self.assertNotIn("ERROR", levels)
                root_answered(self, server)
        finally:
            self.assertEqual(server.close(), 0)

    def test_multi_file_jobs_count_their_finisher(self):
        # A multi-file job that reads files runs two threads (its command
        # thread and the finisher of its results): one user's sessions
        # with such jobs stay within max_user_threads.
        d = tempfile.mkdtemp(prefix="kxsd_limits_mfile_")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(os.urandom(100))
        server = TestServer("-p", 1, kxsd={"max_user_threads": 6, "max_user_sessions": 0})
        try:
            pid = server.proc.pid
            base = status_value(pid, "Threads")
            jobs, refused = 0, None
            with Peer(NOBODY) as nobody:
                for i in range(6):
                    name = "s%d" % i
                    self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                    r = nobody.login2(name, "alice", "pw")
                    if r[0] == 0:
                        r = nobody.ioctl2(name, MFILE_OPEN, "65536\t1000")
                    if r[0] != 0:
                        refused = r
                        nobody.close(name)
                        break
                    self.assertEqual(nobody.lists(name, MFILE_READ, d, "f\t100", 1, 1), [1, 0, ""])
                    jobs += 1
                self.assertIsNotNone(refused)
                self.assertEqual(refused[0], TRY_AGAIN, refused[1])
                self.assertIn("(max_user_threads=6)", refused[1])
                self.assertEqual(wait_until(lambda: threads_named(pid, "mfile_fin"), 10, lambda n: n >= jobs), jobs)
                held = wait_until(lambda: status_value(pid, "Threads") - base, 10, lambda n: n <= 6)
                self.assertLessEqual(held, 6)
                root_answered(self, server)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class OwnClientTest(unittest.TestCase):
    """Disks of this very server (kxp:// URLs that lead back to it) opened
    by another account's session: the daemon's own client connects as root,
    but the sessions it opens for them are that session's user's and
    client's, bound by the same limits."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kxsd_own_client_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.disk = os.path.join(self.dir, "disk.img")
        with open(self.disk, "wb") as f:
            f.write(b"D" * 65536)

    def url(self, server, login="alice:pw"):
        return "kxp://%s@127.0.0.1:%d%s" % (login, server.port, self.disk)

    def test_disks_that_lead_back_here_count_as_the_users_sessions(self):
        # (keys, the limit's text in the refusal): the session of the
        # account and one session per disk count; the 4th disk is refused.
        cases = [({"max_user_sessions": 4}, "(max_user_sessions=4)"),
                 ({"max_user_sessions": 0, "max_user_threads": 4}, "(max_user_threads=4)"),
                 ({"max_user_sessions": 0, "max_clients": 4}, None)]
        for keys, limit in cases:
            with self.subTest(keys=keys):
                server = TestServer("-p", 1, kxsd=keys)
                try:
                    with Peer(NOBODY) as nobody:
                        self.assertEqual(nobody.open("s0", HOST, server.port), "admitted")
                        self.assertEqual(nobody.login("s0", "alice", "pw"), 0)
                        opened, errno, text = nobody.opens("s0", self.url(server), RO | BDEV | NAME_NO_FMT, 10)
                        self.assertEqual(opened, 3, text)
                        self.assertNotEqual(errno, 0)
                        if limit:
                            self.assertEqual(errno, TRY_AGAIN, text)
                            self.assertIn(limit, text)
                        else:
                            self.assertTrue(server.wait_log("too many connected"))
                            # Another account's client is refused too: the
                            # sessions logged in are the limit's.
                            self.assertEqual(nobody.open("s1", HOST, server.port), "refused")
                    root_answered(self, server)
                finally:
                    self.assertEqual(server.close(), 0)

    def test_logins_through_disks_that_lead_back_count_for_the_asking_client(self):
        # Wrong passwords in the URLs of disks of this server lock out the
        # account whose session opened them, never root; root's login is
        # answered afterwards.
        server = TestServer("-p", 1, kxsd={"login:login_fail_count": 3})
        try:
            with Peer(NOBODY) as nobody:
                self.assertEqual(nobody.open("s0", HOST, server.port), "admitted")
                self.assertEqual(nobody.login("s0", "alice", "pw"), 0)
                for _ in range(3):
                    opened, errno, text = nobody.opens("s0", self.url(server, "bob:wrong"), RO | BDEV | NAME_NO_FMT, 1)
                    self.assertEqual(opened, 0)
                    self.assertIn("Wrong user or password", text)
                # The account itself is locked out now, with the right password.
                self.assertEqual(nobody.attempt(HOST, server.port, "bob", "pw"), 2)
            root_answered(self, server)
        finally:
            self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user() and shutil.which("qemu-img") and shutil.which("qemu-nbd"),
                     "needs root, setpriv, qemu-img and qemu-nbd")
class ImageChildTest(unittest.TestCase):
    """Images served by qemu-nbd children (qcow2): each open holds 8 tasks
    of its user's thread budget (the child with its threads, the two that
    read its output) until its close; a set counts one child per member."""

    def test_image_children_count_against_the_users_threads(self):
        root = tempfile.mkdtemp(prefix="kxsd_children_")
        self.addCleanup(shutil.rmtree, root, True)
        image = os.path.join(root, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", image, "1M"], check=True)
        members = []
        for i in range(4):
            members.append(os.path.join(root, "m%d.qcow2" % i))
            shutil.copy(image, members[-1])
        jbod = os.path.join(root, "set.kxi")
        with open(jbod, "w") as f:
            f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n")
            f.write("".join("%d=%s\n" % (i, m) for i, m in enumerate(members)))
        # A session's thread and three children: 25.
        log_path = os.path.join(root, "server.log")
        server = TestServer("-p", 1, "-o", log_path, kxsd={"max_user_threads": 25, "max_user_sessions": 0})
        try:
            with Peer(NOBODY) as nobody:
                self.assertEqual(nobody.open("s0", HOST, server.port), "admitted")
                self.assertEqual(nobody.login("s0", "alice", "pw"), 0)
                opened, errno, text = nobody.opens("s0", image, RO | BDEV, 10)
                self.assertEqual((opened, errno), (3, TRY_AGAIN), text)
                self.assertIn("(max_user_threads=25)", text)
                self.assertEqual(len(children_named(server.proc.pid, "qemu-nbd")), 3)
                # A set of four such members needs 32 of another user's 25:
                # refused whole, and none of its children stays.
                self.assertEqual(nobody.open("s1", HOST, server.port), "admitted")
                self.assertEqual(nobody.login("s1", "bob", "pw"), 0)
                opened, errno, text = nobody.opens("s1", jbod, RO | BDEV, 1)
                self.assertEqual((opened, errno), (0, TRY_AGAIN), text)
                self.assertIn("(max_user_threads=25)", text)
                self.assertTrue(wait_until(lambda: len(children_named(server.proc.pid, "qemu-nbd")) == 3, 10))
                # What a client's request causes is a warning at most.
                levels = levels_of(log_path, "(max_user_threads=25)")
                self.assertIn("WARN", levels)
                self.assertNotIn("ERROR", levels)
            root_answered(self, server)
        finally:
            self.assertEqual(server.close(), 0)


def pids_group(name, most):
    """A pids control group of its own with pids.max = most (cgroup v1 or
    v2): its directory, or None when none can be made here."""
    for base in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        path = os.path.join(base, name)
        try:
            if base != "/sys/fs/cgroup/pids":
                with open(os.path.join(base, "cgroup.controllers")) as f:
                    if "pids" not in f.read().split():
                        continue
                with open(os.path.join(base, "cgroup.subtree_control"), "w") as f:
                    f.write("+pids")
            os.mkdir(path)
        except OSError:
            continue
        try:
            with open(os.path.join(path, "pids.max"), "w") as f:
                f.write(str(most))
            return path
        except OSError:
            os.rmdir(path)
    return None


def remove_group(group):
    """Removes a group made by pids_group once its processes have gone."""
    def empty():
        with open(os.path.join(group, "cgroup.procs")) as f:
            return not f.read().strip()
    wait_until(empty, 10)
    os.rmdir(group)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class TaskGroupTest(unittest.TestCase):
    def unbounded_in(self, name, tasks):
        """A pids group of tasks (the test skipped where none can be made),
        and the daemon in it with no limit of its own on one user's
        sessions, threads or unlogged connections."""
        group = pids_group(name, tasks)
        if not group:
            self.skipTest("no pids control group can be made here")
        return group, TestServer("-p", 1, "-a", "127.0.0.1;::1", prefix=entering(group),
                                 kxsd={"max_user_threads": 0, "max_user_sessions": 0, "max_unauth_per_ip": 0})

    def test_root_logs_in_when_another_account_fills_the_task_group(self):
        # The daemon in a group of 100 tasks, with no limit of its own on
        # one user's sessions or threads: another account's sessions and
        # jobs take what they can, and root's logins at 127.0.0.1 and ::1
        # still get their threads.
        group, server = self.unbounded_in("kxsd_test_%d" % os.getpid(), 100)
        try:
            with Peer(NOBODY) as nobody:
                for i in range(60):
                    name = "s%d" % i
                    if nobody.open(name, HOST, server.port) != "admitted":
                        break
                    if nobody.login(name, "alice", "pw") != 0:
                        break
                    nobody.ioctl2(name, RSYNC_INIT, "8\t2048")
                root_answered(self, server, ("127.0.0.1", "::1"))
        finally:
            self.assertEqual(server.close(), 0)
            remove_group(group)

    def test_connections_refused_for_want_of_a_task_are_answered(self):
        # The daemon in a group of 40 tasks: another account's sessions
        # take what they can, then her further connections are refused for
        # want of a task (at accept, or at their login), each answered -52
        # with the reason before it is closed, none closed without a word;
        # root's logins are served.
        group, server = self.unbounded_in("kxsd_test_conns_%d" % os.getpid(), 40)
        try:
            with Peer(NOBODY) as nobody:
                held = 0
                while held < 40 and nobody.open("s%d" % held, HOST, server.port) == "admitted" and \
                        nobody.login("s%d" % held, "alice", "pw") == 0:
                    held += 1
                self.assertLess(held, 40, "the group's tasks bound no one")
                answers = [nobody.attempt2(HOST, server.port, "alice", "pw") for _ in range(30)]
                for answer in answers:
                    self.assertNotEqual(answer, "refused", "a connection closed without an answer")
                    self.assertEqual(answer[0], TRY_AGAIN, answer)
                    self.assertIn("too many threads: the daemon may start", answer[1])
                    self.assertIn("keeps the last", answer[1])
                root_answered(self, server, ("127.0.0.1", "::1"))
        finally:
            self.assertEqual(server.close(), 0)
            remove_group(group)

    @unittest.skipUnless(shutil.which("qemu-img") and shutil.which("qemu-nbd"), "needs qemu-img and qemu-nbd")
    def test_root_logs_in_when_another_accounts_images_fill_the_task_group(self):
        # The same group, and one session of another account that opens a
        # qcow2 image again and again: its qemu-nbd children are refused
        # (-52) before they take the tasks kept for root, whose logins are
        # answered.
        group = pids_group("kxsd_test_img_%d" % os.getpid(), 100)
        if not group:
            self.skipTest("no pids control group can be made here")
        root = tempfile.mkdtemp(prefix="kxsd_group_images_")
        self.addCleanup(shutil.rmtree, root, True)
        image = os.path.join(root, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", image, "1M"], check=True)
        enter = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)
        server = TestServer("-p", 1, "-a", "127.0.0.1;::1", prefix=enter,
                            kxsd={"max_user_threads": 0, "max_user_sessions": 0, "max_unauth_per_ip": 0})
        try:
            with Peer(NOBODY) as nobody:
                self.assertEqual(nobody.open("s0", HOST, server.port), "admitted")
                self.assertEqual(nobody.login("s0", "alice", "pw"), 0)
                opened, errno, text = nobody.opens("s0", image, RO | BDEV, 30)
                self.assertEqual(errno, TRY_AGAIN, text)
                self.assertIn("keeps the last", text)
                self.assertGreater(opened, 0)
                root_answered(self, server, ("127.0.0.1", "::1"))
        finally:
            self.assertEqual(server.close(), 0)
            remove_group(group)

    def test_root_logs_in_when_another_accounts_raid_sets_fill_the_task_group(self):
        # The daemon in a group of 150 tasks. Root's first sets start what
        # the process keeps for every set (its threads for member transfers
        # side by side and the keeper of the clean marks); then another
        # account's sessions open 40 RAID 5 sets read-only (a read-only
        # user) and read each in a piece of 1 MiB (its members' transfers
        # side by side), and 20 sets for writing (a user with writes), each
        # written: the sets add no thread to those of her sessions, which
        # stay within max_user_threads, and root's logins and reads are
        # answered.
        group = pids_group("kxsd_test_raid_%d" % os.getpid(), 150)
        if not group:
            self.skipTest("no pids control group can be made here")
        root_dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_group_raid_"))
        self.addCleanup(shutil.rmtree, root_dir, True)
        os.chmod(root_dir, 0o755)
        chunk, member = 64 << 10, 256 << 10
        image = random.Random(5).randbytes(raid_ref.set_bytes(5, 4, member))
        raid_ref.write_members(root_dir, 5, 2, 4, chunk, member, "raw", image)
        reader_desc = os.path.join(root_dir, "r5.kxi")
        with open(reader_desc, "w") as f:
            f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid5_ls\nchunk=64K\n[raid_dlist]\n" +
                    "".join("%d=m%d.img\n" % (i, i) for i in range(4)))
        writer_descs = []
        for i in range(21):
            d = os.path.join(root_dir, "w%d" % i)
            os.mkdir(d)
            for k in range(2):
                with open(os.path.join(d, "m%d.img" % k), "wb") as f:
                    f.truncate(64 << 10)
            writer_descs.append(os.path.join(d, "w.kxi"))
            with open(writer_descs[-1], "w") as f:
                f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n[raid_dlist]\n0=m0.img\n1=m1.img\n")
        digest = hashlib.sha256(image).hexdigest()
        enter = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)
        server = TestServer("-p", 1, "-a", "127.0.0.1;::1", prefix=enter,
                            users={"alice": {"passwd": "pw", "write_enable": 1}, "carol": {"passwd": "pw"}},
                            kxsd={"max_user_threads": 8, "max_user_sessions": 0, "max_unauth_per_ip": 0})
        piece = 1 << 20

        def read_set(peer, name):
            r = peer.handle(name, reader_desc, RO | BDEV)
            self.assertEqual(r[0], 0, r)
            got = peer.preads(name, r[2], [0], piece, True)
            self.assertEqual(got, [[0, "", len(image), digest]])
            return r[2]

        def write_set(peer, name, desc):
            r = peer.handle(name, desc, RW | BDEV)
            self.assertEqual(r[0], 0, r)
            self.assertEqual(peer.pwrites(name, r[2], [0], 64 << 10), [[0, "", 64 << 10]])
            return r[2]
        try:
            with Peer() as root:
                self.assertEqual(root.open("root", HOST, server.port), "admitted")
                self.assertEqual(root.login("root", "alice", "pw"), 0)
                read_set(root, "root")
                write_set(root, "root", writer_descs[0])
                # The clean marks' threads are the daemon's own: one more
                # runs a while when every one waits on a slow disk.
                def threads():
                    return status_value(server.proc.pid, "Threads") - threads_named(server.proc.pid, "raid_mark")

                base = threads()
                with Peer(NOBODY) as nobody:
                    for name, user in (("r", "carol"), ("w", "alice")):
                        self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                        self.assertEqual(nobody.login(name, user, "pw"), 0)
                    for _ in range(40):
                        read_set(nobody, "r")
                    for desc in writer_descs[1:]:
                        write_set(nobody, "w", desc)
                    # Her two sessions' threads, however many sets they hold.
                    self.assertLessEqual(threads() - base, 2)
                    root_answered(self, server, ("127.0.0.1", "::1"))
                    read_set(root, "root")
        finally:
            self.assertEqual(server.close(), 0)
            remove_group(group)


if __name__ == "__main__":
    unittest.main()
