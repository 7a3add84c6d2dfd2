#!/usr/bin/python3
"""A relay between an NBD client and a real NBD server that can end a
process at an exact point of the client's requests.

    nbd_relay.py UPSTREAM_PORT ACTION [PID]

Listens on a port of 127.0.0.1 the system chooses, prints "port N" and
"ready", and relays each connection to the server on UPSTREAM_PORT of
127.0.0.1 until standard input closes. ACTION says what happens at the
first flush request of a connection:

- pass: nothing, the flush goes on;
- kill_at_flush: the process PID is killed (SIGKILL) before the flush
  reaches the server, which never sees it; the client's connection is then
  closed, as a server that dies closes it;
- kill_after_flush: the flush goes to the server, and PID is killed right
  after the server's answer was handed to the client.

It prints "flush" when a flush request arrives, and "killed" once it killed
PID. Imported, Relay serves the same with a hook of the caller's at every
point (see Relay).

Written from the published NBD protocol (fixed newstyle, one option
exchange ended by NBD_OPT_GO, then simple replies, one request at a time);
wire integers are big-endian.
"""

import os
import signal
import socket
import struct
import sys
import threading

OPT_MAGIC = 0x49484156454F5054
OPT_GO = 7
REP_ACK = 1
REP_FLAG_ERROR = 0x80000000
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH = 0, 1, 2, 3


class Closed(Exception):
    pass


class Stop(Exception):
    """A hook ended the connection."""


def recv(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Closed()
        data += chunk
    return bytes(data)


def handshake(client, server):
    """Relays the greeting and the option exchange up to the ACK of
    NBD_OPT_GO; False when the server refused the export."""
    greeting = recv(server, 18)
    client.sendall(greeting)
    if struct.unpack(">Q", greeting[8:16])[0] != OPT_MAGIC:
        raise Closed()  # oldstyle: not relayed
    server.sendall(recv(client, 4))  # client flags
    while True:
        header = recv(client, 16)
        magic, option, length = struct.unpack(">QII", header)
        if magic != OPT_MAGIC:
            raise Closed()
        server.sendall(header + recv(client, length))
        while True:
            reply = recv(server, 20)
            _magic, _option, rtype, rlen = struct.unpack(">QIII", reply)
            client.sendall(reply + recv(server, rlen))
            if rtype == REP_ACK or rtype & REP_FLAG_ERROR:
                break
        if option == OPT_GO:
            return rtype == REP_ACK


class Relay:
    """Relays connections to the server on upstream_port; hook(point, n)
    is called at "write" (after the n-th write's answer reached the client),
    "flush" (a flush request arrived, before the server has it), "flushed"
    (the server's answer to it reached the client) and "disc" (the
    client's disconnect was passed on), n counting those points of the
    connection from 1. A hook that returns "drop" ends the connection
    there: the request is not passed on and the client's connection
    closes."""

    def __init__(self, upstream_port, hook=None):
        self.upstream = upstream_port
        self.hook = hook or (lambda point, n: None)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _at(self, counts, point):
        counts[point] = counts.get(point, 0) + 1
        if self.hook(point, counts[point]) == "drop":
            raise Stop()

    def _serve(self, client):
        counts = {}
        try:
            server = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            client.close()
            return
        try:
            if not handshake(client, server):
                return
            while True:
                request = recv(client, 28)
                _magic, _flags, ctype, _handle, _off, length = struct.unpack(">IHHQQI", request)
                payload = recv(client, length) if ctype == CMD_WRITE else b""
                if ctype == CMD_FLUSH:
                    self._at(counts, "flush")
                server.sendall(request + payload)
                if ctype == CMD_DISC:
                    self._at(counts, "disc")
                    return
                reply = recv(server, 16)
                error = struct.unpack(">I", reply[4:8])[0]
                data = recv(server, length) if ctype == CMD_READ and error == 0 else b""
                client.sendall(reply + data)
                if ctype == CMD_WRITE:
                    self._at(counts, "write")
                elif ctype == CMD_FLUSH:
                    self._at(counts, "flushed")
        except (Closed, Stop, OSError):
            pass
        finally:
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def main():
    upstream, action = int(sys.argv[1]), sys.argv[2]
    pid = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    lock = threading.Lock()

    def say(text):
        with lock:
            print(text, flush=True)

    def hook(point, n):
        if point == "flush":
            say("flush")
        if n != 1 or (action, point) not in (("kill_at_flush", "flush"), ("kill_after_flush", "flushed")):
            return None
        os.kill(pid, signal.SIGKILL)
        say("killed")
        return "drop" if point == "flush" else None

    relay = Relay(upstream, hook)
    say("port %d" % relay.port)
    say("ready")
    sys.stdin.read()
    relay.close()


if __name__ == "__main__":
    main()
