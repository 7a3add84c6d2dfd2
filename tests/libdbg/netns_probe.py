"""Run inside a network namespace of the test's own (unshare -rn): gives the
loopback device a second address, 10.9.0.1, that is not a loopback address,
starts the daemon (KXSD, first argument) on every address, and speaks to it
from 10.9.0.1: without credentials the web console and the debug shell close
such a peer at once; with credentials the web console asks for Basic
authentication and the debug shell for a login line. Exit status 0 when
every check holds, 77 when the namespace cannot be set up, 1 otherwise
(the failed checks on standard output)."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

KXSD = sys.argv[1]
PEER = "10.9.0.1"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def setup():
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", PEER + "/32", "dev", "lo"]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            print("cannot set up the namespace: " + " ".join(cmd))
            sys.exit(77)


def connect(port):
    s = socket.socket()
    s.settimeout(10)
    s.bind((PEER, 0))
    s.connect((PEER, port))
    return s


def recv_all(s):
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (ConnectionResetError, socket.timeout):
        return out


def read_nul(s):
    out = b""
    while not out.endswith(b"\0"):
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk
    return out


def start(user, passwd):
    d = tempfile.mkdtemp(prefix="kxsd_ns_")
    conf = os.path.join(d, "kxsd.ini")
    with open(conf, "w") as f:
        f.write("[kxsd]\nkxp_server_port=16688\nkxp_server_addr=127.0.0.1\nkxps_server_port=0\n")
        f.write("user=%s\npasswd=%s\n" % (user, passwd))
        f.write("[debug]\nhttp_server_port=16680\nhttp_server_addr=0.0.0.0\n")
        f.write("shell_server_port=16681\nshell_server_addr=0.0.0.0\n")
    log = open(os.path.join(d, "out.log"), "wb")
    p = subprocess.Popen([KXSD, "-q", "-c", conf], stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, cwd=d)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", 16681), timeout=1).close()
            socket.create_connection(("127.0.0.1", 16680), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return p, d, log


def stop(p, d, log):
    p.stdin.write(b"exit\n")
    p.stdin.flush()
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    log.close()
    with open(os.path.join(d, "out.log"), errors="replace") as f:
        text = f.read()
    check("Sanitizer: " not in text, "sanitizer report:\n" + text)
    shutil.rmtree(d, True)
    return text


def without_credentials():
    p, d, log = start("", "")
    s = connect(16680)
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    check(recv_all(s) == b"", "web console answered a peer on another address without credentials")
    s.close()
    s = connect(16681)
    try:
        s.sendall(b"echo hi\0")
    except OSError:
        pass
    check(recv_all(s) == b"", "debug shell answered a peer on another address without credentials")
    s.close()
    text = stop(p, d, log)
    check("refused" in text, "the refusal was not logged")


def with_credentials():
    p, d, log = start("admin", "adminpw")
    s = connect(16680)
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    check(recv_all(s).startswith(b"HTTP/1.1 401 Please Authenticate"), "no 401 for a peer without login")
    s.close()
    s = connect(16680)
    s.sendall(b"GET / HTTP/1.1\r\nAuthorization: Basic YWRtaW46YWRtaW5wdw==\r\nHost: console.example\r\n\r\n")
    check(recv_all(s).startswith(b"HTTP/1.1 200 Output Follows"), "no page after Basic authentication")
    s.close()
    # The debug shell: nothing runs before the login line.
    s = connect(16681)
    s.sendall(b"echo before\0")
    check(read_nul(s) == b"login failed\0", "a command ran before the login")
    check(recv_all(s) == b"", "the connection stayed open after a failed login")
    s.close()
    s = connect(16681)
    s.sendall(b"login admin adminpw\0")
    check(read_nul(s) == b"login ok\0", "the login line was refused")
    s.sendall(b"echo after\0")
    check(read_nul(s) == b"after\r\n\0", "no command after the login")
    s.close()
    stop(p, d, log)


setup()
without_credentials()
with_credentials()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
