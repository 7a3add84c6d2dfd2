"""A stand-in kxsd server for the C++ client's tests: it plays a server of
any version and platform, answers with heads, lengths and fields no real
server sends, and reports every request it received.

    kxstub.py '<json settings>'

Prints "port=<n>" once listening on 127.0.0.1, then one line per request
received: {"cmd": code, "f": {name: value}} (integers as numbers, strings
as text, binary as hex). It serves one connection after another until its
standard input closes. Each line it reads there is a new set of settings
for the connections that follow; it answers "settings <n>" (n counts the
sets from 1).

Settings (all optional):
  ver, plat, allow_shell    the info text ("1.8.16.2", "linux", 1)
  reply_version             version byte of reply frames (2)
  open_login                the probe user ":" is accepted (false)
  users                     {user: password} ({"alice": "pw"})
  file                      size of the one remote file (bytes i % 251)
  dir_text                  the listing text of every first readdir ("\\n"); a
                            list: the texts of the first readdirs in turn
  ioctl2_out                {"<sub-code>": text}: output of ioctl2 (with its NUL)
  ioctl2_hex                {"<sub-code>": hex}: output of ioctl2 (raw bytes)
  lsblk                     the block device report
  no_echo                   ioctl 10002 is refused as unsupported (false)
  pwritx_len                the "len" of every "pwritx" reply (the request's)
  sector_bytes              the "sector_bytes" of every "finfo" reply (512)
  raw                       [[code, hex frame], ...]: the next request of that
                            code is answered by those bytes instead
  silent                    [code, ...]: the next request of each code gets
                            no reply
  close_after               [code, ...]: the connection is closed after the
                            reply to the next request of each code
"""

import hashlib
import base64
import json
import socket
import sys
import threading

import kxblob
import kxclient
from kxblob import BINARY, INT32, INT64, STRING

UNSUPPORTED = kxclient.UNSUPPORTED
CHALLENGE = "ab" * 128
STAT_FIELDS = [("type", INT32, 2), ("attrib_mode", INT32, 0o100644), ("uid", INT32, 1), ("gid", INT32, 2),
               ("len", INT64, 4096), ("time_access", INT64, 100), ("time_write", INT64, 200),
               ("time_create", INT64, 300), ("time_access_ns", INT32, 1), ("time_write_ns", INT32, 2),
               ("time_create_ns", INT32, 3), ("st_nlink", INT64, 1), ("st_dev", INT64, 5), ("st_rdev", INT64, 0),
               ("st_ino", INT64, 77), ("st_blksize", INT64, 4096), ("st_blocks", INT64, 8)]


class Stub:
    def __init__(self, settings):
        self.lock = threading.Lock()
        self.configure(settings)

    def configure(self, settings):
        """Settings of the connections that follow (a connection takes them
        when it is accepted)."""
        with self.lock:
            self.s = settings
            self.users = settings.get("users", {"alice": "pw"})
            self.raw = [(c, bytes.fromhex(h)) for c, h in settings.get("raw", [])]
            self.silent = list(settings.get("silent", []))
            self.close_after = list(settings.get("close_after", []))
            size = settings.get("file", 0)
            self.data = bytearray(i % 251 for i in range(size))

    def report(self, code, fields):
        out = {}
        for name, t, v in fields:
            if t == STRING:
                out[name] = v.decode("utf-8", "surrogateescape")
            elif t in (INT32, INT64):
                out[name] = kxclient.signed32(v) if t == INT32 else (v - (1 << 64) if v >> 63 else v)
            else:
                out[name] = bytes(v).hex()
        with self.lock:
            sys.stdout.write(json.dumps({"cmd": code, "f": out}) + "\n")
            sys.stdout.flush()

    def reply(self, *fields, errno=0, errno_str=""):
        ver = self.s.get("reply_version", 2)
        body = kxblob.table([("errno", INT32, errno), ("errno_str", STRING, errno_str)] + list(fields))
        return b"KX" + bytes([ver, 0xFF]) + body

    def info(self):
        return ("ver=[%s]\nplat=[%s]\narch=[x86_64]\nlog_file=[/tmp/stub.log]\nallow_shell=[%d]\n" %
                (self.s.get("ver", "1.8.16.2"), self.s.get("plat", "linux"), self.s.get("allow_shell", 1)))

    def serve(self, conn):
        codec, pos, key, challenge_user, batches = "none", 0, None, None, []
        reader = conn.makefile("rb")
        while True:
            head = reader.read(8)
            if len(head) < 8:
                return
            rest = reader.read(kxclient.padded_len(head[4:8]) - 4)
            code = head[3]
            fields = kxblob.decode_body(head[4:] + rest)
            self.report(code, fields)
            f = {n: v for n, _, v in fields}
            if code in self.silent:
                self.silent.remove(code)
                continue
            raw = next((r for r in self.raw if r[0] == code), None)
            if raw:
                self.raw.remove(raw)
                conn.sendall(raw[1])
                out = None
            elif code == 2:
                return
            elif code == 1:
                user, pw = f["user"].decode(), f["passwd"].decode()
                want = self.users.get(user)
                sha = "{SHA}" + base64.b64encode(hashlib.sha1((want or "").encode()).digest()).decode()
                ok = (user == ":" and self.s.get("open_login")) or (want is not None and pw in (want, sha))
                out = self.reply(("os_type", INT32, 2), errno=0 if ok else 1,
                                 errno_str="" if ok else "Wrong user or password")
            elif code == 90:
                challenge_user = f["user"].decode()
                ok = challenge_user in self.users
                key = kxclient.login_key(challenge_user, self.users[challenge_user], CHALLENGE) if ok else None
                out = self.reply(("ver", INT32, f["ver"]), ("cert", STRING, CHALLENGE if ok else ""),
                                 errno=0 if ok else 1, errno_str="" if ok else "Wrong user or password")
            elif code == 91:
                ok = key is not None and f["lkey"].decode() == key
                out = self.reply(errno=0 if ok else 1, errno_str="" if ok else "Wrong user or password")
            elif code == 4:
                out = self.reply(("info", STRING, self.info()))
            elif code == 20:
                cmd, data = kxclient.signed32(f["cmd"]), bytes(f["data"])
                if cmd == 10001:
                    name = data.rstrip(b"\0").decode()
                    if name in kxclient.CODECS:
                        codec = name
                        out = self.reply()
                    else:
                        out = self.reply(errno=-37, errno_str="Not supported.")
                elif cmd == 10002 and self.s.get("no_echo"):
                    out = self.reply(errno=-37, errno_str=UNSUPPORTED)
                else:
                    out = self.reply()
            elif code == 8:
                cmd = str(kxclient.signed32(f["cmd"]))
                if cmd in self.s.get("ioctl2_hex", {}):
                    data = bytes.fromhex(self.s["ioctl2_hex"][cmd])
                else:
                    text = self.s.get("ioctl2_out", {}).get(cmd)
                    data = b"" if text is None else text.encode() + b"\0"
                out = self.reply(("data", BINARY, data))
            elif code in (10, 24, 25):
                out = self.reply(("fd", INT64, 7))
            elif code in (41, 45):
                batches = self.s.get("dir_text", "\n")
                batches = list(batches) if isinstance(batches, list) else [batches]
                out = self.reply(("fd", INT64, 9))
            elif code in (42, 44):
                text = (batches.pop(0) if batches else "\n").encode() + b"\0"
                out = self.reply(("len", INT32, len(text)), ("data", BINARY, kxclient.pack(codec, text)))
            elif code in (12, 29):
                if code == 29:
                    pos = f["offset"]
                piece = bytes(self.data[pos:pos + f["len"]])
                pos += len(piece)
                packed = kxclient.pack(codec, piece) if piece else b""
                out = self.reply(("len", INT32, len(piece)), ("flags", INT32, 0), ("data", BINARY, packed))
            elif code in (13, 30):
                if code == 30:
                    pos = f["offset"]
                piece = kxclient.unpack(codec, f["data"], f["len"])
                self.data[pos:pos + len(piece)] = piece
                pos += len(piece)
                out = self.reply(("len", INT32, len(piece)))
            elif code == 15:
                pos = f["offset"] if f["mode"] == 0 else pos + f["offset"] if f["mode"] == 1 else len(self.data)
                out = self.reply(("offset", INT64, pos))
            elif code == 19:
                out = self.reply(("type", INT32, 2), ("len", INT64, len(self.data)), ("offset", INT64, pos),
                                 ("sector_bytes", INT32, self.s.get("sector_bytes", 512)),
                                 ("info", STRING, "stub"))
            elif code == 50:
                out = self.reply(("len", INT32, self.s.get("pwritx_len", f["len"])))
            elif code == 3:
                out = self.reply(("lsblk", STRING, self.s.get("lsblk", "NAME SIZE\nsda 1G\n")))
            elif code == 5:
                out = self.reply(("flags", INT32, 7), ("name_len", INT32, 255), ("avail_bytes", INT64, 1 << 30),
                                 ("free_bytes", INT64, 2 << 30), ("total_bytes", INT64, 4 << 30),
                                 ("fs_name", STRING, "ext4"), ("vol_name", STRING, "vol"))
            elif code in (6, 7, 28):
                # The long status reply; servers before 1.5.3 send its
                # first 10 fields only, which a client of them reads.
                out = self.reply(*STAT_FIELDS)
            elif code in (9, 11, 14, 16, 23, 43, 22, 27):
                out = self.reply()
            else:
                out = self.reply(errno=-37, errno_str=UNSUPPORTED)
            if out is not None:
                conn.sendall(out)
            if code in self.close_after:
                self.close_after.remove(code)
                return


def main():
    stub = Stub(json.loads(sys.argv[1]) if len(sys.argv) > 1 else {})
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    sys.stdout.write("port=%d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                stub.serve(conn)
            except (OSError, kxblob.BlobError):
                pass
            finally:
                conn.close()

    threading.Thread(target=accept_loop, daemon=True).start()
    for n, line in enumerate(sys.stdin, 1):
        stub.configure(json.loads(line))
        with stub.lock:
            sys.stdout.write("settings %d\n" % n)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
