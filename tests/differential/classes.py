"""The named classes of crafted cases that the differential test puts through
the library and the reference.

A case holds a key, a signature and what is signed: a message, for the
check with the key as a parameter (CheckSignature), and/or a token, for the
exports under the built-in test key (Qv_VerifyTokenStr, Qv_VerifyTokenHex),
which see the token's bytes before its first NUL. `expect` is the verdict
the case was built to get; the reference must give it too.

Everything is deterministic: the same classes and counts on every run.
"""

import random
from collections import namedtuple

from tests.differential import craft
from tests.differential.craft import L, P, ref, TEST_KEY, TEST_SIGNER, SMALL_ORDER

Case = namedtuple("Case", "cls label key signature message token expect")

BASE_TOKEN = b"user=alice;role=reader;expires=2027-01-01"
TOKEN_LENGTHS = (0, 1, 63, 64, 127, 128, 129, 1024, 65536)


def token_case(cls, label, signature, token, expect, message=None):
    """A case for the exports, and for the check too when message is set."""
    return Case(cls, label, TEST_KEY, signature, message, token, expect)


def key_case(cls, label, key, signature, message, expect):
    """A case for the check with its own key only."""
    return Case(cls, label, key, signature, message, None, expect)


def both(cls, label, signature, message, expect):
    """A message without NUL bytes under the test key: every route."""
    return Case(cls, label, TEST_KEY, signature, message, message, expect)


def honest_lengths(rng):
    cls = "honest signatures, token lengths"
    for n in TOKEN_LENGTHS:
        token = bytes(rng.randrange(1, 256) for _ in range(n))
        yield both(cls, "test key, %d bytes" % n, TEST_SIGNER.sign(token), token, True)
        # Another key, and any bytes (NUL too) through the check.
        signer = craft.Signer(rng.randbytes(32))
        message = rng.randbytes(n)
        yield key_case(cls, "other key, %d bytes" % n, signer.key,
                       signer.sign(message), message, True)


def signature_bit_flips(rng):
    cls = "single-bit flips of a valid signature"
    signature = TEST_SIGNER.sign(BASE_TOKEN)
    for i in range(512):
        yield both(cls, "bit %d" % i, craft.flip_bit(signature, i), BASE_TOKEN, False)


def token_changes(rng):
    cls = "token bytes changed, removed, added"
    t = BASE_TOKEN
    signature = TEST_SIGNER.sign(t)
    for i in range(len(t)):
        changed = t[:i] + bytes([t[i] ^ 0x20]) + t[i + 1:]
        yield both(cls, "byte %d changed" % i, signature, changed, False)
        yield both(cls, "byte %d removed" % i, signature, t[:i] + t[i + 1:], False)
    for i in range(len(t) + 1):
        yield both(cls, "byte added at %d" % i, signature, t[:i] + b"=" + t[i:], False)
    for end in (b"\n", b"\r\n", b" ", b"\t"):
        yield both(cls, "trailing %r" % end, signature, t + end, False)
    yield both(cls, "upper case", signature, t.upper(), False)


def nul_in_token(rng):
    cls = "NUL inside the token, bytes after the NUL"
    t = BASE_TOKEN
    signature = TEST_SIGNER.sign(t)
    yield token_case(cls, "bytes after the NUL ignored", signature,
                     t + b"\0role=admin", True)
    yield token_case(cls, "bytes after two NULs ignored", signature,
                     t + b"\0\0\xff\xfe", True)
    yield token_case(cls, "NUL inside: the message ends there", signature,
                     t[:10] + b"\0" + t[11:], False)
    whole = t + b"\0role=admin"
    yield token_case(cls, "signed over the bytes after the NUL too",
                     TEST_SIGNER.sign(whole), whole, False)
    yield token_case(cls, "signed over the token and its NUL",
                     TEST_SIGNER.sign(t + b"\0"), t, False, message=t)
    yield token_case(cls, "empty token, signed over nothing",
                     TEST_SIGNER.sign(b""), b"", True, message=b"")
    yield token_case(cls, "empty token, signed over one NUL",
                     TEST_SIGNER.sign(b"\0"), b"", False, message=b"")
    yield token_case(cls, "NUL first, then the signed bytes", signature,
                     b"\0" + t, False)


def small_order_r(rng):
    cls = "R of small order"
    for i, point in enumerate(SMALL_ORDER):
        r_bytes = ref.encode_point(point)
        label = "R = [%d]T, order %d" % (i, craft.order(point))
        # r = 0: S = k a leaves [S]B - [k]A - R = -R, of small order.
        yield both(cls, label, TEST_SIGNER.sign_with_r(BASE_TOKEN, 0, r_bytes),
                   BASE_TOKEN, True)
        yield both(cls, label + ", S one too many",
                   TEST_SIGNER.sign_with_r(BASE_TOKEN, 1, r_bytes), BASE_TOKEN, False)


def r_plus_small_order(rng):
    cls = "R = honest R + small-order point"
    for i, point in enumerate(SMALL_ORDER):
        for m in range(2):
            message = b"%s;n=%d" % (BASE_TOKEN, m)
            signature = TEST_SIGNER.sign(message, nonce=rng.randrange(1, L),
                                         r_offset=point)
            yield both(cls, "R + [%d]T, message %d" % (i, m), signature, message, True)


def mixed_order_a(rng):
    """A = [a]B + T: S = r + k a leaves -[k]T, which is the neutral element
    exactly when k is a multiple of T's order."""
    needs = "mixed-order A, holds only with the cofactor"
    without = "mixed-order A, holds without the cofactor too"
    signer = craft.Signer(rng.randbytes(32))
    r = rng.randrange(1, L)
    r_bytes = ref.encode_point(ref.base_mul(r))
    for i, point in enumerate(SMALL_ORDER[1:], 1):
        key = ref.encode_point(ref.point_add(signer.point, point))
        wanted = {needs, without}
        n = 0
        while wanted:
            message = b"mixed-order key %d, message %d" % (i, n)
            n += 1
            k = ref.sha512_mod_l(r_bytes, key, message)
            cls = without if k % craft.order(point) == 0 else needs
            if cls in wanted:
                wanted.remove(cls)
                yield key_case(cls, "A + [%d]T" % i, key,
                               signer.sign_with_r(message, r, r_bytes, key), message, True)


def small_order_a(rng):
    cls = "A of small order"
    honest_r = ref.encode_point(ref.base_mul(rng.randrange(1, L)))
    for i, point in enumerate(SMALL_ORDER):
        key = ref.encode_point(point)
        r_bytes = ref.encode_point(SMALL_ORDER[(i + 3) % 8])
        message = b"small-order key %d" % i
        # [k]A and R both of small order, S = 0.
        yield key_case(cls, "A = [%d]T, R small, S = 0" % i, key,
                       r_bytes + craft.with_s(0), message, True)
        yield key_case(cls, "A = [%d]T, R of full order, S = 0" % i, key,
                       honest_r + craft.with_s(0), message, False)


def s_out_of_range(rng):
    cls = "S out of range"
    signature = TEST_SIGNER.sign(BASE_TOKEN)
    r_bytes, s = signature[:32], int.from_bytes(signature[32:], "little")
    values = [("S = L", L), ("S = L + 1", L + 1), ("S = 2^253", 2**253),
              ("S = 2^256 - 1", 2**256 - 1),
              ("bit 253 set", s | 1 << 253), ("bit 254 set", s | 1 << 254),
              ("bit 255 set", s | 1 << 255), ("top 3 bits set", s | 7 << 253)]
    n = 1
    while s + n * L < 2**256:
        values.append(("S + %dL" % n, s + n * L))
        n += 1
    for label, value in values:
        yield both(cls, label, r_bytes + craft.with_s(value), BASE_TOKEN, False)
    # S = 0 is accepted with A and R of small order; L, 2L ... must not be.
    key, r_small = ref.encode_point(SMALL_ORDER[2]), ref.encode_point(SMALL_ORDER[5])
    yield key_case(cls, "small-order A and R, S = 0", key,
                   r_small + craft.with_s(0), BASE_TOKEN, True)
    for n in range(1, 16):
        yield key_case(cls, "small-order A and R, S = %dL" % n, key,
                       r_small + craft.with_s(n * L), BASE_TOKEN, False)


def non_canonical_encodings():
    """Every encoding of y + p (y below 19) with either sign, and the two
    points with x = 0 (y = 1 and y = -1) with their sign bit set, as
    (label, bytes, decoded point or None)."""
    out = [("y = 1, sign set", craft.encoding(1, 1)),
           ("y = p - 1, sign set", craft.encoding(P - 1, 1))]
    for y in craft.NON_CANONICAL_Y:
        for sign in (0, 1):
            out.append(("y = p + %d, sign %d" % (y, sign), craft.encoding(P + y, sign)))
    return [(label, e, ref.decode_point(e)) for label, e in out]


def non_canonical_r(rng):
    cls = "R non-canonical"
    for label, r_bytes, point in non_canonical_encodings():
        if point is not None and craft.order(point):
            # Small order: S = k a works with k over the bytes as written,
            # and not with k over the canonical re-encoding.
            yield both(cls, label, TEST_SIGNER.sign_with_r(BASE_TOKEN, 0, r_bytes),
                       BASE_TOKEN, True)
            yield both(cls, label + ", k over the canonical R",
                       TEST_SIGNER.sign_with_r(BASE_TOKEN, 0, r_bytes,
                                               hashed_r=ref.encode_point(point)),
                       BASE_TOKEN, False)
        else:
            # A point of unknown discrete log, or none at all.
            yield both(cls, label, r_bytes + craft.with_s(rng.randrange(L)),
                       BASE_TOKEN, False)


def non_canonical_a(rng):
    cls = "A non-canonical"
    r_small = ref.encode_point(SMALL_ORDER[1])
    honest_r = ref.encode_point(ref.base_mul(rng.randrange(1, L)))
    for label, key, point in non_canonical_encodings():
        if point is not None and craft.order(point):
            yield key_case(cls, label + ", R small, S = 0", key,
                           r_small + craft.with_s(0), BASE_TOKEN, True)
            yield key_case(cls, label + ", R of full order, S = 0", key,
                           honest_r + craft.with_s(0), BASE_TOKEN, False)
        else:
            yield key_case(cls, label, key, honest_r + craft.with_s(rng.randrange(L)),
                           BASE_TOKEN, False)


def not_on_curve(rng):
    cls = "R or A with no x on the curve"
    signature = TEST_SIGNER.sign(BASE_TOKEN)
    ys = ref.ys_without_x(6) + [rng.randrange(P) for _ in range(40)]
    ys = [y for y in ys if ref.x_for_y(y) is None][:12]
    ys += [y + P for y in ref.ys_without_x(3)]
    for y in ys:
        for sign in (0, 1):
            e = craft.encoding(y, sign)
            label = "y = %s, sign %d" % (y if y < 2**64 else "0x%x" % y, sign)
            yield both(cls, "R: " + label, e + signature[32:], BASE_TOKEN, False)
            yield key_case(cls, "A: " + label, e, signature, BASE_TOKEN, False)


CLASSES = [honest_lengths, signature_bit_flips, token_changes, nul_in_token,
           small_order_r, r_plus_small_order, mixed_order_a, small_order_a,
           s_out_of_range, non_canonical_r, non_canonical_a, not_on_curve]


def all_cases(seed=8032):
    rng = random.Random(seed)
    for make in CLASSES:
        yield from make(rng)
