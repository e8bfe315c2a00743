#!/usr/bin/env python3
"""quorvel-cli with a set of keys (--keys) and a withdrawal list
(--withdrawals).

    python3 -m tests.tools_and_samples.test_cli_keys LIBRARY [RUNNER...] QUORVEL_CLI

LIBRARY is this build's quorvel.dll or libquorvel.so, holding the test key.
Each case copies QUORVEL_CLI into a folder of its own (under Wine with
LIBRARY beside it) with keys/<key id>/ holding copies of LIBRARY made to
hold other keys (tests/loading/key_dlls.py).
Keys A and B are RFC 8032's TEST 1 (the build's own) and TEST 2, an outside
key TEST 3; tokens and lists are signed by OpenSSL from the RFC's private
keys, lists are written from docs/withdrawals.md (tests/withdrawals/lists.py)
and digests come from Python's hashlib: none of it from the CLI.

Natively, every copy of libquorvel.so is loaded beside the one the CLI is
linked with, which holds A: a copy of B that bound to the linked library's
functions would check B's tokens under A, which the cases of B catch.
"""

import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

from tests.loading.key_dlls import (A, B, OUTSIDE, key_id, libraries_holding, openssl_sign,
                                    place_key_libraries)
from tests.tools_and_samples.run_program import run
from tests.withdrawals import lists

LIBRARY = None
COMMAND = []

TOKEN_A, TOKEN_B, TOKEN_OUTSIDE = "user=alice;role=reader", "user=bob;role=admin", "user=mallory"


def keys_option(*keys):
    return "--keys=" + ",".join(key["public_key"].hex() for key in keys)


def signed(key, token):
    """verify's arguments for token signed by key."""
    return ["--token", token, "--sig-hex", openssl_sign(key, token).hex()]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(key, header):
    """An EdDSA JWT of header's fields (and "alg"), signed by key."""
    head = b64url(json.dumps(dict(header, alg="EdDSA")).encode())
    signing_input = head + "." + b64url(b'{"sub":"alice"}')
    return signing_input + "." + b64url(openssl_sign(key, signing_input))


def digest(token):
    return hashlib.blake2b(token.encode(), digest_size=32).hexdigest()


def private_key(key):
    return lists.pkcs8(key["seed"])


class Layout(unittest.TestCase):
    """Cases each in a folder of the CLI and a keys/ layout."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.under_wine = COMMAND[-1].endswith(".exe")
        cls.name = "quorvel.dll" if cls.under_wine else "libquorvel.so"
        cls.libraries = libraries_holding(LIBRARY, cls.work.name, cls.name)
        cls.cases = 0

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def lay_out(self, folders, files=None):
        """A folder with the CLI, keys/<folder>/ holding the library of each
        key given ({folder: key}) and files ({name: bytes}); returns the
        command that runs that copy of the CLI."""
        type(self).cases += 1
        case = os.path.join(self.work.name, f"case{self.cases}")
        os.makedirs(case)
        program = os.path.join(case, os.path.basename(COMMAND[-1]))
        shutil.copyfile(COMMAND[-1], program)
        os.chmod(program, 0o755)
        if self.under_wine:
            # Its own library, which holds A: what it asks without --keys,
            # and never with them.
            shutil.copyfile(LIBRARY, os.path.join(case, "quorvel.dll"))
        place_key_libraries(case, folders, self.libraries, self.name)
        for name, data in (files or {}).items():
            with open(os.path.join(case, name), "wb") as f:
                f.write(data)
        self.case = case
        return COMMAND[:-1] + [program]

    def run_in(self, command, args):
        return run(command + args, cwd=self.case)

    def assertRefused(self, result, *words):
        """Status 2, nothing on standard output, and the reason in its last
        line on standard error."""
        status, out, err = result
        self.assertEqual((status, out), (2, []), err)
        self.assertTrue(err, "no reason given")
        for word in words:
            self.assertIn(word, err[-1])

    def library_path(self, key):
        separator = "\\" if self.under_wine else "/"
        return separator.join(["keys", key_id(key), self.name])


class KeySet(Layout):
    def test_a_set_of_two_keys(self):
        both = {key_id(A): A, key_id(B): B}

        def valid(key):
            return (0, [f"valid (key {key_id(key)})"], [])

        invalid = (1, ["invalid"], [])
        token_b_sig = openssl_sign(B, TOKEN_B)
        cases = [
            # name, {folder: key}, --keys, [(verify's arguments, (status, out, err))]
            ("A and B", both, (A, B), [
                (signed(A, TOKEN_A), valid(A)),
                (signed(B, TOKEN_B), valid(B)),
                # Through Qv_VerifyTokenStr rather than Qv_VerifyTokenHex.
                (["--token", TOKEN_B, "--sig-file", "b.sig"], valid(B)),
                (signed(OUTSIDE, TOKEN_OUTSIDE), invalid),
                (["--token", TOKEN_A, "--sig-hex", token_b_sig.hex()], invalid),
            ]),
            ("the order of --keys is the order asked", both, (B, A), [
                (signed(A, TOKEN_A), valid(A)),
                (signed(B, TOKEN_B), valid(B)),
            ]),
            # The build's own key, A, is the linked library's natively: B's
            # copy alone must answer under B.
            ("B alone", {key_id(B): B}, (B,), [
                (signed(B, TOKEN_B), valid(B)),
                (signed(A, TOKEN_A), invalid),
            ]),
            ("A's library missing", {key_id(B): B}, (A, B), [
                (signed(B, TOKEN_B), (0, [f"valid (key {key_id(B)})"],
                                      [f"quorvel-cli: note: skipped {self.library_path(A)}: "
                                       "not in place"])),
                (signed(A, TOKEN_A), (1, ["invalid"],
                                      [f"quorvel-cli: note: skipped {self.library_path(A)}: "
                                       "not in place"])),
            ]),
        ]
        for name, folders, keys, runs in cases:
            command = self.lay_out(folders, {"b.sig": token_b_sig})
            for args, expected in runs:
                with self.subTest(name, args=args):
                    self.assertEqual(self.run_in(command, ["verify", keys_option(*keys)] + args),
                                     expected)

    def test_refused_layouts(self):
        outside_hex = OUTSIDE["public_key"].hex()
        cases = [
            # name, {folder: key or bytes}, words of the reason
            ("outside key in A's folder", {key_id(A): OUTSIDE, key_id(B): B},
             [self.library_path(A), f"holds the key {outside_hex}, not "
              + A["public_key"].hex(), "refused the set of keys"]),
            ("B's library in A's folder too", {key_id(A): B, key_id(B): B},
             [self.library_path(A), "holds the key " + B["public_key"].hex()]),
            # After A has passed: a later key's failure refuses the set.
            ("outside key in B's folder", {key_id(A): A, key_id(B): OUTSIDE},
             [self.library_path(B), f"holds the key {outside_hex}"]),
            ("no library in B's folder", {key_id(A): A, key_id(B): b"not a library\n"},
             [self.library_path(B), "refused the set of keys"]),
            ("none in place", {}, ["no library of the keys given is in place"]),
        ]
        for name, folders, words in cases:
            command = self.lay_out(folders)
            for args in (signed(A, TOKEN_A), signed(B, TOKEN_B)):
                with self.subTest(name, token=args[1]):
                    self.assertRefused(self.run_in(command, ["verify", keys_option(A, B)] + args),
                                       *words)

    def test_malformed_keys(self):
        a = A["public_key"].hex()
        command = self.lay_out({key_id(A): A})
        cases = [
            ("a key cut short", a[:-2], "key 1 is 62 characters; a key is 64 hex digits"),
            ("not hex", a[:10] + "g" + a[11:], "key 1: 'g' at position 11 is not a hex digit"),
            ("an empty key after a comma", a + ",", "key 2 is 0 characters"),
            ("the same id twice", a + "," + a[:8] + "0" * 56,
             f"keys 1 and 2 have the same id, {key_id(A)}"),
        ]
        for name, keys, words in cases:
            with self.subTest(name):
                self.assertRefused(self.run_in(command, ["verify", "--keys", keys]
                                               + signed(A, TOKEN_A)), words)

    def test_pubkey_lists_the_keys_in_place(self):
        command = self.lay_out({key_id(A): A, key_id(B): B})
        self.assertEqual(self.run_in(command, ["pubkey", keys_option(B, OUTSIDE, A)]), (
            0, [f"{key_id(B)} {B['public_key'].hex()}", f"{key_id(A)} {A['public_key'].hex()}"],
            [f"quorvel-cli: note: skipped {self.library_path(OUTSIDE)}: not in place"]))

    def test_verify_jwt_and_the_kid(self):
        command = self.lay_out({key_id(A): A, key_id(B): B})
        payload = '{"sub":"alice"}'

        def valid(key):
            return (0, [payload], [f"quorvel-cli: note: valid (key {key_id(key)})"])

        cases = [
            # name, JWT, --keys, (status, out, err) or words of the refusal
            ("kid A", jwt(A, {"kid": key_id(A)}), (A, B), valid(A)),
            ("kid B", jwt(B, {"kid": key_id(B)}), (A, B), valid(B)),
            ("no kid, B's", jwt(B, {}), (A, B), valid(B)),
            # Only the key the kid names is tried.
            ("kid A, signed by B", jwt(B, {"kid": key_id(A)}), (A, B), (1, ["invalid"], [])),
            ("kid outside the set", jwt(OUTSIDE, {"kid": key_id(OUTSIDE)}), (A, B),
             ["the JWT's \"kid\" \"" + key_id(OUTSIDE) + "\" names no key of --keys"]),
            ("kid in upper case", jwt(A, {"kid": key_id(A).upper()}), (A, B),
             ["names no key of --keys"]),
            ("kid of a key not in place", jwt(OUTSIDE, {"kid": key_id(OUTSIDE)}), (A, OUTSIDE),
             [f"names key {key_id(OUTSIDE)}, whose library is not in place"]),
            ("kid not a string", jwt(A, {"kid": 1}), (A, B), ["\"kid\" that is no string"]),
        ]
        for name, token, keys, expected in cases:
            with self.subTest(name):
                result = self.run_in(command, ["verify-jwt", "--token", token,
                                               keys_option(*keys)])
                if isinstance(expected, tuple):
                    self.assertEqual(result, expected)
                else:
                    self.assertRefused(result, *expected)


class Withdrawals(Layout):
    """--withdrawals, without --keys (the CLI's own library, which holds A)
    and with them."""

    def list_files(self, name, text, signer=A):
        return {name: text, name + ".sig.hex": (lists.sign(text, private_key(signer)) + "\n")
                .encode()}

    def test_withdrawn_and_not(self):
        withdrawing_a = lists.list_text(7, sorted([digest(TOKEN_A)] + lists.filler_digests(3)))
        withdrawing_b = lists.list_text(7, sorted([digest(TOKEN_B), digest(TOKEN_A)]))
        not_a = lists.list_text(8, lists.filler_digests(3))
        files = dict(**self.list_files("a.txt", withdrawing_a),
                     **self.list_files("not-a.txt", not_a),
                     **self.list_files("empty.txt", lists.list_text(1, [])),
                     **self.list_files("b.txt", withdrawing_b, B))
        files["a.sig"] = files["a.txt.sig.hex"]
        sets = [([], {}), ([keys_option(A, B)], {key_id(A): A, key_id(B): B})]
        for keys, folders in sets:
            command = self.lay_out(folders, files)
            valid_a = "valid (key d75a9801)" if keys else "valid"
            cases = [
                # name, arguments, (status, out)
                ("on the list", signed(A, TOKEN_A) + ["--withdrawals", "a.txt"],
                 (3, ["withdrawn"])),
                ("its signature named", signed(A, TOKEN_A) + ["--withdrawals", "a.txt",
                                                              "--withdrawals-sig", "a.sig"],
                 (3, ["withdrawn"])),
                ("at --min-sequence", signed(A, TOKEN_A) + ["--withdrawals", "a.txt",
                                                            "--min-sequence", "7"],
                 (3, ["withdrawn"])),
                ("not on the list", signed(A, TOKEN_A) + ["--withdrawals", "not-a.txt"],
                 (0, [valid_a])),
                ("an empty list", signed(A, TOKEN_A) + ["--withdrawals", "empty.txt"],
                 (0, [valid_a])),
                # The list is not read when no key accepts the token.
                ("invalid token", ["--token", TOKEN_B, "--sig-hex", "00" * 64,
                                   "--withdrawals", "missing.txt"], (1, ["invalid"])),
            ]
            if keys:
                cases.append(("B's list, B's token", signed(B, TOKEN_B)
                              + ["--withdrawals", "b.txt"], (3, ["withdrawn"])))
            for name, args, expected in cases:
                with self.subTest(name, keys=keys):
                    status, out, err = self.run_in(command, ["verify"] + keys + args)
                    self.assertEqual((status, out, err), expected + ([],))

    def test_refused_lists(self):
        token_digest = digest(TOKEN_A)
        others = lists.filler_digests(2)
        good = lists.list_text(5, sorted([token_digest] + others))
        malformed = [
            # name, list text, words of the reason
            ("CR LF line ends", good.replace(b"\n", b"\r\n"), "line 1 is not"),
            ("unsorted", lists.list_text(5, sorted(others, reverse=True)),
             "line 4 is not above the digest before it"),
            ("a digest twice", lists.list_text(5, [token_digest, token_digest]),
             "line 4 is not above"),
            ("upper-case hex", lists.list_text(5, [token_digest.upper()]),
             "line 3 holds"),
            ("sequence 0", lists.list_text(0, [token_digest]), "line 2 does not give a sequence"),
            ("a leading zero", good.replace(b"sequence 5", b"sequence 05"), "line 2"),
            ("19 digits", good.replace(b"sequence 5", b"sequence 1" + b"0" * 18), "line 2"),
            ("no final line end", good[:-1], "ends in part of a line"),
            ("a blank line", good.replace(b"sequence 5\n", b"sequence 5\n\n"),
             "line 3 holds byte 0x0a"),
            ("a space after a digest", good[:-1] + b" \n", "line 5 does not end after"),
            ("version 2", good.replace(b"withdrawals 1", b"withdrawals 2"), "line 1 is not"),
            ("a byte-order mark", b"\xef\xbb\xbf" + good, "line 1 is not"),
        ]
        files = {}
        for i, (name, text, words) in enumerate(malformed):
            files.update(self.list_files(f"malformed{i}.txt", text))
        files.update(self.list_files("good.txt", good))
        files.update(self.list_files("by-b.txt", good, B))
        # Not nul.txt: Windows takes that name, whatever its extension, for a device.
        files["with-nul.txt"] = good + b"\0" + b"0" * 10
        files["with-nul.txt.sig.hex"] = files["good.txt.sig.hex"]
        files["sig-crlf.hex"] = files["good.txt.sig.hex"][:-1] + b"\r\n"
        files["sig-short.hex"] = files["good.txt.sig.hex"][:100]
        files["sig-raw.bin"] = bytes.fromhex(files["good.txt.sig.hex"].decode())
        cases = [(name, [f"malformed{i}.txt"], (words, "; refused the whole list"))
                 for i, (name, text, words) in enumerate(malformed)]
        cases += [
            ("an older list", ["good.txt", "--min-sequence", "6"],
             "sequence 5 is below --min-sequence 6"),
            ("signed by another key", ["by-b.txt"], "by-b.txt.sig.hex is not valid under"),
            ("another list's signature", ["good.txt", "--withdrawals-sig",
                                          "malformed0.txt.sig.hex"], "is not valid under"),
            ("a NUL after a signed list", ["with-nul.txt"], f"a NUL byte at offset {len(good)}"),
            ("a signature file with CR LF", ["good.txt", "--withdrawals-sig", "sig-crlf.hex"],
             "128 hex digits and at most one '\\n'"),
            ("a signature file cut short", ["good.txt", "--withdrawals-sig", "sig-short.hex"],
             "128 hex digits"),
            ("raw signature bytes", ["good.txt", "--withdrawals-sig", "sig-raw.bin"],
             "128 hex digits"),
            ("no list file", ["missing.txt", "--withdrawals-sig", "good.txt.sig.hex"],
             "missing.txt"),
            ("no signature file", ["good.txt", "--withdrawals-sig", "missing.sig"],
             "missing.sig"),
            ("over the size limit", ["huge.txt"], "over 4259890 bytes"),
            ("a list from standard input", ["-"], "read from a file"),
            ("--min-sequence 0", ["good.txt", "--min-sequence", "0"],
             "--min-sequence: '0' is not a sequence"),
        ]
        sets = [([], {}), ([keys_option(B, A)], {key_id(A): A, key_id(B): B})]
        for keys, folders in sets:
            command = self.lay_out(folders, files)
            with open(os.path.join(self.case, "huge.txt"), "wb") as f:
                f.truncate(4259891)
            with self.subTest("the good list", keys=keys):
                self.assertEqual(self.run_in(command, ["verify"] + keys + signed(A, TOKEN_A)
                                             + ["--withdrawals", "good.txt"]),
                                 (3, ["withdrawn"], []))
            for name, args, words in cases:
                with self.subTest(name, keys=keys):
                    self.assertRefused(self.run_in(command, ["verify"] + keys + signed(A, TOKEN_A)
                                                   + ["--withdrawals"] + args),
                                       *(words if isinstance(words, tuple) else (words,)))

    def test_options_that_need_a_list(self):
        command = self.lay_out({})
        for option in ("--withdrawals-sig=x", "--min-sequence=1"):
            with self.subTest(option):
                self.assertRefused(self.run_in(command, ["verify", option] + signed(A, TOKEN_A)),
                                   option.split("=")[0] + " goes with --withdrawals")


if __name__ == "__main__":
    ARGS = sys.argv[1:]
    LIBRARY = os.path.abspath(ARGS[0])
    COMMAND = ARGS[1:]
    COMMAND[-1] = os.path.abspath(COMMAND[-1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
