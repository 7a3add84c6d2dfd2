"""kxps: the frame, session and login tests again over TLS, openssl s_client as a
peer of the handshake, the handshake within the time to log in, re-attach
refused across transports, and the server without a usable certificate."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import kxblob
import kxclient
import test_server_frames as frames
import test_server_login as login
import test_server_sessions as sessions
from kxclient import ATTACH_CTX, GET_CTX_ID, SET_DISPOSE, frame
from kxserver import HOST, TestServer

CERT_DIR = None


def setUpModule():
    # A self-signed certificate, and its key as PKCS#1 DER, the form the
    # daemon writes its own in.
    global CERT_DIR
    CERT_DIR = tempfile.mkdtemp(prefix="kxsd_tls_")
    pem = os.path.join(CERT_DIR, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem, "-out", crt(),
                    "-subj", "/CN=kxsd-test", "-days", "2"], check=True, capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", pem, "-outform", "DER", "-traditional", "-out", key()],
                   check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


def crt():
    return os.path.join(CERT_DIR, "crt.pem")


def key():
    return os.path.join(CERT_DIR, "key.der")


def tls_args():
    return ("-P", 1, "-c", crt(), "-k", key())


def over_tls(base):
    """The tests of base, whose server_args is a class method, again against
    the kxps listener; the module that uses it runs this module's
    setUpModule and tearDownModule."""
    class Tls(base):
        tls = True

        @classmethod
        def server_args(cls):
            return super().server_args() + tls_args()

    Tls.__name__ = Tls.__qualname__ = "Tls" + base.__name__
    Tls.__module__ = sys._getframe(1).f_globals["__name__"]  # the module it runs in
    return Tls


TlsFrameTest = over_tls(frames.FrameTest)
TlsSessionTest = over_tls(sessions.SessionTest)
TlsLoginTest = over_tls(login.LoginTest)


class TlsMaxClientsTest(sessions.MaxClientsTest):
    tls = True

    def server_args(self):
        return super().server_args() + tls_args()


class TlsStopTest(sessions.StopTest):
    tls = True

    def server_args(self):
        return super().server_args() + tls_args()

    def more_clients(self, server):
        # Connected, but the handshake never starts: the stop ends it.
        return [kxclient.Connection(HOST, server.tls_port)]


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer("-p", 1, "-r", 1000, *tls_args())

    @classmethod
    def tearDownClass(cls):
        status = cls.server.close()
        assert status == 0, "the server ended with %r" % status

    def test_s_client_handshake_and_a_request(self):
        # A login through openssl's client, then a frame with both magic
        # bytes wrong, which ends the connection.
        request = frame(1, kxclient.body("init", user="alice", passwd="pw")) + b"QY\x01\x01" + bytes(4)
        out = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (HOST, self.server.tls_port), "-quiet",
                              "-ign_eof"], input=request, capture_output=True, timeout=60)
        reply = kxclient.Reply(out.stdout)
        self.assertEqual((reply.errno, reply["os_type"]), (0, 2))
        self.assertIn(b"CN = kxsd-test", out.stderr)

    def test_tls12_only_with_forward_secrecy_and_aead(self):
        # openssl s_client offering one TLS 1.2 suite (also at security
        # level 0), or TLS 1.3: static-RSA key exchange, CBC and DHE find no
        # common suite, nor does TLS 1.1; ECDHE with AES-GCM or
        # ChaCha20-Poly1305 and TLS 1.3 are served.
        cases = [
            (["-tls1_2", "-cipher", "AES128-SHA"], None),
            (["-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"], None),
            (["-tls1_2", "-cipher", "AES256-SHA:@SECLEVEL=0"], None),  # suite 0x35
            (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], None),  # static RSA with an AEAD cipher
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"], None),  # ECDHE with CBC
            (["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"], None),
            (["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"], None),
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"),
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], "TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"),
            (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], "TLSv1.2, Cipher is ECDHE-RSA-CHACHA20-POLY1305"),
            (["-tls1_2"], "TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"),  # the server's choice
            (["-tls1_3"], "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"),
        ]
        for opts, served in cases:
            with self.subTest(opts=" ".join(opts)):
                out = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (HOST, self.server.tls_port),
                                      *opts], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                text = (out.stdout + out.stderr).decode(errors="replace")
                if served:
                    self.assertIn("New, " + served, text)
                else:
                    self.assertNotEqual(out.returncode, 0, text)
                    self.assertIn("Cipher is (NONE)", text)

    def test_reattach_keeps_to_its_transport(self):
        with self.server.login(tls=True) as kept:
            self.assertEqual(kept.ioctl2(SET_DISPOSE, "0").errno, 0)
            sid = int(kept.ioctl2(GET_CTX_ID, olen=32)["data"][:-1])
        with self.server.login() as plain:
            self.assertEqual(kxclient.wait_until(lambda: sessions.status(plain, sid), 10, lambda v: v == "0"), "0")
            r = plain.ioctl2(ATTACH_CTX, str(sid), olen=4)
            self.assertEqual((r.errno, r["data"]), (-2, b""), "a kxps session is not attached to kxp")
        with self.server.login(tls=True) as c:
            self.assertEqual(c.ioctl2(ATTACH_CTX, str(sid), olen=4).errno, 0)
            self.assertEqual(sessions.ctx_id(c), sid)

    def test_failed_handshake_ends_only_its_connection(self):
        with self.server.login(tls=True) as good, self.server.connect() as plain:
            raw = kxclient.Connection(HOST, self.server.tls_port)
            raw.send(frame(1, kxclient.body("init", user="alice", passwd="pw")))
            self.assertTrue(raw.closed_by_server())
            raw.close()
            self.assertTrue(self.server.wait_log("ssl_srv_new failed"))
            self.assertEqual(sessions.ctx_id(good) > 0, True)
            self.assertEqual(plain.login("alice", "pw").errno, 0)


class TlsLoginTimeTest(unittest.TestCase):
    def test_the_handshake_counts_in_the_time_to_log_in(self):
        server = TestServer("-p", 1, "-r", 30000, "-L", 1500, *tls_args())
        try:
            no_handshake = kxclient.Connection(HOST, server.tls_port)
            no_login = server.connect(tls=True)
            for c in (no_handshake, no_login):
                self.assertTrue(c.closed_by_server(timeout=10))
                c.close()
            self.assertTrue(server.wait_log("ssl_srv_new failed"))
            self.assertTrue(server.wait_log("no login within 1500 ms"))
        finally:
            self.assertEqual(server.close(), 0)


class NoCertificateTest(unittest.TestCase):
    def test_kxp_serves_without_kxps(self):
        missing = os.path.join(CERT_DIR, "missing.pem")
        for args in ((), ("-c", crt()), ("-c", missing, "-k", key()), ("-c", crt(), "-k", crt() + ".none")):
            with self.subTest(args=args):
                server = TestServer("-p", 1, "-P", 1, *args)
                try:
                    self.assertEqual(server.tls_port, 0)
                    with server.login() as c:
                        self.assertEqual(c.request("init", user="bob", passwd="pw").errno, 0)
                    self.assertTrue(server.wait_log("cert_file=["))
                finally:
                    self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main()
