"""What one user's sessions may hold of the daemon: sessions (kept ones
included), the memory of large requests and the threads of sessions and
jobs. Each case is driven from a process of another account (nobody), which
the limits bind; root, on this machine, passes them, and its logins are
answered afterwards."""

import os
import re
import subprocess
import time
import unittest

from kxclient import GET_CTX_ID, MFILE_OPEN, RSYNC_INIT, SET_DISPOSE, wait_until
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user

TRY_AGAIN = -52
KEPT = re.compile(r"ctx_free_fix.*==>")
MIB = 1 << 20


def status_value(pid, key):
    """A number of /proc/<pid>/status ("Threads", "VmRSS" in KiB)."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+)" % key, f.read(), re.M).group(1))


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


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class MemoryTest(unittest.TestCase):
    # Freed memory goes back to the system at once, so that the server's
    # resident size shows what its sessions hold.
    ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
    SESSIONS = 10
    BODY = 15 * MIB

    def test_large_requests_leave_no_large_buffer(self):
        # Each session sends one request of 15 MiB; live or kept, none of
        # them holds a buffer that size once it is answered.
        for keep in (False, True):
            with self.subTest(keep=keep):
                server = TestServer("-p", 1, "-K", 60000, env=self.ENV)
                try:
                    with Peer(NOBODY) as nobody:
                        rss0 = None
                        for i in range(self.SESSIONS):
                            name = "s%d" % i
                            self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                            self.assertEqual(nobody.login(name, "alice", "pw"), 0)
                            if keep:
                                self.assertEqual(nobody.ioctl2(name, SET_DISPOSE, "0")[0], 0)
                            if rss0 is None:  # after the first session: the pools and buffers of one
                                self.assertEqual(nobody.big(name, self.BODY), 0)
                                rss0 = status_value(server.proc.pid, "VmRSS")
                            else:
                                self.assertEqual(nobody.big(name, self.BODY), 0)
                            if keep:
                                nobody.close(name)
                        if keep:  # every session kept without its connection
                            self.assertTrue(wait_until(lambda: len(KEPT.findall(server.log())) >= self.SESSIONS, 10))
                        grown = (status_value(server.proc.pid, "VmRSS") - rss0) // 1024
                        # 9 more sessions of 15 MiB each would be 135 MiB.
                        self.assertLess(grown, 64, "MiB held after %d large requests" % (self.SESSIONS - 1))
                    root_answered(self, server)
                finally:
                    self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class ThreadLimitTest(unittest.TestCase):
    def jobs(self, nobody, name):
        """Starts an rsync context (three threads) and a multi-file job (one)
        on a session: the errno and text of the first refusal, or None."""
        for cmd, data in ((RSYNC_INIT, "8\t2048"), (MFILE_OPEN, "65536\t1000")):
            errno, text = nobody.ioctl2(name, cmd, data)
            if errno != 0:
                return errno, text
        return None

    def test_threads_of_one_user_are_bounded(self):
        server = TestServer("-p", 1, kxsd={"max_user_threads": 14, "max_user_sessions": 0})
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


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class TaskGroupTest(unittest.TestCase):
    def test_root_logs_in_when_another_account_fills_the_task_group(self):
        # The daemon in a group of 100 tasks, with no limit of its own on
        # one user's sessions or threads: another account's sessions and
        # jobs take what they can, and root's logins at 127.0.0.1 and ::1
        # still get their threads.
        group = pids_group("kxsd_test_%d" % os.getpid(), 100)
        if not group:
            self.skipTest("no pids control group can be made here")
        enter = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group)
        server = TestServer("-p", 1, "-a", "127.0.0.1;::1", prefix=enter,
                            kxsd={"max_user_threads": 0, "max_user_sessions": 0, "max_unauth_per_ip": 0})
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
            def empty():
                with open(os.path.join(group, "cgroup.procs")) as f:
                    return not f.read().strip()
            wait_until(empty, 10)
            os.rmdir(group)


if __name__ == "__main__":
    unittest.main()
