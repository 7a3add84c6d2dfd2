"""Devices opened through the daemon (KXSD) by users confined by path rules,
driven by the tests' own client: whatever name form a device text takes
(schemes, backslashes, blanks, quotes, saved sessions) and at whatever depth
it is opened (a ".kxi" description's underlying device, a RAID set's
members, a partition look-up), a confined user reaches local files inside
the rules only: remote disks (kxp, kxps, nbd), URLs (http, ftp, sftp),
network storage through qemu-nbd (ssh) and memory disks are refused with -10
before anything is connected or allocated. A web server on loopback counts
the requests it gets (none may arrive), a file outside the rules holds a
sentinel that no reply may carry and that must stay as it is, and users
without rules keep every back end."""

import ctypes
import hashlib
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from kxclient import BDEV, CREAT, IOCTL_CHDIR, NAME_NO_FMT, RO, RW
from test_kxsd import HOST, free_port, session, users_daemon

BY_RULE = "Permission denied (blocked by rule)"
SENTINEL = b"sentinel outside the rules\n"
PAGE = b"internal page of the loopback web server\n"


def landlock_abi():
    """The kernel's Landlock ABI version, 0 without Landlock (qemu's children
    of a confined open need it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    v = libc.syscall(444, None, 0, 1)  # landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION)
    return v if v > 0 else 0


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Web(http.server.ThreadingHTTPServer):
    """A loopback web server that serves PAGE for every path and counts
    the requests it gets."""

    daemon_threads = True

    def __init__(self):
        self.requests = []
        web = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, body):
                web.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                if body:
                    self.wfile.write(PAGE)

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

            def log_message(self, *args):
                pass

        super().__init__((HOST, 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class ConfineDevicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_confine_dev_"))
        cls.data = os.path.join(cls.root, "data")
        cls.outside = os.path.join(cls.root, "outside")
        cls.cache = os.path.join(cls.data, "cache")
        os.makedirs(cls.cache)
        os.makedirs(cls.outside)
        cls.secret = os.path.join(cls.outside, "secret")
        with open(cls.secret, "wb") as f:
            f.write(SENTINEL * 64)
        cls.secret_sha = digest(cls.secret)
        cls.image = os.path.join(cls.data, "inside.img")
        with open(cls.image, "wb") as f:
            f.write(b"i" * (1 << 20))
        cls.web = Web()
        cls.port = free_port()
        users = os.path.join(cls.root, "users.ini")
        with open(users, "w") as f:
            f.write("[writer]\npasswd=pw\nwrite_enable=1\npath_allow_rule=%s/\n" % cls.data)
            f.write("[reader]\npasswd=pw\npath_allow_rule=%s/\n" % cls.data)
            f.write("[alice]\npasswd=pw\nwrite_enable=1\n")
        # A saved session of the daemon's client configuration: the daemon
        # itself, logged in as the unconfined user.
        with open(os.path.join(cls.root, "kx_client.ini"), "w") as f:
            f.write("[session/self]\nprot=kxp\nip=127.0.0.1\nport=%d\nuser=alice\npwd=pw\n" % cls.port)
        env = {"KX_CACHE": cls.cache, "KX_ENV_CONF_DIR": cls.root}
        cls.daemon = users_daemon(cls.root, cls.port, users, env=env)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()  # fails on a sanitizer's report in its log
        finally:
            cls.web.shutdown()
            cls.web.server_close()
            shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.web.requests.clear()

    def tearDown(self):
        self.assertEqual(digest(self.secret), self.secret_sha, "the file outside the rules changed")

    def login(self, user):
        return session(self, self.port, user)

    def put(self, c, name, text):
        """Writes a file inside the rules through the daemon."""
        path = os.path.join(self.data, name)
        fd = c.open(path, RW | CREAT)["fd"]
        self.assertNotEqual(fd, 0)
        self.assertEqual(c.ftruncate(fd, 0).errno, 0)
        self.assertEqual(c.write(fd, text.encode(), offset=0).errno, 0)
        self.assertEqual(c.close_fd(fd).errno, 0)
        return path

    def refused(self, c, path, mode):
        """Refused by the rules (a set names the member that met them; a
        write cache in memory is said to be for users without rules)."""
        r = c.open(path, mode)
        said = r.errno_str.endswith(BY_RULE) or r.errno_str.startswith(BY_RULE + ": a write cache in memory")
        self.assertEqual((r.errno, said, r["fd"]), (-10, True, 0), r.fields)

    def remote_secret(self, user="alice"):
        return "kxp://%s:pw@127.0.0.1:%d%s" % (user, self.port, self.secret)

    def test_nested_opens_are_judged_by_their_driver(self):
        # A writer makes descriptions inside its rules whose devices lie
        # behind the network, the daemon itself or its memory; none opens,
        # for reading or writing, and nothing is asked of the web server.
        c = self.login("writer")
        web = "http://127.0.0.1:%d/internal" % self.web.port
        raws = {
            "web": web,
            "web_bs": web.replace("/", "\\"),
            "kxp": self.remote_secret(),
            "kxps": self.remote_secret().replace("kxp:", "kxps:", 1),
            "ftp": "ftp://127.0.0.1:%d/x" % self.web.port,
            "sftp": "sftp://127.0.0.1:%d/x" % self.web.port,
            "nbd": "nbd://127.0.0.1:%d/x" % self.web.port,
            "ssh": "ssh://127.0.0.1:%d/x.qcow2" % self.web.port,
            "umem": "dev://umem_disk?size=90",
            "part": web + "?vol_idx=1",
        }
        paths = []
        for name, raw in raws.items():
            paths.append(self.put(c, name + ".kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=%s\n"
                                                    "cache_file=%s.cache\n" % (raw, name)))
        paths.append(self.put(c, "set.kxi", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n"
                                            "0=%s\n1=%s\n" % (self.image, web)))
        paths.append(self.image + "?wcache=memory")
        for path in paths:
            for mode in (RO | BDEV, RW | BDEV):
                with self.subTest(path=os.path.basename(path), mode=mode):
                    self.refused(c, path, mode)
        self.assertEqual(self.web.requests, [])
        # The same descriptions over a device inside the rules open.
        inside = self.put(c, "inside.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=inside.img\n"
                                           "cache_file=inside.cache\n")
        fd = c.open(inside, RW | BDEV)["fd"]
        self.assertNotEqual(fd, 0)
        self.assertEqual(c.read(fd, 512, offset=0)[1], b"i" * 512)
        c.close_fd(fd)

    def test_name_forms_are_judged_in_their_final_form(self):
        # A reader in its own directory: backslashes, a leading blank,
        # quotes, capitals and a saved session all lead to the daemon
        # itself or the web server, and are refused as such.
        c = self.login("reader")
        self.assertEqual(c.ioctl(IOCTL_CHDIR, self.data).errno, 0)
        remote = self.remote_secret()
        texts = [
            remote,
            remote.replace("/", "\\"),
            " " + remote,
            '"%s"' % remote,
            '"%s"' % remote.replace("/", "\\"),
            remote.replace("kxp:", "kxps:", 1),
            "http:\\\\127.0.0.1:%d\\internal" % self.web.port,
            "HTTP://127.0.0.1:%d/internal" % self.web.port,
            " http://127.0.0.1:%d/internal?wcache=memory" % self.web.port,
            "ftp:\\\\127.0.0.1:%d\\x" % self.web.port,
            "nbd:\\\\127.0.0.1:%d\\x" % self.web.port,
            "ssh:\\\\127.0.0.1:%d\\x.qcow2" % self.web.port,
            "///self" + self.secret,
            " ///self" + self.secret,
            "///self" + self.image,
        ]
        for text in texts:
            with self.subTest(text=text):
                self.refused(c, text, RO | BDEV | NAME_NO_FMT)
        self.assertEqual(self.web.requests, [])
        # Local files inside the rules open in every form.
        for text in (self.image, "inside.img", '"%s"' % self.image.replace("/", "\\"), "file://" + self.image):
            with self.subTest(text=text):
                r = c.open(text, RO | BDEV | NAME_NO_FMT)
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.read(r["fd"], 4, offset=0)[1], b"iiii")
                c.close_fd(r["fd"])
        # A user without rules still reaches the daemon through a URL.
        a = self.login("alice")
        r = a.open(remote, RO | BDEV | NAME_NO_FMT)
        self.assertEqual(r.errno, 0, r.fields)
        self.assertEqual(a.read(r["fd"], len(SENTINEL), offset=0)[1], SENTINEL)
        a.close_fd(r["fd"])

    def test_memory_disks_are_refused_and_the_size_only_disk_opens(self):
        c = self.login("reader")
        for text in ("dev://umem_disk?size=90", "dev://umem_disk/?size=64M", " DEV:\\\\umem_disk?size=90",
                     "net://umem_disk/?size=90", self.image + "?wcache=memory&wcache_read=1"):
            with self.subTest(text=text):
                self.refused(c, text, RO | BDEV | NAME_NO_FMT)
        # kmem stores nothing: a size, and one sector of zeros.
        r = c.open("net://kmem_disk/?size=50", RO | BDEV | NAME_NO_FMT)
        self.assertEqual(r.errno, 0, r.fields)
        c.close_fd(r["fd"])
        a = self.login("alice")
        r = a.open("dev://umem_disk/?size=1M", RW | BDEV | NAME_NO_FMT)
        self.assertEqual(r.errno, 0, r.fields)
        a.close_fd(r["fd"])

    def test_qemu_images_reach_only_judged_files(self):
        # An image inside the rules is served by qemu-nbd; one whose
        # backing file or data file lies outside is refused.
        if not shutil.which("qemu-img"):
            self.skipTest("qemu-img is not installed")
        if not landlock_abi():
            self.skipTest("Landlock is not available here: such opens are refused")

        def qemu_img(*args):
            subprocess.run(["qemu-img", *args], check=True, capture_output=True)

        inside = os.path.join(self.data, "ok.qcow2")
        qemu_img("create", "-q", "-f", "qcow2", inside, "1M")
        subprocess.run(["qemu-io", "-f", "qcow2", "-c", "write -q -P 0x5a 0 4k", inside], check=True,
                       capture_output=True)
        over = os.path.join(self.data, "over.qcow2")
        qemu_img("create", "-q", "-f", "qcow2", "-b", self.secret, "-F", "raw", over)
        base = os.path.join(self.data, "base.raw")
        shutil.copy(self.image, base)
        good = os.path.join(self.data, "good.qcow2")
        qemu_img("create", "-q", "-f", "qcow2", "-b", "base.raw", "-F", "raw", good)
        ext = os.path.join(self.data, "ext.qcow2")
        qemu_img("create", "-q", "-f", "qcow2", "-o", "data_file=" + self.secret + ".data", ext, "1M")
        c = self.login("reader")
        for path in (over, ext):
            with self.subTest(path=path):
                r = c.open(path, RO | BDEV)
                self.assertEqual((r.errno, r["fd"]), (-10, 0), r.fields)
        for path, first in ((inside, b"\x5a" * 4), (good, b"iiii")):
            with self.subTest(path=path):
                r = c.open(path, RO | BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.read(r["fd"], 4, offset=0)[1], first)
                c.close_fd(r["fd"])


if __name__ == "__main__":
    unittest.main()
