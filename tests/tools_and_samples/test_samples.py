#!/usr/bin/env python3
"""A host sample from examples/, run as its README line says.

    python3 -m tests.tools_and_samples.test_samples [--library PATH] COMMAND...
    python3 -m tests.tools_and_samples.test_samples --key-set LIBRARY COMMAND...

COMMAND runs the sample (wine-run verify_token.exe, python3 verify_token.py,
...) against a build with the test key; the test adds TOKEN SIGNATURE_HEX.
--library: the library a sample that loads it by name (the Python one) is
told to load, through QUORVEL_LIBRARY as a user would set it.
Every sample prints the built-in key, the answer and the token's digest,
and exits 0 when the signature is valid, 1 when not. Expected values come
from RFC 8032 TEST 1, the OpenSSL-signed sample token, OpenSSL signing with
TEST 1's private key, and Python's hashlib.

--key-set: the sample built with the keys A and B (RFC 8032 TEST 1 and
TEST 2; COMMAND's last word is the program, or the Python script, which is
copied with its EXPECTED_KEYS set so) is copied into folders that hold
keys/<key id>/ layouts of LIBRARY (this build's quorvel.dll or
libquorvel.so) made to hold A, B or an outside key (TEST 3).
"""

import hashlib
import os
import re
import shutil
import sys
import tempfile
import unittest

from tests.loading.key_dlls import (A, B, OUTSIDE, key_id, libraries_holding, openssl_sign,
                                    place_key_libraries)
from tests.reference.vectors import TEST_KEY_HEX
from tests.tools_and_samples.run_program import openssl_sign_with_test_key, run

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples")
COMMAND = []
ENV = None
KEY_SET_LIBRARY = None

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


class KeySetSample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.name = "quorvel.dll" if KEY_SET_LIBRARY.endswith(".dll") else "libquorvel.so"
        cls.libraries = libraries_holding(KEY_SET_LIBRARY, cls.work.name, cls.name)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def lay_out(self, name, folders):
        """A folder with the sample and keys/<folder>/ holding the library of
        each key given: {folder: key}."""
        case = os.path.join(self.work.name, name.replace(" ", "-").replace("'", ""))
        os.makedirs(case)
        program = os.path.join(case, os.path.basename(COMMAND[-1]))
        if program.endswith(".py"):
            with open(COMMAND[-1], encoding="utf-8") as f:
                script = f.read()
            keys = "".join(f'    "{key["public_key"].hex()}",\n' for key in (A, B))
            script, n = re.subn(r"^EXPECTED_KEYS = \[\n.*?^\]", f"EXPECTED_KEYS = [\n{keys}]",
                                script, flags=re.M | re.S)
            self.assertEqual(n, 1)
            with open(program, "w", encoding="utf-8") as f:
                f.write(script)
        else:
            shutil.copyfile(COMMAND[-1], program)
        place_key_libraries(case, folders, self.libraries, self.name)
        return COMMAND[:-1] + [program]

    def test_a_set_of_two_keys(self):
        token_a, token_b = "user=alice;role=reader", "user=bob;role=admin"
        token_outside = "user=mallory;role=admin"
        signed_a = [token_a, openssl_sign(A, token_a).hex()]
        signed_b = [token_b, openssl_sign(B, token_b).hex()]
        signed_outside = [token_outside, openssl_sign(OUTSIDE, token_outside).hex()]
        both = {key_id(A): A, key_id(B): B}
        invalid = (1, "INVALID under every key")

        def valid(key):
            return (0, f"valid (key {key_id(key)})")

        def refused(key):
            return (2, ["refused keys", key_id(key)])

        cases = [
            # name, {folder: key}, [(arguments, (exit status, answer or words of
            # the message that refuses))]
            ("A and B", both, [
                (signed_a, valid(A)),
                (signed_b, valid(B)),
                (signed_outside, invalid),
                ([token_a, signed_b[1]], invalid),
            ]),
            ("A's missing", {key_id(B): B}, [
                (signed_a, invalid),
                (signed_b, valid(B)),
            ]),
            ("none in place", {}, [(signed_a, (2, ["of its keys is in place"]))]),
            ("outside key in A's folder", {key_id(A): OUTSIDE, key_id(B): B},
             [(signed_b, refused(A))]),
            ("B's library in A's folder", {key_id(A): B, key_id(B): B},
             [(signed_b, refused(A))]),
            ("outside key in B's folder", {key_id(A): A, key_id(B): OUTSIDE},
             [(signed_a, refused(B))]),
        ]
        for name, folders, runs in cases:
            command = self.lay_out(name, folders)
            in_place = [key for key in (A, B) if folders.get(key_id(key)) is key]
            for arguments, (status, answer) in runs:
                with self.subTest(name, token=arguments[0]):
                    actual, out, err = run(command + arguments, env=ENV)
                    self.assertEqual(actual, status, (out, err))
                    if status == 2:
                        self.assertEqual(out, [])
                        self.assertTrue([line for line in err
                                         if all(word in line for word in answer)], err)
                        continue
                    lines = dict(line.split(":", 1) for line in out)
                    self.assertEqual(lines["signature"].strip(), answer)
                    self.assertEqual({label: value.strip() for label, value in lines.items()
                                      if label.startswith("key ")},
                                     {f"key {key_id(key)}": key["public_key"].hex()
                                      for key in in_place})
                    digest = hashlib.blake2b(arguments[0].encode(), digest_size=32).hexdigest()
                    self.assertEqual(lines["blake2b-256"].strip(), digest)
                    missing = [key_id(key) for key in (A, B) if key not in in_place]
                    self.assertEqual(len(err), len(missing), err)
                    for missing_id, line in zip(missing, err):
                        self.assertIn("skipped keys", line)
                        self.assertIn(missing_id, line)


if __name__ == "__main__":
    COMMAND = sys.argv[1:]
    tests = "Sample"
    if COMMAND[:1] == ["--library"]:
        ENV = dict(os.environ, QUORVEL_LIBRARY=COMMAND[1])
        COMMAND = COMMAND[2:]
    elif COMMAND[:1] == ["--key-set"]:
        KEY_SET_LIBRARY = COMMAND[1]
        COMMAND = COMMAND[2:]
        tests = "KeySetSample"
    unittest.main(argv=sys.argv[:1], defaultTest=tests, verbosity=2)
