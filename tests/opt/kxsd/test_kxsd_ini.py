"""kxsd.ini and the rights file as every reader reads them (KXSD): a line
that an editor or Python's RawConfigParser takes otherwise (a CR inside it, a
key indented more than the key above it, a quoted password, a blank inside
a section's brackets, single quotes) or one too long to read ends the start
and -p with 2, naming the file, the section, the key and the line, and a
file indented as smb.conf is starts; a rule list written as other tools write lists keeps
every rule or is refused; -p names an address that no interface of this
host holds and prints the log settings and the times as a start takes
them; -e reaches a running daemon while its rights file is half edited."""

import configparser
import os
import unittest

import kxclient
import test_kxsd
from test_kxsd import HOST, listening, run, session, write_conf

# A refusal of the settings, and how it ends: for a start, for -p (which
# starts nothing) and for -e (which sends nothing).
UNUSABLE = "kxsd: configuration file [%s]: %d setting%s cannot be used; %s"
ENDS = {"start": "nothing started", "-p": "kxsd would not start with it", "-e": "nothing was sent"}


class IniTest(unittest.TestCase):
    setUp = test_kxsd.DaemonTest.setUp
    start = test_kxsd.DaemonTest.start
    assert_stopped = test_kxsd.DaemonTest.assert_stopped

    def share(self):
        """A share with a private folder, bob's folder and key files."""
        share = os.path.join(self.dir, "share")
        for sub in ("private", "bob"):
            os.makedirs(os.path.join(share, sub))
        for name in ("private/secret.txt", "bob/notes.txt", "id.key", "server.pem", "a.txt"):
            with open(os.path.join(share, name), "w") as f:
                f.write("x\n")
        return share

    def main_conf(self, users, extra=""):
        with open(self.conf, "w") as f:
            f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=%s\nkxps_server_port=0\nuser=admin\npasswd=adminpw\n"
                    "user_conf=%s\n%s" % (self.port, HOST, users, extra))

    def assert_refused(self, said, count=1, runs=(("-p",), ())):
        """-p and the start (runs) end with 2, said on standard error,
        nothing printed and nothing listening."""
        for args in runs:
            status, out, err = run("-c", self.conf, *args)
            self.assertEqual((status, out), (2, ""), err)
            self.assertIn(said, err)
            self.assertIn(UNUSABLE % (self.conf, count, "" if count == 1 else "s", ENDS[args[0] if args else "start"]),
                          err)
            self.assertEqual(listening(self.port), "")

    def test_a_cr_inside_a_line_ends_the_start_with_2(self):
        # path_deny_rule=<share>/private/ CR write_enable=0 was one rule that
        # matched nothing: the start answered 0 and bob read the private
        # file; lsblk_blacklist=/dev/loop* CR , /dev/sd* stopped hiding the
        # loop devices. An editor and configparser show two lines there.
        share = self.share()
        users = os.path.join(self.dir, "users.ini")
        cr = "holds a carriage return (CR) inside its line, where other readers (editors, Python's RawConfigParser) " \
             "begin a new line: remove it, or end the line there with a line feed"
        cases = [
            # (bob's lines after passwd, kxsd.ini's lines after [kxsd], the line said)
            ("path_allow_rule=%s/\npath_deny_rule=%s/private/\rwrite_enable=0\n" % (share, share), "",
             "%s: bob:path_deny_rule %s (line 4)" % (users, cr)),
            ("path_allow_rule=%s/\n# old rules\rpath_deny_rule=%s/\n" % (share, share), "",
             "%s: [bob] %s (line 4)" % (users, cr)),
            ("path_allow_rule=%s/\n" % share, "lsblk_blacklist=/dev/loop*\r, /dev/sd*\n",
             "%s: kxsd:lsblk_blacklist %s (line 8)" % (self.conf, cr)),
            ("path_allow_rule=%s/\npath_deny_rule=%s/private/\x1b[2K\n" % (share, share), "",
             "%s: bob:path_deny_rule holds the control character 0x1B, which other readers take otherwise: remove it "
             "(line 4)" % users),
        ]
        for rights, main, said in cases:
            with self.subTest(said=said):
                with open(users, "wb") as f:
                    f.write(("[bob]\npasswd=pw\n" + rights).encode())
                self.main_conf(users, main)
                self.assert_refused(said)
        # Written as two lines, the rule holds.
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule=%s/private/\r\nwrite_enable=0\r\n"
                    % (share, share))
        self.main_conf(users)
        d = self.start("-c", self.conf)
        c = session(self, self.port, "bob")
        self.assertEqual(c.open2(os.path.join(share, "a.txt")).errno, 0)
        self.assertEqual(c.open2(os.path.join(share, "private", "secret.txt")).errno, -10)
        d.console("exit")
        self.assert_stopped(d)

    def test_rule_lists_that_run_rules_together_end_the_start_with_2(self):
        # "*.key *.pem" (as rsyncd writes a list), ".../private/ .../bob/",
        # ".../private/:.../bob/" and "*.key;*.pem" (quoted or not) were one
        # rule each, which refused nothing: bob read id.key, server.pem,
        # private/ and bob/. Each ends the start naming the key and saying
        # to separate rules with ','.
        share = self.share()
        users = os.path.join(self.dir, "users.ini")
        private, bob = os.path.join(share, "private/"), os.path.join(share, "bob/")
        together = "which this list takes as one rule, where other tools part the rules"
        cases = [
            ("*.key *.pem", users + ": bob:path_deny_rule=[*.key *.pem] holds [*.key *.pem], %s [*.key] and [*.pem] at blanks: "
             "separate rules with ',' (a name that holds a blank is written in quotes) (line 4)" % together),
            ("%s %s" % (private, bob), "%s [%s] and [%s] at blanks: separate rules with ','" % (together, private, bob)),
            ("%s:%s" % (private, bob), "%s [%s] and [%s] at \":\": separate rules with ','" % (together, private, bob)),
            ("\"*.key;*.pem\"", users + ": bob:path_deny_rule=[*.key;*.pem] holds [*.key;*.pem], %s [*.key] and [*.pem] at "
             "\";\": separate rules with ',' (line 4)" % together),
            ("*.key;*.pem", users + ": bob:path_deny_rule holds \";\" in its value, where a reader ends the value: separate "
             "rules with ',' (line 4)"),
            ("*.key, %s *.pem" % private, "holds [%s *.pem], %s [%s] and [*.pem] at blanks" % (private, together,
                                                                                            private)),
            ("%s/Old /Archive/" % share, "%s [%s/Old] and [/Archive/] at blanks: separate rules with ',' (a name "
             "that holds a blank is written in quotes)" % (together, share)),
        ]
        for rules, said in cases:
            with self.subTest(rules=rules):
                with open(users, "w") as f:
                    f.write("[bob]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule=%s\n" % (share, rules))
                self.main_conf(users)
                self.assert_refused(said)
        # The devices the device list leaves out, likewise.
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=%s/\n" % share)
        for value in ("/dev/loop* /dev/ram*", "\"/dev/loop* /dev/ram*\""):
            self.main_conf(users, "lsblk_blacklist=%s\n" % value)
            self.assert_refused("%s: kxsd:lsblk_blacklist=[/dev/loop* /dev/ram*] holds [/dev/loop* /dev/ram*], which "
                                "this list takes as one pattern, where other tools part the patterns [/dev/loop*] and "
                                "[/dev/ram*] at blanks: separate patterns with ',' (line 8)" % self.conf)
        # Separated by ",", every rule holds; a folder name with a blank
        # stays one (quoted where what follows the blank would read as a
        # rule of its own).
        for name in ("My Documents", "Old /Archive"):
            os.makedirs(os.path.join(share, name))
            with open(os.path.join(share, name, "f.txt"), "w") as f:
                f.write("x\n")
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule=*.key, *.pem, %s, %s/My Documents/\n"
                    "[carol]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule=\"%s/Old /Archive/\"\n"
                    % (share, private, share, share, share))
        self.main_conf(users)
        d = self.start("-c", self.conf)
        c = session(self, self.port, "bob")
        self.assertEqual(c.open2(os.path.join(share, "a.txt")).errno, 0)
        self.assertEqual(c.open2(os.path.join(bob, "notes.txt")).errno, 0)
        for name in ("id.key", "server.pem", "private/secret.txt", "My Documents/f.txt"):
            self.assertEqual(c.open2(os.path.join(share, name)).errno, -10, name)
        c = session(self, self.port, "carol")
        self.assertEqual(c.open2(os.path.join(share, "My Documents", "f.txt")).errno, 0)
        self.assertEqual(c.open2(os.path.join(share, "Old /Archive", "f.txt")).errno, -10)
        d.console("exit")
        self.assert_stopped(d)

    def test_lines_configparser_takes_otherwise_end_the_start_with_2(self):
        # An indented key line (a continuation for configparser), a quoted
        # password (configparser keeps the quotes), a blank inside a
        # section's brackets (configparser keeps it in the name), single
        # quotes (git config and configparser keep them) and configparser's
        # [DEFAULT] section: each was taken, and meant another thing to
        # configparser, whose view the test reads alongside.
        users = os.path.join(self.dir, "users.ini")
        cases = [
            # (the rights file, bob's section as this daemon's reader takes it, the line said)
            ("[bob]\npasswd=pw\npath_allow_rule=/srv/\n  write_enable=1\n",
             {"passwd": "pw", "path_allow_rule": "/srv/", "write_enable": "1"},
             "%s: bob:write_enable is indented more than the key line before it (path_allow_rule, line 3), where "
             "Python's RawConfigParser reads it as more of that key's value: indent it no more than that line (line 4)"
             % users),
            ("[bob]\npasswd=\"Bob-pw1\"\npath_allow_rule=/srv/\n", {"passwd": "Bob-pw1", "path_allow_rule": "/srv/"},
             "%s: bob:passwd is written in quotes, which Python's RawConfigParser keeps as part of the value" % users),
            ("[ bob ]\npasswd=pw\npath_allow_rule=/srv/\n", {"passwd": "pw", "path_allow_rule": "/srv/"},
             "%s: [bob] is a section header with a blank inside its brackets, which other readers (Python's "
             "RawConfigParser) keep in the name: write [bob] (line 1)" % users),
            ("[bob]\npasswd=pw\npath_allow_rule='/srv/'\n", {"passwd": "pw", "path_allow_rule": "/srv/"},
             "%s: bob:path_allow_rule is written in single quotes, which other readers (git config, Python's "
             "RawConfigParser) keep as part of the value: write it in double quotes" % users),
            ("[DEFAULT]\npasswd=pw\npath_allow_rule=/srv/\n[bob]\npasswd=pw\n", {"passwd": "pw"},
             "%s: [DEFAULT] is the section whose keys Python's RawConfigParser gives every other section, not a user" %
             users),
        ]
        for text, ours, said in cases:
            with self.subTest(text=text):
                with open(users, "w") as f:
                    f.write(text)
                parser = configparser.RawConfigParser()
                parser.read(users)
                theirs = dict(parser["bob"]) if parser.has_section("bob") else None
                self.assertNotEqual(theirs, ours)
                self.main_conf(users)
                self.assert_refused(said)

    def test_indented_files_start_and_long_lines_are_named(self):
        # kxsd.ini and the rights file indented as smb.conf and testparm
        # write them ended the start ("begins with a blank"), though
        # RawConfigParser reads them as written; a line over the reader's
        # limit ended it naming neither the line nor the key.
        share = self.share()
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[bob]\n\tpasswd = pw\n\tpath_allow_rule = %s/\n\n[carol]\n  passwd=pw\n"
                    "  path_allow_rule=%s/bob/\n" % (share, share))
        with open(self.conf, "w") as f:
            f.write("  [kxsd]\n  kxp_server_port = %d\n  kxp_server_addr = %s\n  kxps_server_port = 0\n"
                    "  user = admin\n  passwd = adminpw\n  user_conf = %s\n" % (self.port, HOST, users))
        parser = configparser.RawConfigParser()
        parser.read([self.conf, users])
        self.assertEqual(parser["bob"]["path_allow_rule"], share + "/")
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("kxp_server_port=%d\n" % self.port, out)
        d = self.start("-c", self.conf)
        c = session(self, self.port, "bob")
        self.assertEqual(c.open2(os.path.join(share, "a.txt")).errno, 0)
        c = session(self, self.port, "carol")
        self.assertEqual(c.open2(os.path.join(share, "a.txt")).errno, -10)
        self.assertEqual(c.open2(os.path.join(share, "bob", "notes.txt")).errno, 0)
        d.console("exit")
        self.assert_stopped(d)
        # A list of rules longer than a line holds, in the rights file and
        # in kxsd.ini, named with its file, line, key and length.
        rules = ", ".join("%s/f%04d.txt" % (share, i) for i in range(40))
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule=%s\n" % (share, rules))
        self.main_conf(users)
        self.assert_refused("%s: bob:path_deny_rule is %d characters long, where a line of this file holds at most "
                            "1022: shorten it (line 4)" % (users, len("path_deny_rule=") + len(rules)))
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=%s/\n" % share)
        blacklist = ",".join("/dev/loop%d" % i for i in range(120))
        self.main_conf(users, "lsblk_blacklist=%s\n" % blacklist)
        self.assert_refused("%s: kxsd:lsblk_blacklist is %d characters long, where a line of this file holds at "
                            "most 1022: shorten it (line 8)" % (self.conf, len("lsblk_blacklist=") + len(blacklist)))

    def assert_addr_refused(self):
        """-p names an address that no interface of this host holds; the
        start finds it binding (status 1)."""
        self.assert_refused("%s: kxsd:kxp_server_addr=[127.0.0.1,192.0.2.7] holds [192.0.2.7], which is no address "
                            "of this host: its listener cannot bind it (write an address an interface of this host "
                            "holds, or leave the key empty for every address) (line 3)" % self.conf, runs=(("-p",),))
        # As the start finds it, binding.
        status, out, err = run("-c", self.conf)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(listening(self.port), "")

    def test_check_names_foreign_addresses_and_prints_what_the_start_takes(self):
        # -p passed an address that is none of this host's (the start then
        # failed), printed log_file_name='' and the file switch off where a
        # [log] file was set, and times in ms under names that copy back as
        # seconds (read_timeout=10000: 10,000 s).
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=/srv/\n")
        self.main_conf(users, "read_timeout=25\nidle_session_timeout=90\n")
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("kxp_server_addr=%s" % HOST, "kxp_server_addr=127.0.0.1, 192.0.2.7"))
        with open("/proc/sys/net/ipv4/ip_nonlocal_bind") as f:
            nonlocal_bind = f.read().strip() == "1"  # then the kernel binds it, and -p takes it
        if not nonlocal_bind:
            self.assert_addr_refused()
        log = os.path.join(self.dir, "logs", "kxsd.log")
        os.mkdir(os.path.dirname(log))
        self.main_conf(users, "read_timeout=25\nidle_session_timeout=90\n[log]\nfile_dir=%s\nfile=kxsd.log\n"
                              "file_size=1M\nsyslog=udp://127.0.0.1:514\n" % os.path.dirname(log))
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        for line in ("kxsd_read_timeout=25", "idle_session_timeout=90", "log_shell_enale_out=1",
                     "log_file_enale_out=1", "log_file_name=%s" % log, "log_file_max_size=1048576",
                     "log_syslog_enale_out=1", "log_syslog_url=udp://127.0.0.1:514"):
            self.assertIn(line + "\n", out)
        self.assertFalse(os.path.exists(log), "-p writes no file")
        # The printed times copy back to the same values; -o and -d as a
        # start takes them.
        self.main_conf(users, "read_timeout=%s\nidle_session_timeout=%s\n" % (
            out.split("kxsd_read_timeout=")[1].split("\n")[0], out.split("idle_session_timeout=")[1].split("\n")[0]))
        status, again, err = run("-c", self.conf, "-p", "-d", "-o", log)
        self.assertEqual(status, 0, err)
        for line in ("kxsd_read_timeout=25", "idle_session_timeout=90", "log_shell_enale_out=0",
                     "log_file_enale_out=1", "log_file_name=%s" % log):
            self.assertIn(line + "\n", again)
        # Started, the daemon shows what -p printed, a syslog password in
        # neither.
        self.main_conf(users, "read_timeout=25\n[log]\nfile=%s\nfile_keep_old=1\n"
                              "syslog=udp://ops:s3cret@127.0.0.1:514\n[login]\nlogin_file_keep_old=yes\n" % log)
        _, checked, err = run("-c", self.conf, "-p")
        d = self.start("-c", self.conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            r = c.ioctl2(kxclient.SHELL_CMD, "show config", olen=1 << 16)
            self.assertEqual(r.errno, 0, r.fields)
            shown = r["data"].split(b"\0")[0].decode().replace("\r\n", "\n")
        for key in ("kxsd_read_timeout", "idle_session_timeout", "log_file_enale_out", "log_file_name",
                    "log_file_max_size", "log_syslog_enale_out", "log_syslog_url", "log_file_keep_old",
                    "kxsd_login_file_keep_old"):
            want = [line for line in checked.splitlines() if line.startswith(key + "=")]
            self.assertEqual(len(want), 1, checked)
            self.assertIn(want[0] + "\n", shown)
        for text in (checked, shown):
            self.assertIn("log_file_keep_old=1\n", text)
            self.assertIn("kxsd_login_file_keep_old=1\n", text)
            self.assertNotIn("s3cret", text)
        d.console("exit")
        self.assert_stopped(d)

    def test_e_reaches_the_daemon_while_its_rights_file_is_half_edited(self):
        # With a mistake in the rights file, -e "show ctx" and -e exit
        # printed "nothing started" with status 2 and reached nothing.
        users = os.path.join(self.dir, "users.ini")
        dbg_port = test_kxsd.free_port()
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=/srv/\n")
        self.main_conf(users, "[debug]\nshell_server_port=%d\n" % dbg_port)
        d = self.start("-c", self.conf)
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=/srv/ /srv/b/\npath_deny_rule: *.key\n")
        # Half edited too, outside what -e reads.
        self.main_conf(users, "readonly=maybe\n[debug]\nshell_server_port=%d\n[log]\nlevel=loud\n" % dbg_port)
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual((status, out), (2, ""), err)
        status, out, err = run("-c", self.conf, "-e", "show ctx")
        self.assertEqual(status, 0, out + err)
        self.assertIn("no sessions", out)
        self.assertNotIn("nothing started", err)
        # A fault in what -e reads is said as the start says it.
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("shell_server_port=%d" % dbg_port, "shell_server_port=%d # the shell" % dbg_port)
                    .replace("passwd=adminpw", "passwd=\"adminpw\""))
        status, out, err = run("-c", self.conf, "-e", "exit")
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn("%s: kxsd:passwd is written in quotes" % self.conf, err)
        self.assertIn(UNUSABLE % (self.conf, 1, "", ENDS["-e"]), err)
        self.assertIsNone(d.proc.poll())
        with open(self.conf, "w") as f:
            f.write(text)
        status, out, err = run("-c", self.conf, "-e", "exit")
        self.assertEqual(status, 0, out + err)
        self.assert_stopped(d)


if __name__ == "__main__":
    unittest.main()
