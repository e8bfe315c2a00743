#!/usr/bin/env python3
"""tools/withdrawal-list.py, the signer's tool, checked from outside: the
bytes it writes against the format as docs/withdrawals.md gives it, the
digests against Python's hashlib, its signatures with the `cryptography`
package under RFC 8032 TEST 1's public key.

    python3 -m tests.withdrawals.test_tool

Runs with Debian's Python, which has python3-cryptography.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from tests.reference.vectors import TEST_KEY, TEST_SECRET
from tests.withdrawals.lists import (MAX_ENTRIES, OTHER_KEY_DER, TEST_KEY_DER, digest,
                                     filler_digests, list_text, pem, sign)

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
TOOL = os.path.join(ROOT, "tools", "withdrawal-list.py")

TOKENS = {
    "alice": b"user=alice;role=reader;expires=2027-01-01",
    "bob": "user=böb;role=admin;expires=2027-01-01".encode(),
    "empty": b"",
}


class Tool(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="withdrawal-list-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.write("signer.pem", pem(TEST_KEY_DER).encode())
        self.write("other.pem", pem(OTHER_KEY_DER).encode())
        for name, token in TOKENS.items():
            self.write(name, token)
        self.outputs = []

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def tool(self, *arguments):
        result = subprocess.run([sys.executable, TOOL, *arguments], cwd=self.folder,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.outputs.append(result.stdout + result.stderr)
        return result.returncode, result.stderr.decode()

    def assert_signed_list(self, name, sequence, digests):
        """name holds exactly the list of sequence and digests (sorted by
        the test), and name.sig.hex its signature under the test key."""
        text = self.read(name)
        self.assertEqual(text, list_text(sequence, sorted(digests)))
        signature = self.read(name + ".sig.hex")
        self.assertRegex(signature, rb"\A[0-9a-f]{128}\n\Z")
        try:
            Ed25519PublicKey.from_public_bytes(TEST_KEY).verify(bytes.fromhex(signature[:128].decode()), text)
        except InvalidSignature:
            self.fail(f"{name}'s signature does not verify")

    def tearDown(self):
        # The private key never reaches the output, in any form.
        key_forms = [TEST_SECRET.hex().encode(), TEST_SECRET, pem(TEST_KEY_DER).split("\n")[1].encode()]
        for output in self.outputs:
            for form in key_forms:
                self.assertNotIn(form, output)

    def test_lists_from_new_to_remove(self):
        alice, bob, empty = (digest(TOKENS[name]) for name in ("alice", "bob", "empty"))
        steps = [
            # command, list it writes: sequence, digests
            (["new", "--key", "signer.pem", "--out", "list"], "list", 1, []),
            (["add", "--key", "signer.pem", "--list", "list", "--token", "alice", "bob",
              "--out", "list2"], "list2", 2, [alice, bob]),
            # Already there: merged, not repeated.
            (["add", "--key", "signer.pem", "--list", "list2", "--token", "empty",
              "--digest", alice.upper(), "--out", "list2"], "list2", 3, [alice, bob, empty]),
            (["remove", "--key", "signer.pem", "--list", "list2", "--token", "bob",
              "--sequence", "40", "--out", "list3"], "list3", 40, [alice, empty]),
            (["new", "--key", "signer.pem", "--sequence", "999999999999999999", "--out", "list4"],
             "list4", 999999999999999999, []),
        ]
        for command, name, sequence, digests in steps:
            with self.subTest(" ".join(command)):
                status, err = self.tool(*command)
                self.assertEqual(status, 0, err)
                self.assert_signed_list(name, sequence, digests)
        self.write("public.pem", subprocess.run(
            ["openssl", "pkey", "-in", self.path("signer.pem"), "-pubout"],
            stdout=subprocess.PIPE, check=True).stdout)
        status, _ = self.tool("show", "--list", "list3", "--public-key", "public.pem")
        self.assertEqual(status, 0)
        self.assertEqual(self.outputs[-1].decode().splitlines(),
                         ["sequence 40", "withdrawn 2", "signature valid"] + sorted([alice, empty]))

    def test_refusals(self):
        """Each refused command exits 2, says why, and leaves the files as
        they were."""
        full = filler_digests(MAX_ENTRIES)
        self.write("public.pem", subprocess.run(
            ["openssl", "pkey", "-in", self.path("signer.pem"), "-pubout"],
            stdout=subprocess.PIPE, check=True).stdout)
        self.write("ed448.pem", subprocess.run(
            ["openssl", "genpkey", "-algorithm", "ed448"], stdout=subprocess.PIPE, check=True).stdout)
        files = {
            "list": list_text(5, [digest(TOKENS["alice"])]),
            "other-signed": list_text(5, []),
            "changed": list_text(5, []),
            "full": list_text(5, full),
            "unsorted": list_text(5, sorted([digest(b"a"), digest(b"b")], reverse=True)),
            "higher": list_text(9, []),
            "not-a-list": b"notes\n",
        }
        signatures = {name: sign(text) for name, text in files.items()}
        signatures["other-signed"] = sign(files["other-signed"], OTHER_KEY_DER)
        files["changed"] = list_text(6, [])
        for name, text in files.items():
            self.write(name, text)
            self.write(name + ".sig.hex", signatures[name].encode() + b"\n")
        self.write("nul-token", b"user=alice\0more")

        add = ["add", "--key", "signer.pem", "--list"]
        cases = [
            ("Ed448 key", ["new", "--key", "ed448.pem", "--out", "out"], "not an Ed25519 private key"),
            ("public key as the key", ["new", "--key", "public.pem", "--out", "out"],
             "not an Ed25519 private key"),
            ("sequence 0", ["new", "--key", "signer.pem", "--sequence", "0", "--out", "out"],
             "leading zero"),
            ("sequence of 19 digits",
             ["new", "--key", "signer.pem", "--sequence", "1000000000000000000", "--out", "out"],
             "1 to 18 digits"),
            ("sequence equal to the list's", add + ["list", "--token", "bob", "--sequence", "5",
                                                     "--out", "out"], "not above 5"),
            ("sequence below the list's", add + ["list", "--token", "bob", "--sequence", "4",
                                                  "--out", "out"], "not above 5"),
            ("out holds a higher list", add + ["list", "--token", "bob", "--out", "higher"],
             "not above 9"),
            ("out holds something else", add + ["list", "--token", "bob", "--out", "not-a-list"],
             "not overwriting"),
            ("list signed by another key", add + ["other-signed", "--token", "bob", "--out", "out"],
             "does not verify"),
            ("list changed after signing", add + ["changed", "--token", "bob", "--out", "out"],
             "does not verify"),
            ("list not in order", add + ["unsorted", "--token", "bob", "--out", "out"],
             "ascending"),
            ("over the limit", add + ["full", "--token", "bob", "--out", "out"], "over 65536"),
            ("token with a NUL", add + ["list", "--token", "nul-token", "--out", "out"], "NUL"),
            ("digest not hex", add + ["list", "--digest", "x" * 64, "--out", "out"], "not 64 hex"),
            ("nothing to add", add + ["list", "--out", "out"], "no --token or --digest"),
            ("removing what is not there", ["remove", "--key", "signer.pem", "--list", "list",
                                            "--token", "bob", "--out", "out"], "not in list"),
            ("show, another key's signature", ["show", "--list", "other-signed",
                                               "--public-key", "public.pem"], "does not verify"),
        ]
        before = {name: self.read(name) for name in os.listdir(self.folder)}
        for name, command, reason in cases:
            with self.subTest(name):
                status, err = self.tool(*command)
                self.assertEqual(status, 2, err)
                self.assertIn(reason, err)
                self.assertEqual({name: self.read(name) for name in os.listdir(self.folder)}, before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
