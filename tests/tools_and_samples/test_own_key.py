#!/usr/bin/env python3
"""A key of one's own, from nothing to a verified token, the README's way.

    python3 -m tests.tools_and_samples.test_own_key --work DIR --crate CRATE [--runner wine]
                            [-- CMAKE_ARGUMENTS...]

OpenSSL makes the key pair (tools/make-key.sh); the library and quorvel-cli
are built with its public half in DIR/build (QUORVEL_PUBLIC_KEY_FILE, the
Monocypher crate the main build already fetched); OpenSSL signs a token
(tools/sign-token.sh, and pkeyutl directly for the raw signature); and
quorvel-cli, run natively or under Wine, must accept it, refuse it after any
one-byte change, and report OpenSSL's public key as its own.
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from tests.tools_and_samples.run_program import run

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
EXAMPLES = os.path.join(ROOT, "examples")
TOKEN = b"user=carol;role=admin;expires=2030-06-30"

ARGS = None


def flip_byte(data, index):
    changed = bytearray(data)
    changed[index] ^= 0x01
    return bytes(changed)


class OwnKey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A new key pair each run; the build tree stays, so only the key's
        # file is compiled again.
        cls.dir = os.path.abspath(ARGS.work)
        cls.keys = os.path.join(cls.dir, "keys")
        shutil.rmtree(cls.keys, ignore_errors=True)
        os.makedirs(cls.dir, exist_ok=True)
        cls.check_call([os.path.join(ROOT, "tools", "make-key.sh"), cls.keys])
        cls.private = os.path.join(cls.keys, "signer.pem")
        cls.public = os.path.join(cls.keys, "signer.pub.pem")

        build = os.path.join(cls.dir, "build")
        cls.check_call(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUORVEL_PUBLIC_KEY_FILE=" + cls.public,
                        "-DQUORVEL_MONOCYPHER_CRATE=" + os.path.abspath(ARGS.crate)]
                       + ARGS.cmake_arguments)
        cls.check_call(["cmake", "--build", build, "--target", "quorvel-cli", "-j2"])
        cli = "quorvel-cli.exe" if ARGS.runner else "quorvel-cli"
        cls.cli = ARGS.runner + [os.path.join(build, cli)]

        cls.write("token.txt", TOKEN)
        cls.signature_hex = subprocess.check_output(
            [os.path.join(ROOT, "tools", "sign-token.sh"), cls.private, "token.txt"],
            cwd=cls.dir).decode().strip()
        cls.check_call(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", cls.private,
                        "-in", "token.txt", "-out", "token.sig"])
        with open(os.path.join(cls.dir, "token.sig"), "rb") as f:
            cls.signature = f.read()

    @classmethod
    def check_call(cls, command):
        subprocess.run(command, check=True, cwd=cls.dir, stdout=subprocess.DEVNULL)

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.dir, name), "wb") as f:
            f.write(data)

    def verify(self, token, signature):
        """quorvel-cli's answer for token and a raw signature file."""
        self.write("check-token.txt", token)
        self.write("check.sig", signature)
        return run(self.cli + ["verify", "--token-file", "check-token.txt",
                               "--sig-file", "check.sig"], cwd=self.dir)

    def test_the_built_in_key_is_openssls_public_key(self):
        der = subprocess.check_output(["openssl", "pkey", "-pubin", "-in", self.public,
                                       "-outform", "DER"])
        self.assertEqual(run(self.cli + ["pubkey"]), (0, [der[-32:].hex()], []))

    def test_the_signed_token_is_valid(self):
        self.assertEqual(self.signature_hex, self.signature.hex())
        self.assertEqual(run(self.cli + ["verify", "--token-file", "token.txt",
                                         "--sig-hex", self.signature_hex], cwd=self.dir),
                         (0, ["valid"], []))
        self.assertEqual(self.verify(TOKEN, self.signature), (0, ["valid"], []))

    def test_one_changed_byte_is_refused(self):
        cases = [
            ("token, first byte", flip_byte(TOKEN, 0), self.signature),
            ("token, last byte", flip_byte(TOKEN, len(TOKEN) - 1), self.signature),
            ("token, one byte more", TOKEN + b" ", self.signature),
            ("signature, in R", TOKEN, flip_byte(self.signature, 5)),
            ("signature, in S", TOKEN, flip_byte(self.signature, 40)),
        ]
        for name, token, signature in cases:
            with self.subTest(name):
                self.assertEqual(self.verify(token, signature), (1, ["invalid"], []))

    def test_the_test_key_no_longer_counts(self):
        with open(os.path.join(EXAMPLES, "sample-token.txt"), "rb") as f:
            token = f.read()
        with open(os.path.join(EXAMPLES, "sample-token.sig.hex")) as f:
            signature = bytes.fromhex(f.read())
        self.assertEqual(self.verify(token, signature), (1, ["invalid"], []))

    def test_the_sign_script_refuses_what_cannot_verify(self):
        cases = [
            ("empty token", b"", "empty"),
            ("token with a NUL", b"a\0b", "NUL"),
        ]
        for name, token, words in cases:
            with self.subTest(name):
                self.write("refused.txt", token)
                status, out, err = run([os.path.join(ROOT, "tools", "sign-token.sh"),
                                        self.private, "refused.txt"], cwd=self.dir)
                self.assertEqual((status, out, len(err)), (2, [], 1))
                self.assertIn(words, err[0])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--crate", required=True)
    parser.add_argument("--runner", action="append", default=[])
    parser.add_argument("cmake_arguments", nargs="*")
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
