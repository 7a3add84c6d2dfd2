"""Starts the test server program (KXSD_TEST_SERVER) on loopback and stops it;
its log (standard error) goes to a file the tests can read.

The server reads a "kxsd.ini" written into a temporary directory: the main
user "admin" (password "adminpw") and the keys given, and a rights file of
the users given (by default alice and bob, password "pw", may write). Keys
"section:key" go to their own section. The servers of one test program
claim RAID members in one folder of the program's own (CLAIMS), removed at
its end, not in the host's."""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import kxclient

HOST = "127.0.0.1"
USERS = {"alice": {"passwd": "pw", "write_enable": 1}, "bob": {"passwd": "pw", "write_enable": 1}}
# The unprivileged account of the tests that need another local account.
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


def _claims_folder():
    path = tempfile.mkdtemp(prefix="kxsd_test_claims_")
    atexit.register(shutil.rmtree, path, True)
    return os.path.join(path, "raid")


# The folder of the RAID claims of this program's servers (raid_claim_dir).
CLAIMS = _claims_folder()


def write_ini(path, sections, mode=0o600):
    """An INI file of {section: {key: value}}."""
    with open(path, "w") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for key, value in keys.items():
                f.write("%s=%s\n" % (key, value))
    os.chmod(path, mode)


def main_ini(path, keys):
    """The main file: plain keys in [kxsd], "section:key" in their section."""
    sections = {"kxsd": {}}
    for key, value in keys.items():
        section, _, name = key.rpartition(":")
        sections.setdefault(section or "kxsd", {})[name] = value
    write_ini(path, sections)


# For a server whose sets hold more locks at once than ThreadSanitizer's
# lock-order checker can follow (64 per thread: a tree of sets locks every
# member at its top), that checker is off; its races are still checked.
MANY_LOCKS_ENV = ({"TSAN_OPTIONS": os.environ.get("TSAN_OPTIONS", "") + ":detect_deadlocks=0"}
                  if os.environ.get("KX_SANITIZER") == "thread" else {})


class TestServer:
    def __init__(self, *args, env=None, kxsd=None, users=None, prefix=(), no_conf=False, program=None):
        """kxsd: keys of the main file over the defaults (None for a key
        removes it); users: the rights file's sections, or its text as it is
        written; prefix: a command
        line the server program runs under; no_conf: the server is given a
        configuration file that does not exist; program: another copy of
        the server program to run."""
        self.dir = tempfile.mkdtemp(prefix="kxsd_test_conf_")
        self.conf_file = os.path.join(self.dir, "kxsd.ini")
        self.rights_file = os.path.join(self.dir, "users.ini")
        if isinstance(users, str):
            with open(self.rights_file, "w") as f:
                f.write(users)
            os.chmod(self.rights_file, 0o600)
        else:
            write_ini(self.rights_file, USERS if users is None else users)
        keys = {"user": "admin", "passwd": "adminpw", "user_conf": self.rights_file, "raid_claim_dir": CLAIMS}
        keys.update(kxsd or {})
        main_ini(self.conf_file, {k: v for k, v in keys.items() if v is not None})
        self.log_file = tempfile.NamedTemporaryFile(prefix="kxsd_test_server_", suffix=".log", delete=False)
        full_env = dict(os.environ, KX_LOG_LEVEL="verb")
        full_env.update(env or {})
        self.status = None
        self.killed = False
        self.proc = subprocess.Popen(
            [*prefix, program or os.environ["KXSD_TEST_SERVER"], "-f",
             os.path.join(self.dir, "missing.ini") if no_conf else self.conf_file, *[str(a) for a in args]],
            stdout=subprocess.PIPE,
            stderr=self.log_file,
            env=full_env,
        )
        line = self.proc.stdout.readline().decode()
        if not line.startswith("kxp="):
            self.start_failed(line)
        ports = dict(item.split("=") for item in line.split())
        self.port = int(ports["kxp"])
        self.tls_port = int(ports["kxps"])
        # The certificate (-c) that kxps clients pin.
        args = [str(a) for a in args]
        crt = args[args.index("-c") + 1] if "-c" in args[:-1] else None
        self.cert_sha256 = kxclient.cert_fingerprint(crt) if crt and os.path.isfile(crt) else None

    def start_failed(self, line):
        """A server that did not print its ports: stopped (killed when it
        does not end), its files removed, and the start's failure raised
        with what it printed instead, its exit status and the end of its
        log (a sanitizer's report among it)."""
        status = self.stop()
        text = self.log()
        self.log_file.close()
        os.unlink(self.log_file.name)
        shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError("server did not start (%s): %r\n%s" % (
            "killed: it did not end on SIGTERM" if status is None else "exit status %s" % status, line,
            text[-6000:]))

    def connect(self, tls=False, timeout=10.0, source=None):
        return kxclient.Connection(HOST, self.tls_port if tls else self.port, tls=tls, timeout=timeout, source=source,
                                   cert_sha256=self.cert_sha256 if tls else None)

    def login(self, user="alice", tls=False, passwd="pw"):
        c = self.connect(tls)
        r = c.login(user, passwd)
        assert r.errno == 0, r.fields
        return c

    def login_packed(self, test, user="alice", tls=False, codec="none"):
        """A login whose session agreed on a pack codec; skips the test
        while the server does not serve the codec request."""
        c = self.login(user, tls)
        r = c.set_codec(codec)
        if r.errno == 1 and r.errno_str == kxclient.UNSUPPORTED:
            c.close()
            test.skipTest("the codec request is not served")
        test.assertEqual(r.errno, 0, r.fields)
        return c

    def log(self):
        with open(self.log_file.name, errors="replace") as f:
            return f.read()

    def allocated(self):
        """The bytes the server's allocator has handed out and not had back,
        by its own count, and those its hashing jobs map for their rings
        (SIGUSR1): what the server holds, which no sanitizer's own memory
        enters as it does the resident size."""
        return self.memory()[0]

    def accounts(self):
        """{user: (held, children's bytes, children)}: what each user's
        account holds by the server's count, her image children's memory
        included, and her children's memory and number at its last look."""
        return self.memory()[1]

    def memory(self):
        """allocated() and accounts() of one report."""
        figures, accounts = self.report()
        return figures["allocated"], accounts

    def figures(self):
        """What the server reports of its memory (SIGUSR1), in bytes:
        "allocated" (see allocated()), and after a fresh look at the kernel
        the figures its memory limit judges: "figure" (the larger of what
        the kernel counts and what the allocator counts), "kernel" and
        "counted" (the malloc family's blocks and the charges)."""
        return self.report()[0]

    def report(self):
        """The server's report (SIGUSR1): its figures ({name: bytes}) and
        its users' accounts (their words hold ":")."""
        self.proc.send_signal(signal.SIGUSR1)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("allocated="):
            raise RuntimeError("no allocator count from the server: %r\n%s" % (line, self.log()[-2000:]))
        figures, accounts = {}, {}
        for word in line.split():
            name, _, value = word.rpartition("=")
            if ":" in value:
                accounts[name] = tuple(int(v) for v in value.split(":"))
            else:
                figures[name] = int(value)
        return figures, accounts

    def wait_log(self, text, timeout=5.0):
        return kxclient.wait_until(lambda: text in self.log(), timeout)

    def stop(self, timeout=20.0):
        """SIGTERM, then the exit status (None when it had to be killed)."""
        if self.status is None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        elif self.status is None:
            self.status = self.proc.returncode
        self.proc.stdout.close()
        return self.status

    def kill(self):
        """SIGKILL, as a crash: nothing of the server's own runs after it,
        and close() then only cleans up."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.killed = True

    def close(self):
        status = self.stop()
        if status != 0 and not self.killed:  # the sanitizers' reports, else the end of the log
            text = self.log()
            reports = re.findall(r"^(?:WARNING|ERROR): \w+Sanitizer.*?^SUMMARY: .*?$", text, re.M | re.S)
            sys.stderr.write("server exit status %s; %s:\n%s\n" % (
                status, "its sanitizer reports" if reports else "the end of its log",
                "\n".join(reports) if reports else text[-6000:]))
        os.unlink(self.log_file.name)
        shutil.rmtree(self.dir, ignore_errors=True)
        return status


class ServerClass:
    """The class's server (cls.server) and base directory (cls.base) go at
    its end, and the server must have exited cleanly; connect() logs in over
    kxp, or kxps when tls is set, for the test."""
    tls = False

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.base, ignore_errors=True)
        assert status == 0

    def connect(self, user="alice"):
        c = self.server.login(user, tls=self.tls)
        self.addCleanup(c.close)
        return c


class ScratchDir(ServerClass):
    """A test case's own directory below the class's data directory
    (self.data, bytes), removed after the test; ok() checks a success reply."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.data)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def at(self, rel):
        return os.path.join(self.dir, rel)

    def put(self, rel, data=b""):
        path = self.at(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def ok(self, r):
        self.assertEqual((r.errno, r.errno_str), (0, ""), r.fields)
        return r


def elapsed(fn):
    t0 = time.monotonic()
    value = fn()
    return value, time.monotonic() - t0


def make_cert(directory):
    """A self-signed certificate and its key (PKCS#1 DER) in directory, for
    a server with a kxps listener: (certificate file, key file)."""
    crt, pem, key = (os.path.join(directory, name) for name in ("crt.pem", "key.pem", "key.der"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem, "-out", crt,
                    "-subj", "/CN=kxsd-test", "-days", "2"], check=True, capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", pem, "-outform", "DER", "-traditional", "-out", key], check=True,
                   capture_output=True)
    return crt, key


def levels_of(log_path, text):
    """The level words ("WARN", "ERROR", "VERB", ...) of the lines of a log
    file (-o) that hold text."""
    with open(log_path, errors="replace") as f:
        return {m.group(1) for m in re.finditer(r"^\S+ \S+ (\w+) +\d+ .*" + re.escape(text), f.read(), re.M)}


def memory_group(name):
    """A memory control group of its own: (its directory, its usage file,
    its limit file), or None when none can be made here (cgroup v2 at the
    root, else v1 within the test's own group)."""
    own = ""
    with open("/proc/self/cgroup") as f:
        for line in f:
            parts = line.rstrip("\n").split(":", 2)
            if "memory" in parts[1].split(","):
                own = parts[2].lstrip("/")
    for base, usage, limit in (("/sys/fs/cgroup", "memory.current", "memory.max"),
                               (os.path.join("/sys/fs/cgroup/memory", own), "memory.usage_in_bytes",
                                "memory.limit_in_bytes")):
        path = os.path.join(base, name)
        try:
            if usage == "memory.current":
                with open(os.path.join(base, "cgroup.controllers")) as f:
                    if "memory" not in f.read().split():
                        continue
                with open(os.path.join(base, "cgroup.subtree_control"), "w") as f:
                    f.write("+memory")
            os.mkdir(path)
        except OSError:
            continue
        if os.path.exists(os.path.join(path, limit)):
            return path, usage, limit
        os.rmdir(path)
    return None


def limited_group(test, name, limit):
    """A group of memory_group limited to limit bytes and removed once the
    test has ended (the test skipped where none can be made): its
    directory and its usage file."""
    made = memory_group(name)
    if not made:
        test.skipTest("no memory control group can be made here")
    path, usage, limit_file = made
    test.addCleanup(remove_group, path)
    with open(os.path.join(path, limit_file), "w") as f:
        f.write(str(limit))
    return path, usage


def entering(group, *argv):
    """A command's prefix that moves it into the control group group (its
    directory) before it runs argv, or the command that follows."""
    return ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group) + argv


def remove_group(path):
    """Removes a group of memory_group once its processes have gone, with the
    groups the daemon made below it for its children (gone with them)."""
    def empty():
        with open(os.path.join(path, "cgroup.procs")) as f:
            return not f.read().strip()
    kxclient.wait_until(empty, 30)
    for sub in os.listdir(path):
        if os.path.isdir(os.path.join(path, sub)):
            os.rmdir(os.path.join(path, sub))
    os.rmdir(path)


def oom_kills(path):
    """The processes of a group of memory_group itself that the kernel's
    out-of-memory killer ended. Image children run in groups of their own
    below it, where the kernel ends a child at its own bound (the daemon
    then answers for it): those are not counted (v1's count is the group's
    own; v2's memory.events counts the groups below too, its .local does
    not)."""
    for name in ("memory.events.local", "memory.events", "memory.oom_control"):
        try:
            with open(os.path.join(path, name)) as f:
                m = re.search(r"^oom_kill (\d+)$", f.read(), re.M)
        except OSError:
            continue
        if m:
            return int(m.group(1))
    return 0


def can_switch_user():
    """Whether the tests may run a program as another account (NOBODY)."""
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def children_of(pid):
    """The processes whose parent is pid: {pid: (state, name)}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found[int(entry)] = (fields[0], stat[stat.index("(") + 1:stat.rindex(")")])
    return found


def children_named(pid, comm):
    """The processes whose parent is pid and whose command name is comm."""
    return [child for child, (_, name) in children_of(pid).items() if name == comm]


def netns_usable():
    """Whether the tests may make network namespaces of their own."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter") or not shutil.which("ip"):
        return False
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


def in_netns(pid, script):
    """Runs a shell script in the network namespace of the process pid; the
    machine's own network is not touched."""
    subprocess.run(["nsenter", "-t", str(pid), "-n", "sh", "-ec", script], check=True, capture_output=True,
                   timeout=60)


def netns_server(*args, **keys):
    """A TestServer in a network namespace of its own, listening on every
    address of it (its loopback device up, nothing else yet)."""
    server = TestServer(*args, "-a", "0.0.0.0;::", prefix=("unshare", "--net", "--"), **keys)
    try:
        in_netns(server.proc.pid, "ip link set lo up")
    except subprocess.CalledProcessError:
        server.close()
        raise
    return server


def host_addresses(pid, v4="192.0.2.2", v6="fd00::2"):
    """Gives the network namespace of pid addresses of its own on a veth
    pair (not loopback addresses): v4/24 and v6/64."""
    in_netns(pid, "ip link add kxa type veth peer name kxb\n"
                  "ip addr add %s/24 dev kxa\nip addr add %s/64 dev kxa nodad\n"
                  "ip link set kxa up\nip link set kxb up" % (v4, v6))


def link_peer(server, peer_pid, server_addrs, peer_addrs, peer_setup=""):
    """A veth pair between the network namespace of the server and that of
    the process peer_pid, with their addresses ("192.0.2.2/24",
    "fd00::2/64"); peer_setup runs in the peer's namespace after them."""
    def addrs(dev, items):
        return "".join("ip addr add %s dev %s%s\n" % (a, dev, " nodad" if ":" in a else "") for a in items)
    in_netns(server.proc.pid, "ip link add kxs type veth peer name kxc netns %d\n%sip link set kxs up"
             % (peer_pid, addrs("kxs", server_addrs)))
    in_netns(peer_pid, "ip link set lo up\n%sip link set kxc up\n%s" % (addrs("kxc", peer_addrs), peer_setup))


class DeviceSessions:
    """Helpers of a test case that opens devices through a server: logins
    that send data as it is, and opens that must succeed."""

    def login(self, server, user="alice", passwd="pw"):
        c = server.login(user, passwd=passwd)
        self.addCleanup(c.close)
        self.assertEqual(c.set_codec("none").errno, 0)
        return c

    def open(self, c, path, mode):
        r = c.open(path, mode | kxclient.BDEV)
        self.assertEqual(r.errno, 0, r.fields)
        return r["fd"]
