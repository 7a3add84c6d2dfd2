"""A TCP relay in front of a kxp server that breaks the first connection at a
chosen byte of a chosen exchange, for the client's recovery tests.

    cut_relay.py <server port> <c2s|s2c> <command code> <bytes> [once]

Prints "port=<n>" once listening on 127.0.0.1 and relays every connection to
the server. On the first connection, at the first request of the command
code:
  c2s  only <bytes> bytes of that request frame reach the server;
  s2c  the request reaches the server, only <bytes> bytes of its reply
       reach the client (one byte less than the whole reply at most);
then both sides are closed and "cut" is printed. With "once", connections
after the first are closed at once. Runs until its standard input closes.
"""

import socket
import struct
import sys
import threading


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        piece = sock.recv(n - len(out))
        if not piece:
            return None
        out += piece
    return out


def frames(sock):
    """The frames of a kxp stream as bytes, until it ends."""
    while True:
        head = read_exact(sock, 8)
        if head is None:
            return
        (word,) = struct.unpack(">I", head[4:8])
        body = read_exact(sock, (((word & 0xFFFFFF) + 3) & ~3) - 4)
        if body is None:
            return
        yield head + body


def kill(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


class Relay:
    def __init__(self, port, direction, code, cut, once):
        self.port, self.direction, self.code, self.cut, self.once = port, direction, code, cut, once
        self.first = True
        self.lock = threading.Lock()

    def serve(self, client):
        with self.lock:
            first, self.first = self.first, False
        if not first and self.once:
            kill(client)
            return
        server = socket.create_connection(("127.0.0.1", self.port))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        armed = threading.Event()
        done = threading.Event()

        def up():
            try:
                for f in frames(client):
                    if first and not done.is_set() and f[3] == self.code:
                        if self.direction == "c2s":
                            server.sendall(f[:self.cut])
                            done.set()
                            print("cut", flush=True)
                            kill(client, server)
                            return
                        armed.set()
                    server.sendall(f)
            except OSError:
                pass
            kill(client, server)

        def down():
            try:
                for f in frames(server):
                    if armed.is_set() and not done.is_set():
                        client.sendall(f[:min(self.cut, len(f) - 1)])
                        done.set()
                        print("cut", flush=True)
                        kill(client, server)
                        return
                    client.sendall(f)
            except OSError:
                pass
            kill(client, server)

        threading.Thread(target=up, daemon=True).start()
        threading.Thread(target=down, daemon=True).start()


def main():
    port, direction, code, cut = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    relay = Relay(port, direction, code, cut, sys.argv[5:] == ["once"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port=%d" % listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            relay.serve(conn)

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
