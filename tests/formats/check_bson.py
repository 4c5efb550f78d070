#!/usr/bin/python3
# Compares two BSON files with python3-bson: exit 0 when the second reads as the same
# document as the first. Values are compared after decoding; the element keys and kinds are
# also compared by a walk over the raw bytes, which keeps repeated keys that decoding merges.
# Kinds the engine reads into one token compare as one: int32, int64 and timestamp as
# integers, string, symbol and code as text.
import struct
import sys

import bson
from bson import Code, Int64, Timestamp
from bson.codec_options import CodecOptions
from bson.son import SON

KIND = {0x10: "int", 0x11: "int", 0x12: "int", 0x02: "str", 0x0D: "str", 0x0E: "str"}


def normalise(value):
    if isinstance(value, Code) and value.scope is None:
        return str(value)
    if isinstance(value, Timestamp):
        return (value.time << 32) | value.inc
    if isinstance(value, Int64):
        return int(value)
    if isinstance(value, dict):
        return [(k, normalise(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [normalise(v) for v in value]
    return value


def walk(data, pos, end, prefix, out):
    pos += 4
    while pos < end - 1:
        kind = data[pos]
        zero = data.index(b"\x00", pos + 1)
        key = data[pos + 1:zero].decode("utf-8")
        pos = zero + 1
        out.append((prefix + key, KIND.get(kind, kind)))
        if kind in (0x03, 0x04):
            size = struct.unpack_from("<i", data, pos)[0]
            walk(data, pos, pos + size, prefix + key + ".", out)
            pos += size
        else:
            pos += value_size(kind, data, pos)
    return out


def value_size(kind, data, pos):
    fixed = {0x01: 8, 0x06: 0, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16, 0x7F: 0,
             0xFF: 0}
    if kind in fixed:
        return fixed[kind]
    if kind in (0x02, 0x0D, 0x0E):
        return 4 + struct.unpack_from("<i", data, pos)[0]
    if kind == 0x05:
        return 5 + struct.unpack_from("<i", data, pos)[0]
    if kind == 0x0B:
        first = data.index(b"\x00", pos)
        return data.index(b"\x00", first + 1) + 1 - pos
    if kind == 0x0C:
        return 4 + struct.unpack_from("<i", data, pos)[0] + 12
    if kind == 0x0F:
        return struct.unpack_from("<i", data, pos)[0]
    raise ValueError("unknown kind %#x" % kind)


def main():
    original = open(sys.argv[1], "rb").read()
    ours = open(sys.argv[2], "rb").read()
    options = CodecOptions(document_class=SON)
    a = normalise(bson.decode(original, options))
    b = normalise(bson.decode(ours, options))
    if a != b:
        print("values differ:\n  %r\n  %r" % (a, b))
        return 1
    ka = walk(original, 0, len(original), "", [])
    kb = walk(ours, 0, len(ours), "", [])
    if ka != kb:
        print("keys differ:\n  %r\n  %r" % (ka, kb))
        return 1
    return 0


sys.exit(main())
