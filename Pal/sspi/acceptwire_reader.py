"""A reader of the accept helper's frames, written from the table in
acceptwire.h: prints each frame of the file as one line of fields.

    acceptwire_reader.py FILE request|reply
"""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    kind = sys.argv[2]
    at = 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        body = data[at + 4:at + 4 + length]
        at += 4 + length
        pos = 0

        def number(size):
            nonlocal pos
            value = int.from_bytes(body[pos:pos + size], "little")
            pos += size
            return value

        def string():
            nonlocal pos
            n = number(4)
            value = body[pos:pos + n]
            pos += n
            return value.hex()

        if kind == "request":
            k = number(1)
            fields = [k, number(8)]
            if k == 1:
                fields += [number(1), string(), string()]
        else:
            fields = [number(8), number(4), number(4), string(), string(), string()]
        assert pos == len(body), "trailing bytes"
        print(" ".join(str(f) for f in fields))


main()
