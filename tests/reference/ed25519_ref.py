"""Ed25519 as quorvel accepts it, written for the tests from the mathematics
of RFC 8032 with Python's integers.

It shares nothing with the library or Monocypher: the field, the curve, the
encodings and the equation are spelled out here from RFC 8032 section 5.1,
with the library's choices where the RFC leaves room:

  - S must be below L;
  - A and R: the low 255 bits are y, taken modulo p (an encoding of y >= p
    is accepted); x from the curve equation, none means invalid; the top
    bit is the sign of x, ignored when x = 0;
  - k = SHA-512(R || A || M) mod L over the 32 bytes of R and A as given;
  - valid exactly when [8]([S]B - [k]A - R) is the neutral element.

Also here: RFC 8032 key generation and signing (to make honest signatures)
and the point arithmetic the tests use to craft edge cases. Slow and not
constant time; for tests only.
"""

import hashlib

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def inverse(x):
    return pow(x, P - 2, P)


# Points in extended coordinates (X, Y, Z, T): x = X/Z, y = Y/Z, x*y = T/Z.

NEUTRAL = (0, 1, 1, 0)


def point_add(p, q):
    # RFC 8032 section 5.1.4; complete, so it also doubles.
    x1, y1, z1, t1 = p
    x2, y2, z2, t2 = q
    a = (y1 - x1) * (y2 - x2) % P
    b = (y1 + x1) * (y2 + x2) % P
    c = 2 * t1 * t2 * D % P
    d = 2 * z1 * z2 % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def point_double(p):
    # RFC 8032 section 5.1.4, the doubling formulas.
    x1, y1, z1, _ = p
    a = x1 * x1 % P
    b = y1 * y1 % P
    c = 2 * z1 * z1 % P
    h = a + b
    e = h - (x1 + y1) * (x1 + y1)
    g = a - b
    f = c + g
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def point_neg(p):
    x, y, z, t = p
    return (-x % P, y, z, -t % P)


def point_mul(scalar, p):
    result = NEUTRAL
    for bit in reversed(range(scalar.bit_length())):
        result = point_double(result)
        if (scalar >> bit) & 1:
            result = point_add(result, p)
    return result


def point_equal(p, q):
    x1, y1, z1, _ = p
    x2, y2, z2, _ = q
    return (x1 * z2 - x2 * z1) % P == 0 and (y1 * z2 - y2 * z1) % P == 0


def affine(p):
    x, y, z, _ = p
    zi = inverse(z)
    return x * zi % P, y * zi % P


def point_from_affine(x, y):
    return (x % P, y % P, 1, x * y % P)


def x_for_y(y):
    """The even root x of x^2 = (y^2 - 1) / (d y^2 + 1), or None."""
    x2 = (y * y - 1) * inverse(D * y * y + 1) % P
    if x2 == 0:
        return 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    return x if x % 2 == 0 else P - x


def ys_without_x(count, start=2):
    """The first count values of y from start that have no x on the curve."""
    found, y = [], start
    while len(found) < count:
        if x_for_y(y) is None:
            found.append(y)
        y += 1
    return found


def decode_point(encoding):
    """The point of a 32-byte encoding under the library's rule, or None."""
    n = int.from_bytes(encoding, "little")
    y = (n & (2**255 - 1)) % P
    sign = n >> 255
    x = x_for_y(y)
    if x is None:
        return None
    if sign and x != 0:
        x = P - x
    return point_from_affine(x, y)


def encode_point(p):
    """The canonical encoding: y below p, the sign bit set for odd x."""
    x, y = affine(p)
    return (y | (x & 1) << 255).to_bytes(32, "little")


BASE = point_from_affine(x_for_y(4 * inverse(5) % P), 4 * inverse(5) % P)

# [2^i]B, so that [s]B is additions only: B appears in every check.
_BASE_POWERS = [BASE]
for _ in range(255):
    _BASE_POWERS.append(point_double(_BASE_POWERS[-1]))


def base_mul(scalar):
    result = NEUTRAL
    for bit in range(scalar.bit_length()):
        if (scalar >> bit) & 1:
            result = point_add(result, _BASE_POWERS[bit])
    return result


def is_neutral(p):
    return point_equal(p, NEUTRAL)


def sha512_mod_l(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(),
                          "little") % L


# --------------------------------------------------------------------------
# The acceptance rule


def equation_point(public_key, message, signature):
    """[S]B - [k]A - R, or None when the rule refuses before the equation."""
    if len(public_key) != 32 or len(signature) != 64:
        return None
    a = decode_point(public_key)
    r = decode_point(signature[:32])
    s = int.from_bytes(signature[32:], "little")
    if a is None or r is None or s >= L:
        return None
    k = sha512_mod_l(signature[:32], public_key, message)
    return point_add(point_add(base_mul(s), point_neg(point_mul(k, a))),
                     point_neg(r))


def verify(public_key, message, signature):
    """True when the library must accept signature for message under key."""
    e = equation_point(public_key, message, signature)
    return e is not None and is_neutral(point_mul(8, e))


# --------------------------------------------------------------------------
# RFC 8032 key generation and signing (section 5.1.5, 5.1.6)


def expand_secret(secret):
    h = hashlib.sha512(secret).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(secret):
    a, _ = expand_secret(secret)
    return encode_point(base_mul(a))


def sign(secret, message):
    a, prefix = expand_secret(secret)
    a_bytes = encode_point(base_mul(a))
    r = sha512_mod_l(prefix, message)
    r_bytes = encode_point(base_mul(r))
    s = (r + sha512_mod_l(r_bytes, a_bytes, message) * a) % L
    return r_bytes + s.to_bytes(32, "little")
