#!/usr/bin/env python3
"""quorvel-cli as a user runs it: answers, exit codes and messages.

    python3 -m tests.tools_and_samples.test_cli [RUNNER...] QUORVEL_CLI VERSION POINTER_BYTES

RUNNER is the build's wine-run for quorvel-cli.exe; POINTER_BYTES is the build's pointer
size (4 or 8), on which the CLI's input limit depends. The build under test has the test key.
Expected answers come from RFC 8032 (TEST 1: the test key, and its signature
of the empty message), the sample token in examples/, which OpenSSL signed
with that key, OpenSSL signing with TEST 1's private key, and Python's
hashlib; never from the library.
"""

import hashlib
import os
import select
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY_HEX
from tests.tools_and_samples.run_program import openssl_sign_with_test_key, run

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, os.pardir, os.pardir, "examples")

COMMAND = []
VERSION = None
POINTER_BYTES = None  # of the build under test: the CLI's input limit depends on it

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
# A token's size limit, unless --max-token-bytes raises it.
TOKEN_LIMIT = 2**20
# What the 32-bit quorvel-cli.exe reads whole: its address space has no
# room to spare for much more in one buffer.
LIMIT_32_BIT = 256 * 2**20

# A token beyond ASCII; and look-alikes of the sample token, which Windows
# best-fits to it when they reach a narrow main().
NON_ASCII_TOKEN = "user=ālice;role=reader;note=日本;expires=2027-01-01"
LOOK_ALIKES = [TOKEN.decode().replace("alice", look_alike) for look_alike in ("ａlice", "ālice")]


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
            # Holds the sample token; a look-alike name must not open it.
            "tokena.txt": TOKEN,
            "tokenā.txt": TOKEN,
            "empty.txt": b"",
            "binary.bin": BINARY,
            "sig.bin": bytes.fromhex(SIG),
            "sig.hex": SIG.encode() + b"\n",
            "sig-crlf.hex": SIG.upper().encode() + b"\r\n",
            "key.hex": TEST_KEY.encode(),
            "sig-g.hex": b"g" + SIG[1:].encode(),
            # 64 bytes each, but hex cut short, never a raw signature.
            "sig-63-lf.hex": SIG[:63].encode() + b"\n",
            "sig-62-crlf.hex": SIG[:62].encode() + b"\r\n",
            "sig-100.bin": bytes(100),
        }
        for name, data in files.items():
            with open(os.path.join(cls.tmp.name, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(cls.tmp.name, "a-folder"))
        # One byte over what one digest call takes, and over what the 32-bit
        # build reads; sparse, so they cost nothing.
        for name, size in (("too-large.bin", INT32_MAX + 1),
                           ("too-large-32.bin", LIMIT_32_BIT + 1)):
            with open(os.path.join(cls.tmp.name, name), "wb") as f:
                f.truncate(size)
        cls.non_ascii_sig = openssl_sign_with_test_key(NON_ASCII_TOKEN.encode())
        # One byte over the token limit, and signed.
        cls.long_token = b"a" * (TOKEN_LIMIT + 1)
        with open(os.path.join(cls.tmp.name, "long-token.txt"), "wb") as f:
            f.write(cls.long_token)
        cls.long_token_sig = openssl_sign_with_test_key(cls.long_token)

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
            ("empty token", ["--token", "", "--sig-hex", EMPTY_TOKEN_SIG], b"", 0, "valid"),
            ("empty token file", ["--token-file", "empty.txt", "--sig-hex", EMPTY_TOKEN_SIG],
             b"", 0, "valid"),
            ("token one byte changed", ["--token", ALTERED_TOKEN.decode(), "--sig-hex", SIG],
             b"", 1, "invalid"),
            ("signature one byte changed", ["--token", token, "--sig-hex", ALTERED_SIG],
             b"", 1, "invalid"),
            ("raw signature, another token", ["--token", "", "--sig-file", "sig.bin"],
             b"", 1, "invalid"),
            # The command line's text is not best-fitted on its way in.
            ("token beyond ASCII, as UTF-8", ["--token", NON_ASCII_TOKEN, "--sig-hex",
                                              self.non_ascii_sig], b"", 0, "valid"),
            ("full-width look-alike", ["--token", LOOK_ALIKES[0], "--sig-hex", SIG],
             b"", 1, "invalid"),
            ("accented look-alike", ["--token", LOOK_ALIKES[1], "--sig-hex", SIG],
             b"", 1, "invalid"),
            ("file name beyond ASCII", ["--token-file", "tokenā.txt", "--sig-hex", SIG],
             b"", 0, "valid"),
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

    def test_a_nul_on_standard_input_is_refused(self):
        status, out, err = self.run_cli(["verify", "--sig-hex", SIG], TOKEN + b"\0")
        self.assertEqual((status, out, len(err)), (2, [], 1))
        self.assertIn(f"standard input: a NUL byte at offset {len(TOKEN)}", err[0])

    def under_wine(self):
        return COMMAND[-1].endswith(".exe")

    def test_token_size_limit(self):
        token = TOKEN.decode()
        size = len(TOKEN)
        over = f"holds {TOKEN_LIMIT + 1} bytes; a token is at most {TOKEN_LIMIT} bytes"
        cases = [
            # name, arguments, exit status, output, words on standard error
            ("token file over the limit", ["--token-file", "long-token.txt", "--sig-hex",
                                           self.long_token_sig], 2, [], over),
            ("limit raised", ["--token-file", "long-token.txt", "--sig-hex",
                              self.long_token_sig, f"--max-token-bytes={TOKEN_LIMIT + 1}"],
             0, ["valid"], None),
            ("token at the limit", ["--token", token, "--sig-hex", SIG,
                                    "--max-token-bytes", str(size)], 0, ["valid"], None),
            ("--token over the limit", ["--token", token, "--sig-hex", SIG,
                                        "--max-token-bytes", str(size - 1)], 2, [],
             f"--token holds {size} bytes; a token is at most {size - 1} bytes"),
            ("token file over the limit", ["--token-file", "token.txt", "--sig-hex", SIG,
                                           "--max-token-bytes", str(size - 1)], 2, [],
             f"token.txt holds {size} bytes"),
            ("limit of 0", ["--token", token, "--sig-hex", SIG, "--max-token-bytes", "0"],
             2, [], "'0' is not a number of bytes from 1"),
            ("limit not a number", ["--token", token, "--sig-hex", SIG,
                                    "--max-token-bytes", "1k"], 2, [], "'1k'"),
            ("limit over what is read whole", ["--token", token, "--sig-hex", SIG,
                                               "--max-token-bytes", str(self.limit() + 1)],
             2, [], f"from 1 to {self.limit()}"),
        ]
        for name, args, status, out, words in cases:
            with self.subTest(name):
                actual = self.run_cli(["verify"] + args)
                self.assertEqual(actual[:2], (status, out), actual[2])
                if words:
                    self.assertEqual(len(actual[2]), 1, actual[2])
                    self.assertIn(words, actual[2][0])
                else:
                    self.assertEqual(actual[2], [])

    def test_devices_are_refused_at_once(self):
        devices = ["NUL", "Z:\\dev\\zero"] if self.under_wine() else ["/dev/null", "/dev/zero"]
        for device in devices:
            for args in (["verify", "--token-file", device, "--sig-hex", SIG],
                         ["verify", "--token", "a", "--sig-file", device],
                         ["verify-jwt", "--token-file", device],
                         ["digest", device]):
                with self.subTest(" ".join(args)):
                    status, out, err = self.run_cli(args)
                    self.assertEqual((status, out, len(err)), (2, [], 1), err)
                    self.assertIn(f"{device}: not a regular file or a pipe", err[0])
        for command in (["verify", "--sig-hex", SIG], ["verify-jwt"], ["digest"]):
            with self.subTest(" ".join(command) + " < /dev/zero"), \
                    open("/dev/zero", "rb") as zero:
                status, out, err = run(COMMAND + command, zero, cwd=self.tmp.name)
                self.assertEqual((status, out, len(err)), (2, [], 1), err)
                self.assertIn("standard input is not a regular file or a pipe", err[0])

    def feed(self, args, byte, supply=64 * 2**20):
        """Runs the CLI with a pipe of byte, supply bytes of it, on standard
        input. Exit status, standard error, and how much the pipe had taken
        when the CLI exited."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(COMMAND + args, stdin=subprocess.PIPE, stdout=out,
                                       stderr=err, cwd=self.tmp.name)
            pipe = process.stdin.fileno()
            os.set_blocking(pipe, False)
            chunk, written = byte * 2**16, 0
            while process.poll() is None and written < supply:
                try:
                    written += os.write(pipe, chunk)
                except BlockingIOError:
                    select.select([], [pipe], [], 0.05)
                except BrokenPipeError:
                    break
            try:
                process.stdin.close()
            except BrokenPipeError:
                pass
            status = process.wait(timeout=120)
            err.seek(0)
            return status, err.read().decode(errors="replace"), written

    def test_an_endless_token_is_read_no_further_than_needed(self):
        # What the pipe takes is what the CLI read, plus the pipe's buffer:
        # far less than the 64 MiB on offer.
        cases = [
            ("zeros", b"\0", "standard input: a NUL byte at offset 0"),
            ("no end", b"a", f"standard input holds more; a token is at most {TOKEN_LIMIT}"),
        ]
        for name, byte, words in cases:
            with self.subTest(name):
                status, err, written = self.feed(["verify", "--sig-hex", SIG], byte)
                self.assertEqual(status, 2, err)
                self.assertIn(words, err)
                self.assertLess(written, TOKEN_LIMIT + 4 * 2**20)

    def is_32_bit(self):
        return POINTER_BYTES == 4

    def limit(self):
        return LIMIT_32_BIT if self.is_32_bit() else INT32_MAX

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
            ("signature file, 63 hex digits and LF", ["verify", "--token", token, "--sig-file",
                                                      "sig-63-lf.hex"], "63 hex digits"),
            ("signature file, 62 hex digits and CR LF", ["verify", "--token", token,
                                                         "--sig-file", "sig-62-crlf.hex"],
             "62 hex digits"),
            ("token file with a NUL", ["verify", "--token-file", "token-nul.txt",
                                       "--sig-hex", SIG], f"NUL byte at offset {len(TOKEN)}"),
            ("look-alike token file name", ["verify", "--token-file", "tokenａ.txt",
                                            "--sig-hex", SIG], "tokenａ.txt"),
            ("look-alike digest file name", ["digest", "tokenａ.txt"], "tokenａ.txt"),
            ("pubkey with an argument", ["pubkey", "key.hex"], "no arguments"),
            ("digest of two files", ["digest", "token.txt", "sig.hex"], "at most one"),
            ("digest of a missing file", ["digest", "nowhere.bin"], "nowhere.bin"),
            ("digest over 2 GiB - 1", ["digest", "too-large.bin"], str(self.limit())),
            ("digest over the limit", ["digest", "too-large-32.bin"] if self.is_32_bit() else
             ["digest", "too-large.bin"], f"holds {self.limit() + 1} bytes"),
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
            ("file name beyond ASCII", ["tokenā.txt"], b"", TOKEN),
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
                self.assertIn(f"at most {self.limit()} bytes", "\n".join(out))
                self.assertIn("docs/cli.md", "\n".join(out))
        self.assertEqual(self.run_cli(["--version"]), (0, [f"quorvel-cli {VERSION}"], []))


if __name__ == "__main__":
    COMMAND = sys.argv[1:-2]
    COMMAND[-1] = os.path.abspath(COMMAND[-1])
    VERSION = sys.argv[-2]
    POINTER_BYTES = int(sys.argv[-1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
