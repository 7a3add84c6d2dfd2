"""Remote shell sessions (ioctl 10201) over kxp and kxps, driven by the
tests' own client of the shell protocol: pipes and pseudo-terminal modes,
the command lines the shells get (stand-in programs that print their
arguments), input, last-command and raw frames, window sizes against
Python's pty, exit codes, the account and what the child inherits (as
root), and the end of the shell when the connection ends."""

import json
import os
import pty
import re
import struct
import subprocess
import tempfile
import termios
import fcntl
import unittest

import kxclient
import test_server_tls as tls
from kxserver import ServerClass, TestServer
from kxshell import EXEC_CLOSE, STDIN, STATUS, Shell

DENIED = "Shell execution is denied."
ARGV_SCRIPT = """#!/usr/bin/python3
import json, sys
print("ARGV" + json.dumps(sys.argv[1:]), flush=True)
"""
# Reads its input up to a line "exit" and prints what it read.
READER_SCRIPT = """#!/usr/bin/python3
import json, sys
got = ""
for line in sys.stdin:
    got += line
    if line == "exit\\n":
        break
print("READ" + json.dumps(got), flush=True)
"""


def children(pid):
    """(pid, state) of the processes whose parent is pid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(rest[1]) == pid:
            out.append((int(name), rest[0]))
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def gone(pid):
    """True once the process has ended and was reaped."""
    return not os.path.exists("/proc/%d" % pid)


def pty_reference(cols, rows, command):
    """What command prints on a pseudo-terminal of that size (Python's pty)."""
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.execvp("sh", ["sh", "-c", command])
    out = b""
    while True:
        try:
            piece = os.read(fd, 4096)
        except OSError:
            break
        if not piece:
            break
        out += piece
    os.waitpid(pid, 0)
    os.close(fd)
    return out.decode()


class ShellTest(ServerClass, unittest.TestCase):
    @classmethod
    def server_args(cls):
        return ("-p", 1)

    @classmethod
    def setUpClass(cls):
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kxsd_shell_"))
        cls.bin = os.path.join(cls.base, "bin")
        os.mkdir(cls.bin)
        for name, text in (("argv.py", ARGV_SCRIPT), ("reader.py", READER_SCRIPT)):
            path = os.path.join(cls.base, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        for name in ("bash", "sh", "pwsh", "powershell.exe", "myshell"):
            os.symlink(os.path.join(cls.base, "argv.py"), os.path.join(cls.bin, name))
        users = {"alice": {"passwd": "pw", "shell_enable": 1}, "bob": {"passwd": "pw", "write_enable": 1}}
        cls.server = TestServer(*cls.server_args(), users=users)

    def shell(self, user="alice", **fields):
        sh = Shell(self.connect(user), **fields)
        self.assertEqual(sh.status, "OK", sh.frames)
        return sh

    def test_denied_is_one_frame_then_the_end(self):
        c = self.connect("bob")
        sh = Shell(c, cmd="touch %s/denied" % self.base)
        self.assertEqual(sh.frames, [(STATUS, DENIED.encode() + b"\0")])
        self.assertEqual(len(DENIED) + 1, 27)
        self.assertTrue(sh.closed())
        self.assertFalse(os.path.exists(os.path.join(self.base, "denied")))

    def test_pipes_exit_codes_and_streams(self):
        cases = [
            ("exit 3", "3", b"", b""),
            ("exit 255", "ff", b"", b""),
            ("echo out; echo err >&2", "0", b"out\n", b"err\n"),
            ("echo $0", "0", b"sh\n", b""),  # an empty shell field runs sh
            ("kill -KILL $$", "9", b"", b""),  # a signal's end gives its number
        ]
        for cmd, code, out, err in cases:
            with self.subTest(cmd=cmd):
                sh = self.shell(cmd=cmd)
                self.assertEqual(sh.wait_exit(), code)
                self.assertEqual((sh.out, sh.err), (out, err))

    def test_command_lines(self):
        b = self.bin
        cases = [
            # (use_pty, shell, cmd, arguments after the program)
            (0, b + "/bash", "", ["--noediting", "-i"]),
            (0, b + "/bash", "ls -l", ["-c", "ls -l"]),
            (0, b + "/pwsh", "", ["-NoLogo", "-NoProfile", "-NoExit"]),
            (0, b + "/powershell.exe", "dir", ["-NoProfile", "-Command", "dir"]),
            (0, b + "/sh", "", ["-i"]),
            (0, b + "/myshell", "a \"b\" c", ["-c", "a \"b\" c"]),
            (0, b + "/myshell", "a\tb\nc\\d", ["-c", "a\tb\nc\\d"]),  # escaped on the wire
            (0, b + "/myshell", "", []),
            (1, b + "/sh", "ignored", ["-i"]),
            (1, b + "/bash", "", ["-i"]),
            (1, b + "/myshell", "ignored", []),
        ]
        for use_pty, shell, cmd, args in cases:
            with self.subTest(shell=shell, cmd=cmd, use_pty=use_pty):
                sh = self.shell(shell=shell, cmd=cmd, use_pty=use_pty)
                sh.wait(lambda s: re.search(rb"ARGV(.*?)\r?\n", s.out))
                m = re.search(rb"ARGV(.*?)\r?\n", sh.out)
                self.assertIsNotNone(m, sh.frames)
                self.assertEqual(json.loads(m.group(1)), args)
                if not use_pty:
                    self.assertEqual(sh.wait_exit(), "0")

    def test_program_from_path_and_missing(self):
        sh = self.shell(shell="bash", cmd="echo $BASH_VERSION | cut -c1")
        self.assertEqual(sh.wait_exit(), "0")
        self.assertRegex(sh.out.decode(), r"^\d\n$")
        sh = self.shell(shell="kx-no-such-shell", cmd="true")
        self.assertEqual(sh.wait_exit(), "7f")

    def test_input_frames_heartbeat_and_resize_in_pipes(self):
        sh = self.shell()
        sh.input(b"")  # length 0: nothing reaches the shell
        sh.heartbeat()
        sh.resize(80, 24)  # no terminal: refused quietly, the session goes on
        sh.input("echo first\n")
        self.assertTrue(sh.wait_out("first\n"))
        sh.exec_close("echo last; exit 4")
        self.assertEqual(sh.wait_exit(), "4")
        self.assertEqual(sh.out, b"first\nlast\n")

    def test_last_command_reaches_the_shell_with_exit(self):
        sh = self.shell(shell=os.path.join(self.base, "reader.py"))
        sh.exec_close("make")
        self.assertEqual(sh.wait_exit(), "0")
        self.assertEqual(sh.out, b'READ"make\\nexit\\n"\n')

    def test_raw_mode(self):
        sh = self.shell()
        sh.send(b"echo raw; exit 6\n")  # "e" is no frame type
        self.assertEqual(sh.wait_exit(), "6")
        self.assertEqual(sh.out, b"raw\n")

    def test_working_directory(self):
        sh = self.shell(cmd="pwd", wdir=self.base)
        self.assertEqual(sh.wait_exit(), "0")
        self.assertEqual(sh.out.decode(), self.base + "\n")
        sh = self.shell(cmd="pwd", wdir=self.base + "/none")
        self.assertEqual(sh.wait_exit(), "0")
        self.assertEqual(sh.out.decode(), os.readlink("/proc/%d/cwd" % self.server.proc.pid) + "\n")
        self.assertTrue(self.server.wait_log("error: dir does not exist"))

    def test_payload_beyond_the_limit_ends_the_session(self):
        for type_, n in ((STDIN, (64 << 20) + 1), (EXEC_CLOSE, (64 << 20) - 64)):
            with self.subTest(type=type_):
                sh = self.shell()
                sh.send(struct.pack("<BI", type_, n))
                self.assertTrue(sh.closed())

    def test_pty_terminal_size_and_interrupt(self):
        sh = self.shell(use_pty=1, shell="sh")
        sh.input("tty\n")
        self.assertTrue(sh.wait(lambda s: re.search(rb"/dev/pts/\d+", s.out)), sh.out)
        sh.resize(100, 40)
        sh.input("stty size\n")
        expected = pty_reference(100, 40, "stty size")
        self.assertEqual(expected, "40 100\r\n")
        self.assertTrue(sh.wait_out(expected), sh.out)
        # Ctrl-C once sleep runs in the shell's foreground.
        sh.input("echo pid=$$; sleep 60\n")
        self.assertTrue(sh.wait(lambda s: re.search(rb"pid=(\d+)\r\n", s.out)), sh.out)
        shell_pid = int(re.search(rb"pid=(\d+)\r\n", sh.out).group(1))

        def sleeping():
            return any(comm(pid) == "sleep" for pid, _ in children(shell_pid))

        self.assertTrue(kxclient.wait_until(sleeping, 20))
        sh.input("\x03")
        sh.input("echo after\n")
        self.assertTrue(sh.wait_out("after\r\n", timeout=30), sh.out)

    def test_closing_the_connection_ends_the_shell(self):
        for use_pty in (0, 1):
            with self.subTest(use_pty=use_pty):
                c = self.connect()
                sh = Shell(c, shell="sh", use_pty=use_pty)
                sh.input("trap '' TERM HUP INT; echo pid=$$\n")
                self.assertTrue(sh.wait(lambda s: re.search(rb"pid=(\d+)\r?\n", s.out)), sh.out)
                pid = int(re.search(rb"pid=(\d+)\r?\n", sh.out).group(1))
                self.assertTrue(os.path.exists("/proc/%d" % pid))
                c.close()
                self.assertTrue(kxclient.wait_until(lambda: gone(pid), 20), "shell %d still there" % pid)
        # No child of the server is left, running or unreaped.
        self.assertEqual(kxclient.wait_until(lambda: children(self.server.proc.pid), 10, accept=lambda v: not v),
                         [])

    def test_as_root_for_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        ids = [subprocess.run(["id", flag, "nobody"], capture_output=True, text=True).stdout.strip()
               for flag in ("-u", "-g", "-G")]
        # The shell's own state is read while it waits for a child of its own
        # (its descriptors, listed by ls) or by its built-ins (its signal
        # masks, which it changes around each fork): never while it is
        # between a fork and the next command.
        cmd = ("id -u; id -g; id -G; ls /proc/$$/fd; echo --; cut -d' ' -f6 /proc/$$/stat; echo $$; "
               "while read -r k v; do case $k in SigIgn:|SigBlk:) echo \"$k $v\";; esac; done < /proc/$$/status")
        sh = Shell(self.connect(), user="nobody", cmd=cmd)
        self.assertEqual(sh.status, "OK")
        self.assertEqual(sh.wait_exit(), "0", sh.err)
        lines = sh.out.decode().splitlines()
        self.assertEqual(lines[:3], ids)
        end = lines.index("--")
        self.assertEqual(lines[3:end], ["0", "1", "2"])
        self.assertEqual(lines[end + 1], lines[end + 2])  # a session of its own
        self.assertEqual(sorted(lines[end + 3:]), ["SigBlk: 0000000000000000", "SigIgn: 0000000000000000"])
        sh = Shell(self.connect(), user="kx-no-such-user", cmd="true")
        self.assertEqual((sh.status, sh.wait_exit()), ("OK", "7f"))


TlsShellTest = tls.over_tls(ShellTest)


setUpModule, tearDownModule = tls.setUpModule, tls.tearDownModule


if __name__ == "__main__":
    unittest.main()
