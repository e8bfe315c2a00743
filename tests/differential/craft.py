"""Tools for crafting signatures at the edges of the acceptance rule, on top
of the reference's arithmetic: the small-order points, encodings of y at or
above p, and signatures made from chosen parts."""

from tests.reference import ed25519_ref as ref
from tests.reference.vectors import TEST_SECRET

P, L = ref.P, ref.L

# RFC 8032 TEST 1: the key built into test builds of the library.
TEST_KEY = ref.public_key(TEST_SECRET)


def order(point):
    """The order of a point of small order (1, 2, 4 or 8), else None."""
    for n in (1, 2, 4, 8):
        if ref.is_neutral(ref.point_mul(n, point)):
            return n
    return None


def _small_order_points():
    # The curve has 8L points, so [L]Q has order dividing 8 for every
    # point Q; the first y whose [L]Q has order 8 gives all eight as its
    # multiples.
    y = 2
    while True:
        x = ref.x_for_y(y)
        if x is not None:
            t = ref.point_mul(L, ref.point_from_affine(x, y))
            if order(t) == 8:
                return [ref.point_mul(i, t) for i in range(8)]
        y += 1


# [i]T for a point T of order 8: orders 1, 8, 4, 8, 2, 8, 4, 8.
SMALL_ORDER = _small_order_points()


class Signer:
    """A private scalar a with its public key A = [a]B, possibly written
    with another encoding or moved by a small-order point."""

    def __init__(self, secret):
        self.a, self.prefix = ref.expand_secret(secret)
        self.point = ref.base_mul(self.a)
        self.key = ref.encode_point(self.point)

    def sign(self, message, nonce=None, r_offset=ref.NEUTRAL, key=None):
        """S = r + k a, with R = [r]B + r_offset and k hashed over R and
        key (default: the honest key) as written. Without a nonce, r is
        RFC 8032's deterministic one."""
        key = self.key if key is None else key
        r = nonce if nonce is not None else ref.sha512_mod_l(self.prefix, message)
        r_bytes = ref.encode_point(ref.point_add(ref.base_mul(r), r_offset))
        return self.sign_with_r(message, r, r_bytes, key)

    def sign_with_r(self, message, r, r_bytes, key=None, hashed_r=None):
        """S = r + k a for an R given as bytes; k over hashed_r (default: the
        bytes of R) and the key as written."""
        key = self.key if key is None else key
        hashed_r = r_bytes if hashed_r is None else hashed_r
        k = ref.sha512_mod_l(hashed_r, key, message)
        return r_bytes + with_s((r + k * self.a) % L)


TEST_SIGNER = Signer(TEST_SECRET)


def with_s(s):
    return s.to_bytes(32, "little")


def encoding(y, sign_bit=0):
    """32 bytes holding y (below 2^255, so also y + p when y < 19) and the
    sign bit."""
    return (y | sign_bit << 255).to_bytes(32, "little")


def flip_bit(data, index):
    b = bytearray(data)
    b[index // 8] ^= 1 << (index % 8)
    return bytes(b)


# The values of y whose encoding y + p still fits in 255 bits.
NON_CANONICAL_Y = range(19)
