"""HTTP peer of the curl back end's tests: python's own file server (which
ignores Range) under /plain/, and beside it the replies a hostile or odd
server gives: a redirect whose own body has a length (/redirect/), a
partial reply that starts one byte late (/badrange/), Basic authentication
(/auth/, user "u", password "p") and a server that fails everything
(/fail/). Every request line is appended to the log file with its Range
header. With --tls CERT KEY it speaks https.

Prints the port it listens on (127.0.0.1, chosen by the system) and serves
until it is ended."""
import argparse
import base64
import http.server
import os
import re
import ssl
import sys
import threading


def make_handler(root, log_path):
    lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, *args):
            pass

        def note(self):
            with lock, open(log_path, "a") as f:
                f.write("%s %s range=%s\n" % (self.command, self.path, self.headers.get("Range", "-")))

        def strip(self, prefix):
            self.path = self.path[len(prefix):]

        def file_path(self, prefix):
            name = self.path[len(prefix):].split("?", 1)[0]
            return os.path.join(root, os.path.basename(name))

        def send_plain(self, code, body, head, extra=()):
            self.send_response(code)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)

        def bad_range(self, head):
            path = self.file_path("/badrange")
            data = open(path, "rb").read()
            m = re.match(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            if not m:
                return self.send_plain(200, data, head)
            first, last = int(m.group(1)) + 1, int(m.group(2)) + 1
            body = data[first:last + 1]
            self.send_plain(206, body, head,
                            [("Content-Range", "bytes %d-%d/%d" % (first, first + len(body) - 1, len(data)))])

        def route(self, head):
            self.note()
            p = self.path
            if p.startswith("/plain/"):
                self.strip("/plain")
            elif p.startswith("/redirect/"):
                return self.send_plain(302, b"moved", head, [("Location", "/plain/" + p[len("/redirect/"):])])
            elif p.startswith("/badrange/"):
                return self.bad_range(head)
            elif p.startswith("/auth/"):
                want = "Basic " + base64.b64encode(b"u:p").decode()
                if self.headers.get("Authorization") != want:
                    return self.send_plain(401, b"who", head, [("WWW-Authenticate", 'Basic realm="t"')])
                self.strip("/auth")
            else:
                return self.send_plain(500, b"no", head)
            return super().do_HEAD() if head else super().do_GET()

        def do_GET(self):
            self.route(False)

        def do_HEAD(self):
            self.route(True)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("log")
    ap.add_argument("--tls", nargs=2)
    a = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(a.root, a.log))
    server.daemon_threads = True
    # A client that has what it needs may end a transfer early.
    server.handle_error = lambda request, address: None
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
