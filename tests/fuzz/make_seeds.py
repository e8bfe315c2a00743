#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: valid signatures, as each harness reads
its input, made by the reference signer (checked against RFC 8032 and
OpenSSL in tests/reference) and crafted at the rule's edges.

    python3 -m tests.fuzz.make_seeds OUTPUT_DIR   (from the top)

writes OUTPUT_DIR/<harness>/<name>.
"""

import os
import sys

from tests.differential import classes
from tests.differential.craft import TEST_KEY, TEST_SIGNER

# Cases of these classes that the library accepts make the signature seeds.
SEED_CLASSES = ("honest signatures, token lengths", "R of small order",
                "R = honest R + small-order point", "mixed-order A, holds only with the cofactor",
                "A of small order", "R non-canonical", "A non-canonical")


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    n = 0
    for case in classes.all_cases():
        if case.cls not in SEED_CLASSES or not case.expect:
            continue
        message = case.message if case.message is not None else case.token
        if len(message) > 4000:
            continue
        n += 1
        write(os.path.join(out, "fuzz_token_check"), "valid-%03d" % n,
              case.key + case.signature + message)
        if case.key == TEST_KEY and case.token is not None:
            write(os.path.join(out, "fuzz_hex_entry"), "valid-%03d" % n,
                  case.signature.hex().encode() + b"\0" + case.token)
    token = b"user=alice;role=reader;expires=2027-01-01"
    text = TEST_SIGNER.sign(token).hex()
    write(os.path.join(out, "fuzz_hex_entry"), "upper-case", text.upper().encode() + b"\0" + token)
    write(os.path.join(out, "fuzz_hex_entry"), "text-goes-on", text.encode() + b"\n\0" + token)
    for length in (0, 1, 127, 128, 129, 255, 256, 257, 1024):
        write(os.path.join(out, "fuzz_digest"), "length-%d" % length,
              bytes(i & 0xFF for i in range(length)))


if __name__ == "__main__":
    main()
