"""Starts the test server program (KXSD_TEST_SERVER) on loopback and stops it;
its log (standard error) goes to a file the tests can read."""

import os
import signal
import subprocess
import tempfile
import time

import kxclient

HOST = "127.0.0.1"


class TestServer:
    def __init__(self, *args, env=None):
        self.log_file = tempfile.NamedTemporaryFile(prefix="kxsd_test_server_", suffix=".log", delete=False)
        full_env = dict(os.environ, KX_LOG_LEVEL="verb")
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [os.environ["KXSD_TEST_SERVER"], *[str(a) for a in args]],
            stdout=subprocess.PIPE,
            stderr=self.log_file,
            env=full_env,
        )
        line = self.proc.stdout.readline().decode()
        if not line.startswith("kxp="):
            self.stop()
            raise RuntimeError("server did not start: %r\n%s" % (line, self.log()))
        ports = dict(item.split("=") for item in line.split())
        self.port = int(ports["kxp"])
        self.tls_port = int(ports["kxps"])
        self.status = None

    def connect(self, tls=False, timeout=10.0):
        return kxclient.Connection(HOST, self.tls_port if tls else self.port, tls=tls, timeout=timeout)

    def login(self, user="alice", tls=False):
        c = self.connect(tls)
        r = c.login(user, "pw")
        assert r.errno == 0, r.fields
        return c

    def log(self):
        with open(self.log_file.name, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=5.0):
        return kxclient.wait_until(lambda: text in self.log(), timeout)

    def stop(self, timeout=20.0):
        """SIGTERM, then the exit status (None when it had to be killed)."""
        if self.status is None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        elif self.status is None:
            self.status = self.proc.returncode
        self.proc.stdout.close()
        return self.status

    def close(self):
        status = self.stop()
        os.unlink(self.log_file.name)
        return status


def elapsed(fn):
    t0 = time.monotonic()
    value = fn()
    return value, time.monotonic() - t0
