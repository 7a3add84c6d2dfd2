"""Blob messages of the kxp file RPC protocol, encoded and decoded with the
standard library only. This is the body layer of the tests' own protocol
client; it is written from the wire layout, not from the C++ code.

Attribute: a big-endian 32-bit head word (bit 31 named, bits 24-30 type id,
bits 0-23 raw length = 4 + payload length), the payload, then zero bytes up
to a multiple of 4. Named payloads start with a 16-bit big-endian name
length N, the name, a NUL and zeros up to (N + 6) & ~3 bytes. A body is an
unnamed root table (type 2) of named fields.

Command line (used by the C++ tests):
  kxblob.py check   lines "<json fields>\\t<hex body>" on stdin; for each
                    line prints "ok <hex>" when encode(fields) equals the
                    body and decode(body) equals the fields, else
                    "mismatch <hex> <reason>", <hex> being our encoding.
Fields in JSON: [{"name": str, "type": int, "value": v}, ...] with v an
integer for the integer types, hex text for binary, unspecified and string
bytes (the string's NUL not included), a list of fields for arrays and
tables.
"""

import json
import struct
import sys

UNSPEC, ARRAY, TABLE, BINARY, STRING, INT64, INT32, INT16, INT8 = range(9)

NAMED = 0x80000000
MAX_RAW = 0xFFFFFF

_INT_FORMATS = {INT64: ">Q", INT32: ">I", INT16: ">H", INT8: ">B"}


class BlobError(ValueError):
    """A body that does not follow the layout."""


def pad4(n):
    return (n + 3) & ~3


def name_header(name):
    """The name header of a named payload."""
    if isinstance(name, str):
        name = name.encode()
    if len(name) > 0xFFFF:
        raise BlobError("name too long")
    size = (len(name) + 6) & ~3
    return struct.pack(">H", len(name)) + name + b"\0" * (size - 2 - len(name))


def attr(type_id, payload, named=False):
    """One attribute with its padding."""
    raw = 4 + len(payload)
    if raw > MAX_RAW or not 0 <= type_id <= 127:
        raise BlobError("attribute too long or bad type")
    head = (NAMED if named else 0) | (type_id << 24) | raw
    return struct.pack(">I", head) + payload + b"\0" * (pad4(raw) - raw)


def encode_value(type_id, value):
    """Value data of a message type."""
    if type_id in _INT_FORMATS:
        bits = struct.calcsize(_INT_FORMATS[type_id]) * 8
        return struct.pack(_INT_FORMATS[type_id], value & ((1 << bits) - 1))
    if type_id == STRING:
        return (value.encode() if isinstance(value, str) else bytes(value)) + b"\0"
    if type_id in (ARRAY, TABLE):
        return b"".join(field(*f) for f in value)
    return bytes(value)


def field(name, type_id, value):
    """A named attribute."""
    return attr(type_id, name_header(name) + encode_value(type_id, value), named=True)


def table(fields):
    """A body: the root table of (name, type, value) fields."""
    return attr(TABLE, b"".join(field(*f) for f in fields))


def walk(data):
    """Yields (type id, named, payload) of a sequence of attributes; stops at
    the first one whose head or padded length does not fit the bytes left."""
    pos = 0
    while len(data) - pos >= 4:
        (head,) = struct.unpack_from(">I", data, pos)
        raw = head & MAX_RAW
        if raw < 4 or pad4(raw) > len(data) - pos:
            return
        yield (head >> 24) & 0x7F, bool(head & NAMED), data[pos + 4:pos + raw]
        pos += pad4(raw)


def decode_value(type_id, data):
    if type_id in _INT_FORMATS:
        if len(data) != struct.calcsize(_INT_FORMATS[type_id]):
            raise BlobError("integer of %d bytes" % len(data))
        return struct.unpack(_INT_FORMATS[type_id], data)[0]
    if type_id == STRING:
        if not data or data[-1] != 0:
            raise BlobError("string without its NUL")
        return data[:-1]
    if type_id in (ARRAY, TABLE):
        return decode_fields(data)
    if type_id > INT8:
        raise BlobError("type %d" % type_id)
    return data


def decode_field(type_id, payload):
    """(name, type, value) of a named payload."""
    if len(payload) < 2:
        raise BlobError("no name header")
    (n,) = struct.unpack_from(">H", payload)
    size = (n + 6) & ~3
    if size > len(payload) or payload[2 + n] != 0:
        raise BlobError("bad name header")
    return payload[2:2 + n].decode("utf-8", "surrogateescape"), type_id, decode_value(type_id, payload[size:])


def decode_fields(data):
    return [decode_field(t, p) for t, named, p in walk(data)]


def decode_body(body):
    """The fields of a body (its root table)."""
    roots = list(walk(body))
    if not roots:
        raise BlobError("no root attribute")
    return decode_fields(roots[0][2])


def _from_json(fields):
    out = []
    for f in fields:
        t, v = f["type"], f["value"]
        if t in (ARRAY, TABLE):
            v = _from_json(v)
        elif t not in _INT_FORMATS:
            v = bytes.fromhex(v)
        out.append((f["name"], t, v))
    return out


def _canonical(fields):
    """Fields with integers as unsigned values of their width and byte values
    as bytes, so that a description and a decoded body compare equal."""
    out = []
    for name, t, v in fields:
        if t in (ARRAY, TABLE):
            v = _canonical(v)
        elif t in _INT_FORMATS:
            v &= (1 << (struct.calcsize(_INT_FORMATS[t]) * 8)) - 1
        else:
            v = bytes(v)
        out.append((name, t, v))
    return out


def _check(stream_in, stream_out):
    for line in stream_in:
        text, hex_body = line.rstrip("\n").split("\t")
        fields = _from_json(json.loads(text))
        ours = table(fields)
        theirs = bytes.fromhex(hex_body)
        if ours != theirs:
            reason = "encoding differs"
        else:
            try:
                reason = None if _canonical(decode_body(theirs)) == _canonical(fields) else "decoding differs"
            except BlobError as e:
                reason = "decode failed: %s" % e
        stream_out.write("ok %s\n" % ours.hex() if reason is None else "mismatch %s %s\n" % (ours.hex(), reason))


if __name__ == "__main__":
    if sys.argv[1:] == ["check"]:
        _check(sys.stdin, sys.stdout)
    else:
        sys.exit("usage: kxblob.py check")
