#!/usr/bin/python3
"""Writes the zip archives the reader's tests open: python's own zip writer, so the reader
is checked against a writer other than ours.

usage: make_zips.py <out dir> [content bytes]
"""
import io
import os
import random
import struct
import sys
import zipfile

out = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000

# Half text-like runs, half noise: every method then has both long matches and literals.
rng = random.Random(29)
parts = []
while sum(map(len, parts)) < size:
    if rng.random() < 0.5:
        parts.append((b"firmware block %d " % rng.randrange(1000)) * rng.randrange(1, 40))
    else:
        parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
content = b"".join(parts)[:size]
with open(os.path.join(out, "data.bin"), "wb") as f:
    f.write(content)

methods = {
    "stored": zipfile.ZIP_STORED,
    "deflated": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}
for name, method in methods.items():
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", method) as z:
        z.writestr("data.bin", content)
        z.writestr("empty.txt", b"")
        z.mkdir("images/")


class Unseekable(io.RawIOBase):
    """A pipe-like target: the writer must put sizes in data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def seekable(self):
        return False

    def tell(self):
        raise OSError("unseekable")

    def write(self, b):
        return self.f.write(b)


with open(os.path.join(out, "descriptor.zip"), "wb") as f:
    with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("data.bin", content)
        with z.open("streamed.bin", "w") as e:
            e.write(content[:1000])


def central_records(data):
    """Offsets of the central directory records, in order."""
    end = data.rfind(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    pos, records = cd_offset, []
    for _ in range(count):
        records.append(pos)
        n, e, c = struct.unpack_from("<HHH", data, pos + 28)
        pos += 46 + n + e + c
    return records


def write_patched(name, content, patch):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("data.bin", content)
    data = bytearray(buf.getvalue())
    patch(data, central_records(data)[0])
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def damage(data, record):
    local = struct.unpack_from("<I", data, record + 42)[0]
    n, e = struct.unpack_from("<HH", data, local + 26)
    data[local + 30 + n + e + len(content) - 1] ^= 0x5A


def zip64_sizes(data, record):
    struct.pack_into("<II", data, record + 20, 0xFFFFFFFF, 0xFFFFFFFF)


def encrypt(data, record):
    local = struct.unpack_from("<I", data, record + 42)[0]
    data[record + 8] |= 1
    data[local + 6] |= 1


write_patched("damaged.zip", content, damage)
write_patched("zip64.zip", content, zip64_sizes)
write_patched("encrypted.zip", content, encrypt)

with zipfile.ZipFile(os.path.join(out, "small.zip"), "w") as z:
    z.writestr("a.txt", b"the first entry\n" * 8, zipfile.ZIP_DEFLATED)
    z.writestr("b.txt", b"second", zipfile.ZIP_STORED)
