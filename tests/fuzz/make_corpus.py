#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The seeds are small valid inputs made by the tests' own codecs (tests/python)
and by hand from the documented layouts. Run it from anywhere after changing
a seed; it writes only the files it names, so reproducers of findings
(files named after what they found) stay as they are.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import kxblob  # noqa: E402
from kxblob import ARRAY, BINARY, INT8, INT16, INT32, INT64, STRING, TABLE, UNSPEC  # noqa: E402


def blob_seeds():
    return {
        "open": kxblob.table([("path", STRING, "/tmp/a.txt"), ("flags", INT32, 0x42), ("mode", INT16, 0o644)]),
        "pread": kxblob.table([("fd", INT32, 3), ("off", INT64, 1 << 40), ("len", INT32, 4096)]),
        "write": kxblob.table([("data", BINARY, b"\x00\x01kxsd\xff"), ("lock", INT8, 1), ("any", UNSPEC, b"x")]),
        "nested": kxblob.table([
            ("list", ARRAY, [("", STRING, "a"), ("", STRING, "bc")]),
            ("opts", TABLE, [("read_timeout", INT32, 15), ("proxy", STRING, "p1")]),
            ("path", STRING, ""),
        ]),
        "empty": kxblob.table([]),
    }


TARGETS = {
    "blob": blob_seeds,
}


def main():
    for target, make in TARGETS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make().items():
            if isinstance(data, str):
                data = data.encode()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
