#!/usr/bin/env python3
"""quorvel-cli as a user runs it: answers, exit codes and messages.

    python3 -m tests.tools_and_samples.test_cli [RUNNER...] QUORVEL_CLI VERSION

RUNNER is `wine` for quorvel-cli.exe. The build under test has the test key.
Expected answers come from RFC 8032 (TEST 1: the test key, and its signature
of the empty message), the sample token in examples/, which OpenSSL signed
with that key, and Python's hashlib; never from the library.
"""

import hashlib
import os
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY_HEX
from tests.tools_and_samples.run_program import run

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, os.pardir, os.pardir, "examples")

COMMAND = []
VERSION = None

# RFC 8032 section 7.1, TEST 1.
TEST_KEY = TEST_KEY_HEX
EMPTY_TOKEN_SIG = ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
                   "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")

with open(os.path.join(EXAMPLES, "sample-token.txt"), "rb") as f:
    TOKEN = f.read()
with open(os.path.join(EXAMPLES, "sample-token.sig.hex")) as f:
    SIG = f.read().strip()
ALTERED_TOKEN = TOKEN.replace(b"alice", b"alicf")
ALTERED_SIG = SIG[:-1] + ("1" if SIG[-1] == "0" else "0")
# Every byte value, CR LF and Ctrl-Z included: a text-mode read would
# change them.
BINARY = bytes(range(256)) * 3

INT32_MAX = 2**31 - 1


def blake2b_256(data):
    return hashlib.blake2b(data, digest_size=32).hexdigest()


class QuorvelCli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        files = {
            "token.txt": TOKEN,
            "token-line-end.txt": TOKEN + b"\n",
            "token-nul.txt": TOKEN + b"\0and more",
            "empty.txt": b"",
            "binary.bin": BINARY,
            "sig.bin": bytes.fromhex(SIG),
            "sig.hex": SIG.encode() + b"\n",
            "sig-crlf.hex": SIG.upper().encode() + b"\r\n",
            "key.hex": TEST_KEY.encode(),
            "sig-g.hex": b"g" + SIG[1:].encode(),
            "sig-100.bin": bytes(100),
        }
        for name, data in files.items():
            with open(os.path.join(cls.tmp.name, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(cls.tmp.name, "a-folder"))
        # One byte over what one digest call takes; sparse, so it costs nothing.
        with open(os.path.join(cls.tmp.name, "too-large.bin"), "wb") as f:
            f.truncate(INT32_MAX + 1)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_cli(self, args, stdin=b""):
        # Paths are relative to the test folder: they mean the same to Wine.
        return run(COMMAND + args, stdin, cwd=self.tmp.name)

    def test_pubkey_is_the_built_in_test_key(self):
        self.assertEqual(self.run_cli(["pubkey"]), (0, [TEST_KEY], []))

    def test_verify(self):
        token = TOKEN.decode()
        cases = [
            # name, arguments, standard input, exit status, answer
            ("token and hex", ["--token", token, "--sig-hex", SIG], b"", 0, "valid"),
            ("upper-case hex, --opt=value", [f"--token={token}", f"--sig-hex={SIG.upper()}"],
             b"", 0, "valid"),
            ("token file, raw signature file", ["--token-file", "token.txt",
                                                "--sig-file", "sig.bin"], b"", 0, "valid"),
            ("hex signature file", ["--token-file", "token.txt", "--sig-file", "sig.hex"],
             b"", 0, "valid"),
            ("token on stdin, CRLF hex file", ["--sig-file", "sig-crlf.hex"], TOKEN, 0, "valid"),
            ("token file -", ["--token-file", "-", "--sig-hex", SIG], TOKEN, 0, "valid"),
            ("bytes after a NUL are not the token", ["--token-file", "token-nul.txt",
                                                     "--sig-hex", SIG], b"", 0, "valid"),
            ("empty token", ["--token", "", "--sig-hex", EMPTY_TOKEN_SIG], b"", 0, "valid"),
            ("empty token file", ["--token-file", "empty.txt", "--sig-hex", EMPTY_TOKEN_SIG],
             b"", 0, "valid"),
            ("token one byte changed", ["--token", ALTERED_TOKEN.decode(), "--sig-hex", SIG],
             b"", 1, "invalid"),
            ("signature one byte changed", ["--token", token, "--sig-hex", ALTERED_SIG],
             b"", 1, "invalid"),
            ("raw signature, another token", ["--token", "", "--sig-file", "sig.bin"],
             b"", 1, "invalid"),
        ]
        for name, args, stdin, status, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.run_cli(["verify"] + args, stdin), (status, [answer], []))

    def test_a_line_end_on_the_token_is_pointed_out(self):
        status, out, err = self.run_cli(["verify", "--token-file", "token-line-end.txt",
                                         "--sig-hex", SIG])
        self.assertEqual((status, out), (1, ["invalid"]))
        self.assertEqual(len(err), 1)
        self.assertIn("line end", err[0])

    def test_problems_get_one_line_and_status_2(self):
        token = TOKEN.decode()
        cases = [
            # name, arguments, words the message must hold
            ("no command", [], "no command"),
            ("unknown command", ["sign"], "unknown command 'sign'"),
            ("unknown option", ["verify", "--key", "k.pem", "--sig-hex", SIG], "'--key'"),
            ("no signature", ["verify", "--token", token], "--sig-hex or --sig-file"),
            ("two signatures", ["verify", "--token", token, "--sig-hex", SIG,
                                "--sig-file", "sig.bin"], "--sig-hex or --sig-file"),
            ("two tokens", ["verify", "--token", token, "--token-file", "token.txt",
                            "--sig-hex", SIG], "not both"),
            ("option without value", ["verify", "--token", token, "--sig-hex"], "needs a value"),
            ("option twice", ["verify", "--token", "a", "--token", "b", "--sig-hex", SIG],
             "twice"),
            ("missing token file", ["verify", "--token-file", "nowhere.txt", "--sig-hex", SIG],
             "nowhere.txt"),
            ("token file is a folder", ["verify", "--token-file", "a-folder", "--sig-hex", SIG],
             "cannot"),
            ("missing signature file", ["verify", "--token", token, "--sig-file", "no.sig"],
             "no.sig"),
            ("hex with 0x", ["verify", "--token", token, "--sig-hex", "0x" + SIG[2:]],
             "'x' at position 2 is not a hex digit"),
            ("hex with a space", ["verify", "--token", token, "--sig-hex", SIG[:64] + " " +
                                  SIG[64:]], "byte 0x20 at position 65"),
            ("hex one digit short", ["verify", "--token", token, "--sig-hex", SIG[:-1]],
             "127 hex digits"),
            ("hex one digit over", ["verify", "--token", token, "--sig-hex", SIG + "0"],
             "129 hex digits"),
            ("signature file of a key", ["verify", "--token", token, "--sig-file", "key.hex"],
             "public key"),
            ("signature file, bad digit", ["verify", "--token", token, "--sig-file",
                                           "sig-g.hex"], "'g' at position 1"),
            ("signature file of 100 bytes", ["verify", "--token", token, "--sig-file",
                                             "sig-100.bin"], "100 bytes"),
            ("pubkey with an argument", ["pubkey", "key.hex"], "no arguments"),
            ("digest of two files", ["digest", "token.txt", "sig.hex"], "at most one"),
            ("digest of a missing file", ["digest", "nowhere.bin"], "nowhere.bin"),
            ("digest over 2 GiB - 1", ["digest", "too-large.bin"], "2147483647"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                status, out, err = self.run_cli(args)
                self.assertEqual((status, out), (2, []))
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith("quorvel-cli: "), err[0])
                self.assertIn(words, err[0])

    def test_digest_matches_hashlib(self):
        cases = [
            # name, arguments, standard input, data
            ("file", ["binary.bin"], b"", BINARY),
            ("standard input", [], BINARY, BINARY),
            ("- for standard input", ["-"], BINARY, BINARY),
            ("empty input", [], b"", b""),
            ("empty file", ["empty.txt"], b"", b""),
        ]
        for name, args, stdin, data in cases:
            with self.subTest(name):
                self.assertEqual(self.run_cli(["digest"] + args, stdin),
                                 (0, [blake2b_256(data)], []))

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["verify", "--help"], ["digest", "-h"]):
            with self.subTest(" ".join(args)):
                status, out, err = self.run_cli(args)
                self.assertEqual((status, err), (0, []))
                self.assertTrue(out[0].startswith("Usage: quorvel-cli"), out)
                self.assertIn("2147483647", "\n".join(out))
        self.assertEqual(self.run_cli(["--version"]), (0, [f"quorvel-cli {VERSION}"], []))


if __name__ == "__main__":
    COMMAND = sys.argv[1:-1]
    COMMAND[-1] = os.path.abspath(COMMAND[-1])
    VERSION = sys.argv[-1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
