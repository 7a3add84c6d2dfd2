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
import kxclient  # noqa: E402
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


def zcomp_seeds():
    import lz4.block
    text = b"block device read write 0000 kxsd sector " * 40
    out = {}
    for name, plain in (("text", text), ("zeros", bytes(4096)), ("short", b"abc")):
        packed = lz4.block.compress(plain, store_size=False)
        out["lz4-" + name] = bytes([1]) + struct.pack(">I", len(plain))[1:] + packed
        out["none-" + name] = bytes([0]) + struct.pack(">I", min(len(plain), 512))[1:] + plain[:512]
    return out


def chain_seeds():
    rd = kxclient.chain_list(8192, [(-4096, 512), (0, 100), (40000, 16)])
    wr = kxclient.chain_list(100, [(0, 3, b"abc"), (-50, 5, b"12345")])
    return {
        "read": bytes([0]) + struct.pack("<H", 1024) + rd,
        "read-measure": bytes([2]) + struct.pack("<H", 700) + rd,
        "read-base-only": bytes([0, 0, 1]) + struct.pack("<Q", 5),
        "write": bytes([1]) + struct.pack("<H", 8) + wr,
        "write-measure": bytes([3]) + struct.pack("<H", 64) + wr,
        # A server's answers to a job's list read (results and bytes of the
        # five ranges) and list write (one result each).
        "job-replies": bytes([4, 0, 0]) + b"".join(struct.pack("<i", n) + bytes(n) for n in (1, 10, 50, 100, 300)),
        "job-short": bytes([4, 0, 0]) + struct.pack("<i", 1) + b"x" + struct.pack("<i", 5) + b"ab",
    }


def url_seeds():
    texts = [
        "kxp://admin:secret@192.168.1.20:6688/dev/sda?read_timeout=15&connect_timeout=6#part",
        "kxps://[2001:db8::1]:6686/data/img.kxz?vol_idx=1&alg=aes&key=00112233445566778899aabbccddeeff",
        "/dev/sdb?sector_offset=2048&sector_size=4096&flags=3",
        "///saved-session/disk0?wcache=1",
        "//server/share/file.vhd",
        "//?/C:/images/a.e01",
        "//./PhysicalDrive0",
        "http://user@example.com/path%20a/b?x=%41%42&proxy_url=socks5://u:p@10.0.0.1:1080",
        "dev://umem_disk?size=64M",
        "nbd://127.0.0.1:10809/export",
        "tcp://127.0.0.1:514?proxy=corp",
        " 'C:\\data\\x.img' ",
    ]
    return {"url%02d" % i: t for i, t in enumerate(texts)}


def _hexlist(nums):
    return ",".join("%x" % n for n in nums)


def digest_states():
    """Saved states after the three bytes "abc" (no block hashed yet)."""
    buf64 = list(b"abc") + [0] * 61
    md5 = _hexlist([0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 24, 0] + buf64)
    sha1 = _hexlist([0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0, 24, 0] + buf64)
    sha256 = _hexlist([0, 0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB,
                       0x5BE0CD19, 3] + buf64)
    sha512 = _hexlist([0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
                       0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179, 24, 0]
                      + list(b"abc") + [0] * 125)
    sm3 = _hexlist([3, 0, 0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600, 0xA96F30BC, 0x163138AA, 0xE38DEE4D,
                    0xB0FB0E4E] + buf64)
    return {"md5": md5, "sha1": sha1, "sha256": sha256, "sha512": sha512, "sm3": sm3, "xxh3": xxh3_state()}


def xxh3_state():
    """The XXH3-128 state record after "abc", read from libxxhash itself,
    as 1152 hex digits with the secret reference zeroed."""
    import ctypes
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_createState.restype = ctypes.c_void_p
    lib.XXH3_128bits_reset.argtypes = [ctypes.c_void_p]
    lib.XXH3_128bits_update.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.XXH3_freeState.argtypes = [ctypes.c_void_p]
    st = lib.XXH3_createState()
    lib.XXH3_128bits_reset(st)
    lib.XXH3_128bits_update(st, b"abc", 3)
    rec = bytearray(ctypes.string_at(st, 576))
    lib.XXH3_freeState(st)
    rec[568:576] = bytes(8)  # the reference to the library's secret
    rec[64:256] = bytes(192)  # the custom secret, unused without a seed: not set by the reset
    rec[259:512] = bytes(253)  # the buffer after its 3 bytes: not set either
    return rec.hex()


def digest_seeds():
    s = digest_states()
    out = {name: bytes([i]) + s[name].encode()
           for i, name in enumerate(("md5", "sha1", "sha256", "sha512", "sm3", "xxh3"))}
    out["sums3"] = bytes([6 + 8 * 2]) + b"1f,0,a"
    job = "\n".join(["crc32c 352441c2", "md5 " + s["md5"], "sha256 " + s["sha256"], "xxh3 " + s["xxh3"],
                     "pmd5 " + ",".join(["0"] * 16)])
    out["job"] = bytes([7]) + job.encode()
    out["job-crc"] = bytes([7]) + b"crc32c 1"
    return out


KXSD_INI = """\ufeff; kxsd configuration
[kxsd]
kxp_server_port=6688
kxps_server_port = 6686
kxps_crt_file="kxsd.crt"
user=admin
passwd='a b;c'
user_conf=users.ini
read_timeout=15
upload_max_rate=10M

[login]
login_file_size=2M
login_fail_count=5

# debug shell
[debug]
shell_server_port=6681
long=first part \\
second part
[log]
level=dbg
file_size=2097152
"""

PROXY_INI = """[corp]
proto=socks5
ip=10.0.0.1
port=1080
user=u
pwd=616263
"""


def ini_seeds():
    return {"kxsd": KXSD_INI, "proxy": PROXY_INI, "keys-only": "a=1\nb = \"two\"\n", "empty-section": "[]\nx=\n"}


RIGHTS_INI = """[alice]
passwd=alice-pass
path_allow_rule=/data/, *.txt|*.md, \\srv\\
path_deny_rule=*.key, /srv/tmp/
write_enable=1
lsblk_enable=0
shell_enable=1
upload_max_rate=1M
download_max_rate=512K

[bob]
passwd={SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=
path_allow_rule=/
trace_file_access_enable=1
path_rule_debug_enable=1
"""


def rights_seeds():
    return {"two-users": RIGHTS_INI, "main-user": "[admin]\npasswd=other\nwrite_enable=1\n"}


def proxy_seeds():
    bound4 = b"\x05\x00\x00\x01" + bytes([10, 0, 0, 1]) + b"\x04\x38"
    return {
        "http-200": b"\x01HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n",
        "http-407": b"\x11HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
        "socks4": b"\x02" + b"\x00\x5a" + bytes(6),
        "socks4a": b"\x22" + b"\x00\x5a" + bytes(6),
        "socks5": b"\x03" + b"\x05\x00" + bound4,
        "socks5-auth": b"\x13" + b"\x05\x02" + b"\x01\x00" + bound4,
        "socks5-name": b"\x23" + b"\x05\x00" + b"\x05\x00\x00\x03\x0bexample.com\x01\xbb",
        "socks5-v6": b"\x43" + b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(16) + b"\x01\xbb",
        "socks5-refused": b"\x03" + b"\x05\x00" + b"\x05\x05\x00\x01",
    }


def http_seeds():
    return {
        "ok": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        "lower": b"HTTP/1.1 200 OK\r\ncontent-length:  12 \r\n\r\n[update]\nver=",
        "empty": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "not-found": b"HTTP/1.1 404 Not Found\r\n\r\n",
        "no-length": b"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody",
        "short-body": b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nonly ten b",
    }


TARGETS = {
    "blob": blob_seeds,
    "zcomp": zcomp_seeds,
    "chain": chain_seeds,
    "url": url_seeds,
    "digest": digest_seeds,
    "ini": ini_seeds,
    "rights": rights_seeds,
    "proxy": proxy_seeds,
    "http": http_seeds,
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
