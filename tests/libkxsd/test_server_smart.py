"""SMART queries (ioctl2 10100) of a copy of the server program beside a
stand-in smartctl that prints its arguments word by word (and notes every
run): shell syntax in the arguments arrives as words and runs nothing, ";"
"&" "|" are dropped, only the read options of the client's calls pass
(the changes with the write right), anything else is refused before
smartctl runs, a missing program and a program that fails or sleeps past
the 8 s limit give their errors. The real smartctl
answers its version, and a SMART device when one exists."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from kxclient import SMCTL
from kxserver import TestServer

BY_CONFIG_SMART = "Permission denied (blocked by config): lsblk_enable=1 or shell_enable=1 is not set for this user"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
BY_RULE = "Permission denied (blocked by rule)"
INVALID = "Invalid parameter."
NOT_ALLOWED = "smartctl %s [%s] is not allowed"
ECHO = '#!/bin/sh\necho run >> "$0.runs"\nfor a in "$@"; do printf "[%s]" "$a"; done\n'
USERS = {
    "plain": {"passwd": "pw"},
    "lister": {"passwd": "pw", "lsblk_enable": 1},
    "shelly": {"passwd": "pw", "shell_enable": 1},
    "writer": {"passwd": "pw", "lsblk_enable": 1, "write_enable": 1},
}


def server_beside(cleanup, script, path=None, users=None):
    """A server program copied into a directory of its own, with script as
    its smartctl (None: no smartctl there); path: the server's PATH;
    cleanup: addCleanup or addClassCleanup; users: the rights file's
    sections (USERS by default)."""
    bindir = tempfile.mkdtemp(prefix="kxsd_smart_")
    cleanup(shutil.rmtree, bindir, True)
    exe = os.path.join(bindir, "kxsd_test_server")
    shutil.copy(os.environ["KXSD_TEST_SERVER"], exe)
    if script is not None:
        write_script(os.path.join(bindir, "smartctl"), script)
    env = {"PATH": path} if path is not None else None
    with mock.patch.dict(os.environ, KXSD_TEST_SERVER=exe):
        server = TestServer(users=users or USERS, env=env)
    cleanup(server.close)
    return server, bindir


def write_script(path, text):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, stat.S_IRWXU)
    os.rename(tmp, path)


class SmartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.bindir = server_beside(cls.addClassCleanup, ECHO)

    def query(self, user, args, olen=4096, timeout=30):
        c = self.server.login(user)
        try:
            return c.ioctl2(SMCTL, args, olen=olen, timeout=timeout)
        finally:
            c.close()

    def check(self, r, errno, errno_str, data):
        self.assertEqual((r.errno, r.errno_str, r["data"]), (errno, errno_str, data), r.fields)

    def test_arguments_and_rights(self):
        spot = tempfile.mkdtemp(prefix="kxsd_smart_spot_")
        self.addCleanup(shutil.rmtree, spot, True)
        made = [os.path.join(spot, n) for n in ("a", "b", "c", "d")]
        cases = [
            ("plain", "-a /dev/sda", -10, BY_CONFIG_SMART, b""),
            ("lister", "-a /dev/sda; reboot", 0, "", b"[-a][/dev/sda][reboot]\0"),
            ("shelly", "-H -i /dev/sdb & | x\r\ny", 0, "", b"[-H][-i][/dev/sdb][xy]\0"),
            ("lister", "$(touch %s) `touch %s` > %s" % tuple(made[:3]), 0, "",
             b"[$(touch][%s)][`touch][%s`][>][%s]\0" % tuple(m.encode() for m in made[:3])),
            ("lister", "-i 'two words' \"%s\"" % made[3], 0, "", b"[-i][two words][%s]\0" % made[3].encode()),
            ("lister", "-dsat -a /dev/sda", 0, "", b"[-dsat][-a][/dev/sda]\0"),
            ("lister", "--scan", 0, "", b"[--scan]\0"),
            ("lister", "-s on /dev/sda", -113, BY_CONFIG, b""),
            ("lister", "-a -t short /dev/sda", -113, BY_CONFIG, b""),
            ("lister", "-aX /dev/sda", -113, BY_CONFIG, b""),
            ("shelly", "--smart=on -j -a /dev/sda", -113, BY_CONFIG, b""),
            ("writer", "-t short /dev/sda", 0, "", b"[-t][short][/dev/sda]\0"),
            ("writer", "--smart=on -j -a /dev/sda", 0, "", b"[--smart=on][-j][-a][/dev/sda]\0"),
            ("writer", "-t force -t long -X /dev/sda", 0, "", b"[-t][force][-t][long][-X][/dev/sda]\0"),
            ("lister", "--json=c -iHcA --device=sat /dev/sda", 0, "", b"[--json=c][-iHcA][--device=sat][/dev/sda]\0"),
            ("lister", "-V", 0, "", b"[-V]\0"),
            ("lister", "-- -B /dev/sda", 0, "", b"[--][-B][/dev/sda]\0"),  # after "--": devices
            ("lister", "x" * 5000, 0, "", b"\0"),  # too long: no arguments
            # Only those options pass, whatever the rights: -B would have
            # smartctl parse any file, -l and --set also change the drive.
            ("lister", "-B /etc/shadow -a /dev/sda", -2, NOT_ALLOWED % ("option", "-B"), b""),
            ("shelly", "-aB /etc/shadow /dev/sda", -2, NOT_ALLOWED % ("option", "-B"), b""),
            ("writer", "--drivedb=/etc/shadow /dev/sda", -2, NOT_ALLOWED % ("option", "--drivedb=/etc/shadow"), b""),
            ("writer", "-d sat -B/etc/shadow", -2, NOT_ALLOWED % ("option", "-B"), b""),
            ("lister", "-l scttempint,1 /dev/sda", -2, NOT_ALLOWED % ("option", "-l"), b""),
            ("lister", "-x /dev/sda", -2, NOT_ALLOWED % ("option", "-x"), b""),
            ("shelly", "--te=short /dev/sda", -2, NOT_ALLOWED % ("option", "--te=short"), b""),
            ("writer", "-o on -S on /dev/sda", -2, NOT_ALLOWED % ("option", "-o"), b""),
            ("writer", "--set=standby,now /dev/sda", -2, NOT_ALLOWED % ("option", "--set=standby,now"), b""),
            ("writer", "-s wcache,on /dev/sda", -2, NOT_ALLOWED % ("value", "-s wcache,on"), b""),
            ("lister", "--scan=x", -2, NOT_ALLOWED % ("option", "--scan=x"), b""),
            ("lister", "-a -d", -2, NOT_ALLOWED % ("value", "-d "), b""),
        ]
        runs = os.path.join(self.bindir, "smartctl.runs")
        for user, args, errno, errno_str, data in cases:
            with self.subTest(user=user, args=args[:40]):
                before = os.path.getsize(runs) if os.path.exists(runs) else 0
                self.check(self.query(user, args), errno, errno_str, data)
                after = os.path.getsize(runs) if os.path.exists(runs) else 0
                self.assertEqual(after > before, errno == 0, "smartctl ran" if after > before else "did not run")
        self.assertEqual([m for m in made if os.path.exists(m)], [])

    def test_output_sizes(self):
        self.check(self.query("lister", "-a", olen=0), -2, INVALID, b"")
        self.check(self.query("lister", "-a", olen=5), 0, "", b"[-a]\0")
        # Output that does not fit (with its NUL) is dropped whole; the run
        # still succeeded.
        self.check(self.query("lister", "-a", olen=4), 0, "", b"\0")


class ConfinedSmartTest(unittest.TestCase):
    """A user with path rules names in a SMART query only block devices its
    rules admit, and smartctl gets their real paths; anything else (a file
    of the super-user, a block device in a root-only folder or outside the
    rules, a character device, a folder, a link out of the rules) is refused
    with -10 before smartctl runs. A user without rules names what it
    likes."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs the super-user (device nodes)")
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_smart_confined_"))
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.share, cls.vault = os.path.join(cls.root, "share"), os.path.join(cls.root, "vault")
        os.mkdir(cls.share)
        os.mkdir(cls.vault, 0o700)
        for folder in (cls.share, cls.vault):
            os.mknod(os.path.join(folder, "disk"), stat.S_IFBLK | 0o600, os.makedev(7, 0))
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("root's notes\n")
        os.mknod(os.path.join(cls.share, "null"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
        os.symlink("disk", os.path.join(cls.share, "disklink"))
        os.symlink("/etc/shadow", os.path.join(cls.share, "shadow"))
        os.symlink(os.path.join(cls.vault, "disk"), os.path.join(cls.share, "vaultdisk"))
        users = dict(USERS)
        users["carol"] = {"passwd": "pw", "lsblk_enable": 1, "path_allow_rule": cls.share + "/"}
        users["dave"] = {"passwd": "pw", "lsblk_enable": 1, "write_enable": 1, "path_allow_rule": cls.share + "/"}
        cls.server, cls.bindir = server_beside(cls.addClassCleanup, ECHO, users=users)

    def test_device_words(self):
        share, vault = self.share, self.vault
        disk = "%s/disk" % share
        not_allowed = lambda word: "smartctl device [%s] is not allowed" % word
        cases = [
            # (user, arguments, errno, errno_str, what smartctl prints; a
            # refused device answers the empty text)
            ("carol", "-a " + disk, 0, "", b"[-a][%s]\0" % disk.encode()),
            ("carol", "-i %s/disklink" % share, 0, "", b"[-i][%s]\0" % disk.encode()),
            ("carol", "-d sat -H -- %s/./disk" % share, 0, "", b"[-d][sat][-H][--][%s]\0" % disk.encode()),
            ("carol", "--scan", 0, "", b"[--scan]\0"),
            ("dave", "-t short " + disk, 0, "", b"[-t][short][%s]\0" % disk.encode()),
            ("carol", "-a /etc/shadow", -10, BY_RULE, b"\0"),
            ("carol", "-a %s/shadow" % share, -10, BY_RULE, b"\0"),
            ("carol", "-i %s/notes.txt" % vault, -10, BY_RULE, b"\0"),
            ("carol", "-i %s/disk" % vault, -10, BY_RULE, b"\0"),
            ("carol", "-i %s/vaultdisk" % share, -10, BY_RULE, b"\0"),
            ("carol", "-a /dev/vda", -10, BY_RULE, b"\0"),
            ("carol", "-a /dev/loop0", -10, BY_RULE, b"\0"),
            ("dave", "-t long /dev/vda", -10, BY_RULE, b"\0"),
            ("carol", "-a -- /etc/shadow", -10, BY_RULE, b"\0"),
            ("carol", "-a %s /etc/shadow" % disk, -10, BY_RULE, b"\0"),
            ("carol", "-a %s/notes.txt" % share, -10, not_allowed("%s/notes.txt" % share), b"\0"),
            ("carol", "-a %s/null" % share, -10, not_allowed("%s/null" % share), b"\0"),
            ("carol", "-a " + share, -10, not_allowed(share), b"\0"),
            ("carol", "-a %s/missing" % share, -10, not_allowed("%s/missing" % share), b"\0"),
            ("carol", "-a disk", -10, BY_RULE, b"\0"),  # beside the server program
            # The options are judged first, whatever the devices.
            ("carol", "-B /etc/shadow " + disk, -2, NOT_ALLOWED % ("option", "-B"), b""),
            # A user without rules: its words as it gave them.
            ("lister", "-a %s/notes.txt" % vault, 0, "", b"[-a][%s/notes.txt]\0" % vault.encode()),
        ]
        runs = os.path.join(self.bindir, "smartctl.runs")
        for user, args, errno, errno_str, data in cases:
            with self.subTest(user=user, args=args):
                before = os.path.getsize(runs) if os.path.exists(runs) else 0
                c = self.server.login(user)
                try:
                    r = c.ioctl2(SMCTL, args, olen=4096, timeout=30)
                finally:
                    c.close()
                self.assertEqual((r.errno, r.errno_str, r["data"]), (errno, errno_str, data), r.fields)
                after = os.path.getsize(runs) if os.path.exists(runs) else 0
                self.assertEqual(after > before, errno == 0, "smartctl ran" if after > before else "did not run")


class FailingSmartctlTest(unittest.TestCase):
    def test_failures(self):
        server, bindir = server_beside(self.addCleanup, ECHO)
        c = server.login("lister")
        self.addCleanup(c.close)
        fake = os.path.join(bindir, "smartctl")
        write_script(fake, "#!/bin/sh\necho boom >&2\nexit 3\n")
        r = c.ioctl2(SMCTL, "-a", olen=64)
        self.assertEqual((r.errno, r.errno_str, r["data"]), (-1, "smartctl exit=3 boom", b"\0"))
        # A run past 8 s is killed; what it printed before still answers.
        write_script(fake, "#!/bin/sh\nprintf early\nexec sleep 60\n")
        start = time.monotonic()
        r = c.ioctl2(SMCTL, "-a", olen=64, timeout=30)
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual((r.errno, r["data"]), (0, b"early\0"))
        write_script(fake, "#!/bin/sh\nexec sleep 60\n")
        r = c.ioctl2(SMCTL, "-a", olen=64, timeout=30)
        self.assertEqual((r.errno, r.errno_str, r["data"]), (-40, "Timeout.", b"\0"))

    def test_missing_program(self):
        server, _ = server_beside(self.addCleanup, None, path=os.path.join(tempfile.gettempdir(), "kxsd_no_such_dir"))
        c = server.login("lister")
        self.addCleanup(c.close)
        r = c.ioctl2(SMCTL, "-a", olen=64)
        self.assertEqual((r.errno, r.errno_str, r["data"]),
                         (-102, "smartctl: %s" % os.strerror(2), b"\0"))


class RealSmartctlTest(unittest.TestCase):
    """The real program along the PATH (nothing beside the server copy)."""

    @classmethod
    def setUpClass(cls):
        cls.program = shutil.which("smartctl") or shutil.which("smartctl", path="/usr/sbin:/sbin")
        if not cls.program:
            raise unittest.SkipTest("smartctl is not installed")

    def setUp(self):
        path = os.path.dirname(self.program) + ":" + os.environ.get("PATH", "")
        self.server, _ = server_beside(self.addCleanup, None, path=path)
        self.c = self.server.login("lister")
        self.addCleanup(self.c.close)

    def direct(self, *args):
        return subprocess.run([self.program, *args], capture_output=True).stdout

    def test_version(self):
        r = self.c.ioctl2(SMCTL, "--version", olen=1 << 16)
        self.assertEqual(r.errno, 0, r.fields)
        self.assertEqual(r["data"].rstrip(b"\0"), self.direct("--version"))

    def test_device(self):
        devices = [line.split()[0].decode() for line in self.direct("--scan").splitlines() if line.strip()]
        if not devices:
            self.skipTest("no SMART device")
        r = self.c.ioctl2(SMCTL, "-i " + devices[0], olen=1 << 16)
        self.assertEqual(r.errno, 0, r.fields)
        self.assertIn(b"smartctl", r["data"])


if __name__ == "__main__":
    unittest.main()
