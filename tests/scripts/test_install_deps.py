"""The set-up's two package sets (scripts/install-deps): what each make
target would install, as `make -n` prints it, and the listing of each set;
the daemon's set holds none of the test peers and all that the daemon
needs on this machine: the package of every library the daemon links (as
ldd finds it) and of every program it starts comes from that set or from
what its packages depend on."""

import os
import re
import shutil
import subprocess
import unittest

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(TOP, "scripts", "install-deps")
KXSD = os.environ.get("KXSD")

# Peers and tools that only the tests use: none of them may come with the
# daemon's set (servers among them would start on a user's host).
TEST_ONLY = ["openssh-server", "lighttpd", "chromium", "chromium-driver", "tshark", "mdadm", "dante-server",
             "tinyproxy-bin", "microsocks", "nbdkit", "socat", "iperf3", "fio", "strace", "libgtest-dev",
             "libbenchmark-dev", "clang-14", "python3-selenium", "python3-pyftpdlib", "logrotate"]

# The programs the daemon starts (children of its qemu back end, SMART
# queries, volume labels, stopping child trees, the console's clear, the
# shell of its commands).
PROGRAMS = ["qemu-nbd", "qemu-img", "smartctl", "blkid", "pgrep", "xargs", "kill", "clear", "sh"]


def listing(name):
    out = subprocess.run([SCRIPT, "--list", name], capture_output=True, text=True, check=True).stdout
    return out.split()


def make_sets(target):
    """The sets that `make -n target` would install, in order."""
    out = subprocess.run(["make", "-n", "-C", TOP, target], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^scripts/install-deps(?: (\S+))?$", out, re.M)


def packages_db():
    """{package: the names it depends on (Depends and Pre-Depends, every
    alternative)} of the installed packages, virtual names resolved to their
    installed providers."""
    fmt = "${Package}\t${Status}\t${Depends}, ${Pre-Depends}\t${Provides}\n"
    out = subprocess.run(["dpkg-query", "-W", "-f=" + fmt], capture_output=True, text=True, check=True).stdout
    deps, providers = {}, {}

    def names(field):
        return [alt.strip().split(" ")[0].split(":")[0] for item in field.split(",") for alt in item.split("|")
                if alt.strip()]

    for line in out.splitlines():
        package, status, depends, provides = (line.split("\t") + ["", "", ""])[:4]
        if not status.endswith("install ok installed"):
            continue
        deps[package] = names(depends)
        for virtual in names(provides):
            providers.setdefault(virtual, []).append(package)
    return {p: [q for d in ds for q in ([d] if d in deps else providers.get(d, []))] for p, ds in deps.items()}


def closure(db, packages):
    seen, todo = set(), list(packages)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        todo.extend(db.get(p, []))
    return seen


def owners(paths):
    """{path: the package that installed it, or None}, also through the /usr
    merge (one dpkg query for all)."""
    forms = {path: list(dict.fromkeys([path, os.path.realpath(path), re.sub(r"^/usr/", "/", path),
                                       re.sub(r"^/usr/", "/", os.path.realpath(path))])) for path in paths}
    every = sorted({f for fs in forms.values() for f in fs})
    out = subprocess.run(["dpkg-query", "-S", *every], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        package, _, path = line.partition(": ")
        if not package.startswith("diversion"):
            found.setdefault(path, package.split(",")[0].split(":")[0])
    return {path: next((found[f] for f in fs if f in found), None) for path, fs in forms.items()}


class Sets(unittest.TestCase):
    def test_each_target_installs_its_set(self):
        cases = [("run", ["daemon"]), ("daemon", ["daemon"]), ("test", ["test"]), ("test-tsan", ["test"]),
                 ("test-release", ["test"]), ("test-clang", ["test"]), ("fuzz", ["test"]), ("bench", ["test"]),
                 ("release", ["test"])]
        for target, sets in cases:
            with self.subTest(target=target):
                self.assertEqual(make_sets(target), sets)
        with open(os.path.join(TOP, ".ci", "run")) as f:
            self.assertRegex(f.read(), r"(?m)^make test$")

    def test_the_daemon_set_holds_no_test_peer(self):
        daemon, test = listing("daemon"), listing("test")
        self.assertEqual(len(set(daemon)), len(daemon))
        self.assertEqual(test[:len(daemon)], daemon)  # the test set holds the daemon's
        for package in TEST_ONLY:
            with self.subTest(package=package):
                self.assertNotIn(package, daemon)
                self.assertIn(package, test)
        # A set that does not exist is a usage error.
        p = subprocess.run([SCRIPT, "--list", "bogus"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("usage:", p.stderr)

    @unittest.skipUnless(shutil.which("dpkg-query") and KXSD, "needs dpkg and the daemon (KXSD)")
    def test_the_daemon_set_brings_what_the_daemon_links_and_starts(self):
        daemon = listing("daemon")
        db = packages_db()
        for package in daemon:
            self.assertIn(package, db, "not installed")
        have = closure(db, daemon)
        out = subprocess.run(["ldd", KXSD], capture_output=True, text=True, check=True).stdout
        libraries = re.findall(r"=> (/\S+) \(", out)
        self.assertNotEqual(libraries, [])
        search = os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin"
        programs = [shutil.which(p, path=search) or p for p in PROGRAMS]
        for path, package in owners(libraries + programs).items():
            with self.subTest(path=path):
                self.assertIsNotNone(package, "no package installed " + path)
                self.assertTrue(package in have, "%s comes from %s, which the daemon's set does not bring"
                                % (path, package))


if __name__ == "__main__":
    unittest.main()
