"""What the start and kxsd -p find before anything listens (KXSD): the
kxps key and certificate as the daemon's own files (links and files of
another account at their names, a key others can read), a key found
without its certificate, two doors on one port, a user of the rights
file without path rules, a configuration or rights file another account
could write; what kxsd -d's starting process reports (status 0 once kxp
accepts, 1 and the reason when the daemon cannot serve) and what the
commands print on the terminal; a children's id range that an account, a
group or a subordinate range of user namespaces uses."""

import grp
import os
import pwd
import shutil
import socket
import stat
import subprocess
import unittest

import kxclient
import test_kxsd
from test_kxsd import (HOST, KXSD, Holder, assert_no_sanitizer_report, free_port, listener_pid, listening, run,
                       write_conf)


def tsan_build():
    return "libtsan" in subprocess.run(["ldd", KXSD], capture_output=True, text=True).stdout


def daemons_of(conf):
    """The processes whose command line names conf."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if conf.encode() in args:
            pids.append(int(name))
    return pids


class StartTest(unittest.TestCase):
    setUp = test_kxsd.DaemonTest.setUp
    start = test_kxsd.DaemonTest.start
    assert_stopped = test_kxsd.DaemonTest.assert_stopped

    def test_kxps_files_are_the_daemons_own(self):
        # Another account (nobody) plants, in a sticky folder open to all
        # (as /tmp), links at the names of the key and the certificate,
        # pointing at a root-only file and at a name root would make: -s
        # new_key_x509_file follows neither, writes nothing and names the
        # link (status 1). A key pair that account made (its key 0644, as
        # it left it), and root's own key left readable by others, are
        # refused at the start as sshd refuses such host keys: kxps is left
        # out with one error line naming the key, kxp serves, and -p ends
        # with 2 naming it.
        if os.geteuid() != 0:
            self.skipTest("another account's files need root")
        os.chmod(self.dir, 0o755)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        private = os.path.join(self.dir, "private")
        os.mkdir(private, 0o700)
        victim = os.path.join(private, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        os.chmod(victim, 0o600)
        made = os.path.join(private, "made.crt")
        as_nobody = lambda: (os.setgid(65534), os.setuid(65534))

        def nobody(*cmd):
            subprocess.run(cmd, check=True, capture_output=True, preexec_fn=as_nobody)

        key, crt = os.path.join(shared, "kxsd.key"), os.path.join(shared, "kxsd.crt")
        nobody("ln", "-s", victim, key)
        nobody("ln", "-s", made, crt)
        tls_port = free_port()
        keys = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": tls_port,
                "kxps_server_addr": HOST, "kxps_crt_file": crt, "kxps_key_file": key, "user": "admin",
                "passwd": "adminpw"}
        write_conf(self.conf, keys)
        for value in ("1", "replace"):
            with self.subTest(new_key_x509_file=value):
                status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=" + value)
                self.assertEqual(status, 1, out + err)
                self.assertIn("[%s] is refused: it is a symbolic link" % key, err)
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious\n")
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
                self.assertFalse(os.path.lexists(made))
                self.assertTrue(os.path.islink(key) and os.path.islink(crt))
        # The pair another account made, and root's own pair whose key
        # others can read.
        evil_key, evil_crt = os.path.join(shared, "evil.key"), os.path.join(shared, "evil.crt")
        nobody("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", evil_key, "-out", evil_crt,
               "-subj", "/CN=evil", "-days", "2")
        nobody("chmod", "0644", evil_key)
        open_key, open_crt = os.path.join(self.dir, "open.key"), os.path.join(self.dir, "open.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", open_key, "-out",
                        open_crt, "-subj", "/CN=open", "-days", "2"], check=True, capture_output=True)
        os.chmod(open_key, 0o644)
        cases = [
            (evil_crt, evil_key, "[%s] is refused: it is owned by uid 65534" % evil_key),
            (open_crt, open_key, "[%s] is refused: it holds a private key that every account can read (mode 0644)"
             % open_key),
        ]
        for case_crt, case_key, why in cases:
            with self.subTest(key=case_key):
                write_conf(self.conf, dict(keys, kxps_crt_file=case_crt, kxps_key_file=case_key))
                status, out, err = run("-c", self.conf, "-p")
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(why, err)
                d = self.start("-c", self.conf)
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login("admin", "adminpw").errno, 0)
                self.assertEqual(listening(tls_port), "")
                d.console("exit")
                self.assertEqual(d.wait(), 0, d.log())
                lines = [line for line in d.log().splitlines() if "kxps" in line]
                self.assertEqual(len(lines), 1, d.log())
                self.assertIn("kxps not served: certificate [%s], key [%s]: " % (case_crt, case_key), lines[0])
                self.assertIn(why, lines[0])
        # Root's own pair, its key 0600 again: served.
        os.chmod(open_key, 0o600)
        write_conf(self.conf, dict(keys, kxps_crt_file=open_crt, kxps_key_file=open_key))
        self.assertEqual(run("-c", self.conf, "-p")[0], 0)
        d = self.start("-c", self.conf)
        self.assertTrue(kxclient.wait_until(lambda: listening(tls_port), 30), d.log())
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())

    def test_a_certificate_name_written_wrong_keeps_the_key(self):
        # The key is there, the certificate's name is written wrong (or the
        # other way round): -p ends with 2 naming the file and the reason;
        # the start leaves kxps out with one error line that names the
        # command for a new pair as a replacement; -s new_key_x509_file=1
        # writes nothing and says what it found (status 1); =replace makes
        # a new pair in its place. Neither file: -p passes (the notice).
        crt, key = os.path.join(self.dir, "kxsd.crt"), os.path.join(self.dir, "kxsd.key")
        tls_port = free_port()
        keys = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": tls_port,
                "kxps_server_addr": HOST, "kxps_crt_file": crt, "kxps_key_file": key, "user": "admin",
                "passwd": "adminpw"}
        write_conf(self.conf, keys)
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("kxps not started: no key [%s]" % key, err)
        self.assertEqual(run("-c", self.conf, "-s", "new_key_x509_file=1")[0], 0)
        with open(key, "rb") as f:
            first = f.read()
        cases = [
            # (the setting written wrong, the file found, the name that has none)
            ("kxps_crt_file", key, crt + "x", "key", "certificate"),
            ("kxps_key_file", crt, key + "x", "certificate", "key"),
        ]
        for setting, found, wrong, found_kind, missing_kind in cases:
            with self.subTest(setting=setting):
                write_conf(self.conf, dict(keys, **{setting: wrong}))
                status, out, err = run("-c", self.conf, "-p")
                self.assertEqual((status, out), (2, ""), err)
                said = ("kxps not served: the %s [%s] is there, but there is no %s at %s [%s]"
                        % (found_kind, found, missing_kind, setting, wrong))
                self.assertIn(said, err)
                d = self.start("-c", self.conf)
                d.console("exit")
                self.assertEqual(d.wait(), 0, d.log())
                lines = [line for line in d.log().splitlines() if "kxps" in line]
                self.assertEqual(len(lines), 1, d.log())
                self.assertIn(said, lines[0])
                self.assertIn("new_key_x509_file=replace", lines[0])
                self.assertNotIn("new_key_x509_file=1", lines[0])
                status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=1")
                self.assertEqual(status, 1, out + err)
                self.assertIn("found the %s [%s] but no %s at the configured name %s=[%s]; nothing written"
                              % (found_kind, found, missing_kind, setting, wrong), err)
                self.assertFalse(os.path.exists(wrong))
                with open(key, "rb") as f:
                    self.assertEqual(f.read(), first)
        # Asked plainly: a new pair in place of the key.
        write_conf(self.conf, dict(keys, kxps_crt_file=crt + "x"))
        status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=replace")
        self.assertEqual(status, 0, out + err)
        self.assertIn("replaced the key [%s], wrote the certificate [%s]" % (key, crt + "x"), err)
        with open(key, "rb") as f:
            self.assertNotEqual(f.read(), first)
        self.assertEqual(run("-c", self.conf, "-p")[0], 0)
        # Any other word is a usage error.
        status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=yes")
        self.assertEqual(status, 2, err)
        self.assertIn("new_key_x509_file: value [yes] is not 1", err)

    def test_two_doors_on_one_port_end_the_start_with_2(self):
        # Two doors given one port on a shared address (the file's or a -s
        # setting's): -p and the start end with 2 before anything listens,
        # one line naming both doors and their settings. One port on
        # addresses that do not meet (another address, another family)
        # passes.
        other = free_port()
        base = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw"}
        kxp = "kxp (kxsd:kxp_server_port, on %s)" % HOST
        cases = [
            # (more keys, -s settings, the doors named or None)
            ({"kxps_server_port": self.port}, [],
             [kxp + " and kxps (kxsd:kxps_server_port, on every address)"]),
            ({}, ["-s", "kxps_server_port=%d" % self.port],
             [kxp + " and kxps (kxsd:kxps_server_port, on every address)"]),
            ({"debug:shell_server_port": self.port}, [],
             [kxp + " and the debug shell (debug:shell_server_port, on 127.0.0.1)"]),
            ({"debug:http_server_port": other, "debug:shell_server_port": other}, [],
             ["the debug shell (debug:shell_server_port, on 127.0.0.1) and the web console "
              "(debug:http_server_port, on 127.0.0.1)"]),
            ({"debug:http_server_port": self.port, "debug:http_server_addr": "127.0.0.2"}, [], None),
            ({"kxps_server_port": self.port, "kxps_server_addr": "::1"}, [], None),
        ]
        for keys, args, doors in cases:
            with self.subTest(keys=keys, args=args):
                write_conf(self.conf, dict(base, **keys))
                status, out, err = run("-c", self.conf, "-p", *args)
                if doors is None:
                    self.assertEqual(status, 0, err)
                    self.assertNotIn("is given to two doors", err)
                    continue
                self.assertEqual((status, out), (2, ""), err)
                port = keys.get("debug:shell_server_port", self.port)
                for pair in doors:
                    self.assertIn("port %d is given to two doors: %s" % (port, pair), err)
                status, out, err = run("-c", self.conf, *args)
                self.assertEqual(status, 2, out + err)
                for pair in doors:
                    self.assertIn("port %d is given to two doors: %s" % (port, pair), err)
                self.assertNotIn("bind=", err)
                self.assertNotIn("Address already in use", err)
                self.assertEqual(listening(port), "")

    @unittest.skipUnless(os.geteuid() == 0, "a daemon of root gives its children ids: needs root")
    def test_an_id_range_others_use_ends_the_start_with_2(self):
        # The ids of the children (kxsd:child_id_range) must be the daemon's
        # alone: an account or group of the host that has one of them ends
        # -p and the start with 2 before anything listens, in a line naming
        # the file, the key, its line and who uses the range; so does a
        # value that is no range. A range none uses passes, and so does one
        # a running process uses (its children skip that id: see
        # test_kxsd_children).
        base = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw"}
        holder = subprocess.Popen(["setpriv", "--reuid=1900000500", "--regid=1900000500", "--clear-groups", "sleep",
                                   "600"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)

        def holder_runs():
            try:
                with open("/proc/%d/status" % holder.pid) as f:
                    status = f.read()
            except OSError:
                return False
            return "\nName:\tsleep\n" in "\n" + status and "\nUid:\t1900000500\t" in status
        self.assertTrue(kxclient.wait_until(holder_runs, 60))
        nobody = pwd.getpwuid(65534).pw_name
        nogroup = grp.getgrgid(65534).gr_name
        in_use = "kxsd:child_id_range=[%s] holds ids in use: "
        cases = [
            ("65530-65534", [in_use, "account [%s] (uid 65534)" % nobody, "group [%s] (gid 65534)" % nogroup]),
            ("1900000000-1900000999", None),
            ("19-x", ["kxsd:child_id_range=[%s] is not a range of ids: write its first and its last id"]),
            ("1900001000-1900001999", None),
        ]
        for value, said in cases:
            with self.subTest(value=value):
                write_conf(self.conf, dict(base, child_id_range=value))
                status, out, err = run("-c", self.conf, "-p")
                if said is None:
                    self.assertEqual(status, 0, err)
                    self.assertIn("child_id_range=%s\n" % value, out)
                    self.assertNotIn("holds ids in use", err)
                    continue
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn("%s: %s" % (self.conf, said[0] % value), err)
                for text in said[1:]:
                    self.assertIn(text, err)
                self.assertIn("(line 7)", err)
                status, out, err = run("-c", self.conf)
                self.assertEqual(status, 2, out + err)
                self.assertIn(said[0] % value, err)
                self.assertEqual(listening(self.port), "")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and os.path.isfile("/etc/subuid") and
                         os.path.isfile("/etc/subgid"),
                         "a daemon of root gives its children ids; the subordinate id files are replaced in a mount "
                         "namespace: needs root, unshare, /etc/subuid and /etc/subgid")
    def test_a_subordinate_range_that_meets_the_id_range_ends_the_start_with_2(self):
        # The owner of a subordinate range (/etc/subuid, /etc/subgid:
        # replaced here in a mount namespace of the test's) may run
        # processes under its ids in a user namespace, and so signal or
        # trace a child that has one: a range that meets the children's
        # ends -p, -t and the start with 2 before anything listens, in a
        # line naming the file, the key, the range, the subordinate range
        # and its owner, as an account's id does. A line that is no range
        # is skipped with a warning; a range apart from every subordinate
        # one passes. The lines are read as the shadow tools read them.
        subuid = os.path.join(self.dir, "subuid")
        subgid = os.path.join(self.dir, "subgid")
        with open(subuid, "w") as f:
            f.write("alice:100000:65536\nmallory:1900002500:100\nnot a range\n")
        with open(subgid, "w") as f:
            f.write("alice:100000:65536\ntrent:1900002990:1000\n")
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --make-rprivate / && mount --bind %s /etc/subuid"
                                % subuid], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr)
        exe = os.path.join(self.dir, "in_namespace.sh")
        with open(exe, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --make-rprivate / && mount --bind \"$0\" /etc/subuid && "
                    "mount --bind \"$1\" /etc/subgid && shift && exec %s \"$@\"' %s %s \"$@\"\n"
                    % (KXSD, subuid, subgid))
        os.chmod(exe, 0o755)
        base = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw"}
        skipped = "/etc/subuid (line 3): [not a range] is no subordinate range (owner:first:count), skipped"
        write_conf(self.conf, dict(base, child_id_range="1900002000-1900002999"))
        said = ("kxsd:child_id_range=[1900002000-1900002999] meets subordinate ids of user namespaces: /etc/subuid "
                "gives [mallory] the uids 1900002500-1900002599, /etc/subgid gives [trent] the gids "
                "1900002990-1900003989: their owners may run processes under those ids in a user namespace, and so "
                "signal or trace a qemu child that has one")
        for args in (("-p",), ("-t",), ()):
            with self.subTest(args=args):
                status, out, err = run("-c", self.conf, *args, exe=exe)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn("%s: %s" % (self.conf, said), err)
                self.assertIn(skipped, err)
                self.assertNotIn("holds ids in use", err)
                self.assertEqual(listening(self.port), "")
        write_conf(self.conf, dict(base, child_id_range="1900004000-1900004999"))
        status, out, err = run("-c", self.conf, "-p", exe=exe)
        self.assertEqual(status, 0, err)
        self.assertIn("child_id_range=1900004000-1900004999\n", out)
        self.assertIn(skipped, err)
        self.assertNotIn("subordinate ids of user namespaces", err)
        # Numbers as the shadow tools read them (strtoul, base 0): a sign,
        # hexadecimal, more than ten digits, a blank before a number.
        lines = [("heidi:+1900004100:1", "heidi", "1900004100-1900004100"),
                 ("ivan:1900003000:0x400", "ivan", "1900003000-1900004023"),
                 ("judy:1800000000:99999999999", "judy", "1800000000-101799999998"),
                 ("kim: 1900004999:1", "kim", "1900004999-1900004999")]
        for line, owner, uids in lines:
            with self.subTest(line=line):
                with open(subuid, "w") as f:
                    f.write(line + "\n")
                status, out, err = run("-c", self.conf, "-p", exe=exe)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn("meets subordinate ids of user namespaces: /etc/subuid gives [%s] the uids %s:"
                              % (owner, uids), err)

    def test_a_rights_file_user_without_rules_is_said(self):
        # A user of the rights file without path rules reaches every file
        # as the daemon's account: the start says so in one warning line,
        # as for a user without a password, and -p shows the same line with
        # status 0. A user with a rule gets none.
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[bob]\npasswd=bob-Secret2\nwrite_enable=1\n[carol]\npasswd=carol-Secret3\n"
                    "path_allow_rule=/srv/\n[dave]\npasswd=dave-Secret4\n")
        os.chmod(users, 0o600)
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                               "user": "admin", "passwd": "adminpw", "user_conf": users})
        said = {"bob": "%s [bob]: user [bob] has no path_allow_rule or path_deny_rule: it reaches every file and "
                       "device that root reaches, reading and writing them (write_enable=1)" % users,
                "dave": "%s [dave]: user [dave] has no path_allow_rule or path_deny_rule: it reaches every file and "
                        "device that root reaches, reading them;" % users}
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        d = self.start("-c", self.conf)
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        for text in (err, d.log()):
            for user, line in said.items():
                lines = [x for x in text.splitlines() if line in x]
                self.assertEqual(len(lines), 1, text)
                self.assertRegex(lines[0], r"\bWARN\b|warn_no_rule")
            self.assertNotIn("user [carol] has no path_allow_rule", text)


    def test_daemon_start_reports_whether_it_serves(self):
        # kxsd -d returns once every door is bound and kxps is decided: with
        # status 0, after which kxp accepts at once, or with status 1 and
        # the daemon's reason on standard error (nothing left running) when
        # kxp's port (or the debug shell's) is held by another program, its
        # address is not this host's, or kxps cannot serve (its
        # certificate's name written wrong). What the terminal shows is
        # the banner once and the warnings and errors of the start.
        if tsan_build():
            self.skipTest("ThreadSanitizer does not support the fork of a threaded process")
        crt, key = os.path.join(self.dir, "kxsd.crt"), os.path.join(self.dir, "kxsd.key")
        base = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw", "kxps_crt_file": crt, "kxps_key_file": key,
                "log:file": os.path.join(self.dir, "kxsd.log")}
        write_conf(self.conf, base)
        self.assertEqual(run("-c", self.conf, "-s", "new_key_x509_file=1")[0], 0)
        tls_port = free_port()

        def start_d():
            p = subprocess.run([KXSD, "-c", self.conf, "-d"], capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL)
            assert_no_sanitizer_report(p.stdout + p.stderr)
            return p

        dbg_port = free_port()
        cases = [
            # (what, more keys, a port another program holds, texts of the reason)
            ("kxp's port held", {}, self.port,
             ["port %d is held by pid" % self.port,
              "kxp listener: cannot bind %s port %d: Address already in use" % (HOST, self.port)]),
            ("an address not this host's", {"kxp_server_addr": "192.0.2.1"}, None,
             ["kxp listener: cannot bind 192.0.2.1 port %d: Cannot assign requested address" % self.port]),
            ("the debug shell's port held", {"debug:shell_server_port": dbg_port}, dbg_port,
             ["netsh listener: cannot bind 127.0.0.1 port %d: Address already in use" % dbg_port,
              "debug_shell_server_init failed"]),
            ("kxps's certificate written wrong", {"kxps_server_port": tls_port, "kxps_crt_file": crt + "x"}, None,
             ["kxps not served: the key [%s] is there, but there is no certificate at kxps_crt_file [%s]"
              % (key, crt + "x"), "kxps_server_start failed"]),
        ]
        for what, keys, held, said in cases:
            with self.subTest(what):
                write_conf(self.conf, dict(base, **keys))
                holder = Holder(held) if held else None
                try:
                    p = start_d()
                finally:
                    if holder:
                        holder.close()
                self.assertEqual(p.returncode, 1, p.stderr)
                for text in said:
                    self.assertIn(text, p.stderr)
                self.assertTrue(kxclient.wait_until(lambda: not daemons_of(self.conf), 30), daemons_of(self.conf))
                self.assertEqual(listening(self.port), "")
                self.assertEqual(listening(tls_port), "")
        # A good start, kxps left out until its files are made (a notice,
        # no failure) or served: kxp accepts as soon as -d returned.
        for keys in ({"kxps_server_port": tls_port, "kxps_crt_file": crt + "x", "kxps_key_file": key + "x"},
                     {"kxps_server_port": tls_port}):
            with self.subTest(keys=keys):
                write_conf(self.conf, dict(base, **keys))
                p = start_d()
                try:
                    self.assertEqual(p.returncode, 0, p.stderr)
                    socket.create_connection((HOST, self.port), timeout=5).close()
                    with kxclient.Connection(HOST, self.port) as c:
                        self.assertEqual(c.login("admin", "adminpw").errno, 0)
                    self.assertEqual(listening(tls_port) != "", "kxps_crt_file" not in keys)
                finally:
                    pid = listener_pid(self.port)
                    os.kill(pid, 15)
                    self.assertTrue(kxclient.wait_until(lambda: not os.path.exists("/proc/%d" % pid), 30))
                self.assertEqual(p.stderr.count("kxsd-linux-"), 1, p.stderr)
                for noise in ("app_baner()", "smartctl", "out of step", "DEBUG", "INFO"):
                    self.assertNotIn(noise, p.stderr)

    def test_commands_say_nothing_of_smartctl(self):
        # The server looks smartctl up when it starts: no command line (a
        # check, a one-shot action, -x) begins with a line about it.
        cases = [["-p"], ["-s", "show_app_info=1"], ["-s", "ver_cmp1=1", "-s", "ver_cmp2=1"], ["-x", "show info"]]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run("-c", self.conf, *args)
                self.assertEqual(status, 0, err)
                self.assertNotIn("smartctl", err)
                self.assertNotIn("smctl", err)

    def test_files_another_account_could_write_are_refused(self):
        # The rights file and kxsd.ini decide who logs in and what each
        # user may do: one that an account other than root owns, that its
        # group or every account may write, or that lies in (or is reached
        # by a link through) a folder such an account could change, ends
        # -p and the start with 2, naming the file, its owner and its mode.
        # Root's own files, in root's folders or in a sticky folder open to
        # all (as /tmp), serve.
        if os.geteuid() != 0:
            self.skipTest("another account's files need root")
        os.chmod(self.dir, 0o755)
        folders = {}
        for name, mode, owner in (("theirs", 0o755, 46001), ("open", 0o777, 0), ("sticky", 0o1777, 0),
                                  ("root", 0o755, 0)):
            folders[name] = os.path.join(self.dir, name)
            os.mkdir(folders[name])
            os.chmod(folders[name], mode)
            os.chown(folders[name], owner, owner)

        def place(folder, name, owner=0, mode=0o600, text="[bob]\npasswd=bob-Secret2\npath_allow_rule=/srv/\n"):
            at = os.path.join(folders[folder], name)
            with open(at, "w") as f:
                f.write(text)
            os.chown(at, owner, owner)
            os.chmod(at, mode)
            return at

        def link(folder, name, target, owner=0):
            at = os.path.join(folders[folder], name)
            os.symlink(target, at)
            os.lchown(at, owner, owner)
            return at

        good = place("root", "users.ini")
        cases = [
            # (the rights file, the refusal or None)
            (place("root", "theirs.ini", owner=46001), "[%s] is refused: it is owned by uid 46001, not by root "
             "(mode 0600)"),
            (place("root", "all.ini", mode=0o666), "is refused: it is writable by every account (mode 0666), owned "
             "by uid 0 (root)"),
            (place("root", "group.ini", mode=0o620), "is refused: it is writable by its group (mode 0620), owned by "
             "uid 0 (root)"),
            (place("open", "users.ini"), "is refused: its folder [%s] is writable by every account (mode 0777)"
             % folders["open"]),
            (place("theirs", "users.ini"), "is refused: its folder [%s] is owned by uid 46001, not by root"
             % folders["theirs"]),
            (link("sticky", "theirs-link.ini", good, owner=46001), "is refused: it is a symbolic link and it is "
             "owned by uid 46001"),
            (link("root", "to-open.ini", os.path.join(folders["open"], "users.ini")),
             "its folder [%s] is writable by every account" % folders["open"]),
            (good, None),
            (place("sticky", "users.ini"), None),
            (link("root", "link.ini", good), None),
        ]
        main = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw"}
        for users, refusal in cases:
            with self.subTest(users=users):
                write_conf(self.conf, dict(main, user_conf=users))
                status, out, err = run("-c", self.conf, "-p")
                if refusal is None:
                    self.assertEqual(status, 0, err)
                    continue
                self.assertEqual((status, out), (2, ""), err)
                lines = [line for line in err.splitlines() if "user_conf=[%s]" % users in line]
                self.assertEqual(len(lines), 1, err)
                self.assertIn(refusal % users if "%s" in refusal else refusal, lines[0])
                status, out, err = run("-c", self.conf)
                self.assertEqual(status, 2, out + err)
                self.assertIn(refusal % users if "%s" in refusal else refusal, err)
                self.assertEqual(listening(self.port), "")
        # kxsd.ini itself, before anything reads it (its [log] section
        # too).
        text = "[kxsd]\nkxp_server_port=%d\nkxp_server_addr=%s\nkxps_server_port=0\n" % (self.port, HOST)
        conf_cases = [
            (place("root", "theirs-kxsd.ini", owner=46001, text=text),
             "it is owned by uid 46001, not by root (mode 0600)"),
            (place("root", "all-kxsd.ini", mode=0o646, text=text),
             "it is writable by every account (mode 0646), owned by uid 0 (root)"),
            (place("open", "kxsd.ini", text=text),
             "its folder [%s] is writable by every account (mode 0777)" % folders["open"]),
            (place("sticky", "kxsd.ini", text=text), None),
        ]
        for conf, refusal in conf_cases:
            for args in (["-p"], []):
                with self.subTest(conf=conf, args=args):
                    status, out, err = run("-c", conf, *args)
                    if refusal is None:
                        self.assertEqual(status, 0, err)
                        break
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn("kxsd: configuration file [%s]: [%s] is refused: %s" % (conf, conf, refusal), err)
                    self.assertEqual(listening(self.port), "")


    def test_files_reached_through_roots_release_link_serve(self):
        # A release layout (/opt/kxsd/current -> releases/1.0, root's link
        # in root's folder) ended -p, the start and -e with the same -c
        # ("on its way is a symbolic link"); sshd follows such links. A
        # link another account owns on the way still ends them with 2,
        # naming the link, its folder and its owner.
        if os.geteuid() != 0:
            self.skipTest("another account's link needs root")
        os.chmod(self.dir, 0o755)
        opt = os.path.join(self.dir, "opt")
        release = os.path.join(opt, "releases", "1.0")
        os.makedirs(release)
        dbg_port = free_port()
        users = os.path.join(opt, "current", "users.ini")
        write_conf(os.path.join(release, "kxsd.ini"),
                   {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                    "passwd": "adminpw", "user_conf": users, "debug:shell_server_port": dbg_port})
        with open(os.path.join(release, "users.ini"), "w") as f:
            f.write("[bob]\npasswd=bob-Secret2\npath_allow_rule=/srv/\n")
        for name in ("kxsd.ini", "users.ini"):
            os.chmod(os.path.join(release, name), 0o600)
        os.symlink("releases/1.0", os.path.join(opt, "current"))
        conf = os.path.join(opt, "current", "kxsd.ini")
        status, out, err = run("-c", conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("kxsd_user_conf=%s\n" % users, out)
        d = self.start("-c", conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("bob", "bob-Secret2").errno, 0)
        self.assertTrue(kxclient.wait_until(lambda: listening(dbg_port), 30))
        status, out, err = run("-c", conf, "-e", "show info")
        self.assertEqual(status, 0, out + err)
        # Another account's link on the way.
        theirs = os.path.join(opt, "theirs")
        os.symlink(release, theirs)
        os.lchown(theirs, 46001, 46001)
        said = ("kxsd: configuration file [{0}/kxsd.ini]: [{0}/kxsd.ini] is refused: [{0}] on its way is a symbolic "
                "link in the folder [{1}], owned by uid 46001, not by root".format(theirs, opt))
        for args in (["-p"], ["-e", "show info"], []):
            with self.subTest(args=args):
                status, out, err = run("-c", os.path.join(theirs, "kxsd.ini"), *args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(said, err)
        # An upgrade: the next release beside the first, with its own copy
        # of the files, and current moved to it (as ln -sfn does). -e and
        # the logrotate stanza still reach the daemon started through
        # current, which named the same file.
        upgrade = os.path.join(opt, "releases", "1.1")
        shutil.copytree(release, upgrade)
        os.symlink("releases/1.1", os.path.join(opt, "current.new"))
        os.replace(os.path.join(opt, "current.new"), os.path.join(opt, "current"))
        status, out, err = run("-c", conf, "-e", "call log_reopen")
        self.assertEqual(status, 0, out + err)
        # The file of the first release, by its own name, is the daemon's
        # too; another file naming the same port is refused.
        status, out, err = run("-c", os.path.join(release, "kxsd.ini"), "-e", "show info")
        self.assertEqual(status, 0, out + err)
        status, out, err = run("-c", os.path.join(upgrade, "kxsd.ini"), "-e", "show info")
        self.assertEqual(status, 1, out + err)
        self.assertIn("belongs to the daemon of [%s/kxsd.ini]" % release, err)
        status, out, err = run("-c", conf, "-e", "exit")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(d.wait(), 0, d.log())

    def test_e_without_the_main_users_login_names_the_pipe(self):
        # permit_root_login=0 (as sshd's PermitRootLogin no) turns off the
        # main user's logins, the debug shell port's too: kxsd -e exit and
        # the logrotate stanza's call are refused (status 3). The start
        # and -p say so beforehand, and the refusal names the key and the
        # fix, a debug pipe, which asks no login and then serves -e.
        dbg_port = free_port()
        base = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw", "permit_root_login": 0, "debug:shell_server_port": dbg_port}
        write_conf(self.conf, base)
        os.chmod(self.conf, 0o600)
        warned = ("permit_root_login=0: the main user [admin] is not admitted: its logins are refused at kxp, kxps, "
                  "the debug shell's port and the web console; kxsd -e (the stop, the log rotation) is refused "
                  "there too: set debug:debug_pipe_name, a pipe that asks no login, for it")
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn(warned, err)
        d = self.start("-c", self.conf)
        self.assertTrue(kxclient.wait_until(lambda: listening(dbg_port), 30))
        self.assertIn(warned, d.log())
        for cmds in ("exit", "call log_reopen"):
            with self.subTest(cmds=cmds):
                status, out, err = run("-c", self.conf, "-e", cmds)
                self.assertEqual(status, 3, out + err)
                self.assertIn("error: the debug shell at 127.0.0.1:%d refused the login: permit_root_login=0 in "
                              "[%s] turns off the main user's logins, the debug shell's too; give the daemon a debug "
                              "pipe (debug:debug_pipe_name, which asks no login" % (dbg_port, self.conf), err)
        self.assertIsNone(d.proc.poll())
        d.console("exit")
        self.assert_stopped(d)
        # With the pipe the warning is gone and -e goes through it.
        write_conf(self.conf, dict(base, **{"debug:debug_pipe_name": "kxnoroot%d" % self.port}))
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertNotIn("kxsd -e (the stop", err)
        d = self.start("-c", self.conf)
        self.assertTrue(kxclient.wait_until(lambda: listening(dbg_port), 30))
        status, out, err = run("-c", self.conf, "-e", "exit")
        self.assertEqual(status, 0, out + err)
        self.assert_stopped(d)

if __name__ == "__main__":
    unittest.main()
