"""Request frames, the certification gate and the request loop of the
server, driven over loopback by the tests' own protocol client."""

import struct
import time
import unittest

import kxblob
import kxclient
from kxblob import BINARY, INT32, INT64, STRING
from kxclient import CODES, UNSUPPORTED, frame, head_word
from kxserver import TestServer


def init_body(user="alice", passwd="pw"):
    return kxclient.body("init", user=user, passwd=passwd)


def ioctl2_body(cmd, data=b"", olen=0, fd=0):
    return kxclient.body("ioctl2", fd=fd, cmd=cmd, data=data, olen=olen)


class FrameTest(unittest.TestCase):
    tls = False  # the connections go to the kxps listener

    @classmethod
    def server_args(cls):
        return ("-p", 1, "-r", 1000)

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(*cls.server_args())

    def connect(self):
        return self.server.connect(tls=self.tls)

    def login(self):
        return self.server.login(tls=self.tls)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        assert status == 0, "the server ended with %r" % status

    def test_magic(self):
        # Refused only when both magic bytes are wrong.
        cases = [(b"KX", True), (b"KY", True), (b"QX", True), (b"QY", False)]
        for magic, served in cases:
            with self.subTest(magic=magic), self.connect() as c:
                c.send(frame(CODES["init"], init_body(), magic=magic))
                if served:
                    self.assertEqual(c.read_reply().errno, 0)
                else:
                    self.assertTrue(c.closed_by_server())

    def test_lengths(self):
        # (head word, bytes after it, connection still served afterwards)
        cases = [
            ("L=0", head_word(2, 0), b"", False),
            ("L=1", head_word(2, 1), b"", True),
            ("L=4", head_word(2, 4), b"", True),
            ("L=5 reads 4 more bytes", head_word(2, 5), b"\0\0\0\0", True),
            ("named root of 8", head_word(2, 8, named=True), b"\0\0\0\0", True),
        ]
        for name, head, rest, served in cases:
            with self.subTest(name), self.connect() as c:
                c.send(frame(CODES["init"], head + rest))
                if not served:
                    self.assertTrue(c.closed_by_server())
                    continue
                # No reply to a body that does not parse; the next frame is
                # read from the right place.
                self.assertIsNone(c.read_reply(timeout=0.3))
                self.assertEqual(c.login("alice", "pw").errno, 0)

    def test_gate_before_login(self):
        # (code, body, served)
        cases = [
            (CODES["init"], init_body(), True),
            (CODES["info"], kxblob.table([]), False),
            (CODES["ioctl2"], ioctl2_body(kxclient.GET_CTX_ID, olen=32), False),
            (17, kxblob.table([]), False),
            (255, kxblob.table([]), False),
        ]
        for code, body, served in cases:
            with self.subTest(code=code), self.connect() as c:
                c.send(frame(code, body))
                if served:
                    self.assertEqual(c.read_reply().errno, 0)
                else:
                    self.assertTrue(c.closed_by_server())
        self.assertTrue(self.server.wait_log("cmd= error: need to be certified first"))
        self.assertTrue(self.server.wait_log("cmd=ioctl2 error: need to be certified first"))

    def test_failed_login_keeps_the_connection(self):
        with self.connect() as c:
            r = c.login("alice", "wrong")
            self.assertEqual((r.errno, r.errno_str, r["os_type"]), (1, "Wrong user or password", 2))
            self.assertEqual(c.login("alice", "pw").errno, 0)

    def test_unknown_codes_after_login(self):
        expected = kxclient.error_reply(1, UNSUPPORTED)
        self.assertEqual(len(expected), 104)
        with self.login() as c:
            for code in (0, 17, 18, 31, 92, 255):
                with self.subTest(code=code):
                    c.send(frame(code, kxblob.table([])))
                    self.assertEqual(c.read_reply().raw, expected)
            self.assertEqual(c.ioctl2(kxclient.SET_DISPOSE, "1").errno, 0)

    def test_reply_version_is_2_whatever_the_request_carried(self):
        with self.connect() as c:
            for version in (0, 1, 2, 7, 255):
                c.send(frame(CODES["init"], init_body(), version=version))
                self.assertEqual(c.read_reply().raw[:4], b"KX\x02\xff")

    def test_missing_field_gets_no_reply(self):
        with self.login() as c:
            body = kxblob.table([("fd", INT64, 0), ("cmd", INT32, kxclient.GET_CTX_ID), ("data", BINARY, b"")])
            c.send(frame(CODES["ioctl2"], body))
            self.assertIsNone(c.read_reply(timeout=0.5))
            wrong_type = kxblob.table([("fd", INT64, 0), ("cmd", INT32, 102), ("data", BINARY, b""), ("olen", STRING, "x")])
            c.send(frame(CODES["ioctl2"], wrong_type))
            self.assertIsNone(c.read_reply(timeout=0.5))
            self.assertEqual(c.ioctl2(kxclient.SET_DISPOSE, "1").errno, 0)

    def test_body_limits(self):
        big = kxclient.body("init", user="a" * 70000, passwd="pw")
        with self.connect() as c:  # more than 64 KiB before the login
            try:
                c.send(frame(CODES["init"], big))
            except kxclient.Closed:
                pass  # the server closed before the whole frame was sent (TLS notices it)
            self.assertTrue(c.closed_by_server())
        with self.login() as c:  # 1 MiB and 4 MiB bodies after it
            for size in (1 << 20, 4 << 20):
                r = c.ioctl2(kxclient.SET_DISPOSE, b"1\0" + b"x" * size)
                self.assertEqual(r.errno, 0)

    def test_ioctl2_unknown_sub_codes(self):
        with self.login() as c:
            for cmd in (0, 13, 100, 108, 10006, 10102, 10111, 10137, 10162, 0xFFFFFFFF):
                with self.subTest(cmd=cmd):
                    r = c.ioctl2(cmd, olen=64)
                    self.assertEqual((r.errno, r.errno_str, r["data"]), (-37, UNSUPPORTED, b""))

    def test_ioctl2_olen_outside_its_range(self):
        with self.login() as c:
            for olen in (-1, -0x80000000, 0x800001):
                with self.subTest(olen=olen):
                    r = c.ioctl2(kxclient.GET_CTX_ID, olen=olen)
                    self.assertEqual((r.errno, r["data"]), (-2, b""))


class IdleTest(unittest.TestCase):
    def test_idle_and_login_time_outs_end_connections(self):
        # No lockout: the failed logins go on until the time to log in is up.
        server = TestServer("-p", 1, "-r", 300, "-i", 2000, "-L", 2000, kxsd={"login:login_fail_count": 0})
        try:
            silent = server.connect()
            failing = server.connect()
            logged = server.login()
            # A client that only fails logins is ended when its time to log
            # in is up, like one that sends nothing.
            end = time.monotonic() + 10
            with self.assertRaises(kxclient.Closed):
                while time.monotonic() < end:
                    self.assertEqual(failing.login("alice", "wrong").errno, 1)
                    time.sleep(0.2)
            for c in (silent, logged):
                self.assertTrue(c.closed_by_server(timeout=10))
            for c in (silent, failing, logged):
                c.close()
            self.assertTrue(server.wait_log("idle session timeout"))
            self.assertTrue(server.wait_log("no login within 2000 ms"))
        finally:
            self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main()
