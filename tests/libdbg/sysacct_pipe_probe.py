"""Run as root inside a mount namespace of the test's own (unshare -m
--propagation private): /tmp becomes an empty tmpfs of the namespace, where
root makes /tmp/kx_pipe_65534 first (another account holding the usual
directory of uid 65534, which like a system account has no
/run/user/65534). The daemon (KXSD, first argument) then runs as uid 65534
with its configuration in a private directory of that account and a debug
pipe: the pipe must be served beside the configuration, and `kxsd -e` of
the same account and file must reach it there (and stop the daemon with
exit). Exit status 0 when every check holds, 77 when the namespace cannot
be set up, 1 otherwise (the failed checks on standard output)."""

import os
import subprocess
import sys

KXSD = sys.argv[1]
os.environ.setdefault("KXSD", KXSD)
from test_debug_console import free_port, wait_until  # noqa: E402 (reads KXSD)
UID = 65534
AS_ACCOUNT = ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups"]
PIPE = "syspipe"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def setup():
    # A checkout under /tmp stays where it is: its top folder is taken by a
    # descriptor before the tmpfs hides it, then bound at its place again.
    keep = None
    parts = os.path.realpath(KXSD).split(os.sep)
    if len(parts) > 3 and parts[1] == "tmp":
        top = os.sep.join(parts[:3])
        keep = (top, os.open(top, os.O_PATH | os.O_DIRECTORY))
    cmds = [["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"]]
    if keep:
        cmds.append(["mkdir", "-p", keep[0]])
        cmds.append(["mount", "--no-canonicalize", "--bind", "/proc/%d/fd/%d" % (os.getpid(), keep[1]), keep[0]])
    # No runtime directory for the account, whatever the machine has.
    if os.path.exists("/run/user/%d" % UID):
        cmds.append(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run/user"])
    for cmd in cmds:
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            print("cannot set up the namespace: " + " ".join(cmd))
            sys.exit(77)


def e(conf, cmds):
    return subprocess.run(AS_ACCOUNT + [KXSD, "-q", "-c", conf, "-e", cmds], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def main():
    setup()
    os.mkdir("/tmp/kx_pipe_%d" % UID, 0o700)  # root's: not the account's
    home = "/tmp/sysacct"
    os.mkdir(home, 0o700)
    os.chown(home, UID, UID)
    conf = os.path.join(home, "kxsd.ini")
    with open(conf, "w") as f:
        f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=127.0.0.1\nkxps_server_port=0\n" % free_port())
        f.write("[debug]\ndebug_pipe_name=%s\n" % PIPE)
    os.chown(conf, UID, UID)
    log_path = os.path.join(home, "out.log")
    own_dir = os.path.join(home, "kx_pipe_%d" % UID)
    with open(log_path, "wb") as log:
        daemon = subprocess.Popen(AS_ACCOUNT + [KXSD, "-q", "-c", conf], stdin=subprocess.PIPE, stdout=log,
                                  stderr=subprocess.STDOUT, cwd=home)
    try:
        served = wait_until(lambda: daemon.poll() is not None or os.path.exists(os.path.join(own_dir, PIPE + "_0")),
                            60)
        check(served and daemon.poll() is None, "the pipe is served beside the configuration")
        if served and daemon.poll() is None:
            st = os.lstat(own_dir)
            check((st.st_uid, st.st_mode & 0o777) == (UID, 0o700), "the pipe's directory is the account's, 0700")
            check(os.listdir("/tmp/kx_pipe_%d" % UID) == [], "nothing was made in the directory root holds")
            p = e(conf, "echo via_own_dir")
            check((p.returncode, p.stdout) == (0, "via_own_dir\n"), "-e reaches it: %r" % (p,))
            p = e(conf, "exit")
            check(p.returncode == 0, "-e exit: %r" % (p,))
            try:
                check(daemon.wait(60) == 0, "the daemon ends after exit")
            except subprocess.TimeoutExpired:
                check(False, "the daemon ends after exit")
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        daemon.stdin.close()
    with open(log_path, errors="replace") as f:
        text = f.read()
    check("refused: the pipes go to [%s]" % own_dir in text, "the log names the pipes' place")
    check("Sanitizer: " not in text, "no sanitizer report")
    if failures:
        print("failed: " + "; ".join(failures))
        print(text[-4000:])
        sys.exit(1)


if __name__ == "__main__":
    main()
