#!/usr/bin/python3
"""A small HTTP server of canned replies for the HTTP fetch tests.

Listens on 127.0.0.1 with a port the system chooses, prints "port N", and
answers each connection by the path of its request line (which it prints
as "req LINE"):

  /404      HTTP/1.1 404 Not Found
  /http10   HTTP/1.0 200 OK with a length and body
  /nolen    200 without Content-Length, then closes
  /lower    "content-length: 5" and five bytes
  /nospace  "Content-Length:5" and five bytes
  /short    Content-Length 100, 90 bytes, then closes
  /silent   Content-Length 100, 90 bytes, then keeps the connection open
  /huge     Content-Length 99999999999
  /neg      Content-Length -5
  /nan      Content-Length 12abc
  /endless  header lines without end
"""
import socketserver
import sys
import time

OK = b"HTTP/1.1 200 OK\r\n"


def reply(path):
    if path == "/404":
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", False
    if path == "/http10":
        return b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", False
    if path == "/nolen":
        return OK + b"Server: x\r\n\r\nbody", False
    if path == "/lower":
        return OK + b"content-length: 5\r\n\r\nhello", False
    if path == "/nospace":
        return OK + b"Content-Length:5\r\n\r\nhello", False
    if path in ("/short", "/silent"):
        return OK + b"Content-Length: 100\r\n\r\n" + b"x" * 90, path == "/silent"
    if path == "/huge":
        return OK + b"Content-Length: 99999999999\r\n\r\n" + b"x" * 10, False
    if path == "/neg":
        return OK + b"Content-Length: -5\r\n\r\n", False
    if path == "/nan":
        return OK + b"Content-Length: 12abc\r\n\r\n", False
    return b"HTTP/1.1 500 Unknown\r\n\r\n", False


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        print("req " + line, flush=True)
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        path = line.split(" ")[1] if line.count(" ") >= 2 else ""
        try:
            if path == "/endless":
                self.wfile.write(OK)
                while True:
                    self.wfile.write(b"X-Filler: 0123456789\r\n")
                    self.wfile.flush()
                    time.sleep(0.001)
            data, hold = reply(path)
            self.wfile.write(data)
            self.wfile.flush()
            if hold:
                time.sleep(10)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    print("port %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
