#!/usr/bin/env python3
"""The key conversions of docs/signing.md, run as written there.

    python3 -m unittest -v tests.tools_and_samples.test_key_forms

Each shell block marked `<!-- key-form: NAME -->` must turn RFC 8032 TEST 1's
key, in the form that NAME names, into exactly the PEM public key that
OpenSSL gives for it (a fixed fixture, below).
"""

import base64
import os
import re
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

INPUTS = {
    "pkcs8": {"signer.pem": TEST_PKCS8_PEM.encode()},
    "seed": {"seed.bin": TEST_SECRET},
    "libsodium": {"sk.bin": TEST_SECRET + TEST_KEY},
    "jwk": {},  # "x" is in the block itself
    "openssh": {"id_ed25519.pub": OPENSSH_LINE.encode()},
}


def blocks():
    with open(DOC) as f:
        text = f.read()
    return dict(re.findall(r"<!-- key-form: (\w+) -->\n```sh\n(.*?)```", text, re.S))


def run_block(block, files):
    with tempfile.TemporaryDirectory() as folder:
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        result = subprocess.run(["sh", "-eu", "-c", block], cwd=folder,
                                capture_output=True, text=True)
        pem = os.path.join(folder, "signer.pub.pem")
        public = open(pem).read() if os.path.exists(pem) else None
        return result.returncode, public, result.stderr


class KeyForms(unittest.TestCase):
    def test_every_form_gives_the_pem_the_build_takes(self):
        found = blocks()
        self.assertEqual(set(found), set(INPUTS))
        for name, block in found.items():
            with self.subTest(name):
                self.assertEqual(run_block(block, INPUTS[name]), (0, TEST_PUBLIC_PEM, ""))

    def test_a_libsodium_key_of_two_pairs_is_pointed_out(self):
        other_public = bytes(31) + b"\x01"
        status, public, err = run_block(blocks()["libsodium"],
                                        {"sk.bin": TEST_SECRET + other_public})
        self.assertEqual(public, TEST_PUBLIC_PEM)
        self.assertIn("not one key pair", err)


if __name__ == "__main__":
    unittest.main()
