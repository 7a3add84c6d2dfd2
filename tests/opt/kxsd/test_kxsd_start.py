"""What the start and kxsd -p find before anything listens (KXSD): the
kxps key and certificate as the daemon's own files (links and files of
another account at their names, a key others can read), a key found
without its certificate, two doors on one port, and a user of the rights
file without path rules."""

import os
import stat
import subprocess
import unittest

import kxclient
import test_kxsd
from test_kxsd import HOST, free_port, listening, run, write_conf


class StartTest(unittest.TestCase):
    setUp = test_kxsd.DaemonTest.setUp
    start = test_kxsd.DaemonTest.start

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


if __name__ == "__main__":
    unittest.main()
