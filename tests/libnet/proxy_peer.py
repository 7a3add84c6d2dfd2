#!/usr/bin/python3
"""Scripted proxy peers for the net handle tests.

Listens on 127.0.0.1 with a port the system chooses, prints "port N", and
serves one connection: every request it reads is printed as a line
"req HEX", it answers as the mode says, then echoes whatever follows until
the client closes. Modes (numbers in decimal):

  http REPLY_HEX             reads up to the blank line, sends the reply bytes
  socks5 METHOD REP ATYP AUTH
                             greeting -> 05 METHOD; with METHOD 2 the
                             username/password request -> 01 AUTH; the
                             connect request -> 05 REP 00 ATYP and a bound
                             address of that type (type 3: "localhost")
  socks4 CD                  request with user (and host for 0.0.0.x) ->
                             00 CD and 6 zero bytes
"""
import socket
import sys


def recv_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_until(c, end):
    data = b""
    while not data.endswith(end):
        data += recv_exact(c, 1)
    return data


def report(data):
    print("req " + data.hex(), flush=True)


def bound_address(atyp):
    if atyp == 1:
        return bytes([127, 0, 0, 1, 0x1F, 0x90])
    if atyp == 3:
        return bytes([9]) + b"localhost" + bytes([0x1F, 0x90])
    if atyp == 4:
        return bytes(15) + bytes([1, 0x1F, 0x90])
    return bytes(6)


def serve_http(c, reply_hex):
    report(recv_until(c, b"\r\n\r\n"))
    c.sendall(bytes.fromhex(reply_hex))


def serve_socks5(c, method, rep, atyp, auth):
    head = recv_exact(c, 2)
    report(head + recv_exact(c, head[1]))
    c.sendall(bytes([5, method]))
    if method == 2:
        head = recv_exact(c, 2)
        user = recv_exact(c, head[1])
        plen = recv_exact(c, 1)
        report(head + user + plen + recv_exact(c, plen[0]))
        c.sendall(bytes([1, auth]))
        if auth != 0:
            return
    head = recv_exact(c, 4)
    if head[3] == 1:
        rest = recv_exact(c, 6)
    elif head[3] == 4:
        rest = recv_exact(c, 18)
    else:
        n = recv_exact(c, 1)
        rest = n + recv_exact(c, n[0] + 2)
    report(head + rest)
    c.sendall(bytes([5, rep, 0, atyp]) + bound_address(atyp))


def serve_socks4(c, cd):
    head = recv_exact(c, 8)
    req = head + recv_until(c, b"\0")
    if head[4:7] == bytes(3) and head[7] != 0:
        req += recv_until(c, b"\0")
    report(req)
    c.sendall(bytes([0, cd]) + bytes(6))


def echo(c):
    while True:
        data = c.recv(65536)
        if not data:
            return
        c.sendall(data)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("port %d" % srv.getsockname()[1], flush=True)
    c, _ = srv.accept()
    try:
        if mode == "http":
            serve_http(c, args[0])
        elif mode == "socks5":
            serve_socks5(c, *[int(a) for a in args])
        elif mode == "socks4":
            serve_socks4(c, int(args[0]))
        echo(c)
    except (EOFError, ConnectionError):
        pass
    c.close()


if __name__ == "__main__":
    main()
