#!/usr/bin/python3
"""How many password guesses at one user name the daemon answers in an
hour when they come from a spread of IPv4 addresses, each address below its
own lockout: the name's budget slows them (each waits before its check),
and the places before login bound how many wait at once.

The daemon runs in a network namespace of its own, the guessers in another
that owns 10.9.0.0/16 (every address of it can be a source); a veth pair
links them. Each guesser thread logs in over kxp with a wrong password, a
new connection each time, and moves to a fresh address after
login_fail_count failures (the fifth locks the address for an hour). The
first guesses spend the name's budget (64 x 5 failures within the hour);
the rate is counted once the longest wait (8 s) has been reached.

Run as root (unshare, nsenter, ip):
    sudo python3 bench/login_budget.py build/release/src/opt/kxsd/kxsd
Options: --guessers N (default 256, the places before login; more take
each other's places while they wait, and fewer guesses end), --seconds S
(the counted span, default 60).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_PYTHON = os.path.join(HERE, "..", "tests", "python")
SERVER_ADDR = "10.8.0.1"
PEER_ADDR = "10.8.0.2"
PORT = 6688
FAIL_COUNT = 5

# In the guessers' namespace: once a line comes on its standard input,
# guessers threads, each a fresh address every FAIL_COUNT guesses; one JSON
# line per second with the guesses answered so far; ends when its standard
# input closes.
GUESSERS = r"""
import itertools, json, sys, threading, time
import kxclient
server, port, guessers, per_addr = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
addrs = itertools.count(1)
lock = threading.Lock()
answered = [0, 0]  # failed logins answered, connections refused or broken
stop = threading.Event()

def source():
    with lock:
        n = next(addrs)
    return "10.9.%d.%d" % (n // 250, 1 + n % 250)

def guess():
    while not stop.is_set():
        src = source()
        for _ in range(per_addr):
            try:
                with kxclient.Connection(server, port, timeout=30, source=src) as c:
                    r = c.login("admin", "wrong-guess")
                ok = r is not None and r.errno == 1
            except (kxclient.Closed, OSError):
                ok = False
            with lock:
                answered[0 if ok else 1] += 1
            if stop.is_set():
                return

sys.stdin.readline()
threads = [threading.Thread(target=guess, daemon=True) for _ in range(guessers)]
for t in threads:
    t.start()
def report():
    while not stop.is_set():
        with lock:
            print(json.dumps([time.monotonic(), answered[0], answered[1]]), flush=True)
        time.sleep(1)
threading.Thread(target=report, daemon=True).start()
sys.stdin.read()
stop.set()
"""


def own_netns(pid, timeout=30):
    """Waits until the process pid is in a network namespace of its own."""
    end = time.monotonic() + timeout
    mine = os.readlink("/proc/self/ns/net")
    while time.monotonic() < end:
        try:
            if os.readlink("/proc/%d/ns/net" % pid) != mine:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("process %d did not enter a network namespace of its own" % pid)


def sh(pid, script):
    subprocess.run(["nsenter", "-t", str(pid), "-n", "sh", "-ec", script], check=True, capture_output=True,
                   timeout=60)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kxsd")
    ap.add_argument("--guessers", type=int, default=256)
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kxsd_budget_")
    conf = os.path.join(work, "kxsd.ini")
    with open(conf, "w") as f:
        f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=0.0.0.0\nkxps_server_port=0\n"
                "user=admin\npasswd=Right-Passw0rd\n[login]\nlogin_fail_count=%d\n" % (PORT, FAIL_COUNT))
    os.chmod(conf, 0o600)
    log = open(os.path.join(work, "kxsd.log"), "wb")
    daemon = subprocess.Popen(["unshare", "--net", "--", os.path.abspath(args.kxsd), "-q", "-c", conf, "-l", "warn"],
                              stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, cwd=work)
    env = dict(os.environ, PYTHONPATH=TESTS_PYTHON, PYTHONDONTWRITEBYTECODE="1")
    peer = subprocess.Popen(["unshare", "--net", "--", "/usr/bin/python3", "-c", GUESSERS, SERVER_ADDR, str(PORT),
                             str(args.guessers), str(FAIL_COUNT)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd="/")
    try:
        own_netns(daemon.pid)
        own_netns(peer.pid)
        sh(daemon.pid, "ip link set lo up\nip link add kxs type veth peer name kxc netns %d\n"
                       "ip addr add %s/24 dev kxs\nip link set kxs up\nip route add 10.9.0.0/16 via %s"
           % (peer.pid, SERVER_ADDR, PEER_ADDR))
        sh(peer.pid, "ip link set lo up\nip addr add %s/24 dev kxc\nip link set kxc up\n"
                     "ip route add local 10.9.0.0/16 dev lo" % PEER_ADDR)
        peer.stdin.write("go\n")
        peer.stdin.flush()
        # The budget (64 x 5 failures) and the climb to the longest wait
        # first: counted from the second the waits are 8 s long.
        budget = 64 * FAIL_COUNT + 7 * FAIL_COUNT
        samples = []
        for line in peer.stdout:
            samples.append(json.loads(line))
            if samples[-1][1] >= budget + args.guessers:
                break
        if not samples:
            raise RuntimeError("the guessers ended before their first count")
        start = samples[-1]
        for line in peer.stdout:
            samples.append(json.loads(line))
            if samples[-1][0] - start[0] >= args.seconds:
                break
        end = samples[-1]
        rate = (end[1] - start[1]) / (end[0] - start[0])
        print("guessers %d, counted %.0f s: %d guesses answered (%d connections refused or broken)"
              % (args.guessers, end[0] - start[0], end[1] - start[1], end[2] - start[2]))
        print("%.1f guesses a second, about %d an hour, for one user name" % (rate, round(rate * 3600, -3)))
    finally:
        peer.stdin.close()
        peer.wait()
        daemon.stdin.write(b"exit\n")
        daemon.stdin.close()
        daemon.wait()
        log.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
