"""Random cases for the long differential run: honest signatures, honest
ones with something changed, and the crafted kinds of classes.py with
random parts. Case n of a seed is the same on every run."""

import random

from tests.differential import craft
from tests.differential.classes import Case
from tests.differential.craft import L, ref, SMALL_ORDER, TEST_KEY, TEST_SIGNER

_signers = []


def _signer(rng):
    # A few fixed signers: deriving a key costs as much as a signature.
    if not _signers:
        seeds = random.Random("quorvel signers")
        _signers.append(TEST_SIGNER)
        _signers.extend(craft.Signer(seeds.randbytes(32)) for _ in range(7))
    return rng.choice(_signers)


def _message(rng):
    n = rng.choice((rng.randrange(8), rng.randrange(200), rng.randrange(2000)))
    if rng.random() < 0.5:
        return bytes(rng.randrange(1, 256) for _ in range(n))
    return rng.randbytes(n)


def _encoding_of(rng, point):
    """The canonical encoding, or half the time another one where the point
    has one: y + p, or the sign bit flipped where x = 0."""
    n = int.from_bytes(ref.encode_point(point), "little")
    y, sign = n & (2**255 - 1), n >> 255
    if rng.random() < 0.5:
        if ref.affine(point)[0] == 0:
            sign = rng.randrange(2)
        if y < 19:
            y += ref.P
    return craft.encoding(y, sign)


def honest(rng, signer, message):
    return signer.key, signer.sign(message)


def mutated(rng, signer, message):
    key, signature = signer.key, signer.sign(message)
    what = rng.randrange(4)
    if what == 0:
        for _ in range(rng.randrange(1, 4)):
            signature = craft.flip_bit(signature, rng.randrange(512))
    elif what == 1 and message:
        i = rng.randrange(len(message))
        message = message[:i] + bytes([rng.randrange(256)]) + message[i + 1:]
    elif what == 2:
        key = _signer(rng).key
    else:
        key = craft.flip_bit(key, rng.randrange(256))
    return key, signature, message


def small_order_r(rng, signer, message):
    point = rng.choice(SMALL_ORDER)
    r_bytes = _encoding_of(rng, point)
    return signer.key, signer.sign_with_r(message, rng.choice((0, 0, 0, 1)), r_bytes)


def r_plus_small_order(rng, signer, message):
    return signer.key, signer.sign(message, nonce=rng.randrange(1, L),
                                   r_offset=rng.choice(SMALL_ORDER))


def mixed_order_a(rng, signer, message):
    key = ref.encode_point(ref.point_add(signer.point, rng.choice(SMALL_ORDER)))
    return key, signer.sign(message, nonce=rng.randrange(1, L), key=key)


def small_order_a(rng, signer, message):
    key = _encoding_of(rng, rng.choice(SMALL_ORDER))
    if rng.random() < 0.7:
        r_bytes = _encoding_of(rng, rng.choice(SMALL_ORDER))
    else:
        r_bytes = ref.encode_point(ref.base_mul(rng.randrange(1, L)))
    s = rng.choice((0, 0, L, rng.randrange(16) * L, rng.randrange(2**256)))
    return key, r_bytes + craft.with_s(s)


def s_changed(rng, signer, message):
    signature = signer.sign(message)
    s = int.from_bytes(signature[32:], "little")
    s = rng.choice((s + rng.randrange(1, 15) * L, s | rng.randrange(1, 8) << 253,
                    rng.randrange(L), rng.randrange(L, 2**256), L - 1))
    return signer.key, signature[:32] + craft.with_s(s % 2**256)


def random_r(rng, signer, message):
    signature = signer.sign(message)
    return signer.key, rng.randbytes(32) + signature[32:]


def random_bytes(rng, signer, message):
    return rng.randbytes(32), rng.randbytes(64)


KINDS = [(honest, 3), (mutated, 4), (small_order_r, 2), (r_plus_small_order, 2),
         (mixed_order_a, 2), (small_order_a, 2), (s_changed, 2), (random_r, 1),
         (random_bytes, 1)]


def random_case(seed, n):
    rng = random.Random("%s/%d" % (seed, n))
    make = rng.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
    signer = _signer(rng)
    message = _message(rng)
    made = make(rng, signer, message)
    key, signature = made[0], made[1]
    if len(made) == 3:
        message = made[2]
    token = None
    if key == TEST_KEY and b"\0" not in message:
        token = message
        if rng.random() < 0.1:
            token += b"\0" + rng.randbytes(rng.randrange(8))
    return Case("random: " + make.__name__.replace("_", " "), "case %d" % n,
                key, signature, message, token, None)
