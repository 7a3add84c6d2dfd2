"""Open and close of files and devices under rights and path rules, driven
by the tests' own protocol client. The path rules are judged against
os.path.realpath on a temporary tree with links out of it, "..", a
dangling link and names that differ only in case."""

import fnmatch
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest

import kxblob
import kxclient
import kxzimg
from kxblob import INT32, STRING
from kxclient import (ARGS, BDEV, CREAT, CREATE_ALWAYS, GENERIC_READ, GENERIC_WRITE, NAME_NO_FMT, O_CREAT, O_EXCL,
                      O_RDONLY, O_WRONLY, OPEN_ALWAYS, OPEN_EXISTING, RO, RW)
from kxpeer import Peer
from kxserver import HOST, MANY_LOCKS_ENV, NOBODY, TestServer, can_switch_user, children_named, levels_of

ENOENT = os.strerror(2)
BY_RULE = "Permission denied (blocked by rule)"
BY_CONFIG = "Permission denied (blocked by config): write_enable=1 is not set for this user"
READ_ONLY = "kxsd config is in read-only mode"


def make_tree():
    """The tree the rules speak of; its real path (the rules name real paths)."""
    root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_open_"))
    for d in ("data", "database", "outside"):
        os.mkdir(os.path.join(root, d))
    for name in ("data/a.txt", "data/secret.KEY", "database/x", "image.bin"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"\0" * 4096)
    os.symlink("/etc/hostname", os.path.join(root, "data/link_etc"))
    os.symlink(os.path.join(root, "outside/new.txt"), os.path.join(root, "data/dangling"))
    os.symlink("..", os.path.join(root, "data/up"))
    return root


class OpenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = make_tree()
        cls.log_path = os.path.join(cls.root, "server.log")
        users = {
            "alice": {"passwd": "pw", "write_enable": 1},
            "carol": {"passwd": "pw"},
            "ruled": {"passwd": "pw", "write_enable": 1, "path_allow_rule": cls.root + "/data/",
                      "path_deny_rule": "*.key"},
            "every": {"passwd": "pw", "path_allow_rule": "/"},
            "srv": {"passwd": "pw", "path_allow_rule": "/srv/*"},
            "remote": {"passwd": "Rem0tePw9"},  # the login of remote-disk URLs (wrong ones lock only it out)
        }
        # Saved sessions of the server's client configuration: this machine
        # and another server (whose port nothing listens on).
        with open(os.path.join(cls.root, "kx_client.ini"), "w") as f:
            f.write("[session/localhost]\nprot=loc\n[session/here]\nprot=loc\n"
                    "[session/remote]\nprot=kxp\nip=127.0.0.1\nport=1\nuser=u\npwd=SavedPw\n")
        cls.server = TestServer("-p", 1, "-o", cls.log_path, users=users, env={"KX_ENV_CONF_DIR": cls.root})

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def path(self, rel):
        return os.path.join(self.root, rel)

    def check(self, r, errno, text):
        self.assertEqual(r.names(), ["errno", "errno_str", "fd"])
        self.assertEqual((r.errno, r.errno_str), (errno, text))
        fd = r["fd"]
        if errno:
            self.assertEqual(fd, 0)
        else:
            self.assertNotEqual(fd, 0)
            self.assertEqual(fd >> 32, 0)
        return fd

    def test_open_commands(self):
        new = self.path("outside/created_by_carol")
        # (user, request, errno, errno_str)
        cases = [
            ("alice", lambda c: c.open(self.path("data/a.txt"), RO), 0, ""),
            ("alice", lambda c: c.open(self.path("data/none"), RO), -102, ENOENT),
            ("alice", lambda c: c.open(self.path("outside/made"), RW | CREAT), 0, ""),
            ("carol", lambda c: c.open(new, RW | CREAT), -113, BY_CONFIG),
            ("carol", lambda c: c.open(self.path("data/a.txt"), RO), 0, ""),
            ("alice", lambda c: c.open("x?type=app_log", ARGS | RO), 0, ""),
            ("alice", lambda c: c.open("x?type=other", ARGS | RO), -78, "Generic not found error."),
            ("alice", lambda c: c.open("mem://0x1000_16", RO | NAME_NO_FMT), -10, "Permission denied."),
            ("alice", lambda c: c.open(self.path("image.bin"), RO | BDEV), 0, ""),
            ("carol", lambda c: c.open2(self.path("data/a.txt"), O_RDONLY), 0, ""),
            ("carol", lambda c: c.open2(new, O_CREAT | O_EXCL | O_RDONLY), -113, BY_CONFIG),
            ("carol", lambda c: c.wopen(self.path("data/a.txt"), GENERIC_READ, OPEN_EXISTING), 0, ""),
            ("carol", lambda c: c.wopen(new, GENERIC_READ, OPEN_ALWAYS), -113, BY_CONFIG),
            ("alice", lambda c: c.wopen(self.path("outside/w"), GENERIC_WRITE, CREATE_ALWAYS), 0, ""),
            ("ruled", lambda c: c.open(self.path("data/a.txt"), RO | BDEV), 0, ""),
            ("ruled", lambda c: c.open("kxp://127.0.0.1:1" + self.path("data/a.txt"), RO | BDEV | NAME_NO_FMT), -10,
             BY_RULE),
            ("ruled", lambda c: c.open("x?type=app_log", ARGS | RO), -10, BY_RULE),
            # A directory is no device; a device is made only in a directory
            # that exists, as open2 makes a file.
            ("alice", lambda c: c.open(self.path("data"), RO | BDEV), -127, os.strerror(21)),
            ("alice", lambda c: c.open(self.path("nodir/dev.img"), RW | CREAT | BDEV), -102, ENOENT),
            ("alice", lambda c: c.open2(self.path("nodir/file"), O_CREAT | O_WRONLY), -102, ENOENT),
        ]
        for i, (user, request, errno, text) in enumerate(cases):
            with self.subTest(case=i, user=user):
                with self.server.login(user) as c:
                    fd = self.check(request(c), errno, text)
                    if fd:
                        self.assertEqual((c.close_fd(fd).errno, c.close_fd(fd).errno), (0, -4))
        self.assertFalse(os.path.exists(new))
        self.assertFalse(os.path.exists(self.path("nodir")))
        self.assertTrue(os.path.exists(self.path("outside/made")))

    def test_traces_show_urls_without_their_passwords(self):
        url = "kxp://someone:hunter2secret@127.0.0.1:1/disk?connect_timeout=1"
        with self.server.login("alice") as c:
            fd = c.open(url, RO | BDEV | NAME_NO_FMT)["fd"]
            if fd:
                c.close_fd(fd)
        def logs():
            with open(self.log_path, errors="replace") as f:
                return f.read() + self.server.log()

        self.assertTrue(kxclient.wait_until(lambda: "127.0.0.1:1/disk" in logs(), 10), "the open is traced")
        self.assertNotIn("hunter2secret", logs())

    def test_remote_disk_urls_reach_the_remote_driver_and_keep_their_passwords(self):
        # A remote disk URL in any form a client writes it (backslashes,
        # quotes, blanks, a query), opened without NAME_NO_FMT, reaches the
        # remote-disk driver: a disk there opens, a missing image is the
        # remote server's refusal, a wrong password its login refusal (named
        # as that server's, not this one's). A text that only looks like one
        # (the "//" squeezed) names a local image whose adapter's refusal
        # shows it masked. No reply and no log line holds the password.
        secret, wrong = "Rem0tePw9", "Wr0ngSecretPw"
        disk = self.path("outside/remote.img")
        with open(disk, "wb") as f:
            f.write(b"R" * 4096)
        missing = self.path("outside/missing.E01")
        at = "@127.0.0.1:%d" % self.server.port
        forms = [lambda login, p: "kxp://" + login + at + p,
                 lambda login, p: "kxp:\\\\" + login + at + p.replace("/", "\\"),
                 lambda login, p: '"kxp://' + login + at + p + '"',
                 lambda login, p: " kxp://" + login + at + p + "?connect_timeout=5 "]
        kinds = [("remote:" + secret, disk, 0, ""),
                 ("remote:" + secret, missing, -1, missing + ": No such file or directory"),
                 ("remote:" + wrong, disk, -10, "kxp server 127.0.0.1 port %d refused the login of user [remote]: "
                                                "Wrong user or password" % self.server.port)]
        cases = [("alice", form(login, p), errno, text) for form in forms for login, p, errno, text in kinds]
        cases += [("alice", "kxp:/remote:%s@127.0.0.1:1/x.E01" % wrong, -1,
                   "kxp:/remote@127.0.0.1:1/x.E01: No such file or directory"),
                  ("ruled", "kxp:/remote:%s@127.0.0.1:1/x.vhd" % wrong, None, None)]
        for user, url, errno, text in cases:
            with self.subTest(user=user, url=url), self.server.login(user) as c:
                r = c.open(url, RO | BDEV)
                self.assertNotIn(secret, r.errno_str)
                self.assertNotIn(wrong, r.errno_str)
                if errno is not None:
                    self.assertEqual((r.errno, r.errno_str), (errno, text))
                if r["fd"]:
                    c.set_codec("none")
                    self.assertEqual(c.read(r["fd"], 4)[1], b"RRRR")
                    self.assertEqual(c.close_fd(r["fd"]).errno, 0)

        def logs():
            with open(self.log_path, errors="replace") as f:
                return f.read() + self.server.log()
        self.assertTrue(kxclient.wait_until(lambda: "x.vhd" in logs(), 10), "the last open is traced")
        for text in (secret, wrong):
            self.assertNotIn(text, logs())

    def test_saved_sessions_are_judged_after_expansion(self):
        # A device named by a saved session: the path it expands to is
        # judged by the user's rules (the local path of a "loc" session; a
        # "kxp" one is a remote disk and refused); its own query may not
        # choose a proxy; the write right is judged before.
        no_proxy = "a saved-session reference may not choose a proxy"
        a_txt = self.path("data/a.txt")
        cases = [
            ("ruled", "///here" + a_txt, RO, 0, ""),
            ("ruled", "///here/etc/hostname", RO, -10, BY_RULE),
            ("srv", "///localhost/etc/hosts", RO, -10, BY_RULE),
            ("ruled", "///here" + self.path("data/up/database/x"), RO, -10, BY_RULE),
            ("ruled", "///here" + self.path("data/secret.KEY"), RO, -10, BY_RULE),
            ("ruled", "///here" + a_txt + "?proxy=corp", RO, -10, no_proxy),
            ("ruled", "///here" + a_txt + "?vol_idx=0&proxy_url=http://h:1", RO, -10, no_proxy),
            ("ruled", "///remote/etc/hostname", RO, -10, BY_RULE),
            ("ruled", "///nope" + a_txt, RO, -1, "'nope' does not exist"),
            ("every", "///here/etc/hostname", RO, 0, ""),
            ("alice", "///here/etc/hostname", RO, 0, ""),
            ("carol", "///here" + a_txt, RW, -113, BY_CONFIG),
        ]
        for user, path, mode, errno, text in cases:
            with self.subTest(user=user, path=path):
                with self.server.login(user) as c:
                    fd = self.check(c.open(path, mode | BDEV), errno, text)
                    if fd:
                        self.assertEqual(c.close_fd(fd).errno, 0)
        # A remote session is a remote disk, which a user with rules never
        # reaches: a path its rules allow is refused all the same, before
        # any connection; a user without rules goes on to the driver.
        with self.server.login("ruled") as c:
            self.check(c.open("///remote" + a_txt, RO | BDEV), -10, BY_RULE)
        with self.server.login("alice") as c:
            self.assertNotEqual(c.open("///remote" + a_txt, RO | BDEV).errno, -10)
        # Once the failed expansion is logged, no log holds the saved password.
        def logs():
            with open(self.log_path, errors="replace") as f:
                return f.read() + self.server.log()
        self.assertTrue(kxclient.wait_until(lambda: "'nope' does not exist" in logs(), 5.0))
        self.assertNotIn("SavedPw", logs())

    def test_close(self):
        with self.server.login() as c:
            fd = self.check(c.open(self.path("data/a.txt"), RO), 0, "")
            for value, errno, text in [(fd, 0, "Success."), (fd, -4, "Invalid handle."), (0, -4, "Invalid handle."),
                                       (fd + 1, -4, "Invalid handle.")]:
                r = c.close_fd(value)
                self.assertEqual((r.names(), r.errno, r.errno_str), (["errno", "errno_str"], errno, text))

    def test_a_fifo_never_holds_the_open(self):
        # Without a writer a read open succeeds at once and reads the end;
        # without a reader a write open is refused; the session goes on.
        fifo = self.path("outside/fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        with self.server.login("alice") as c:
            c.set_codec("none")
            for flag in (O_RDONLY, O_RDONLY | 0x100):
                fd = self.check(c.open2(fifo, flag), 0, "")
                r, data = c.read(fd, 16)
                self.assertEqual((r.errno, data), (0, b""))
                self.assertEqual(c.close_fd(fd).errno, 0)
            self.check(c.open2(fifo, O_WRONLY), -258, os.strerror(6))
            self.check(c.open2(self.path("data/a.txt"), O_RDONLY), 0, "")

    def test_bodies_without_every_field_get_no_reply(self):
        with self.server.login() as c:
            wopen = kxblob.table([("path", STRING, self.path("data/a.txt")), ("desire_access", INT32, GENERIC_READ),
                                  ("share_mode", INT32, 0), ("sec_attrib", STRING, ""), ("creat_disp", INT32, 3),
                                  ("flag_attrib", INT32, 0)])
            for code, body in [("wopen", wopen), ("open", kxblob.table([("path", STRING, "/")])),
                               ("close", kxblob.table([("fd", INT32, 1)]))]:
                c.send(kxclient.frame(kxclient.CODES[code], body))
                self.assertIsNone(c.read_reply(timeout=0.5), code)
            self.assertEqual(c.request("info").errno, 0, "the connection goes on")

    def test_rules_judge_the_real_path(self):
        """Each path is judged on its os.path.realpath; a ".." below a
        component that does not exist is refused. The allow rule admits the
        folder it spells, with case; the deny rule refuses without regard
        to case."""

        data = self.path("data")

        def dotdot_below_missing(p):
            prefix = ""
            for part in p.split("/")[1:]:
                if part == ".." and not os.path.lexists(prefix):
                    return True
                prefix += "/" + part
            return False

        def refused(user, p):
            if user == "every":
                return False
            if dotdot_below_missing(p):
                return True
            real = os.path.realpath(p)
            return fnmatch.fnmatchcase(real.lower(), "*.key") or not (real == data or real.startswith(data + "/"))

        # (user, path below the root or absolute, flags)
        cases = [
            ("ruled", "data/a.txt", RO),
            ("ruled", "database/x", RO),
            ("ruled", "data/../database/x", RO),
            ("ruled", "data/link_etc", RO),
            ("ruled", "DATA/a.txt", RO),
            ("ruled", "data/secret.KEY", RO),
            ("ruled", "data/dangling", RW | CREAT),
            ("ruled", "data/new.txt", RW | CREAT),
            ("ruled", "data/missing/../a.txt", RO),
            ("ruled", "data/up/database/x", RO),
            ("ruled", "data/up/data/a.txt", RO),
            ("every", "/etc/hostname", RO),
            ("every", "data/up/database/x", RO),
        ]
        for user, rel, flags in cases:
            p = rel if rel.startswith("/") else self.path(rel)
            if refused(user, p):
                want = (-10, BY_RULE)
            elif flags & CREAT or os.path.exists(p):
                want = (0, "")
            else:
                want = (-102, ENOENT)
            with self.subTest(user=user, path=rel, want=want), self.server.login(user) as c:
                r = c.open(p, flags)
                self.assertEqual((r.errno, r.errno_str), want)
        self.assertFalse(os.path.exists(self.path("outside/new.txt")), "the dangling link made nothing")
        self.assertTrue(os.path.exists(self.path("data/new.txt")))


class ReadOnlyTest(unittest.TestCase):
    def test_every_write_is_refused_and_reads_go_on(self):
        root = tempfile.mkdtemp(prefix="kxsd_ro_")
        target = os.path.join(root, "f")
        with open(target, "w") as f:
            f.write("x")
        server = TestServer("-p", 1, kxsd={"readonly": 1})
        try:
            for user, passwd in [("alice", "pw"), ("admin", "adminpw")]:
                with self.subTest(user=user), server.login(user, passwd=passwd) as c:
                    new = os.path.join(root, "new")
                    for r in (c.open(new, RW | CREAT), c.open2(new, O_CREAT | O_EXCL | O_RDONLY),
                              c.wopen(new, GENERIC_READ, OPEN_ALWAYS), c.open(target, RW)):
                        self.assertEqual((r.errno, r.errno_str, r["fd"]), (-113, READ_ONLY, 0))
                    self.assertFalse(os.path.exists(new))
                    self.assertEqual(c.wopen(target, GENERIC_READ, OPEN_EXISTING).errno, 0)
                    self.assertEqual(c.open(target, RO).errno, 0)
                    info = c.request("info")["info"]
                    self.assertIn("readonly=[1]\n", info)
        finally:
            self.assertEqual(server.close(), 0)
            shutil.rmtree(root, ignore_errors=True)


@unittest.skipUnless(can_switch_user() and shutil.which("prlimit"), "needs root, setpriv and prlimit")
class HandleLimitTest(unittest.TestCase):
    """A confined user's sessions, connected from another local account
    (uid 65534: not the administrator's), open handles until refused: at
    the session's cap, at its user's cap over its sessions, or (the caps
    off, the daemon at 256 descriptors) before the descriptors kept for
    logins; root then logs in over kxp at 127.0.0.1 and ::1 and opens."""

    def test_no_session_holds_the_daemons_descriptors(self):
        root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_handles_"))
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        path = os.path.join(root, "f")
        with open(path, "wb") as f:
            f.write(b"x" * 512)
        users = {"alice": {"passwd": "pw", "path_allow_rule": root + "/"}, "bob": {"passwd": "pw"}}
        too_many = -106
        # (settings, the daemon's descriptor limit, the handles of alice's
        # sessions (None: as many as the descriptors allow) and the text of
        # each refusal; another account's further sessions: None when it
        # cannot connect any more, else the handles bob opens)
        cases = [
            ({"max_session_handles": 40, "max_user_handles": 60}, None,
             [(40, "(max_session_handles=40)"), (20, "(max_user_handles=60)")], 5),
            ({"max_session_handles": 0, "max_user_handles": 0}, 256,
             [(None, "keeps the last 32 for logins")], None),
        ]
        for n, (keys, limit, sessions, bob) in enumerate(cases):
            with self.subTest(keys=keys, limit=limit):
                prefix = ("prlimit", "--nofile=%d:%d" % (limit, limit), "--") if limit else ()
                log_path = os.path.join(root, "server%d.log" % n)
                server = TestServer("-p", 1, "-a", "127.0.0.1;::1", "-o", log_path, kxsd=keys, users=users,
                                    prefix=prefix)
                try:
                    with Peer(NOBODY) as nobody, Peer() as admin:
                        for i, (count, text) in enumerate(sessions):
                            name = "s%d" % i
                            self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                            self.assertEqual(nobody.login(name, "alice", "pw"), 0)
                            opened, code, why = nobody.opens(name, path, RO, 1000)
                            if count is not None:
                                self.assertEqual(opened, count, why)
                            self.assertEqual(code, too_many, why)
                            self.assertIn(text, why)
                            # What a client's request causes is a warning at
                            # most (a user's refusals within a second of the
                            # first are summed, their lines verbose).
                            levels = levels_of(log_path, text)
                            self.assertNotIn("ERROR", levels)
                            if i == 0:
                                self.assertIn("WARN", levels)
                        # Another user's session has a budget of its own, as
                        # long as there are descriptors to spare.
                        got = nobody.open("bob", HOST, server.port)
                        self.assertEqual(got, "refused" if bob is None else "admitted")
                        if bob is not None:
                            self.assertEqual(nobody.login("bob", "bob", "pw"), 0)
                            self.assertEqual(nobody.opens("bob", path, RO, bob), [bob, 0, ""])
                        for host in ("127.0.0.1", "::1"):
                            self.assertEqual(admin.open(host, host, server.port), "admitted", host)
                            self.assertEqual(admin.login(host, "admin", "adminpw"), 0, host)
                            self.assertEqual(admin.opens(host, path, RO, 5), [5, 0, ""], host)
                finally:
                    self.assertEqual(server.close(), 0)


@unittest.skipUnless(can_switch_user() and shutil.which("prlimit"), "needs root, setpriv and prlimit")
class NestedHandleLimitTest(unittest.TestCase):
    """Every file that a device's open opens inside it (a set's members and
    the sets inside it, at any depth) counts as a handle of the session and
    its user and takes the daemon's descriptors: a confined user's tree of
    sets (a jbod of jbod sets of small files) past the session's or user's
    cap, or past the descriptors kept for logins (the daemon at 1024), is
    refused -106 naming the limit, and gives back what its members took (a
    smaller tree opens after it); root logs in and opens while the user
    holds the trees it opened."""

    def tree(self, root, name, sets, leaves):
        """A jbod of `sets` jbod sets of `leaves` files each: its path."""

        def describe(path, entries):
            rows = ["[base]", "type=raid_raw", "[raid_conf]", "type=jbod", "[raid_dlist]"]
            rows += ["%d=%s" % (i, e) for i, e in enumerate(entries)]
            with open(path, "w") as f:
                f.write("\n".join(rows) + "\n")

        inner = []
        for i in range(sets):
            files = []
            for j in range(leaves):
                files.append("%s_%d_%d.img" % (name, i, j))
                with open(os.path.join(root, files[-1]), "wb") as f:
                    f.write(b"\0" * 4096)
            inner.append("%s_%d.kxi" % (name, i))
            describe(os.path.join(root, inner[-1]), files)
        top = os.path.join(root, name + ".kxi")
        describe(top, inner)
        return top

    def test_files_a_tree_of_sets_opens_count_as_its_users(self):
        root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_nested_"))
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        plain = os.path.join(root, "f")
        with open(plain, "wb") as f:
            f.write(b"x" * 512)
        users = {"alice": {"passwd": "pw", "path_allow_rule": root + "/"}}
        mode = RO | BDEV | NAME_NO_FMT
        too_many = -106
        # (settings, the daemon's descriptor limit, the trees (sets, files
        # each) alice's sessions hold, the tree refused and the text of its
        # refusal, a smaller tree that opens after it)
        cases = [
            ({"max_session_handles": 40, "max_user_handles": 0}, None, [], (4, 12), "(max_session_handles=40)",
             (2, 10)),
            ({"max_session_handles": 0, "max_user_handles": 60}, None, [(2, 10)], (4, 12), "(max_user_handles=60)",
             (2, 6)),
            ({"max_session_handles": 0, "max_user_handles": 0}, 1024, [(10, 30)], (10, 18),
             "keeps the last 128 for logins", (2, 4)),
        ]
        for n, (keys, limit, held, refused, text, after) in enumerate(cases):
            with self.subTest(keys=keys, limit=limit):
                prefix = ("prlimit", "--nofile=%d:%d" % (limit, limit), "--") if limit else ()
                server = TestServer("-p", 1, kxsd=keys, users=users, prefix=prefix, env=MANY_LOCKS_ENV)
                try:
                    with Peer(NOBODY) as nobody, Peer() as admin:
                        for i, (sets, leaves) in enumerate(held):
                            name = "h%d" % i
                            self.assertEqual(nobody.open(name, HOST, server.port), "admitted")
                            self.assertEqual(nobody.login(name, "alice", "pw"), 0)
                            tree = self.tree(root, "c%dh%d" % (n, i), sets, leaves)
                            self.assertEqual(nobody.handle(name, tree, mode)[:2], [0, ""])
                        self.assertEqual(nobody.open("s", HOST, server.port), "admitted")
                        self.assertEqual(nobody.login("s", "alice", "pw"), 0)
                        errno, why, _ = nobody.handle("s", self.tree(root, "c%dr" % n, *refused), mode)
                        self.assertEqual(errno, too_many, why)
                        self.assertIn(text, why)
                        self.assertEqual(nobody.handle("s", self.tree(root, "c%da" % n, *after), mode)[:2], [0, ""])
                        # Root logs in and opens, the user's trees open.
                        self.assertEqual(admin.open("root", HOST, server.port), "admitted")
                        self.assertEqual(admin.login("root", "admin", "adminpw"), 0)
                        self.assertEqual(admin.opens("root", plain, RO, 5), [5, 0, ""])
                finally:
                    self.assertEqual(server.close(), 0)


class SegmentHandleLimitTest(unittest.TestCase):
    """The segment files that an image's library keeps open (an Expert
    Witness image of many segments, a split raw image) count as handles of
    the session, as a set's members do: past the session's cap the open is
    refused -106 naming it, and an image of fewer segments opens."""

    def test_every_segment_counts(self):
        if not shutil.which("ewfacquirestream"):
            self.skipTest("ewfacquirestream is not installed")
        root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_segments_"))
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)

        def split_raw(name, count):
            folder = os.path.join(root, name)
            os.mkdir(folder)
            for i in range(count):
                with open(os.path.join(folder, "img.raw.%03d" % i), "wb") as f:
                    f.write(os.urandom(4096))
            return os.path.join(folder, "img.raw.000")

        def ewf(name, mib):
            folder = os.path.join(root, name)
            os.mkdir(folder)
            subprocess.run(["ewfacquirestream", "-S", "1MiB", "-c", "none", "-t", os.path.join(folder, "img"), "-C",
                            "c", "-D", "d", "-e", "e", "-E", "1", "-N", "n", "-q"], input=os.urandom(mib << 20),
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return os.path.join(folder, "img.E01")

        users = {"alice": {"passwd": "pw", "write_enable": 0, "path_allow_rule": root + "/"}}
        server = TestServer("-p", 1, kxsd={"max_session_handles": 20}, users=users)
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        # (image, its open's errno)
        cases = [(split_raw("raw30", 30), -106), (split_raw("raw10", 10), 0), (ewf("ewf30", 30), -106),
                 (ewf("ewf5", 5), 0)]
        with Peer(NOBODY) as nobody:
            self.assertEqual(nobody.open("s", HOST, server.port), "admitted")
            self.assertEqual(nobody.login("s", "alice", "pw"), 0)
            for image, errno in cases:
                with self.subTest(image=image):
                    got, why, fd = nobody.handle("s", image, RO | BDEV | NAME_NO_FMT)
                    self.assertEqual(got, errno, why)
                    if errno:
                        self.assertIn("(max_session_handles=20)", why)
                    else:
                        self.assertEqual(nobody.close_fd("s", fd), [0, "Success."])


class KxzSideFileHandleLimitTest(unittest.TestCase):
    """A read-only device of a kxz image with a side file keeps two
    descriptors for a user with path rules: the image and the side file's
    folder, which the check holds for the side file's name (the library
    reads it by that name as a writer syncs). Both count as the user's
    handles: a confined user reaches max_user_handles at half as many
    opens, and the daemon's descriptors grow by exactly what was counted."""

    def test_the_side_files_folder_counts(self):
        root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_kxzside_"))
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        image = os.path.join(root, "img.kxz")
        kxzimg.write(image, os.urandom(8 << 10), 4096, finish=False)
        self.assertTrue(os.path.exists(image + "_off"))
        limit = 20
        users = {"alice": {"passwd": "pw", "write_enable": 0, "path_allow_rule": root + "/"}}
        server = TestServer("-p", 1, kxsd={"max_session_handles": 0, "max_user_handles": limit}, users=users)
        self.addCleanup(lambda: self.assertEqual(server.close(), 0))
        fds = "/proc/%d/fd" % server.proc.pid
        with Peer(NOBODY) as nobody:
            self.assertEqual(nobody.open("s", HOST, server.port), "admitted")
            self.assertEqual(nobody.login("s", "alice", "pw"), 0)
            before = len(os.listdir(fds))
            opened, code, why = nobody.opens("s", image, RO | BDEV | NAME_NO_FMT, 1000)
            self.assertEqual(code, -106, why)
            self.assertIn("(max_user_handles=%d)" % limit, why)
            self.assertEqual(opened, limit // 2, why)
            self.assertEqual(len(os.listdir(fds)) - before, limit)


def serving_in(directory):
    """The qemu-nbd processes whose command line names directory (or a
    file there)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == "qemu-nbd" and any(directory in w for w in words):
            found.append(int(entry))
    return found


def child_id(pid):
    """The id a child of root runs under: its uid, which is one of the
    children's range (the default here) and the id of no account."""
    with open("/proc/%d/status" % pid) as f:
        uid = int(dict(line.split(":", 1) for line in f.read().splitlines())["Uid"].split()[0])
    assert 2000000000 <= uid <= 2000065535, uid
    try:
        pwd.getpwuid(uid)
    except KeyError:
        return uid
    raise AssertionError("uid %d is an account's" % uid)


def listening(options, pid):
    """The lines of ss (options such as "-ltnpH") that belong to process pid."""
    out = subprocess.run(["ss", *options.split()], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if "pid=%d," % pid in line]


def handed(pid):
    """What process pid was handed as qemu-nbd's socket: (LISTEN_FDS,
    LISTEN_PID, what its descriptor 3 is)."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    return env.get(b"LISTEN_FDS"), env.get(b"LISTEN_PID"), os.readlink("/proc/%d/fd/3" % pid).split(":")[0]


@unittest.skipUnless(shutil.which("qemu-img") and shutil.which("qemu-nbd") and shutil.which("ss"),
                     "qemu-img, qemu-nbd or ss is not installed")
class QemuChildTest(unittest.TestCase):
    """A qcow2 image opened through the qemu back end: its qemu-nbd child
    serves the socket the server made and handed it (its descriptor 3, as
    systemd's activation hands one over), which has no name, so no other
    process can connect, and is no TCP port; reads and writes go through;
    no folder is left in the server's temporary folder (one of the test's,
    open to all like /tmp); the child goes with the close, with the
    server's stop and with its kill."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_qemu_"))
        cls.tmp = os.path.join(cls.root, "tmp")
        os.mkdir(cls.tmp)
        os.chmod(cls.root, 0o755)
        os.chmod(cls.tmp, 0o1777)
        cls.image = os.path.join(cls.root, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", cls.image, "4M"], check=True)
        subprocess.run(["qemu-io", "-f", "qcow2", "-c", "write -q -P 0xab 0 64k", cls.image], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def socket_dirs(self):
        return sorted(fnmatch.filter(os.listdir(self.tmp), "kxsd-qemu-*"))

    def assert_serves_its_handed_socket(self, kid):
        self.assertEqual(handed(kid), (b"1", str(kid).encode(), "socket"))
        self.assertEqual(listening("-ltnpH", kid), [])
        self.assertEqual(listening("-lunpH", kid), [])
        # The name it was bound at is the server's view of its private
        # folder (its own descriptor's), removed before the child started.
        unix = listening("-lxpH", kid)
        self.assertEqual(len(unix), 1)
        self.assertRegex(unix[0], r" /proc/self/fd/[0-9]+/nbd\.sock ")
        self.assertEqual(self.socket_dirs(), [])

    def test_child_serves_the_server_alone(self):
        server = TestServer("-p", 1, env={"TMPDIR": self.tmp})
        stopped = False
        try:
            c = server.login_packed(self)
            self.addCleanup(c.close)
            fd = c.open(self.image, RW | BDEV)["fd"]
            self.assertNotEqual(fd, 0)
            kids = children_named(server.proc.pid, "qemu-nbd")
            self.assertEqual(len(kids), 1)
            self.assert_serves_its_handed_socket(kids[0])
            if os.geteuid() == 0:
                child_id(kids[0])
            data = bytes(range(256)) * 16
            self.assertEqual(c.write(fd, data, offset=1 << 20)["len"], len(data))
            self.assertEqual(c.fsync(fd).errno, 0)
            r, got = c.read(fd, len(data), offset=1 << 20)
            self.assertEqual((r.errno, got), (0, data))
            r, got = c.read(fd, 4096, offset=0)
            self.assertEqual((r.errno, got), (0, b"\xab" * 4096))
            self.assertEqual(c.close_fd(fd).errno, 0)
            self.assertTrue(kxclient.wait_until(lambda: not children_named(server.proc.pid, "qemu-nbd"), 30))
            raw = os.path.join(self.root, "disk.raw")
            subprocess.run(["qemu-img", "convert", "-O", "raw", self.image, raw], check=True)
            with open(raw, "rb") as f:
                f.seek(1 << 20)
                self.assertEqual(f.read(len(data)), data)
            # Open at the stop: the server's end closes the device.
            self.assertNotEqual(c.open(self.image, RO | BDEV)["fd"], 0)
            kids = children_named(server.proc.pid, "qemu-nbd")
            self.assertEqual(len(kids), 1)
            self.assertEqual(server.stop(), 0)
            stopped = True
            self.assertFalse(os.path.exists("/proc/%d" % kids[0]) and children_named(server.proc.pid, "qemu-nbd"))
        finally:
            status = server.close()
            if stopped:
                self.assertEqual(status, 0)
        self.assertEqual(self.socket_dirs(), [])

    @unittest.skipUnless(os.geteuid() == 0, "the children drop the super-user's powers: needs root")
    def test_a_confined_users_child_runs_without_root_powers(self):
        """For a user with path rules the children that parse the image
        run under an id of their own whoever owns it (one of the children's
        range, the id of no account), with no capability but the one that
        opens what its mode keeps from others (reading it, or writing it
        for a writable open); the image still opens and reads, through the
        socket it was handed."""
        image = os.path.join(self.root, "confined.qcow2")
        server = TestServer("-p", 1, env={"TMPDIR": self.tmp},
                            users={"confined": {"passwd": "pw", "write_enable": 1,
                                                "path_allow_rule": self.root + "/"}})
        try:
            c = server.login_packed(self, user="confined")
            self.addCleanup(c.close)
            # (owner, mode, open, its capabilities: 2 reads what others may
            # not read, 1 writes what they may not write)
            cases = [(0, 0o644, RO, 0), (0, 0o666, RW, 0), (1234, 0o600, RO, 1 << 2), (0, 0o644, RW, 1 << 1),
                     (0, 0o600, RO, 1 << 2)]
            for owner, mode, flags, caps in cases:
                with self.subTest(owner=owner, mode=oct(mode), flags=flags):
                    shutil.copy(self.image, image)
                    os.chown(image, owner, owner)
                    os.chmod(image, mode)
                    r = c.open(image, flags | BDEV)
                    self.assertEqual(r.errno, 0, r.fields)
                    kids = children_named(server.proc.pid, "qemu-nbd")
                    self.assertEqual(len(kids), 1)
                    with open("/proc/%d/status" % kids[0]) as f:
                        status = dict(line.split(":", 1) for line in f.read().splitlines())
                    uid = child_id(kids[0])
                    self.assertEqual(status["Uid"].split(), [str(uid)] * 4)
                    self.assertEqual(status["Gid"].split(), [str(uid)] * 4)
                    self.assertEqual(status["Groups"].split(), [])
                    for cap_set in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                        self.assertEqual(int(status[cap_set], 16), caps, cap_set)
                    self.assertEqual(status["NoNewPrivs"].strip(), "1")
                    got, data = c.read(r["fd"], 4096, offset=0)
                    self.assertEqual((got.errno, data), (0, b"\xab" * 4096))
                    self.assert_serves_its_handed_socket(kids[0])
                    self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                    self.assertTrue(kxclient.wait_until(lambda: not children_named(server.proc.pid, "qemu-nbd"), 30))
        finally:
            self.assertEqual(server.close(), 0)

    def test_no_child_outlives_the_stop(self):
        """An open held just before its qemu-nbd child would start (the
        test server's fault point) until the stop has stopped the sessions
        without it, as a thread the stop did not wait for, then let go while
        the server still runs: no child runs on, and no folder stays."""
        server = TestServer("-p", 1, "-Q", env={"TMPDIR": self.tmp})
        try:
            c = server.login_packed(self)
            self.addCleanup(c.close)

            def open_image():
                try:
                    c.open(self.image, RO | BDEV)
                except (kxclient.Closed, OSError):
                    pass  # the stop closed the connection
            opener = threading.Thread(target=open_image, daemon=True)
            opener.start()
            self.assertTrue(server.wait_log("qemu open held", 10))
            self.assertEqual(server.stop(), 0)
            opener.join(30)
            pid = server.proc.pid
        finally:
            server.close()
        self.assertEqual(self.socket_dirs(), [])
        self.assertTrue(kxclient.wait_until(lambda: not serving_in(self.image), 10), serving_in(self.image))
        self.assertEqual(children_named(pid, "qemu-nbd"), [])

    def test_a_killed_server_leaves_no_child(self):
        """kill -9 of a server with images open (a plain user's and a
        confined user's): their children end with it, as its connections to
        them close, and nothing is left in its temporary folder; a folder
        that a killed server left there while it made a socket (named after
        its run) goes at the next start, never that of a server that runs."""
        users = {"alice": {"passwd": "pw"}, "confined": {"passwd": "pw", "path_allow_rule": self.root + "/"}}
        killed = TestServer("-p", 1, env={"TMPDIR": self.tmp}, users=users)
        try:
            clients = [killed.login_packed(self, user=user) for user in users]
            for c in clients:
                r = c.open(self.image, RO | BDEV)
                self.assertNotEqual(r["fd"], 0, r.fields)
            kids = children_named(killed.proc.pid, "qemu-nbd")
            self.assertEqual(len(kids), 2)
            with open("/proc/%d/stat" % killed.proc.pid) as f:
                start = f.read().rsplit(")", 1)[1].split()[19]
            with open("/proc/sys/kernel/random/boot_id") as f:
                boot = f.read().strip().replace("-", "")[:8]
            left = "kxsd-qemu-%d-%s-%s-Ab1234" % (killed.proc.pid, start, boot)
            os.mkdir(os.path.join(self.tmp, left), 0o700)
            killed.kill()
            for c in clients:
                c.close()
        finally:
            killed.close()
        self.assertTrue(kxclient.wait_until(lambda: not any(os.path.exists("/proc/%d" % k) for k in kids), 60))
        self.assertEqual(self.socket_dirs(), [left])
        running = TestServer("-p", 1, env={"TMPDIR": self.tmp})
        try:
            self.assertEqual(self.socket_dirs(), [])
            self.assertIn("removed [%s]" % os.path.join(self.tmp, left), running.log())
            c = running.login_packed(self)
            self.addCleanup(c.close)
            r = c.open(self.image, RO | BDEV)
            self.assertNotEqual(r["fd"], 0, r.fields)
            another = TestServer("-p", 1, env={"TMPDIR": self.tmp})
            self.assertEqual(another.close(), 0)
            self.assertEqual(len(children_named(running.proc.pid, "qemu-nbd")), 1)
        finally:
            self.assertEqual(running.close(), 0)
        self.assertEqual(self.socket_dirs(), [])


if __name__ == "__main__":
    unittest.main()
