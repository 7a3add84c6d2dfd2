"""Checks the blob codec against the byte layouts the protocol documents."""

import unittest

import kxblob
from kxblob import INT32, STRING, TABLE, BINARY


class LayoutTest(unittest.TestCase):
    def test_error_reply_is_the_documented_104_byte_frame(self):
        text = "unsupported commands, please upgrade kxsd to the latest version"
        body = kxblob.table([("errno", INT32, 1), ("errno_str", STRING, text)])
        frame = b"KX\x02\xff" + body
        self.assertEqual(len(frame), 104)
        self.assertEqual(body[0:4], bytes.fromhex("02000064"))
        self.assertEqual(body[4:8], bytes.fromhex("86000010"))
        self.assertEqual(body[8:20], b"\x00\x05errno\x00" + b"\x00\x00\x00\x01")
        self.assertEqual(body[20:24], bytes.fromhex("84000050"))
        self.assertEqual(body[24:36], b"\x00\x09errno_str\x00")
        self.assertEqual(body[36:], text.encode() + b"\x00")
        self.assertEqual(kxblob.decode_body(body), [("errno", INT32, 1), ("errno_str", STRING, text.encode())])

    def test_documented_lengths(self):
        errno = kxblob.field("errno", INT32, 0)
        self.assertEqual(len(errno), 16)
        empty = kxblob.field("errno_str", STRING, "")
        self.assertEqual(int.from_bytes(empty[:4], "big") & 0xFFFFFF, 17)
        self.assertEqual(len(empty), 20)
        self.assertEqual(len(kxblob.table([("errno", INT32, 0)])), 20)

    def test_name_header_lengths(self):
        for n, size in [(0, 4), (1, 4), (2, 8), (5, 8), (9, 12)]:
            self.assertEqual(len(kxblob.name_header("x" * n)), size)

    def test_walk_stops_at_a_bad_length(self):
        good = kxblob.field("a", BINARY, b"xy")
        bad = bytes.fromhex("83000100")  # claims 256 bytes
        self.assertEqual(len(list(kxblob.walk(good + bad))), 1)
        self.assertEqual(list(kxblob.walk(b"\x00\x00")), [])
        self.assertEqual(list(kxblob.walk(bytes.fromhex("80000002"))), [])  # raw length below 4

    def test_nested_table(self):
        body = kxblob.table([("t", TABLE, [("i", INT32, -1)])])
        self.assertEqual(kxblob.decode_body(body), [("t", TABLE, [("i", INT32, 0xFFFFFFFF)])])


if __name__ == "__main__":
    unittest.main()
