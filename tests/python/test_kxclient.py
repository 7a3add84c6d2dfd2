"""The client's own RC4 (the cipher of the encrypted settings) against
python3-cryptography's ARC4 for the key lengths it takes."""

import os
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


if __name__ == "__main__":
    unittest.main()
