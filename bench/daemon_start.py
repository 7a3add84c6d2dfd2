#!/usr/bin/python3
"""The time from `kxsd -d` to kxp accepting: the command is started, and a
connection to its kxp port is tried every millisecond from then on until
one is accepted; the time until the command returned is taken too. The
daemon is then stopped (SIGTERM) and waited for. With two executables (e.g.
a build of an older commit and the current one) the runs alternate, so that
both see the same load; the medians are printed, and their ratios.

    python3 bench/daemon_start.py build/release/src/opt/kxsd/kxsd [OTHER_KXSD] [--runs N]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def processes_of(conf):
    """The processes whose command line names conf."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if conf.encode() in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def accepts(port):
    try:
        socket.create_connection((HOST, port), timeout=1).close()
        return True
    except OSError:
        return False


def one_start(exe, folder):
    """Seconds from the start of `exe -d` to kxp accepting, and to the
    command's return."""
    port = free_port()
    conf = os.path.join(folder, "kxsd.ini")
    with open(conf, "w") as f:
        f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=%s\nkxps_server_port=0\nuser=admin\npasswd=adminpw\n"
                "[log]\nfile=%s\n" % (port, HOST, os.path.join(folder, "kxsd.log")))
    os.chmod(conf, 0o600)
    start = time.monotonic()
    p = subprocess.Popen([exe, "-q", "-c", conf, "-d"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    deadline = start + 60
    while not accepts(port):
        if time.monotonic() > deadline:
            sys.exit("%s: kxp did not accept within 60 s" % exe)
        time.sleep(0.001)
    took = time.monotonic() - start
    err = p.communicate()[1]
    returned = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("%s -d ended with %d: %s" % (exe, p.returncode, err))
    for pid in processes_of(conf):
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while processes_of(conf) and time.monotonic() < deadline:
        time.sleep(0.01)
    return took, max(returned, took)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("exes", nargs="+", help="one or two kxsd executables")
    ap.add_argument("--runs", type=int, default=21, help="starts of each executable (default 21)")
    args = ap.parse_args()
    exes = [os.path.abspath(e) for e in args.exes]
    accepted = {e: [] for e in exes}
    returned = {e: [] for e in exes}
    folder = tempfile.mkdtemp(prefix="kxsd_start_bench_")
    try:
        for i in range(args.runs):
            for exe in (exes if i % 2 == 0 else list(reversed(exes))):
                took, back = one_start(exe, folder)
                accepted[exe].append(took)
                returned[exe].append(back)
    finally:
        shutil.rmtree(folder, True)
    for what, times in (("kxp accepting", accepted), ("-d returned", returned)):
        medians = []
        for exe in exes:
            m = statistics.median(times[exe])
            medians.append(m)
            print("%s: %s: median %.1f ms (min %.1f, max %.1f, %d runs)"
                  % (exe, what, m * 1000, min(times[exe]) * 1000, max(times[exe]) * 1000, len(times[exe])))
        if len(medians) == 2:
            print("%s: ratio (second / first): %.3f" % (what, medians[1] / medians[0]))


if __name__ == "__main__":
    main()
