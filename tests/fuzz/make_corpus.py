#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The seeds are small valid inputs made by the tests' own codecs (tests/python),
by the tools that write the formats (sfdisk, sgdisk, parted) and by hand
from the documented layouts. Run it from anywhere after changing a seed,
naming the targets to write (none: all of them); it writes only the files it
names, so reproducers of findings (files named after what they found) stay
as they are.
"""

import os
import struct
import subprocess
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
    return {
        "two-users": RIGHTS_INI, "main-user": "[admin]\npasswd=other\nwrite_enable=1\n",
        # Classes, inverted classes, ranges, escapes, lists and views meeting.
        "patterns": "[carol]\npasswd=c\npath_allow_rule=/data/[a-c]?.txt|/data/[!x]*, /srv/[]]x, /d[a-\n"
                    "path_deny_rule=*.[Kk][Ee][Yy], /data/secret/, /DATA/\\*\n"
                    "[dave]\npasswd=d\npath_allow_rule=/, /srv/\npath_deny_rule=/srv/tmp/, *~\n"
                    "[erin]\npasswd=e\npath_deny_rule=/dev/, /data/x*|*.txt\n",
    }


def proxy_seeds():
    """Option byte (bits 0-1: 1 HTTP, 2 SOCKS4, 3 SOCKS5; 0x10 a user; 0x20
    a host name, 0x40 an IPv6 address; 0x80 port 8443), then the proxy's
    bytes; "tunnel" seeds carry data behind the reply, which the caller must
    still read."""
    bound4 = b"\x05\x00\x00\x01" + bytes([10, 0, 0, 1]) + b"\x04\x38"
    tunnel = b"SSH-2.0-server\r\n"
    return {
        "http-200": b"\x01HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n",
        "http-407": b"\x11HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
        "http-502": b"\x01HTTP/1.1 502 Bad Gateway\r\n\r\n",
        "http-bare-lf": b"\x01HTTP/1.1 200 OK\nServer: x\n\n",
        "http-tunnel-v6": b"\xd1HTTP/1.0 200 OK\r\n\n" + tunnel,
        "socks4": b"\x02" + b"\x00\x5a" + bytes(6),
        "socks4-tunnel": b"\x92" + b"\x00\x5a" + bytes(6) + tunnel,
        "socks4-refused": b"\x02" + b"\x00\x5b" + bytes(6),
        "socks4a": b"\x22" + b"\x00\x5a" + bytes(6),
        "socks5": b"\x03" + b"\x05\x00" + bound4,
        "socks5-auth": b"\x13" + b"\x05\x02" + b"\x01\x00" + bound4 + tunnel,
        "socks5-auth-refused": b"\x13" + b"\x05\x02" + b"\x01\x01",
        "socks5-name": b"\x23" + b"\x05\x00" + b"\x05\x00\x00\x03\x0bexample.com\x01\xbb" + tunnel,
        "socks5-v6": b"\x43" + b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(16) + b"\x01\xbb",
        "socks5-refused": b"\x03" + b"\x05\x00" + b"\x05\x05\x00\x01",
        "socks5-method-2-unasked": b"\x03" + b"\x05\x02" + bound4,
        "none": b"\x00" + bound4,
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


def curl_hdr_seeds():
    """Reply header blocks as libcurl hands them to the curl back end: those
    of lighttpd and of python's file server (captured from the peers of the
    back end's tests with curl -D), a redirect hop before its target, and
    the FTP replies with the lines libcurl makes for them."""
    return {
        "lighttpd-206": b"HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                        b"Content-Length: 100\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 100-199/3145728\r\n"
                        b"Date: Sun, 13 Dec 2026 15:06:46 GMT\r\nServer: lighttpd/1.4.69\r\n\r\n",
        "lighttpd-head": b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3145728\r\n"
                         b"Accept-Ranges: bytes\r\nServer: lighttpd/1.4.69\r\n\r\n",
        "python-200": b"HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6 Python/3.11.2\r\n"
                      b"Content-type: application/octet-stream\r\nContent-Length: 3145728\r\n\r\n",
        "redirect": b"HTTP/1.1 302 Found\r\nLocation: /plain/data.bin\r\nContent-Length: 5\r\n\r\n"
                    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "unsatisfiable": b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */500\r\n\r\n",
        "ftp": b"220 pyftpdlib ready.\r\n331 Username ok, send password.\r\n230 Login successful.\r\n"
               b"257 \"/\" is the current directory.\r\n213 300123\r\nContent-Length: 300123\r\n"
               b"Accept-ranges: bytes\r\n",
    }


def memdisk(img, sector=512, wrap=False):
    """A memory disk of the partition-table target from an image file: its
    non-zero sectors as chunks, the device size in sectors."""
    with open(img, "rb") as f:
        data = f.read()
    out = bytearray([{512: 0, 1024: 1, 2048: 2, 4096: 3}[sector] | (4 if wrap else 0)])
    out += struct.pack("<I", len(data) // sector)
    sec = 0
    count = len(data) // sector
    while sec < count:
        if not any(data[sec * sector:(sec + 1) * sector]):
            sec += 1
            continue
        first = sec
        while sec < count and sec - first < 65535 // sector and any(data[sec * sector:(sec + 1) * sector]):
            sec += 1
        chunk = data[first * sector:sec * sector].rstrip(b"\0")
        out += struct.pack("<IH", first, len(chunk)) + chunk
    return bytes(out)


def part_seeds():
    """Tables written by sfdisk, sgdisk and parted, and the hand-made ones
    of the partition tests (tests/libpart/craft.py)."""
    import subprocess
    import tempfile
    scripts = {
        "mbr-ext": ("sfdisk", "label: dos\n2048,4096,83\n,8192,7\n,,5\n,2048,82\n,,83\n"),
        "gpt": ("sfdisk", "label: gpt\nstart=2048, size=4096, type=L, name=boot\nsize=8192, type=L, name=data\ntype=S\n"),
    }
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "disk.img")

        def fresh(size=16 << 20):
            with open(img, "wb") as f:
                f.truncate(size)

        for name, (tool, script) in scripts.items():
            fresh()
            subprocess.run([tool, "-q", img], input=script.encode(), check=True, stdout=subprocess.DEVNULL)
            out[name] = memdisk(img)
        fresh()
        subprocess.run(["sgdisk", "-n", "1:2048:+1M", "-c", "1:Données", "-n", "2:0:+2M", img], check=True,
                       stdout=subprocess.DEVNULL)
        out["gpt-sgdisk"] = memdisk(img)
        for label, parts in (("mac", ["mkpart", "primary", "ext2", "1MiB", "3MiB"]),
                             ("amiga", ["mkpart", "primary", "ext2", "1MiB", "3MiB", "mkpart", "p2", "ext2", "3MiB",
                                        "6MiB"]),
                             ("dvh", ["mkpart", "primary", "4096s", "10000s"])):
            fresh()
            subprocess.run(["parted", "-s", img, "mklabel", label] + parts, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            out[label] = memdisk(img)
        craft = os.path.join(HERE, "..", "libpart", "craft.py")
        for kind in ("ebr-chain", "ebr-pair", "amiga-cycle", "gpt-scale8", "gpt-esize-100"):
            os.remove(img)
            subprocess.run(["/usr/bin/python3", craft, kind, img], check=True)
            out[kind] = memdisk(img)
        os.remove(img)
        subprocess.run(["/usr/bin/python3", craft, "ebr-chain-4k", img], check=True)
        out["ebr-chain-4k"] = memdisk(img, 4096)
        out["ebr-pair-wrap"] = bytes([out["ebr-pair"][0] | 4]) + out["ebr-pair"][1:]
    # An MBR of a 2048-sector disk with two primaries that overlap, one that
    # runs past the end and one that starts beyond it; and a blank disk.
    mbr = bytearray(512)
    for i, (kind, lba, count) in enumerate(((0x83, 100, 500), (0x83, 300, 500), (0x07, 2000, 1000),
                                            (0x0B, 4000, 100))):
        mbr[446 + 16 * i + 4] = kind
        mbr[446 + 16 * i + 8:446 + 16 * i + 16] = struct.pack("<II", lba, count)
    mbr[510:512] = b"\x55\xaa"
    out["mbr-overlap-past-end"] = bytes([0]) + struct.pack("<I", 2048) + struct.pack("<IH", 0, 512) + bytes(mbr)
    out["blank"] = bytes([0]) + struct.pack("<I", 2048)
    return out


VDEV_JSON = """{"ver": "1", "dev": [
 {"name": "/vdev/zero", "type": "zero", "size": "1M", "info": "Zero Disk"},
 {"name": "/vdev/rand", "type": "random", "size": 8192, "sector_bytes": "4096"},
 {"name": "/vdev/bad", "type": "bad_zero", "size": "64K", "bad_sector_ranges": ["100-8", "0x10-1", "010-1"]},
 {"name": "backing.img", "type": "file", "info": "slow", "args": "read_random_delay_max_second=1"}]}"""

FILTER_JSON = """{"ver": 1, "n": [-5000000000, -2000000000, 2000000000, 5000000000], "ok": true, "pi": 3.5,
 "dev": [{"name": "a", "size": 10, "tags": ["x", "y"]}, {"name": "b", "info": {"model": "m", "sub": [1, 2]}}],
 "map": {"k-1": "v", "_k2": null, "true": "t"}}"""


def json_seeds():
    """Path expressions of the JSON filter's tests over their documents, and
    the descriptions of the virtual test devices."""
    paths = ["$.dev[@.size > 5 && @.name = 'a'].name", "$.dev[@.name ~ /^B/i].name", "$['map']['k-1']",
             "$.dev[-1].info.sub[-1]", "$.dev[!@.size].name", "$.dev[($.ver = 1) || @.size != 3].name",
             "x = $.n[@ < 2000000000]", "$['\\u00e9t\\xe9', '\\101\\x42']", "@.*", "$.dev[0,1]"]
    out = {"filter%d" % i: p + "\n" + FILTER_JSON for i, p in enumerate(paths)}
    out["vdev"] = "$.dev[*].name\n" + VDEV_JSON
    out["vdev-stop"] = ('$.dev[1]\n{"dev": [{"name": "/d/a", "type": "zero", "size": 512}, '
                        '{"name": "/d/c", "type": "bad_zero", "size": 512, "bad_sector_ranges": ["1-1", "7"]}]}')
    out["vdev-edges"] = ('$\n{"dev": [{"name": "/d/k", "type": "bad_zero", "size": "9223372036854775807", '
                         '"sector_bytes": "1", "bad_sector_ranges": ["-5-10", "0x7fffffffffffffff-2147483647"]}, '
                         '{"name": "/d/r", "type": "random", "size": "2k", "sector_bytes": null}]}')
    return out


def jsonread_seeds():
    """What qemu-img prints for images it makes (a backing chain, a split
    VMDK, an external data file), forms of the grammar and bad texts; the
    first byte picks the allocation a second parse refuses."""
    import tempfile
    out = {}
    with tempfile.TemporaryDirectory() as d:
        made = [["qemu-img", "create", "-q", "-f", "raw", d + "/base.raw", "1M"],
                ["qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.raw", "-F", "raw", d + "/top.qcow2"],
                ["qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=twoGbMaxExtentSparse",
                 d + "/split.vmdk", "5G"],
                ["qemu-img", "create", "-q", "-f", "qcow2", "-o", "data_file=" + d + "/data.raw", d + "/ext.qcow2",
                 "1M"]]
        for cmd in made:
            subprocess.run(cmd, check=True)
        for i, name in enumerate(("top.qcow2", "split.vmdk", "ext.qcow2", "base.raw")):
            text = subprocess.run(["qemu-img", "info", "--output=json", os.path.join(d, name)], check=True,
                                  capture_output=True).stdout
            out["qemu-" + name] = bytes([7 * i + 3]) + text.replace(d.encode(), b"/images")
    forms = {"escapes": r'["\"\\\/\b\f\n\r\t","\u00e9\ud83d\ude00"]',
             "numbers": "[0,-1,12.5e-3,1E+9,-0.0]",
             "nested": "[" * 64 + "]" * 64,
             "deep": "[" * 65 + "]" * 65,
             "words": '{"a":true,"b":false,"c":null,"a":"again"}',
             "bad-escape": '"\\u12"', "bad-surrogate": '"\\udc00"', "nul": '"a\\u0000b"',
             "trailing": "{} 1", "open": '{"a":[1,2'}
    for i, (name, text) in enumerate(forms.items()):
        out[name] = bytes([i * 11 % 256]) + text.encode()
    return out


def rules_seeds():
    """Allow and deny texts of the rights file's path rules, a flag byte
    (1 debug lines, 2 the link itself) and paths, one a line."""
    def seed(allow, deny, flags, paths):
        return allow.encode() + b"\0" + deny.encode() + b"\0" + bytes([flags]) + "\n".join(paths).encode()

    return {
        "mixed": seed(" \\srv\\ , /data//, *.TXT|*.md ,, /, *.TXT", "*.key, /srv/tmp/", 1,
                      ["/data/x.txt", "/srv/tmp/a.KEY", "/database", "\\srv\\a", "/"]),
        "dirs": seed("/tmp/, /proc/self/", "/tmp/deny/", 0,
                     ["/tmp/a/../b", "/tmp/deny", "/tmp//deny/x", "/proc/self/root/etc", "tmp/x", "'/tmp/q'"]),
        "links": seed("/usr/lib/", "", 3, ["/lib/x", "/usr/lib/../bin/sh", "/proc/self/cwd/a/..", "/nonexistent/.."]),
        "globs": seed("[a-c]*.log|?x\\*|*", "*/.ssh/*|[!a]", 1, ["/var/log/b.log", "/root/.ssh/id", "a", "/x*"]),
        "none": seed("", "", 0, ["/etc/passwd", "relative/path", ""]),
    }


def listing_records(root):
    """Listing records of the entries of root, from os.lstat and the
    attributes os.listxattr reads: name, link, type, mode, attributes,
    size, times, ids, links, file id, inode, device, attributes, hash."""
    lines = []
    for name in sorted(os.listdir(root)):
        full = os.path.join(root, name)
        st = os.lstat(full)
        link = os.readlink(full) if os.path.islink(full) else b""
        kind = {0o040000: 1, 0o100000: 2, 0o010000: 3, 0o120000: 0x102}[st.st_mode & 0o170000]
        xattr = b""
        if not os.path.islink(full):
            for a in os.listxattr(full):
                v = os.getxattr(full, a)
                xattr += kxclient.escape(a.encode() + b"\tX\t%d\t\n" % len(v))
        fields = [kxclient.escape(name), kxclient.escape(link), b"%x" % kind, b"%x" % st.st_mode, b"80",
                  b"%d" % (0 if link else st.st_size), b"%x" % int(st.st_ctime), b"%x" % int(st.st_mtime),
                  b"%x" % int(st.st_atime), b"%d" % st.st_uid, b"%d" % st.st_gid, b"%d" % st.st_nlink, b"0",
                  b"%x" % st.st_ino, b"%x" % st.st_dev, xattr, b""]
        lines.append(b"\t".join(fields))
    return b"\n".join(lines) + b"\n"


def rdir_seeds():
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree").encode()
        os.makedirs(os.path.join(root, b"sub"))
        with open(os.path.join(root, b"a\tb"), "wb") as f:
            f.write(b"data")
        os.link(os.path.join(root, b"a\tb"), os.path.join(root, b"hard"))
        os.symlink(b"sub/../a\\b", os.path.join(root, b"link"))
        os.mkfifo(os.path.join(root, b"fifo"))
        try:
            os.setxattr(os.path.join(root, b"sub"), "user.note", b"x\ty")
        except OSError:
            pass
        rec = listing_records(root)
    entry = b"name\t2\t81a4\t80\t5f5e100\t5f5e101\t5f5e102\t1000\t1000"
    write = b"file\\tx\tlink\\\\t\t102\t1ff\t80\t10\t20\t30\t7\t8\tQUJD"
    read = struct.pack(">I", 3) + b"abc" + struct.pack(">I", 0x80000004) + struct.pack(">i", -102) + \
        struct.pack(">I", 0x40000004) + struct.pack(">i", -5) + struct.pack(">I", 0)
    names = b"\n".join([b"a\\tb", b"sub/x", b"", b"..\\/x", b"name\\0X\\0user.a", b"../../etc/passwd",
                         b"\\056\\056/up", b"dir/./..//x"])
    return {
        "records": bytes([0]) + rec,
        "records-windows": bytes([8]) + rec,
        "records-hardlinks": bytes([0x10]) + rec,
        "entries": bytes([1]) + entry + b"\n" + entry.replace(b"name", b"x\\ty") + b"\nshort\t1",
        "writes": bytes([2]) + write + b"\n" + write.replace(b"QUJD", b""),
        "reads": bytes([3]) + read,
        "write-results": bytes([4]) + b"0\t5\n2\t-113\n1\t-102\n",
        "names": bytes([5]) + names,
    }


# The frame target writes the answer to the connection's challenge over
# this "lkey".
ANSWER = "@answer" + "@" * 33


def sha_b64(pwd):
    import base64
    import hashlib
    return base64.b64encode(hashlib.sha1(pwd.encode()).digest()).decode()


def frame_seeds():
    """Request streams of the tests' own client: an option byte (1: already
    logged in, 2: from another address), then frames."""
    f = kxclient.frame
    b = kxclient.body
    login = f(1, b("init", user="admin", passwd="admin-pass"))
    wrong = f(1, b("init", user="admin", passwd="nope"))
    challenge = f(90, b("init2", user="admin", ver=3)) + f(91, b("init3", lkey="0" * 40))
    stat = f(6, b("stat", path="/")) + f(7, b("stat2", path="/proc/self")) + f(28, b("lstat2", path="/tmp"))
    files = (f(10, b("open", path="/tmp/x", mode=0)) + f(29, b("pread", fd=1 << 40, len=4096, offset=0)) +
             f(13, b("write", fd=7, flags=0, len=3, data=b"abc")) +
             f(8, b("ioctl2", fd=0, cmd=102, data=b"\0", olen=64)))
    odd = (b"KY\x01\x04" + kxblob.table([]) + b"QX\x01\x11" + kxblob.table([]) +
           b"KX\x01\x0a" + kxclient.head_word(kxblob.TABLE, 5) + b"\0\0\0\0")
    return {
        "login-info": bytes([0]) + login + f(4, kxblob.table([])) + f(2, kxblob.table([])),
        "login-wrong": bytes([2]) + wrong + wrong + f(4, kxblob.table([])),
        "challenge": bytes([0]) + challenge,
        "certified-status": bytes([1]) + stat + f(17, kxblob.table([])) + f(5, b("statfs", path="/")),
        "certified-files": bytes([1]) + files,
        "uncertified-info": bytes([0]) + f(4, kxblob.table([])),
        "magic-and-lengths": bytes([1]) + odd,
        "long-body": bytes([1]) + f(13, b("write", fd=7, flags=0, len=2000, data=bytes(2000))),
        "zero-length": bytes([1]) + b"KX\x01\x04" + kxclient.head_word(kxblob.TABLE, 0),
        # The name forms of "open": a list that is the path alone, names
        # taken as they are, arguments, devices.
        # Logins: the stand-in "lkey" is replaced by the right answer to the
        # connection's last challenge; a password in its "{SHA}" form.
        "challenge-answer": bytes([0]) + f(90, b("init2", user="admin", ver=3)) +
        f(91, b("init3", lkey=ANSWER)) + f(4, kxblob.table([])),
        "challenge-replaced": bytes([0]) + f(90, b("init2", user="admin", ver=3)) +
        f(90, b("init2", user="nobody", ver=3)) + f(91, b("init3", lkey=ANSWER)) +
        f(90, b("init2", user="admin", ver=3)) + f(91, b("init3", lkey=ANSWER.upper())),
        "sha-login": bytes([2]) + f(1, b("init", user="admin", passwd="{SHA}" + sha_b64("admin-pass"))) +
        f(1, b("init", user="admin", passwd="{SHA}" + sha_b64("admin-pas"))) + f(4, kxblob.table([])),
        "relogin": bytes([1]) + wrong + f(1, b("init", user="", passwd="")) + f(91, b("init3", lkey=ANSWER)) +
        f(4, kxblob.table([])),
        "open-name-forms": bytes([1]) + b"".join(
            f(10, b("open", path=path, mode=mode)) for path, mode in (
                ("/tmp/x", 0x80001), ("/tmp/x\\0X\\0user.k", 0x80002), ("\\tmp\\..\\etc\\hostname", 0x200001),
                ("x?type=app_log", 0x100001), ("/tmp/x?vol_idx=1", 0x8001), ("mem://0x1000_16", 0x200001))),
    }


def session_seeds():
    """Scripts of the tests' own client over one or more connections: a
    control byte (0-4: a frame on that slot; 0x80 | address << 3 | slot: a
    new connection; 0xC0 | slot: the client closes it), then the frame.
    "@d" is the tree the confined users may use (the main user's paths keep
    their last name), "fd" values from 1 name the handles the replies gave,
    in order, and an "init3" answer "@k" is the right one."""
    f, b, codes = kxclient.frame, kxclient.body, kxclient.CODES
    lz4 = lambda data: kxclient.pack("lz4", data)
    RO, RW, CREAT = kxclient.RO, kxclient.RW, kxclient.CREAT

    def req(command, slot=0, **values):
        return bytes([slot]) + f(codes[command], b(command, **values))

    def raw(code, fields, slot=0):
        return bytes([slot]) + f(code, kxblob.table(fields))

    def login(user, slot=0):
        return req("init", slot, user=user, passwd=user + "-pass")

    def codec(name, slot=0):
        return req("ioctl", slot, fd=0, cmd=10001, len=0, data=name.encode() + b"\0")

    def connect(slot, address):
        return bytes([0x80 | address << 3 | slot])

    def close(slot):
        return bytes([0xC0 | slot])

    def write(fd, data, offset=None, slot=0):
        if offset is None:
            return req("write", slot, fd=fd, flags=0, len=len(data), data=lz4(data))
        return req("pwrite", slot, fd=fd, flags=0, len=len(data), offset=offset, data=lz4(data))

    def times(command, fd):
        return req(command, fd=fd, time_access=1000000000, time_write=1100000000, time_create=0,
                   **({"time_access_ns": 5, "time_write_ns": 6, "time_create_ns": 0} if command == "futime2" else {}))

    text = b"block device read write " * 8
    scripts = {
        "admin-file": [
            login("admin"), codec("lz4"), req("open", path="@d/f", mode=RW | CREAT), write(1, text),
            req("pread", fd=1, len=64, offset=0), req("read", fd=1, len=16), req("seek", fd=1, offset=0, mode=2),
            req("fstat", fd=1), req("fstat2", fd=1), req("finfo", fd=1), req("ftruncate", fd=1, len=100),
            req("fsync", fd=1), req("flock", fd=1, type=0x12, offset=0, len=0),
            req("flock", fd=1, type=3, offset=0, len=0), times("futime", 1), times("futime2", 1),
            req("pwritx", fd=1, mode=0x41, len=4096, offset=8), write(1, b"tail", offset=5000),
            req("pread", fd=1, len=8192, offset=0), req("close", fd=1), req("close", fd=1)],
        "admin-dirs": [
            login("admin"), codec("none"), req("opendir", path="@d/", pattern=""), req("readdir", fd=1, len=4096),
            req("readdir2", fd=1, len=4096), req("closedir", fd=1),
            req("opendir2", path="@d/", pattern="f|d", flag=0x300), req("readdir2", fd=2, len=700),
            req("readdir", fd=2, len=0), req("closedir", fd=2), req("closedir", fd=2)],
        "admin-status": [
            login("admin"), req("stat", path="@d/f"), req("stat2", path="@d/d"), req("lstat2", path="@d/f"),
            req("statfs", path="@d/"), req("stat", path="@d/missing"), req("lsblk"), req("info"), codec("lz4"),
            req("lsetxattr", path="@d/f", name="user.k", flags=0, len=5, data=lz4(b"value")),
            req("lsetxattr", path="@d/f", name="user.k", flags=1, len=5, data=lz4(b"again"))],
        "jail-links": [
            login("jail"), codec("lz4"), req("open", path="@d/secret", mode=RW), req("open", path="@d/f", mode=RW),
            write(1, b"jail"), req("opendir", path="@d/out", pattern=""), req("opendir", path="@d/sub", pattern=""),
            req("readdir2", fd=2, len=4096), req("stat", path="@d/out/secret"), req("lstat2", path="@d/up"),
            req("lsetxattr", path="@d/secret", name="user.k", flags=0, len=1, data=lz4(b"x")),
            req("open", path="@d/dangling", mode=RW | CREAT), req("open", path="@d/up/adm/f", mode=RW),
            req("statfs", path="@d/"), req("lsblk")],
        "listing": [
            login("jail"), codec("lz4"), req("opendir", path="@d/", pattern=""),
            *[req("readdir", fd=1, len=700) for _ in range(5)], *[req("readdir2", fd=1, len=1400) for _ in range(6)],
            req("readdir", fd=1, len=700), req("opendir", path="@d/sub", pattern="*|?"),
            req("readdir2", fd=2, len=65536), req("readdir", fd=2, len=700), req("closedir", fd=1)],
        "reader-gate": [
            login("reader"), codec("none"), req("open", path="@d/f", mode=RO), req("read", fd=1, len=100),
            req("write", fd=1, flags=0, len=1, data=b"x"), req("pwritx", fd=1, mode=0, len=16, offset=0),
            req("ftruncate", fd=1, len=0), req("fsync", fd=1), req("open", path="@d/f", mode=RW)],
        "challenge": [
            req("init2", user="jail", ver=3), req("init3", lkey="@k"), req("stat", path="@d/f"), req("info")],
        "challenge-wrong": [
            req("init2", user="admin", ver=1), req("init3", lkey="0" * 40), req("init2", user="nobody", ver=2),
            req("init3", lkey="@k")],
        "gate": [req("stat", path="@d/f"), login("wrong"), req("info")],
        "admission": [
            connect(0, 1), connect(1, 1), connect(2, 1), connect(2, 2), connect(3, 0), login("admin", 0),
            connect(3, 0), login("admin", 1), login("jail", 2), login("reader", 3), connect(4, 0), close(0),
            connect(4, 0), req("info", 4), close(4), close(1)],
        "policy": [
            login("admin"), codec("lz4"), req("open", path="@d/f", mode=RW),
            raw(12, [("fd", kxblob.INT64, 1)]), raw(29, [("fd", kxblob.INT64, 1), ("len", kxblob.INT64, 4),
                                                         ("offset", kxblob.INT64, 0)]),
            req("write", fd=1, flags=0, len=100, data=lz4(b"short")),
            raw(10, [("path", kxblob.STRING, "@d/f")]), req("stat", path="@d/f"),
            raw(1, [("user", kxblob.STRING, "admin")])],
        "policy-before-login": [raw(1, [("user", kxblob.STRING, "admin")]), raw(90, []), login("admin")],
        "no-codec": [
            login("admin"), req("open", path="@d/f", mode=RO), req("read", fd=1, len=10),
            req("opendir", path="@d/", pattern=""), req("readdir", fd=2, len=100),
            req("lsetxattr", path="@d/f", name="user.k", flags=0, len=1, data=b"x")],
        "cross-session": [
            login("admin", 0), req("open", 0, path="@d/f", mode=RO), login("admin", 1), req("fstat", 1, fd=1),
            close(0), req("fstat", 1, fd=1), req("close", 1, fd=1)],
        "exit": [login("admin"), req("exit"), req("stat", path="@d/f")],
        "codes": [login("admin"), raw(17, []), raw(8, []), raw(0, []),
                  bytes([0]) + b"QY\x01\x04" + kxblob.table([])],
        "zero-length": [login("admin"), bytes([0]) + b"KX\x01\x04" + kxclient.head_word(kxblob.TABLE, 0)],
        "cut-short": [login("admin"), bytes([0]) + f(6, b("stat", path="@d/f"))[:-3]],
        "ranges": [
            login("admin"), codec("lz4"), req("open", path="@d/f", mode=RW), req("read", fd=1, len=0x900000),
            req("pwritx", fd=1, mode=300, len=16, offset=0), req("readdir", fd=1, len=-1),
            req("write", fd=1, flags=0, len=-1, data=b""), req("pwritx", fd=1, mode=256, len=65536, offset=0),
            req("pread", fd=1, len=65536, offset=0), req("seek", fd=1, offset=-5, mode=1),
            req("readdir", fd=1, len=100), req("fstat", fd=0), req("fstat", fd=257)],
    }
    return {name: b"".join(steps) for name, steps in scripts.items()}


def ioctl_seeds():
    """Scripts of ioctl (20) and ioctl2 (8) requests on one session: an
    option byte (1: the user has no write right), then requests separated by
    NUL bytes, each "<code> <sub-command> <olen>[ <fd>]", a newline and the
    argument text. "@d" is the allowed tree, "@o" the sentinel outside it,
    "@h"/"@g" the handles on "@d/f" and "@d", "@i"/"@k"/"@u" the ids of the
    session, a kept session of its user and another user's session, "@s"/"@t"
    the signature and delta read so far, "@r" the last reply's data, "@0" a
    NUL byte."""
    st = "2\t1a4\t80\t5f5e100\t5f5e101\t5f5e102\t0\t0"

    def script(steps, option=0):
        recs = []
        for step in steps:
            code, cmd, olen, text = step[:4]
            head = "%d %d %d" % (code, cmd, olen) + ("" if len(step) < 5 else " " + step[4])
            recs.append(head + "\n" + text)
        return bytes([option]) + "\0".join(recs).encode("latin-1")

    def zeros(b):
        # Raw bytes in a text: a NUL byte as "@0".
        return "".join("@0" if c == 0 else chr(c) for c in b)

    single = {
        "pack": (20, 10001, 0, "lz4"),
        "echo": (20, 10002, 0, "hello"),
        "gconf": (20, 10003, 0, "read_timeout=5\nwrite_timeout=7\nother=1"),
        "touch": (20, 10012, 0, "@d/t"),
        "mkdir": (20, 10013, 0, "@d/m"),
        "rename": (20, 10016, 0, "@d/f\t@d/g\t0"),
        "mknod": (20, 10021, 0, "@d/n\t4480\t0"),
        "symlink": (20, 10024, 0, "@d/l\t../f"),
        "chmod": (20, 10025, 0, "@d/f\t493"),
        "utime": (20, 10029, 0, "@d/f\t1\t2\t3\t0\t0\t0"),
        "truncate": (20, 10035, 0, "@d/f\t4096"),
        "set-file-stat": (20, 10038, 0, "@d/f\t" + st),
        "fset-file-stat": (20, 10039, 0, st),
        "create-file-stat": (20, 10040, 0, "@d/new\\tname\t\t" + st),
        "create-link-stat": (20, 10040, 0, "@d/ln\t../f\t102\ta1ff\t80\t0\t0\t0\t0\t0"),
        "create-file-stat-zz": (20, 10041, 0, "@d/f\\\\0X\\\\0user.k\t\t" + st),
        "mkdirs": (20, 10042, 0, "@d/a/b/c"),
        "fset-close": (20, 10043, 0, st),
        "set-name": (20, 10101, 0, "client-1"),
        "var-get": (8, 12, 64, "uid\troot"),
        "ctx-id": (8, 102, 64, ""),
        "statvfs": (8, 10001, 512, "@d"),
        "readlink": (8, 10002, 256, "@d/up"),
        "lgetxattr": (8, 10004, 256, "@d/f\tuser.x"),
        "ldirent": (8, 10006, 1024, "@d/f\t22"),
        "cdir": (8, 10007, 4096, "@d/\tsub/../x"),
        "realpath": (8, 10008, 4096, "@d\t./f"),
        "umask": (8, 10009, 16, "22"),
        "crc32": (8, 10010, 16, "@d/f"),
        "chain-read": (8, 10114, 4096, zeros(kxclient.chain_list(0, [(0, 4), (8, 4)]))),
        "symlink-out": (20, 10024, 0, "@d/l2\t/etc"),
        "create-link-out": (20, 10040, 0, "@d/ln2\t/etc\t102\ta1ff\t80\t0\t0\t0\t0\t0"),
        "close-del": (20, 10104, 0, "1"),
    }
    out = {name: script([step]) for name, step in single.items()}

    qhash = [(8, 10103, 64, "@h\t19\t1024\t0\t"), (8, 10104, 4096, "0\t4096"), (8, 10105, 64, "1"),
             (8, 10113, 8192, "")]
    mf = lambda cmd, text: [(8, cmd, 0, text), (8, 10132, 65536, "r")]
    rsync = ([(8, 10150, 0, "0\t1024"), (8, 10152, 0, "@d/f\t256")] + [(8, 10154, 4096, "")] * 6 +
             [(8, 10153, 0, ""), (8, 10155, 0, "@d/sub/g"), (8, 10157, 0, "@s"), (8, 10157, 0, "")] +
             [(8, 10158, 4096, "")] * 3 +
             [(8, 10156, 0, ""), (8, 10159, 0, "@d/f"), (8, 10161, 0, "@t"), (8, 10161, 0, ""),
              (8, 10160, 0, ""), (8, 10151, 0, "")])
    out.update({
        # Jobs and their follow-up steps on one session.
        "qhash": script(qhash),
        "qhash-pool": script([(8, 10103, 64, "@h\t3\t512\t1\t"), (8, 10104, 4096, "100\t3000"),
                              (8, 10110, 16, ""), (8, 10103, 64, "@h\t8192\t512\t0\t")]),
        "bcount": script([(8, 10106, 64, "@h\t0\t4096\t1"), (8, 10107, 4096, "0\t4096"),
                          (8, 10106, 64, "@h\t0\t0\t0\t" + ",".join(["1"] * 256)), (8, 10107, 4096, "8\t100")]),
        "pwritex": script([(8, 10109, 64, "@h\t65\t512"), (8, 10108, 64, "100\t1000"),
                           (8, 10109, 64, "@h\t256\t4096"), (8, 10108, 64, "0\t8192")]),
        "chain-write": script([(8, 10115, 64, zeros(kxclient.chain_list(10, [(0, 3, b"abc"), (6, 2, b"xy")]))),
                               (8, 10114, 64, zeros(kxclient.chain_list(0, [(10, 9)])))]),
        "rdir-single": script([(8, 10120, 64, "@d\t0\t200\t\t\t\t\t\t\t0"), (8, 10123, 65536, ""),
                               (8, 10123, 65536, ""), (8, 10122, 0, "@d/sub"), (8, 10123, 65536, ""),
                               (8, 10123, 65536, ""), (8, 10122, 0, "@d/out"), (8, 10121, 0, "")]),
        "rdir-tree": script([(8, 10120, 64, "@d\t212\t200\t*\t\t\t/out/\t\tmd5\t100000"),
                             (8, 10123, 65536, ""), (8, 10121, 0, "")]),
        "mfile": script([(8, 10130, 0, "65536\t300\t1\tffffffff\tffffffff\t1a4\t1ed")] +
                        mf(10133, "@d\tf\t100\nsub/g\t50\nnone\t5") +
                        mf(10134, "@d\tnd\t1\t1ed\t80\t0\t0\t0\t0\t0") +
                        mf(10135, "@d\tw.txt\t\t2\t1a4\t80\t0\t0\t0\t0\t0\taGVsbG8=") +
                        mf(10141, "@d\thl\tw.txt") +
                        mf(10136, "@d\tw.txt") +
                        mf(10140, "@d\tC nd2\nF hl\nD nd") +
                        mf(10138, "@d/nd2\t") +
                        [(8, 10131, 0, "")]),
        "rsync": script(rsync),
        "rsync-link": script([(8, 10150, 0, "0\t512"), (20, 10202, 0, "@k\trsync"), (8, 10152, 0, "@d/f\t128"),
                              (8, 10151, 0, ""), (20, 10202, 0, "@u\trsync")]),
        # Sessions: the other user's are refused, the kept one is taken.
        "sessions": script([(8, 103, 64, "0"), (8, 103, 64, "@k"), (8, 106, 64, "@k"), (8, 107, 0, "@k"),
                            (8, 103, 64, "@u"), (8, 106, 64, "@u"), (8, 107, 0, "@u"), (8, 104, 64, "@u"),
                            (8, 105, 0, "@u"), (8, 104, 64, "@i"), (8, 101, 0, "0"), (8, 102, 64, "")]),
        "attach": script([(8, 102, 64, ""), (8, 104, 64, "@k"), (8, 102, 64, "")]),
        "attach-reply": script([(8, 105, 0, "@k")]),
        "conf": script([(8, 10, 64, ""), (8, 11, 64, "readonly=1"), (8, 11, 64, "user=YQ==\npasswd=Yg=="),
                        (8, 10, 64, "")]),
        "dir-handle": script([(8, 10051, 64, "", "@g"), (8, 10050, 0, "2", "@g"), (8, 10051, 64, "", "@g")]),
        # Ways out of the allowed tree: through its links, by name.
        "escape-paths": script([(20, 10035, 0, "@d/secret\t0"), (20, 10025, 0, "@d/rel_out\t511"),
                                (20, 10023, 0, "@d/hl\t@d/secret"), (20, 10015, 0, "@d/out/secret"),
                                (20, 10016, 0, "@d/out/sub/f\t@d/x\t1"), (8, 10005, 0, "@d/secret\tuser.x"),
                                (20, 10012, 0, "@d/dangling"), (20, 10042, 0, "@d/out/new/dir")]),
        "escape-jobs": script([(8, 10130, 0, "4096\t300")] + mf(10135, "@d/out\tsecret\t\t2\t1a4\t80\t0\t0\t0\t0\t0\tYQ==") +
                              mf(10141, "@d\thl\tout/secret") + mf(10140, "@d\tD out\nF secret") +
                              mf(10136, "@d\tout/secret\nrel_out") + mf(10138, "@d/out\t") +
                              [(8, 10150, 0, "0\t1024"), (8, 10159, 0, "@d/secret"), (8, 10159, 0, "@d/out/secret"),
                               (8, 10120, 64, "@d/out\t0\t200\t\t\t\t\t\t\t0"), (8, 10109, 64, "@h\t0\t512")]),
        # A user without the write right: every change is refused.
        "readonly": script([(20, 10012, 0, "@d/t"), (8, 10109, 64, "@h\t0\t512"), (8, 10108, 64, "0\t100"),
                            (8, 10130, 0, "4096\t300"), (8, 10133, 0, "@d\tf\t10"), (8, 10132, 4096, ""),
                            (8, 10135, 0, "@d\tw\t\t2\t1a4\t80\t0\t0\t0\t0\t0\tYQ=="), (8, 10150, 0, "0\t512"),
                            (8, 10159, 0, "@d/f"), (8, 10009, 16, "0"), (8, 10115, 64,
                            zeros(kxclient.chain_list(0, [(0, 1, b"z")])))], option=1),
    })
    return out


def paths_seeds():
    """Requests of a confined session, one or more, separated by newlines:
    each an operation byte (0 open, 1 open2, 2 wopen, 3 stat, 4 lstat2, 5
    remove, 6 symlink, 7 rename, 8 hard link), the open-flag word
    (little-endian), the path or argument text; "@d" is the allowed tree,
    "@o" the sentinel tree outside."""
    RO, RW, CREAT, TRUNC = 0x1, 0x4, 0x8, 0x20
    NAME_ZZ_END, NAME_NO_FMT = 0x80000, 0x200000
    GENERIC_READ, OPEN_EXISTING = 0x80000000, 3
    cases = {
        "open-inside": (0, RO, "@d/f"),
        "open-root": (0, RO, "@d"),
        "open-backslashes": (0, RO | NAME_NO_FMT, "@d/.\\..\\out\\secret"),
        "create-backslashes": (0, RW | CREAT | NAME_NO_FMT, "@d\\..\\out\\made"),
        "open-link-out": (0, RW | TRUNC, "@d/secret"),
        "open-through-link": (0, RO, "@d/out/secret"),
        "open-up": (0, RO, "@d/up/out/secret"),
        "create-dangling": (0, RW | CREAT, "@d/dangling"),
        "name-list": (0, RO | NAME_ZZ_END, "@d/f"),
        "name-list-attr": (0, RW | NAME_ZZ_END, "@d/secret\\0X\\0user.k"),
        # A list whose second item is empty names the path alone: the link
        # is followed, by the check as by the open.
        "name-list-empty-item": (0, RO | NAME_ZZ_END, "@d/secret\\0\\0"),
        "name-list-empty-item-write": (0, RW | NAME_ZZ_END, "@d/rel_out\\0\\0user.k"),
        "backslash-name": (0, RO | NAME_NO_FMT, "@d/back\\slash"),
        "open2-inside": (1, 0, "@d/f"),
        "open2-excl": (1, 0x44, "@d/out/new"),
        "open2-nofollow": (1, 0x80, "@d/to_f"),
        "wopen-inside": (2, GENERIC_READ | OPEN_EXISTING, "@d/f"),
        "wopen-always": (2, 0x40000004, "@d/out/w"),
        "stat-inside": (3, 0, "@d/to_f"),
        "stat-out": (3, 0, "@d/out/sub/f"),
        "lstat-link": (4, 0, "@d/secret"),
        "remove-through-link": (5, 0, "@d/out/secret"),
        "remove-link": (5, 0, "@d/to_f"),
        "symlink-inside": (6, 0, "@d/sub/l\tf"),
        "symlink-out": (6, 0, "@d/l\t../out/secret"),
        # A link made below, then moved up where its target climbs out.
        "symlink-moved-up": [(6, 0, "@d/sub/l\t../f"), (7, 0, "@d/sub/l\t@d/l\t0")],
        "symlink-dir-moved": [(6, 0, "@d/sub/l\tx"), (7, 0, "@d/sub\t@d/moved\t0")],
        "rename-inside": (7, 0, "@d/f\t@d/sub/g\t0"),
        "rename-link-out": (7, 0, "@d/secret\t@d/sub/s\t0"),
        "rename-link-in": (7, 0, "@d/to_f\t@d/sub/to_f\t1"),
        "link-inside": (8, 0, "@d/sub/h\t@d/f"),
        "link-of-link-out": (8, 0, "@d/sub/h\t@d/secret"),
    }

    def request(op, flags, text):
        return bytes([op]) + struct.pack("<I", flags) + text.encode()

    return {name: b"\n".join(request(*r) for r in (reqs if isinstance(reqs, list) else [reqs]))
            for name, reqs in cases.items()}


def devices_seeds():
    """Device texts of a confined session: the open-flag word
    (little-endian; BDEV is added), the text; "@d" is the allowed tree, "@o"
    the sentinel tree outside, "@p" the port of a loopback listener."""
    RO, RW, CREAT, NAME_NO_FMT = 0x1, 0x4, 0x8, 0x200000
    remote = "u:p@127.0.0.1:@p"
    cases = {
        "file": (RO, "@d/f"),
        "file-rw": (RW, "@d/img.raw"),
        "file-create": (RW | CREAT, "@d/sub/new.img"),
        "file-url": (RO, "file://@d/f"),
        "backslashes": (RO | NAME_NO_FMT, "@d\\sub\\..\\f"),
        "backslashes-out": (RO | NAME_NO_FMT, "@d\\..\\out\\secret"),
        "quoted": (RO, '"@d/f"'),
        "blanks": (RO, "  @d/f  "),
        "link-out": (RO, "@d/secret"),
        "through-link": (RO, "@d/out/secret"),
        "up": (RO, "@d/up/out/secret"),
        "window": (RO, "@d/img.raw?sector_offset=8&sector_size=512"),
        "partition": (RO, "@d/img.raw?vol_idx=1"),
        "wcache": (RW, "@d/img.raw?wcache=w.cache"),
        "wcache-memory": (RW, "@d/img.raw?wcache=memory"),
        "wcache-read": (RO, "@d/img.raw?wcache=memory&wcache_read=1"),
        "wcache-escaped": (RO, "@d/img.raw?wcache=%6demory"),
        "desc-ok": (RW, "@d/ok.kxi"),
        "desc-web": (RO, "@d/web.kxi"),
        "desc-link": (RO, "@d/link.kxi"),
        "desc-kxp": (RO, "@d/kxp.kxi"),
        "desc-mem": (RO, "@d/mem.kxi"),
        "desc-memory-cache": (RW, "@d/memc.kxi"),
        "desc-out": (RO, "@d/outdesc.kxi"),
        "desc-partition": (RO, "@d/part.kxi"),
        "set": (RO, "@d/set.kxi"),
        "set-web": (RO, "@d/badset.kxi"),
        "set-out": (RO, "@d/outset.kxi"),
        "kxp": (RO | NAME_NO_FMT, "kxp://%s@o/secret" % remote),
        "kxp-rw": (RW, "kxp://%s@o/secret" % remote),
        "kxp-backslashes": (RO | NAME_NO_FMT, ("kxp://%s@o/secret" % remote).replace("/", "\\")),
        "kxp-blank": (RO, " kxp://%s@o/secret" % remote),
        "kxps-quoted": (RO, '"kxps://%s@o/secret"' % remote),
        "kxp-partition": (RO, "kxp://%s@o/secret?vol_idx=1" % remote),
        "kxp-wcache": (RO, "kxp://%s@o/secret?wcache=k.cache" % remote),
        "http-backslashes": (RO, "http:\\\\127.0.0.1:@p\\x"),
        "http-capitals": (RO, "HTTP://127.0.0.1:@p/x"),
        "https": (RO, "https://127.0.0.1:@p/x"),
        "ftp": (RO, "ftp://127.0.0.1:@p/x"),
        "ftps": (RO, "ftps://127.0.0.1:@p/x"),
        "sftp": (RO, "sftp://127.0.0.1:@p/x"),
        "scp": (RO, "scp://127.0.0.1:@p/x"),
        "nbd": (RO | NAME_NO_FMT, "NBD://127.0.0.1:@p/x"),
        "ssh": (RO, "ssh://127.0.0.1:@p/x.qcow2"),
        "nfs": (RO, "nfs://127.0.0.1/x"),
        "iscsi": (RO, "iscsi://127.0.0.1/iqn.x/0"),
        "gluster": (RO, "gluster://127.0.0.1/v/x"),
        "rbd": (RO, "rbd://pool/image"),
        "qemu-image": (RO, "@d/x.qcow2"),
        "umem": (RO, "dev://umem_disk?size=90"),
        "umem-net": (RW | NAME_NO_FMT, "net://umem_disk/?size=1M"),
        "umem-backslashes": (RO, " DEV:\\\\umem_disk?size=90"),
        "kmem": (RO | NAME_NO_FMT, "net://kmem_disk/?size=1M"),
        "saved-remote": (RO | NAME_NO_FMT, "///self@o/secret"),
        "saved-remote-inside": (RO, "///self@d/f"),
        "saved-local": (RO, "///here@d/f"),
        "saved-local-out": (RO, " ///here@o/secret"),
        "image-names": (RO, "@d/a.kxz"),
        "plug-scheme": (RO, "tplug://x?size=4096"),
    }
    return {name: struct.pack("<I", flags) + text.encode() for name, (flags, text) in cases.items()}


def shell_seeds():
    """Lines of the shell's own tests: statements, quotes, comments,
    aliases, variables, registries and built-ins, one line each."""
    return {
        "statements": "echo a; echo b\necho a; # echo b\n ; ;; \n\necho 'c d' \"e;f\" g\\ h",
        "aliases": "alias t3=show; unalias t3\nalias x='echo hi; echo $HOME'\nx\nalias\nunalias -a\nsi",
        "variables": "x2=1; echo $x2 ${x2}x \"$x2\" '$x2'\nA='a b'\necho $A$A$NOPE\nunset A; env",
        "registries": "set log.level info\nset log.level nope\nshow info\nshow dvar\nsd\nshow nosuch\nhelp set",
        "builtins": "pwd\nhelp\n?\nhelp exit; exit -h\nquit\nnosuch arg\necho -n -e 'a\\tb'",
        "stand-ins": "run ls | wc -l\npipe_run echo a | echo b\nsource /nonexistent\ncall kill\nc null",
        "globs": "echo /proc/self/st*\necho [a-c]* ?\necho '*'",
    }


def tput(term, cap):
    """A key's bytes as terminfo describes the terminal."""
    out = subprocess.run(["tput", "-T", term, cap], capture_output=True, check=True)
    return out.stdout


def lineedit_seeds():
    """Key streams of the line editor: a width, a height and an option byte
    (1 colour, 2 paging, 4 a small buffer, 0x20 a text to edit, 0x40 a search
    read), then keys. The keys of xterm, the Linux console, rxvt and tmux as
    terminfo gives them (the peer), and our own streams of every binding."""
    esc = b"\x1b"
    caps = ["kcuu1", "kcud1", "kcuf1", "kcub1", "khome", "kend", "kich1", "kdch1", "kpp", "knp",
            "kf1", "kf2", "kf3", "kf4", "kbs", "kLFT5", "kRIT5", "kUP5", "kDN5", "kDC5", "kLFT3", "kRIT3"]
    out = {}
    for term in ("xterm", "linux", "rxvt", "tmux-256color"):
        keys = b""
        for cap in caps:
            try:
                keys += b"ab" + tput(term, cap)
            except subprocess.CalledProcessError:
                continue  # the terminal has no such key
        out["terminfo-" + term] = bytes([78, 22, 3]) + keys + b"\r"
    ctrl = lambda c: bytes([ord(c) & 0x1f])
    words = b"foo bar.baz qux"
    out["edits"] = bytes([38, 10, 1]) + words + b"".join(
        ctrl(c) for c in "ABFE") + esc + b"b" + esc + b"f" + esc + b"u" + esc + b"l" + esc + b"c" + \
        esc + b"\\" + ctrl("T") + ctrl("W") + ctrl("Y") + esc + b"\x7f" + ctrl("_") + esc + b"d" + \
        ctrl("K") + ctrl("U") + ctrl("X") + ctrl("V") + esc + b"r" + b"\r"
    out["wrapped"] = bytes([12, 6, 3]) + b"x" * 40 + b"\x1b[D\x1b[A\x1b[1;5A\x1b[1;5B\x1b[BYZ\x7f\r"
    out["history"] = bytes([30, 8, 2]) + b"one\rtwo\rone\rhistory\r" + ctrl("P") + ctrl("P") + ctrl("N") + \
        b"\x1b[5~\x1b[6~" + esc + b"<" + esc + b">" + b"\x1bOQ \r"
    out["search"] = bytes([40, 6, 3]) + b"select a\rselect b order\rupdate\r" + ctrl("R") + \
        b'select -"order"\r\r' + b"up" + b"\x1bOS\r\r" + ctrl("S") + b"x\r" + b"\x1bOP q\r"
    out["complete"] = bytes([24, 5, 3]) + b"s\t\r" + b"set log\t\r" + b"many ab\t \t\x1b=\r" + b"\t q\r"
    out["resize"] = bytes([20, 10, 1]) + b"y" * 30 + bytes([0xFE, 9]) + b"\x01" + bytes([0xFE, 40]) + b"\x05z\r"
    out["controls"] = bytes([16, 4, 2]) + b"ab\x0c\x1a\x1e1\x1b\x03\x07cd\x1bOR" + b"y\x03" + b"\x04"
    out["utf8"] = bytes([10, 4, 0x24]) + "aé€😀b".encode() + b"\x1b[20~\x1b[1;2A\x1b[[A\x1bOA\x1b\x1b[3~\r"
    return out


def create_seeds():
    """Scripts of the requests that make files and set attributes, for a
    user confined to "@d": requests separated by NUL bytes, each a head line
    ("open2 <flag> <mode>", "open <flags>", "wopen <access> <disposition>",
    "setx <flags>", "write", "close", "20 <sub-command>", "8 <sub-command>
    <olen>") and a text; "@d" is the allowed tree (files "f", "t" with the
    super-user's "trusted.kx", directory "sub"), "@0" a NUL byte. Modes
    that ask for set-ID and sticky bits, device and FIFO nodes, attributes
    outside "user." by every request that writes one, and the same with
    what is allowed."""
    import subprocess
    import tempfile

    def zeros(b):
        return "".join("@0" if c == 0 else chr(c) for c in b)

    def script(steps):
        return "\0".join(head + "\n" + text for head, text in steps).encode("latin-1")

    def st(type_word, mode):
        return "%d\t%x\t80\t5f5e100\t5f5e100\t5f5e100\t0\t0" % (type_word, mode)

    with tempfile.TemporaryDirectory() as tmp:
        empty, sig, new, delta = (os.path.join(tmp, n) for n in ("empty", "sig", "new", "delta"))
        open(empty, "wb").close()
        with open(new, "wb") as f:
            f.write(b"patched by the rsync job\n" * 4)
        subprocess.run(["rdiff", "signature", "-b", "64", "-S", "8", empty, sig], check=True)
        subprocess.run(["rdiff", "delta", sig, new, delta], check=True)
        with open(delta, "rb") as f:
            literal = f.read()
    cap = zeros(bytes.fromhex("01000002c000000000000000000000000000000000"))  # cap_setuid,cap_setgid=ep
    acl = zeros(bytes.fromhex("02000000010006ffffffff020007fefe0000040004ffffffff100007ffffffff200004ffffffff"))
    # Name lists: "\\0" decoded once by an open, "\\\\0" twice by a record or a multi-file list.
    once = lambda path, attr: path + "\\0X\\0" + attr
    twice = lambda path, attr: path + "\\\\0X\\\\0" + attr
    mf = lambda cmd, text: [("8 %d 0" % cmd, text), ("8 10132 65536", "r")]
    return {
        "open2-modes": script([
            ("open2 0x46 3565", "@d/a"), ("write", "set-ID asked"), ("close", ""),
            ("8 10009 16", "0"), ("open2 0x6 4095", "@d/b"), ("close", ""),
            ("open2 0x6 0xf1a4", "@d/c"), ("close", ""), ("open2 0x12 1023", "@d/f"), ("close", "")]),
        "open-creates": script([
            ("open 0x2c", "@d/o"), ("write", "by open"), ("close", ""),
            ("wopen 0x40000000 2", "@d/w"), ("write", "by wopen"), ("close", ""),
            ("20 10012", "@d/touched")]),
        "open-attrs": script([
            ("open 0x8000a", once("@d/f", "user.k")), ("write", "user value"), ("close", ""),
            ("open 0x8000a", once("@d/f", "security.capability")),
            ("open 0x8000c", once("@d/new", "trusted.x")),
            ("open 0x80001", once("@d/t", "trusted.kx")), ("20 10104", "1"), ("close", ""),
            ("open 0x80001", once("@d/f", "user.k")), ("20 10104", "1"), ("close", "")]),
        "setx": script([
            ("setx 0", "@d/f\tuser.a\tone"), ("setx 1", "@d/f\tuser.a\ttwo"),
            ("setx 0", "@d/f\tsecurity.capability\t" + cap), ("setx 0", "@d/f\ttrusted.x\tv"),
            ("setx 0", "@d/f\tsystem.posix_acl_access\t" + acl), ("setx 2", "@d/t\ttrusted.kx\tnew"),
            ("8 10005 0", "@d/t\ttrusted.kx"), ("8 10005 0", "@d/f\tuser.a")]),
        "nodes": script([
            ("20 10021", "@d/chr\t%d\t259" % (0o20644)), ("20 10021", "@d/blk\t%d\t1792" % (0o60600)),
            ("20 10021", "@d/fifo\t%d\t0" % (0o10644)), ("20 10021", "@d/reg\t%d\t0" % (0o106755)),
            ("20 10022", "@d/p\t420"), ("20 10020", "@d/d2\t%d" % 0o7755), ("20 10013", "@d/d1"),
            ("20 10042", "@d/a/b/c")]),
        "mode-changes": script([
            ("20 10025", "@d/f\t%d" % 0o4755), ("20 10025", "@d/f\t%d" % 0o1777), ("20 10025", "@d/f\t493"),
            ("20 10026", "@d/f\t%d" % 0o2755), ("20 10026", "@d/f\t420"),
            ("open 0x4", "@d/f"), ("20 10102", "%d" % 0o6755), ("20 10102", "384"),
            ("20 10039", st(2, 0o6775)), ("20 10043", st(2, 0o7777))]),
        "records": script([
            ("20 10040", "@d/r1\t\t" + st(2, 0o6755)), ("20 10040", "@d/r2\t\t" + st(1, 0o43777)),
            ("20 10040", "@d/r3\tf\t" + st(0x102, 0o777)),
            ("20 10041", twice("@d/f", "user.z") + "\t\t" + st(2, 0o644)),
            ("20 10041", twice("@d/f", "trusted.z") + "\t\t" + st(2, 0o644))]),
        "mfile": script(
            [("8 10130 0", "65536\t300\t1\tffffffff\tffffffff\t1a4\tfed")] +
            mf(10134, "@d\tc1\t2\tded\t80\t0\t0\t0\t0\t0\nc2\t1\tfed\t80\t0\t0\t0\t0\t0\n" +
               twice("f", "trusted.m") + "\t2\t1a4\t80\t0\t0\t0\t0\t0\n" +
               twice("f", "user.m") + "\t2\t1a4\t80\t0\t0\t0\t0\t0") +
            mf(10135, "@d\tw\t\t2\tded\t80\t0\t0\t0\t0\t0\taGVsbG8=\n" +
               twice("f", "security.capability") + "\t\t2\t1a4\t80\t0\t0\t0\t0\t0\tAQID\n" +
               twice("f", "user.w") + "\t\t2\t1a4\t80\t0\t0\t0\t0\t0\tAQID") +
            mf(10136, "@d\t" + twice("t", "trusted.kx") + "\n" + twice("f", "user.m")) +
            mf(10140, "@d\tC m1\nF " + twice("t", "trusted.kx")) +
            [("8 10131 0", "")]),
        "rsync-patch": script([
            ("8 10150 0", "0\t65536"), ("8 10159 0", "@d/f"), ("8 10161 0", zeros(literal)), ("8 10161 0", ""),
            ("8 10160 0", st(2, 0o7755))]),
    }


def rsync_seeds():
    """Signatures written by rdiff (always with -b and -S) of small files:
    empty, one byte, sizes off the block length; both hash kinds."""
    import subprocess
    import tempfile
    out = {}
    text = b"kxsd rsync signature seed line 0123456789\n" * 12
    with tempfile.TemporaryDirectory() as tmp:
        for name, data, block, strong, hash_kind in (
                ("empty", b"", 64, 8, "md4"), ("one-byte", b"x", 64, 8, "blake2"),
                ("off-block", text[:333], 64, 8, "blake2"), ("strong-32", text, 128, 32, "blake2"),
                ("md4-strong-16", text, 100, 16, "md4"), ("strong-0", text[:200], 50, 0, "blake2")):
            src, sig = os.path.join(tmp, name), os.path.join(tmp, name + ".sig")
            with open(src, "wb") as f:
                f.write(data)
            subprocess.run(["rdiff", "signature", "-b", str(block), "-S", str(strong), "-H", hash_kind, src, sig],
                           check=True)
            with open(sig, "rb") as f:
                out[name] = f.read()
        # Deltas by rdiff against the target's fixed basis, to be applied by
        # the patch job and by librsync alone.
        basis = bytes((i * 131 + (i >> 8)) & 0xff for i in range(4096))
        src, sig = os.path.join(tmp, "basis"), os.path.join(tmp, "basis.sig")
        with open(src, "wb") as f:
            f.write(basis)
        for block in (64, 700):
            subprocess.run(["rdiff", "signature", "-b", str(block), "-S", "8", src, sig + str(block)], check=True)
        for name, new, block in (("delta-same", basis, 64), ("delta-edit", basis[:1000] + b"changed" + basis[1500:], 64),
                                 ("delta-moved", basis[2048:] + text + basis[:2048], 700),
                                 ("delta-literal", text, 700), ("delta-empty", b"", 64)):
            newf, delta = os.path.join(tmp, name), os.path.join(tmp, name + ".delta")
            with open(newf, "wb") as f:
                f.write(new)
            subprocess.run(["rdiff", "delta", sig + str(block), newf, delta], check=True)
            with open(delta, "rb") as f:
                out[name] = f.read()
    # Round trips: block length - 1, strong-sum and buffer bits, the old
    # file's length (LE16), the old file, the new file's edit script.
    def trip(block, flags, old, script):
        return bytes([block - 1, flags]) + struct.pack("<H", len(old)) + old + script

    def copy(off, quads):
        return bytes([0x80 | (quads - 1)]) + struct.pack("<H", off)

    def lit(data):
        return bytes([len(data) - 1]) + data
    old = text[:400]
    out.update({
        "trip-same": trip(16, 0, old, copy(0, 100)),
        "trip-edit": trip(8, 1, old, copy(0, 20) + lit(b"inserted") + copy(120, 50) + copy(3, 9)),
        "trip-small-bs": trip(32, 4 | 2, old, lit(b"head") + copy(200, 50) + copy(0, 50) + lit(b"tail")),
        "trip-one-byte": trip(1, 3, old[:64], copy(10, 8) + lit(b"x")),
        "trip-empty-old": trip(64, 0, b"", lit(b"all new bytes")),
        "trip-empty-new": trip(64, 0, old, b""),
    })
    return out


def _reply(*fields, errno=0, text="", head=kxclient.REPLY_HEAD):
    """A reply frame: "errno", "errno_str", then the fields."""
    return head + kxblob.table([("errno", INT32, errno), ("errno_str", STRING, text)] + list(fields))


def _server_replies(ops):
    """The raw replies of our own server (KXSD_TEST_SERVER) to the requests
    the client's selectors send, or None when the server is not given."""
    if not os.environ.get("KXSD_TEST_SERVER"):
        return None
    sys.path.insert(0, os.path.join(HERE, "..", "libkxsd"))
    import kxserver  # noqa: E402
    server = kxserver.TestServer()
    try:
        c = server.login()
        c.set_codec("none")
        path = os.path.join(server.dir, "f")
        with open(path, "wb") as f:
            f.write(bytes(range(256)) * 64)
        fd = c.open(path)["fd"]
        os.makedirs(os.path.join(server.dir, "d", "sub"))
        out = b""
        for op in ops:
            if op == 0:
                r = c.request("info")
            elif op == 2:
                r = c.ioctl2(102, "0", olen=40)
            elif op == 4:
                r, _ = c.read(fd, 4096, offset=100)
            elif op == 7:
                r = c.seek(fd, 10)
            elif op == 8:
                r = c.fd_request("fstat2", fd)
            elif op == 9:
                r = c.fd_request("finfo", fd)
            elif op == 10:
                dfd = c.opendir(os.path.join(server.dir, "d"))["fd"]
                r, _ = c.readdir(dfd, 4096, long_rows=True)
            elif op == 13:
                init = c.ioctl2(10103, "%x\t%u\t4096\t0\t" % (fd, 0x13), olen=64)
                assert init.errno == 0, init.fields
                r = c.ioctl2(10104, "0\t1000", olen=4096)
            out += r.raw
        c.close()
        return out
    finally:
        server.close()


def cli_reply_seeds():
    """Replies as a server sends them to the client: an option byte (1 lz4,
    2 an older server, 4 a Windows server before 1.8.16), eight request
    selectors of the target, then the reply stream. Made by the tests' own
    writers, and one stream by our own server when KXSD_TEST_SERVER names
    its test program."""
    row_long = b"2\t33188\t0\t0\t1\t2\t3\t10\t4\t5\t6\t1\t7\t0\t99\t4096\t8\tname\t\n"
    row_short = b"1\t16877\t0\t0\t1\t2\t3\t4096\tdir\t\n"
    stat19 = [(n, INT32 if n in ("type", "attrib_mode", "uid", "gid") or n.endswith("_ns") else INT64, i + 1)
              for i, n in enumerate(kxclient.STAT_FIELDS)]
    info = _reply(("info", STRING, "ver=[1.8.16.2]\nplat=[linux]\nlog_file=[/tmp/x]\nallow_shell=[1]\n"))
    text = _reply(("data", BINARY, b"12345\0"))
    read = _reply(("len", INT32, 50), ("flags", INT32, 0), ("data", BINARY, bytes(range(50))))
    seek = _reply(("offset", INT64, 10))
    fstat = _reply(*stat19)
    finfo = _reply(("type", INT32, 2), ("len", INT64, 1 << 20), ("offset", INT64, 0), ("sector_bytes", INT32, 512),
                   ("info", STRING, "disk"))
    listing = row_long * 3 + b"\n\0"
    readdir = _reply(("len", INT32, len(listing)), ("data", BINARY, listing))
    hashes = _reply(("data", BINARY, b"md5 0123,4567\nsha1 89ab\n\0"))
    packed = kxclient.pack("lz4", b"kxsd " * 2000)
    lz4_read = _reply(("len", INT32, 4096), ("flags", INT32, 0), ("data", BINARY, kxclient.pack("lz4", (b"kxsd " * 2000)[:4096])))
    lz4_dir = _reply(("len", INT32, len(listing)), ("data", BINARY, kxclient.pack("lz4", listing)))
    short_listing = row_short * 2 + b"\n\0"
    seeds = {
        "session": bytes([0, 0, 2, 4, 7, 8, 9, 10, 13]) + info + text + read + seek + fstat + finfo + readdir + hashes,
        "login": bytes([0, 1, 0, 0, 0, 0, 0, 0, 0]) + _reply(("os_type", INT32, 2), errno=1, text="Wrong user or password") +
                 _reply(("ver", INT32, 1), ("cert", STRING, "ab" * 128)) + _reply() + info,
        "lz4": bytes([1, 4, 6, 10, 16, 15, 14, 5, 3]) + lz4_read + _reply(("len", INT32, 8000), ("flags", INT32, 0),
                                                                    ("data", BINARY, packed)) + lz4_dir +
               _reply(("data", BINARY, b"\4\0\0\0abcd")) + _reply(("data", BINARY, b"1fff")) +
               _reply(("data", BINARY, b"100\0")) + _reply(("len", INT32, 4096)) + _reply(("len", INT32, 9)),
        "old-server": bytes([2, 4, 8, 10, 11, 12, 17, 7, 9]) + seek + read +
                      _reply(*[f for f in stat19[:8]]) +
                      _reply(("len", INT32, len(short_listing)), ("data", BINARY, short_listing)) +
                      _reply(("fd", INT64, 3)) + _reply() + _reply(("fd", INT64, 4)) + _reply() + _reply() + seek + seek +
                      finfo,
        "windows": bytes([4, 4, 5, 18, 0, 0, 0, 0, 0]) + _reply() + read + _reply() + _reply(("len", INT32, 4096)) +
                   _reply(("len", INT32, 9)) + _reply() + info,
        "heads": bytes([0, 2, 2, 2, 2, 3, 3, 3, 3]) + _reply(("data", BINARY, b"1\0"), head=b"KZ\x02\xff") +
                 _reply(("data", BINARY, b"1\0"), head=b"QZ\x02\xff") + b"KX\x02\xff\x02\x00\x00\x02" +
                 b"KX\x02\xff" + kxclient.head_word(kxblob.TABLE, 4000) + bytes(40),
        "refusals": bytes([0, 4, 8, 9, 10, 11, 13, 16, 17]) +
                    b"".join(_reply(errno=-102, text="File not found.") for _ in range(9)),
        "resume": bytes([0, 19, 4, 0, 0, 0, 0, 0, 0]) + _reply(("data", BINARY, b"")) +
                  _reply(("data", BINARY, b"123456789\0")),
    }
    # Packed reads (lz4): kept packed where the packed form fits the buffer,
    # unpacked where it does not (noise); pread of 100 bytes and a short one.
    noise = bytes((i * 2654435761 >> 13) & 0xff for i in range(4096))

    def zread(n, data):
        return _reply(("len", INT32, n), ("flags", INT32, 0), ("data", BINARY, kxclient.pack("lz4", data)))
    seeds["preadz"] = (bytes([1, 6, 6, 66, 64, 4, 0, 0, 0]) + zread(4096, (b"kxsd " * 900)[:4096]) +
                       zread(4096, noise) + zread(100, noise[:100]) + zread(100, noise[:100]) + zread(50, noise[:50]))
    real = _server_replies([0, 2, 4, 7, 8, 9, 10, 13])
    if real is not None:
        seeds["server-session"] = bytes([0, 0, 2, 4, 7, 8, 9, 10, 13]) + real
    return seeds


def raid_input(text, members, chunks):
    """The raid target's input: description text, members (flags, blocks),
    chunks (member, block, bytes)."""
    t = text.encode()
    out = struct.pack("<H", len(t)) + t + bytes([len(members) - 1])
    for flags, blocks in members:
        out += bytes([flags]) + struct.pack("<I", blocks)
    for m, block, data in chunks:
        out += bytes([m]) + struct.pack("<IH", block, len(data)) + data
    return out


def raid_seeds():
    """Raw descriptions over small members, and md sets whose superblocks
    (0.90, 1.0, 1.1, 1.2) come from the tests' reference writer
    (tests/libraid/raid_ref.py, whose superblocks mdadm --examine accepts)."""
    import tempfile
    sys.path.insert(0, os.path.join(HERE, "..", "libraid"))
    import raid_ref  # noqa: E402

    def listing(n, missing=()):
        return "".join("%d=%s\n" % (i, "raid://slot/missing" if i in missing else "m%d" % i) for i in range(n))

    def raw(option, n, chunk="4K", missing=()):
        return "[base]\ntype=raid_raw\n[raid_conf]\ntype=%s\nchunk=%s\n[raid_dlist]\n%s" % (
            option, chunk, listing(n, missing))

    def md(level, layout, n, meta, member_bytes=32768, missing=(), chunk=4096, flags=0):
        with tempfile.TemporaryDirectory() as d:
            image = bytes((i * 7) & 0xFF for i in range(raid_ref.set_bytes(level, n, member_bytes)))
            raid_ref.write_members(d, level, layout, n, chunk, member_bytes, meta, image)
            size, data_off, sb_off = raid_ref.md_member(meta, member_bytes)
            chunks = []
            for i in range(n):
                with open(os.path.join(d, "m%d.img" % i), "rb") as f:
                    buf = f.read()
                chunks.append((i, sb_off // 512, buf[sb_off:sb_off + 4096]))
                chunks.append((i, data_off // 512, buf[data_off:data_off + 1024]))
        text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n" + listing(n, missing)
        return raid_input(text, [(flags, size // 512)] * n, chunks)

    data = [(i, 0, bytes(range(256)) * 4) for i in range(4)]
    return {
        "raw-raid5": raid_input(raw("raid5_ls", 3), [(0, 256)] * 3, data[:3]),
        "raw-raid6-missing": raid_input(raw("raid6_la", 4, missing=(1,)), [(0, 256)] * 4, data),
        "raw-raid10-4k": raid_input(raw("raid10", 4), [(3, 512)] * 4, data),
        "raw-jbod-report": raid_input(raw("jbod", 2) + " ", [(0, 100), (0x10, 50)], data[:2]),
        "raw-raid1-failing": raid_input(raw("raid1", 2), [(0x20, 64), (0, 64)], data[:2]),
        "md-1.2-raid5": md(5, 2, 4, "1.2"),
        "md-1.1-raid1": md(1, 0, 2, "1.1"),
        "md-1.0-raid6": md(6, 0, 5, "1.0", missing=(2,)),
        "md-0.90-raid0": md(0, 0, 3, "0.90", member_bytes=65536),
        "md-0.90-linear": md(100, 0, 2, "0.90", member_bytes=65536),
        "md-1.2c-raid10": md(10, 0x102, 4, "1.2c"),
        "md-1.2-raid6-18-4k": md(6, 18, 6, "1.2", flags=3, chunk=8192, member_bytes=65536),
    }


def kxz_seeds():
    """Images of the tests' own kxz writer (tests/python/kxzimg.py, blocks
    packed by python3-lz4) with side files and read lists: finished with a
    trailer, unfinished with a side file, big-endian, stored blocks, an
    interval below the block length, a short last block, an end mark, an
    empty record, and an empty file (a new image)."""
    import random
    import kxzimg
    rnd = random.Random(46)
    text = b"kxz block device sector 0000 read write\n" * 60
    data = bytes(rnd.getrandbits(8) for _ in range(2048)) + bytes(2048) + text[:4096]

    def seed(opt, reads, img, side=None):
        head = bytes([opt, len(reads)]) + struct.pack("<H", 0xFFFF if side is None else len(side))
        body = b"".join(struct.pack("<IH", off, length) for off, length in reads)
        return head + body + (side or b"") + img

    reads = [(0, 1024), (1500, 3000), (8190, 10), (4096, 0x8000 | 2048), (100, 0x8000 | 8)]
    out = {}
    img, _ = kxzimg.build(data, 1024, interval=2048)
    out["trailer"] = seed(5, reads, img)
    img, side = kxzimg.build(data, 1024, interval=2048, finish=False)
    out["side-file"] = seed(3, reads, img, side)
    out["side-file-foreign"] = seed(1, reads, img, b"X" * 16 + side[16:])
    img, _ = kxzimg.build(data, 512, endian=">", interval=1536)
    out["big-endian"] = seed(7, reads, img)
    img, _ = kxzimg.build(data[:3000], 1000, pack_type=0, interval=2000)
    out["stored"] = seed(1, reads, img)
    img, side = kxzimg.build(data, 2048, interval=1000, finish=False)
    out["interval-below-block"] = seed(3, reads, img, side)
    img, side = kxzimg.build(data[:5000], 2048, finish=False)
    out["short-last"] = seed(1, reads, img, side)
    img, _ = kxzimg.build(data[:4096], 1024, finish=False)
    mark = struct.pack("<I", 8 | 1 << 31)
    out["end-mark"] = seed(1, reads, img[:24] + struct.pack("<Q", 5120) + img[32:] + mark + bytes(8) + mark)
    zero = kxzimg.header("<", 0, 16, 48) + kxzimg.record(b"k" * 16) + bytes(8) + kxzimg.record(b"k" * 16)
    out["empty-record"] = seed(1, [(0, 48), (16, 0x8000 | 64)], zero)
    out["new-image"] = seed(5, [], b"")
    # Whole blocks only: the image stays open to appends (plain and stored).
    img, _ = kxzimg.build(data[:4096], 1024, interval=2048)
    out["appendable"] = seed(5, reads[:2], img)
    img, side = kxzimg.build(data[:4096], 1024, interval=1024, finish=False)
    out["appendable-side-file"] = seed(7, reads[:2], img, side)
    # One-byte blocks with an index entry for each: a length that the file
    # has just room for (bad-block words: the index slots a walk reaches
    # are held as it goes), one block more (refused), and a trailer whose
    # entries outnumber the slots an open holds at first.
    fits = kxzimg.header("<", 1, 1, 300, 0, 1) + bytes(12 * 300)
    out["one-byte-blocks-fit"] = seed(1, [(0, 8), (100, 4), (250, 0x8000 | 8), (299, 1)], fits)
    out["one-byte-blocks-past-the-file"] = seed(1, [(0, 8)], fits[:24] + struct.pack("<Q", 301) + fits[32:])
    img, _ = kxzimg.build(data[:2048], 16, interval=16)
    out["trailer-many-entries"] = seed(1, [(0, 16), (1000, 40), (2000, 0x8000 | 16)], img)
    return out


def vdisk_seeds():
    """Images the target writes itself from a model (option bit 2; the
    hostile images beside them in the folder came from qemu-img and from our
    own writer): VDI with blocks allocated and not, the data area reversed,
    a last partial block and a file cut short; VMDK written at its tail in
    steps with gaps, closed and reopened midway, finished or not."""
    def le32(v):
        return struct.pack("<I", v)

    def vdi(opt, piece, size, shift, picks):
        return bytes([opt, piece]) + le32(size) + bytes([shift]) + picks

    def vmdk(opt, fsize, steps):
        return bytes([opt]) + le32(fsize) + b"".join(struct.pack("<HHB", *s) for s in steps)

    def vdi_image(blocks, block_size, disk_size, entries, reads):
        """A VDI read from the input: header, map (entries given for the
        first blocks, the rest free), one block of data per entry."""
        head = bytearray(512)
        struct.pack_into("<I", head, 64, 0xBEDA107F)
        struct.pack_into("<II", head, 340, 512, 512 + 4 * blocks)
        struct.pack_into("<QI", head, 368, disk_size, block_size)
        struct.pack_into("<II", head, 384, blocks, len(entries))
        bmap = b"".join(le32(e) for e in entries) + b"\xff" * (4 * (blocks - len(entries)))
        data = b"".join(bytes([0x41 + i]) * block_size for i in range(len(entries)))
        listed = b"".join(struct.pack("<IH", off, n) for off, n in reads)
        return bytes([0, len(reads)]) + listed + bytes(head) + bmap + data

    return {
        # A map of many pages, read at pages far apart (each held once it is
        # read), and one with more blocks than the disk needs (refused).
        "map-pages-far-vdi": vdi_image(3000, 512, 3000 * 512, [1, 0], [(0, 1024), (1500, 512), (2999, 512)]),
        "blocks-past-disk-vdi": vdi_image(3000, 512, 1000 * 512, [0], [(0, 512)]),
        "written-vdi": vdi(4, 0x1B, 200000 - 1, 3, b"\x01\x00\x01\x01\x00\x03\x05"),
        "written-vdi-cut": vdi(4 | 8, 2, 70000, 1, b"\x01\x01\x00\x01"),
        "written-vmdk": vmdk(5, 300000 - 1, [(0, 999, 0), (5000, 4095, 1), (0, 10, 0)]),
        "written-vmdk-reopened": vmdk(5 | 8, 200000, [(100, 1023, 1), (0, 2999, 2), (60000, 4095, 1), (0, 511, 2)]),
        "written-vmdk-unfinished": vmdk(5 | 16, (1 << 20) - 1, [(0, 8191, 1), (3, 99, 0)]),
    }


def kxi_seeds():
    """Write caches of the reference writer (tests/libkxi/kxi_ref.py: both
    byte orders, small blocks, damaged ones), new and memory caches, and
    descriptions of caches and of RAID sets over memory disks ("@m", "@k"),
    each with a list of transfers."""
    sys.path.insert(0, os.path.join(HERE, "..", "libkxi"))
    import kxi_ref  # noqa: E402
    size64 = 64 << 10

    def ops(*items):
        return b"".join(struct.pack("<BIB", kind, off, n) for kind, off, n in items)

    def seed(mode, transfers, desc=b"", cache=b""):
        return bytes([mode, len(transfers) // 6]) + struct.pack("<H", len(desc)) + transfers + desc + cache

    rw = ops((1, 3, 0), (0, 0, 15), (1 | 2, 4000, 3), (1 | 4, 120, 7), (0 | 2, 65000, 5), (1, 127, 0))
    zeros = bytes(size64)
    small = kxi_ref.build(size64, [0, 5, 9], block=4096, device=zeros)
    big = kxi_ref.build(size64, [15, 1], endian=">", block=4096, sector=4096, device=zeros)
    out = {
        "new-rw": seed(2, rw),
        "new-ro": seed(0, ops((0, 0, 15), (1, 8, 0))),
        "memory": seed(2 | 0x40 | (2 << 2), rw),
        "read-cache": seed(2 | 0x10 | 0x20 | (1 << 2), ops((0, 0, 15), (0, 40, 15), (0, 100, 15), (1, 2, 1))),
        "kxi0-small-blocks": seed(2, rw, cache=small),
        "kxi1-4k-sectors": seed(2, rw, cache=big),
        "kxi0-read-only": seed(0, ops((0, 0, 15), (0 | 2, 5000, 2)), cache=small),
        "damaged-entry": seed(2, rw, cache=small[:24] + struct.pack("<Q", 25) + small[32:]),
        "damaged-block-size": seed(2, rw, cache=small[:12] + struct.pack("<I", 1000) + small[16:]),
    }
    desc_cache = b"[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=@m\ncache_file=c.cache\n"
    out["desc-cache"] = seed(1 | 2, rw, desc_cache, small)
    out["desc-default-name"] = seed(1 | 2, rw, desc_cache.replace(b"c.cache", b""))
    out["desc-memory"] = seed(1 | 2, rw, desc_cache.replace(b"c.cache", b"memory") + b"[x]\n")
    out["desc-quoted"] = seed(1 | 2, rw, b'[base]\ntype=cache_wfile\n[cache_wfile]\n'
                              b'raw_file="@m"\ncache_file="c.cache" ; note\n', small)
    out["desc-loop"] = seed(1, rw, b"[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=d.kxi\ncache_file=memory\n")
    out["desc-outside"] = seed(1 | 2, rw, b"[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=/etc/hosts\n"
                               b"cache_file=../x.cache\n")
    members = b"".join(b"%d=@m\n" % i for i in range(3)) + b"3=@k\n"
    for level, n in ((b"raid5_ls", 3), (b"raid10", 4), (b"jbod", 2), (b"raid6_ls", 4)):
        lines = members.split(b"\n")[:n]
        text = b"[base]\ntype=raid_raw\n[raid_conf]\ntype=" + level + b"\nchunk=4K\n[raid_dlist]\n" + \
            b"\n".join(lines) + b"\n"
        out["raid-" + level.decode()] = seed(1 | 2, rw, text)
    out["raid-missing"] = seed(1 | 2, rw, b"[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n[raid_dlist]\n"
                               b"0=raid://slot/missing\n1=@m\n")
    out["mdadm-none"] = seed(1, rw, b"[base]\ntype=raid_mdadm\n[raid_dlist]\n0=c.cache\n", small)
    return out


def nbd_seeds():
    """A server's side of NBD connections: replies built with the scripted
    server's writers (tests/libnbd/nbd_peer.py) and what nbdkit -s sends for
    a client's session (one request at a time: noparallel)."""
    import subprocess
    sys.path.insert(0, os.path.join(HERE, "..", "libnbd"))
    import nbd_peer as p  # noqa: E402

    def rep(opt, rtype, data=b""):
        return struct.pack(">QIII", p.REPLY_MAGIC, opt, rtype, len(data)) + data

    def simple(error, data=b""):
        return struct.pack(">IIQ", p.SIMPLE_MAGIC, error, 0) + data

    def req(ctype, off, length, data=b""):
        return struct.pack(">IHHQQI", p.REQUEST_MAGIC, 0, ctype, 0, off, length) + data

    def opt(option, data=b""):
        return struct.pack(">QII", p.IHAVEOPT, option, len(data)) + data

    greet = b"NBDMAGIC" + struct.pack(">QH", p.IHAVEOPT, 3)
    blocks = struct.pack(">HIII", p.INFO_BLOCK_SIZE, 1, 4096, 65536)
    go = rep(p.OPT_GO, p.REP_INFO, p.export_info()) + rep(p.OPT_GO, p.REP_INFO, blocks) + rep(p.OPT_GO, p.REP_ACK)
    all_ops = 0xFC
    out = {
        "go-requests": bytes([all_ops]) + greet + go + simple(0, bytes(4096)) + simple(0) + simple(0) + simple(0) +
        simple(0) + b"".join(simple(0, bytes(n)) for n in (65536, 70000 - 65536)),
        "go-read-error": bytes([0x04 | 0x80]) + greet + go + simple(5) + simple(0, bytes(65536)),
        "go-write-error": bytes([0x08]) + greet + go + simple(28),
        "go-any-order": bytes([0x04]) + greet + rep(p.OPT_GO, p.REP_INFO, blocks) +
        rep(p.OPT_GO, p.REP_INFO, struct.pack(">H", 0x77) + b"xyz") + rep(p.OPT_GO, 0x55, b"abc") +
        rep(p.OPT_GO, p.REP_INFO, b"\x00") + rep(p.OPT_GO, p.REP_INFO, p.export_info(flags=p.HAS_FLAGS)) +
        rep(p.OPT_GO, p.REP_ACK) + simple(0, bytes(4096)),
        "go-error-reply": bytes([0]) + greet + rep(p.OPT_GO, p.REP_ERR_UNKNOWN, b"no such export"),
        "go-readonly": bytes([0x04 | 0x08]) + greet + rep(p.OPT_GO, p.REP_INFO, p.export_info(flags=3)) +
        rep(p.OPT_GO, p.REP_ACK) + simple(0, bytes(4096)),
        "named-readonly": bytes([3 | 0x04]) + greet + go + simple(0, bytes(4096)),
        "oldstyle": bytes([0x04 | 0x08]) + b"NBDMAGIC" + struct.pack(">QQI", p.OLDSTYLE, 1 << 20, 3) + bytes(124) +
        simple(0, bytes(4096)),
        "list": bytes([1]) + greet + rep(p.OPT_LIST, p.REP_SERVER, p.name_reply(b"a")) +
        rep(p.OPT_LIST, p.REP_SERVER, p.name_reply(b"/disk") + b"description") +
        rep(p.OPT_LIST, p.REP_SERVER, struct.pack(">I", 0xFFFFFFFF) + b"abcd") + rep(p.OPT_LIST, p.REP_ACK),
        "list-refused": bytes([1]) + greet + rep(p.OPT_LIST, p.REP_ERR_UNSUP, b"listing is off"),
        "info": bytes([2]) + greet + rep(p.OPT_INFO, p.REP_INFO, blocks) +
        rep(p.OPT_INFO, p.REP_INFO, p.export_info(size=4096, flags=3)) + rep(p.OPT_INFO, p.REP_ACK),
        "info-refused": bytes([2]) + greet + rep(p.OPT_INFO, p.REP_ERR_UNKNOWN, b"gone"),
        # A maximum block of 1 KiB: the 4 KiB read goes in four pieces.
        "go-small-blocks": bytes([0x04]) + greet + rep(p.OPT_GO, p.REP_INFO, p.export_info()) +
        rep(p.OPT_GO, p.REP_INFO, struct.pack(">HIII", p.INFO_BLOCK_SIZE, 1, 1024, 1024)) +
        rep(p.OPT_GO, p.REP_ACK) + b"".join(simple(0, bytes([i]) * 1024) for i in range(4)),
        # A structured reply (never asked for) fails the read.
        "go-structured-reply": bytes([0x04 | 0x08]) + greet + go +
        struct.pack(">IHHQI", 0x668E33EF, 1, 1, 0, 4) + b"\x00\x00\x00\x00" + simple(0),
        # Another handle in the reply is not looked at.
        "go-other-handle": bytes([0x04]) + greet + go + struct.pack(">IIQ", p.SIMPLE_MAGIC, 0, 7) + b"x" * 4096,
    }
    # The real peer: nbdkit on its standard streams.
    flags = struct.pack(">I", 3)
    go_default = opt(p.OPT_GO, struct.pack(">IHHH", 0, 2, p.INFO_EXPORT, p.INFO_BLOCK_SIZE))
    session = (req(p.CMD_READ, 0, 4096) + req(p.CMD_WRITE, 512, 512, bytes(512)) + req(p.CMD_FLUSH, 0, 0) +
               req(p.CMD_TRIM, 0, 4096) + req(p.CMD_WRITE_ZEROES, 4096, 4096) + req(p.CMD_READ, 1 << 20, 70000) +
               req(p.CMD_DISC, 0, 0))
    info_disk = opt(p.OPT_INFO, struct.pack(">I", 5) + b"/disk" + struct.pack(">HH", 1, p.INFO_EXPORT))
    named = ["--filter=exportname", "memory", "2M", "exportname=/disk", "exportname=other",
             "exportname-list=explicit", "default-export=/disk"]
    for name, mode, args, client in (
            ("nbdkit-session", all_ops, ["memory", "2M"], flags + go_default + session),
            ("nbdkit-readonly", 0x04 | 0x08, ["-r", "memory", "2M"], flags + go_default + session),
            ("nbdkit-oldstyle", 0x04 | 0x10, ["-o", "memory", "2M"], session),
            ("nbdkit-list", 1, named, flags + opt(p.OPT_LIST)),
            ("nbdkit-info", 2, named, flags + info_disk)):
        run = subprocess.run(["nbdkit", "-s", "--exit-with-parent", "--filter=noparallel"] + args, input=client,
                             capture_output=True, check=True)
        out[name] = bytes([mode]) + run.stdout
    return out
def known_seeds():
    """Known-servers files: as the client writes them, edited by hand
    (sha256sum's form, blanks, CR LF), another certificate recorded, lines
    that are no server, servers in other spellings of their addresses and
    hosts longer than a DNS name."""
    fp = ":".join(["A1"] * 32)
    head = "# kxps servers this client knows\n"
    return {
        "empty": "",
        "recorded": head + "192.0.2.7:6686 %s\n[fd00::7]:6686 %s\n" % (fp, fp),
        "other-certificate": "192.0.2.7:6686 %s\n" % ":".join(["5E"] * 32),
        "hand-edited": "\n  # x\n\t192.0.2.7:6686\t%s  \r\n" % ("a1" * 32),
        "no-newline": "192.0.2.8:6686 %s" % fp,
        "bad-line": "192.0.2.7:6686\n",
        "short-fingerprint": "192.0.2.7:6686 %s\n" % fp[:50],
        # Older files keyed a server by the host as the URL wrote it.
        "address-spellings": "3221225991:6686 %s\n[::FFFF:c000:207]:06686 %s\n[FD00:0::7]:6686 %s\n"
                             "0xc0.0.2.7:6686 %s\n" % (fp, fp, fp, fp),
        "long-host": "192.0.2." + "0" * 3000 + "7:6686 %s\n%s:6686 %s\n" % (fp, "a" * 254, fp),
    }


def cli_conf_seeds():
    """Client INI texts, a "%%" line, then saved-session references: as
    Python's configparser writes them, and as the client's own writer does
    (a byte order mark, "key=value" lines)."""
    import configparser
    import io
    sessions = {
        "session/localhost": {"prot": "loc"},
        "session/srv": {"prot": "kxp", "ip": "fe80__1", "port": "6688", "user": "u", "pwd": "p"},
        "session/tls": {"prot": "kxp", "ip": "10.0.0.1", "use_ssl": "1", "port": "KXPS_DEF_PORT", "user": "admin",
                        "pwd": "p@ss:w rd"},
        "session/px": {"prot": "kxp", "ip": "h", "proxy": "corp", "cert_sha256": "ab" * 32},
        "session/pipe": {"prot": "net"},
        "session/bad": {"prot": "kxp", "ip": "h", "user": "a:b", "pwd": "x/y?z#w"},
        "conf": {"connect_timeout": "9", "read_timeout": "20", "write_timeout": "7", "cache_dir": "/var/cache/kx"},
    }
    refs = ["///localhost/etc/hosts", "///srv/d/f?x=1", "///tls/disk?vol_idx=2&proxy=evil", "///px/a#b@evil/c",
            "///pipe/x", "///nope/x", "plain/path?x=1", "///srv", "\\\\\\srv\\d", "///bad/x", " '///srv/q' "]
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    for name, keys in sessions.items():
        parser[name] = keys
    text = io.StringIO()
    parser.write(text)
    own = "\ufeff" + "".join("[%s]\n" % name + "".join("%s=%s\n" % kv for kv in keys.items())
                             for name, keys in sessions.items())
    # The target expands the first six references of an input.
    halves = ["\n".join(refs[:6]), "\n".join(refs[6:])]
    seeds = {"no-references": own}
    for i, part in enumerate(halves, 1):
        seeds["configparser-%d" % i] = text.getvalue() + "\n%%\n" + part
        seeds["own-writer-%d" % i] = own + "\n%%\n" + part
    return seeds


def curl_request(*args):
    """The bytes curl sends for a request (the real peer), caught by a
    listener of our own that answers nothing."""
    import socket
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        port = srv.getsockname()[1]
        url = "http://127.0.0.1:%d%s" % (port, args[-1])
        p = subprocess.Popen(["curl", "-s", "-m", "5", *args[:-1], url], stdout=subprocess.DEVNULL)
        conn, _ = srv.accept()
        conn.settimeout(5)
        data = b""
        while not data.endswith(b"\r\n\r\n"):
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        conn.close()
        p.wait()
        return data


def httpd_seeds():
    auth = b"Authorization: Basic YWRtaW46YWRtaW5wdw==\r\n"
    return {
        "page": b"AGET / HTTP/1.1\r\n" + auth + b"Host: localhost\r\n\r\n",
        "cmd": b"NGET /cmd?command=help&token=00112233445566778899aabbccddeeff HTTP/1.1\r\n\r\n",
        "query": b"NGET /?title=%3Cb%3E&x=1&x=2&flag&dp=plog HTTP/1.0\r\nHost: [::1]:80\r\n\r\n",
        "post": b"APOST /update?name=log.level&value=dbg HTTP/1.1\r\n" + auth + b"Content-Length: 0\r\n\r\n",
        "method": b"NPUT / HTTP/1.1\r\n\r\n",
        "dots": b"NGET /a//b/../../favicon.ico HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "curl": b"A" + curl_request("-u", "admin:adminpw", "/cmd?command=pwd&token=0"),
        "curl_plain": b"N" + curl_request("-H", "Accept-Encoding: gzip", "/log?token=1"),
        "smuggle": b"NGET /cmd?command=id&token=0 HTTP/1.1\r\nHost: evil.example\r\nX-A: a\x80Host: localhost\r\n\r\n",
        "two_hosts": b"NGET / HTTP/1.1\r\nHost: localhost\r\nhost:evil.example\r\n\r\n",
        "fold": b"NGET / HTTP/1.1\r\nHost: evil.example\r\nX-A: a\r\n Host: localhost\r\n\r\n",
        "high_bytes": b"NGET / HTTP/1.1\nHost: localhost\nX-A: \xc3\xa9\xff\n\n",
        "tok_cmd": b"AGET /cmd?command=echo%20%3Cb%3Ehi&token=@TOKEN@ HTTP/1.1\r\n" + auth + b"\r\n",
        "tok_cmd_call": b"NGET /cmd?token=@TOKEN@&command=call%20kill HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "tok_log": b"NGET /log?token=@TOKEN@ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n",
        "tok_config": b"AGET /config?token=@TOKEN@ HTTP/1.1\r\n" + auth + b"\r\n",
        "tok_update": b"APOST /update?token=@TOKEN@&name=log.level&value=%3Cx HTTP/1.1\r\n" + auth + b"\r\n",
        "tok_update_bad": b"NGET /update?name=no_such&value=1&token=@TOKEN@ HTTP/1.1\r\n\r\n",
        "tok_metrics": b"NGET /metrics?token=@TOKEN@ HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "tok_no_login": b"AGET /cmd?command=help&token=@TOKEN@ HTTP/1.1\r\n\r\n",
        "tok_page_vars": b"NGET /?title=%3Cscript%3E&token_value=%22%3E%3Cb%3E&token=@TOKEN@ HTTP/1.1\r\n\r\n",
        "tok_bad_host": b"NGET /log?token=@TOKEN@ HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "tok_404": b"NGET /x/%3Cscript%3E?token=@TOKEN@ HTTP/1.1\r\n\r\n",
        "login_ok": b"Llogin admin adminpw",
        "login_bad": b"Llogin admin a b c",
    }


def _nc_frame(kind, payload=b""):
    return bytes([kind]) + struct.pack("<I", len(payload)) + payload


def ncsrv_seeds():
    """A flag byte (1 no shell right, 2 the start fails, the rest the
    shell's exit status), the 10201 request text (user, a text not read,
    shell, working directory, pseudo-terminal, command) up to "\n", then
    the client's frames (16 input, 17 window size, 18 last command, 19
    heartbeat, any other byte the raw mode)."""
    resize = bytes([17]) + struct.pack("<III", 8, 80, 24)
    talk = (_nc_frame(16, b"echo hi\n") + resize + _nc_frame(16, b"") + bytes([19]) +
            _nc_frame(18, b"make"))

    def seed(flags, text, frames):
        return bytes([flags]) + text + b"\n" + frames

    return {
        "pipes": seed(3 << 2, b"\t\tsh\t\t0\t", talk),
        "pipes_cmd": seed(0, b"\t\t/bin/bash\t/tmp\t0\tls -l", _nc_frame(16, b"abc") + _nc_frame(18, b"")),
        "pty": seed(0, b"\t\tsh\t\t1\t", resize + talk),
        "raw": seed(255 << 2 & 0xfc, b"\t\tsh\t\t0\t", _nc_frame(16, b"x") + b"Araw bytes\n\x00\xff"),
        "raw_pty": seed(0, b"\t\tbash\t\t1\t", b"ls\n"),
        "denied": seed(1, b"\t\tsh\t\t0\t", talk),
        "fail_pipes": seed(2, b"\t\tsh\t\t0\t", talk),
        "fail_pty": seed(2, b"\t\tsh\t\t1\t", talk),
        "no_user": seed(0, b"nosuchuser_kx\t\tsh\t\t0\t", talk),
        "no_shell": seed(0, b"\t\tno_such_shell_kx\t\t0\tx", talk),
        "pwsh": seed(0, b"\t\tpwsh\t\t0\tGet-Item .", _nc_frame(16, b"a" * 5000)),
        "cut": seed(0, b"\t\tsh\t\t0\t", _nc_frame(16, b"whole") + bytes([16]) + struct.pack("<I", 100) + b"cut"),
        "too_big": seed(0, b"\t\tsh\t\t0\t", bytes([18]) + struct.pack("<I", 0xFFFFFFF0) + b"x"),
        "escaped": seed(0, b"\t\tsh\t\t0\techo\\ta\\nb", _nc_frame(16, b"\x03\x04")),
    }


def _tls_handshake(cli, srv, sni=None):
    """Both sides of a handshake in memory: the client's first flight and
    all it sent, the server's first flight and all it sent."""
    import ssl
    cin, cout, sin, sout = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    c = cli.wrap_bio(cin, cout, server_hostname=sni)
    s = srv.wrap_bio(sin, sout, server_side=True)
    flights = {"c": [], "s": []}
    for _ in range(10):
        for side, obj, out, peer in (("c", c, cout, sin), ("s", s, sout, cin)):
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            data = out.read()
            if data:
                flights[side].append(data)
                peer.write(data)
    return flights["c"][0], b"".join(flights["c"]), flights["s"][0], b"".join(flights["s"])


def tls_seeds():
    """'S' and what a client sends to the kxps listener, 'C', an option byte
    (1: the single suite aes_256_ecb) and what a server answers: both sides
    of handshakes between python's ssl module (the system's OpenSSL) and
    itself with a certificate made by openssl req, and a few bytes of other
    peers."""
    import ssl
    import tempfile
    tmp = tempfile.mkdtemp()
    key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-subj", "/CN=Cert/O=kexor/C=CN", "-days", "2"], check=True, capture_output=True)
    srv = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    srv.load_cert_chain(crt, key)

    def client(max_version=None, ciphers=None, alpn=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if max_version:
            ctx.maximum_version = max_version
        if ciphers:
            ctx.set_ciphers(ciphers)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    h13, all13, s13, sall13 = _tls_handshake(client(), srv)
    h12, all12, s12, sall12 = _tls_handshake(client(ssl.TLSVersion.TLSv1_2, "AES256-SHA"), srv)
    hsni, allsni, _, _ = _tls_handshake(client(ssl.TLSVersion.TLSv1_2, None, ["kxp", "http/1.1"]), srv,
                                        "kxsd.example")
    for f in os.listdir(tmp):
        os.unlink(os.path.join(tmp, f))
    os.rmdir(tmp)
    return {
        "s_hello13": b"S" + h13,
        "s_flow13": b"S" + all13,
        "s_hello12_aes256": b"S" + h12,
        "s_flow12_aes256": b"S" + all12,
        "s_hello12_sni_alpn": b"S" + hsni,
        "s_flow12_sni_alpn": b"S" + allsni,
        "s_two_hellos": b"S" + h13 + h13,
        "s_http": b"SGET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "s_empty": b"S",
        "c_flight13": b"C\x00" + s13,
        "c_all13": b"C\x00" + sall13,
        "c_flight12_aes256": b"C\x01" + s12,
        "c_all12_aes256": b"C\x01" + sall12,
        "c_alert": b"C\x00\x15\x03\x03\x00\x02\x02\x28",
        "c_empty": b"C\x00",
        "c_http": b"C\x00HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n",
    }


def dbgsh_seeds():
    """A door ('A' TCP with a login, 'N' TCP without, 'P' the named pipe),
    then what the client sends."""
    return {
        "login": b"Alogin admin adminpw\npwd\necho a b\n\ncall kill\nquit\n",
        "login_crlf_zero": b"Alogin admin adminpw\r\nhelp\x00run ls\x00",
        "login_bad": b"Alogin admin wrong\ncall kill\n",
        "login_none": b"Arun id\nlogin admin adminpw\n",
        "login_extra": b"Alogin admin adminpw x\nsource /etc/passwd\n",
        "login_cut": b"Alogin admin",
        "empty": b"A",
        "plain": b"Nhelp\nshow info\nset\nalias ll=echo\nll x\n\nexit\n",
        "plain_long": b"N" + b"echo " + b"x" * 9000 + b"\n",
        "plain_multi": b"Necho a;echo b\rc\nenv\nunalias ll\n",
        "pipe": b"Phelp\npwd\necho hi\nquit\n",
        "pipe_zero": b"Pecho a\x00call null\x00show dvar\x00",
        "pipe_empty": b"P",
    }


def smif_seeds():
    """Images made by the tools that write them (qemu-img for VMDK, VHD,
    VHDX and QCOW, ewfacquirestream for Expert Witness) and split raw files,
    each file packed as its length and its non-zero 512-byte runs, with a
    read list around the start and the end; and broken copies."""
    import random
    import shutil
    import tempfile
    rnd = random.Random(47)
    data = bytes(4096) + bytes(rnd.getrandbits(8) for _ in range(8192)) + b"smif sector\n" * 1024
    data += bytes(65536 - len(data))
    # offset, length; bit 31: back from 4096 past the end (size - 10, the end, past it)
    reads = [(0, 4096), (0x80000000 | 4106, 512), (0x80000000 | 4096, 100), (0x80000000, 512), (5000, 9000)]

    def pack(blob):
        runs, at = [], 0
        while at < len(blob):
            if not any(blob[at:at + 512]):
                at += 512
                continue
            start = at
            while at < len(blob) and at - start < 32768 and any(blob[at:at + 512]):
                at += 512
            runs.append(struct.pack("<IH", start, len(blob[start:at])) + blob[start:at])
        return struct.pack("<IH", len(blob), len(runs)) + b"".join(runs)

    def seed(fmt, files):
        head = bytes([fmt, len(reads), len(files) - 1])
        return head + b"".join(struct.pack("<IH", o, n) for o, n in reads) + b"".join(pack(f) for f in files)

    tmp = tempfile.mkdtemp()
    try:
        raw = os.path.join(tmp, "data.raw")
        with open(raw, "wb") as f:
            f.write(data)

        def qemu(fmt, name, *opts):
            d = tempfile.mkdtemp(dir=tmp)
            subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", fmt, *opts, raw,
                            os.path.join(d, name)], check=True)
            return d

        def read(d, name):
            path = os.path.join(d, name)
            if not os.path.exists(path):
                return b""
            with open(path, "rb") as f:
                return f.read()

        def ewf(*opts):
            d = tempfile.mkdtemp(dir=tmp)
            with open(raw, "rb") as f:
                subprocess.run(["ewfacquirestream", "-q", "-t", os.path.join(d, "img"), *opts], stdin=f,
                               check=True, stdout=subprocess.DEVNULL)
            return read(d, "img.E01")

        out = {}
        out["ewf-deflate"] = seed(0, [ewf("-c", "deflate:fast")])
        out["ewf-4k-sectors"] = seed(0, [ewf("-c", "none", "-P", "4096", "-b", "16")])
        out["ewf-broken"] = seed(0, [ewf("-c", "none")[:3000]])
        vmdk = {"vmdk-sparse": (), "vmdk-stream": ("-o", "subformat=streamOptimized"),
                "vmdk-flat": ("-o", "subformat=monolithicFlat"),
                "vmdk-split": ("-o", "subformat=twoGbMaxExtentSparse")}
        for name, opts in vmdk.items():
            d = qemu("vmdk", "img.vmdk", *opts)
            out[name] = seed(1, [read(d, "img.vmdk"), read(d, "img-flat.vmdk"), read(d, "img-s001.vmdk")])
        out["vhd-dynamic"] = seed(2, [read(qemu("vpc", "img.vhd"), "img.vhd")])
        fixed = read(qemu("vpc", "img.vhd", "-o", "subformat=fixed"), "img.vhd")
        out["vhd-fixed"] = seed(2, [fixed])
        out["vhd-broken"] = seed(2, [fixed[:-512] + bytes(8) + fixed[-504:]])
        out["vhdx-dynamic"] = seed(3, [read(qemu("vhdx", "img.vhdx"), "img.vhdx")])
        out["qcow2"] = seed(4, [read(qemu("qcow2", "img.qcow2"), "img.qcow2")])
        out["qcow2-compressed"] = seed(4, [read(qemu("qcow2", "img.qcow2", "-c"), "img.qcow2")])
        out["qcow1"] = seed(4, [read(qemu("qcow", "img.qcow2"), "img.qcow2")])
        tail = data + b"odd tail"
        out["smraw-three"] = seed(5, [tail[:30000], tail[30000:50000], tail[50000:]])
        out["smraw-one"] = seed(5, [data[:12345]])
        return out
    finally:
        shutil.rmtree(tmp)


def kxpdisk_seeds():
    """A remote disk's server after the connect: an option byte (1 lz4, 2 a
    server before 1.6.4, 4 read-only), six (operation, place) pairs of the
    target, then the replies to the open, the file record and the
    operations, made by the tests' own writers."""
    def finfo(size, kind=2, sector=512):
        return _reply(("type", INT32, kind), ("len", INT64, size), ("offset", INT64, 0),
                      ("sector_bytes", INT32, sector), ("info", STRING, "disk"))

    def read(data, count=None):
        return _reply(("len", INT32, len(data) if count is None else count), ("flags", INT32, 0),
                      ("data", BINARY, data))

    def ops(*pairs):
        pairs = list(pairs) + [(3, 0)] * (6 - len(pairs))
        return b"".join(bytes(p) for p in pairs)

    at_start = _reply(("offset", INT64, 0))
    opened = _reply(("fd", INT64, 3)) + finfo(8192) + finfo(8192) + at_start
    block = bytes(range(256)) * 16
    text = (b"kxsd " * 820)[:4096]
    return {
        "file": bytes([0]) + ops((0, 0 | 1 << 3), (3, 0), (0, 3), (2, 1 << 3), (4, 0), (0, 2 | 2 << 3)) + opened +
                read(block) + finfo(8192) + read(b"") + _reply(("len", INT32, 4096)) + finfo(8192) + read(b""),
        "disk": bytes([0]) + ops((0, 1), (1, 0), (2, 1), (3, 0), (4, 0), (5, 0)) +
                _reply(("fd", INT64, 3)) + finfo(1 << 20, kind=5) + finfo(1 << 20, kind=5) + at_start + read(block[:512]) + _reply(("offset", INT64, 1024)) +
                read(block[:512]) + _reply(("offset", INT64, 512)) + _reply(("len", INT32, 512)) +
                finfo(1 << 20, kind=5) + finfo(1 << 20, kind=5) + _reply(("data", BINARY, b"1fff\0")),
        "lz4": bytes([1]) + ops((0, 1 << 3), (0, 5 | 3 << 3), (2, 0), (6, 0)) + opened +
               read(kxclient.pack("lz4", text), 4096) + read(kxclient.pack("lz4", bytes(70000)), 70000) +
               _reply(("len", INT32, 512)) +
               _reply(),
        "old-server": bytes([2]) + ops((0, 0), (2, 1), (3, 0)) + opened + _reply(("offset", INT64, 0)) +
                      read(block[:512]) + _reply(("offset", INT64, 512)) + _reply(("len", INT32, 512)) + finfo(4096),
        "lies": bytes([0]) + ops((0, 0), (0, 1 << 3), (2, 1 << 3), (2, 0), (0, 0), (4, 0)) + opened +
                read(block, 512) + read(block[:100], -5) + _reply(("len", INT32, 9000)) + _reply(("len", INT32, -1)) +
                read(block[:600]) + finfo(-1, sector=0),
        "refused": bytes([4]) + ops((0, 0), (2, 0), (3, 0), (4, 0)) + opened +
                   b"".join(_reply(errno=-102, text="File not found.") for _ in range(4)),
        "no-file": bytes([0]) + ops((0, 0)) + _reply(errno=-102, text="File not found."),
        "bad-record": bytes([0]) + ops((0, 0)) + _reply(("fd", INT64, 3)) + finfo(4096, sector=3) + _reply(),
        "cut": bytes([0]) + ops((0, 1 << 3), (0, 0)) + opened + read(block)[:2000],
        "jobs": bytes([0]) + ops((7, 1 << 3), (8, 0), (9, 63), (7, 0), (8, 2 | 2 << 3), (9, 7)) + opened +
                read(block) + _reply(("offset", INT64, 0)) + _reply(("data", BINARY, b"md5 0123,4567\n\0")) +
                read(block[:600], 512) + _reply(("offset", INT64, -1)) + _reply(("data", BINARY, b"x" * 64)),
        "lz4-stored": bytes([1]) + ops((7, 1 << 3), (7, 1 << 3), (8, 1)) + opened +
                      read(kxclient.pack("lz4", text), 4096) + read(kxclient.pack("lz4", text * 2), 4096) +
                      _reply(("offset", INT64, 512)),
        # Operations 10-15: a stored-form write, chained reads and writes,
        # a pattern write, a hash job's results and a byte count.
        "stored-write": bytes([1]) + ops((10, 1 << 3), (10, 0x40), (10, 0)) + opened + _reply(("len", INT32, 4096)) +
                        _reply(("len", INT32, 9999)) + _reply(errno=-28, text="No space left on device"),
        "chains": bytes([0]) + ops((11, 3 << 3), (12, 2 << 3), (11, 1 << 3), (11, 0), (12, 3 << 3)) + opened +
                  _reply(("data", BINARY, block[:1024])) + _reply(("data", BINARY, b"x" * 100)) +
                  _reply(("data", BINARY, b"ab")) + _reply(("data", BINARY, b"")) +
                  _reply(errno=-5, text="Input/output error"),
        "pattern": bytes([0]) + ops((13, 1 << 3), (13, 0), (13, 1 << 3)) + opened + _reply() +
                   _reply(("data", BINARY, b"4096\0")) + _reply() + _reply(("data", BINARY, b"99999\0")) + _reply() +
                   _reply(("data", BINARY, b"-1\0")),
        "hash-results": bytes([0]) + ops((14, 0 | 4 << 2), (14, 1 | 60), (15, 10), (15, 63)) + opened + _reply() +
                        _reply(("data", BINARY, bytes(range(16)))) + _reply(("data", BINARY, b"md5 0123\n\0")) +
                        _reply() + _reply(("data", BINARY, bytes(64))) + _reply(("data", BINARY, b"y" * 80)) +
                        _reply() + _reply(("data", BINARY, b"0:10 255:2\0")) + _reply() +
                        _reply(("data", BINARY, b"z" * 100)),
        "jobs-refused": bytes([0]) + ops((14, 0), (15, 0), (13, 0)) + opened +
                        b"".join(_reply(errno=-37, text="Operation not supported.") for _ in range(4)),
    }


def curlbody_seeds():
    """A hostile web server of the curl back end: four (place, length) read
    selectors of the target, then one reply per connection, separated by
    "@@next@@" lines: the head probe's, the range probe's where the head
    gives no length, then the reads'."""
    data = bytes(range(256)) * 32

    def reply(status, headers, body=b""):
        head = "HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % h for h in headers) + "Connection: close\r\n\r\n"
        return head.encode() + body

    def part(a, b, total=len(data), body=None):
        body = data[a:b + 1] if body is None else body
        return reply("206 Partial Content", [("Content-Range", "bytes %d-%d/%d" % (a, b, total)),
                                             ("Content-Length", len(body))], body)

    head = reply("200 OK", [("Content-Length", len(data)), ("Accept-Ranges", "bytes")])
    whole = reply("200 OK", [("Content-Length", 4096)], data[:4096])
    sep = b"@@next@@\n"
    return {
        "ranges": bytes([0, 1, 4, 1, 3, 0, 1, 0]) + sep.join([head, part(0, 4095), part(7680, 8191), part(512, 1023)]),
        "no-ranges": bytes([1, 0, 6, 3, 0, 2, 2, 2]) + sep.join([reply("200 OK", []), whole, whole, whole, whole, whole]),
        "lies": bytes([0, 1, 1, 0, 0, 0, 1, 0]) + sep.join([
            head, reply("206 Partial Content", [("Content-Range", "bytes 100-4195/8192"), ("Content-Length", 4096)],
                        data[:4096]),
            part(512, 1023, body=data[:2000]), reply("206 Partial Content", [("Content-Range", "bytes 0-511/8192"),
                                                                             ("Content-Length", 512)], data[:100]),
            reply("404 Not Found", [("Content-Length", 0)])]),
        "chunked": bytes([0, 0, 2, 2, 0, 0, 0, 0]) + sep.join([
            reply("200 OK", [("Transfer-Encoding", "chunked")]),
            reply("206 Partial Content", [("Content-Range", "bytes 0-0/4096"), ("Transfer-Encoding", "chunked")],
                  b"1\r\nA\r\n0\r\n\r\n"),
            reply("206 Partial Content", [("Content-Range", "bytes 0-511/4096"), ("Transfer-Encoding", "chunked")],
                  b"100\r\n" + data[:256] + b"\r\n100\r\n" + data[256:512] + b"\r\n0\r\n\r\n"),
            part(4095, 4095, total=4096)]),
        "redirect": bytes([0, 0, 0, 0, 0, 0, 0, 0]) + sep.join([
            reply("302 Found", [("Location", "/other.img"), ("Content-Length", 0)]), head, part(0, 511)]),
        "range-probe": bytes([4, 0, 0, 1, 0, 0, 0, 0]) + sep.join([
            reply("500 Internal Server Error", []), part(0, 0), part(7680, 8191), part(0, 4095)]),
        "tail": bytes([2, 2, 4, 1, 2, 0, 0, 0]) + sep.join([
            reply("200 OK", [("Content-Length", 4000)]), part(3584, 3999, total=4000),
            part(3584, 3999, total=4000, body=b"\xff" * 416), part(3584, 3999, total=4000, body=b"\xff" * 512)]),
        "empty": bytes(8),
    }


def ftpbody_seeds():
    """A hostile FTP server of the curl back end: four (place, length) read
    selectors of the target, then one stream per connection in the order
    the client makes them, separated by "@@next@@" lines: the open's
    control connection (login, SIZE, REST), then per read a control
    connection (login, EPSV or PASV, SIZE or REST, RETR) and its data
    connection. A line "@E" is an EPSV reply to the server's own port, "@e"
    one to a closed port, "@A" and "@a" the same as PASV replies."""
    data = bytes(range(256)) * 32
    sep = b"@@next@@\n"

    def ctrl(*lines):
        return b"".join(l.encode() + b"\r\n" for l in lines)

    login = ["220 kxsd test ftp", "331 user ok", "230 logged in", '257 "/" is cwd']

    def head(size="213 %d" % len(data), rest="350 Restarting at 0"):
        return ctrl(*login, "200 Type set to I", size, rest)

    def read(off, body, epsv=("@E",), rest=None, done="226 Transfer complete"):
        rest = rest or ["213 %d" % len(data)] + (["350 Restarting at %d" % off] if off else [])
        return ctrl(*login, *epsv, "200 Type set to I", *rest, "150 Opening data connection", done) + sep + body

    return {
        "size-rest": bytes([0, 1, 1, 0, 4, 0, 2, 0]) + sep.join([
            head(), read(0, data), read(512, data[512:]), read(7680, data[7680:]), read(7680, data[7680:])]),
        "pasv": bytes([0, 0, 3, 0, 0, 0, 0, 0]) + sep.join([head(), read(0, data[:600], epsv=("500 no EPSV", "@A"))]),
        "lying-size": bytes([2, 2, 4, 4, 0, 1, 0, 0]) + sep.join([
            head(size="213 100000"), read(99999, data[:10]), read(0, data * 2, rest=["213 3"])]),
        "long-body": bytes([1, 1, 0, 4, 0, 0, 0, 0]) + sep.join([
            head(size="213 600"), read(512, data, rest=["213 600", "350 Restarting at 512"]), read(0, data)]),
        "no-rest": bytes([1, 1, 0, 0, 0, 0, 0, 0]) + sep.join([
            head(rest="502 REST not implemented"), read(512, data, rest=["213 8192", "502 REST not implemented"])]),
        "closed-port": bytes([0, 0, 0, 0, 0, 0, 0, 0]) + sep.join([
            head(), ctrl(*login, "@e"), ctrl(*login, "500 no EPSV", "@a")]),
        "no-size": bytes([0, 0, 0, 0, 0, 0, 0, 0]) + sep.join([
            ctrl(*login, "200 Type I", "550 no SIZE", "350 ok"), read(0, data[:1], rest=["550 no SIZE"])]),
        "cut": bytes([0, 1, 0, 0, 0, 0, 0, 0]) + sep.join([head(), read(0, data[:100], done="426 aborted")]),
        "refused": bytes([0, 0, 0, 0, 0, 0, 0, 0]) + ctrl("421 go away"),
        "empty": bytes(8),
    }

def nbddev_seeds():
    """A hostile NBD server of the nbd back end: an option byte (1 read-only,
    2 the export "/disk"), six (operation, place) pairs of the target, then
    one stream per connection, separated by "@@next@@" lines, built with the
    scripted server's writers (tests/libnbd/nbd_peer.py)."""
    sys.path.insert(0, os.path.join(HERE, "..", "libnbd"))
    import nbd_peer as p  # noqa: E402

    def rep(opt, rtype, data=b""):
        return struct.pack(">QIII", p.REPLY_MAGIC, opt, rtype, len(data)) + data

    def simple(error, data=b"", handle=None):
        return struct.pack(">II", p.SIMPLE_MAGIC, error) + (handle or bytes(8)) + data

    def ops(*pairs):
        pairs = list(pairs) + [(7, 0)] * (6 - len(pairs))
        return b"".join(bytes(x) for x in pairs)

    greet = b"NBDMAGIC" + struct.pack(">QH", p.IHAVEOPT, 3)

    def go(size=8192, flags=p.FULL_FLAGS):
        return greet + rep(p.OPT_GO, p.REP_INFO, p.export_info(size=size, flags=flags)) + rep(p.OPT_GO, p.REP_ACK)

    block = bytes(range(256)) * 16
    sep = b"@@next@@\n"
    return {
        "requests": bytes([0]) + ops((0, 1 << 3), (2, 0), (4, 0), (6, 0), (1, 0), (3, 0)) + go() +
                    simple(0, block) + simple(0) + simple(0) + simple(0, block[:512]) + simple(0),
        "odd-size": bytes([0]) + ops((0, 2), (1, 2 | 0x40 | 4 << 3), (3, 2 | 0x80 | 4 << 3), (3, 2 | 4 << 3),
                                     (0, 3), (5, 0x40)) + go(size=1000) +
                    simple(0, block[:488]) + simple(0, block[:488]) + simple(0),
        "errors": bytes([0]) + ops((0, 0), (2, 0), (4, 0), (0, 1 << 3)) + go() + simple(5) + simple(28) + simple(5) +
                  simple(0, block[:100]),
        "readonly": bytes([1 | 2]) + ops((2, 0), (0, 0), (4, 0)) + go(flags=p.HAS_FLAGS | 2) + simple(0, block[:512]),
        "retry-name": bytes([2]) + ops((0, 0)) + sep.join([
            greet + rep(p.OPT_GO, p.REP_ERR_UNKNOWN, b"no /disk"), go() + simple(0, block[:512])]),
        "oldstyle": bytes([0]) + ops((0, 0), (2, 1), (4, 0)) + b"NBDMAGIC" +
                    struct.pack(">QQI", p.OLDSTYLE, 1 << 20, 3) + bytes(124) + simple(0, block[:512]) + simple(0),
        "lies": bytes([0]) + ops((0, 0), (0, 1 << 3), (0, 3 << 3)) + go(size=(1 << 63) + 5) +
                simple(0, block[:100]) + simple(0, block, handle=b"\xff" * 8) + struct.pack(">I", 0x668e33ef) + bytes(20),
        "empty-export": bytes([0]) + ops((0, 0), (1, 0), (3, 0x80)) + go(size=0) + simple(0, block[:512]) * 3,
        "empty": bytes(13),
    }


def proxyconf_seeds():
    """Proxy settings: a mode byte (0 a proxy URL, 1 a proxy file whose
    entry's name is the first line, 2 the http_proxy variable), then the
    text."""
    entry = ("[p1]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=alice\npwd=%s\n" %
             b"secret".hex())
    return {
        "url-http": b"\x00http://user:pw@proxy.example:3128",
        "url-socks4": b"\x00socks4://127.0.0.1:1080",
        "url-socks5-v6": b"\x00socks5://[2001:db8::1]:1080",
        "url-no-port": b"\x00socks5://10.0.0.1",
        "url-https": b"\x00https://proxy.example:443",
        "url-big-port": b"\x00http://proxy.example:65536",
        "url-escaped": b"\x00http://us%40er:p%3Aw@proxy.example:8080",
        "file": b"\x01p1\n" + entry.encode(),
        "file-no-section": b"\x01p2\n" + entry.encode(),
        "file-odd-pwd": b"\x01p1\n[p1]\nproto=http\nip=h\nport=80\npwd=abc\n",
        "file-port-text": b"\x01p1\n[p1]\nproto=http\nip=h\nport=80abc\n",
        "file-port-range": b"\x01p1\n[p1]\nproto=socks4\nip=h\nport=70000\n",
        "file-pwd-nul": b"\x01p1\n[p1]\nproto=http\nip=h\nport=80\nuser=u\npwd=610062\n",
        "file-bad-proto": b"\x01p1\n[p1]\nproto=HTTP\nip=h\nport=80\n",
        "env": b"\x02http://127.0.0.1:8080/",
        "env-bad": b"\x02not a url",
        "env-empty": b"\x02",
    }


def updatechk_seeds():
    """A hostile web server of the update check and the one-shot fetch: a
    mode byte (0 the check, 1 the version read with the buffer size that
    bits 2-3 pick, 2 the fetch into a file), then one reply per
    connection, separated by "@@next@@" lines."""
    def reply(body, status="200 OK", headers=None, length=None):
        body = body.encode() if isinstance(body, str) else body
        head = "HTTP/1.1 %s\r\n" % status
        head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
        head += "".join("%s: %s\r\n" % h for h in (headers or []))
        return head.encode() + b"\r\n" + body

    newer = reply("[update]\nver=1.8.16.3\n")
    return {
        "newer": b"\x00" + newer,
        "same": b"\x00" + reply("[update]\nver=1.8.16.2\n"),
        "older-long": b"\x00" + reply("[update]\nver=0.9\ndesc=" + "x" * 5000 + "\n"),
        "no-ver": b"\x00" + reply("[other]\nver=9\n"),
        "not-found": b"\x00" + reply("gone", status="404 Not Found"),
        "redirect": b"\x00" + reply("", status="302 Found", headers=[("Location", "/other.ini")]) +
                    b"@@next@@\n" + newer,
        "lying-length": b"\x00" + reply("[update]\nver=2.0\n", length=100000),
        "short-length": b"\x00" + reply("[update]\nver=2.0\n", length=12),
        "ver-long": b"\x01" + reply("[update]\nver=" + "9." * 40 + "1\n"),
        "ver-size-1": bytes([1 | 1 << 2]) + newer,
        "ver-size-2": bytes([1 | 2 << 2]) + newer,
        "ver-size-9": bytes([1 | 3 << 2]) + reply("[update]\nver=1.8.16.3-beta\n"),
        "ver-empty": b"\x01" + reply("[update]\nver=\n"),
        "ver-binary": b"\x01" + reply(b"[update]\nver=\x00\xff\x01\n"),
        "fetch": b"\x02" + reply(bytes(range(256)) * 4),
        "fetch-too-big": b"\x02" + reply(bytes(5000)),
        "fetch-cut": b"\x02" + reply(bytes(1000), length=2000),
        "empty": b"\x00",
    }


def logline_seeds():
    # A user name, a zero byte, a path.
    return {
        "plain": b"alice\0/srv/share/a.txt",
        "admin": b"admin\0/etc/passwd",
        "probe": b":\0/",
        "forged-line": b"bob\n2026-01-01 00:00:00.000000 INFO  1 --- [main] pwd forged line\0/tmp/a\nb",
        "crlf": b"eve\r\n\0C:\\dir\\file\r\n",
        "title-clear": b"\x1b]0;owned\x07\x1b[2J\x1b[31mred\0/tmp/\x1b[1;1H",
        "c1-csi": b"\xc2\x9b" b"2J\xc2\x85\0/p/\xc2\x9bm",
        "not-utf8": b"\xff\xfe\x9b\xc3(\xed\xa0\x80\0\xf4\x90\x80\x80/x",
        "utf8": "caf\u00e9 \u20ac \U0001f600\0/d\u00e9j\u00e0/\u4e2d\u6587".encode(),
        "tabs-del": b"a\tb\x7f\x01\x1f\0\x00",
        "no-path": b"\x1b[2Juser-only\n",
        "long": b"L" * 3000 + b"\n" + b"\x1b" * 1500 + b"\0" + b"/" + b"\x7f" * 3000,
        "empty": b"",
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
    "curl_hdr": curl_hdr_seeds,
    "part": part_seeds,
    "json": json_seeds,
    "jsonread": jsonread_seeds,
    "rules": rules_seeds,
    "rdir": rdir_seeds,
    "frame": frame_seeds,
    "ioctl": ioctl_seeds,
    "create": create_seeds,
    "paths": paths_seeds,
    "devices": devices_seeds,
    "shell": shell_seeds,
    "rsync": rsync_seeds,
    "cli_reply": cli_reply_seeds,
    "raid": raid_seeds,
    "kxz": kxz_seeds,
    "kxi": kxi_seeds,
    "nbd": nbd_seeds,
    "lineedit": lineedit_seeds,
    "cli_conf": cli_conf_seeds,
    "known": known_seeds,
    "httpd": httpd_seeds,
    "session": session_seeds,
    "ncsrv": ncsrv_seeds,
    "tls": tls_seeds,
    "dbgsh": dbgsh_seeds,
    "logline": logline_seeds,
    "smif": smif_seeds,
    "kxpdisk": kxpdisk_seeds,
    "curlbody": curlbody_seeds,
    "vdisk": vdisk_seeds,
    "ftpbody": ftpbody_seeds,
    "nbddev": nbddev_seeds,
    "proxyconf": proxyconf_seeds,
    "updatechk": updatechk_seeds,
}


def main():
    # Targets named on the command line, else all of them.
    for target, make in TARGETS.items():
        if len(sys.argv) > 1 and target not in sys.argv[1:]:
            continue
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make().items():
            if isinstance(data, str):
                data = data.encode()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
