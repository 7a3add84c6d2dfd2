"""kxsd -p beside a start of the same file (KXSD): the warning lines of
both, word for word, over a table of files; the settings a listener could
not serve (addresses that meet, a link-local address without its
interface, a debug pipe name that is a path); how a refusal ends; the
starter file -p judges where none is yet; "no cap" written off for both
logs; -n judged as [log] syslog= is; -e exit, which returns once the
daemon has ended; -e to a daemon whose /tmp is its own, through its
port; the console's output without the debug shell's end
mark; and what a start as another account than root says."""

import ipaddress
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import kxclient
import test_kxsd
from test_kxsd import HOST, KXSD, assert_no_sanitizer_report, free_port, listening, run, write_conf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "libkxsd"))
from kxserver import entering, limited_group  # noqa: E402  (the server tests' control groups)

MIB = 1 << 20

# The head of a console log line: its time and process id.
LINE_HEAD = re.compile(r"^\d\d:\d\d:\d\d \[\d+\] ")


def said(text):
    """The log lines of a console's text, without their time and process
    id, in their order."""
    return [LINE_HEAD.sub("", line) for line in text.splitlines() if LINE_HEAD.match(line)]


def link_local():
    """(address, interface) of a link-local IPv6 address of this host, or
    None (/proc/net/if_inet6: scope 0x20 is the link's)."""
    try:
        with open("/proc/net/if_inet6") as f:
            rows = [line.split() for line in f]
    except OSError:
        return None
    for row in rows:
        if len(row) == 6 and row[3] == "20":
            groups = [row[0][i:i + 4] for i in range(0, 32, 4)]
            return str(ipaddress.IPv6Address(":".join(groups))), row[5]
    return None


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


def private_tmp_root(test):
    """A folder for a daemon whose /tmp is its own (its tmp/ mounted at /tmp
    in a mount namespace of the test's, as systemd's PrivateTmp=yes gives
    one): (folder, its tmp/); the test is skipped where none can be made."""
    if os.path.realpath(KXSD).startswith("/tmp/"):
        test.skipTest("the executable lies in /tmp, which the private /tmp hides")
    root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_private_tmp_", dir="/var/tmp"))
    test.addCleanup(shutil.rmtree, root, True)
    private = os.path.join(root, "tmp")
    os.mkdir(private)
    os.chmod(private, 0o1777)
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --make-rprivate / && mount --bind %s /tmp"
                            % private], capture_output=True, text=True)
    if probe.returncode != 0:
        test.skipTest("no mount namespace here: " + probe.stderr)
    return root, private


def private_tmp_exe(path, private, then=""):
    """A script at path that runs kxsd with its arguments, private (its own
    /tmp) mounted at /tmp; then: more commands run before it."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --make-rprivate / && mount --bind \"$0\" /tmp%s && exec %s "
                "\"$@\"' %s \"$@\"\n" % (then, KXSD, private))
    os.chmod(path, 0o755)
    return path


class CheckTest(unittest.TestCase):
    setUp = test_kxsd.DaemonTest.setUp
    start = test_kxsd.DaemonTest.start

    def base(self, **more):
        keys = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0, "user": "admin",
                "passwd": "adminpw"}
        keys.update(more)
        return keys

    def start_and_exit(self, *args, user=None):
        """A start in the foreground whose console is told exit: (status,
        what it wrote)."""
        p = subprocess.run([KXSD, "-q", *args], input="exit\n", capture_output=True, text=True, timeout=120,
                           preexec_fn=user)
        assert_no_sanitizer_report(p.stdout + p.stderr)
        return p.returncode, p.stdout + p.stderr

    def test_check_gives_the_warnings_of_the_start(self):
        # For each file: the warning lines of -p (status 0) are those of a
        # start of the same file, word for word and in the same order (both
        # at -l warn, so the lines compared are the warnings and errors),
        # among them the lines that say the case.
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[bob]\npasswd=bob-Secret2\n[carol]\npasswd=carol-Secret3\npath_allow_rule=/srv/\n"
                    "shell_enable=1\n[dave]\npasswd=dave-Secret4\npath_allow_rule=%s\n" % self.dir)
        os.chmod(users, 0o600)
        no_vdev = os.path.join(self.dir, "no_such_devices.json")
        cases = [
            ("nothing to say", self.base(), []),
            ("the debug shell beyond this machine", self.base(**{"debug:shell_server_port": free_port(),
                                                                 "debug:shell_server_addr": "0.0.0.0"}),
             ["the debug shell listens on 0.0.0.0, beyond this machine: its login and commands cross the network "
              "in plain text; keep debug:shell_server_addr on 127.0.0.1"]),
            ("the web console beyond this machine", self.base(**{"debug:http_server_port": free_port(),
                                                                 "debug:http_server_addr": "0.0.0.0"}),
             ["the web console listens on 0.0.0.0, beyond this machine"]),
            ("a log cap below its floor", self.base(**{"log:file_size": "0"}),
             ["log:file_size=[0] is below the smallest cap of 2048 bytes: the cap stays at 2097152 bytes"]),
            ("no listener", self.base(kxp_server_port=0),
             ["no client listener: kxp_server_port is 0 and kxps_server_port is 0; no client can connect"]),
            ("kxps without its files and no kxp",
             self.base(kxp_server_port=0, kxps_server_port=free_port(),
                       kxps_crt_file=os.path.join(self.dir, "none.crt"),
                       kxps_key_file=os.path.join(self.dir, "none.key")),
             ["no client listener: kxp_server_port is 0 and kxps has no key or certificate"]),
            ("the main file's notes", self.base(read_timeout=1, permit_root_login=0, **{"login:login_fail_count": 0}),
             ["kxsd:read_timeout=1 is below the floor of 3 seconds", "login:login_fail_count=0: failed logins are not "
              "counted", "permit_root_login=0: the main user [admin] is not admitted"]),
            ("the rights file's users", self.base(user_conf=users),
             ["user [bob] has no path_allow_rule or path_deny_rule", "%s [carol]: user [carol] has path rules and "
              "shell_enable=1: its shell commands and remote shells run as root and reach every file and device root "
              "reaches, whatever its rules say" % users,
              "holds the file rule [%s], which names the folder" % self.dir]),
            ("test devices that cannot be read", self.base(vdev_conf_file=no_vdev),
             ["kxsd:vdev_conf_file=[%s] cannot be read (No such file or directory): no virtual test device is loaded"
              % no_vdev]),
            ("a password without a user", self.base(user=""),
             ["passwd is set but user is empty: the main user is the empty name with this password at kxp and kxps"]),
        ]
        for what, keys, lines in cases:
            with self.subTest(what):
                write_conf(self.conf, keys)
                os.chmod(self.conf, 0o600)
                status, out, err = run("-l", "warn", "-c", self.conf, "-p")
                self.assertEqual(status, 0, err)
                checked = said(err)
                # -t: the same lines alone, no settings, the same status.
                status, out, err = run("-c", self.conf, "-t")
                self.assertEqual((status, out, said(err)), (0, "", checked))
                self.assertEqual(len(err.splitlines()), len(checked), err)
                status, text = self.start_and_exit("-l", "warn", "-c", self.conf)
                self.assertEqual(status, 0, text)
                self.assertEqual(checked, said(text))
                for line in lines:
                    self.assertEqual(len([x for x in checked if line in x]), 1, checked)
                if not lines:
                    self.assertEqual(checked, [])
        # A crash dump folder that is not there: said by the same load, and
        # the start leaves the host's core_pattern as it was (it set it to
        # the missing folder; put back here should it do so again).
        no_dumps = os.path.join(self.dir, "no_dumps")
        write_conf(self.conf, self.base(**{"debug:panic_dump_dir": no_dumps}))
        status, out, err = run("-l", "warn", "-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("debug:panic_dump_dir=[%s] cannot hold crash dumps (No such file or directory)" % no_dumps, err)
        if os.geteuid() == 0:
            core_pattern = "/proc/sys/kernel/core_pattern"
            with open(core_pattern) as f:
                host = f.read()
            try:
                status, text = self.start_and_exit("-l", "warn", "-c", self.conf)
                self.assertEqual(status, 0, text)
                self.assertIn("debug:panic_dump_dir=[%s] cannot hold crash dumps" % no_dumps, text)
                with open(core_pattern) as f:
                    self.assertEqual(f.read(), host)
            finally:
                with open(core_pattern) as f:
                    now = f.read()
                if now != host:
                    with open(core_pattern, "w") as f:
                        f.write(host)

    def test_settings_a_listener_could_not_serve_are_refused(self):
        # An address list whose items meet, a link-local address without
        # its interface, a debug pipe named as a path or too long: -p and the
        # start end with status 2 naming the key and what is wrong (-p's
        # last line says that kxsd would not start with it, the start's that
        # nothing started), before anything listens. The host's own
        # link-local address with its %ifname serves.
        ll = link_local()
        dbg = free_port()
        cases = [
            ({"kxp_server_addr": "0.0.0.0, 127.0.0.1"},
             "kxsd:kxp_server_addr=[0.0.0.0, 127.0.0.1] holds [0.0.0.0] and [127.0.0.1], which meet: [0.0.0.0] takes "
             "every IPv4 address of this host, [127.0.0.1] among them, so its listener cannot bind [127.0.0.1] "
             "beside it; keep one of the two (line 3)"),
            ({"kxp_server_addr": "127.0.0.1, 127.0.0.1"},
             "kxsd:kxp_server_addr=[127.0.0.1, 127.0.0.1] holds [127.0.0.1] twice"),
            ({"debug:shell_server_port": dbg, "debug:shell_server_addr": "127.0.0.1,127.0.0.1"},
             "debug:shell_server_addr=[127.0.0.1,127.0.0.1] holds [127.0.0.1] twice"),
            ({"kxp_server_addr": ll[0] if ll else "fe80::1"},
             "holds [%s], a link-local address without the interface it is on (%%ifname): the listener cannot bind "
             "it so; write it as [%s%%%s]" % ((ll[0], ll[0], ll[1]) if ll else ("fe80::1", "fe80::1", "ifname"))),
            ({"debug:debug_pipe_name": "../x/pipe"},
             "debug:debug_pipe_name=[../x/pipe] holds \"/\": a pipe name is one name such as kxsd, not a path"),
            ({"debug:debug_pipe_name": "p" * 300}, "is 300 characters long: a pipe name holds at most 250"),
        ]
        for keys, line in cases:
            with self.subTest(keys=keys):
                write_conf(self.conf, self.base(**keys))
                status, out, err = run("-c", self.conf, "-p")
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn("%s: " % self.conf, err)
                self.assertIn(line, err)
                self.assertTrue(err.rstrip().endswith("1 setting cannot be used; kxsd would not start with it"), err)
                status, text = self.start_and_exit("-c", self.conf)
                self.assertEqual(status, 2, text)
                self.assertIn(line, text)
                self.assertIn("1 setting cannot be used; nothing started", text)
                self.assertNotIn("Address already in use", text)
                self.assertNotIn("Invalid argument", text)
                self.assertEqual((listening(self.port), listening(dbg)), ("", ""))
        if not ll:
            self.skipTest("no link-local IPv6 address on this host")
        scoped = "%s%%%s" % ll
        write_conf(self.conf, self.base(kxp_server_addr=scoped))
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("kxp_server_addr=%s\n" % scoped, out)
        d = self.start("-c", self.conf, wait=False)
        self.assertTrue(kxclient.wait_until(lambda: listening(self.port) or d.proc.poll() is not None, 30), d.log())
        self.assertIsNone(d.proc.poll(), d.log())
        socket.create_connection((scoped, self.port), timeout=10).close()
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())

    def test_memory_settings_are_judged_against_the_group(self):
        # In a memory group of 512 MiB (the daemon's limit 480 MiB, 15/16
        # of it): a user's bound left unwritten is that limit, without a
        # word; one written above it is warned, naming the daemon's limit
        # and where it comes from; one below what a request of hers holds
        # (32 MiB) ends -t, -p and the start, naming the key and the floor.
        path, _ = limited_group(self, "kxsd_test_check_%d" % os.getpid(), 512 * MIB)
        enter = entering(path, KXSD, "-q")

        def run_in(*args):
            p = subprocess.run([*enter, *args], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
            assert_no_sanitizer_report(p.stdout + p.stderr)
            return p.returncode, p.stdout, p.stderr

        above = "max_user_mem=1024 MiB is above the daemon's limit of 480 MiB (15/16 of the memory control group's "
        floor = "kxsd:max_user_mem=1024 bytes is below 32 MiB, too little for one session of a user to serve its " \
                "largest request"
        # (keys, status, -p's kxsd_max_user_mem, a line said, a line not said)
        cases = [
            ({}, 0, 480 * MIB, None, "max_user_mem"),
            ({"max_user_mem": "1G"}, 0, 1 << 30, above, None),
            ({"max_user_mem": "256M"}, 0, 256 * MIB, None, "max_user_mem"),
            ({"max_user_mem": "0"}, 0, 0, None, "max_user_mem"),
            ({"max_user_mem": "1k"}, 2, None, floor, None),
        ]
        for keys, status, bound, line, unsaid in cases:
            with self.subTest(keys=keys):
                write_conf(self.conf, self.base(**keys))
                os.chmod(self.conf, 0o600)
                got, out, err = run_in("-c", self.conf, "-p")
                self.assertEqual(got, status, err)
                if bound is not None:
                    self.assertIn("kxsd_max_user_mem=%d\n" % bound, out)
                    self.assertIn("kxsd_max_mem=%d (15/16 of the memory control group's" % (480 * MIB), out)
                got_t, out_t, err_t = run_in("-c", self.conf, "-t")
                self.assertEqual((got_t, out_t), (status, ""), err_t)
                for words in (err, err_t):
                    if line:
                        self.assertIn(line, words)
                    if unsaid:
                        self.assertNotIn(unsaid, words)
                if status:
                    self.assertIn("(line ", err[err.index(line):].splitlines()[0])
                    self.assertTrue(err.rstrip().endswith("1 setting cannot be used; kxsd would not start with it"),
                                    err)
                    p = subprocess.run([*enter, "-c", self.conf], input="exit\n", capture_output=True, text=True,
                                       timeout=120)
                    self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                    self.assertIn(line, p.stdout + p.stderr)
                    self.assertIn("1 setting cannot be used; nothing started", p.stdout + p.stderr)
                    self.assertEqual(listening(self.port), "")

    def test_check_where_no_file_is_yet_judges_the_starter(self):
        # The executable alone: -p says that a start would write the
        # starter file and run with it, prints those settings (status 0) and
        # writes nothing; once a start has written it, -p prints the same.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        exe = os.path.join(bin_dir, "kxsd")
        shutil.copy(KXSD, exe)
        starter = os.path.join(bin_dir, "kxsd.ini")
        status, before, err = run("-p", exe=exe)
        self.assertEqual(status, 0, err)
        self.assertIn("no configuration file [%s] yet: a start writes the starter one there and runs with it" % starter,
                      err)
        for line in ("kxsd_conf_file=%s" % starter, "kxp_server_port=6688", "kxps_server_port=6686",
                     "kxps_crt_file=kxsd.crt", "kxsd_permit_root_login=1"):
            self.assertIn(line + "\n", before)
        self.assertEqual(os.listdir(bin_dir), ["kxsd"])
        d = self.start("-s", "kxp_server_port=%d" % self.port, "-s", "kxps_server_port=0", exe=exe)
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        self.assertTrue(os.path.exists(starter))
        status, after, err = run("-p", exe=exe)
        self.assertEqual(status, 0, err)
        self.assertNotIn("no configuration file", err)
        self.assertEqual(before, after)

    def test_no_cap_is_off_for_both_logs(self):
        # "off" is no cap for the log file and the login log alike: -p
        # prints the caps as a running daemon shows them (0), and 0 keeps
        # what each log makes of it (the log file's cap stays, with a
        # warning; the login log has none).
        login = os.path.join(self.dir, "login.log")
        cases = [("off", "off", 0, 0), ("0", "0", 2097152, 0), ("4M", "1M", 4194304, 1048576)]
        for log_cap, login_cap, shown, login_shown in cases:
            with self.subTest(log_cap=log_cap, login_cap=login_cap):
                write_conf(self.conf, self.base(**{"log:file_size": log_cap, "login:login_file": login,
                                                   "login:login_file_size": login_cap}))
                status, out, err = run("-c", self.conf, "-p")
                self.assertEqual(status, 0, err)
                wanted = ["log_file_max_size=%d" % shown, "kxsd_login_file_size=%d" % login_shown]
                for line in wanted:
                    self.assertIn(line + "\n", out)
                d = self.start("-c", self.conf)
                d.console("show config")
                self.assertTrue(kxclient.wait_until(lambda: "log_file_max_size=" in d.log(), 30), d.log())
                d.console("exit")
                self.assertEqual(d.wait(), 0, d.log())
                shown_lines = d.log().replace("\r\n", "\n").splitlines()
                for line in wanted:
                    self.assertIn(line, shown_lines)

    def test_n_is_judged_as_the_syslog_key(self):
        # -n takes what [log] syslog= takes: a URL without its scheme ends
        # -p and the start with status 2 and the reason, before anything
        # listens.
        write_conf(self.conf, self.base())
        bad = "syslog.example:514"
        for args in (["-p"], []):
            with self.subTest(args=args):
                status, out, err = run("-c", self.conf, "-n", bad, *args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn("kxsd: -n %s: is not a syslog URL (udp://host[:port] or tcp://host[:port])" % bad, err)
                self.assertEqual(listening(self.port), "")
        status, out, err = run("-c", self.conf, "-n", "udp://127.0.0.1:9", "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("log_syslog_url=udp://127.0.0.1:9\n", out)

    def test_exit_returns_once_the_daemon_has_ended(self):
        # kxsd -e exit (or its alias e) through the debug shell's port or
        # its pipe returns with status 0 once the daemon's process has
        # ended, so that the start that follows at once serves with the same
        # file.
        doors = [("port", {"debug:shell_server_port": free_port()}, "exit"),
                 ("pipe", {"debug:debug_pipe_name": "kxck%d_%d" % (os.getpid(), self.port)}, "show info;e")]
        for what, keys, cmds in doors:
            with self.subTest(what):
                write_conf(self.conf, self.base(**keys))
                d = self.start("-c", self.conf)
                status, out, err = run("-c", self.conf, "-e", cmds)
                self.assertEqual(status, 0, err)
                self.assertIsNotNone(d.proc.poll(), "kxsd -e %s returned before the daemon ended" % cmds)
                self.assertEqual(d.proc.returncode, 0, d.log())
                again = self.start("-c", self.conf)
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login("admin", "adminpw").errno, 0)
                again.console("exit")
                self.assertEqual(again.wait(), 0, again.log())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and os.path.isdir("/var/tmp"),
                         "a private /tmp is a mount namespace: needs root, unshare and /var/tmp")
    def test_e_reaches_a_daemon_with_a_private_tmp(self):
        # A daemon whose /tmp is its own (a mount namespace of the test's
        # with a folder of its own at /tmp, as systemd's PrivateTmp=yes
        # gives one) makes its debug pipe where kxsd -e run outside it (an
        # administrator, logrotate's postrotate) does not see it. With the
        # debug shell's port set too, -e reaches that port on 127.0.0.1,
        # logs in as the main user and runs its commands, the README's
        # rotation command and exit among them; so it does through the
        # pipe when root's /run/kx_pipe_0 is mounted at the daemon's
        # /tmp/kx_pipe_0 (the folder both see, where -e looks next).
        # With neither, -e ends with 1 in a line that says why and what to
        # set.
        root, private = private_tmp_root(self)
        shared = "/run/kx_pipe_%d" % os.geteuid()
        if not os.path.isdir(shared):
            os.mkdir(shared, 0o700)
        bound = " && mkdir -p -m 0700 /tmp/kx_pipe_%d && mount --bind %s /tmp/kx_pipe_%d" % (os.geteuid(), shared,
                                                                                           os.geteuid())
        # (what, the port set, the shared folder mounted)
        cases = [("port", True, False), ("folder both see", False, True), ("neither", False, False)]
        for what, port, both_see in cases:
            with self.subTest(what):
                # Each case its own daemon: one a failed case leaves holds
                # nothing of the next.
                kxp = free_port()
                pipe = "kxprivate%d" % kxp
                fifo = "kx_pipe_%d/%s_0" % (os.geteuid(), pipe)
                exe = private_tmp_exe(os.path.join(root, "private_tmp.sh"), private, bound if both_see else "")
                conf = os.path.join(root, "kxsd-%s.ini" % what.replace(" ", "_"))
                log = os.path.join(root, "kxsd-%s.log" % what.replace(" ", "_"))
                keys = {"debug:debug_pipe_name": pipe, "log:file": log, "log:level": "info"}
                if port:
                    keys["debug:shell_server_port"] = free_port()
                write_conf(conf, self.base(kxp_server_port=kxp, **keys))
                d = self.start("-c", conf, exe=exe, port=kxp)
                # The pipe is there for the daemon, not in this /tmp.
                self.assertTrue(kxclient.wait_until(
                    lambda: os.path.exists(os.path.join("/proc/%d/root/tmp" % d.proc.pid, fifo)), 30), d.log())
                self.assertFalse(os.path.exists(os.path.join("/tmp", fifo)))
                status, out, err = run("-c", conf, "-e", "show info;call log_reopen")
                if what == "neither":
                    self.assertEqual((status, out), (1, ""), err)
                    self.assertIn("error: no debug shell holds the pipe [%s]: No such file or directory (a daemon "
                                  "whose /tmp is its own, as systemd's PrivateTmp=yes gives it, keeps its pipe out of "
                                  "this process's sight: give it debug:shell_server_port too" % pipe, err)
                    d.console("exit")
                    self.assertEqual(d.wait(), 0, d.log())
                    continue
                self.assertEqual(status, 0, err)
                self.assertIn("ver=1.8.16.2", out)
                self.assertTrue(kxclient.wait_until(lambda: "call log_reopen: the log files were opened again" in
                                                    read_text(log), 30))
                status, out, err = run("-c", conf, "-e", "exit")
                self.assertEqual(status, 0, err)
                self.assertIsNotNone(d.proc.poll(), "kxsd -e exit returned before the daemon ended")
                self.assertEqual(d.proc.returncode, 0, d.log())

    def test_e_says_why_its_login_was_refused(self):
        # A daemon reads user and passwd at its start only: once kxsd -s
        # create_user_pwd=1 has written a new password (as the README says
        # for a leaked one), kxsd -e (a stop, logrotate's postrotate) logs
        # in at the port with the new one and is refused (status 3), and
        # says why from what it knows: the file changed after the daemon
        # that holds the port started; restart it, and what else serves
        # (a pipe, or the daemon's pipe it does not see). It blames
        # permit_root_login=0 for nothing the file does not say. Another
        # file's password, written before the start, is named as not the
        # daemon's. After a restart the new password logs in.
        # (what, keys, the daemon's /tmp its own, a file of its own for -e,
        # the words about the pipe)
        cases = [("permit_root_login not written", {}, False, False,
                  "and give it a debug pipe too (debug:debug_pipe_name), which asks no login"),
                 ("permit_root_login=1 written", {"permit_root_login": 1}, False, False,
                  "and give it a debug pipe too (debug:debug_pipe_name), which asks no login"),
                 ("another file's password", {}, False, True,
                  "and give it a debug pipe too (debug:debug_pipe_name), which asks no login")]
        if os.geteuid() == 0 and shutil.which("unshare") and os.path.isdir("/var/tmp"):
            cases.append(("a pipe the daemon's own /tmp hides", {}, True, False,
                          "its debug pipe [%s] (debug:debug_pipe_name), which asks no login, is not where this "
                          "process looks for it: run kxsd -e as the daemon's account, and for a daemon whose /tmp "
                          "is its own (systemd's PrivateTmp=yes) put the pipe in a folder both see"))
        for what, more, private_tmp, other_file, pipe_words in cases:
            with self.subTest(what):
                kxp = free_port()
                dbg = free_port()
                pipe = "kxrefused%d" % kxp
                exe, folder = KXSD, self.dir
                if private_tmp:
                    folder, private = private_tmp_root(self)
                    exe = private_tmp_exe(os.path.join(folder, "private_tmp.sh"), private)
                    more = dict(more, **{"debug:debug_pipe_name": pipe})
                conf = os.path.join(folder, "kxsd-%d.ini" % kxp)
                keys = self.base(kxp_server_port=kxp, **dict(more, **{"debug:shell_server_port": dbg}))
                write_conf(conf, keys)
                os.chmod(conf, 0o600)
                theirs = conf
                if other_file:
                    theirs = os.path.join(folder, "other-%d.ini" % kxp)
                    write_conf(theirs, dict(keys, passwd="another-Passw0rd"))
                    os.chmod(theirs, 0o600)
                    os.utime(theirs, (1000000000, 1000000000))
                d = self.start("-c", conf, exe=exe, port=kxp)
                self.assertTrue(kxclient.wait_until(lambda: listening(dbg), 30), d.log())
                status, out, err = run("-c", conf, "-e", "show info")
                self.assertEqual(status, 0, err)
                if not other_file:
                    status, out, err = run("-c", conf, "-s", "create_user_pwd=1")
                    self.assertEqual(status, 0, err)
                status, out, err = run("-c", theirs, "-e", "show info;call log_reopen")
                self.assertEqual((status, out), (3, ""), err)
                self.assertIn("error: the debug shell at 127.0.0.1:%d refused the login: " % dbg, err)
                if other_file:
                    self.assertIn("refused the login: the daemon that holds the port (pid %d) does not take user "
                                  "[admin] with the passwd of [%s]: a daemon reads user and passwd at its start "
                                  "only, from the configuration file it was started with" % (d.proc.pid, theirs),
                                  err)
                else:
                    self.assertIn("refused the login: [%s] changed at " % conf, err)
                    self.assertIn(", after the daemon that holds the port (pid %d) started at " % d.proc.pid, err)
                    self.assertIn(": a daemon reads user and passwd at its start only, so a password written since "
                                  "(as kxsd -s create_user_pwd=1 writes one) is not its own yet; restart the daemon "
                                  "(systemctl restart, or SIGTERM to pid %d and a new start) so that it reads them "
                                  "again" % d.proc.pid, err)
                self.assertIn(pipe_words.replace("%s", pipe), err)
                self.assertNotIn("permit_root_login=0", err)
                d.console("exit")
                self.assertEqual(d.wait(), 0, d.log())
                # Restarted, the daemon takes the file's password.
                d = self.start("-c", theirs, exe=exe, port=kxp)
                self.assertTrue(kxclient.wait_until(lambda: listening(dbg), 30), d.log())
                status, out, err = run("-c", theirs, "-e", "show info;exit")
                self.assertEqual(status, 0, err)
                self.assertIn("ver=1.8.16.2", out)
                self.assertEqual(d.wait(), 0, d.log())

    def test_a_quiet_check_prints_only_what_is_wrong(self):
        # -t prints its warnings and nothing else, as sshd -t does: no
        # banner, also without -q, and nothing at all for a file without a
        # fault; -p keeps its banner on standard error.
        cases = [("nothing to say", self.base(), []),
                 ("a user's bound above the daemon's limit", self.base(max_user_mem="8G", max_mem="1G"),
                  ["kxsd:max_user_mem=8192 MiB is above the daemon's limit of 1024 MiB (max_mem)"])]
        for what, keys, lines in cases:
            with self.subTest(what):
                write_conf(self.conf, keys)
                os.chmod(self.conf, 0o600)
                p = subprocess.run([KXSD, "-c", self.conf, "-t"], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                assert_no_sanitizer_report(p.stdout + p.stderr)
                self.assertEqual((p.returncode, p.stdout), (0, ""), p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), len(lines), p.stderr)
                self.assertEqual(len(said(p.stderr)), len(lines), p.stderr)
                for line in lines:
                    self.assertIn(line, p.stderr)
                p = subprocess.run([KXSD, "-c", self.conf, "-p"], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("kxsd-linux-", p.stderr)

    def test_the_console_writes_no_end_mark(self):
        # The console's output (-x) is text: the zero byte that ends a
        # debug shell's reply is not written there.
        write_conf(self.conf, self.base())
        p = subprocess.run([KXSD, "-q", "-c", self.conf, "-x", "show info;echo done"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        assert_no_sanitizer_report((p.stdout + p.stderr).decode(errors="replace"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"ver=1.8.16.2", p.stdout)
        self.assertIn(b"done", p.stdout)
        self.assertNotIn(b"\0", p.stdout + p.stderr)

    def test_a_start_as_another_account_says_what_it_does(self):
        # A start as nobody (its own kxsd.ini) serves and says in a notice
        # what running as that account means, not that root is required.
        if os.geteuid() != 0:
            self.skipTest("another account needs root")
        os.chmod(self.dir, 0o755)
        write_conf(self.conf, self.base())
        os.chown(self.conf, 65534, 65534)
        d = self.start("-c", self.conf, preexec_fn=as_nobody)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        self.assertIn("kxsd runs as uid 65534 (nobody), not as root: it reaches only the files, devices and ports this "
                      "account may use", d.log())
        self.assertNotIn("privileges are required", d.log())


if __name__ == "__main__":
    unittest.main()
