"""`make clean` and `make distclean` in a scratch copy of the Makefile and
scripts/clean-build, over a build tree made of empty files: clean removes
every build tree but the daemon's state where `make run` runs it (what the
build does not make in build/release/src/opt/kxsd), moving nothing and
naming what it kept; distclean removes it all and names the state it
removed; without state, clean removes build/ whole. Neither touches the
folders every kxsd of the host shares (KX_HOST_SHARED points them into
the scratch folder), and both name those they left."""

import os
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN_DIR = "build/release/src/opt/kxsd"

# What the build makes: in the run folder and elsewhere.
BUILD_FILES = [RUN_DIR + "/kxsd", RUN_DIR + "/cmake_install.cmake", RUN_DIR + "/CMakeFiles/kxsd.dir/kxsd.cpp.o",
               "build/release/build.ninja", "build/release/CMakeCache.txt", "build/release/src/libpal.a",
               "build/release/src/opt/CMakeFiles/x", "build/release/bench/hash_bench", "build/test/tests/pal_test",
               "build/test/src/opt/kxsd/kxsd", "build/tsan/CMakeCache.txt"]
# The daemon's state beside it.
STATE_FILES = ["kxsd.ini", "kxsd.key", "kxsd.crt", "users.ini", "login.log", "kx_known_servers", "kxsd.log",
               "var/cache/alice/.alice.owner", ".kxsd.ini.swp"]


class MakeClean(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kx_make_clean_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        shutil.copy(os.path.join(TOP, "Makefile"), self.dir)
        os.mkdir(os.path.join(self.dir, "scripts"))
        shutil.copy(os.path.join(TOP, "scripts", "clean-build"), os.path.join(self.dir, "scripts"))

    def tree(self, state):
        for name in BUILD_FILES + [RUN_DIR + "/" + s for s in state]:
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(name)
        os.makedirs(os.path.join(self.dir, RUN_DIR, "tool", "qemu"))
        os.symlink("/usr/bin/qemu-nbd", os.path.join(self.dir, RUN_DIR, "tool", "qemu", "qemu-nbd"))

    def files(self):
        """Every file and link under build/, relative to the scratch folder."""
        found = []
        for root, dirs, names in os.walk(os.path.join(self.dir, "build")):
            for name in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                found.append(os.path.relpath(os.path.join(root, name), self.dir))
        return sorted(found)

    def make(self, target, shared=("host/run/kxsd-ids", "host/tmp/kx_pipe_*")):
        env = dict(os.environ, KX_HOST_SHARED=" ".join(os.path.join(self.dir, f) for f in shared))
        p = subprocess.run(["make", "-s", "-C", self.dir, target], capture_output=True, text=True, timeout=60,
                           env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def test_clean_keeps_the_daemons_state_where_it_is(self):
        self.tree(STATE_FILES)
        out = self.make("clean")
        self.assertEqual(self.files(), sorted(RUN_DIR + "/" + s for s in STATE_FILES))
        for name in STATE_FILES:
            with open(os.path.join(self.dir, RUN_DIR, name)) as f:
                self.assertEqual(f.read(), RUN_DIR + "/" + name)
        kept = ".kxsd.ini.swp kx_known_servers kxsd.crt kxsd.ini kxsd.key kxsd.log login.log users.ini var"
        self.assertIn("kept the daemon's state in %s: %s\n" % (RUN_DIR, kept), out)
        self.assertIn("make distclean", out)
        # A second clean keeps it again.
        self.make("clean")
        self.assertEqual(self.files(), sorted(RUN_DIR + "/" + s for s in STATE_FILES))

    def test_distclean_removes_the_state_too(self):
        self.tree(["kxsd.ini", "kxsd.key"])
        out = self.make("distclean")
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "build")))
        self.assertEqual(out, "removed build, with the daemon's state in %s: kxsd.ini kxsd.key\n" % RUN_DIR)

    def test_the_hosts_shared_folders_stay_and_are_named(self):
        host = os.path.join(self.dir, "host")
        shared = [os.path.join(host, "run", "kxsd-ids"), os.path.join(host, "tmp", "kx_pipe_0"),
                  os.path.join(host, "tmp", "kx_pipe_990")]
        for folder in shared:
            os.makedirs(folder)
        for target, state in (("clean", ["kxsd.ini"]), ("distclean", ["kxsd.ini"])):
            with self.subTest(target=target):
                self.tree(state)
                out = self.make(target)
                self.assertIn("left on purpose, shared by every kxsd of this host: %s\n" % " ".join(shared), out)
                self.assertTrue(all(os.path.isdir(f) for f in shared))
        # Nothing to remove: nothing said.
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "build")))
        self.assertEqual(self.make("distclean"), "")

    def test_without_state_clean_removes_every_tree(self):
        self.tree([])
        self.assertEqual(self.make("clean"), "")
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "build")))
        # Nothing to remove.
        self.assertEqual(self.make("clean"), "")
        self.assertEqual(self.make("distclean"), "")


if __name__ == "__main__":
    unittest.main()
