"""The tests' own client of the kxp file RPC protocol (plain TCP, and TLS for
kxps), written from the frame, body and login layouts the protocol
documents, with the standard library and python3-lz4.

Frame: "K", "X", a version byte, a command code byte, then one blob
attribute (the body's root table) whose big-endian head word carries its
length L (bits 0-23, head word included); the attribute is padded with
zeros to P = L rounded up to 4, so a frame is 4 + P bytes. Replies begin
"K", "X", 2, 0xFF and carry "errno" (int32) and "errno_str" (string) first.

Bulk data travels packed by the session's codec: "none" (a copy) or "lz4"
(LZ4 block format, no size header of its own).

Logins: "init" with user and password; or "init2" (user, version) giving a
challenge of 256 lowercase hex characters, answered by "init3" with the
lowercase hex SHA-1 of a 5-character prefix, the user, the password and the
challenge, in this order. "init" carries the password itself: it belongs on
kxps or loopback only; the challenge login (login_challenge) sends no
password at all.

kxps: the server is checked before anything else is sent, as the daemon's
own kxps:// client checks one: by the SHA-256 fingerprint of its certificate
(cert_sha256, as `openssl x509 -noout -fingerprint -sha256` or the daemon
prints it), or against CA certificates (ca_file, PEM), the host connected
to being among the certificate's names. A connection that names neither is
refused before it is made.

Settings of ioctl2 11: "user" and "passwd" travel as Base64 of RC4 under
the session's challenge answer.
"""

import base64
import hashlib
import random
import socket
import ssl
import struct
import time

import lz4.block

import kxblob
from kxblob import BINARY, INT32, INT64, STRING

# Command codes by name.
CODES = {
    "init": 1, "exit": 2, "lsblk": 3, "info": 4, "statfs": 5, "stat": 6, "stat2": 7, "ioctl2": 8,
    "lsetxattr": 9, "open": 10, "close": 11, "read": 12, "write": 13, "fsync": 14, "seek": 15,
    "ftruncate": 16, "finfo": 19, "ioctl": 20, "fstat": 21, "futime": 22, "flock": 23, "wopen": 24,
    "open2": 25, "fstat2": 26, "futime2": 27, "lstat2": 28, "pread": 29, "pwrite": 30, "opendir": 41,
    "readdir": 42, "closedir": 43, "readdir2": 44, "opendir2": 45, "pwritx": 50, "init2": 90, "init3": 91,
}

# Request fields of the commands this client sends, in order, with their
# message types.
REQUESTS = {
    "init": [("user", STRING), ("passwd", STRING)],
    "exit": [],
    "info": [],
    "init2": [("user", STRING), ("ver", INT32)],
    "init3": [("lkey", STRING)],
    "ioctl2": [("fd", INT64), ("cmd", INT32), ("data", BINARY), ("olen", INT32)],
    "open": [("path", STRING), ("mode", INT64)],
    "open2": [("path", STRING), ("flag", INT32), ("mode", INT32)],
    "wopen": [("path", STRING), ("desire_access", INT32), ("share_mode", INT32), ("sec_attrib", STRING),
              ("creat_disp", INT32), ("flag_attrib", INT32), ("temp_handle", INT64)],
    "close": [("fd", INT64)],
    # Status and directory commands.
    "lsblk": [],
    "statfs": [("path", STRING)],
    "stat": [("path", STRING)],
    "stat2": [("path", STRING)],
    "lstat2": [("path", STRING)],
    "fstat": [("fd", INT64)],
    "fstat2": [("fd", INT64)],
    "finfo": [("fd", INT64)],
    "lsetxattr": [("path", STRING), ("name", STRING), ("flags", INT32), ("len", INT32), ("data", BINARY)],
    "opendir": [("path", STRING), ("pattern", STRING)],
    "opendir2": [("path", STRING), ("pattern", STRING), ("flag", INT32)],
    "readdir": [("fd", INT64), ("len", INT32)],
    "readdir2": [("fd", INT64), ("len", INT32)],
    "closedir": [("fd", INT64)],
}

# Requests that move data and control open handles, and "ioctl" (code 20):
# a sub-command number, its argument text in "data" (TAB-separated fields,
# NUL-ended) and "len", read only by sub-command 10010.
REQUESTS.update({
    "read": [("fd", INT64), ("len", INT32)],
    "pread": [("fd", INT64), ("len", INT32), ("offset", INT64)],
    "write": [("fd", INT64), ("flags", INT32), ("len", INT32), ("data", BINARY)],
    "pwrite": [("fd", INT64), ("flags", INT32), ("len", INT32), ("offset", INT64), ("data", BINARY)],
    "pwritx": [("fd", INT64), ("mode", INT32), ("len", INT32), ("offset", INT64)],
    "seek": [("fd", INT64), ("offset", INT64), ("mode", INT64)],
    "fsync": [("fd", INT64)],
    "ftruncate": [("fd", INT64), ("len", INT64)],
    "flock": [("fd", INT64), ("type", INT32), ("offset", INT64), ("len", INT64)],
    "futime": [("fd", INT64), ("time_access", INT64), ("time_write", INT64), ("time_create", INT64)],
    "futime2": [("fd", INT64), ("time_access", INT64), ("time_write", INT64), ("time_create", INT64),
                ("time_access_ns", INT32), ("time_write_ns", INT32), ("time_create_ns", INT32)],
    "ioctl": [("fd", INT64), ("cmd", INT32), ("len", INT32), ("data", BINARY)],
})

# ioctl sub-commands.
IOCTL_PACK, IOCTL_ECHO, IOCTL_GCONF, IOCTL_GETCWD = 10001, 10002, 10003, 10010
(IOCTL_CHDIR, IOCTL_TOUCH, IOCTL_MKDIR, IOCTL_RMDIR, IOCTL_REMOVE, IOCTL_RENAME) = range(10011, 10017)
(IOCTL_SET_ATTRIB, IOCTL_ACCESS, IOCTL_MKDIR2, IOCTL_MKNOD, IOCTL_MKFIFO, IOCTL_LINK, IOCTL_SYMLINK, IOCTL_CHMOD,
 IOCTL_LCHMOD, IOCTL_CHOWN, IOCTL_LCHOWN, IOCTL_UTIME, IOCTL_LUTIME) = range(10018, 10031)
IOCTL_TRUNCATE, IOCTL_RMDIR2, IOCTL_REMOVE2, IOCTL_SET_FILE_STAT, IOCTL_MKDIRS = 10035, 10036, 10037, 10038, 10042
# ioctl sub-commands that replay listing records: a set-stat text on a
# handle (10039), on its path after closing it (10043), and entries
# created from create-from-stat texts (10040, 10041 for name lists).
IOCTL_FSET_FILE_STAT, IOCTL_CREATE_FILE_STAT, IOCTL_CREATE_FILE_STAT_ZZ = 10039, 10040, 10041
IOCTL_FSET_FILE_STAT_CLOSE = 10043
(IOCTL_SET_READ_TIMEOUT, IOCTL_SET_NAME, IOCTL_FCHMOD, IOCTL_FCHOWN, IOCTL_FCLOSE_DEL,
 IOCTL_SET_WRITE_TIMEOUT) = range(10100, 10106)
IOCTL_UPDATE, IOCTL_SHELL, IOCTL_LINK_CTX_ITEM = 10200, 10201, 10202

# "flock" types and "seek" origins.
LOCK_SHARED, LOCK_EXCLUSIVE, LOCK_UNLOCK, LOCK_NOWAIT = 1, 2, 3, 0x10
SEEK_SET, SEEK_CUR, SEEK_END = 0, 1, 2
# "pwritx" mode of random bytes.
PATTERN_RANDOM = 256

# The open-flag word of "open".
RO, WO, RW, CREAT, APPEND, TRUNC = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
BDEV, NAME_ZZ_END, ARGS, NAME_NO_FMT = 0x8000, 0x80000, 0x100000, 0x200000
# The portable flags of "open2".
O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_APPEND, O_TRUNC, O_EXCL = 0, 1, 2, 0x4, 0x8, 0x10, 0x40
# Access words and dispositions of "wopen".
GENERIC_READ, GENERIC_WRITE = 0x80000000, 0x40000000
CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING = 1, 2, 3, 4, 5
DELETE_ON_CLOSE = 0x4000000

# ioctl2 sub-codes of the login settings.
CONF_GET, CONF_SET = 10, 11

# ioctl2 sub-codes of session control.
SET_DISPOSE, GET_CTX_ID, GET_LAST_CMD_IDX, ATTACH_CTX, ATTACH_CTX_REPLY, CTX_RUN_STATUS, CTX_REQ_STOP = range(101, 108)

# ioctl2 sub-codes of ids, path utilities, listing positions, shell commands
# and the session's jobs.
VAR_GET = 12
STATVFS, READLINK, LLSXATTR, LGETXATTR, LRMXATTR, LDIRENT, CDIR_MT, REALPATH_MT, UMASK, GET_CRC32 = range(10001, 10011)
SEEKDIR, TELLDIR = 10050, 10051
SMCTL, SHELL_CMD = 10100, 10101
QHASH_INIT, QHASH_CAL, QHASH_GET, BCOUNT_INIT, BCOUNT_CAL, PWRITEX_EXEC, PWRITEX_INIT, QHASH_MAX = range(10103, 10111)
QHASH_GET_PSTR, CHAIN_READ, CHAIN_WRITE = 10113, 10114, 10115
# ioctl2 listing jobs and multi-file jobs.
RDIR_OPEN, RDIR_CLOSE, RDIR_ENUM_DIR, RDIR_READ = range(10120, 10124)
MFILE_OPEN, MFILE_CLOSE, MFILE_GET_RET, MFILE_READ, MFILE_CREATE_DIR, MFILE_WRITE, MFILE_DEL = range(10130, 10137)
MFILE_DEL_DIR_FILES, MFILE_SYNC_INIT, MFILE_HARDLINK = 10138, 10140, 10141
RSYNC_INIT, RSYNC_EXIT, RSYNC_SIG_OPEN, RSYNC_SIG_CLOSE, RSYNC_SIG_READ = range(10150, 10155)
RSYNC_DELTA_OPEN, RSYNC_DELTA_CLOSE, RSYNC_DELTA_WRITE, RSYNC_DELTA_READ = range(10155, 10159)
RSYNC_PATCH_OPEN, RSYNC_PATCH_CLOSE, RSYNC_PATCH_WRITE = range(10159, 10162)
# Listing flags of a listing job, and the fields of its records.
RDIR_XATTR, RDIR_HASH, RDIR_TREE = 0x2, 0x10, 0x200
RECORD_FIELDS = ["name", "link", "type", "mode", "attrib", "size", "ctime", "mtime", "atime", "uid", "gid", "nlink",
                 "file_id", "ino", "dev", "xattr", "hash"]

# Hash algorithm bits, in the order of the result lines.
HASH_BITS = {"crc32c": 0x1000, "md5": 0x1, "sha1": 0x2, "sha256": 0x10, "sha512": 0x40, "sm3": 0x100,
             "xxh3": 0x400, "pmd5": 0x4, "psha1": 0x8, "psha256": 0x20, "psha512": 0x80, "psm3": 0x200,
             "pxxh3": 0x800}

# Listing flags of "opendir2".
DIR_ABS_LINK, DIR_SUBDIR, DIR_NO_DIR, DIR_DIR_ONLY, DIR_MOUNT = 0x2, 0x20, 0x100, 0x200, 0x10000

# Fields of the status reply (short form: the first eight), and the numbers
# of the listing rows (short: the first eight, long: all seventeen; the size
# comes after the times there), each row then ending with the name and the
# link target.
STAT_FIELDS = ["type", "attrib_mode", "uid", "gid", "len", "time_access", "time_write", "time_create",
               "time_access_ns", "time_write_ns", "time_create_ns", "st_nlink", "st_dev", "st_rdev", "st_ino",
               "st_blksize", "st_blocks"]
ROW_FIELDS = STAT_FIELDS[:4] + STAT_FIELDS[5:8] + ["len"] + STAT_FIELDS[8:]

UNSUPPORTED = "unsupported commands, please upgrade kxsd to the latest version"
LOGIN_PREFIX = "kxsd-"

REPLY_HEAD = b"KX\x02\xff"
MAX_RAW = kxblob.MAX_RAW


class ProtocolError(Exception):
    """A reply that does not follow the layout."""


class Closed(Exception):
    """The server closed the connection."""


class Refused(Exception):
    """A request the server refused: its "errno" and "errno_str"."""

    def __init__(self, command, reply):
        super().__init__("%s: errno %d %s" % (command, reply.errno, reply.errno_str))
        self.reply = reply


# ---- frames ------------------------------------------------------------------------


def body(command, **values):
    """The request body of a command from its typed field table."""
    return kxblob.table([(name, t, values[name]) for name, t in REQUESTS[command]])


def frame(code, body_bytes, version=1, magic=b"KX"):
    """A request frame; any code, version and magic bytes."""
    return bytes(magic) + bytes([version, code]) + body_bytes


def head_word(type_id, length, named=False):
    """A raw blob head word, for malformed frames."""
    return struct.pack(">I", (0x80000000 if named else 0) | (type_id << 24) | (length & MAX_RAW))


def padded_len(head):
    """P of a root head word: L rounded up to 4."""
    (word,) = struct.unpack(">I", head)
    return ((word & MAX_RAW) + 3) & ~3


def reply_frame(fields):
    return REPLY_HEAD + kxblob.table(fields)


def error_reply(code, text):
    """The error reply: "errno" and "errno_str" only."""
    return reply_frame([("errno", INT32, code), ("errno_str", STRING, text)])


def signed32(v):
    return v - (1 << 32) if v & 0x80000000 else v


# ---- codecs --------------------------------------------------------------------------

CODECS = {
    "none": (lambda data: bytes(data), lambda packed, size: bytes(packed)),
    "lz4": (
        lambda data: lz4.block.compress(bytes(data), mode="fast", acceleration=17, store_size=False),
        lambda packed, size: lz4.block.decompress(bytes(packed), uncompressed_size=size),
    ),
}


def pack(codec, data):
    return CODECS[codec][0](data)


def unpack(codec, packed, size):
    if size == 0 and not packed:
        return b""
    return CODECS[codec][1](packed, size)


# ---- logins --------------------------------------------------------------------------


def login_key(user, passwd, challenge, prefix=LOGIN_PREFIX):
    """The challenge answer: lowercase hex SHA-1 of prefix, user, password, challenge."""
    return hashlib.sha1((prefix + user + passwd + challenge).encode()).hexdigest()


def rc4(key, data):
    """RC4 of data under key (bytes, 1 to 256 of them). Written out here:
    the session key is 40 bytes, a length python3-cryptography refuses (its
    ARC4 is the reference for the lengths it takes, test_kxclient.py)."""
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) & 0xFF
        box[i], box[j] = box[j], box[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + box[i]) & 0xFF
        box[i], box[j] = box[j], box[i]
        out.append(byte ^ box[(box[i] + box[j]) & 0xFF])
    return bytes(out)


def encrypt_setting(text, key):
    """A secret setting of ioctl2 11: Base64 of RC4 under the session key."""
    return base64.b64encode(rc4(key.encode(), text.encode())).decode()


# ---- replies -------------------------------------------------------------------------


class Reply:
    """A decoded reply: its frame bytes and its fields in order."""

    def __init__(self, raw):
        self.raw = raw
        self.fields = kxblob.decode_body(raw[4:])

    def __getitem__(self, name):
        for n, t, v in self.fields:
            if n == name:
                if t == STRING:
                    return v.decode("utf-8", "surrogateescape")
                return signed32(v) if t == INT32 else v
        raise KeyError(name)

    def names(self):
        return [n for n, _, _ in self.fields]

    @property
    def errno(self):
        return self["errno"]

    @property
    def errno_str(self):
        return self["errno_str"]


# ---- connections ---------------------------------------------------------------------


def fingerprint_hex(text):
    """A SHA-256 fingerprint as 64 lowercase hex digits (colons, blanks and
    case free in text); ValueError for anything else."""
    digits = "".join(text.split()).replace(":", "").lower()
    if len(digits) != 64 or any(c not in "0123456789abcdef" for c in digits):
        raise ValueError("cert_sha256: %r is no SHA-256 fingerprint (64 hexadecimal digits)" % text)
    return digits


def cert_fingerprint(path):
    """The SHA-256 fingerprint of the first certificate of a PEM file, as
    openssl prints it ("AB:CD:...")."""
    with open(path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2))


def tls_wrap(sock, host, cert_sha256=None, ca_file=None):
    """The TLS side of a connection whose server has been checked: its
    certificate has the fingerprint cert_sha256, or chains to a certificate
    of ca_file and names host. ssl.SSLCertVerificationError when it is not
    that server; the socket is closed on any failure."""
    try:
        if ca_file:
            return ssl.create_default_context(cafile=ca_file).wrap_socket(sock, server_hostname=host)
        # The chain of a self-signed certificate proves nothing: the pin
        # alone decides, before anything of the protocol is sent.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
        got = hashlib.sha256(sock.getpeercert(binary_form=True) or b"").hexdigest()
        if got != fingerprint_hex(cert_sha256):
            raise ssl.SSLCertVerificationError("kxps server %s: its certificate's sha256 fingerprint is %s, not %s"
                                               % (host, got, fingerprint_hex(cert_sha256)))
        return sock
    except BaseException:
        sock.close()
        raise


class Connection:
    """One connection to a server. timeout bounds every read of a reply;
    source is the local address to connect from (another loopback address,
    say), None for the system's choice. With tls (kxps) the server must show
    the certificate cert_sha256 names, or one that ca_file vouches for
    (tls_wrap)."""

    def __init__(self, host, port, tls=False, timeout=10.0, source=None, cert_sha256=None, ca_file=None):
        if not tls and (cert_sha256 or ca_file):
            raise ValueError("cert_sha256 and ca_file check a kxps server: give tls=True")
        if tls and not ca_file:
            if not cert_sha256:
                raise ValueError("kxps: name the server's certificate, cert_sha256= its fingerprint or ca_file= a "
                                 "CA file, so that the connection reaches that server and no other")
            fingerprint_hex(cert_sha256)
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            self.sock = tls_wrap(self.sock, host, cert_sha256, ca_file)
        self.timeout = timeout
        self.key = ""
        self.codec = "none"

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, raw):
        try:
            self.sock.sendall(raw)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError) as e:
            raise Closed() from e

    def _read(self, n, timeout):
        out = bytearray()
        self.sock.settimeout(timeout)
        while len(out) < n:
            try:
                piece = self.sock.recv(n - len(out))
            except socket.timeout:
                if out:
                    raise ProtocolError("reply cut after %d bytes" % len(out))
                return None
            except (ConnectionResetError, ssl.SSLError):
                piece = b""
            if not piece:
                raise Closed()
            out += piece
        return bytes(out)

    def read_reply(self, timeout=None):
        """The next reply, or None when none came within the timeout."""
        timeout = self.timeout if timeout is None else timeout
        head = self._read(8, timeout)
        if head is None:
            return None
        if head[:4] != REPLY_HEAD:
            raise ProtocolError("reply head %s" % head[:4].hex())
        rest = self._read(padded_len(head[4:8]) - 4, timeout) or b""
        return Reply(head + rest)

    def closed_by_server(self, timeout=None):
        """True when the server closed the connection without sending
        anything (within the timeout); False when it stays open silent."""
        try:
            got = self._read(1, self.timeout if timeout is None else timeout)
        except Closed:
            return True
        if got is not None:
            raise ProtocolError("unexpected byte %r" % got)
        return False

    def request(self, command, timeout=None, version=1, **values):
        """Sends a command built from its field table and reads the reply."""
        self.send(frame(CODES[command], body(command, **values), version=version))
        return self.read_reply(timeout)

    def login(self, user, passwd):
        """The password login ("init"): the password travels as it is, so
        only over kxps or loopback; login_challenge sends none."""
        return self.request("init", user=user, passwd=passwd)

    def login_challenge(self, user, passwd, prefix=LOGIN_PREFIX, ver=1):
        """init2 then init3; the init3 reply (or the failed init2 reply). The
        answer stays as the session key (self.key)."""
        r = self.request("init2", user=user, ver=ver)
        if r.errno != 0:
            return r
        self.key = login_key(user, passwd, r["cert"], prefix)
        return self.request("init3", lkey=self.key)

    def conf_set(self, user=None, passwd=None, readonly=None, olen=0):
        """ioctl2 11 with the settings given, "user" and "passwd" encrypted
        under the session key, which only a challenge login
        (login_challenge) gives."""
        if (user is not None or passwd is not None) and not self.key:
            raise ValueError("conf_set: user and passwd travel encrypted with the key of a challenge login: "
                             "log in with login_challenge first")
        items = []
        if user is not None:
            items.append("user=" + encrypt_setting(user, self.key))
        if passwd is not None:
            items.append("passwd=" + encrypt_setting(passwd, self.key))
        if readonly is not None:
            items.append("readonly=%s" % readonly)
        return self.ioctl2(CONF_SET, "\n".join(items), olen=olen)

    def open(self, path, mode=RO, **kw):
        return self.request("open", path=path, mode=mode, **kw)

    def open2(self, path, flag=O_RDONLY, mode=0o644):
        return self.request("open2", path=path, flag=flag, mode=mode)

    def wopen(self, path, access=GENERIC_READ, disposition=OPEN_EXISTING, attrs=0, share=0):
        return self.request("wopen", path=path, desire_access=access, share_mode=share, sec_attrib="",
                            creat_disp=disposition, flag_attrib=attrs, temp_handle=0)

    def close_fd(self, fd):
        return self.request("close", fd=fd)

    # ---- status and directories

    def stat(self, path, command="stat"):
        return self.request(command, path=path)

    def fd_request(self, command, fd):
        return self.request(command, fd=fd)

    def statfs(self, path):
        return self.request("statfs", path=path)

    def lsblk(self):
        return self.request("lsblk")

    # ---- data and handle control (the codec chosen with set_codec)

    def ioctl(self, cmd, data=b"", fd=0, length=0, timeout=None):
        """ioctl with its argument text: a str travels with its NUL, bytes as they are."""
        if isinstance(data, str):
            data = data.encode() + b"\0"
        return self.request("ioctl", timeout=timeout, fd=fd, cmd=cmd, len=length, data=data)

    def set_codec(self, name):
        r = self.ioctl(IOCTL_PACK, name)
        if r.errno == 0:
            self.codec = name
        return r

    def read(self, fd, length, offset=None, timeout=None):
        """read (or pread with an offset): the reply and the unpacked bytes."""
        if offset is None:
            r = self.request("read", timeout=timeout, fd=fd, len=length)
        else:
            r = self.request("pread", timeout=timeout, fd=fd, len=length, offset=offset)
        if r is None:
            return None, None
        if "data" not in r.names():  # refused before the handler (no codec chosen yet)
            return r, None
        return r, unpack(self.codec, r["data"], r["len"])

    def write(self, fd, data, offset=None, flags=0, length=None, packed=None, timeout=None):
        """write (or pwrite with an offset) of data packed with the session's
        codec; length and packed replace the true values."""
        packed = pack(self.codec or "none", data) if packed is None else packed
        length = len(data) if length is None else length
        if offset is None:
            return self.request("write", timeout=timeout, fd=fd, flags=flags, len=length, data=packed)
        return self.request("pwrite", timeout=timeout, fd=fd, flags=flags, len=length, offset=offset, data=packed)

    def pwritx(self, fd, mode, length, offset):
        return self.request("pwritx", fd=fd, mode=mode, len=length, offset=offset)

    def seek(self, fd, offset, mode=SEEK_SET):
        return self.request("seek", fd=fd, offset=offset, mode=mode)

    def fsync(self, fd):
        return self.request("fsync", fd=fd)

    def ftruncate(self, fd, length):
        return self.request("ftruncate", fd=fd, len=length)

    def flock(self, fd, type_, offset=0, length=0, timeout=None):
        return self.request("flock", timeout=timeout, fd=fd, type=type_, offset=offset, len=length)

    def futime(self, fd, access, write, create=0, ns=None):
        """futime, or futime2 with ns = (access, write, create) nanoseconds."""
        if ns is None:
            return self.request("futime", fd=fd, time_access=access, time_write=write, time_create=create)
        return self.request("futime2", fd=fd, time_access=access, time_write=write, time_create=create,
                            time_access_ns=ns[0], time_write_ns=ns[1], time_create_ns=ns[2])

    def lsetxattr(self, path, name, value, flags=0, length=None):
        return self.request("lsetxattr", path=path, name=name, flags=flags,
                            len=len(value) if length is None else length, data=pack(self.codec, value))

    def opendir(self, path, pattern="", flag=None):
        if flag is None:
            return self.request("opendir", path=path, pattern=pattern)
        return self.request("opendir2", path=path, pattern=pattern, flag=flag)

    def readdir(self, fd, length, long_rows=False):
        """The reply and its unpacked text (bytes, NUL included); None for
        the text of a refusal that carries none (no codec chosen yet)."""
        r = self.request("readdir2" if long_rows else "readdir", fd=fd, len=length)
        if "data" not in r.names():
            return r, None
        return r, unpack(self.codec, r["data"], r["len"])

    def list_dir(self, fd, length=0x10000, long_rows=False):
        """Every row of a listing up to its end row; Refused with the
        server's errno and message when it refuses a step."""
        rows = []
        while True:
            r, text = self.readdir(fd, length, long_rows)
            if r.errno != 0 or text is None:
                raise Refused("readdir2" if long_rows else "readdir", r)
            got = parse_rows(text, long_rows)
            rows += [row for row in got if "end" not in row]
            if any("end" in row for row in got):
                return rows

    def closedir(self, fd):
        return self.request("closedir", fd=fd)

    def ioctl2(self, cmd, data=b"", fd=0, olen=0, timeout=None):
        if isinstance(data, str):
            data = data.encode() + b"\0"
        return self.request("ioctl2", timeout=timeout, fd=fd, cmd=cmd, data=data, olen=olen)


def parse_rows(text, long_rows):
    """Rows of a listing text (bytes, its NUL included): one dict per row of
    the numbers by STAT_FIELDS name, "name" and "link"; the end row (a lone
    newline) gives {"end": True}."""
    numbers = 17 if long_rows else 8
    assert text.endswith(b"\0"), text[-8:]
    rows = []
    for line in text[:-1].split(b"\n")[:-1]:
        if line == b"":
            rows.append({"end": True})
            continue
        fields = line.split(b"\t", numbers)
        row = dict(zip(ROW_FIELDS, (int(f) for f in fields[:numbers])))
        row["name"], _, row["link"] = fields[numbers].partition(b"\t")
        rows.append(row)
    return rows


def escape(data):
    """Backslash escapes of a name (bytes) as the listing texts carry them:
    TAB, LF, CR, backspace, form feed and every other control byte as three
    octal digits, a backslash doubled."""
    out = bytearray()
    for b in data:
        if b == 0x5C:
            out += b"\\\\"
        elif b < 0x20:
            out += b"\\%03o" % b
        else:
            out.append(b)
    return bytes(out)


_ESCAPES = {ord("0"): 0, ord("b"): 8, ord("t"): 9, ord("n"): 10, ord("f"): 12, ord("r"): 13, ord("a"): 7,
            ord("v"): 11, ord("e"): 27}


def unescape(text):
    """The bytes of an escaped text: the letters of escape_tab, octal digits
    (up to three), and a backslash before any other byte standing for it."""
    out, i = bytearray(), 0
    while i < len(text):
        b = text[i]
        i += 1
        if b != 0x5C or i == len(text):
            out.append(b)
            continue
        c = text[i]
        if 0x30 <= c <= 0x37:
            j = i
            while j < len(text) and j < i + 3 and 0x30 <= text[j] <= 0x37:
                j += 1
            out.append(int(text[i:j], 8) & 0xFF)
            i = j
            continue
        out.append(_ESCAPES.get(c, c) if c != 0x30 else 0)
        i += 1
    return bytes(out)


def parse_record(line):
    """One listing record (bytes without its LF): a dict of RECORD_FIELDS,
    texts unescaped, numbers read in their printed bases."""
    fields = line.split(b"\t")
    assert len(fields) == len(RECORD_FIELDS), line
    rec = dict(zip(RECORD_FIELDS, fields))
    for key in ("name", "link", "xattr"):
        rec[key] = unescape(rec[key])
    for key in ("type", "mode", "attrib", "ctime", "mtime", "atime", "file_id", "ino", "dev"):
        rec[key] = int(rec[key], 16)
    for key in ("size", "uid", "gid", "nlink"):
        rec[key] = int(rec[key])
    rec["hash"] = rec["hash"].decode()
    return rec


def chain_list(base, entries):
    """A chained-transfer list: the base offset, then per entry its offset
    (relative to the base) and length, and for a write list its bytes."""
    out = struct.pack("<Q", base)
    for entry in entries:
        off, length = entry[0], entry[1]
        out += struct.pack("<iI", off, length)
        if len(entry) > 2:
            out += entry[2]
    return out


def chain_results(data, with_bytes):
    """The output of a chained transfer: [(result, bytes)] for reads,
    [result] for writes."""
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack_from("<i", data, pos)
        pos += 4
        if with_bytes:
            out.append((n, data[pos:pos + max(n, 0)]))
            pos += max(n, 0)
        else:
            out.append(n)
    return out


def wait_until(fn, timeout, accept=bool, step=0.05):
    """Calls fn() until accept(value) holds or the timeout passed; the last value."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if accept(value) or time.monotonic() >= end:
            return value
        time.sleep(step)


def _port_free(port):
    """Whether port can be bound on every IPv4 address (the wildcard, which
    clashes with any socket on that port) and on ::1."""
    for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((addr, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno in (97, 99):  # no IPv6 here
                continue
            return False
    return True


def free_port():
    """A TCP port where nothing listens, for a server a test starts. It is
    taken below the kernel's ephemeral range, so that no outgoing connection
    of a test running beside this one can take it before the server binds
    (a port the kernel hands out for bind(0) can)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    if low > 11000:
        rnd = random.SystemRandom()
        for _ in range(200):
            port = rnd.randrange(10000, low)
            if _port_free(port):
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
