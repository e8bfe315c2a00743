#!/usr/bin/env python3
"""The key conversions of docs/signing.md, run as written there.

    python3 -m unittest -v tests.tools_and_samples.test_key_forms

Each shell block marked `<!-- key-form: NAME -->` must turn RFC 8032 TEST 1's
key, in the form that NAME names, into exactly the PEM public key that
OpenSSL gives for it (a fixed fixture, below), or, from PKCS #8 PEM, into
TEST 1's secret key, the seed PyNaCl loads.
"""

import base64
import os
import re
import stat
import subprocess
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY, TEST_SECRET

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
DOC = os.path.join(ROOT, "docs", "signing.md")

# `openssl pkey -pubout` of TEST 1's key.
TEST_PUBLIC_PEM = ("-----BEGIN PUBLIC KEY-----\n"
                   "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                   "-----END PUBLIC KEY-----\n")
TEST_PKCS8_PEM = ("-----BEGIN PRIVATE KEY-----\n"
                  "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                  "-----END PRIVATE KEY-----\n")
# An OpenSSH public key line: the key type and the key, each with a length.
OPENSSH_BLOB = b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + TEST_KEY
OPENSSH_LINE = "ssh-ed25519 " + base64.b64encode(OPENSSH_BLOB).decode() + " signer@example\n"

# A PKCS #8 PEM that OpenSSL reads as an X25519 private key (RFC 8410's
# other OID, 1.3.101.110) around the same 32 bytes: not a signing key.
X25519_PKCS8_PEM = ("-----BEGIN PRIVATE KEY-----\n"
                    + base64.b64encode(bytes.fromhex("302e020100300506032b656e04220420")
                                       + TEST_SECRET).decode()
                    + "\n-----END PRIVATE KEY-----\n")

# What each block is given, the file it writes and what that must hold.
FORMS = {
    "pkcs8": ({"signer.pem": TEST_PKCS8_PEM.encode()}, "signer.pub.pem", TEST_PUBLIC_PEM.encode()),
    "seed": ({"seed.bin": TEST_SECRET}, "signer.pub.pem", TEST_PUBLIC_PEM.encode()),
    "libsodium": ({"sk.bin": TEST_SECRET + TEST_KEY}, "signer.pub.pem", TEST_PUBLIC_PEM.encode()),
    "jwk": ({}, "signer.pub.pem", TEST_PUBLIC_PEM.encode()),  # "x" is in the block itself
    "openssh": ({"id_ed25519.pub": OPENSSH_LINE.encode()}, "signer.pub.pem",
                TEST_PUBLIC_PEM.encode()),
    "pkcs8-to-seed": ({"signer.pem": TEST_PKCS8_PEM.encode()}, "signer.seed", TEST_SECRET),
}
# The files a block writes that hold the private key.
SECRET_FILES = ("signer.pem", "signer.seed")


def blocks():
    with open(DOC) as f:
        text = f.read()
    return dict(re.findall(r"<!-- key-form: ([\w-]+) -->\n```sh\n(.*?)```", text, re.S))


def run_block(block, files, output="signer.pub.pem"):
    """Runs block in a folder holding files: (status, what it wrote to
    output or None, its standard error, the modes of the secret files it
    wrote)."""
    with tempfile.TemporaryDirectory() as folder:
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        result = subprocess.run(["sh", "-eu", "-c", block], cwd=folder,
                                capture_output=True, text=True)
        written = None
        if os.path.exists(os.path.join(folder, output)):
            with open(os.path.join(folder, output), "rb") as f:
                written = f.read()
        modes = {name: stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
                 for name in SECRET_FILES
                 if name not in files and os.path.exists(os.path.join(folder, name))}
        return result.returncode, written, result.stderr, modes


class KeyForms(unittest.TestCase):
    def test_every_form_gives_what_the_docs_say(self):
        found = blocks()
        self.assertEqual(set(found), set(FORMS))
        for name, block in found.items():
            with self.subTest(name):
                files, output, expected = FORMS[name]
                status, written, err, modes = run_block(block, files, output)
                self.assertEqual((status, written, err), (0, expected, ""))
                for secret, mode in modes.items():
                    self.assertEqual(mode & 0o077, 0, f"{secret} is readable by others")

    def test_a_libsodium_key_of_two_pairs_is_pointed_out(self):
        other_public = bytes(31) + b"\x01"
        status, public, err, _ = run_block(blocks()["libsodium"],
                                           {"sk.bin": TEST_SECRET + other_public})
        self.assertEqual(public, TEST_PUBLIC_PEM.encode())
        self.assertIn("not one key pair", err)

    def test_a_seed_is_taken_from_an_ed25519_key_only(self):
        status, seed, err, _ = run_block(blocks()["pkcs8-to-seed"],
                                         {"signer.pem": X25519_PKCS8_PEM.encode()}, "signer.seed")
        self.assertIsNone(seed)
        self.assertIn("not an Ed25519 private key", err)


if __name__ == "__main__":
    unittest.main()
