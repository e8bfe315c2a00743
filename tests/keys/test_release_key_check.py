#!/usr/bin/env python3
"""make release's check of its key (cmake/CheckReleaseKey.cmake), run as
tools/release/release.py runs it, before anything is built.

    python3 -m tests.keys.test_release_key_check CMAKE

It must print a key of one's own as 64 hex digits, and refuse, without
echoing a value that could be private, what a release preset's configure
refuses. Keys are made by OpenSSL; the test key is RFC 8032's TEST 1.
"""

import os
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY_HEX, rfc8032_vectors

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
CHECK = os.path.join(ROOT, "cmake", "CheckReleaseKey.cmake")
CMAKE = "cmake"

# `openssl pkey -pubout` of RFC 8032 TEST 1's key.
TEST_KEY_PEM = (b"-----BEGIN PUBLIC KEY-----\n"
                b"MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                b"-----END PUBLIC KEY-----\n")


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


class ReleaseKeyCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        private = cls.write("signer.pem", openssl("genpkey", "-algorithm", "ed25519"))
        cls.own_pem = cls.write("signer.pub.pem", openssl("pkey", "-in", private, "-pubout"))
        cls.own_hex = openssl("pkey", "-in", private, "-pubout", "-outform", "DER")[-32:].hex()
        cls.private = private
        cls.test_pem = cls.write("test.pub.pem", TEST_KEY_PEM)
        # RFC 8032 TEST 3's secret key: 32 bytes that are a curve point too.
        cls.seed = rfc8032_vectors()[2]["seed"].hex()
        cls.seed_file = cls.write("seed.bin", bytes.fromhex(cls.seed))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check(self, *settings):
        r = subprocess.run([CMAKE, "-DPYTHON=" + sys.executable, *settings, "-P", CHECK],
                           capture_output=True, text=True)
        return r.returncode, r.stdout, " ".join(r.stderr.split())

    def test_a_key_of_ones_own_is_printed(self):
        cases = [
            ("PEM", ["-DQUORVEL_PUBLIC_KEY_FILE=" + self.own_pem]),
            ("hex digits, raw allowed",
             ["-DQUORVEL_PUBLIC_KEY=" + self.own_hex, "-DQUORVEL_ALLOW_RAW_KEY=ON"]),
        ]
        for name, settings in cases:
            with self.subTest(name):
                self.assertEqual(self.check(*settings), (0, self.own_hex + "\n", ""))

    def test_what_a_release_build_refuses(self):
        cases = [
            # (name, settings, words of the refusal)
            ("test key, PEM", ["-DQUORVEL_PUBLIC_KEY_FILE=" + self.test_pem],
             "published test key of RFC 8032 TEST 1"),
            ("test key, hex digits, raw allowed",
             ["-DQUORVEL_PUBLIC_KEY=" + TEST_KEY_HEX, "-DQUORVEL_ALLOW_RAW_KEY=ON"],
             "a release build needs your own key"),
            ("hex digits", ["-DQUORVEL_PUBLIC_KEY=" + self.seed],
             "could as well be a private key"),
            ("raw bytes", ["-DQUORVEL_PUBLIC_KEY_FILE=" + self.seed_file],
             "takes only a PEM public key"),
            ("private key", ["-DQUORVEL_PUBLIC_KEY_FILE=" + self.private],
             "this is a PRIVATE key"),
            ("small order, raw allowed",
             ["-DQUORVEL_PUBLIC_KEY=01" + "00" * 31, "-DQUORVEL_ALLOW_RAW_KEY=ON"],
             "small order"),
            ("both settings", ["-DQUORVEL_PUBLIC_KEY=" + self.own_hex,
                               "-DQUORVEL_PUBLIC_KEY_FILE=" + self.own_pem], "not both"),
            ("no key", [], "needs your public key"),
        ]
        for name, settings, words in cases:
            with self.subTest(name):
                status, out, err = self.check(*settings)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn(words, err)
                self.assertNotIn(self.seed, err.lower())


if __name__ == "__main__":
    if len(sys.argv) > 1:
        CMAKE = sys.argv.pop(1)
    unittest.main(verbosity=2)
