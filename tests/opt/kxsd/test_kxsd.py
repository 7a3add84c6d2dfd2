"""The daemon's executable (KXSD): the starter configuration and the
loopback login of a first start, the stop by signal, by "exit" on the
console and by a shell command over the protocol (status 0, listeners
closed as ss sees them), the instance check (a second kxsd, and other
programs that hold the port), the command line, the configuration file's
errors and the exit statuses of its one-shot actions, the update check
against python3 -m http.server, create_user_pwd followed by a login,
kill_all on copies of sleep, and the source paths of log lines."""

import ipaddress
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import kxclient
import kxdisk
import kxshell
from kxshard import load_tests  # noqa: F401 (the module is split over CTest entries)
from kxclient import CONF_GET, SHELL_CMD

KXSD = os.environ["KXSD"]
HOST = "127.0.0.1"
VERSION = "1.8.16.2"
USAGE = ("Usage: kxsd [opt] [arguments] ...\n\t-c [config_file]  set config file\n"
         "\t-p check the config as the start does and print it (status 2 and what cannot be used on a refusal)\n"
         "\t-t check the config as -p does and print only its warnings and errors, as sshd -t (same status)\n"
         "\t-s [list|key=val] Set configuration options\n"
         "\t-e [\"cmd;...\"] execute string 'cmd' in the running instance\n"
         "\t-x [\"cmd;...\"] execute string 'cmd' in a console shell of this process, then exit\n"
         "\t-v show version\n\t-q Do not display the startup banner and copyright message\n"
         "\t-d Run as a daemon: returns once it serves (status 0), or with status 1 and the reason when it cannot\n"
         "\t-o [log_file]     set output log file\n"
         "\t-n [syslog_url]   send the log to syslog: udp://host:514 or tcp://host:port\n"
         "\t-l [log_level]    set log level: verb, dbg, info, noti, warn, err, crit\n"
         "\t-h display this help (also --help; --version is -v)\n")
# How a refusal of the settings ends: a start's line, and -p's.
ENDS = {False: "nothing started", True: "kxsd would not start with it"}
SIGHUP_LINE = "SIGHUP: kxsd reads its configuration and the rights file at start only; restart it to apply changes"


def free_port():
    return kxclient.free_port()


def listening(port):
    """The listening sockets on port, as ss reports them."""
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True, check=True).stdout
    return out.strip()


def listener_pid(port):
    """The process id of the program listening on port, as ss reports it."""
    out = subprocess.run(["ss", "-ltnpH", "sport = :%d" % port], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"pid=(\d+)", out).group(1))


def without_ipv6():
    """In a child before its exec: a seccomp filter under which every IPv6
    socket fails with EAFNOSUPPORT, as on a host whose kernel has no IPv6
    (x86_64 only)."""
    import ctypes
    import struct
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    allow, fail = 0x7FFF0000, 0x00050000 | 97  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EAFNOSUPPORT
    prog = [
        (ld, 0, 0, 4), (jeq, 0, 5, 0xC000003E),  # seccomp_data.arch: AUDIT_ARCH_X86_64
        (ld, 0, 0, 0), (jeq, 0, 3, 41),  # nr: socket
        (ld, 0, 0, 16), (jeq, 0, 1, 10),  # args[0]: AF_INET6
        (ret, 0, 0, fail), (ret, 0, 0, allow),
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *i) for i in prog))
    fprog = struct.pack("=HxxxxxxQ", len(prog), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:  # NO_NEW_PRIVS, SECCOMP
        os._exit(99)


def write_conf(path, keys):
    """An INI file: plain keys in [kxsd], "section:key" in their section."""
    sections = {"kxsd": {}}
    for key, value in keys.items():
        section, _, name = key.rpartition(":")
        sections.setdefault(section or "kxsd", {})[name] = value
    with open(path, "w") as f:
        for name, items in sections.items():
            f.write("[%s]\n" % name)
            for k, v in items.items():
                f.write("%s=%s\n" % (k, v))


class Holder:
    """A program that listens on 127.0.0.1:port and never answers (python3's
    socket): started, ready once it has said so."""

    def __init__(self, port):
        code = ("import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', %d))\ns.listen()\n"
                "print('ready', flush=True)\nsys.stdin.read()\n" % port)
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", code], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline() != "ready\n":
            raise RuntimeError("the holder did not listen on %d" % port)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def sanitizer_reports(log):
    """The lines of log that open or sum up a sanitizer's report:
    AddressSanitizer's, ThreadSanitizer's and LeakSanitizer's ("...Sanitizer:")
    and UndefinedBehaviorSanitizer's ("runtime error:")."""
    return [line for line in log.splitlines() if "Sanitizer:" in line or "runtime error:" in line]


def assert_no_sanitizer_report(log):
    """Fails on any sanitizer's report in a daemon's log, showing its end."""
    found = sanitizer_reports(log)
    if found:
        raise AssertionError("sanitizer report in the daemon's log: %s\n%s" % (found[:4], log[-8000:]))


def run(*args, exe=KXSD, timeout=60, stdin=subprocess.DEVNULL):
    """A one-shot run: (status, standard output, standard error); fails on a
    sanitizer's report in either."""
    p = subprocess.run([exe, "-q", *args], capture_output=True, text=True, timeout=timeout, stdin=stdin)
    assert_no_sanitizer_report(p.stdout + p.stderr)
    return p.returncode, p.stdout, p.stderr


class Daemon:
    """kxsd in the foreground, its console on a pipe, its log in a file."""

    def __init__(self, *args, exe=KXSD, port=None, wait=True, preexec_fn=None, env=None):
        """env: variables set for the daemon over this process's."""
        self.port = port
        self.log_file = tempfile.NamedTemporaryFile(prefix="kxsd_daemon_", suffix=".log", delete=False)
        self.proc = subprocess.Popen([exe, "-q", *args], stdin=subprocess.PIPE, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, preexec_fn=preexec_fn,
                                     env=dict(os.environ, **env) if env else None)
        if wait and port and not kxclient.wait_until(self.accepts, 30):
            log = self.log()
            self.stop()
            raise RuntimeError("kxsd did not start:\n" + log)

    def accepts(self):
        if self.proc.poll() is not None:
            raise RuntimeError("kxsd ended with %s:\n%s" % (self.proc.returncode, self.log()))
        try:
            socket.create_connection((HOST, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        with open(self.log_file.name, errors="replace") as f:
            return f.read()

    def console(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the daemon and removes its log; fails on a sanitizer's report
        in that log, so that no daemon of a test leaves one unseen."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        log = self.log()
        os.unlink(self.log_file.name)
        assert_no_sanitizer_report(log)
        return self.proc.returncode


def users_daemon(root, port, users, env=None):
    """A daemon on port with the rights file users, its configuration in
    root, logging verbosely; env as for Daemon."""
    conf = os.path.join(root, "kxsd.ini")
    write_conf(conf, {"kxp_server_port": port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                      "user": "admin", "passwd": "adminpw", "user_conf": users})
    return Daemon("-c", conf, "-l", "verb", port=port, env=env)


def session(test, port, user, passwd="pw"):
    """A connection of the test logged in as user, without a codec; closed
    at the test's end."""
    c = kxclient.Connection(HOST, port)
    test.addCleanup(c.close)
    test.assertEqual(c.login(user, passwd).errno, 0)
    test.assertEqual(c.set_codec("none").errno, 0)
    return c


class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_daemon_"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "kxsd.ini")
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "user": "admin",
                               "passwd": "adminpw"})

    def start(self, *args, port=None, **kw):
        d = Daemon(*args, port=self.port if port is None else port, **kw)
        self.addCleanup(d.stop)
        return d

    def assert_stopped(self, d, status=0):
        self.assertEqual(d.wait(), status, d.log())
        self.assertEqual(listening(self.port), "")
        assert_no_sanitizer_report(d.log())

    def test_first_start_writes_the_starter_and_admits_loopback(self):
        # The executable alone in a directory: the configuration appears beside it.
        os.mkdir(os.path.join(self.dir, "bin"))
        exe = os.path.join(self.dir, "bin", "kxsd")
        shutil.copy(KXSD, exe)
        d = self.start("-s", "kxp_server_port=%d" % self.port, "-s", "kxps_server_port=0", exe=exe)
        starter = os.path.join(self.dir, "bin", "kxsd.ini")
        with open(starter) as f:
            text = f.read()
        for line in ("[kxsd]", "kxp_server_port=6688", "kxps_server_port=6686", "user=", "passwd="):
            self.assertIn(line + "\n", text)
        # The other sections with their most used keys, commented out; the
        # note on the empty login.
        for line in ("; [login]", "; login_file=kxsd-login.log", "; [debug]", "; debug_pipe_name=kxsd",
                     "; shell_server_port=6681", "; [log]", "; file=kxsd.log", "; file_mode=a"):
            self.assertIn(line + "\n", text)
        note = "; Until user and passwd are set"
        self.assertIn(note, text)
        self.assertEqual(stat.S_IMODE(os.stat(starter).st_mode), 0o600)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("", "").errno, 0)
            r = c.ioctl2(CONF_GET, olen=64)
            self.assertEqual(r["data"].rstrip(b"\0"), b"allow_add_user=1\nallow_set_readonly=1")
            # The main user may run a shell.
            sh = kxshell.Shell(c, cmd="echo hi; exit 5")
            self.assertEqual((sh.status, sh.wait_exit(), sh.out), ("OK", "5", b"hi\n"))
        d.console("exit")
        self.assert_stopped(d)
        # Each commented section, its "; " taken off, is a section the start
        # takes.
        on = re.sub(r"(?m)^; (\[\w+\]|[a-z_]+=.*)$", r"\1", text)
        on = on.replace("file=kxsd.log", "file=" + os.path.join(self.dir, "bin", "kxsd.log"))
        checked = os.path.join(self.dir, "bin", "on.ini")
        with open(checked, "w") as f:
            f.write(on)
        os.chmod(checked, 0o600)
        status, out, err = run("-c", checked, "-p", exe=exe)
        self.assertEqual(status, 0, err)
        self.assertIn("debug_server_port=6681\n", out)
        self.assertIn("log_file_mode=a\n", out)
        # Once create_user_pwd has set the credentials, the note goes; the
        # rest of the file stays.
        status, out, err = run("-s", "create_user_pwd=1", exe=exe)
        self.assertEqual(status, 0, err)
        with open(starter) as f:
            after = f.read()
        self.assertNotIn(note, after)
        self.assertIn("; kxsd configuration, written at the first start.\n; The kxps listener", after)
        self.assertIn("\nuser=root\n", after)
        self.assertEqual(re.sub(r"(?m)^(user|passwd)=.*$", "", after),
                         re.sub(r"(?m)^(user|passwd)=.*$", "", re.sub(r"; Until user and passwd.*?\n(; .*?\n){3}", "",
                                                                    text)))

    def test_the_client_settings_folder_is_made_with_its_parents(self):
        # KX_ENV_CONF_DIR naming a folder some levels below the last one
        # there: each missing one is made, private; the client's settings
        # file is not written in it.
        folder = os.path.join(self.dir, "settings", "client", "kx")
        d = self.start("-c", self.conf, env={"KX_ENV_CONF_DIR": folder})
        made = "client settings folder [%s] made" % folder
        self.assertTrue(kxclient.wait_until(lambda: made in d.log(), 30), d.log())
        for part in ("settings", "settings/client", "settings/client/kx"):
            st = os.lstat(os.path.join(self.dir, part))
            self.assertTrue(stat.S_ISDIR(st.st_mode), part)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o700, part)
        self.assertEqual(os.listdir(folder), [])

    def test_no_client_settings_file_is_written(self):
        # The executable alone in a directory, its configuration elsewhere
        # (-c): neither beside the one nor beside the other is a
        # kx_client.ini written, at the start or by device opens; a
        # reference to the session "localhost" names this machine all the
        # same.
        os.mkdir(os.path.join(self.dir, "bin"))
        exe = os.path.join(self.dir, "bin", "kxsd")
        shutil.copy(KXSD, exe)
        disk = os.path.join(self.dir, "disk.img")
        with open(disk, "wb") as f:
            f.write(b"sector zero".ljust(4096, b"\0"))
        d = self.start("-c", self.conf, exe=exe)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            self.assertEqual(c.set_codec("none").errno, 0)
            for path in (disk, "///localhost" + disk):
                r = c.open(path, kxclient.RO | kxclient.BDEV)
                self.assertEqual(r.errno, 0, r.fields)
                r, data = c.read(r["fd"], 11, offset=0)
                self.assertEqual(data, b"sector zero")
        d.console("exit")
        self.assert_stopped(d)
        self.assertNotIn("kx_client.ini", os.listdir(os.path.join(self.dir, "bin")))
        self.assertNotIn("kx_client.ini", os.listdir(self.dir))

    def test_stop_signals_give_0_and_close_the_listeners(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                # A port of its own: the last one's connection may still hold its port.
                self.port = free_port()
                write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "user": "admin",
                                       "passwd": "adminpw"})
                d = self.start("-c", self.conf)
                self.assertNotEqual(listening(self.port), "")
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login("admin", "adminpw").errno, 0)
                    d.proc.send_signal(sig)
                    self.assert_stopped(d)

    def test_daemon_mode_stops_on_sigterm(self):
        if "libtsan" in subprocess.run(["ldd", KXSD], capture_output=True, text=True).stdout:
            self.skipTest("ThreadSanitizer does not support the fork of a threaded process")
        log = os.path.join(self.dir, "daemon.log")
        dbg = free_port()
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "user": "admin",
                               "passwd": "adminpw", "debug:shell_server_port": dbg})
        p = subprocess.run([KXSD, "-c", self.conf, "-o", log, "-d"], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        assert_no_sanitizer_report(p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)  # the starting process ends at once,
        self.assertNotIn("press any key", p.stderr)  # prompting for nothing
        self.assertNotIn("no log output", p.stderr)  # and its log has a file
        self.assertTrue(kxclient.wait_until(lambda: listening(self.port), 30))
        pid = listener_pid(self.port)
        # SIGHUP reads nothing again and says so; the daemon goes on.
        os.kill(pid, signal.SIGHUP)
        def logged():
            with open(log) as f:
                return f.read()

        self.assertTrue(kxclient.wait_until(lambda: SIGHUP_LINE in logged(), 30), logged())
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
        # A daemon has no console: run answers the shell that ran it.
        self.assertTrue(kxclient.wait_until(lambda: listening(dbg), 30))
        self.assertEqual(run("-c", self.conf, "-e", "run echo from_the_daemon")[:2], (0, "from_the_daemon\n"))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(kxclient.wait_until(lambda: not os.path.exists("/proc/%d" % pid), 30))
        self.assertEqual(listening(self.port), "")

    def test_sighup_says_that_nothing_is_read_again(self):
        d = self.start("-c", self.conf)
        d.proc.send_signal(signal.SIGHUP)
        self.assertTrue(kxclient.wait_until(lambda: SIGHUP_LINE in d.log(), 30), d.log())
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
        d.console("exit")
        self.assert_stopped(d)
        self.assertEqual(d.log().count(SIGHUP_LINE), 1, d.log())

    def test_exit_in_a_shell_command_stops_the_service(self):
        d = self.start("-c", self.conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            r = c.ioctl2(SHELL_CMD, "show ctx", olen=4096)
            self.assertEqual(r.errno, 0, r.fields)
            # The start's readiness probe may still hold a place of its own
            # while the daemon tears it down: the login is one of the places.
            self.assertRegex(r["data"], rb"ctx\[(\d+)\]\.ip=\[127\.0\.0\.1\]\nctx\[\1\]\.user=\[admin\]\n")
            c.ioctl2(SHELL_CMD, "exit", olen=256)
        self.assert_stopped(d)

    def test_show_prints_the_names_clients_gave_inert(self):
        # A file name and a user name that clients gave, holding ESC, OSC,
        # BEL, CSI, a line feed and C1 controls (U+009B, U+0085): "show ctx"
        # and "show config" print them escaped, through the shell request
        # and the console alike, so that they neither drive the terminal
        # that shows them nor forge a line of their own.
        # A user name that kxsd.ini could not hold as written (a control
        # character: the next start would end on the file) is refused; the
        # configuration's name, as the command line gave it, shows escaped.
        nasty = "a\x1b]0;owned\x07\x1b[2J\nctx[9].ip=[forged]\u009b31m\u0085"
        nasty_shown = "a\\x1b]0;owned\\x07\\x1b[2J\\nctx[9].ip=[forged]\\xc2\\x9b31m\\xc2\\x85"
        user = "evil"
        conf = os.path.join(self.dir, "kx\x1b[2Jsd\u009b\nkxsd_login_user=root.ini")
        conf_shown = os.path.join(self.dir, "kx\\x1b[2Jsd\\xc2\\x9b\\nkxsd_login_user=root.ini")
        path = os.path.join(self.dir, nasty)
        with open(path, "w") as f:
            f.write("x")
        write_conf(conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                          "user": "", "passwd": ""})
        d = self.start("-c", conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login_challenge("", "").errno, 0)
            r = c.conf_set(user="ev\x1b[2Jil\u009b", passwd="pw")
            self.assertEqual((r.errno, r.errno_str),
                             (-2, "user holds a control character, which kxsd.ini cannot hold: the login stays as it was"))
            self.assertEqual(c.conf_set(user=user, passwd="pw").errno, 0)
        wanted = {"show ctx": ".file=[%s/%s]\n" % (self.dir, nasty_shown),
                  "show config": "kxsd_conf_file=%s\n" % conf_shown}

        def inert(data):
            return not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", data)

        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login(user, "pw").errno, 0)
            self.assertEqual(c.open2(path).errno, 0)
            for line, want in wanted.items():
                with self.subTest(line=line):
                    r = c.ioctl2(SHELL_CMD, line, olen=1 << 16)
                    self.assertEqual(r.errno, 0, r.fields)
                    out = r["data"].split(b"\0")[0]
                    self.assertIn(want.encode(), out)
                    if line == "show ctx":  # the session's user
                        self.assertIn((".user=[%s]\n" % user).encode(), out)
                    else:
                        self.assertNotIn(b"\nkxsd_login_user=root", out)
                    self.assertTrue(inert(out), out)
                    self.assertNotIn(b"\nctx[9]", out)
            for line in wanted:
                d.console(line)
            self.assertTrue(kxclient.wait_until(lambda: all(w in d.log() for w in wanted.values()), 30), d.log())
        with open(d.log_file.name, "rb") as f:
            console = f.read()
        # The console ends each command's output with a zero byte, its end mark.
        self.assertTrue(inert(console.replace(b"\r\n", b"\n").replace(b"\0", b"")), console[-4000:])
        d.console("exit")
        self.assert_stopped(d)

    def assert_configured_logs_refused(self, main_log, login_log, said):
        """A [log] file or [login] login_file refused for said: the start and
        -p end with 2 and one line naming it; nothing listens."""
        good = os.path.join(self.dir, "good.log")
        for keys, shown in (({"log:file": main_log}, "kxsd: log file [%s] is refused: %s" % (main_log, said)),
                            ({"log:file": good, "login:login_file": login_log},
                             "kxsd: login log [%s] is refused: %s" % (login_log, said))):
            conf = os.path.join(self.dir, "planted.ini")
            write_conf(conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                              "user": "admin", "passwd": "adminpw", **keys})
            for args in (["-p"], []):
                status, out, err = run("-c", conf, *args)
                self.assertEqual(status, 2, out + err)
                named = [line for line in err.splitlines() if shown in line]
                self.assertEqual(len(named), 1, err)
                self.assertTrue(named[0].endswith("; " + ENDS[bool(args)]), named[0])
                self.assertEqual(listening(self.port), "")

    def test_log_files_others_could_plant_are_refused(self):
        # In a folder every account can write (as /tmp), another account
        # planted a link to a root-only file, or a file of its own, at the
        # name of the log file (-o or [log] file) and of the login log. Each
        # ends the start (and -p) with 2 and names path and reason. What
        # lies behind the names keeps its bytes.
        if os.geteuid() != 0:
            self.skipTest("planting another account's file needs root")
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        os.chmod(victim, 0o600)

        def link(at):
            os.symlink(victim, at)

        def theirs(at):
            with open(at, "w") as f:
                f.write("theirs\n")
            os.chown(at, 65534, 65534)

        def untouched(names):
            with open(victim) as f:
                self.assertEqual(f.read(), "precious\n")
            self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
            for name in names:
                if not os.path.islink(name):
                    with open(name) as f:
                        self.assertEqual(f.read(), "theirs\n")
                    self.assertEqual(os.stat(name).st_uid, 65534)

        for plant, said in ((link, "it is a symbolic link"), (theirs, "it is owned by uid 65534")):
            with self.subTest(said=said):
                log, main_log, login_log = (os.path.join(shared, "%s-%s.log" % (plant.__name__, n))
                                            for n in ("o", "main", "login"))
                for name in (log, main_log, login_log):
                    plant(name)
                status, out, err = run("-c", self.conf, "-o", log, "-p")
                self.assertEqual(status, 2, err)
                self.assertIn("kxsd: log file [%s] is refused: %s" % (log, said), err)
                self.assertEqual(out, "")
                self.assert_configured_logs_refused(main_log, login_log, said)
                untouched((log, main_log, login_log))

    def test_log_paths_through_others_folders_are_refused(self):
        # A folder on the way to the log file (-o or [log] file) or to the
        # login log that another account owns, or that every account can
        # write without the sticky bit, could be swapped for a link to a
        # root-only folder: the start (and -p) ends with 2, naming the
        # folder and its owner, for -o, [log] file and the login log alike.
        # Nothing is made below such a folder. A sticky folder open to all
        # (as /tmp) serves.
        if os.geteuid() != 0:
            self.skipTest("another account's folder needs root")
        theirs = os.path.join(self.dir, "theirs")
        open_to_all = os.path.join(self.dir, "open")
        sticky = os.path.join(self.dir, "sticky")
        # As Ubuntu's /var/log (root:syslog 0775).
        group = os.path.join(self.dir, "group")
        for folder, mode, owner, gid in ((theirs, 0o755, 65534, 65534), (open_to_all, 0o777, 0, 0),
                                         (sticky, 0o1777, 0, 0), (group, 0o775, 0, 4)):
            os.mkdir(folder)
            os.chmod(folder, mode)
            os.chown(folder, owner, gid)
            os.mkdir(os.path.join(folder, "logs"), 0o700)
        said = {theirs: "is owned by uid 65534 (nobody), not by root",
                open_to_all: "is writable by every account (mode 0777), owned by uid 0 (root)",
                group: "is writable by its group (mode 0775), owned by uid 0 (root)"}
        advice = ("(another account could put a link or its own file in the log's place there): give the log a "
                  "folder of its own that only root (or the daemon's own account) may write, such as /var/log/kxsd "
                  "(mode 0755), and name it in the log's setting ([log] file_dir or file, -o; [login] login_file)")
        for folder, why in said.items():
            with self.subTest(folder=folder):
                log, main_log, login_log = (os.path.join(folder, "logs", n) for n in ("o.log", "main.log", "login.log"))
                status, out, err = run("-c", self.conf, "-o", log, "-p")
                self.assertEqual(status, 2, err)
                self.assertIn("kxsd: log file [%s] is refused: its folder [%s] %s %s" % (log, folder, why, advice),
                              err)
                self.assert_configured_logs_refused(main_log, login_log, "its folder [%s] %s" % (folder, why))
                self.assertEqual(os.listdir(os.path.join(folder, "logs")), [])
        main_log, login_log = (os.path.join(sticky, "logs", n) for n in ("main.log", "login.log"))
        conf = os.path.join(self.dir, "sticky.ini")
        write_conf(conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                          "user": "admin", "passwd": "adminpw", "log:file": main_log, "login:login_file": login_log})
        d = self.start("-c", conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)

        def logged_in():
            if not os.path.exists(login_log):
                return False
            with open(login_log) as f:
                return "login from" in f.read()

        self.assertTrue(kxclient.wait_until(logged_in, 30))
        d.console("exit")
        self.assert_stopped(d)
        self.assertTrue(os.path.getsize(main_log) > 0)

    def test_second_start_gives_1(self):
        d = self.start("-c", self.conf)
        status, _, err = run("-c", self.conf)
        self.assertEqual(status, 1)
        self.assertIn("Can only run one instance, bind port=%d failed" % self.port, err)
        self.assertNotIn("does not answer as a kxsd instance", err)
        self.assertIsNone(d.proc.poll())
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
        d.console("exit")
        self.assert_stopped(d)

    def test_an_address_in_use_ends_the_start_with_1(self):
        # The instance probe goes to 127.0.0.1, where nothing listens: the
        # bind meets the port taken on another address, by socat or by a
        # second kxsd (no SO_REUSEPORT lets it share), ends the start with
        # status 1 and one line naming listener, address, port and reason.
        held = os.path.join(self.dir, "held.ini")
        write_conf(held, {"kxp_server_port": self.port, "kxp_server_addr": "127.0.0.2", "kxps_server_port": 0})
        everywhere = os.path.join(self.dir, "all.ini")
        write_conf(everywhere, {"kxp_server_port": self.port, "kxps_server_port": 0})
        line = "kxp listener: cannot bind %s port %d: Address already in use"
        cases = [
            # (holder's command line, configuration, address in the line)
            (["socat", "TCP4-LISTEN:%d,bind=127.0.0.2" % self.port, "STDOUT"], held, "127.0.0.2"),
            (["socat", "TCP6-LISTEN:%d,ipv6only=1" % self.port, "STDOUT"], everywhere, "::"),
            ([KXSD, "-q", "-c", held], held, "127.0.0.2"),
        ]
        for holder, conf, addr in cases:
            with self.subTest(holder=holder[0], addr=addr):
                p = subprocess.Popen(holder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(kxclient.wait_until(lambda: listening(self.port), 30))
                    status, _, err = run("-c", conf)
                    self.assertEqual(status, 1, err)
                    self.assertIn(line % (addr, self.port), err)
                    self.assertIsNone(p.poll())  # the holder keeps its port
                finally:
                    p.kill()
                    p.wait()
                    p.stdin.close()
                self.assertTrue(kxclient.wait_until(lambda: not listening(self.port), 30))

    def test_a_debug_door_that_cannot_bind_ends_the_start_with_1(self):
        # The debug shell's or the web console's port held by another
        # program: the start ends with status 1 and one line naming the
        # listener, the address, the port and the reason, as kxp's does;
        # kxp is not started.
        door = free_port()
        cases = [
            # (key, listener, the daemon's line)
            ("debug:shell_server_port", "netsh", "debug_shell_server_init failed"),
            ("debug:http_server_port", "dbg_http", "debug_http_server_init failed"),
        ]
        holder = Holder(door)
        try:
            for key, listener, failed in cases:
                with self.subTest(key=key):
                    write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST,
                                           "kxps_server_port": 0, "user": "admin", "passwd": "adminpw", key: door})
                    status, out, err = run("-c", self.conf)
                    self.assertEqual(status, 1, out + err)
                    self.assertIn("%s listener: cannot bind %s port %d: Address already in use" % (listener, HOST, door),
                                  err)
                    self.assertIn(failed, err)
                    # The holder is named, as kxp's is.
                    self.assertIn("port %d is held by pid %d [" % (door, holder.proc.pid), err)
                    self.assertIn("], not by this kxsd (%s)" % key, err)
                    self.assertNotIn("name=[kxp] bind=", out + err)
                    self.assertIsNone(holder.proc.poll())  # the holder keeps its port
        finally:
            holder.close()

    def test_a_port_held_by_another_program_is_named(self):
        # The instance probe connects, but no kxsd answers its login probe
        # (over kxp, or over kxps when kxps will listen): the holder is named
        # and the listener's start reports the port taken, status 1. A
        # second kxsd over kxps answers: the instance text.
        tls_port = free_port()
        crt, key = os.path.join(self.dir, "kxsd.crt"), os.path.join(self.dir, "kxsd.key")
        tls_conf = os.path.join(self.dir, "tls.ini")
        write_conf(tls_conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": tls_port,
                              "kxps_server_addr": HOST, "kxps_crt_file": crt, "kxps_key_file": key,
                              "user": "admin", "passwd": "adminpw"})
        self.assertEqual(run("-c", tls_conf, "-s", "new_key_x509_file=1")[0], 0)
        cases = [
            # (configuration, the port held, the listener, a second kxsd holds it)
            (self.conf, self.port, "kxp", False),
            (tls_conf, tls_port, "kxps", False),
            (tls_conf, tls_port, "kxps", True),
        ]
        for conf, port, listener, instance in cases:
            with self.subTest(listener=listener, instance=instance):
                if instance:
                    holder = Daemon("-c", conf, port=port)
                else:
                    holder = Holder(port)
                try:
                    status, _, err = run("-c", conf)
                    self.assertEqual(status, 1, err)
                    taken = "%s listener: cannot bind %s port %d: Address already in use" % (listener, HOST, port)
                    held = "port %d is held by pid %d [" % (port, holder.proc.pid)
                    instance_line = "Can only run one instance, bind port=%d failed" % port
                    if instance:
                        self.assertIn(instance_line, err)
                        self.assertNotIn(taken, err)
                        # kxps said its certificate's fingerprint at its start,
                        # as openssl prints it, for the administrator to compare.
                        fingerprint = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-fingerprint",
                                                      "-sha256"], capture_output=True, text=True, check=True).stdout
                        line = "kxps certificate [%s] %s" % (crt, fingerprint)
                        self.assertTrue(kxclient.wait_until(lambda: line in holder.log(), 30), holder.log())
                    else:
                        self.assertIn(held, err)
                        self.assertIn("], which does not answer as a kxsd instance", err)
                        self.assertIn(taken, err)
                        self.assertNotIn(instance_line, err)
                    self.assertIsNone(holder.proc.poll())  # the holder keeps its port
                finally:
                    if instance:
                        holder.console("exit")
                        self.assertEqual(holder.wait(), 0, holder.log())
                        holder.stop()
                    else:
                        holder.close()
                self.assertTrue(kxclient.wait_until(lambda: not listening(port), 30))

    def test_restart_after_a_session_listens_on_both_families(self):
        # A session the server ends leaves its side in TIME-WAIT; the next
        # start binds the port again on IPv4 and IPv6 at once.
        write_conf(self.conf, {"kxp_server_port": self.port, "user": "admin", "passwd": "adminpw",
                               "kxps_server_port": 0})
        d = self.start("-c", self.conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            c.send(kxclient.frame(kxclient.CODES["exit"], kxclient.body("exit")))
            self.assertTrue(c.closed_by_server())
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        waiting = subprocess.run(["ss", "-tanH", "state", "time-wait", "sport = :%d" % self.port],
                                 capture_output=True, text=True, check=True).stdout
        self.assertNotEqual(waiting.strip(), "")
        d = self.start("-c", self.conf)
        self.assertRegex(listening(self.port), r"0\.0\.0\.0:%d" % self.port)
        self.assertRegex(listening(self.port), r"\[::\]:%d" % self.port)
        for host in (HOST, "::1"):
            with kxclient.Connection(host, self.port) as c:
                self.assertEqual(c.login("admin", "adminpw").errno, 0, host)
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())

    def test_a_family_the_host_lacks_is_skipped(self):
        # All addresses, on a host without IPv6: the IPv6 wildcard is
        # logged and skipped, IPv4 serves.
        if os.uname().machine != "x86_64":
            self.skipTest("the seccomp filter is written for x86_64")
        write_conf(self.conf, {"kxp_server_port": self.port, "user": "admin", "passwd": "adminpw",
                               "kxps_server_port": 0})
        d = self.start("-c", self.conf, preexec_fn=without_ipv6)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
        self.assertRegex(listening(self.port), r"0\.0\.0\.0:%d" % self.port)
        self.assertNotIn("[::]", listening(self.port))
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        self.assertIn("kxp listener: :: skipped: Address family not supported by protocol", d.log())
        self.assertNotIn("ERROR", d.log())

    def test_empty_addresses(self):
        # kxp with no address listens on every address; the debug shell and
        # the web console, administration doors, on 127.0.0.1 alone, until
        # addresses are named.
        web, dbg = free_port(), free_port()
        for addr, doors in (("", ["127.0.0.1"]), ("0.0.0.0,::", ["0.0.0.0", "[::]"])):
            with self.subTest(addr=addr):
                write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": "", "user": "admin",
                                       "passwd": "adminpw", "debug:http_server_port": web,
                                       "debug:http_server_addr": addr, "debug:shell_server_port": dbg,
                                       "debug:shell_server_addr": addr})
                d = self.start("-c", self.conf)

                def addresses(port):
                    return sorted(line.split()[3].rsplit(":", 1)[0] for line in listening(port).splitlines())

                # The kxp listener, which starts last, is there: so are the others.
                self.assertTrue(kxclient.wait_until(lambda: len(addresses(self.port)) == 2, 30), d.log())
                self.assertEqual(addresses(self.port), ["0.0.0.0", "[::]"])
                for port in (web, dbg):
                    self.assertEqual(addresses(port), sorted(doors), d.log())
                d.console("exit")
                self.assert_stopped(d)

    def test_missing_key_is_a_notice_and_a_bad_one_an_error(self):
        crt, key = os.path.join(self.dir, "kxsd.crt"), os.path.join(self.dir, "kxsd.key")
        tls_port = free_port()
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "user": "admin",
                               "passwd": "adminpw", "kxps_server_port": tls_port, "kxps_server_addr": HOST,
                               "kxps_crt_file": crt, "kxps_key_file": key})
        d = self.start("-c", self.conf)
        d.console("exit")
        self.assertEqual(d.wait(), 0, d.log())
        log = d.log()
        self.assertIn("kxps not started: no key [%s]; make the key and certificate with: "
                      "kxsd -s new_key_x509_file=1" % key, log)
        self.assertNotIn("SSL_CTX", log)
        self.assertNotIn("ERROR", log)
        # Files that exist but cannot serve stay an error, told in one line
        # that names kxps, both files and why; kxp runs alone. Pairs made by
        # openssl: a key of another pair, the certificate given as the key,
        # a certificate that is none.
        pairs = []
        for name in ("a", "b"):
            pair = (os.path.join(self.dir, name + ".crt"), os.path.join(self.dir, name + ".key"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", pair[1], "-out", pair[0], "-subj", "/CN=kxsd-" + name, "-days", "2"],
                           check=True, capture_output=True)
            pairs.append(pair)
        with open(crt, "w") as f:
            f.write("not a certificate\n")
        (crt_a, key_a), (_, key_b) = pairs
        cases = [
            (crt_a, key_b, "the key does not match the certificate"),
            (crt_a, crt_a, "the key file holds a certificate, not a private key"),
            (crt, key_a, "the certificate cannot be read as PEM"),
        ]
        for case_crt, case_key, why in cases:
            with self.subTest(crt=case_crt, key=case_key):
                write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "user": "admin",
                                       "passwd": "adminpw", "kxps_server_port": tls_port, "kxps_server_addr": HOST,
                                       "kxps_crt_file": case_crt, "kxps_key_file": case_key})
                d = self.start("-c", self.conf)  # at the default level
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login("admin", "adminpw").errno, 0)
                self.assertEqual(listening(tls_port), "")
                d.console("exit")
                self.assertEqual(d.wait(), 0, d.log())
                lines = [line for line in d.log().splitlines() if "kxps" in line or "SSL_CTX" in line]
                self.assertEqual(len(lines), 1, d.log())
                self.assertIn("kxps not served: certificate [%s], key [%s]: %s" % (case_crt, case_key, why), lines[0])

    def test_without_listeners_the_instance_check_is_skipped(self):
        # No kxp or kxps: one warning says that no client can connect; a
        # file without kxp_server_port gives the same.
        write_conf(self.conf, {"kxps_server_port": 0, "user": "admin", "passwd": "adminpw"})
        for args in (["-s", "kxp_server_port=0", "-s", "kxps_server_port=0"], []):
            with self.subTest(args=args):
                d = self.start("-c", self.conf, *args, port=0, wait=False)
                warning = "no client listener: kxp_server_port is 0 and kxps_server_port is 0; no client can connect"
                self.assertTrue(kxclient.wait_until(lambda: warning in d.log() or d.proc.poll() is not None, 30))
                self.assertIsNone(d.proc.poll(), d.log())
                self.assertEqual(d.log().count("no client listener"), 1, d.log())
                d.console("quit")  # the end of the console loop stops too
                self.assertEqual(d.wait(), 0, d.log())

    def test_command_line(self):
        machine = os.uname().machine
        src = os.path.join(self.dir, "src.ini")
        write_conf(src, {"sec:key": "value", "kxsd:user": "old"})
        cases = [
            # (arguments, status, standard output or None, a text of standard error or None)
            (["-v"], 0, VERSION + "\n", None),
            (["--version"], 0, VERSION + "\n", None),
            (["-h"], 0, USAGE, None),
            (["--help"], 0, USAGE, None),
            # Usage errors: the reason and the usage on standard error,
            # status 2, nothing started.
            (["-i"], 2, "", "unsupported option -- 'i'\n" + USAGE),
            (["-u"], 2, "", USAGE),
            (["-w"], 2, "", USAGE),
            (["-Z"], 2, "", "invalid option -- Z\n" + USAGE),
            (["--bogus"], 2, "", "unrecognized option `--bogus'\n" + USAGE),
            (["-c"], 2, "", "option requires an argument -- c\n" + USAGE),
            (["stray"], 2, "", "unexpected argument 'stray'\n" + USAGE),
            (["-l", "loud"], 2, "", "kxsd: -l loud: not a level (verb, dbg, info, noti, warn, err or crit)\n" + USAGE),
            # Every level the usage names is taken.
            (["-p", "-l", "noti"], 0, None, None),
            (["-p", "-l", "crit"], 0, None, None),
            (["-s", "bogus=1"], 2, "", "unsupported key [bogus]"),
            (["-s", "kxp_server_port=66a"], 2, "", "kxp_server_port: value [66a] is not a decimal integer"),
            (["-s", "kxp_server_port="], 2, "", "is not a decimal integer"),
            # Every port setting is a port.
            (["-s", "kxp_server_port=99999"], 2, "", "kxp_server_port: value [99999] is not a port (0-65535)"),
            (["-s", "kxps_server_port=-1"], 2, "", "kxps_server_port: value [-1] is not a port (0-65535)"),
            (["-s", "http_server_port=65536"], 2, "", "http_server_port: value [65536] is not a port (0-65535)"),
            (["-s", "DEBUG_SERVER_PORT=4294967296"], 2, "", "is not a decimal integer"),
            (["-s", "debug_server_port=70000"], 2, "", "debug_server_port: value [70000] is not a port (0-65535)"),
            (["-p", "-s", "kxp_server_port=65535", "-s", "kxps_server_port=0"], 0, None, None),
            (["-s", "show_app_info=1"], 0, "plat=linux\narch=%s\n" % machine, None),
            (["-s", "ver_cmp1=1.10", "-s", "ver_cmp2=1.9"], 1, "", None),
            (["-s", "ver_cmp1=1.9", "-s", "ver_cmp2=1.10"], 0, "", None),
            (["-s", "ver_cmp1=2.0.1", "-s", "ver_cmp2=2.0.1"], 0, "", None),
            (["-s", "conf_file=" + src, "-s", "conf_get_key=sec:key"], 0, "value\n", None),
            (["-s", "conf_file=" + src, "-s", "conf_get_key=sec:none"], 0, "\n", None),
            (["-s", "conf_file=" + src + ".none", "-s", "conf_get_key=sec:key"], 1, "", None),
            (["-s", "kill_all=/kx/no/such/program"], 2, "", None),
            (["-s", "nokey=1", "-s", "show_app_info=1"], 2, "", "unsupported key [nokey]"),
            (["-s", "show_app_info", "-s", "ver_cmp1=2", "-s", "ver_cmp2=1"], 2, "",
             "show_app_info syntax error Example: k=v"),
            (["-e", "show ctx"], 2, "",
             "No debugging interface defined: set debug:shell_server_port or debug:debug_pipe_name"),
            # -p prints the configuration and runs no action.
            (["-p", "-s", "show_app_info=1"], 0, None, None),
            # -t judges as -p does and prints only what is wrong: its
            # warnings and errors, with -p's status.
            (["-t"], 0, "", None),
            (["-t", "-s", "kxp_server_port=0", "-s", "kxps_server_port=0"], 0, "",
             "no client listener: kxp_server_port is 0 and kxps_server_port is 0"),
            (["-t", "-s", "http_server_port=%d" % self.port], 2, "", "is given to two doors: kxp"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                got = run("-c", self.conf, *args)
                self.assertEqual(got[0], status, got)
                if out is not None:
                    self.assertEqual(got[1], out)
                if err is not None:
                    self.assertIn(err, got[2])
        status, out, _ = run("-c", self.conf, "-p", "-s", "show_app_info=1")
        self.assertIn("kxp_server_port=%d\n" % self.port, out)
        status, out, _ = run("-c", self.conf, "-p", "-s", "kxp_server_port=65535")
        self.assertIn("kxp_server_port=65535\n", out)
        self.assertNotIn("plat=", out)
        status, out, _ = run("-s", "list")
        self.assertEqual(status, 0)
        keys = out.split()
        for key in ("kxp_server_port", "create_user_pwd", "update_check_url", "kill_all", "daemon_close_all_fd"):
            self.assertIn(key, keys)
        # Each key with what it does: the key first on its line.
        lines = {line.split()[0]: line for line in out.splitlines()[1:]}
        self.assertEqual(len(lines), 20, out)
        for key, words in (("kill_all", "kill (SIGKILL) every other running copy"),
                           ("if", "with of=FILE, fetch it into FILE"), ("of", "where if=URL is fetched to"),
                           ("create_user_pwd", "write user root and a new random password"),
                           ("update_stability_minute", "no effect")):
            self.assertIn(words, lines[key])

    def test_configuration_file_errors_end_with_2(self):
        # A file named with -c must be there (a relative name is read from
        # the executable's directory): status 2, its name said, nothing made.
        missing = os.path.join(self.dir, "none", "kxsd.ini")
        status, _, err = run("-c", missing)
        self.assertEqual(status, 2, err)
        self.assertIn("kxsd: configuration file [%s]: No such file or directory" % missing, err)
        self.assertFalse(os.path.exists(os.path.dirname(missing)))
        status, _, err = run("-c", "kx-none.ini")
        self.assertEqual(status, 2, err)
        self.assertIn("[%s]: No such file" % os.path.join(os.path.dirname(os.path.realpath(KXSD)), "kx-none.ini"), err)
        # A directory, a file that cannot be read, a name that is no INI
        # file's: the system's reason (or what the file must be), status 2,
        # nothing started on the built-in settings.
        folder = os.path.join(self.dir, "folder.ini")
        os.mkdir(folder)
        conf_name = os.path.join(self.dir, "kxsd.conf")
        shutil.copy(self.conf, conf_name)
        private = os.path.join(self.dir, "private.ini")
        shutil.copy(self.conf, private)
        os.chmod(private, 0)
        os.chmod(self.dir, 0o755)
        # Root reads any file: the unreadable one is tried as nobody.
        as_nobody = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
        cases = [(folder, None, "Is a directory"), (private, as_nobody, "Permission denied"),
                 (conf_name, None, "cannot be read as INI")]
        for path, preexec, why in cases:
            with self.subTest(path=path):
                p = subprocess.run([KXSD, "-q", "-c", path, "-p"], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL, preexec_fn=preexec)
                assert_no_sanitizer_report(p.stdout + p.stderr)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("kxsd: configuration file [%s]: %s" % (path, why), p.stderr)
                self.assertEqual(p.stdout, "")
        # The log file of -o in a directory that does not exist: its name
        # and the reason, status 2.
        log = os.path.join(self.dir, "no", "kxsd.log")
        status, out, err = run("-c", self.conf, "-o", log, "-p")
        self.assertEqual(status, 2, err)
        self.assertIn("kxsd: log file [%s]: No such file or directory" % log, err)
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(os.path.dirname(log)))

    def test_numbers_of_the_file_parse_or_end_the_start_with_2(self):
        # Every number, port and size of the daemon's sections and of the
        # rights file: a value that does not parse, or a negative one where
        # the key counts or measures something, is one line naming file,
        # key and value, and the start ends with 2 (a typo never turns a
        # protection off). Ports and the logger's keys may be empty.
        users = os.path.join(self.dir, "users.ini")
        nan, port, size = "is not a number", "is not a port (0-65535)", "is not a size"
        neg = "is negative (a count or a time: 0 or more)"
        onoff = "is not 0 or 1: write 0 or 1 (yes, no, true, false, on and off are read too, in any case)"
        cases = [
            # (key, value, what is wrong or None)
            ("login:login_fail_count", "abc", nan), ("login:login_fail_count", "", nan),
            ("login:login_fail_count", " 7 ", None), ("login:login_fail_count", "-3", neg),
            ("login:login_fail_count", "-5", neg), ("login:login_fail_count", "0", None),
            ("login:login_fail_wait_m", "-1", neg), ("login:login_fail_wait_m", "0", None),
            ("kxsd:read_timeout", "-10", neg), ("kxsd:idle_session_timeout", "-1", neg),
            ("kxsd:max_clients", "-2", neg), ("kxsd:max_unauth_per_ip", "-4", neg),
            ("kxsd:max_unauth_clients", "-1", neg), ("log:max_num_file", "-3", neg),
            ("kxsd:readonly", "-1", onoff), ("kxsd:readonly", "2", onoff), ("kxsd:upload_max_rate", "-1k", size),
            ("alice:download_max_rate", "-2M", size),
            ("login:login_fail_wait_m", "1.5", nan), ("login:login_fail_wait_m", "99999999999", nan),
            ("kxsd:read_timeout", "10s", nan + ": read_timeout counts seconds, written as a number alone, without a "
             "unit (read_timeout=10)"),
            ("login:login_fail_wait_m", "1h", nan + ": login_fail_wait_m counts minutes, written as a number alone, "
             "without a unit (line"),
            ("kxsd:max_clients", "0x10", nan + " (a count, written without a unit)"),
            ("kxsd:idle_session_timeout", "600", None), ("kxsd:readonly", "yes", None),
            ("kxsd:trace_file_access_enable", "on", None), ("kxsd:max_unauth_per_ip", "+4", None),
            ("kxsd:permit_root_login", "bogus", onoff), ("alice:write_enable", "enable", onoff),
            ("kxsd:upload_max_rate", "fast", size), ("kxsd:download_max_rate", "2M", None),
            ("login:login_file_size", "1.2.3", size), ("login:login_file_size", "64k", None),
            ("login:login_file_keep_old", "later", onoff), ("login:login_file_keep_old", "1", None),
            ("log:max_num_file", "x", nan), ("log:max_num_file", "", None),
            ("log:file_size", "3q", size), ("log:file_size", "", None),
            ("kxsd:kxp_server_port", "99999", port), ("kxsd:kxps_server_port", "-1", port),
            ("debug:http_server_port", "80x", port), ("debug:shell_server_port", "65536", port),
            ("kxsd:kxp_server_port", "", None), ("debug:http_server_port", "65535", None),
            ("debug:shell_server_port", "00080", None),
            ("alice:upload_max_rate", "1 2k", size), ("alice:download_max_rate", "10 M", None),
        ]
        for key, value, wrong in cases:
            with self.subTest(key=key, value=value):
                section, name = key.split(":")
                keys = {"kxp_server_port": self.port, "kxps_server_port": 0, "user_conf": users}
                rights = {"alice:passwd": "pw"}
                (rights if section == "alice" else keys)[key if section != "kxsd" else name] = value
                write_conf(self.conf, keys)
                write_conf(users, rights)
                status, out, err = run("-c", self.conf, "-p")
                if wrong is None:
                    self.assertEqual(status, 0, err)
                    continue
                self.assertEqual(status, 2, err)
                path = users if section == "alice" else self.conf
                self.assertIn("%s: %s=[%s] %s" % (path, key, value, wrong), err)
                self.assertIn("kxsd: configuration file [%s]: 1 setting cannot be used; kxsd would not start with it"
                              % self.conf, err)
                self.assertEqual(out, "")
        # An empty port is no listener, said naming the key (the number
        # reader said only "null str []").
        for key in ("kxsd:kxp_server_port", "debug:shell_server_port"):
            with self.subTest(key=key):
                write_conf(self.conf, {"kxp_server_port": self.port, "kxps_server_port": 0, key: ""})
                status, out, err = run("-c", self.conf, "-p")
                self.assertEqual(status, 0, err)
                self.assertNotIn("null str", err)
                self.assertIn("%s: %s is empty, where a port number is read: taken as 0, no listener (write the port, "
                              "or 0 for none)" % (self.conf, key), err)

    def test_log_values_that_cannot_be_used_end_the_start_with_2(self):
        # The logger's keys: a value it cannot use as written is one line
        # naming file, section and key (never the log file's key itself),
        # and the start ends with 2; a value it can use starts.
        cases = [
            # (key, value, the value as the line shows it, what is wrong or None)
            ("level", "bogus", "bogus", "is not a level (verb, dbg, info, noti, warn, err or crit)"),
            ("level", "info", None, None),
            ("syslog", "bogus", "bogus", "is not a syslog URL (udp://host[:port] or tcp://host[:port])"),
            ("syslog", "udp://127.0.0.1:9", None, None),
            ("file_mode", "x", "x", "is not a file mode (a appends, w starts the file afresh)"),
            ("file_mode", "a", None, None),
            ("flags", "time|colour", "time|colour",
             "holds [colour], which is no prefix word (time, time_ms, func, tid, tid_name, file, no_colour)"),
            ("key", "TopSecret1", "(set)", "cannot be used: there is no cipher for the log file"),
            ("file_size", "off", None, None),
            ("file_size", "64k", None, None),
            ("file_size", "huge", "huge",
             "is not a size (a number, optionally with a unit: 4096, 64k, 2M) nor off (no cap)"),
            ("file_keep_old", "1", None, None),
            ("file_keep_old", "sometimes", "sometimes",
             "is not 0 or 1: write 0 or 1 (yes, no, true, false, on and off are read too, in any case)"),
        ]
        for key, value, shown, wrong in cases:
            with self.subTest(key=key, value=value):
                write_conf(self.conf, {"kxp_server_port": self.port, "kxps_server_port": 0, "log:" + key: value})
                status, out, err = run("-c", self.conf, "-p")
                if wrong is None:
                    self.assertEqual(status, 0, err)
                    continue
                self.assertEqual(status, 2, err)
                self.assertIn("%s: log:%s=[%s] %s" % (self.conf, key, shown, wrong), err)
                self.assertIn("kxsd: configuration file [%s]: 1 setting cannot be used; kxsd would not start with it"
                              % self.conf, err)
                self.assertEqual(out, "")
                self.assertNotIn("TopSecret1", err)

    def test_lines_of_kxsd_ini_that_do_not_mean_what_they_say_end_the_start_with_2(self):
        # A line without "=", a key or section written twice, a line ending
        # in a backslash: the plain read drops, overrides, merges or joins
        # them, and readonly: 1 left the server writable.
        head = "[kxsd]\nkxp_server_port=%d\nkxps_server_port=0\n" % self.port
        with open(self.conf, "w") as f:
            f.write("[debug]\nshell_server_addr=127.0.0.1\\\n" + head + "readonly: 1\ntrace_file_access_enable=0\n"
                    "trace_file_access_enable=1\n[login]\nlogin_fail_count=5\n[kxsd]\nmax_clients=4\n")
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual((status, out), (2, ""), err)
        for line in ('debug:shell_server_addr ends in "\\" (a line of this file is never joined to the next) (line 2)',
                     'kxsd:readonly holds no "=" (a setting is key=value) (line 6)',
                     "kxsd:trace_file_access_enable is written a second time, first at line 7: one line per key "
                     "(line 8)",
                     "[kxsd] is a section written a second time, first at line 3: one section per name (line 11)"):
            self.assertIn("%s: %s" % (self.conf, line), err)
        self.assertIn("kxsd: configuration file [%s]: 4 settings cannot be used; %s" % (self.conf, ENDS[True]), err)
        with open(self.conf, "w") as f:
            f.write(head + "readonly=1\n")
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("kxsd_file_readonly=1\n", out)

    def test_a_lockout_turned_off_is_said_once(self):
        write_conf(self.conf, {"kxp_server_port": self.port, "kxps_server_port": 0, "login:login_fail_count": 0})
        # A check writes no file, not even the -o log: its lines go to the
        # terminal. At warn the line is there, at err it is not.
        log = os.path.join(self.dir, "start.log")
        status, _, err = run("-c", self.conf, "-o", log, "-p", "-l", "warn")
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(log))
        line = "%s: login:login_fail_count=0: failed logins are not counted and no client is ever locked out" \
            % self.conf
        lines = err.splitlines()
        said = [x for x in lines if line in x]
        self.assertEqual(len(said), 1, said)
        self.assertNotIn(line, run("-c", self.conf, "-p", "-l", "err")[2])
        # The one warning: no other line at that level says it again.
        warned = [x for x in lines if "login_fail_count" in x]
        self.assertEqual(warned, said)
        write_conf(self.conf, {"kxp_server_port": self.port, "kxps_server_port": 0})
        self.assertNotIn("login_fail_count=0", run("-c", self.conf, "-p")[2])

    def test_unknown_sections_and_keys_end_the_start_with_2(self):
        users = os.path.join(self.dir, "users.ini")
        # Every key the daemon, the logger and the rights file read: no word.
        every = {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                 "kxps_server_addr": "", "kxps_crt_file": "kxsd.crt", "kxps_key_file": "kxsd.key",
                 "lsblk_blacklist": "loop*", "vdev_conf_file": "", "read_timeout": 10, "max_clients": 0,
                 "max_unauth_per_ip": 32, "max_unauth_clients": 256, "max_session_handles": 1024,
                 "max_user_handles": 2048, "idle_session_timeout": 600, "user": "admin",
                 "passwd": "adminpw", "permit_root_login": 1, "readonly": 0, "trace_file_access_enable": 0,
                 "upload_max_rate": "0", "download_max_rate": "1M", "user_conf": users,
                 "login:login_file": "", "login:login_file_size": "2M", "login:login_fail_count": 5,
                 "login:login_fail_wait_m": 60, "debug:shell_server_port": 0, "debug:shell_server_addr": "",
                 "debug:debug_pipe_name": "", "debug:http_server_port": 0, "debug:http_server_addr": "",
                 "debug:panic_dump_dir": "", "log:debug": 0, "log:level": "info", "log:flags": "",
                 "log:syslog": "", "log:bsvlog": "", "log:file_dir": "", "log:file_mode": "a", "log:file": "",
                 "log:max_num_file": 3, "log:key": "", "log:file_size": "2M"}
        user_keys = {"passwd": "pw", "path_rule_debug_enable": 0, "path_allow_rule": "/tmp/", "path_deny_rule": "*.key",
                     "lsblk_enable": 1, "shell_enable": 0, "write_enable": 1, "trace_file_access_enable": 0,
                     "upload_max_rate": "1M", "download_max_rate": "0"}
        write_conf(self.conf, every)
        write_conf(users, {"alice:" + k: v for k, v in user_keys.items()})
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertNotIn("no such", out + err)
        # Misspelt keys and sections end the start with 2 (a setting would
        # be off where the file says it is on), each one line naming file,
        # section, key and line (never the value) and the near known name;
        # -p, the check before a restart, says the same.
        with open(self.conf, "w") as f:
            f.write("stray=1\n[kxsd]\nkxp_server_port=%d\nkxp_sever_port=6688\npasword=TopSecret1\nread_only=1\n"
                    "user_conf=%s\n[kxds]\nkxps_server_port=0\n[Login]\nlogin_fail_count=3\n[login]\n"
                    "login_fail_cnt=3\n[log]\nlevle=dbg\n" % (self.port, users))
        write_conf(users, {"alice:passwd": "pw", "alice:write_enable": 1, "bob:passwd": "pw2"})
        for args in (("-p",), ()):
            with self.subTest(args=args):
                status, out, err = run("-c", self.conf, *args)
                self.assertEqual((status, out), (2, ""), err)
                conf = self.conf
                for line in ("key stray stands before the first section: a setting belongs in a section (line 1)",
                             "unknown key kxsd:kxp_sever_port: no such setting (did you mean kxp_server_port?) "
                             "(line 4)",
                             "unknown key kxsd:pasword: no such setting (line 5)",
                             "unknown key kxsd:read_only: no such setting (did you mean readonly?) (line 6)",
                             "unknown section [kxds]: no such section (the sections are [kxsd], [login], [debug] and "
                             "[log]) (did you mean [kxsd]?) (line 8)",
                             "unknown section [Login]: no such section (the sections are [kxsd], [login], [debug] "
                             "and [log]) (did you mean [login]?) (line 10)",
                             "unknown key login:login_fail_cnt: no such setting (line 13)",
                             "unknown key log:levle: no such setting (did you mean level?) (line 15)"):
                    self.assertIn("%s: %s" % (conf, line), err)
                self.assertIn("kxsd: configuration file [%s]: 8 settings cannot be used; %s"
                              % (conf, ENDS[bool(args)]), err)
                self.assertNotIn("TopSecret1", out + err)
                self.assertEqual(listening(self.port), "")
        # A main file that names itself as rights file: its other sections
        # are users, judged as users (a misspelt right ends the start).
        for right, status in (("shell_enable", 0), ("shell_enabel", 2)):
            with self.subTest(right=right):
                with open(self.conf, "w") as f:
                    f.write("[kxsd]\nkxp_server_port=%d\nuser_conf=%s\n[alice]\npasswd=pw\n%s=1\n"
                            % (self.port, self.conf, right))
                got, out, err = run("-c", self.conf, "-p")
                self.assertEqual(got, status, err)
                self.assertNotIn("no such", out + err)
                self.assertIn("[alice]\nlsblk_enable=[0]\nwrite_enable=[0]\nshell_enable=[1]\n" if status == 0 else
                              "%s: unknown key alice:shell_enabel of a user" % self.conf, out + err)

    def test_comments_after_rules_and_passwords_end_the_start_with_2(self):
        # A "#" or ";" after a blank inside a rule, a password, a user name
        # or a list: this daemon read it as a comment without a word, other
        # readers read on. "/srv/share/Project #1/" became the rule
        # ".../Project" (which meets nothing) and bob read Project #1's
        # files; "*.key ; *.pem" denied the keys alone and bob read
        # server.pem. Each ends the start and -p with 2, one line naming
        # file, section, key and line and how to write it; after a number
        # or an on/off word a comment stays one.
        share = os.path.join(self.dir, "share")
        project = os.path.join(share, "Project #1")
        os.makedirs(project)
        for path in (os.path.join(project, "secret.txt"), os.path.join(share, "server.pem"),
                     os.path.join(share, "server.key"), os.path.join(share, "a.txt")):
            with open(path, "w") as f:
                f.write("x\n")
        users = os.path.join(self.dir, "users.ini")
        head = ("[kxsd]\nkxp_server_port=%d ; the plain port\nkxp_server_addr=%s\nkxps_server_port=0\nuser=admin\n"
                "readonly=0 # writes allowed\nuser_conf=%s\n" % (self.port, HOST, users))
        after = " after a blank in its value, where a reader ends the value (a comment) and others read on"
        quote = ': quote the value ("...") to keep the "%s", or put the comment on a line of its own'
        cases = [
            # (kxsd.ini after the head, bob's lines after passwd, the line said)
            ("passwd=adminpw\n", "path_deny_rule=%s/ # the project\n" % project,
             '%s: bob:path_deny_rule holds "#"%s%s (line 3)' % (users, after, quote % "#")),
            ("passwd=adminpw\n", "path_deny_rule=*.key ; *.pem\n",
             "%s: bob:path_deny_rule holds \";\"%s: separate rules with ',' (line 3)" % (users, after)),
            ("passwd=adminpw\n", "path_deny_rule=%s/\n" % project,
             '%s: bob:path_deny_rule holds "#"%s%s (line 3)' % (users, after, quote % "#")),
            ("passwd=adminpw # the main password\n", "path_deny_rule=*.key\n",
             '%s: kxsd:passwd holds "#"%s, and a password holds none of ; / \\ " \' ? : @ # or a blank (the user '
             'store refuses them): put the comment on a line of its own (line 8)' % (self.conf, after)),
        ]
        for main, rules, line in cases:
            with self.subTest(main=main, rules=rules):
                with open(self.conf, "w") as f:
                    f.write(head + main)
                with open(users, "w") as f:
                    f.write("[bob]\npasswd=pw\n" + rules)
                for args in (("-p",), ()):
                    status, out, err = run("-c", self.conf, *args)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn(line, err)
                    self.assertIn("kxsd: configuration file [%s]: 1 setting cannot be used; %s"
                                  % (self.conf, ENDS[bool(args)]), err)
                    self.assertNotIn("adminpw", err)
                    self.assertEqual(listening(self.port), "")
        # Quoted, the rules hold as written; the comments after the numbers
        # and the on/off word stay comments.
        with open(self.conf, "w") as f:
            f.write(head + "# the main password\npasswd=adminpw\n")
        with open(users, "w") as f:
            f.write('[bob]\npasswd=pw\npath_deny_rule="%s/, *.key, *.pem" ; the project and the keys\n' % project)
        d = self.start("-c", self.conf)
        c = session(self, self.port, "bob")
        self.assertEqual(c.open2(os.path.join(share, "a.txt")).errno, 0)
        for name in (os.path.join(project, "secret.txt"), os.path.join(share, "server.pem"),
                     os.path.join(share, "server.key")):
            self.assertEqual(c.open2(name).errno, -10, name)
        d.console("exit")
        self.assert_stopped(d)

    def test_values_that_readers_cut_end_the_start_with_2(self):
        # A ";" or "#" inside a value (no blank before it) and text after a
        # closing quote: the reader took only the start (the main password
        # "Pw" logged in, bob read every folder beside /srv/#pub/, the second
        # address was never bound). Each is one line naming file, section,
        # key and line, never the value, and saying how to write it: quoted,
        # or, for a password or an address list, which never holds the
        # mark, with the comment on a line of its own.
        users = os.path.join(self.dir, "users.ini")
        head = "[kxsd]\nkxp_server_port=%d\nkxp_server_addr=%s\nkxps_server_port=0\nuser=admin\n" % (self.port, HOST)
        cut = " in its value, where a reader ends the value"
        quote = ": quote the value (\"...\") to keep it, or put the comment on a line of its own"
        never = ", and a password holds none of ; / \\ \" ' ? : @ # or a blank (the user store refuses them): put the " \
                "comment on a line of its own"
        after = " has text after its closing quote, which a reader drops: quote the whole value, or write a blank " \
                "before a comment"
        cases = [
            # (kxsd.ini after the head, the rights file, the line said)
            ("passwd=Pw#Admin-1x\n", None, '%s: kxsd:passwd holds "#"%s%s (line 6)' % (self.conf, cut, never)),
            ("passwd=\"ab\"cdefgh\n", None, "%s: kxsd:passwd%s (line 6)" % (self.conf, after)),
            ("passwd=pw\nkxp_server_addr=127.0.0.1;::1\n", None,
             '%s: kxsd:kxp_server_addr holds ";"%s, and an address list holds none (addresses are separated by '
             '","): put the comment on a line of its own (line 6)' % (self.conf, cut)),
            ("passwd=pw\n", "[bob]\npasswd=pw\npath_allow_rule=/srv/#pub/\n",
             '%s: bob:path_allow_rule holds "#"%s%s (line 3)' % (users, cut, quote)),
            ("passwd=pw\n", "[bob]\npasswd=pw\npath_deny_rule=*.pem;*.key\n",
             "%s: bob:path_deny_rule holds \";\"%s: separate rules with ',' (line 3)" % (users, cut)),
            ("passwd=pw\n", "[bob]\npasswd=pw\npath_deny_rule=/srv/a;b/\n",
             '%s: bob:path_deny_rule holds ";"%s%s (line 3)' % (users, cut, quote)),
            ("passwd=pw\n", "[bob]\npasswd=pw\npath_deny_rule=\"*.key\", /srv/alice/private/\n",
             "%s: bob:path_deny_rule%s (line 3)" % (users, after)),
        ]
        for main, rights, line in cases:
            with self.subTest(main=main, rights=rights):
                with open(self.conf, "w") as f:
                    f.write(head.replace("kxp_server_addr=%s\n" % HOST, "") if "server_addr" in main else head)
                    f.write(main + ("user_conf=%s\n" % users if rights else ""))
                if rights:
                    with open(users, "w") as f:
                        f.write(rights)
                status, out, err = run("-c", self.conf)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(line, err)
                self.assertIn("kxsd: configuration file [%s]: 1 setting cannot be used; nothing started" % self.conf,
                              err)
                for secret in ("Admin-1x", "cdefgh"):
                    self.assertNotIn(secret, err)
                self.assertEqual(listening(self.port), "")
        # Written as meant: comments on lines of their own or after numbers,
        # a quoted rule, addresses separated by "," with blanks around it:
        # both bound.
        share = os.path.join(self.dir, "#pub")
        os.mkdir(share)
        for name in ("a.txt", "k.pem", "k.key"):
            with open(os.path.join(share, name), "w") as f:
                f.write("pub\n")
        with open(users, "w") as f:
            f.write("[bob]\n; bob's\npasswd=pw\npath_allow_rule=\"%s/\"\n# no keys\npath_deny_rule=*.pem, *.key\n"
                    "write_enable=0 ; reads only\n" % share)
        with open(self.conf, "w") as f:
            f.write(head.replace("kxp_server_addr=%s" % HOST, "# both\nkxp_server_addr=127.0.0.1 , ::1")
                    .replace("kxps_server_port=0", "kxps_server_port=0 ; no kxps")
                    + "# the main password\npasswd=adminpw\nuser_conf=%s\n" % users)
        d = self.start("-c", self.conf)
        self.assertRegex(listening(self.port), r"127\.0\.0\.1:%d" % self.port)
        self.assertRegex(listening(self.port), r"\[::1\]:%d" % self.port)
        c = session(self, self.port, "bob")
        self.assertEqual(c.open2(os.path.join(share, "a.txt")).errno, 0)
        self.assertEqual(c.open2(os.path.join(self.dir, "kxsd.ini")).errno, -10)
        for name in ("k.pem", "k.key"):
            self.assertEqual(c.open2(os.path.join(share, name)).errno, -10, name)
        self.assertEqual(session(self, self.port, "admin", "adminpw").open2(self.conf).errno, 0)
        d.console("exit")
        self.assert_stopped(d)

    def test_on_off_keys_take_one_set_of_words(self):
        # readonly=yes ended the start while write_enable=yes was 1 and
        # permit_root_login=prohibit-password admitted the main user: every
        # on/off key now reads 0/1, yes/no, true/false, on/off in any case,
        # and anything else ends the start with 2.
        users = os.path.join(self.dir, "users.ini")
        cases = [
            # (key, value, the dump line of a start, or the line said)
            ("kxsd:readonly", "yes", "kxsd_file_readonly=1\n"),
            ("kxsd:readonly", "Off", "kxsd_file_readonly=0\n"),
            ("kxsd:permit_root_login", "FALSE", "kxsd_permit_root_login=0\n"),
            ("kxsd:trace_file_access_enable", "on", "trace_file_access=1\n"),
            ("alice:write_enable", "yes", "write_enable=[1]\n"),
            ("alice:lsblk_enable", "True", "lsblk_enable=[1]\n"),
            ("kxsd:permit_root_login", "prohibit-password",
             "kxsd:permit_root_login=[prohibit-password] is sshd's setting for key logins: this daemon has no key "
             "logins, so write 0"),
            ("kxsd:permit_root_login", "without-password", "this daemon has no key logins, so write 0"),
            ("kxsd:permit_root_login", "0x0", "kxsd:permit_root_login=[0x0] is not 0 or 1: write 0 or 1"),
            ("kxsd:readonly", "2", "kxsd:readonly=[2] is not 0 or 1: write 0 or 1"),
            ("alice:write_enable", "enable", "alice:write_enable=[enable] is not 0 or 1: write 0 or 1"),
            ("alice:write_enable", "2", "alice:write_enable=[2] is not 0 or 1"),
        ]
        for key, value, said in cases:
            with self.subTest(key=key, value=value):
                section, name = key.split(":")
                keys = {"kxp_server_port": self.port, "kxps_server_port": 0, "user": "admin", "passwd": "adminpw",
                        "user_conf": users}
                rights = {"alice:passwd": "pw"}
                if section == "alice":
                    rights[key] = value
                else:
                    keys[name] = value
                write_conf(self.conf, keys)
                write_conf(users, rights)
                status, out, err = run("-c", self.conf, "-p")
                if said.endswith("\n"):  # a line of the dump: started
                    self.assertEqual(status, 0, err)
                    self.assertIn(said, out)
                else:
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn(said, err)

    def test_passwords_and_names_the_store_refuses_end_the_start_with_2(self):
        # They ended the start with 1 naming no file (kxsd.ini), or dropped
        # the user at run time with a line naming [kxsd] (the rights file).
        users = os.path.join(self.dir, "users.ini")
        chars = "(none of ; / \\ \" ' ? : @ # or a blank)"
        quoted = ("is written in quotes, which Python's RawConfigParser keeps as part of the value; quotes serve to keep a "
                  "\";\" or \"#\", and a password holds none of ; / \\ \" ' ? : @ # or a blank (the user store refuses "
                  "them): write it without quotes")
        cases = [
            ({"user": "admin", "passwd": "Pw/Admin-1x"}, None,
             "%s: kxsd:passwd holds a character the user store refuses in a password %s (line 5)" % (self.conf, chars)),
            ({"user": "admin", "passwd": "\"Pw#Admin-1x\""}, None, "%s: kxsd:passwd %s (line 5)" % (self.conf, quoted)),
            ({"user": "ad@min", "passwd": "pw"}, None,
             "%s: kxsd:user=[ad@min] is a user name with a character the user store refuses %s (line 4)"
             % (self.conf, chars)),
            ({"user": "admin", "passwd": "adminpw", "user_conf": users}, "[bad user]\npasswd=pw\n",
             "%s: [bad user] is a user name with a character the user store refuses %s (line 1)" % (users, chars)),
            ({"user": "admin", "passwd": "adminpw", "user_conf": users}, "[bob]\npasswd=\"Bob Secret\"\n",
             "%s: bob:passwd %s (line 2)" % (users, quoted)),
            ({"user": "admin", "passwd": "adminpw", "user_conf": users}, "[bob]\npasswd=Bob@Secret\n",
             "%s: bob:passwd holds a character the user store refuses in a password %s (line 2)" % (users, chars)),
        ]
        for keys, rights, said in cases:
            with self.subTest(keys=keys, rights=rights):
                write_conf(self.conf, dict({"kxp_server_port": self.port, "kxps_server_port": 0}, **keys))
                if rights:
                    with open(users, "w") as f:
                        f.write(rights)
                status, out, err = run("-c", self.conf)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(said, err)
                for secret in ("Admin-1x", "Bob Secret", "Bob@Secret"):
                    self.assertNotIn(secret, err)
                self.assertEqual(listening(self.port), "")

    def test_start_lines_of_floors_folder_rules_and_addresses(self):
        # A relative rights file is read from the executable's directory:
        # -p and show config name it in full.
        name = "kx-test-users-%d.ini" % os.getpid()
        users = os.path.join(os.path.dirname(os.path.realpath(KXSD)), name)
        share = os.path.join(self.dir, "share")
        os.mkdir(share)
        with open(users, "w") as f:
            f.write("[bob]\npasswd=pw\npath_allow_rule=%s, /srv/*.txt\n" % share)
        self.addCleanup(os.unlink, users)
        write_conf(self.conf, {"kxp_server_port": self.port, "kxps_server_port": 0, "user": "admin",
                               "passwd": "adminpw", "idle_session_timeout": 0, "user_conf": name})
        # The check's lines go to the terminal (it writes no file): at warn
        # they are there, at err they are not.
        status, out, text = run("-c", self.conf, "-p", "-l", "warn")
        self.assertEqual(status, 0, text)
        self.assertIn("kxsd_user_conf=%s\n" % users, out)
        self.assertIn("idle_session_timeout=3\n", out)
        quiet = run("-c", self.conf, "-p", "-l", "err")[2]
        for line in ("%s: kxsd:idle_session_timeout=0 is below the floor of 3 seconds: 3 seconds are used" % self.conf,
                     "%s: bob:path_allow_rule holds the file rule [%s], which names the folder [%s]: it matches "
                     "that one name, not what lies in it (a folder rule ends in \"/\": [%s/]) (line 3)"
                     % (users, share, share, share)):
            said = [x for x in text.splitlines() if line in x]
            self.assertEqual(len(said), 1, text)
            self.assertNotIn(line, quiet)
        # Addresses: blanks around the commas are taken, a host name is said
        # to be none, before anything is bound.
        for addrs, said in (("127.0.0.1 ,  ::1", None),
                            ("localhost", "kxsd:kxp_server_addr=[localhost] holds [localhost], which is no numeric "
                                          "IPv4 or IPv6 address: host names are not looked up"),
                            ("127.0.0.1,,::1", "holds an empty address")):
            with self.subTest(addrs=addrs):
                write_conf(self.conf, {"kxp_server_port": self.port, "kxps_server_port": 0, "user": "admin",
                                       "passwd": "adminpw", "kxp_server_addr": addrs})
                status, out, err = run("-c", self.conf, "-p")
                if said is None:
                    self.assertEqual(status, 0, err)
                    self.assertIn("kxp_server_addr=127.0.0.1,::1\n", out)
                else:
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn(said, err)

    def test_the_readmes_files_read_cleanly(self):
        # The README's rights file, and its example lines of both files,
        # as a start reads them: -p takes them with status 0.
        readme = os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")
        with open(readme) as f:
            blocks = re.findall(r"```ini\n(.*?)```", f.read(), re.S)
        self.assertTrue(blocks)
        users = os.path.join(self.dir, "users.ini")
        main = {"kxp_server_port": self.port, "kxps_server_port": 0, "user": "admin", "passwd": "adminpw",
                "user_conf": users}
        for block in blocks:
            with self.subTest(block=block):
                with open(users, "w") as f:
                    f.write(block)
                write_conf(self.conf, main)
                status, out, err = run("-c", self.conf, "-p")
                self.assertEqual(status, 0, err)
        with open(users, "w") as f:
            f.write("[carol]\npasswd=carol-Secret3\npath_allow_rule=\"/srv/#pub/\"\n"
                    "path_deny_rule=\"/srv/#recycle/, *.key\"\n[dave]\npasswd=dave-Secret4\n"
                    "path_deny_rule=*.pem, *.key\nwrite_enable=yes\n")
        with open(self.conf, "w") as f:
            f.write("[kxsd]\nkxp_server_port=%d ; the plain port\nkxp_server_addr=127.0.0.1, ::1\n"
                    "kxps_server_port=0\nuser=admin\npasswd=adminpw\npermit_root_login=1\nreadonly=0\n"
                    "user_conf=%s\n" % (self.port, users))
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual(status, 0, err)
        self.assertIn("kxp_server_addr=127.0.0.1,::1\n", out)

    def test_rights_files_that_would_confine_less_end_the_start_with_2(self):
        # A misspelt or empty rule key, a rule that matches no path, any
        # unknown key of a user, and a rights file that is missing, a
        # folder, unreadable or no INI file: the start ends with 2 and a
        # line naming file, section and key (or the file and the system's
        # reason). A user whose rules did not load as written would reach
        # every file as the daemon's account: bob reads nothing, since
        # nothing starts.
        share = os.path.join(self.dir, "share")
        os.mkdir(share)
        link = os.path.join(self.dir, "link")
        os.symlink(share, link)
        users = os.path.join(self.dir, "users.ini")
        bob = "[bob]\npasswd=pw\n"
        none, unmatched = "holds no rule (leave the key out for none)", "], which matches no path"
        cases = [
            # (rights file, its text, a text of the line that says what is wrong)
            (users, bob + "path_alow_rule=%s/\n" % share, "%s: unknown key bob:path_alow_rule of a user" % users),
            (users, bob + "path_allow_rule=\n", "%s: bob:path_allow_rule=[] %s" % (users, none)),
            (users, bob + "path_allow_rule= , \n", none),
            (users, bob + "path_allow_rule=%s/\npath_deny_rule=\n" % share, "bob:path_deny_rule=[] " + none),
            (users, bob + "path_allow_rule=share/\n", "holds the rule [share/" + unmatched),
            (users, bob + "path_allow_rule=%s/a.txt|b.txt\n" % share, "holds the rule [%s/a.txt|b.txt" % share),
            (users, bob + "path_deny_rule=%s/x||*.key\n" % share, "holds the rule [%s/x||*.key" % share),
            (users, bob + "path_allow_rule=%s/\nwrite_enabel=1\n" % share, "unknown key bob:write_enabel of a user"),
            (os.path.join(self.dir, "none.ini"), None, "user_conf=[%s/none.ini]: No such file or directory" % self.dir),
            (os.path.join(self.dir, "folder.ini"), "folder", "user_conf=[%s/folder.ini]: Is a directory" % self.dir),
            (os.path.join(self.dir, "users.conf"), bob, "user_conf=[%s/users.conf]: cannot be read as INI" % self.dir),
            (os.path.join(self.dir, "private.ini"), "private", "user_conf=[%s/private.ini]: Permission denied"
             % self.dir),
        ]
        os.chmod(self.dir, 0o755)
        as_nobody = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
        for path, text, line in cases:
            with self.subTest(path=path, text=text):
                write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                                       "user": "admin", "passwd": "adminpw", "user_conf": path})
                preexec = None
                if text == "folder":
                    os.makedirs(path, exist_ok=True)
                elif text == "private":
                    with open(path, "w") as f:
                        f.write(bob)
                    os.chmod(path, 0)
                    os.chmod(self.conf, 0o644)
                    preexec = as_nobody
                elif text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                p = subprocess.run([KXSD, "-q", "-c", self.conf, "-p"], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL, preexec_fn=preexec)
                assert_no_sanitizer_report(p.stdout + p.stderr)
                self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)
                self.assertIn(line, p.stderr)
                self.assertIn("kxsd: configuration file [%s]: 1 setting cannot be used; kxsd would not start with it"
                              % self.conf, p.stderr)
        # Lines a plain read would join, drop or merge (a folder rule
        # written with backslashes ends in one, which joined the next line:
        # an allow rule, the next user's header, a blank line), folder rules
        # that meet no real path, and the main user's name, whose account
        # may do everything: each one line with its number, in one run.
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                               "user": "admin", "passwd": "adminpw", "user_conf": users})
        with open(users, "w") as f:
            f.write(bob + "path_deny_rule=%s\\private\\\npath_allow_rule=%s/\n" % (share, share)
                    + "[carol]\npasswd=pw2\npath_deny_rule=*.key\npath_deny_rule=%s/private/\npath_allow_rule=%s\\\n\n"
                    % (share, share)
                    + "[dave]\npasswd=pw\npath_allow_rule=%s/\npath_deny_rule: *.key\npath_deny_rule=%s/*/private/\n"
                    % (share, share)
                    + "[erin]\npasswd=pw\npath_deny_rule=%s/private/\n" % link
                    + "[bob]\nwrite_enable=1\n"
                    + "[admin]\npasswd=pw\npath_allow_rule=%s/\n" % share)
        status, out, err = run("-c", self.conf, "-p")
        self.assertEqual((status, out), (2, ""), err)
        joined = 'ends in "\\" (a line of this file is never joined to the next)'
        for line in ("bob:path_deny_rule %s (line 3)" % joined,
                     "carol:path_deny_rule is written a second time, first at line 7: one line per key (line 8)",
                     "carol:path_allow_rule %s (line 9)" % joined,
                     'dave:path_deny_rule holds no "=" (a setting is key=value) (line 14)',
                     "dave:path_deny_rule=[%s/*/private/] holds the folder rule [%s/*/private/], which holds a "
                     "wildcard" % (share, share),
                     "erin:path_deny_rule=[%s/private/] holds the rule [%s/private/], which passes through the "
                     "symbolic link [%s] (to [%s])" % (link, link, link, share),
                     "[bob] is a section written a second time, first at line 1: one section per name (line 19)",
                     "[admin] names the main user of %s (kxsd:user), whom a rights file cannot confine: give these "
                     "rights to another name (line 21)" % self.conf):
            self.assertIn("%s: %s" % (users, line), err)
        self.assertIn("(line 15)", err)
        self.assertIn("(line 18)", err)
        self.assertIn("kxsd: configuration file [%s]: 8 settings cannot be used; %s" % (self.conf, ENDS[True]), err)
        # Started for real, the typo, the empty rule and the folder rule
        # ending in a backslash (which left bob reading every file) start
        # nothing: no listener, bob cannot even connect.
        for text in (bob + "path_alow_rule=%s/\n" % share, bob + "path_allow_rule=\n",
                     bob + "path_deny_rule=%s\\private\\\npath_allow_rule=%s/\n" % (share, share)):
            with self.subTest(started=text):
                with open(users, "w") as f:
                    f.write(text)
                write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                                       "user": "admin", "passwd": "adminpw", "user_conf": users})
                status, _, err = run("-c", self.conf)
                self.assertEqual(status, 2, err)
                self.assertEqual(listening(self.port), "")
                with self.assertRaises(ConnectionRefusedError):
                    kxclient.Connection(HOST, self.port).login("bob", "pw")
        # Written as meant, bob is confined to the share, its private
        # folder denied by a rule with backslashes inside, not at the end.
        os.mkdir(os.path.join(share, "private"))
        for name in ("s.txt", "private/p.txt"):
            with open(os.path.join(share, name), "w") as f:
                f.write("shared\n")
        with open(users, "w") as f:
            f.write(bob + "path_deny_rule=%s\\private/\npath_allow_rule=%s/\n" % (share, share))
        d = self.start("-c", self.conf)
        c = session(self, self.port, "bob")
        self.assertEqual(c.open2(os.path.join(share, "s.txt")).errno, 0)
        self.assertEqual(c.open2(os.path.join(share, "private", "p.txt")).errno, -10)
        self.assertEqual(c.open2("/etc/shadow").errno, -10)
        d.console("exit")
        self.assert_stopped(d)

    def test_log_lines_name_sources_from_the_checkout(self):
        # A failed request's detail names the place that recorded it by its
        # path from the top of the checkout (for a client's fault, as this
        # missing file, at verbose level: the request's own line names it).
        d = self.start("-c", self.conf, "-l", "verb")
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            self.assertNotEqual(c.open2(os.path.join(self.dir, "no", "such")).errno, 0)
        d.console("exit")
        self.assert_stopped(d)
        places = re.findall(r", at (\S+):\d+ \w+\(\)\]", d.log())
        self.assertNotEqual(places, [], d.log())
        for place in places:
            self.assertRegex(place, r"^src/lib/[\w/]+\.(cpp|h)$")

    def test_escapes_only_on_a_terminal(self):
        # Pipes, redirected output and log files get plain text; the console
        # under script (a terminal) keeps its colours unless NO_COLOR is set.
        log = os.path.join(self.dir, "out.log")
        for args in (["-h"], ["-s", "list"], ["-v"], ["-c", self.conf, "-o", log, "-x", "call tlog"]):
            p = subprocess.run([KXSD, *args], capture_output=True, timeout=60)  # with the banner
            self.assertIn(b"log_error" if "-x" in args else b"", p.stderr)
            self.assertNotIn(b"\x1b", p.stdout + p.stderr, args)
        with open(log, "rb") as f:
            text = f.read()
        self.assertIn(b"log_error", text)
        self.assertNotIn(b"\x1b", text)
        cmd = " ".join(shlex.quote(a) for a in (KXSD, "-q", "-c", self.conf, "-x", "call tlog"))
        for no_color, coloured in ((None, True), ("", True), ("1", False)):
            with self.subTest(no_color=no_color):
                env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
                if no_color is not None:
                    env["NO_COLOR"] = no_color
                p = subprocess.run(["script", "-qec", cmd, "/dev/null"], capture_output=True, env=env, timeout=60)
                self.assertIn(b"log_error", p.stdout)
                self.assertEqual(b"\x1b[01;31m" in p.stdout, coloured, p.stdout[-400:])

    def test_show_items_answer_on_every_shell(self):
        # The device report lists the disks lsblk knows (also those this
        # process may not open), on the console, in -x and through the
        # shell request; "show memory" and "show ctx" never answer nothing.
        out = subprocess.run(["lsblk", "-b", "-dn", "-o", "NAME,SIZE"], capture_output=True, text=True).stdout
        # Loop and NBD devices come and go as other tests run beside this
        # one: the disks that stay are looked for.
        disks = ["/dev/" + name for name, size in (line.split() for line in out.splitlines() if line.strip())
                 if int(size) > 0 and os.path.exists("/dev/" + name) and not name.startswith(("loop", "nbd"))]
        status, shown, err = run("-c", self.conf, "-x", "show block;show memory;show ctx")
        self.assertEqual(status, 0, err)
        for disk in disks:
            self.assertIn("].name=[%s]\n" % disk, shown)
        self.assertRegex(shown, r"VmRSS=\d+ kB\n")
        self.assertIn("no sessions", shown)
        d = self.start("-c", self.conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 0)
            r = c.ioctl2(SHELL_CMD, "show block", olen=1 << 16)
            self.assertEqual(r.errno, 0, r.fields)
            for disk in disks:
                self.assertIn(b"].name=[%s]\n" % disk.encode(), r["data"])
        d.console("sb")
        for disk in disks:
            self.assertTrue(kxclient.wait_until(lambda: "].name=[%s]" % disk in d.log(), 30), d.log())
        d.console("exit")
        self.assert_stopped(d)

    def test_if_without_of_starts(self):
        # "if" without "of" is no action: the daemon starts.
        d = self.start("-c", self.conf, "-s", "if=http://127.0.0.1:1/x")
        d.console("exit")
        self.assert_stopped(d)

    def test_merge_and_console_commands(self):
        new, old = os.path.join(self.dir, "new.ini"), os.path.join(self.dir, "old.ini")
        write_conf(new, {"a:x": "1", "a:y": "2"})
        write_conf(old, {"a:x": "9", "a:z": "3"})
        self.assertEqual(run("-c", self.conf, "-s", "new_wconf=" + new, "-s", "old_rconf=" + old)[0], 0)
        self.assertEqual(run("-c", self.conf, "-s", "conf_file=" + new, "-s", "conf_get_key=a:x")[1], "9\n")
        self.assertEqual(run("-c", self.conf, "-s", "conf_file=" + new, "-s", "conf_get_key=a:z")[1], "\n")
        self.assertEqual(run("-c", self.conf, "-s", "new_wconf=" + new + ".none", "-s", "old_rconf=" + old)[0], 1)
        # -x: the debug items are in the shell.
        status, out, _ = run("-c", self.conf, "-x", "set log.ftrace 1;show dvar;alias")
        self.assertEqual(status, 0)
        self.assertIn("log.ftrace=1", out)
        self.assertRegex(out, r"sb\s*=?\s*'?show block")

    def test_smctl_item_runs_the_program_beside_the_executable(self):
        os.mkdir(os.path.join(self.dir, "bin"))
        exe = os.path.join(self.dir, "bin", "kxsd")
        shutil.copy(KXSD, exe)
        record = os.path.join(self.dir, "args.txt")
        fake = os.path.join(self.dir, "bin", "smartctl")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nprintf "[%%s]" "$@" > %s\necho "smartctl 7.3"\n' % record)
        os.chmod(fake, 0o755)
        status, _, _ = run("-c", self.conf, "-l", "dbg", "-x", "call smctl", exe=exe)
        self.assertEqual(status, 0)
        with open(record) as f:
            self.assertEqual(f.read(), "[-v]")

    def test_new_key_x509_file(self):
        write_conf(self.conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                               "kxps_crt_file": self.dir + "/tls/c.pem", "kxps_key_file": self.dir + "/k.der"})
        status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=1")
        self.assertEqual(status, 0, err)
        # The line names both files, and says what was there before.
        self.assertIn("Certificate creation completed: wrote the key [%s/k.der], wrote the certificate [%s/tls/c.pem]"
                      % (self.dir, self.dir), out + err)
        with open(self.dir + "/k.der", "rb") as f:
            first = f.read()
        status, out, err = run("-c", self.conf, "-s", "new_key_x509_file=1")
        self.assertEqual(status, 0, err)
        self.assertIn("Certificate creation completed: replaced the key [%s/k.der], replaced the certificate "
                      "[%s/tls/c.pem]" % (self.dir, self.dir), out + err)
        with open(self.dir + "/k.der", "rb") as f:
            self.assertNotEqual(f.read(), first)
        crt = self.dir + "/tls/c.pem"
        subject = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-subject"], capture_output=True,
                                 text=True).stdout
        self.assertEqual(subject.replace(" ", ""), "subject=C=CN,O=kexor,CN=CA\n")
        verify = subprocess.run(["openssl", "verify", "-CAfile", crt, crt], capture_output=True, text=True).stdout
        self.assertEqual(verify, crt + ": OK\n")
        subprocess.run(["openssl", "rsa", "-inform", "DER", "-in", self.dir + "/k.der", "-noout", "-check"],
                       check=True, capture_output=True)
        # The fingerprint it printed is openssl's, line for line.
        fingerprint = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-fingerprint", "-sha256"],
                                     capture_output=True, text=True, check=True).stdout
        self.assertIn(fingerprint, out.splitlines(keepends=True))
        # The names a client may reach the host by: its name, localhost and
        # every address ip lists.
        text = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-ext", "subjectAltName"],
                              capture_output=True, text=True, check=True).stdout
        names = text.split("\n", 1)[1].strip().split(", ")
        links = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True, check=True).stdout)
        addresses = {ipaddress.ip_address(a["local"]) for link in links for a in link.get("addr_info", [])
                     if a.get("family") in ("inet", "inet6")}
        dns = ["DNS:" + socket.gethostname(), "DNS:localhost"]
        self.assertEqual([n for n in names if n.startswith("DNS:")], sorted(set(dns), key=dns.index))
        shown = [ipaddress.ip_address(n[len("IP Address:"):]) for n in names if n.startswith("IP Address:")]
        self.assertEqual(len(shown), len(set(shown)))
        self.assertEqual(set(shown), addresses)
        self.assertIn(ipaddress.ip_address("127.0.0.1"), shown)
        # A client that checks the host name against the certificate finds it.
        verify = subprocess.run(["openssl", "verify", "-CAfile", crt, "-verify_hostname", "localhost",
                                 "-verify_ip", "127.0.0.1", crt], capture_output=True, text=True)
        self.assertEqual(verify.stdout, crt + ": OK\n", verify.stderr)
        # A key that cannot be written: status 1.
        write_conf(self.conf, {"kxps_crt_file": self.dir + "/c2.pem", "kxps_key_file": "/proc/kx/none/k.der"})
        self.assertEqual(run("-c", self.conf, "-s", "new_key_x509_file=1")[0], 1)
        self.assertFalse(os.path.exists(self.dir + "/c2.pem"))

    def test_create_user_pwd_then_login(self):
        status, out, err = run("-c", self.conf, "-s", "create_user_pwd=1")
        self.assertEqual(status, 0, err)
        # It says what it replaced, and where.
        self.assertIn("replaced user [admin] and its password with user [root] and a new password in [%s]"
                      % self.conf, out + err)
        self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o600)
        with open(self.conf, "rb") as f:
            raw = f.read()
        self.assertFalse(raw.startswith(b"\xef\xbb\xbf"))  # no byte order mark
        text = raw.decode()
        self.assertIn("user=root\n", text)
        pwd = re.search(r"^passwd=(.*)$", text, re.M).group(1)
        self.assertEqual(len(pwd), 16)
        for cls in ("[3-9]", "[a-z]", "[A-Z]"):
            self.assertRegex(pwd, cls)
        self.assertNotRegex(pwd, "[01lIoO]")
        self.assertNotIn(pwd, out + err)  # never shown
        d = self.start("-c", self.conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("root", pwd).errno, 0)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("admin", "adminpw").errno, 1)
        d.console("exit")
        self.assert_stopped(d)
        # Again: the password of root is replaced; a file without a user
        # gets one.
        status, out, err = run("-c", self.conf, "-s", "create_user_pwd=1")
        self.assertEqual(status, 0, err)
        self.assertIn("replaced the password of user [root] in [%s]" % self.conf, out + err)
        write_conf(self.conf, {"kxp_server_port": self.port})
        status, out, err = run("-c", self.conf, "-s", "create_user_pwd=1")
        self.assertEqual(status, 0, err)
        self.assertIn("set user [root] and a new password in [%s]" % self.conf, out + err)
        # No configuration file: nothing is created; the missing file named
        # with -c is an error of the command line, status 2.
        missing = os.path.join(self.dir, "none.ini")
        self.assertEqual(run("-c", missing, "-s", "create_user_pwd=1")[0], 2)
        self.assertFalse(os.path.exists(missing))

    def test_create_user_pwd_keeps_the_rest_of_the_file(self):
        # Only the values of user and passwd change: the byte order mark, CR
        # LF, the comments and the comments after values stay (they were
        # dropped when the file was written anew).
        text = ("\ufeff; kxsd configuration\r\n[kxsd]\r\nkxp_server_port=%d ; the plain port\r\n"
                "kxp_server_addr=127.0.0.1\r\nkxps_server_port=0\r\n# the main user\r\nuser=admin\r\npasswd=adminpw\r\n"
                "\r\n# the lockout\r\n[login]\r\nlogin_fail_count=5 ; tries\r\n" % self.port)
        with open(self.conf, "wb") as f:
            f.write(text.encode())
        status, out, err = run("-c", self.conf, "-s", "create_user_pwd=1")
        self.assertEqual(status, 0, err)
        with open(self.conf, "rb") as f:
            raw = f.read().decode()
        pwd = re.search(r"^passwd=(\w{16})\r$", raw, re.M).group(1)
        self.assertEqual(raw, text.replace("user=admin\r", "user=root\r").replace("passwd=adminpw",
                                                                                   "passwd=" + pwd))
        self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o600)
        d = self.start("-c", self.conf)
        with kxclient.Connection(HOST, self.port) as c:
            self.assertEqual(c.login("root", pwd).errno, 0)
        d.console("exit")
        self.assert_stopped(d)

    def test_credentials_are_saved_before_they_take_effect(self):
        # A kxsd.ini on a full disk: the login settings request answers the
        # failure, the file stays whole and the running daemon keeps the
        # login it had (the empty one, here); with room again it works.
        with kxdisk.small_disk(self, "1m") as disk:
            conf = os.path.join(disk, "kxsd.ini")
            write_conf(conf, {"kxp_server_port": self.port, "kxp_server_addr": HOST, "kxps_server_port": 0,
                              "user": "", "passwd": ""})
            with open(conf, "rb") as f:
                first = f.read()
            filler = kxdisk.fill(disk)
            d = self.start("-c", conf)
            with kxclient.Connection(HOST, self.port) as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                r = c.conf_set(user="root2", passwd="s3cret")
                self.assertEqual(r.errno, -152, r.fields)
                self.assertEqual(r.errno_str, "kxsd.ini cannot be saved (No space left on device): the login stays "
                                              "as it was")
                self.assertEqual(c.ioctl2(CONF_GET, olen=64)["data"].rstrip(b"\0"),
                                 b"allow_add_user=1\nallow_set_readonly=1")
            with open(conf, "rb") as f:
                self.assertEqual(f.read(), first)
            self.assertEqual(sorted(os.listdir(disk)), ["filler", "kxsd.ini"])
            for user, passwd, errno in (("root2", "s3cret", 1), ("", "", 0)):
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login(user, passwd).errno, errno, user)
            # Read-only mode protects: it holds at once, also when the file
            # cannot keep it, and the answer says so.
            with kxclient.Connection(HOST, self.port) as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                r = c.conf_set(readonly=1)
                self.assertEqual((r.errno, r.errno_str), (-152, "read-only mode is on until kxsd stops: kxsd.ini "
                                                                 "cannot be saved (No space left on device)"))
                self.assertEqual(c.ioctl2(CONF_GET, olen=64)["data"].rstrip(b"\0"),
                                 b"allow_add_user=1\nallow_set_readonly=0")
            os.unlink(filler)
            with kxclient.Connection(HOST, self.port) as c:
                self.assertEqual(c.login_challenge("", "").errno, 0)
                self.assertEqual(c.conf_set(user="root2", passwd="s3cret").errno, 0)
            for user, passwd, errno in (("root2", "s3cret", 0), ("", "", 1)):
                with kxclient.Connection(HOST, self.port) as c:
                    self.assertEqual(c.login(user, passwd).errno, errno, user)
            d.console("exit")
            self.assert_stopped(d)
            with open(conf) as f:
                saved = f.read()
            self.assertIn("user=root2\n", saved)
            self.assertIn("passwd=s3cret\n", saved)

    def test_kill_all_copies_of_sleep(self):
        prog = os.path.join(self.dir, "kx_sleep_copy")
        shutil.copy(shutil.which("sleep"), prog)
        sleepers = [subprocess.Popen([prog, "60"]) for _ in range(2)]
        other = subprocess.Popen(["sleep", "60"])
        try:
            self.assertEqual(run("-c", self.conf, "-s", "kill_all=" + prog)[0], 0)
            for p in sleepers:
                self.assertEqual(p.wait(10), -signal.SIGKILL)
            self.assertIsNone(other.poll())
        finally:
            for p in sleepers + [other]:
                p.kill()
                p.wait()
        # Nothing runs it any more: an empty list, nothing to kill.
        self.assertEqual(run("-c", self.conf, "-s", "kill_all=" + prog)[0], 0)


class UpdateCheckTest(unittest.TestCase):
    """-s update_check_url against python3 -m http.server (HTTP/1.1)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kxsd_update_")
        docs = {"newer.ini": "[update]\nver=1.8.16.3\n", "same.ini": "[update]\nver=1.8.16.2\n",
                "older.ini": "[update]\nver=1.8.9\n", "major.ini": "; next\n[update]\nver=2.0\n",
                "nover.ini": "[update]\nname=kxsd\n", "big.ini": "[update]\nver=9.9\n" + "; pad\n" * 12000}
        for name, text in docs.items():
            with open(os.path.join(cls.dir, name), "w") as f:
                f.write(text)
        # The actions need no listener: an empty configuration.
        cls.conf = os.path.join(cls.dir, "empty.ini")
        open(cls.conf, "w").close()
        cls.port = free_port()
        cls.http = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "-p", "HTTP/1.1", "-b", HOST, "-d",
                                     cls.dir, str(cls.port)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

        def up():
            try:
                socket.create_connection((HOST, cls.port), timeout=1).close()
                return True
            except OSError:
                return False

        assert kxclient.wait_until(up, 20)

    @classmethod
    def tearDownClass(cls):
        cls.http.terminate()
        cls.http.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_exit_statuses(self):
        conf = self.conf
        base = "http://%s:%d/" % (HOST, self.port)
        cases = [("newer.ini", 2), ("major.ini", 2), ("same.ini", 0), ("older.ini", 0), ("nover.ini", 1),
                 ("missing.ini", 1), ("big.ini", 1)]
        for name, status in cases:
            with self.subTest(doc=name):
                got = run("-c", conf, "-s", "update_check_url=" + base + name)
                self.assertEqual(got[0], status, got)
        unreachable = "http://%s:%d/newer.ini" % (HOST, free_port())
        self.assertEqual(run("-c", conf, "-s", "update_check_url=" + unreachable)[0], 1)

    def test_fetch_into_a_file(self):
        conf = self.conf
        out = os.path.join(self.dir, "got", "newer.ini")
        url = "http://%s:%d/newer.ini" % (HOST, self.port)
        self.assertEqual(run("-c", conf, "-s", "if=" + url, "-s", "of=" + out)[0], 0)
        with open(out) as f:
            self.assertEqual(f.read(), "[update]\nver=1.8.16.3\n")
        self.assertEqual(run("-c", conf, "-s", "if=" + url + ".none", "-s", "of=" + out + "2")[0], 1)


if __name__ == "__main__":
    unittest.main()
