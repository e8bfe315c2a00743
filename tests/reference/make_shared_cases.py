#!/usr/bin/env python3
"""Regenerates tests/data/shared_cases.inc.

Run from the repository root:

    python3 -m tests.reference.make_shared_cases

Every expected answer comes from outside quorvel: signatures are made and
checked by OpenSSL (the `openssl` command, or libcrypto through ctypes for the
one message the command cannot take: the empty one), digests come from
Python's hashlib. Before writing anything the script re-proves the RFC 8032
vectors in tests/data/rfc8032_ed25519.txt with OpenSSL and aborts if one fails.

The output is deterministic: Ed25519 signing has no randomness, and nothing
here depends on time or the environment.
"""

import base64
import ctypes
import ctypes.util
import hashlib
import os
import subprocess
import sys
import tempfile

from tests.reference import ed25519_ref as ref
from tests.reference.vectors import rfc8032_vectors

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT_PATH = os.path.join(HERE, os.pardir, "data", "shared_cases.inc")
OPENSSL = os.environ.get("OPENSSL", "openssl")

L = ref.L

PKCS8_ED25519_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
SPKI_ED25519_PREFIX = bytes.fromhex("302a300506032b6570032100")


def fail(message):
    sys.exit("make_shared_cases.py: " + message)


# --------------------------------------------------------------------------
# OpenSSL


class OpenSSL:
    """Ed25519 through OpenSSL; files live in a private temporary directory."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.serial = 0
        self.libcrypto = None

    def _path(self, stem, data):
        self.serial += 1
        path = os.path.join(self.workdir, "%s%d.bin" % (stem, self.serial))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def _run(self, *args):
        return subprocess.run([OPENSSL] + list(args), capture_output=True)

    def public_key(self, seed):
        key = self._path("key", PKCS8_ED25519_PREFIX + seed)
        r = self._run("pkey", "-inform", "DER", "-in", key,
                      "-pubout", "-outform", "DER")
        if r.returncode != 0 or len(r.stdout) != 44:
            fail("openssl pkey failed: " + r.stderr.decode(errors="replace"))
        if r.stdout[:12] != SPKI_ED25519_PREFIX:
            fail("unexpected SubjectPublicKeyInfo from openssl pkey")
        return r.stdout[-32:]

    def sign(self, seed, message):
        if not message:
            return self._libcrypto_sign(seed)
        key = self._path("key", PKCS8_ED25519_PREFIX + seed)
        msg = self._path("msg", message)
        r = self._run("pkeyutl", "-sign", "-rawin", "-inkey", key,
                      "-keyform", "DER", "-in", msg)
        if r.returncode != 0 or len(r.stdout) != 64:
            fail("openssl pkeyutl -sign failed: "
                 + r.stderr.decode(errors="replace"))
        return r.stdout

    def verify(self, public_key, message, signature):
        if not message:
            return self._libcrypto_verify(public_key, signature)
        pub = self._path("pub", SPKI_ED25519_PREFIX + public_key)
        msg = self._path("msg", message)
        sig = self._path("sig", signature)
        r = self._run("pkeyutl", "-verify", "-rawin", "-pubin",
                      "-inkey", pub, "-keyform", "DER",
                      "-in", msg, "-sigfile", sig)
        out = r.stdout.decode(errors="replace")
        if r.returncode == 0 and "Signature Verified Successfully" in out:
            return True
        if r.returncode == 1 and "Signature Verification Failure" in out:
            return False
        fail("openssl pkeyutl -verify gave no verdict: " + out
             + r.stderr.decode(errors="replace"))

    # `openssl pkeyutl -rawin` (3.0) refuses a zero-length input file, so
    # the empty message goes through the same OpenSSL library via ctypes.

    def _lib(self):
        if self.libcrypto is None:
            name = ctypes.util.find_library("crypto")
            if not name:
                fail("libcrypto not found (needed for the empty message)")
            lib = ctypes.CDLL(name)
            vp, sz = ctypes.c_void_p, ctypes.c_size_t
            lib.EVP_PKEY_new_raw_private_key.restype = vp
            lib.EVP_PKEY_new_raw_private_key.argtypes = [
                ctypes.c_int, vp, ctypes.c_char_p, sz]
            lib.EVP_PKEY_new_raw_public_key.restype = vp
            lib.EVP_PKEY_new_raw_public_key.argtypes = [
                ctypes.c_int, vp, ctypes.c_char_p, sz]
            lib.EVP_PKEY_free.argtypes = [vp]
            lib.EVP_MD_CTX_new.restype = vp
            lib.EVP_MD_CTX_free.argtypes = [vp]
            for init in (lib.EVP_DigestSignInit, lib.EVP_DigestVerifyInit):
                init.argtypes = [vp, vp, vp, vp, vp]
            lib.EVP_DigestSign.argtypes = [
                vp, ctypes.c_char_p, ctypes.POINTER(sz), ctypes.c_char_p, sz]
            lib.EVP_DigestVerify.argtypes = [
                vp, ctypes.c_char_p, sz, ctypes.c_char_p, sz]
            self.libcrypto = lib
        return self.libcrypto

    EVP_PKEY_ED25519 = 1087

    def _libcrypto_sign(self, seed):
        lib = self._lib()
        pkey = lib.EVP_PKEY_new_raw_private_key(
            self.EVP_PKEY_ED25519, None, seed, 32)
        ctx = lib.EVP_MD_CTX_new()
        sig = ctypes.create_string_buffer(64)
        siglen = ctypes.c_size_t(64)
        ok = (pkey and ctx
              and lib.EVP_DigestSignInit(ctx, None, None, None, pkey) == 1
              and lib.EVP_DigestSign(ctx, sig, ctypes.byref(siglen),
                                     b"", 0) == 1
              and siglen.value == 64)
        lib.EVP_MD_CTX_free(ctx)
        lib.EVP_PKEY_free(pkey)
        if not ok:
            fail("libcrypto could not sign the empty message")
        return sig.raw

    def _libcrypto_verify(self, public_key, signature):
        lib = self._lib()
        pkey = lib.EVP_PKEY_new_raw_public_key(
            self.EVP_PKEY_ED25519, None, public_key, 32)
        ctx = lib.EVP_MD_CTX_new()
        if not (pkey and ctx
                and lib.EVP_DigestVerifyInit(ctx, None, None, None,
                                             pkey) == 1):
            fail("libcrypto could not set up verification")
        result = lib.EVP_DigestVerify(ctx, signature, len(signature), b"", 0)
        lib.EVP_MD_CTX_free(ctx)
        lib.EVP_PKEY_free(pkey)
        return result == 1


# --------------------------------------------------------------------------
# RFC 8032 vectors


def prove_vectors(ossl, vectors):
    for v in vectors:
        if ossl.public_key(v["seed"]) != v["public_key"]:
            fail(v["name"] + ": OpenSSL derives a different public key")
        if ossl.sign(v["seed"], v["message"]) != v["signature"]:
            fail(v["name"] + ": OpenSSL makes a different signature")
        if not ossl.verify(v["public_key"], v["message"], v["signature"]):
            fail(v["name"] + ": OpenSSL rejects the signature")


# --------------------------------------------------------------------------
# Building blocks for the cases


def sig_with_s(signature, s):
    return signature[:32] + s.to_bytes(32, "little")


def flip_bit(signature, byte_index, bit):
    b = bytearray(signature)
    b[byte_index] ^= 1 << bit
    return bytes(b)


def mixed_case(hex_text):
    out, upper = [], False
    for c in hex_text:
        if c.isalpha():
            c = c.upper() if upper else c
            upper = not upper
        out.append(c)
    return "".join(out)


def pattern(length):
    return bytes(i & 0xFF for i in range(length))


def token_of_length(n):
    # A counting sequence ("0.1.2...."): printable and never periodic, so no
    # two hash blocks of a long token are alike.
    text = b"".join(b"%d." % i for i in range(400))
    assert len(text) >= n
    return text[:n]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


# Non-hex characters put where the honest text has the digit that a lax
# decoder would read them as. Such a decoder recovers the honest signature
# and accepts, so these cases catch it rather than passing by luck.
# (character, digit it passes for, only as a high nibble?, lax decoder)
DECODER_TRAPS = [
    ("g", "0", True, "a table defaulting to 0, or an 'a'..'g' range"),
    ("G", "0", True, "a table defaulting to 0, or an 'A'..'G' range"),
    ("\0", "0", False, "a table defaulting to 0 that reads past the NUL"),
    (" ", "0", True, "strtoul-style parsing of each pair, skipping blanks"),
    ("/", "f", True, "a '/'..'9' range, or (c & 15) + 9 * (c >> 6)"),
    (":", "a", False, "a '0'..':' range, or (c & 15) + 9 * (c >> 6)"),
    ("@", "9", False, "an '@'..'F' range, or (c & 15) + 9 * (c >> 6)"),
    ("`", "9", False, "a '`'..'f' range, or (c & 15) + 9 * (c >> 6)"),
]


def place_trap(hex_text, char, digit, high_only):
    for i, c in enumerate(hex_text):
        if c == digit and (i % 2 == 0 or not high_only):
            return hex_text[:i] + char + hex_text[i + 1:], i
    fail("no %r in the signature to hide %r behind" % (digit, char))


# --------------------------------------------------------------------------
# Cases


def build_verify_cases(ossl, test1):
    seed = test1["seed"]

    def sign(message):
        return ossl.sign(seed, message).hex()

    cases = []

    def add(name, token, signature_text, expected, comment):
        cases.append((name, token, signature_text, expected, comment))

    rfc_sig = test1["signature"].hex()
    add("rfc8032_test1_lower", b"", rfc_sig, 1,
        "RFC 8032 TEST 1: empty message")
    add("rfc8032_test1_upper", b"", rfc_sig.upper(), 1,
        "hex digits may be upper case")
    add("rfc8032_test1_mixed", b"", mixed_case(rfc_sig), 1,
        "or mixed case")

    for n in (1, 47, 48, 63, 64, 127, 128, 129, 175, 176, 1024):
        token = token_of_length(n)
        add("length_%d" % n, token, sign(token), 1,
            "%d-byte token; k hashes %d bytes" % (n, 64 + n))

    jwt = (b64url(b'{"alg":"EdDSA","typ":"JWT"}') + b"."
           + b64url(b'{"sub":"quorvel-test","iat":1700000000}'))
    add("jwt_style", jwt, sign(jwt), 1, "header.payload")

    high = b"caf\xc3\xa9;" + bytes(range(0x80, 0x100)) + b"abc"
    add("bytes_80_to_ff", high, sign(high), 1,
        "bytes >= 0x80 must hash as unsigned")

    base = b"sub=alice;scope=read;exp=1767225600"
    base_sig = ossl.sign(seed, base)
    h = base_sig.hex()
    add("base_token", base, h, 1, "the token most cases below alter")
    add("token_byte_changed", base.replace(b"alice", b"alicf"), h, 0,
        "one token byte changed")
    add("token_byte_removed", base[:-1], h, 0, "last token byte removed")
    add("token_byte_added", base + b"0", h, 0, "one token byte added")
    add("token_trailing_newline", base + b"\n", h, 0, "trailing newline")
    add("signed_with_terminator", base, sign(base + b"\0"), 0,
        "signature covers the token plus its NUL")
    add("bytes_after_nul_ignored", b"abc\0xyz", sign(b"abc"), 1,
        "only the bytes before the first NUL are the message")
    add("bytes_after_nul_not_signed", b"abc\0xyz", sign(b"abc\0xyz"), 0,
        "a signature over the bytes after the NUL is not for this token")

    add("r_low_bit_flipped", base, flip_bit(base_sig, 0, 0).hex(), 0,
        "R: bit 0 of byte 0")
    add("r_sign_bit_flipped", base, flip_bit(base_sig, 31, 7).hex(), 0,
        "R: sign of x (bit 7 of byte 31)")
    add("s_low_bit_flipped", base, flip_bit(base_sig, 32, 0).hex(), 0,
        "S: bit 0 of byte 32")
    add("s_top_bit_set", base, flip_bit(base_sig, 63, 7).hex(), 0,
        "S: bit 7 of byte 63")
    s = int.from_bytes(base_sig[32:], "little")
    if s + L >= 2**256:
        fail("S + L does not fit in 32 bytes")
    add("s_plus_l", base, sig_with_s(base_sig, s + L).hex(), 0,
        "S + L: equal mod L, but S must be below L")
    add("s_equals_l", base, sig_with_s(base_sig, L).hex(), 0, "S = L")
    if ref.x_for_y(2) is not None:
        fail("y = 2 unexpectedly has an x on the curve")
    off_curve_r = (2).to_bytes(32, "little") + base_sig[32:]
    add("r_not_on_curve", base, off_curve_r.hex(), 0,
        "R encodes y = 2, which has no x on the curve")
    add("all_zero", base, "00" * 64, 0, "all-zero signature")

    add("text_127_digits", base, h[:127], 0, "one digit short")
    add("text_empty", base, "", 0, "empty text")
    add("text_more_digits", base, h + "00", 1,
        "characters after the 128th are never read")
    add("text_newline", base, h + "\n", 1, "trailing newline after 128")
    add("text_trailer", base, h + "; other text", 1, "trailing text")
    add("text_0x_prefix", base, "0x" + h, 0, "0x prefix")
    pairs = [h[i:i + 2] for i in range(0, 128, 2)]
    add("text_colons", base, ":".join(pairs), 0, "colons between bytes")
    add("text_spaces", base, " ".join(pairs), 0, "spaces between bytes")
    for char, digit, high_only, fault in DECODER_TRAPS:
        text, index = place_trap(h, char, digit, high_only)
        name = "text_nul" if char == "\0" else "text_0x%02x" % ord(char)
        add(name, base, text, 0,
            "%r at %d in place of %r, read as %r by\n  %s"
            % (char, index, digit, digit, fault))
    return cases


def check_verify_cases(ossl, public_key, cases):
    """Each case whose text decodes must get OpenSSL's answer."""
    hexdigits = set("0123456789abcdefABCDEF")
    for name, token, text, expected, _ in cases:
        message = token.split(b"\0", 1)[0]
        head = text[:128]
        if len(head) == 128 and set(head) <= hexdigits:
            if ossl.verify(public_key, message, bytes.fromhex(head)) != \
                    bool(expected):
                fail(name + ": OpenSSL disagrees with the expected answer")
        elif expected != 0:
            fail(name + ": a text that does not decode must be rejected")


def build_digest_cases():
    cases = [("empty", b"", 0), ("one_byte", pattern(1), 1),
             ("abc", b"abc", 3)]
    for n in (127, 128, 129, 255, 256, 257):
        cases.append(("pattern_%d" % n, pattern(n), n))
    cases.append(("embedded_nuls", b"a\0b\0\0c\0", 7))
    cases.append(("length_shorter_than_data", b"abcxyz", 3))
    return [(name, data, length,
             hashlib.blake2b(data[:length], digest_size=32).hexdigest())
            for name, data, length in cases]


# --------------------------------------------------------------------------
# C++ output


HEX_DIGITS = b"0123456789abcdefABCDEF"


def c_string(data, indent, width=72):
    """A C string literal for data, split over lines as needed.

    Bytes outside printable ASCII become \\xHH; a literal is closed after
    such an escape when a hex digit follows, since C would swallow it.
    '?' is escaped so no trigraph can form.
    """
    pieces, after_hex = [], False
    literal = ""
    for byte in data:
        c = chr(byte)
        if c == '"' or c == "\\" or c == "?":
            unit, is_hex = "\\" + c, False
        elif 0x20 <= byte <= 0x7E:
            unit, is_hex = c, False
        else:
            unit, is_hex = "\\x%02x" % byte, True
        if after_hex and byte in HEX_DIGITS:
            pieces.append(literal)
            literal = ""
        if len(literal) + len(unit) > width:
            pieces.append(literal)
            literal = ""
        literal += unit
        after_hex = is_hex
    pieces.append(literal)
    lines, line = [], ""
    for piece in pieces:
        quoted = '"' + piece + '"'
        if line and len(line) + 1 + len(quoted) > width + 2:
            lines.append(line)
            line = quoted
        else:
            line = line + " " + quoted if line else quoted
    lines.append(line)
    return ("\n" + " " * indent).join(lines)


def render(public_key, verify_cases, digest_cases):
    out = []
    w = out.append
    w("// Generated by tests/reference/make_shared_cases.py; do not edit.")
    w("// Signatures: OpenSSL, with the RFC 8032 TEST 1 key. Digests: Python")
    w("// hashlib.blake2b(digest_size=32). See tests/data/README.md.")
    w("")
    w("// RFC 8032 TEST 1 public key, built into test builds of the library.")
    w("static const char kTestPublicKeyHex[] =")
    w("    " + c_string(public_key.hex().encode(), 4) + ";")
    w("")
    w("static const VerifyCase kVerifyCases[] = {")
    for name, token, text, expected, comment in verify_cases:
        for line in comment.split("\n"):
            w("    // " + line)
        w("    {" + c_string(name.encode(), 5) + ",")
        w("     " + c_string(token, 5) + ",")
        w("     " + c_string(text.encode("latin-1"), 5) + ",")
        w("     %d}," % expected)
    w("};")
    w("")
    w("static const DigestCase kDigestCases[] = {")
    for name, data, length, digest in digest_cases:
        w("    {" + c_string(name.encode(), 5) + ",")
        w("     " + c_string(data, 5) + ",")
        w("     %d," % length)
        w("     " + c_string(digest.encode(), 5) + "},")
    w("};")
    return "\n".join(out) + "\n"


def main():
    vectors = rfc8032_vectors()
    names = [v["name"] for v in vectors]
    if names != ["TEST_1", "TEST_2", "TEST_3", "TEST_1024", "TEST_SHA_abc"]:
        fail("rfc8032_ed25519.txt does not hold the five RFC 8032 vectors")
    test1 = vectors[0]
    with tempfile.TemporaryDirectory(prefix="quorvel-cases-") as workdir:
        ossl = OpenSSL(workdir)
        prove_vectors(ossl, vectors)
        verify_cases = build_verify_cases(ossl, test1)
        check_verify_cases(ossl, test1["public_key"], verify_cases)
    seen = set()
    for case in verify_cases:
        if case[0] in seen:
            fail("duplicate case name " + case[0])
        seen.add(case[0])
    text = render(test1["public_key"], verify_cases, build_digest_cases())
    with open(OUTPUT_PATH, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
