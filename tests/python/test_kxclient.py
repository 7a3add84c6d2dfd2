"""The client's own RC4 (the cipher of the encrypted settings) against
python3-cryptography's ARC4 for the key lengths it takes; its check of a
kxps server (a pinned fingerprint, a CA file) against a TLS server of
Python's own with openssl-made certificates, a relay's among them."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import kxclient


class Rc4Test(unittest.TestCase):
    def test_matches_the_library_cipher(self):
        try:
            from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
        except ImportError:
            from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
        from cryptography.hazmat.primitives.ciphers import Cipher

        for key_len in (5, 7, 16, 20, 32):
            for data_len in (0, 1, 300, 4096):
                with self.subTest(key_len=key_len, data_len=data_len):
                    key, data = os.urandom(key_len), os.urandom(data_len)
                    want = Cipher(ARC4(key), mode=None).encryptor().update(data)
                    self.assertEqual(kxclient.rc4(key, data), want)



def make_cert(directory, name):
    """A self-signed certificate for 127.0.0.1 and its key: (crt, key)."""
    crt, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", crt, "-subj", "/CN=" + name, "-days", "2",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return crt, key


class TlsServer:
    """A TLS server on 127.0.0.1 with one certificate: each connection's
    handshake, then what the client sent until it closed (in received)."""

    def __init__(self, crt, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(crt, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            data = b""
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    tls.settimeout(10)
                    while chunk := tls.recv(4096):
                        data += chunk
            except (OSError, ssl.SSLError):
                pass
            self.received.append(data)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.thread.join(30)


class TlsCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kxclient_tls_")
        cls.ours = make_cert(cls.dir, "server")
        cls.relay = make_cert(cls.dir, "relay")
        cls.server = TlsServer(*cls.ours)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def login(self, **check):
        """A password login sent once the connection stands; what the
        server got of it (after the connection's end)."""
        before = len(self.server.received)
        with kxclient.Connection("127.0.0.1", self.server.port, tls=True, timeout=10, **check) as c:
            c.send(kxclient.frame(kxclient.CODES["init"], kxclient.body("init", user="alice", passwd="secret")))
        self.assertTrue(kxclient.wait_until(lambda: len(self.server.received) > before, 30))
        return self.server.received[before]

    def test_the_server_is_checked_before_anything_is_sent(self):
        pin = kxclient.cert_fingerprint(self.ours[0])
        # The pin in any case and with or without colons; the CA file.
        for check in ({"cert_sha256": pin}, {"cert_sha256": pin.replace(":", "").lower()},
                      {"ca_file": self.ours[0]}):
            with self.subTest(check=check):
                self.assertIn(b"secret", self.login(**check))
        # Another certificate (a relay's own) is refused before the login
        # leaves: the server gets nothing of it.
        for check in ({"cert_sha256": kxclient.cert_fingerprint(self.relay[0])}, {"ca_file": self.relay[0]}):
            with self.subTest(check=check):
                before = len(self.server.received)
                with self.assertRaises(ssl.SSLCertVerificationError):
                    kxclient.Connection("127.0.0.1", self.server.port, tls=True, timeout=10, **check)
                self.assertTrue(kxclient.wait_until(lambda: len(self.server.received) > before, 30))
                self.assertEqual(self.server.received[before], b"")
        # Nothing checks no server: refused before the connection is made.
        for kw in ({"tls": True}, {"tls": True, "cert_sha256": "AB:CD"}, {"cert_sha256": pin}):
            with self.subTest(kw=kw), self.assertRaises(ValueError):
                kxclient.Connection("127.0.0.1", self.server.port, timeout=10, **kw)
        self.assertEqual(pin, subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                              self.ours[0]], capture_output=True, text=True,
                                             check=True).stdout.strip().split("=", 1)[1])


if __name__ == "__main__":
    unittest.main()
