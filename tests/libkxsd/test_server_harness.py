"""The tests' own server harness (kxserver.TestServer): a server program
that does not start is reported as it failed, stopped and cleaned up."""

import os
import shutil
import tempfile
import unittest

from kxserver import TestServer


class FailedStartTest(unittest.TestCase):
    def setUp(self):
        # The harness makes its files in a folder of this test's own, which
        # other tests' servers running meanwhile leave alone.
        self.folder = tempfile.mkdtemp(prefix="kxsd_harness_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        saved = tempfile.tempdir
        tempfile.tempdir = self.folder
        self.addCleanup(setattr, tempfile, "tempdir", saved)

    def test_a_failed_start_says_why(self):
        # Stand-ins for the server program (run by sh, the program and its
        # arguments after the script): one that ends at once with a message
        # in its log, one that prints something else than its ports and
        # waits, which is stopped.
        cases = [("ends", "echo 'bad option' >&2; exit 3", "exit status 3", "bad option"),
                 ("prints", "echo hello; exec sleep 60", "exit status -15", "'hello\\n'")]
        pid_file = os.path.join(self.folder, "pid")
        for name, script, status, shown in cases:
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as caught:
                    TestServer(prefix=("/bin/sh", "-c", "echo $$ > %s; %s" % (pid_file, script), "sh"),
                               program="kxsd_test_server")
                text = str(caught.exception)
                self.assertIn("server did not start (%s" % status, text)
                self.assertIn(shown, text)
                # Nothing is left: the process was waited for, its
                # configuration folder and log file are gone.
                with open(pid_file) as f:
                    self.assertFalse(os.path.exists("/proc/%s" % f.read().strip()))
                os.unlink(pid_file)
                self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()
