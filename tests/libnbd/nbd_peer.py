#!/usr/bin/python3
"""An NBD server that sends what real servers do not, one scenario per port.

    nbd_peer.py LOGDIR SCENARIO...

Binds every scenario on a port of 127.0.0.1 the system chooses, prints
"SCENARIO PORT" for each and then "ready", and serves each connection in a
thread of its own until standard input closes. When a connection ends, every
byte the client sent on it is written to LOGDIR/SCENARIO.N.bin (N counts the
connections of the scenario from 1), first under a temporary name.

Written from the published NBD protocol (fixed newstyle, simple replies);
wire integers are big-endian. The export of the serving scenarios is a 1 MiB
memory disk whose byte i is (i * 7 + 3) & 0xff.
"""

import os
import socket
import struct
import sys
import threading

NBDMAGIC = b"NBDMAGIC"
IHAVEOPT = 0x49484156454F5054
OLDSTYLE = 0x00420281861253
REPLY_MAGIC = 0x0003E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_MAGIC = 0x67446698

OPT_ABORT, OPT_LIST, OPT_INFO, OPT_GO = 2, 3, 6, 7
REP_ACK, REP_SERVER, REP_INFO = 1, 2, 3
REP_ERR_UNSUP, REP_ERR_UNKNOWN = 0x80000001, 0x80000006
INFO_EXPORT, INFO_BLOCK_SIZE = 0, 3
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH, CMD_TRIM, CMD_WRITE_ZEROES = 0, 1, 2, 3, 4, 6

HAS_FLAGS, READ_ONLY, SEND_FLUSH, SEND_TRIM, SEND_WRITE_ZEROES = 0x1, 0x2, 0x4, 0x20, 0x40
SIZE = 1 << 20
FULL_FLAGS = HAS_FLAGS | SEND_FLUSH | SEND_TRIM | SEND_WRITE_ZEROES


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.got = bytearray()

    def recv(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        self.got += data
        return bytes(data)

    def send(self, data):
        self.sock.sendall(data)

    def option(self):
        """The next option: (option, data)."""
        magic, opt, length = struct.unpack(">QII", self.recv(16))
        if magic != IHAVEOPT:
            raise Closed()
        return opt, self.recv(length)

    def reply(self, opt, rtype, data=b""):
        self.send(struct.pack(">QIII", REPLY_MAGIC, opt, rtype, len(data)) + data)

    def simple(self, error, data=b""):
        self.send(struct.pack(">IIQ", SIMPLE_MAGIC, error, 0) + data)


def disk():
    return bytearray((i * 7 + 3) & 0xFF for i in range(SIZE))


def export_info(size=SIZE, flags=FULL_FLAGS):
    return struct.pack(">HQH", INFO_EXPORT, size, flags)


def greet(c):
    c.send(NBDMAGIC + struct.pack(">QH", IHAVEOPT, 3))
    c.recv(4)  # client flags


def go(c, replies):
    """Reads NBD_OPT_GO and sends the replies (type, data) in order."""
    opt, _ = c.option()
    for rtype, data in replies:
        c.reply(opt, rtype, data)


def serve(c, flags=FULL_FLAGS, read_error_from=None, write_error=0, bad_magic=False, short_data=False, flush_error=0,
          flush_errors=-1, hangup_after_write=False, chatter_after_write=False):
    """flush_error: the error value of the first flush_errors flushes (-1:
    of every flush); chatter_after_write: bytes no request asked for follow
    the first write's reply, in the same send."""
    data = disk()
    while True:
        magic, _cflags, ctype, _handle, off, length = struct.unpack(">IHHQQI", c.recv(28))
        if magic != REQUEST_MAGIC:
            return
        if ctype == CMD_DISC:
            return
        if ctype == CMD_READ:
            if bad_magic:
                c.send(struct.pack(">IIQ", 0x12345678, 0, 0))
                continue
            if read_error_from is not None and off >= read_error_from:
                c.simple(5)
                continue
            if off + length > SIZE:
                c.simple(22)
                continue
            if short_data:
                c.simple(0, bytes(data[off:off + length // 2]))
                return
            c.simple(0, bytes(data[off:off + length]))
        elif ctype == CMD_WRITE:
            payload = c.recv(length)
            if write_error:
                c.simple(write_error)
            elif flags & READ_ONLY:
                c.simple(1)
            else:
                data[off:off + length] = payload
                c.simple(0, b"chatter!" if chatter_after_write else b"")
                chatter_after_write = False
            if hangup_after_write:
                return
        elif ctype == CMD_FLUSH and flush_error and flush_errors != 0:
            flush_errors -= 1
            c.simple(flush_error)
        elif ctype in (CMD_FLUSH, CMD_TRIM, CMD_WRITE_ZEROES):
            if ctype == CMD_WRITE_ZEROES:
                data[off:off + length] = bytes(length)
            c.simple(0)
        else:
            c.simple(22)


def go_any_order(c):
    greet(c)
    go(c, [
        (REP_INFO, struct.pack(">HIII", INFO_BLOCK_SIZE, 1, 4096, 1 << 20)),
        (REP_INFO, struct.pack(">H", 0x77) + b"12345"),
        (0x55, b"abc"),
        (REP_INFO, b"\x00"),
        (REP_INFO, struct.pack(">HQ", INFO_EXPORT, 99)),  # too short: skipped
        (REP_INFO, export_info()),
        (REP_INFO, struct.pack(">HII", INFO_BLOCK_SIZE, 1, 2)),  # too short: skipped
        (REP_ACK, b""),
    ])
    serve(c)


def plain(flags, **kw):
    def run(c):
        greet(c)
        go(c, [(REP_INFO, export_info(flags=flags)), (REP_ACK, b"")])
        serve(c, flags=flags, **kw)
    return run


def small_blocks(c):
    greet(c)
    go(c, [(REP_INFO, export_info()), (REP_INFO, struct.pack(">HIII", INFO_BLOCK_SIZE, 1, 4096, 65536)),
           (REP_ACK, b"")])
    serve(c)


def err300(c):
    greet(c)
    go(c, [(REP_ERR_UNKNOWN, b"x" * 300)])
    c.recv(1)


def err_text(c):
    greet(c)
    go(c, [(REP_ERR_UNKNOWN, b"no such export")])
    c.recv(1)


def endless(c):
    greet(c)
    opt, _ = c.option()
    while True:
        c.reply(opt, REP_INFO, export_info())


def huge_reply(c):
    greet(c)
    opt, _ = c.option()
    c.send(struct.pack(">QIII", REPLY_MAGIC, opt, REP_INFO, 0xFFFFFFFF))
    c.recv(1)


def bad_greeting(c):
    c.send(b"NBDMAGIX" + struct.pack(">QH", IHAVEOPT, 3))
    c.recv(1)


def bad_server_magic(c):
    c.send(NBDMAGIC + struct.pack(">QH", 0x1122334455667788, 3))
    c.recv(1)


def bad_reply_magic(c):
    greet(c)
    opt, _ = c.option()
    c.send(struct.pack(">QIII", 0x0102030405060708, opt, REP_ACK, 0))
    c.recv(1)


def oldstyle(c):
    c.send(NBDMAGIC + struct.pack(">QQI", OLDSTYLE, SIZE, HAS_FLAGS | READ_ONLY) + bytes(124))
    serve(c, flags=HAS_FLAGS | READ_ONLY)


def name_reply(name):
    return struct.pack(">I", len(name)) + name


def hostile_list(c):
    greet(c)
    opt, data = c.option()
    if opt == OPT_LIST:
        c.reply(opt, REP_SERVER, name_reply(b"a") + b"description")
        c.reply(opt, REP_SERVER, struct.pack(">I", 0xFFFFFFFF) + b"abcd")  # a 4 GiB name in 8 bytes
        c.reply(opt, REP_SERVER, name_reply(b"n" * 5000))                  # over the protocol's limit
        c.reply(opt, REP_SERVER, b"\x00\x00")                              # shorter than a name length
        c.reply(opt, 0x42, b"??")
        c.reply(opt, REP_SERVER, name_reply(b"b"))
        c.reply(opt, REP_SERVER, name_reply(b"c"))
        c.reply(opt, REP_ACK)
    elif opt == OPT_INFO:
        (n,) = struct.unpack(">I", data[:4])
        name = data[4:4 + n]
        if name == b"a":
            c.reply(opt, REP_INFO, struct.pack(">HIII", INFO_BLOCK_SIZE, 1, 512, 65536))
            c.reply(opt, REP_INFO, export_info(size=4096, flags=HAS_FLAGS | READ_ONLY))
            c.reply(opt, REP_ACK)
        elif name == b"b":
            c.reply(opt, REP_ERR_UNKNOWN, b"gone")
        else:
            c.reply(opt, REP_INFO, export_info(size=123456, flags=HAS_FLAGS))
            c.reply(opt, REP_ACK)
    c.recv(1)


def endless_list(c):
    greet(c)
    opt, _ = c.option()
    while True:
        c.reply(opt, REP_SERVER, name_reply(b"e"))


def list_refused(c):
    greet(c)
    opt, _ = c.option()
    c.reply(opt, REP_ERR_UNSUP, b"listing is off")
    c.recv(1)


SCENARIOS = {
    "any_order": go_any_order,
    "wire": plain(FULL_FLAGS),
    "named": plain(FULL_FLAGS),
    "no_flush": plain(HAS_FLAGS),
    "no_flush_write": plain(HAS_FLAGS),
    "no_flush_hangup": plain(HAS_FLAGS, hangup_after_write=True),
    "no_flush_chatter": plain(HAS_FLAGS, chatter_after_write=True),
    "flush_error": plain(FULL_FLAGS, flush_error=5),
    "flush_error_once": plain(FULL_FLAGS, flush_error=5, flush_errors=1),
    "flush_full": plain(FULL_FLAGS, flush_error=28),
    "readonly": plain(HAS_FLAGS | READ_ONLY | SEND_FLUSH),
    "small_blocks": small_blocks,
    "read_error": plain(FULL_FLAGS, read_error_from=SIZE // 2),
    "write_error": plain(FULL_FLAGS, write_error=28),
    "overflow_error": plain(FULL_FLAGS, write_error=75),
    "unsupported_error": plain(FULL_FLAGS, write_error=95),
    "huge_error": plain(FULL_FLAGS, write_error=0xFFFFFFFF),
    "bad_data_magic": plain(FULL_FLAGS, bad_magic=True),
    "short_data": plain(FULL_FLAGS, short_data=True),
    "err300": err300,
    "err_text": err_text,
    "endless": endless,
    "huge_reply": huge_reply,
    "bad_greeting": bad_greeting,
    "bad_server_magic": bad_server_magic,
    "bad_reply_magic": bad_reply_magic,
    "oldstyle": oldstyle,
    "hostile_list": hostile_list,
    "endless_list": endless_list,
    "list_refused": list_refused,
}


def main():
    logdir = sys.argv[1]
    counts = {}
    lock = threading.Lock()

    def handle(name, sock):
        c = Conn(sock)
        try:
            SCENARIOS[name](c)
        except (Closed, OSError):
            pass
        finally:
            sock.close()
            with lock:
                counts[name] = counts.get(name, 0) + 1
                n = counts[name]
            path = os.path.join(logdir, "%s.%d.bin" % (name, n))
            with open(path + ".tmp", "wb") as f:
                f.write(c.got)
            os.rename(path + ".tmp", path)

    def accept_loop(name, listener):
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=handle, args=(name, sock), daemon=True).start()

    for name in sys.argv[2:]:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print(name, listener.getsockname()[1], flush=True)
        threading.Thread(target=accept_loop, args=(name, listener), daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
