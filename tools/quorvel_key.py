#!/usr/bin/env python3
"""Check the Ed25519 public key that quorvel is built with and print it as hex.

    quorvel_key.py --hex HEX [--refuse-test-key]
    quorvel_key.py --file PATH [--refuse-test-key] [--pem-only]
    quorvel_key.py --test-key [--refuse-test-key]

PATH holds a PEM public key as `openssl pkey -pubout` writes it, or the 32 raw
key bytes; --pem-only takes only the former (cmake/PublicKeyTool.cmake says
when, and why).

The exit status says what the key is, so that a caller never reads the
messages, which are for people:

    0  a key of your own: its 64 lower-case hex digits on stdout
    1  refused: no key the library may hold (form, file, curve point, small
       order, a private key, raw bytes under --pem-only); one line on stderr
    2  the command line is wrong; one line on stderr
    3  a published test key of RFC 8032, whose private key anyone has: its hex
       digits on stdout and one line on stderr naming it; with
       --refuse-test-key nothing on stdout, and the refusal on stderr

A key is refused when the library could never verify anything under it safely:
bytes that are no curve point, or a point of small order, under which anyone
can forge signatures. Decoding matches what the library's verifier
(Monocypher) accepts: RFC 8032 point decoding, except that y >= p is taken
modulo p and x = 0 with the sign bit set is allowed.

Python 3 standard library only: this runs at configure time on any machine.
"""

import argparse
import base64
import binascii
import os
import re
import stat
import sys

OWN_KEY = 0
REFUSED = 1
USAGE = 2
PUBLISHED_TEST_KEY = 3

P = 2**255 - 19
# The inverse by Fermat's little theorem: pow(x, -1, p) needs Python 3.8,
# and the build asks for 3.7.
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)

# The public keys of RFC 8032 section 7.1, whose private keys are published
# beside them: anyone can sign for these.
PUBLISHED_TEST_KEYS = {
    bytes.fromhex(k): name for name, k in [
        ("TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
        ("TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
        ("TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
        ("TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"),
        ("TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"),
    ]
}

# The key of builds made without one (for tests only).
TEST_KEY = next(k for k, name in PUBLISHED_TEST_KEYS.items() if name == "TEST 1")

# A PEM public key is a few hundred bytes; reading stops well above that, so
# that a wrong path (a device, a huge file) fails at once.
MAX_FILE_BYTES = 4096

# DER of an Ed25519 SubjectPublicKeyInfo, up to the 32 key bytes.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")

# Algorithm OIDs (as DER) of keys people hand over by mistake, so that the
# message can say what the file holds rather than only what it is not.
OTHER_KEY_TYPES = [
    (bytes.fromhex("06032b656e"), "an X25519 key"),
    (bytes.fromhex("06032b656f"), "an X448 key"),
    (bytes.fromhex("06032b6571"), "an Ed448 key"),
    (bytes.fromhex("06092a864886f70d010101"), "an RSA key"),
    (bytes.fromhex("06072a8648ce3d0201"), "an elliptic-curve (EC) key"),
    (bytes.fromhex("06072a8648ce380401"), "a DSA key"),
]

HEX_DIGITS = "0123456789abcdefABCDEF"
PEM_BEGIN = re.compile(rb"-----BEGIN ([^-\r\n]*)-----")
PEM_BEGIN_PUBLIC = b"-----BEGIN PUBLIC KEY-----"
PEM_END_PUBLIC = b"-----END PUBLIC KEY-----"


class KeyProblem(Exception):
    """A key that must not be built in; the text is shown to the user."""


def key_from_hex(text):
    # Positions count in the value as given, leading whitespace included,
    # so that they match what the user typed.
    start = len(text) - len(text.lstrip())
    digits = text.strip()
    for i, ch in enumerate(digits):
        if ch not in HEX_DIGITS:
            # ascii() so that an invisible or look-alike character shows up.
            raise KeyProblem(
                f"character {ascii(ch)} at position {start + i + 1} is not a "
                "hex digit (give 64 hex digits, no 0x prefix, no separators)")
    if len(digits) != 64:
        raise KeyProblem(
            f"{len(digits)} hex digits given; an Ed25519 public key is "
            "64 hex digits (32 bytes)")
    return bytes.fromhex(digits)


def read_small_file(path):
    # O_NONBLOCK: opening a FIFO must not wait for a writer. Only a regular
    # file is read at all (not /dev/zero, not a pipe).
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise KeyProblem("not a regular file")
            data = f.read(MAX_FILE_BYTES + 1)
    except OSError as e:
        raise KeyProblem(f"cannot read: {e.strerror or e}") from None
    if len(data) > MAX_FILE_BYTES:
        raise KeyProblem(
            f"more than {MAX_FILE_BYTES} bytes: too large for a key file")
    return data


def key_from_file(path, pem_only):
    data = read_small_file(path)
    if len(data) == 32 and not data.startswith(b"-----BEGIN"):
        if pem_only:
            # Nothing of the bytes is shown: they may be a private seed.
            raise KeyProblem(
                "32 raw bytes, which could as well be a private key; this "
                "build takes only a PEM public key, made with "
                "`openssl pkey -in key.pem -pubout`")
        return data
    if b"-----BEGIN" in data:
        return key_from_pem(data)
    raise KeyProblem(
        f"neither a PEM Ed25519 public key nor 32 raw bytes: the file has "
        f"{len(data)} bytes")


def key_from_pem(data):
    labels = [m.decode("ascii", "replace") for m in PEM_BEGIN.findall(data)]
    # Checked first and on every block, so that a private key is never
    # decoded and nothing of it can end up in a message.
    if any("PRIVATE" in label for label in labels):
        raise KeyProblem(
            "this is a PRIVATE key; give its public half instead, made with "
            "`openssl pkey -in key.pem -pubout`")
    if "PUBLIC KEY" not in labels:
        raise KeyProblem(
            "neither a PEM Ed25519 public key nor 32 raw bytes: "
            "expected a PEM 'PUBLIC KEY' block, found "
            + (", ".join(repr(label) for label in labels) or "none"))
    begin = data.index(PEM_BEGIN_PUBLIC) + len(PEM_BEGIN_PUBLIC)
    end = data.find(PEM_END_PUBLIC, begin)
    if end < 0:
        raise KeyProblem("the PEM 'PUBLIC KEY' block has no END line")
    try:
        # Line breaks (LF or CRLF) are not part of the base64 text.
        der = base64.b64decode(b"".join(data[begin:end].split()),
                               validate=True)
    except binascii.Error as e:
        raise KeyProblem(
            f"the PEM 'PUBLIC KEY' block is not valid base64 ({e})") from None
    return key_from_spki(der)


def key_from_spki(der):
    # An Ed25519 key has exactly one DER form, so a byte comparison is a
    # full parse; no ASN.1 decoder is needed.
    if len(der) == 44 and der.startswith(ED25519_SPKI_PREFIX):
        return der[len(ED25519_SPKI_PREFIX):]
    for oid, name in OTHER_KEY_TYPES:
        if oid in der[:24]:  # the algorithm OID sits near the start
            raise KeyProblem(f"the PEM public key is {name}, not Ed25519")
    raise KeyProblem(
        f"the PEM public key is not an Ed25519 key: its {len(der)} bytes of "
        "DER are not the 44-byte Ed25519 form")


def decode_point(key):
    """RFC 8032 5.1.3 decoding, in extended coordinates (X, Y, Z, T)."""
    n = int.from_bytes(key, "little")
    sign = n >> 255
    y = (n & ((1 << 255) - 1)) % P  # y >= p is accepted, as the verifier does
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P  # never 0: -1/d is not a square
    x = u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if v * x * x % P == (-u) % P:
        x = x * SQRT_M1 % P
    if v * x * x % P != u:
        raise KeyProblem(
            "not a point of the Ed25519 curve (no x exists for its y), "
            "so not a public key")
    if x & 1 != sign:
        # For x = 0 this keeps 0: the sign bit is ignored, as the verifier does.
        x = (P - x) % P
    return (x, y, 1, x * y % P)


def add(p1, p2):
    # RFC 8032 5.1.4 addition; complete on this curve, so it also doubles.
    x1, y1, z1, t1 = p1
    x2, y2, z2, t2 = p2
    a = (y1 - x1) * (y2 - x2) % P
    b = (y1 + x1) * (y2 + x2) % P
    c = 2 * D * t1 * t2 % P
    d = 2 * z1 * z2 % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def check_point(key):
    point = decode_point(key)
    for _ in range(3):
        point = add(point, point)
    x, y, z, _ = point
    if x == 0 and y == z:  # 8 * point is the neutral element (0, 1)
        raise KeyProblem(
            "a point of small order (its order divides 8): anyone could "
            "forge signatures for it")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # Usage errors follow the same rule as every other failure:
        # one line on stderr.
        fail(USAGE, f"{message}; {' '.join(self.format_usage().split())}")


def fail(status, message):
    print(f"quorvel_key: {message}", file=sys.stderr)
    sys.exit(status)


def read_key(args):
    if args.test_key:
        return TEST_KEY
    if args.hex is not None:
        return key_from_hex(args.hex)
    return key_from_file(args.file, args.pem_only)


def main(argv=None):
    parser = Parser(prog="quorvel_key.py",
                    description="Check quorvel's Ed25519 public key.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--hex", help="the key as 64 hex digits")
    source.add_argument("--file", help="PEM public key or 32 raw bytes")
    source.add_argument("--test-key", action="store_true",
                        help="the RFC 8032 test key (builds without a key)")
    parser.add_argument("--refuse-test-key", action="store_true",
                        help="refuse the RFC 8032 test keys (release builds)")
    parser.add_argument("--pem-only", action="store_true",
                        help="take the key only from a PEM public key file")
    args = parser.parse_args(argv)
    if args.pem_only and args.file is None:
        fail(USAGE, "--pem-only: give the key as --file with a PEM public "
             "key, not as hex digits")
    where = "--hex" if args.hex is not None else args.file or "--test-key"
    try:
        key = read_key(args)
        check_point(key)
    except KeyProblem as e:
        fail(REFUSED, f"{where}: {e}")
    if key not in PUBLISHED_TEST_KEYS:
        print(key.hex())
        return OWN_KEY
    name = PUBLISHED_TEST_KEYS[key]
    if args.refuse_test_key:
        fail(PUBLISHED_TEST_KEY,
             f"{where}: the published test key of RFC 8032 {name} (its "
             "private key is public); a release build needs your own key")
    print(key.hex())
    print(f"quorvel_key: {where}: the published test key of RFC 8032 {name} "
          "(its private key is public): for tests only", file=sys.stderr)
    return PUBLISHED_TEST_KEY


if __name__ == "__main__":
    sys.exit(main())
