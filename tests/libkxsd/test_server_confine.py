"""A user confined by path rules cannot reach anything outside them by any
name form, link or timing: backslash names taken as they are, a parent
swapped for a link between an open and a later use of the handle (set-stat
at the close, delete-on-close), link targets, name lists, and a tree that
a second thread keeps flipping between a directory and a link out of it
while the client works through it. Every case is judged by os.stat and the
contents of a sentinel tree outside the rules."""

import ctypes
import os
import shutil
import stat
import tempfile
import threading
import unittest

import kxclient
from kxclient import (IOCTL_CREATE_FILE_STAT, IOCTL_FCLOSE_DEL, IOCTL_FSET_FILE_STAT_CLOSE, IOCTL_CHMOD,
                      IOCTL_LINK, IOCTL_RENAME, IOCTL_SYMLINK, IOCTL_TOUCH, IOCTL_REMOVE, IOCTL_UTIME, NAME_NO_FMT,
                      NAME_ZZ_END, RSYNC_INIT, RSYNC_SIG_OPEN, CREAT, RO, RW, escape)
from kxserver import TestServer

BY_RULE = "Permission denied (blocked by rule)"
SECRET = b"outside the rules\n"

_libc = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def exchange(a, b):
    """Swaps two names at once (renameat2 RENAME_EXCHANGE)."""
    if _libc.renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), a)


def set_stat(mode, mtime, uid, gid, type_word=2):
    """A set-stat text: type word, mode, attributes, times, owner."""
    return b"%d\t%x\t80\t%x\t%x\t%x\t%u\t%u" % (type_word, mode, mtime, mtime, mtime, uid, gid)


def snapshot(top):
    """Every entry below top with what a change, a new name or a new link
    to it would show."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            seen[os.path.relpath(p, top)] = (st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_mtime_ns,
                                             st.st_ctime_ns, st.st_ino, data)
    return seen


class ConfinedUser:
    """A server with users confined to root/data, root/outside beside it for
    a sentinel, sessions of those users and fresh directories in data."""

    @classmethod
    def start(cls, prefix, users, *args):
        """users(data) gives the server's users."""
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
        cls.data = os.path.join(cls.root, "data")
        cls.outside = os.path.join(cls.root, "outside")
        os.mkdir(cls.data)
        cls.server = TestServer(*args, users=users(cls.data))

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def login(self, user):
        c = self.server.login(user)
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def fresh_dir(self, name):
        d = os.path.join(self.data, "%s_%s" % (self.id().rsplit(".", 1)[-1], name))
        os.makedirs(d)
        return d


class RightsFileLinesTest(ConfinedUser, unittest.TestCase):
    """Users of a rights file whose lines do not mean what they say (a rule
    line ending in a backslash, a key or section written twice, a line
    without "=", a folder rule with a wildcard or through a link, the main
    user's name) are not loaded: read plainly, each of them reached files
    its lines were written to keep from it (all but frank and admin the
    sentinel outside data). A user written as meant stays confined."""

    @classmethod
    def setUpClass(cls):
        def rights(data):
            root = os.path.dirname(data)
            link = os.path.join(root, "link")
            os.symlink(data, link)
            return ("[carol]\npasswd=pw\npath_deny_rule=%s\\private/\npath_allow_rule=%s/\n\n"
                    "[alice]\npasswd=pw\npath_deny_rule=%s\\private\\\npath_allow_rule=%s/\n\n"
                    "[bob]\npasswd=pw\npath_deny_rule=*.key\npath_deny_rule=%s/private/\n\n"
                    "[dave]\npasswd=pw\npath_deny_rule: *\n\n"
                    "[erin]\npasswd=pw\npath_deny_rule=%s/*/\n\n"
                    "[frank]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule=%s/\n\n"
                    "[gina]\npasswd=pw\npath_allow_rule=%s/\n\n"
                    "[admin]\npasswd=pw\npath_allow_rule=%s/\n\n"
                    "[gina]\npath_allow_rule=/\n"
                    % (data, data, data, data, data, root, root, link, data, data))
        cls.start("kxsd_rights_lines_", rights, "-p", 1)

    def test_users_not_written_as_meant_reach_nothing(self):
        os.makedirs(os.path.join(self.data, "private"), exist_ok=True)
        os.makedirs(self.outside, exist_ok=True)
        for rel, where in (("s.txt", self.data), ("private/p.txt", self.data), ("secret.key", self.outside)):
            with open(os.path.join(where, rel), "wb") as f:
                f.write(SECRET)
        c = self.login("carol")
        self.assertEqual(c.open2(os.path.join(self.data, "s.txt")).errno, 0)
        for path in (os.path.join(self.data, "private", "p.txt"), os.path.join(self.outside, "secret.key")):
            r = c.open2(path)
            self.assertEqual((r.errno, r.errno_str), (-10, BY_RULE), path)
        for user in ("alice", "bob", "dave", "erin", "frank", "gina", "admin"):
            with self.subTest(user=user), self.server.connect() as c:
                r = c.login(user, "pw")
                self.assertEqual(r.errno, 1, r.fields)
                self.assertTrue(self.server.wait_log("user [%s] not loaded" % user), self.server.log()[-4000:])
        with self.server.connect() as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)


class ConfineTest(ConfinedUser, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start("kxsd_confine_", lambda data: {
            "alice": {"passwd": "pw", "write_enable": 1},
            "reader": {"passwd": "pw", "path_allow_rule": data + "/"},
            "writer": {"passwd": "pw", "write_enable": 1, "path_allow_rule": data + "/"},
        }, "-p", 1)

    def setUp(self):
        # A sentinel tree outside the rules, owned by the one who runs the test.
        shutil.rmtree(self.outside, ignore_errors=True)
        os.makedirs(os.path.join(self.outside, "sub"))
        for name in ("secret", "sub/f"):
            with open(os.path.join(self.outside, name), "wb") as f:
                f.write(SECRET)
            os.chmod(os.path.join(self.outside, name), 0o600)
        self.before = snapshot(self.outside)

    def tearDown(self):
        self.assertEqual(snapshot(self.outside), self.before, "the tree outside the rules changed")

    def swap_for_link(self, d):
        """The directory d becomes a link to the sentinel's "sub"; its old
        contents move aside."""
        os.rename(d, d + ".moved")
        os.symlink(os.path.join(self.outside, "sub"), d)

    def test_backslash_names_are_judged_as_they_are_opened(self):
        # The open turns every backslash into a separator: the name is judged
        # in that form, so a "\..\" leads out of the rules and is refused.
        escape_name = self.data + "/.\\..\\outside\\secret"
        made = self.data + "/.\\..\\outside\\made"
        c = self.login("reader")
        r = c.open(escape_name, RO | NAME_NO_FMT)
        self.assertEqual((r.errno, r.errno_str, r["fd"]), (-10, BY_RULE, 0))
        c = self.login("writer")
        r = c.open(made, RW | CREAT | NAME_NO_FMT)
        self.assertEqual((r.errno, r.errno_str), (-10, BY_RULE))
        self.assertFalse(os.path.exists(os.path.join(self.outside, "made")))
        # rsync's open takes its name as it is too.
        self.assertEqual(c.ioctl2(RSYNC_INIT, b"8\t65536\0").errno, 0)
        r = c.ioctl2(RSYNC_SIG_OPEN, escape(escape_name.encode()) + b"\t2048\0")
        self.assertEqual((r.errno, r.errno_str), (-10, BY_RULE))
        # Inside the rules the same form still opens.
        inside = self.fresh_dir("bs")
        with open(os.path.join(inside, "x"), "wb") as f:
            f.write(b"x")
        r = c.open(inside.replace("/", "\\") + "\\.\\x", RO | NAME_NO_FMT)
        self.assertEqual(r.errno, 0, r.fields)

    def test_set_stat_at_close_reaches_the_open_file_only(self):
        d = self.fresh_dir("close")
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"mine")
        c = self.login("writer")
        fd = c.open(os.path.join(d, "f"), RW)["fd"]
        self.assertNotEqual(fd, 0)
        self.swap_for_link(d)
        r = c.ioctl(IOCTL_FSET_FILE_STAT_CLOSE, set_stat(0o777, 1000000000, 4242, 4242), fd=fd)
        self.assertEqual(r.errno, 0, r.fields)
        mine = os.stat(os.path.join(d + ".moved", "f"))
        self.assertEqual((stat.S_IMODE(mine.st_mode), mine.st_uid, int(mine.st_mtime)), (0o777, 4242, 1000000000))
        self.assertEqual(c.fd_request("fstat", fd).errno, -4, "the handle is closed")

    def test_delete_on_close_removes_only_what_was_opened(self):
        # The open file goes, wherever its directory moved; the name that
        # now leads out of the rules is left alone.
        d = self.fresh_dir("del")
        c = self.login("writer")
        for swap in (True, False):
            with self.subTest(swap=swap):
                with open(os.path.join(d, "f"), "wb") as f:
                    f.write(b"mine")
                fd = c.open(os.path.join(d, "f"), RW)["fd"]
                self.assertEqual(c.ioctl(IOCTL_FCLOSE_DEL, "1", fd=fd).errno, 0)
                if swap:
                    self.swap_for_link(d)
                self.assertEqual(c.close_fd(fd).errno, 0)
                self.assertFalse(os.path.exists(os.path.join(d + ".moved" if swap else d, "f")))
                if swap:
                    os.unlink(d)
                    os.rename(d + ".moved", d)
        # A name that names another file by the close is kept.
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"first")
        fd = c.open(os.path.join(d, "f"), RW)["fd"]
        self.assertEqual(c.ioctl(IOCTL_FCLOSE_DEL, "1", fd=fd).errno, 0)
        os.rename(os.path.join(d, "f"), os.path.join(d, "first"))
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"second")
        self.assertEqual(c.close_fd(fd).errno, 0)
        with open(os.path.join(d, "f"), "rb") as f:
            self.assertEqual(f.read(), b"second")

    def test_link_targets_are_judged_where_the_link_points(self):
        d = self.fresh_dir("links")
        os.makedirs(os.path.join(d, "a", "b"))
        c = self.login("writer")
        link_row = set_stat(0o777, 1000000000, os.getuid(), os.getgid(), type_word=0x102)
        cases = [
            # (request, errno)
            (lambda: c.ioctl(IOCTL_SYMLINK, "%s/l1\t/etc" % d), -10),
            (lambda: c.ioctl(IOCTL_SYMLINK, "%s/l2\t%s" % (d, self.outside)), -10),
            (lambda: c.ioctl(IOCTL_SYMLINK, "%s/a/b/l3\t../../../../outside/secret" % d), -10),
            # A relative target never climbs, even when it would land inside.
            (lambda: c.ioctl(IOCTL_SYMLINK, "%s/a/b/l4\t../../a" % d), -10),
            (lambda: c.ioctl(IOCTL_SYMLINK, "%s/a/b/l7\tc" % d), 0),
            (lambda: c.ioctl(IOCTL_CREATE_FILE_STAT,
                             escape(("%s/l5" % d).encode()) + b"\t" + escape(b"/etc") + b"\t" + link_row + b"\0"), -10),
            (lambda: c.ioctl(IOCTL_CREATE_FILE_STAT,
                             escape(("%s/a/l6" % d).encode()) + b"\t" + escape(b"b") + b"\t" + link_row + b"\0"), 0),
        ]
        for i, (request, errno) in enumerate(cases):
            with self.subTest(case=i):
                r = request()
                self.assertEqual(r.errno, errno, r.fields)
        for name in ("l1", "l2", "a/b/l3", "a/b/l4", "l5"):
            self.assertFalse(os.path.lexists(os.path.join(d, name)), name)
        self.assertEqual(os.readlink(os.path.join(d, "a/l6")), "b")
        # A relative link moved where it resolves outside is judged by what it
        # resolves to at every use.
        os.symlink("../outside/secret", os.path.join(self.data, "later"))
        r = c.ioctl(IOCTL_RENAME, "%s/a/b/l7\t%s/moved\t1" % (d, self.root))
        self.assertEqual(r.errno, -10, "the new name is outside")
        r = c.open(os.path.join(self.data, "later"), RO)
        self.assertEqual((r.errno, r.errno_str), (-10, BY_RULE))
        os.unlink(os.path.join(self.data, "later"))

    def test_a_link_leads_inside_wherever_it_is_moved(self):
        """A relative target never climbs (".."), so a link leads below its
        own directory wherever that directory is moved; a link renamed or
        linked to a new name is judged again from there, whoever made it.
        The host's links out of the rules get no new names."""
        d = self.fresh_dir("moved")
        os.makedirs(os.path.join(d, "a", "b"))
        os.symlink(self.outside, os.path.join(d, "out"))
        os.symlink("../../../outside/secret", os.path.join(d, "a", "rel_out"))
        c = self.login("writer")
        cases = [
            # (sub-command, argument text below d, errno, the name made or not)
            (IOCTL_SYMLINK, "a/inner\t../x", -10, "a/inner", False),
            (IOCTL_SYMLINK, "a/l\tb/../../x", -10, "a/l", False),
            (IOCTL_CREATE_FILE_STAT, escape(b"a/l") + b"\t" + escape(b"../x") + b"\t" +
             set_stat(0o777, 1000000000, os.getuid(), os.getgid(), type_word=0x102), -10, "a/l", False),
            # Nothing at a/out: the target leads nowhere from a, out of the
            # rules from d.
            (IOCTL_SYMLINK, "a/l\tout/secret", 0, "a/l", True),
            (IOCTL_RENAME, "a/l\tl\t0", -10, "l", False),
            (IOCTL_LINK, "l\ta/l", -10, "l", False),
            (IOCTL_RENAME, "a/l\ta/b/l\t0", 0, "a/b/l", True),
            (IOCTL_RENAME, "out\ta/out2\t0", -10, "a/out2", False),
            (IOCTL_LINK, "a/out3\tout", -10, "a/out3", False),
            (IOCTL_RENAME, "a/rel_out\ta/b/rel\t0", -10, "a/b/rel", False),
            (IOCTL_SYMLINK, "a/b/c\tf", 0, "a/b/c", True),
            (IOCTL_LINK, "a/b/c2\ta/b/c", 0, "a/b/c2", True),
            # A directory takes its links along: they still lead below it.
            (IOCTL_RENAME, "a/b\tb2\t0", 0, "b2/c", True),
        ]
        for cmd, text, errno, name, made in cases:
            with self.subTest(cmd=cmd, text=text):
                if isinstance(text, str):  # the paths (a link's target is not one) below d
                    paths = 1 if cmd == IOCTL_SYMLINK else 2
                    text = "\t".join(os.path.join(d, x) if i < paths else x for i, x in enumerate(text.split("\t")))
                else:
                    text = escape(os.fsencode(d) + b"/") + text + b"\0"
                r = c.ioctl(cmd, text)
                self.assertEqual(r.errno, errno, r.fields)
                if errno:
                    self.assertEqual(r.errno_str, BY_RULE)
                self.assertEqual(os.path.lexists(os.path.join(d, name)), made, name)
        self.assertEqual(os.readlink(os.path.join(d, "b2", "l")), "out/secret")
        for top, _, names in os.walk(d):
            for name in names:
                p = os.path.join(top, name)
                if os.path.islink(p) and name not in ("out", "rel_out"):
                    self.assertTrue(os.path.realpath(p).startswith(self.data + "/"), p)
                    r = c.open(p, RO)
                    self.assertIn(r.errno, (0, -102), r.fields)

    def test_a_link_swapped_in_before_a_rename_is_judged_where_it_lands(self):
        """A thread keeps swapping a/x between a plain file and a link that
        leads out of the rules from d only, while the client renames a/x to
        d: the link never stays at d."""
        d = self.fresh_dir("swap")
        os.makedirs(os.path.join(d, "a"))
        os.symlink(self.outside, os.path.join(d, "out"))
        x, y, landed = os.path.join(d, "a", "x"), os.path.join(d, "a", "y"), os.path.join(d, "x")
        with open(x, "wb") as f:
            f.write(b"plain")
        os.symlink("out/secret", y)
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                try:
                    exchange(x, y)
                except OSError:
                    pass  # a/x is away at d for the moment

        t = threading.Thread(target=swap)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join()))
        c = self.login("writer")
        outcomes = set()
        for _ in range(2000):
            r = c.ioctl(IOCTL_RENAME, "%s\t%s\t1" % (x, landed))
            outcomes.add(r.errno)
            self.assertFalse(os.path.islink(landed), "a link out of the rules at d")
            if r.errno == 0:
                os.rename(landed, x)
        self.assertIn(0, outcomes, "some renames moved the plain file")
        self.assertLessEqual(outcomes, {0, -10, -102})

    def test_a_name_list_without_a_tail(self):
        # A list that is the path alone: opened, and the session goes on.
        d = self.fresh_dir("zz")
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"z")
        for user in ("writer", "alice"):
            with self.subTest(user=user):
                c = self.login(user)
                r = c.open(os.path.join(d, "f"), RO | NAME_ZZ_END)
                self.assertEqual(r.errno, 0, r.fields)
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
                r = c.open("", RO | NAME_ZZ_END)
                self.assertNotEqual(r.errno, 0)
                self.assertEqual(c.request("info").errno, 0)

    def test_a_name_list_is_judged_as_the_open_takes_it(self):
        """A list ends at its first empty item: "link\\0\\0" names the link
        alone, and both the check and the open follow it. Links out of the
        rules that the host made there are refused for reading and writing,
        whatever follows the empty item; a link inside still opens."""
        d = self.fresh_dir("zz_link")
        os.symlink(os.path.join(self.outside, "secret"), os.path.join(d, "abs"))
        os.symlink("../../outside/secret", os.path.join(d, "rel"))
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"inside")
        os.symlink("f", os.path.join(d, "in"))
        cases = [
            # (user, link, list after the path, open flags, errno)
            ("reader", "abs", b"\0\0", RO, -10),
            ("reader", "rel", b"\0\0", RO, -10),
            ("writer", "abs", b"\0\0", RW, -10),
            ("writer", "rel", b"\0\0X\0user.k", RW, -10),
            ("writer", "abs", b"\0\0\0\0", RW | CREAT, -10),
            ("reader", "in", b"\0\0", RO, 0),
            ("writer", "in", b"\0\0X\0user.k", RW, 0),
        ]
        for user, name, tail, flags, errno in cases:
            with self.subTest(user=user, link=name, tail=tail, flags=flags):
                c = self.login(user)
                r = c.open(escape(os.fsencode(os.path.join(d, name)) + tail), flags | NAME_ZZ_END)
                self.assertEqual(r.errno, errno, r.fields)
                if errno:
                    self.assertEqual((r.errno_str, r["fd"]), (BY_RULE, 0))
                    continue
                if flags & RW:
                    self.assertEqual(c.write(r["fd"], b"INSIDE", offset=0).errno, 0)
                reply, data = c.read(r["fd"], 64, offset=0)
                self.assertEqual((reply.errno, data), (0, b"INSIDE" if flags & RW else b"inside"))
                self.assertEqual(c.close_fd(r["fd"]).errno, 0)
        with open(os.path.join(d, "f"), "rb") as f:
            self.assertEqual(f.read(), b"INSIDE", "the link inside was followed to its file")

    def test_a_tree_flipped_under_the_client_never_leads_out(self):
        """A thread keeps turning data/race into a link to the sentinel's
        "sub" and back while the client opens, writes, stats, changes and
        removes through it."""
        d = os.path.join(self.data, "race")
        real = d + ".real"
        os.makedirs(real)
        os.symlink(real, d)
        stop = threading.Event()

        def flip():
            links = [real, os.path.join(self.outside, "sub")]
            i = 0
            while not stop.is_set():
                i += 1
                tmp = d + ".tmp"
                os.symlink(links[i % 2], tmp)
                os.rename(tmp, d)

        t = threading.Thread(target=flip)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join()))
        c = self.login("writer")
        f = os.path.join(d, "f")
        ops = [
            lambda: c.open(f, RW | CREAT),
            lambda: c.stat(f),
            lambda: c.ioctl(IOCTL_CHMOD, "%s\t511" % f),
            lambda: c.ioctl(IOCTL_UTIME, "%s\t1\t1\t1\t0\t0\t0" % f),
            lambda: c.ioctl(IOCTL_TOUCH, f),
            lambda: c.ioctl(IOCTL_REMOVE, f),
        ]
        handles = []
        for i in range(10000):
            r = ops[i % len(ops)]()
            if i % len(ops) == 0 and r.errno == 0:
                handles.append(r["fd"])
                c.write(r["fd"], b"written", offset=0)
                c.ioctl(IOCTL_FSET_FILE_STAT_CLOSE, set_stat(0o777, 1000000000, 4242, 4242), fd=r["fd"])
        stop.set()
        t.join()
        self.assertGreater(len(handles), 0, "some opens landed inside")
        self.assertEqual(c.request("info").errno, 0)


class RuleCaseTest(ConfinedUser, unittest.TestCase):
    """Allow rules admit the names they spell, with case: on a file system
    that tells case apart, a folder whose name differs from an allowed one
    only by case (here root's own, 0700) is another folder, and no request
    reaches into it; a file rule's glob pattern matches with case too. Deny
    rules still refuse without regard to case, since they only narrow."""

    @classmethod
    def setUpClass(cls):
        cls.start("kxsd_case_", lambda data: {
            "alice": {"passwd": "pw", "write_enable": 1, "path_allow_rule": data + "/alice/"},
            "globber": {"passwd": "pw", "path_allow_rule": data + "/pub/*.txt"},
            "denier": {"passwd": "pw", "path_allow_rule": data + "/",
                       "path_deny_rule": data + "/private/,*.key"},
        })
        for name, mode in (("alice", 0o755), ("ALICE", 0o700), ("Alice", 0o700), ("pub", 0o755),
                           ("PRIVATE", 0o755)):
            os.mkdir(os.path.join(cls.data, name), mode)
        for name in ("alice/s.txt", "ALICE/s.txt", "Alice/s.txt", "pub/a.txt", "pub/B.TXT", "pub/c.Txt",
                     "PRIVATE/x", "a.KEY", "a.txt"):
            with open(os.path.join(cls.data, name), "wb") as f:
                f.write(SECRET if name[0].isupper() else b"mine")

    def test_allow_rules_admit_only_the_names_they_spell(self):
        at = lambda name: os.path.join(self.data, name)
        cases = [
            # (user, request on a session, errno)
            ("alice", lambda c: c.open(at("alice/s.txt"), RO), 0),
            ("alice", lambda c: c.open(at("ALICE/s.txt"), RO), -10),
            ("alice", lambda c: c.open(at("Alice/s.txt"), RO), -10),
            ("alice", lambda c: c.open(at("alice/../ALICE/s.txt"), RO), -10),
            ("alice", lambda c: c.open(at("ALICE/new"), RW | CREAT), -10),
            ("alice", lambda c: c.stat(at("ALICE/s.txt")), -10),
            ("alice", lambda c: c.opendir(at("ALICE")), -10),
            ("alice", lambda c: c.ioctl(IOCTL_REMOVE, at("ALICE/s.txt")), -10),
            ("alice", lambda c: c.ioctl(IOCTL_RENAME, "%s\t%s\t1" % (at("ALICE/s.txt"), at("alice/got"))), -10),
            ("globber", lambda c: c.open(at("pub/a.txt"), RO), 0),
            ("globber", lambda c: c.open(at("pub/B.TXT"), RO), -10),
            ("globber", lambda c: c.open(at("pub/c.Txt"), RO), -10),
            ("globber", lambda c: c.open(at("PUB/a.txt"), RO), -10),
            # Deny rules without regard to case.
            ("denier", lambda c: c.open(at("a.txt"), RO), 0),
            ("denier", lambda c: c.open(at("a.KEY"), RO), -10),
            ("denier", lambda c: c.open(at("PRIVATE/x"), RO), -10),
        ]
        for user, request, errno in cases:
            with self.subTest(user=user, case=cases.index((user, request, errno))):
                c = self.login(user)
                r = request(c)
                self.assertEqual(r.errno, errno, r.fields)
                if errno:
                    self.assertIn(r.errno_str, (BY_RULE, "Permission denied."))  # the latter: stat's text
                    continue
                reply, data = c.read(r["fd"], 64, offset=0)
                self.assertEqual((reply.errno, data), (0, b"mine"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.data, "ALICE"))), ["s.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "alice", "got")))


if __name__ == "__main__":
    unittest.main()
