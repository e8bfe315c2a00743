#!/usr/bin/env python3
"""A key of one's own, from nothing to a verified token, the README's way.

    python3 -m tests.keys.test_own_key --work DIR --crate CRATE [--runner WINE_RUN]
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
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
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


class KeyScripts(unittest.TestCase):
    """The scripts alone, with no build."""

    def setUp(self):
        if ARGS.runner:
            self.skipTest("the same scripts as in the native run")
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def make_key(self, folder):
        return run([os.path.join(ROOT, "tools", "make-key.sh"), folder])

    def test_make_key_never_writes_through_a_link(self):
        for name in ("signer.pem", "signer.pub.pem"):
            with self.subTest(name):
                keys = os.path.join(self.dir, "keys-" + name)
                elsewhere = os.path.join(self.dir, "elsewhere-" + name)
                os.mkdir(keys)
                os.symlink(elsewhere, os.path.join(keys, name))  # dangling
                status, out, err = self.make_key(keys)
                self.assertEqual((status, out), (2, []))
                self.assertIn("exists", err[0])
                self.assertFalse(os.path.lexists(elsewhere))
                self.assertEqual(os.listdir(keys), [name])  # nothing left behind

    def test_make_key_runs_at_once_keep_one_key(self):
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                keys = os.path.join(self.dir, f"keys-{attempt}")
                runs = [subprocess.Popen([os.path.join(ROOT, "tools", "make-key.sh"), keys],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        for _ in range(2)]
                self.assertEqual(sorted(run.wait() for run in runs), [0, 2])
                private = os.path.join(keys, "signer.pem")
                public_of_private = subprocess.run(
                    ["openssl", "pkey", "-in", private, "-pubout"],
                    stdout=subprocess.PIPE, check=True).stdout
                with open(os.path.join(keys, "signer.pub.pem"), "rb") as f:
                    self.assertEqual(f.read(), public_of_private)
                self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o600)
                self.assertEqual(sorted(os.listdir(keys)), ["signer.pem", "signer.pub.pem"])

    def test_sign_token_takes_only_an_ed25519_private_key(self):
        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, cwd=self.dir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        openssl("genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:512",
                "-out", "rsa.pem")
        openssl("genpkey", "-algorithm", "x25519", "-out", "x25519.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", "ed25519.pem")
        openssl("pkey", "-in", "ed25519.pem", "-pubout", "-out", "ed25519.pub.pem")
        with open(os.path.join(self.dir, "token.txt"), "wb") as f:
            f.write(TOKEN)
        for key in ("rsa.pem", "x25519.pem", "ed25519.pub.pem"):
            with self.subTest(key):
                status, out, err = run([os.path.join(ROOT, "tools", "sign-token.sh"), key,
                                        "token.txt"], cwd=self.dir)
                self.assertEqual((status, out, len(err)), (2, [], 1))
                self.assertIn("not an Ed25519 private key", err[0])


    def make_dry_run(self, *args):
        """make -n in the source tree: what it would run, nothing run."""
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL")}
        result = subprocess.run(["make", "-n", "--no-print-directory", *args], cwd=ROOT,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def test_make_refuses_your_key_for_every_goal_that_tests(self):
        for goal in ("test", "check-all"):
            for key in ("KEY=" + "ab" * 32, "KEY_FILE=signer.pub.pem"):
                with self.subTest(goal=goal, key=key):
                    status, out, err = self.make_dry_run(goal, key)
                    self.assertEqual((status, out), (2, ""))
                    self.assertIn("uses the test key", err)

    def test_make_passes_a_key_file_path_as_it_is(self):
        cases = [
            # KEY_FILE as given, the path CMake must get
            ("/keys/my keys/it's.pub.pem", "/keys/my keys/it's.pub.pem"),
            ("my keys/signer.pub.pem", os.path.join(ROOT, "my keys", "signer.pub.pem")),
        ]
        for key_file, path in cases:
            with self.subTest(key_file):
                status, out, err = self.make_dry_run("native", "KEY_FILE=" + key_file)
                self.assertEqual(status, 0, err)
                configure = [shlex.split(line) for line in out.splitlines()
                             if line.startswith("cmake --preset native")]
                self.assertEqual(len(configure), 1, out)
                self.assertIn("-DQUORVEL_PUBLIC_KEY_FILE=" + path, configure[0])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--crate", required=True)
    parser.add_argument("--runner", action="append", default=[])
    parser.add_argument("cmake_arguments", nargs="*")
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
