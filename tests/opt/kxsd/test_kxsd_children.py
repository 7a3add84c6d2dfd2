"""The daemon's image children (KXSD): a daemon killed at random points
while four sessions open qcow2 images leaves no process of its children's
id range, and the next start of that range starts; a qemu-nbd child that
has not answered yet (a stand-in that never does) ends with its killed
daemon; a stray process under an id of the range ends no start, its id
skipped with one warning that names it; a temporary folder another account
could change, or a relative one, ends -p and the start with 2, naming it
and the fix; an executable copied alone (no tool/) serves qcow2 images
through Debian's qemu-nbd, its children as isolated as with tool/, and one
that finds no qemu-nbd at all says in one line what then reads such
images."""

import os
import random
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import kxclient
from kxclient import BDEV, RO, RW
from test_kxsd import (HOST, KXSD, Daemon, assert_no_sanitizer_report, free_port, listening, run, session,
                       write_conf)

QEMU = shutil.which("qemu-img") and shutil.which("qemu-nbd")
BY_RULE = "Permission denied (blocked by rule)"


def range_processes(first, last):
    """The processes that run under a uid or gid of first-last: {pid: name}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except (OSError, ValueError):
            continue
        ids = [int(v) for key in ("Uid", "Gid") for v in fields.get(key, "").split()]
        if fields.get("State", "").split()[:1] in (["Z"], ["X"]):
            continue
        if any(first <= i <= last for i in ids):
            found[int(entry)] = fields.get("Name", "").strip()
    return found


def children_of(pid, name):
    """The processes named name whose parent is pid."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.find("(") + 1:text.rfind(")")]
        if comm == name and int(text[text.rfind(")") + 2:].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def uid_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(dict(line.split(":", 1) for line in f.read().splitlines())["Uid"].split()[0])


@unittest.skipUnless(QEMU, "qemu-img or qemu-nbd is not installed")
class ChildrenTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_children_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "kxsd.ini")
        self.image = os.path.join(self.dir, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", self.image, "64M"], check=True)
        subprocess.run(["qemu-io", "-f", "qcow2", "-c", "write -q -P 0xab 0 64k", self.image], check=True,
                       capture_output=True)
        self.users = os.path.join(self.dir, "users.ini")
        with open(self.users, "w") as f:
            f.write("[alice]\npasswd=pw\nwrite_enable=1\n")
            f.write("[confined]\npasswd=pw\npath_allow_rule=%s/in/\n" % self.dir)
        os.chmod(self.users, 0o600)

    def write_conf(self, **keys):
        base = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw", "user_conf": self.users}
        base.update(keys)
        write_conf(self.conf, base)

    def start(self, *args, exe=KXSD, env=None):
        d = Daemon("-c", self.conf, "-l", "verb", *args, exe=exe, port=self.port, env=env)
        self.addCleanup(d.stop)
        return d

    @unittest.skipUnless(os.geteuid() == 0, "a daemon of root gives its children ids: needs root")
    def test_a_daemon_killed_at_random_points_leaves_no_child(self):
        # Four sessions open, read and close a qcow2 image over and over;
        # the daemon is killed (SIGKILL) at a random point. Every process of
        # its children's range ends soon after, and the next start of the
        # same range (the next round's) starts and serves.
        first, last = 1900004000, 1900004099
        self.write_conf(child_id_range="%d-%d" % (first, last))
        rng = random.Random(105)
        for round_no in range(5):
            with self.subTest(round=round_no):
                d = self.start()
                stop = threading.Event()

                def opener():
                    c = None
                    try:
                        c = kxclient.Connection(HOST, self.port)
                        c.login("alice", "pw")
                        c.set_codec("none")
                        while not stop.is_set():
                            r = c.open(self.image, RO | BDEV)
                            if r["fd"]:
                                c.read(r["fd"], 4096, offset=0)
                                c.close_fd(r["fd"])
                    except (kxclient.Closed, OSError):
                        pass  # the daemon was killed
                    finally:
                        if c is not None:
                            c.close()

                threads = [threading.Thread(target=opener, daemon=True) for _ in range(4)]
                for t in threads:
                    t.start()
                self.assertTrue(kxclient.wait_until(lambda: children_of(d.proc.pid, "qemu-nbd") or
                                                    children_of(d.proc.pid, "qemu-img"), 60), d.log())
                time.sleep(rng.uniform(0, 1.5))  # the random point of the kill (the test's, not the daemon's)
                d.proc.kill()
                d.proc.wait()
                stop.set()
                for t in threads:
                    t.join(60)
                self.assertTrue(kxclient.wait_until(lambda: not range_processes(first, last), 60),
                                range_processes(first, last))
                log = d.log()
                assert_no_sanitizer_report(log)
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)

    @unittest.skipUnless(os.geteuid() == 0, "a daemon of root gives its children ids: needs root")
    def test_a_child_that_has_not_answered_ends_with_its_killed_daemon(self):
        # The executable in a folder of its own whose tool/qemu/qemu-nbd is
        # a stand-in that never answers: the open waits for it (up to the
        # open's read_timeout). A kill of the daemon meanwhile ends the
        # child at once, though it holds its socket and nobody connects.
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(bindir, "tool", "qemu"))
        exe = os.path.join(bindir, "kxsd")
        shutil.copy(KXSD, exe)
        stand_in = os.path.join(bindir, "tool", "qemu", "qemu-nbd")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(stand_in, 0o755)
        os.symlink(shutil.which("qemu-img"), os.path.join(bindir, "tool", "qemu", "qemu-img"))
        self.write_conf()
        d = self.start(exe=exe)
        c = session(self, self.port, "alice")

        def opener():
            try:
                c.open(self.image + "?read_timeout=300", RO | BDEV)
            except (kxclient.Closed, OSError):
                pass
        t = threading.Thread(target=opener, daemon=True)
        t.start()
        self.assertTrue(kxclient.wait_until(lambda: children_of(d.proc.pid, "sleep"), 60), d.log())
        child = children_of(d.proc.pid, "sleep")[0]
        self.assertNotEqual(uid_of(child), 0)
        d.proc.kill()
        d.proc.wait()
        self.assertTrue(kxclient.wait_until(lambda: not os.path.exists("/proc/%d" % child), 60),
                        "the child %d runs on" % child)
        t.join(30)

    @unittest.skipUnless(os.geteuid() == 0, "a daemon of root gives its children ids: needs root")
    def test_a_stray_process_of_the_range_ends_no_start(self):
        # A process left under an id of the range (setpriv sleep), which no
        # claim holds: -p says nothing of it (status 0), the daemon starts,
        # and its child takes the range's other id; one warning names the
        # process, however many opens skip its id.
        first = 1900004200
        self.write_conf(child_id_range="%d-%d" % (first, first + 1))
        stray = subprocess.Popen(["setpriv", "--reuid=%d" % first, "--regid=%d" % first, "--clear-groups", "sleep",
                                  "600"])
        self.addCleanup(stray.wait)
        self.addCleanup(stray.kill)
        self.assertTrue(kxclient.wait_until(lambda: stray.pid in range_processes(first, first), 60))
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertNotIn("holds ids in use", err)
        self.assertNotIn("sleep", err)
        d = self.start()
        c = session(self, self.port, "alice")
        for _ in range(2):
            r = c.open(self.image, RO | BDEV)
            self.assertEqual(r.errno, 0, r.fields)
            kids = children_of(d.proc.pid, "qemu-nbd")
            self.assertEqual(len(kids), 1)
            self.assertEqual(uid_of(kids[0]), first + 1)
            got, data = c.read(r["fd"], 4096, offset=0)
            self.assertEqual((got.errno, data), (0, b"\xab" * 4096))
            self.assertEqual(c.close_fd(r["fd"]).errno, 0)
            self.assertTrue(kxclient.wait_until(lambda: not children_of(d.proc.pid, "qemu-nbd"), 30))
        said = ("process %d [sleep] runs under uid %d of the children's id range %d-%d, which no child's claim "
                "holds: that id is skipped while it runs" % (stray.pid, first, first, first + 1))
        self.assertEqual(d.log().count(said), 1, d.log())

    def test_a_temporary_folder_others_can_change_ends_the_start(self):
        # TMPDIR names where the children's sockets are made for a moment:
        # one that is not there, that its group may write without the
        # sticky bit or (root) that another account owns ends -p and the
        # start with 2, in a line that names it and the fix, before
        # anything listens; a sticky folder open to all (as /tmp) serves.
        self.write_conf()
        base = os.path.join(self.dir, "tmps")
        os.mkdir(base)
        cases = [("missing", None, None, "No such file or directory"),
                 ("group", 0o775, None, "writable by its group"),
                 ("nobody", 0o700, 65534, "owned by uid 65534"),
                 ("sticky", 0o1777, None, None)]
        for name, mode, owner, why in cases:
            with self.subTest(tmpdir=name):
                if owner is not None and os.geteuid() != 0:
                    continue
                folder = os.path.join(base, name)
                if mode is not None:
                    os.mkdir(folder)
                    os.chmod(folder, mode)
                    if owner is not None:
                        os.chown(folder, owner, owner)
                env = dict(os.environ, TMPDIR=folder)
                for args in (("-p",), ()) if why else (("-p",),):
                    p = subprocess.run([KXSD, "-q", "-c", self.conf, *args], capture_output=True, text=True,
                                       timeout=60, env=env, stdin=subprocess.DEVNULL)
                    assert_no_sanitizer_report(p.stdout + p.stderr)
                    if why is None:
                        self.assertEqual(p.returncode, 0, p.stderr)
                        continue
                    self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                    self.assertIn("TMPDIR=[%s] cannot be used: the qemu-nbd children's sockets are made there"
                                  % folder, p.stderr)
                    self.assertIn(why, p.stderr)
                    self.assertIn("point TMPDIR at a folder of root or of this daemon's account that no other "
                                  "account may write, or a sticky one such as /tmp, or unset it", p.stderr)
                if why is None:
                    d = self.start(env={"TMPDIR": folder})
                    c = session(self, self.port, "alice")
                    r = c.open(self.image, RO | BDEV)
                    self.assertEqual(r.errno, 0, r.fields)
                    self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                    d.console("exit")
                    self.assertEqual(d.wait(), 0, d.log())

    def test_a_relative_temporary_folder_ends_the_start(self):
        # A relative TMPDIR, TMP or TEMP names another folder in each
        # current directory: -p, -t and the start end with 2, in the line
        # that names the variable, its value and the fix, before anything
        # listens, also where the name leads to a folder that would serve
        # (the daemon's own folder, or the one above it).
        self.write_conf()
        plain = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TMP", "TEMP")}
        for var, value in (("TMPDIR", "."), ("TMP", ".."), ("TEMP", "./")):
            shown = value.rstrip("/") or value
            for args in (("-p",), ("-t",), ()):
                with self.subTest(var=var, args=args):
                    p = subprocess.run([KXSD, "-q", "-c", self.conf, *args], capture_output=True, text=True,
                                       timeout=60, env=dict(plain, **{var: value}), stdin=subprocess.DEVNULL)
                    assert_no_sanitizer_report(p.stdout + p.stderr)
                    self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)
                    self.assertIn("%s=[%s] cannot be used: the qemu-nbd children's sockets are made there" %
                                  (var, shown), p.stderr)
                    self.assertIn("[%s] is no absolute path: it names another folder in each current directory"
                                  % shown, p.stderr)
                    self.assertIn("point %s at a folder of root or of this daemon's account" % var, p.stderr)
                    self.assertEqual(listening(self.port), "")

    def test_an_executable_without_its_tool_folder_runs_debians_qemu_nbd(self):
        # The executable copied alone to a folder (no tool/ beside it): a
        # qcow2 image opens through a qemu-nbd child all the same (Debian's,
        # under an id of its own when the daemon is root), and a confined
        # user's qcow2 whose backing file lies outside her rules is refused
        # with -10, as with tool/.
        bindir = os.path.join(self.dir, "alone")
        os.mkdir(bindir)
        exe = os.path.join(bindir, "kxsd")
        shutil.copy(KXSD, exe)
        inside = os.path.join(self.dir, "in")
        os.mkdir(inside)
        outside = os.path.join(self.dir, "out")
        os.mkdir(outside)
        base = os.path.join(outside, "base.raw")
        subprocess.run(["qemu-img", "create", "-q", "-f", "raw", base, "1M"], check=True)
        top = os.path.join(inside, "top.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw", top], check=True)
        self.write_conf()
        status, out, err = run("-c", self.conf, "-p", exe=exe)
        self.assertEqual(status, 0, err)
        self.assertNotIn("no qemu-nbd", err)
        d = self.start(exe=exe)
        c = session(self, self.port, "alice")
        r = c.open(self.image, RO | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        kids = children_of(d.proc.pid, "qemu-nbd")
        self.assertEqual(len(kids), 1)
        self.assertEqual(os.readlink("/proc/%d/exe" % kids[0]), os.path.realpath(shutil.which("qemu-nbd")))
        if os.geteuid() == 0:
            self.assertGreaterEqual(uid_of(kids[0]), 2000000000)
        got, data = c.read(r["fd"], 4096, offset=0)
        self.assertEqual((got.errno, data), (0, b"\xab" * 4096))
        self.assertEqual(c.close_fd(r["fd"]).errno, 0)
        confined = session(self, self.port, "confined")
        r = confined.open(top, RO | BDEV)
        self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
        self.assertEqual(children_of(d.proc.pid, "qemu-nbd"), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "hiding qemu-nbd needs root and unshare")
    def test_without_any_qemu_nbd_one_line_says_what_reads_the_images(self):
        # Without tool/ and without Debian's qemu-nbd (hidden here in a
        # mount namespace of the test's), -p and the start say in one line
        # that the image libraries read such images in the daemon's own
        # process; both go on (status 0).
        bindir = os.path.join(self.dir, "alone")
        os.mkdir(bindir)
        exe = os.path.join(bindir, "kxsd")
        shutil.copy(KXSD, exe)
        self.write_conf()
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /usr/bin/qemu-nbd"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr)
        said = ("no qemu-nbd beside the executable [%s/tool/qemu/qemu-nbd] nor at [/usr/bin/qemu-nbd]: qcow, qcow2, "
                "vmdk, vhd and vhdx images are read in the daemon's own process by libqcow, libvmdk and libvhdi"
                % bindir)
        # The executable run in a mount namespace where /usr/bin/qemu-nbd
        # is the null device (no regular file).
        hidden = os.path.join(self.dir, "hidden.sh")
        with open(hidden, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --make-rprivate / && "
                    "mount --bind /dev/null /usr/bin/qemu-nbd && exec \"$0\" \"$@\"' %s \"$@\"\n" % exe)
        os.chmod(hidden, 0o755)
        status, out, err = run("-c", self.conf, "-p", exe=hidden)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count(said), 1, err)
        d = self.start(exe=hidden)
        self.assertEqual(d.log().count(said), 1, d.log())
        c = session(self, self.port, "alice")
        r = c.open(self.image, RO | BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        got, data = c.read(r["fd"], 4096, offset=0)
        self.assertEqual((got.errno, data), (0, b"\xab" * 4096))
        self.assertEqual(c.close_fd(r["fd"]).errno, 0)


if __name__ == "__main__":
    unittest.main()
