#!/usr/bin/python3
# Checks an NV3 file with Debian's python3: the body (bytes 32 onward) is inflated with zlib
# when the header says so, decoded with python3-bson and compared with the JSON text of the
# same document as the engine writes it. Values are compared after decoding (numbers as
# floats); the keys are also compared by a walk over the raw BSON bytes against the key
# order of the JSON text, which keeps repeated keys that decoding merges.
import json
import struct
import sys
import zlib

import bson
from bson.codec_options import CodecOptions
from bson.son import SON


def walk(data, pos, end, prefix, out):
    pos += 4
    while pos < end - 1:
        kind = data[pos]
        zero = data.index(b"\x00", pos + 1)
        key = data[pos + 1:zero].decode("utf-8")
        pos = zero + 1
        out.append(prefix + key)
        if kind in (0x03, 0x04):
            size = struct.unpack_from("<i", data, pos)[0]
            walk(data, pos, pos + size, prefix + key + ".", out)
            pos += size
        elif kind == 0x02:
            pos += 4 + struct.unpack_from("<i", data, pos)[0]
        elif kind in (0x01, 0x12):
            pos += 8
        elif kind == 0x10:
            pos += 4
        elif kind == 0x08:
            pos += 1
        elif kind == 0x0A:
            pass
        else:
            raise ValueError("unexpected element kind %d" % kind)
    return out


def keys_of(value, prefix, out):
    # value: ("obj", [(k, v)...]) or ("arr", [v...]) or a scalar
    if isinstance(value, tuple) and value[0] == "obj":
        for k, v in value[1]:
            out.append(prefix + k)
            keys_of(v, prefix + k + ".", out)
    elif isinstance(value, tuple) and value[0] == "arr":
        for i, v in enumerate(value[1]):
            out.append(prefix + str(i))
            keys_of(v, prefix + str(i) + ".", out)
    return out


def normalise_json(value):
    if isinstance(value, tuple) and value[0] == "obj":
        return [(k, normalise_json(v)) for k, v in value[1]]
    if isinstance(value, list):
        return [normalise_json(v) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    return float(value)


def normalise_bson(value):
    if isinstance(value, dict):
        return [(k, normalise_bson(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [normalise_bson(v) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    return float(value)


def dedupe(pairs):
    # Decoding keeps the last value of a repeated key at the first key's place.
    seen = {}
    order = []
    for k, v in pairs:
        if k not in seen:
            order.append(k)
        seen[k] = v
    return [(k, seen[k]) for k in order]


def merged(value):
    if isinstance(value, list) and value and all(isinstance(p, tuple) and len(p) == 2 and isinstance(p[0], str) for p in value):
        return [(k, merged(v)) for k, v in dedupe(value)]
    if isinstance(value, list):
        return [merged(v) for v in value]
    return value


def main():
    nv3_path, json_path = sys.argv[1], sys.argv[2]
    data = open(nv3_path, "rb").read()
    if data[0:10] != b"Norvale3D ":
        print("bad tag")
        return 1
    version, fmt, options = struct.unpack_from("<I", data, 12)[0], struct.unpack_from("<I", data, 24)[0], data[28]
    if version != 4 or fmt != 0:
        print("unexpected version or format", version, fmt)
        return 1
    body = data[32:]
    if options & 2:
        body = zlib.decompress(body)
    document = bson.decode(body, codec_options=CodecOptions(document_class=SON))
    text = open(json_path, "rb").read().decode("utf-8")
    parsed = json.loads(text, object_pairs_hook=lambda pairs: ("obj", pairs))

    def tag_arrays(v):
        if isinstance(v, tuple) and v[0] == "obj":
            return ("obj", [(k, tag_arrays(x)) for k, x in v[1]])
        if isinstance(v, list):
            return ("arr", [tag_arrays(x) for x in v])
        return v

    tagged_json = tag_arrays(parsed)
    raw_keys = walk(body, 0, len(body), "", [])
    json_key_list = keys_of(tagged_json, "", [])
    if raw_keys != json_key_list:
        print("key lists differ:", raw_keys[:20], json_key_list[:20])
        return 1

    def untag(v):
        if isinstance(v, tuple) and v[0] == "obj":
            return ("obj", [(k, untag(x)) for k, x in v[1]])
        if isinstance(v, tuple) and v[0] == "arr":
            return [untag(x) for x in v[1]]
        return v

    if merged(normalise_json(untag(tagged_json))) != normalise_bson(document):
        print("documents differ")
        return 1
    print("ok", len(raw_keys), "keys")
    return 0


if __name__ == "__main__":
    sys.exit(main())
