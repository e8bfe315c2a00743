"""The reference (ed25519_ref.py) against sources that owe it nothing, before
anything is judged by it: RFC 8032's vectors, OpenSSL as signer and as
verifier, and C2SP's CCTV vectors, whose flags say which verdict each one
gets under the library's rule.

    python3 -m unittest -v tests.reference.test_ed25519_ref   (from the top)
"""

import random
import tempfile
import unittest

from tests.reference import ed25519_ref as ref
from tests.reference.make_shared_cases import OpenSSL
from tests.reference.vectors import cctv_vectors, rfc8032_vectors


class Rfc8032Vectors(unittest.TestCase):
    def test_key_signature_and_verdict_of_every_vector(self):
        vectors = rfc8032_vectors()
        self.assertEqual(len(vectors), 5)
        for v in vectors:
            with self.subTest(v["name"]):
                self.assertEqual(ref.public_key(v["seed"]), v["public_key"])
                self.assertEqual(ref.sign(v["seed"], v["message"]), v["signature"])
                self.assertTrue(ref.verify(v["public_key"], v["message"], v["signature"]))
                self.assertFalse(ref.verify(v["public_key"], v["message"] + b"\0",
                                            v["signature"]))


class OpenSslAgrees(unittest.TestCase):
    """Random keys and messages: OpenSSL derives the same keys, makes the same
    (deterministic) signatures, and gives the same verdicts on honest and
    altered signatures, where its stricter rule and ours coincide."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.TemporaryDirectory(prefix="quorvel-ref-")
        cls.ossl = OpenSSL(cls.workdir.name)
        cls.rng = random.Random("reference against openssl")

    @classmethod
    def tearDownClass(cls):
        cls.workdir.cleanup()

    def test_signer(self):
        for n in (0, 1, 31, 32, 63, 64, 111, 112, 127, 128, 129, 1000):
            with self.subTest(length=n):
                seed = self.rng.randbytes(32)
                message = self.rng.randbytes(n)
                self.assertEqual(ref.public_key(seed), self.ossl.public_key(seed))
                self.assertEqual(ref.sign(seed, message), self.ossl.sign(seed, message))

    def test_verifier(self):
        for n in range(8):
            seed = self.rng.randbytes(32)
            key = ref.public_key(seed)
            message = self.rng.randbytes(1 + n * 17)
            signature = ref.sign(seed, message)
            altered = [("honest", key, message, signature)]
            for _ in range(3):
                bit = self.rng.randrange(512)
                flipped = bytearray(signature)
                flipped[bit // 8] ^= 1 << (bit % 8)
                altered.append(("bit %d" % bit, key, message, bytes(flipped)))
            altered.append(("message", key, message + b"!", signature))
            altered.append(("key", ref.public_key(self.rng.randbytes(32)), message, signature))
            for label, k, m, s in altered:
                with self.subTest(n=n, change=label):
                    self.assertEqual(ref.verify(k, m, s), self.ossl.verify(k, m, s))


class CctvVectors(unittest.TestCase):
    """The reference gives each CCTV vector the verdict its flags give under
    the library's rule (vectors.cctv_verdict)."""

    def test_verdict_follows_the_flags(self):
        vectors = cctv_vectors()
        self.assertEqual(len(vectors), 914)
        for v in vectors:
            with self.subTest(number=v["number"], flags=sorted(v["flags"])):
                self.assertEqual(ref.verify(v["key"], v["message"], v["signature"]),
                                 v["expected"])


if __name__ == "__main__":
    unittest.main()
