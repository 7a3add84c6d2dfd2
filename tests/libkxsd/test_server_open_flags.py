"""The flag word of "open" holds the protocol's flags only (RO .. NAME_NO_FMT,
0x3fffff): a bit above them is refused (-2) before anything is judged or
opened, whether it is one of the daemon's own marks (0x400000, an
exclusive create; 0x800000, the block layer's mark of a check that judges
a name and not what it leads to) or no flag at all. With 0x800000 a
confined user's open of a link inside her tree used to be judged by the
link's own name while the plain-file driver followed it: she read a root
0600 file outside. The high 32 bits of "mode" stay without effect. Driven
from a process of another account (nobody)."""

import os
import shutil
import tempfile
import unittest

from kxclient import BDEV, RO
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user

SECRET = b"root's own, outside the rules\n"
INSIDE = b"inside the rules\n" * 4
BY_RULE = "Permission denied (blocked by rule)"
INVALID = -2


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another account")
class OpenFlagsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_flags_"))
        os.chmod(cls.root, 0o755)
        cls.data = os.path.join(cls.root, "data")
        cls.outside = os.path.join(cls.root, "outside")
        os.mkdir(cls.data)
        os.mkdir(cls.outside, 0o700)
        cls.secret = os.path.join(cls.outside, "secret")
        with open(cls.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(cls.secret, 0o600)
        cls.inside = os.path.join(cls.data, "f")
        with open(cls.inside, "wb") as f:
            f.write(INSIDE)
        cls.link = os.path.join(cls.data, "secret")
        os.symlink(cls.secret, cls.link)
        cls.server = TestServer("-p", 1, users={"carol": {"passwd": "pw", "path_allow_rule": cls.data + "/"}})

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0

    def test_flags_beyond_the_protocols_are_refused(self):
        with Peer(NOBODY) as nobody:
            self.assertEqual(nobody.open("c", HOST, self.server.port), "admitted")
            self.assertEqual(nobody.login("c", "carol", "pw"), 0)
            # The link out of her tree, as a device and as a file: refused
            # by the rules, or for the flag, never read.
            for extra in (0, 0x400000, 0x800000, 0x1000000, 0x80000000, 0xffc00000):
                for kind in (BDEV, 0):
                    with self.subTest(extra=hex(extra), bdev=bool(kind)):
                        errno, text, data = nobody.read("c", self.link, RO | kind | extra, 4096)
                        self.assertIsNone(data)
                        if extra:
                            self.assertEqual(errno, INVALID, text)
                            self.assertIn("0x%x is no open flag" % extra, text)
                        else:
                            self.assertEqual((errno, text), (-10, BY_RULE))
            # A file of her tree: the same bits are refused, the protocol's
            # own open it, and the high 32 bits of the word change nothing.
            self.assertEqual(nobody.read("c", self.inside, RO | BDEV | 0x800000, 4096)[0], INVALID)
            self.assertEqual(nobody.read("c", self.inside, RO | 0x400000, 4096)[0], INVALID)
            for mode in (RO, RO | BDEV, RO | BDEV | (0xffffffff << 32)):
                with self.subTest(mode=hex(mode)):
                    self.assertEqual(nobody.read("c", self.inside, mode, 4096), [0, "", INSIDE.hex()])
        # The daemon serves on: root logs in and reads.
        with Peer() as root:
            self.assertEqual(root.open("r", HOST, self.server.port), "admitted")
            self.assertEqual(root.login("r", "admin", "adminpw"), 0)
            self.assertEqual(root.read("r", self.secret, RO | BDEV, 4096), [0, "", SECRET.hex()])


if __name__ == "__main__":
    unittest.main()
