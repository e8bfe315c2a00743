#!/usr/bin/env python3
"""A host sample from examples/, run as its README line says.

    python3 -m tests.tools_and_samples.test_samples [--library PATH] COMMAND...

COMMAND runs the sample (wine-run verify_token.exe, python3 verify_token.py,
...) against a build with the test key; the test adds TOKEN SIGNATURE_HEX.
--library: the library a sample that loads it by name (the Python one) is
told to load, through QUORVEL_LIBRARY as a user would set it.
Every sample prints the built-in key, the answer and the token's digest,
and exits 0 when the signature is valid, 1 when not. Expected values come
from RFC 8032 TEST 1, the OpenSSL-signed sample token, OpenSSL signing with
TEST 1's private key, and Python's hashlib.
"""

import hashlib
import os
import sys
import unittest

from tests.reference.vectors import TEST_KEY_HEX
from tests.tools_and_samples.run_program import openssl_sign_with_test_key, run

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples")
COMMAND = []
ENV = None

# RFC 8032 section 7.1, TEST 1: the test key and its signature of the
# empty message.
TEST_KEY = TEST_KEY_HEX
EMPTY_TOKEN_SIG = ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
                   "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")

with open(os.path.join(EXAMPLES, "sample-token.txt")) as f:
    TOKEN = f.read()
with open(os.path.join(EXAMPLES, "sample-token.sig.hex")) as f:
    SIG = f.read().strip()


# A token beyond ASCII, signed as UTF-8.
NON_ASCII_TOKEN = "user=ālice;role=reader;note=日本;expires=2027-01-01"


class Sample(unittest.TestCase):
    def test_answers(self):
        cases = [
            # name, token, signature, exit status, answer
            ("sample token", TOKEN, SIG, 0, "valid"),
            ("empty token", "", EMPTY_TOKEN_SIG, 0, "valid"),
            ("token one byte changed", TOKEN.replace("alice", "alicf"), SIG, 1, "INVALID"),
            ("signature of another token", "", SIG, 1, "INVALID"),
            # On Windows a narrow main() would get these best-fitted to the
            # sample token.
            ("full-width look-alike", TOKEN.replace("alice", "ａlice"), SIG, 1, "INVALID"),
            ("accented look-alike", TOKEN.replace("alice", "ālice"), SIG, 1, "INVALID"),
            ("token beyond ASCII", NON_ASCII_TOKEN,
             openssl_sign_with_test_key(NON_ASCII_TOKEN.encode()), 0, "valid"),
        ]
        for name, token, signature, status, answer in cases:
            with self.subTest(name):
                actual_status, out, err = run(COMMAND + [token, signature], env=ENV)
                self.assertEqual((actual_status, err), (status, []))
                lines = dict(line.split(":", 1) for line in out)
                self.assertEqual(lines["built-in key"].strip(), TEST_KEY)
                self.assertEqual(lines["signature"].strip(), answer)
                digest = hashlib.blake2b(token.encode(), digest_size=32).hexdigest()
                self.assertEqual(lines["blake2b-256"].strip(), digest)


if __name__ == "__main__":
    COMMAND = sys.argv[1:]
    if COMMAND[:1] == ["--library"]:
        ENV = dict(os.environ, QUORVEL_LIBRARY=COMMAND[1])
        COMMAND = COMMAND[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
