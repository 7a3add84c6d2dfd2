"""XTS-AES-256 with one key for data and tweaks, 512-byte data units.

usage: xts_oracle.py dec|ref-enc|ref-dec KEYHEX OFFSET < input > output

dec      python3-cryptography's own XTS decryptor with key||key (it refuses
         equal halves only when encrypting)
ref-enc  a reference built on AES-ECB alone, as IEEE 1619 describes XTS
ref-dec
Only whole 16-byte blocks of each unit are transformed; a shorter tail stays.
"""
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 512


def xts_library(key, unit, data):
    whole = len(data) // 16 * 16
    if whole == 0:
        return data
    d = Cipher(algorithms.AES(key + key), modes.XTS(unit.to_bytes(16, "little"))).decryptor()
    return d.update(data[:whole]) + d.finalize() + data[whole:]


def xts_reference(key, unit, data, encrypt):
    ecb = Cipher(algorithms.AES(key), modes.ECB())
    t = int.from_bytes(ecb.encryptor().update(unit.to_bytes(16, "little")), "little")
    step = ecb.encryptor() if encrypt else ecb.decryptor()
    out = bytearray(data)
    mask = (1 << 128) - 1
    for i in range(0, len(data) // 16 * 16, 16):
        x = (int.from_bytes(data[i:i + 16], "little") ^ t).to_bytes(16, "little")
        out[i:i + 16] = (int.from_bytes(step.update(x), "little") ^ t).to_bytes(16, "little")
        t = ((t << 1) & mask) ^ (0x87 if t >> 127 else 0)
    return bytes(out)


def main():
    mode, key, offset = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    data = sys.stdin.buffer.read()
    out = bytearray()
    for pos in range(0, len(data), UNIT):
        unit = (offset + pos) // UNIT
        chunk = data[pos:pos + UNIT]
        if mode == "dec":
            out += xts_library(key, unit, chunk)
        else:
            out += xts_reference(key, unit, chunk, mode == "ref-enc")
    sys.stdout.buffer.write(out)


main()
