"""What an image's tables make the daemon hold follows what the file holds
and what its user may hold. Sparse files whose headers name the largest
counts (a VDI's blocks, a kxz image's length in one-byte blocks, a qcow2
image's first-level table) cost the daemon nothing until they are read: a
VDI's map is held page by page as it is read, a kxz index entry by entry;
a header value past what an image needs is refused with -147 naming the
field. A kxz image's block buffers (the block unpacked last and its packed
record) are as large as the record and the block need, never as the
header's block length alone, and count as the tables do. What the tables
hold counts against the user: the tables of one
user's images hold at most 128 MiB together, an open past that is answered
-8, and a close gives its share back; root's opens are not counted. A
"file://" URL of a local file takes the back end the plain path takes (a
qcow2 file goes to qemu-nbd either way). Driven from a process of another
account (nobody) for a user with path rules; root's login is answered
afterwards. What the daemon holds is the allocator's own count
(TestServer.allocated). The daemon's own readers serve the VDI and qcow2
files where the server finds no qemu-nbd (-N: none beside it and none of
Debian's); with one, plain paths and their URLs of those formats go to it
alike."""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import kxzimg
from kxclient import BDEV, GET_CTX_ID, NAME_NO_FMT, RO
from kxpeer import Peer
from kxserver import HOST, NOBODY, TestServer, can_switch_user

NO_MEMORY = -8
BAD_HEAD = -147
MIB = 1 << 20
# Freed memory goes back at once, so the count is what the server holds.
ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
BUDGET = "the image tables of user [carol] hold at most 128 MiB together"


def sparse(path, size):
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.truncate(size)
    os.chmod(path, 0o644)
    return path


def kxz_image(path, block_len, interval, file_len, entries=0):
    """A kxz image of file_len logical bytes in blocks of block_len whose
    records (none written: a sparse file) would fill the file, and with
    entries index entries (zeros) in a trailer that ends it."""
    records = 64 + 12 * file_len
    trailer = records if entries else 0
    head = struct.pack("<4sHHIIIIQIIQ16s", b"KXZ0", 1, 0, 1, block_len, 512, 0, file_len, interval, 0, trailer,
                       os.urandom(16))
    with open(path, "wb") as f:
        f.write(head)
        if entries:
            word = struct.pack("<I", (8 * entries) | 1 << 31)
            f.seek(trailer)
            f.write(word)
            f.seek(trailer + 4 + 8 * entries)
            f.write(word)
        else:
            f.truncate(records)
    os.chmod(path, 0o644)
    return path


def kxz_one_block(path, block_len, zlen, packed=b""):
    """A kxz image of one block of block_len bytes whose record holds zlen
    packed bytes: packed, then zeros (a sparse file)."""
    head = struct.pack("<4sHHIIIIQIIQ16s", b"KXZ0", 1, 0, 1, block_len, 512, 0, block_len, 0x8000000, 0, 0,
                       os.urandom(16))
    word = struct.pack("<I", zlen)
    with open(path, "wb") as f:
        f.write(head + word + packed)
        f.seek(64 + ((zlen + 3) & ~3) + 4)
        f.write(word)
    os.chmod(path, 0o644)
    return path


def run_of_one_byte(block_len, tail):
    """LZ4 packed bytes of block_len bytes: "A" repeated (a match of it at
    offset 1, its length in bytes of 255) up to tail (literals)."""
    extra = block_len - 1 - len(tail) - 4 - 15
    return (b"\x1f" + b"A" + b"\x01\x00" + b"\xff" * (extra // 255) + bytes([extra % 255, len(tail) << 4]) +
            tail)


def with_marks(n, period):
    """n bytes of a random piece of period bytes repeated (they pack well),
    each MiB starting with its offset."""
    piece = os.urandom(period)
    data = bytearray(piece * (n // period + 1))[:n]
    for off in range(0, n, 1 << 20):
        data[off:off + 8] = struct.pack("<Q", off)
    return bytes(data)


def vdi_image(path, blocks, disk_size):
    """A VDI made by qemu-img with its header patched: blocks map entries
    (a sparse map) for a disk of disk_size bytes in blocks of 1 MiB."""
    subprocess.run(["qemu-img", "create", "-q", "-f", "vdi", path, "1M"], check=True)
    with open(path, "r+b") as f:
        f.seek(368)
        f.write(struct.pack("<Q", disk_size))
        f.seek(384)
        f.write(struct.pack("<I", blocks))
        f.truncate(1024 + 4 * blocks)
    os.chmod(path, 0o644)
    return path


def qcow2_image(path, l1_size):
    """A qcow2 made by qemu-img whose first-level table is said to hold
    l1_size entries (a sparse table) for a disk that needs them."""
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", path, "1M"], check=True)
    with open(path, "r+b") as f:
        f.seek(24)
        f.write(struct.pack(">Q", l1_size << 29))
        f.seek(36)
        f.write(struct.pack(">I", l1_size))
        f.truncate(0x30000 + 8 * l1_size)
    os.chmod(path, 0o644)
    return path


def library_image(kind, path, raw, value):
    """An image of the raw file made by the format's own tool, its header
    then naming value: "ewf" (ewfacquire, chunks of 64 sectors; value:
    (sectors per chunk, bytes per sector) in every media section, their
    checksums made again), "vmdk" and "stream" (qemu-img; value: the grain
    size in sectors), "vhd" (qemu-img, dynamic; value: the block size in
    bytes, the header's checksum made again). The path of the image."""
    if kind == "ewf":
        base = path[:-4]
        subprocess.run(["ewfacquire", "-u", "-q", "-b", "64", "-t", base, "-c", "fast", raw], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "r+b") as f:
            d = bytearray(f.read())
            at = 13
            while True:
                kind_of, following = d[at:at + 16].rstrip(b"\0"), struct.unpack_from("<Q", d, at + 16)[0]
                if kind_of in (b"volume", b"disk", b"data"):
                    struct.pack_into("<II", d, at + 76 + 8, *value)
                    struct.pack_into("<I", d, at + 76 + 1048, zlib.adler32(bytes(d[at + 76:at + 76 + 1048])))
                if kind_of == b"done" or following <= at:
                    break
                at = following
            f.seek(0)
            f.write(d)
    elif kind in ("vmdk", "stream"):
        sub = "streamOptimized" if kind == "stream" else "monolithicSparse"
        subprocess.run(["qemu-img", "convert", "-O", "vmdk", "-o", "subformat=" + sub, raw, path], check=True)
        with open(path, "r+b") as f:
            f.seek(20)
            f.write(struct.pack("<Q", value))
    else:
        subprocess.run(["qemu-img", "convert", "-O", "vpc", "-o", "subformat=dynamic", raw, path], check=True)
        with open(path, "r+b") as f:
            f.seek(512)
            h = bytearray(f.read(1024))
            struct.pack_into(">II", h, 32, value, 0)
            struct.pack_into(">I", h, 36, ~sum(h) & 0xFFFFFFFF)
            f.seek(512)
            f.write(h)
    os.chmod(path, 0o644)
    return path


class Tree:
    """The images in a tree the user is confined to (read rights only), and
    a server; own_readers: one that finds no qemu-nbd (-N), whose own
    readers serve every format."""

    own_readers = True

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_tables_"))
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        os.mkdir(self.data)
        self.users = {"carol": {"passwd": "pw", "path_allow_rule": self.data + "/"}}
        self.server = TestServer("-p", 1, *(("-N",) if self.own_readers else ()), users=self.users, env=ENV)
        self.addCleanup(self.close_server)

    def close_server(self):
        self.assertEqual(self.server.close(), 0)

    def path(self, name):
        return os.path.join(self.data, name)

    def session(self, peer, name):
        self.assertEqual(peer.open(name, HOST, self.server.port), "admitted")
        self.assertEqual(peer.login(name, "carol", "pw"), 0)

    def root_answered(self):
        with Peer() as root:
            self.assertEqual(root.open("r", HOST, self.server.port), "admitted")
            self.assertEqual(root.login("r", "admin", "adminpw"), 0)
            self.assertEqual(root.ioctl2("r", GET_CTX_ID, "", 32)[0], 0)

    def texts(self, image):
        """The plain path and its file:// URL."""
        return (image, "file://" + image)

    def open(self, peer, name, text):
        r = peer.handle(name, text, RO | BDEV | NAME_NO_FMT)
        self.assertNotEqual(r, "closed", "the daemon ended at the open of %s:\n%s" % (text, self.server.log()[-2000:]))
        return r



class ImageTables:
    """The daemon's own readers."""

    def test_sparse_headers_cost_what_is_read(self):
        # (image, offsets read): each count at its largest the file makes
        # room for, the map or index held only as far as it is read.
        big_vdi = vdi_image(self.path("big.vdi"), 1 << 28, 1 << 48)
        all_vdi = vdi_image(self.path("all.vdi"), 0xFFFFFFFF, 0xFFFFFFFF << 20)
        cases = [(big_vdi, [0, 1 << 47, (1 << 48) - 4096]),
                 (all_vdi, [0, 1 << 50, (0xFFFFFFFF << 20) - 4096]),
                 (kxz_image(self.path("len26.kxz"), 1, 1, 1 << 26), []),
                 (kxz_image(self.path("len30.kxz"), 1, 1, 1 << 30), [])]
        with Peer(NOBODY) as nobody:
            self.session(nobody, "s")
            for image, offsets in cases:
                for text in self.texts(image):
                    with self.subTest(text=text):
                        held0 = self.server.allocated()
                        errno, why, fd = self.open(nobody, "s", text)
                        self.assertEqual((errno, why), (0, ""))
                        reads = nobody.preads("s", fd, offsets, 4096)
                        self.assertEqual(reads, [[0, "", 4096]] * len(offsets))
                        grown = self.server.allocated() - held0
                        self.assertLess(grown, 8 * MIB, "%d KiB held by the open" % (grown // 1024))
                        self.assertEqual(nobody.close_fd("s", fd), [0, "Success."])
        self.root_answered()

    def test_header_values_no_image_needs_are_refused(self):
        # (image, what the message names)
        cases = [(vdi_image(self.path("blocks.vdi"), 1 << 28, 1 << 20), "blocks=268435456"),
                 (vdi_image(self.path("blocks32.vdi"), 0xFFFFFFFF, 1 << 20), "blocks=4294967295")]
        with Peer(NOBODY) as nobody:
            self.session(nobody, "s")
            for image, field in cases:
                for text in self.texts(image):
                    with self.subTest(text=text):
                        errno, why, _ = self.open(nobody, "s", text)
                        self.assertEqual(errno, BAD_HEAD, why)
                        self.assertIn(field, why)
        self.root_answered()

    def test_a_users_tables_are_bounded_and_given_back(self):
        # Trailers of 6 million entries (46 MiB while read) load 52 MiB of
        # index slots: one image opens, a second would take the user past
        # 128 MiB and is refused with -8 until the first is closed; one of
        # 13 million entries (100 MiB, 113 MiB of slots) is refused alone.
        # Root's opens are not counted.
        first = kxz_image(self.path("first.kxz"), 1, 1, 6000001, 6000000)
        second = kxz_image(self.path("second.kxz"), 1, 1, 6000001, 6000000)
        huge = kxz_image(self.path("huge.kxz"), 1, 1, 13107201, 13107200)
        with Peer(NOBODY) as nobody:
            self.session(nobody, "a")
            self.session(nobody, "b")
            errno, why, fd = self.open(nobody, "a", first)
            self.assertEqual((errno, why), (0, ""))
            errno, why, _ = self.open(nobody, "b", second)
            self.assertEqual(errno, NO_MEMORY, why)
            self.assertIn(BUDGET, why)
            self.assertEqual(nobody.close_fd("a", fd), [0, "Success."])
            errno, why, fd = self.open(nobody, "b", "file://" + second)
            self.assertEqual((errno, why), (0, ""))
            self.assertEqual(nobody.close_fd("b", fd), [0, "Success."])
            errno, why, _ = self.open(nobody, "a", huge)
            self.assertEqual(errno, NO_MEMORY, why)
            self.assertIn(BUDGET, why)
        # Root's opens read whole trailers (up to 100 MiB): slow under a
        # sanitizer, so the answer is waited for long.
        c = self.server.connect(timeout=300)
        self.addCleanup(c.close)
        self.assertEqual(c.login("carol", "pw").errno, 0)
        for image in (first, second, huge):
            r = c.open(image, RO | BDEV)
            self.assertEqual(r.errno, 0, r.fields)
        self.root_answered()

    def test_kxz_block_buffers_are_held_as_far_as_the_block_needs(self):
        # (image, its bytes, offsets read, what the user's reads answer):
        # blocks of 1 MiB and of 32 MiB are served, the daemon holding what
        # one block and its record take; the longest blocks this system
        # writes (128 MiB - 1) and one block of 1 GiB, the longest a header
        # may name (packed as a run of one byte), would take the user past
        # her budget: -8 naming it, the daemon holding a few MiB.
        # Root reads them all (not counted).
        gib = 1 << 30
        small = with_marks(8 * MIB + 12345, 4096)
        kxzimg.write(self.path("small.kxz"), small, MIB)
        mid = with_marks(64 * MIB + 5, 16384)
        kxzimg.write(self.path("mid.kxz"), mid, 32 * MIB)
        longest = with_marks(0x7FFFFFF + 3 * MIB, 16384)
        kxzimg.write(self.path("longest.kxz"), longest, 0x7FFFFFF)
        tail = b"tail!"
        packed = run_of_one_byte(gib, tail)
        one = kxz_one_block(self.path("gib.kxz"), gib, len(packed), packed)

        def one_bytes(o):
            a = min(4096, gib - len(tail) - o)
            return b"A" * a + tail[:4096 - a]

        cases = [(self.path("small.kxz"), lambda o: small[o:o + 4096], [0, 3 * MIB + 100, len(small) - 4096], 0,
                  4 * MIB),
                 (self.path("mid.kxz"), lambda o: mid[o:o + 4096], [0, 40 * MIB + 17, len(mid) - 4096], 0, 40 * MIB),
                 (self.path("longest.kxz"), lambda o: longest[o:o + 4096], [0, 0x7FFFFFF - 2048], NO_MEMORY, 8 * MIB),
                 (one, one_bytes, [0, gib - 4096], NO_MEMORY, 8 * MIB)]
        with Peer(NOBODY) as nobody, Peer() as root:
            self.session(nobody, "s")
            self.assertEqual(root.open("r", HOST, self.server.port), "admitted")
            self.assertEqual(root.login("r", "admin", "adminpw"), 0)
            for image, expect, offsets, errno, most in cases:
                want = [[0, "", 4096, hashlib.sha256(expect(o)).hexdigest()] for o in offsets]
                with self.subTest(image=image):
                    held0 = self.server.allocated()
                    r = self.open(nobody, "s", image)
                    self.assertEqual(r[:2], [0, ""])
                    reads = nobody.preads("s", r[2], offsets, 4096, True)
                    if errno:
                        self.assertEqual([x[0] for x in reads], [errno] * len(offsets), reads)
                        self.assertIn(BUDGET, self.server.log())
                    else:
                        self.assertEqual(reads, want)
                    grown = self.server.allocated() - held0
                    self.assertLess(grown, most, "%d KiB held by the reads" % (grown // 1024))
                    self.assertEqual(nobody.close_fd("s", r[2]), [0, "Success."])
                    r = root.handle("r", image, RO | BDEV | NAME_NO_FMT)
                    self.assertEqual(r[:2], [0, ""])
                    self.assertEqual(root.preads("r", r[2], offsets, 4096, True), want)
                    self.assertEqual(root.close_fd("r", r[2]), [0, "Success."])
        self.root_answered()

    def test_a_sparse_kxz_record_of_a_whole_block_costs_nothing(self):
        # A header naming blocks of 1 GiB and a record claiming the most
        # such a block packs to (1 GiB and 4 MiB), the file sparse: the
        # record's buffer would take the user past her budget (-8, naming
        # it) and the daemon holds a few MiB.
        gib = 1 << 30
        image = kxz_one_block(self.path("sparse.kxz"), gib, gib + gib // 255 + 16)
        with Peer(NOBODY) as nobody:
            self.session(nobody, "s")
            held0 = self.server.allocated()
            errno, why, fd = self.open(nobody, "s", image)
            self.assertEqual((errno, why), (0, ""))
            self.assertEqual([r[0] for r in nobody.preads("s", fd, [0, gib - 4096], 4096)], [NO_MEMORY] * 2)
            grown = self.server.allocated() - held0
            self.assertLess(grown, 8 * MIB, "%d KiB held by the reads" % (grown // 1024))
            self.assertIn(BUDGET, self.server.log())
            self.assertEqual(nobody.close_fd("s", fd), [0, "Success."])
        self.root_answered()

    def test_library_units_are_measured_from_the_header(self):
        # libewf, libvmdk and libvhdi keep 8 chunks, grains or blocks' sector
        # maps as they read, each as large as the header says: one past
        # what images need is refused with -147 naming it (a chunk of 256
        # MiB, grains of 4 and 32 MiB, a VHD block of 1 GiB), the daemon
        # holding nothing for it. The largest chunks ewfacquire makes of
        # 512-byte sectors (16 MiB) count 128 MiB: one open of such an
        # image takes the user's whole budget, a second is refused with -8
        # until it is closed.
        raw = self.path("raw.img")
        with open(raw, "wb") as f:
            f.write(os.urandom(4 * MIB) + bytes(4 * MIB))
        cases = [(library_image("ewf", self.path("chunk.E01"), raw, (65536, 4096)),
                  "sectors_per_chunk=65536, bytes_per_sector=4096"),
                 (library_image("vmdk", self.path("grain.vmdk"), raw, 8192), "grain_size=8192"),
                 (library_image("stream", self.path("stream.vmdk"), raw, 65536), "grain_size=65536"),
                 (library_image("vhd", self.path("block.vhd"), raw, 1 << 30), "block_size=1073741824")]
        big = self.path("big.E01")
        subprocess.run(["ewfacquire", "-u", "-q", "-b", "32768", "-t", big[:-4], "-c", "fast", raw], check=True,
                       stdout=subprocess.DEVNULL)
        os.chmod(big, 0o644)
        with Peer(NOBODY) as nobody:
            self.session(nobody, "a")
            self.session(nobody, "b")
            for image, field in cases:
                with self.subTest(image=image):
                    held0 = self.server.allocated()
                    errno, why, _ = self.open(nobody, "a", image)
                    self.assertEqual(errno, BAD_HEAD, why)
                    self.assertIn(field, why)
                    self.assertLess(self.server.allocated() - held0, 8 * MIB)
            errno, why, fd = self.open(nobody, "a", big)
            self.assertEqual((errno, why), (0, ""))
            self.assertEqual(nobody.preads("a", fd, [0, 5 * MIB], 4096), [[0, "", 4096]] * 2)
            errno, why, _ = self.open(nobody, "b", big)
            self.assertEqual(errno, NO_MEMORY, why)
            self.assertIn(BUDGET, why)
            self.assertEqual(nobody.close_fd("a", fd), [0, "Success."])
            errno, why, fd = self.open(nobody, "b", big)
            self.assertEqual((errno, why), (0, ""))
            self.assertEqual(nobody.close_fd("b", fd), [0, "Success."])
        self.root_answered()

    def test_qcow2_tables_are_measured_before_the_library_reads_them(self):
        # A first-level table of 2^24 entries (128 MiB that libqcow would
        # read whole) is refused; one of 2^22 (32 MiB, and 12 MiB that its
        # caches of 64 KiB clusters reach) opens twice, and a third open
        # would take the user past 128 MiB.
        l1 = qcow2_image(self.path("l1.qcow2"), 1 << 24)
        images = [qcow2_image(self.path("t%d.qcow2" % i), 1 << 22) for i in range(3)]
        with Peer(NOBODY) as nobody:
            self.session(nobody, "s")
            for text in self.texts(l1):
                with self.subTest(text=text):
                    held0 = self.server.allocated()
                    errno, why, _ = self.open(nobody, "s", text)
                    self.assertEqual(errno, BAD_HEAD, why)
                    self.assertIn("l1_size=16777216", why)
                    self.assertLess(self.server.allocated() - held0, 8 * MIB)
            fds = []
            for image in images[:2]:
                errno, why, fd = self.open(nobody, "s", image)
                self.assertEqual((errno, why), (0, ""))
                fds.append(fd)
            errno, why, _ = self.open(nobody, "s", "file://" + images[2])
            self.assertEqual(errno, NO_MEMORY, why)
            self.assertIn(BUDGET, why)
            self.assertEqual(nobody.close_fd("s", fds[0]), [0, "Success."])
            errno, why, fd = self.open(nobody, "s", images[2])
            self.assertEqual((errno, why), (0, ""))
        self.root_answered()


@unittest.skipUnless(can_switch_user() and shutil.which("qemu-img"), "needs root, setpriv and qemu-img")
class OwnReadersTest(Tree, ImageTables, unittest.TestCase):
    pass


@unittest.skipUnless(can_switch_user() and shutil.which("qemu-img") and shutil.which("qemu-nbd"),
                     "needs root, setpriv, qemu-img and qemu-nbd")
class QemuBesideTest(Tree, unittest.TestCase):
    own_readers = False

    def test_a_file_url_takes_the_back_end_of_its_path(self):
        # Headers past what qemu serves (a first-level table of 2^24
        # entries, 128 MiB that libqcow would read whole; a VDI of 2^32 - 1
        # blocks, a map of 16 GiB): qemu refuses them for the plain path and
        # the URL alike, and the daemon holds nothing for them.
        cases = [(qcow2_image(self.path("l1.qcow2"), 1 << 24), "L1 table"),
                 (vdi_image(self.path("all.vdi"), 0xFFFFFFFF, 0xFFFFFFFF << 20), "VDI image")]
        with Peer(NOBODY) as nobody:
            self.session(nobody, "s")
            for image, said in cases:
                answers = []
                for text in self.texts(image):
                    held0 = self.server.allocated()
                    errno, why, _ = self.open(nobody, "s", text)
                    self.assertNotEqual(errno, 0, text)
                    answers.append([errno, why])
                    grown = self.server.allocated() - held0
                    self.assertLess(grown, 8 * MIB, "%d KiB held by the open of %s" % (grown // 1024, text))
                self.assertEqual(answers[0], answers[1])
                self.assertIn(said, answers[0][1])
        self.root_answered()


if __name__ == "__main__":
    unittest.main()
