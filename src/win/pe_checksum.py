#!/usr/bin/env python3
"""Write the checksum field of a Windows image (PE), as Microsoft's linker
does with /release.

    pe_checksum.py IMAGE

lld-link leaves the field 0. Code-signing tools write it when they add or
remove a signature, so without it a signed DLL with its signature removed
again would differ from the built one, and the release could not show that
it ships the bytes it built. The sum is the one Windows checks: the image
as 16-bit little-endian words, the field itself left out, folded to 16 bits
with end-around carry, plus the image's length.

Python 3 standard library only: this runs after every link of the DLL.
"""

import struct
import sys


def checksum_offset(image):
    """Where the checksum lies: 64 bytes into the optional header, which
    follows the PE signature and the 20-byte file header."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    return pe + 4 + 20 + 64


def pe_checksum(image):
    field = checksum_offset(image)
    padded = image + b"\0" * (len(image) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    # The field's own two words count as zero.
    total -= sum(struct.unpack_from("<2H", padded, field))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def main(path):
    with open(path, "r+b") as f:
        image = f.read()
        f.seek(checksum_offset(image))
        f.write(struct.pack("<I", pe_checksum(image)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    main(sys.argv[1])
