#!/usr/bin/env python3
"""EdDSA JWTs: `quorvel-cli verify-jwt` and the host sample examples/verify_jwt.c.

    python3 -m tests.tools_and_samples.test_jwt [RUNNER...] QUORVEL_CLI VERIFY_JWT
    python3 -m tests.tools_and_samples.test_jwt --key-set QUORVEL_DLL RUNNER... VERIFY_JWT

RUNNER is the build's wine-run for the Windows programs. The build under test has the test
key (RFC 8032 TEST 1). The JWTs come from two independent JWT libraries,
PyJWT and jwcrypto (Debian's python3-jwt and python3-jwcrypto), signing with
TEST 1's private key; the crafted ones (another "alg", "crit", a name twice)
are signed with Python's `cryptography`, so that their signature is valid
and only their form can be refused.

--key-set: verify_jwt built with the keys A and B (RFC 8032 TEST 1 and
TEST 2), copied into folders whose keys\\<key id>\\ hold copies of
QUORVEL_DLL made to hold A, B or an outside key (TEST 3); the JWTs come
from PyJWT, each with the kid of the key that signs it or of another.
"""

import base64
import json
import os
import shutil
import sys
import tempfile
import unittest

import jwt as pyjwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from jwcrypto import jwk, jwt as jwcrypto_jwt

from tests.loading.key_dlls import (A, B, OUTSIDE, key_id, libraries_holding,
                                    place_key_libraries)
from tests.reference.vectors import TEST_SECRET
from tests.tools_and_samples.run_program import run

CLI = []
SAMPLE = []
KEY_SET_DLL = None

KEY = Ed25519PrivateKey.from_private_bytes(TEST_SECRET)
CLAIMS = {"sub": "alice", "role": "reader", "exp": 1924992000, "note": "ālice 日本"}
# What PyJWT writes, and what examples/verify_jwt.c accepts.
SAMPLE_HEADER = b'{"alg":"EdDSA","typ":"JWT"}'


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def signed(header, payload):
    """A compact JWS of the header and payload bytes, validly signed."""
    signing_input = b64url(header) + "." + b64url(payload)
    return signing_input + "." + b64url(KEY.sign(signing_input.encode()))


def pyjwt_token(claims=CLAIMS):
    token = pyjwt.encode(claims, KEY, algorithm="EdDSA")
    return token if isinstance(token, str) else token.decode()


def jwcrypto_token(header):
    token = jwcrypto_jwt.JWT(header=header, claims=CLAIMS)
    token.make_signed_token(jwk.JWK.from_pyca(KEY))
    return token.serialize()


def payload_of(token):
    return b64url_decode(token.split(".")[1]).decode()


def with_segment(token, index, segment):
    parts = token.split(".")
    parts[index] = segment
    return ".".join(parts)


def one_character_changed(token, index, keep_json):
    """token with one character of segment index changed, chosen so that the
    segment still decodes canonically, to no control byte (refused before
    the signature is checked), and, if keep_json, to a JSON object (a
    header: with "alg":"EdDSA"), or else to no JSON at all."""
    segment = token.split(".")[index]
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    for position in range(len(segment) - 1):  # the last may carry spare bits
        for c in alphabet:
            changed = segment[:position] + c + segment[position + 1:]
            if changed == segment:
                continue
            if any(byte < 0x20 for byte in b64url_decode(changed)):
                continue
            try:
                value = json.loads(b64url_decode(changed))
                is_json = isinstance(value, dict) and (index != 0 or value.get("alg") == "EdDSA")
            except ValueError:
                is_json = False
            if is_json == keep_json:
                return with_segment(token, index, changed)
    raise AssertionError("no such change")


def non_canonical(segment):
    """The same bytes, but with a spare bit set in the last character."""
    last = segment[-1]
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    return segment[:-1] + alphabet[alphabet.index(last) ^ 1]


def cases():
    """name, JWT, the CLI's exit status, the sample's exit status. A valid
    JWT's answer is its payload, an invalid one's `invalid`, a refused one's
    (status 2) one line on standard error."""
    token = pyjwt_token()
    header, payload, signature = token.split(".")
    other = pyjwt_token({"sub": "mallory"})
    # 16 bytes: 22 characters, the last with 4 spare bits.
    short = signed(SAMPLE_HEADER, b'{"sub":"alice!"}')
    return [
        ("PyJWT", token, 0, 0),
        ("jwcrypto, the same header", jwcrypto_token({"alg": "EdDSA", "typ": "JWT"}), 0, 0),
        # The sample takes its signer's header only.
        ("jwcrypto, header without typ", jwcrypto_token({"alg": "EdDSA"}), 0, 2),
        ("a name in the header escaped", signed(b'{"alg":"Ed\\u0044SA"}', b"{}"), 0, 2),
        ("payload changed by one character", one_character_changed(token, 1, True), 1, 1),
        ("payload changed by one character, no longer JSON",
         one_character_changed(token, 1, False), 2, 1),
        ("header changed by one character", one_character_changed(token, 0, True), 1, 2),
        ("signature of another JWT", with_segment(token, 2, other.split(".")[2]), 1, 1),
        ("alg none, valid Ed25519 signature", signed(b'{"alg":"none","typ":"JWT"}',
                                                     payload_of(token).encode()), 2, 2),
        ("alg none, empty signature", b64url(b'{"alg":"none","typ":"JWT"}') + "." + payload +
         ".", 2, 2),
        ("alg HS256, valid Ed25519 signature", signed(b'{"alg":"HS256","typ":"JWT"}',
                                                      payload_of(token).encode()), 2, 2),
        ("alg HS256 by PyJWT, public key as secret",
         pyjwt.encode(CLAIMS, KEY.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw),
                      algorithm="HS256"), 2, 2),
        ("alg twice, EdDSA last", signed(b'{"alg":"HS256","alg":"EdDSA"}', b"{}"), 2, 2),
        ("crit", signed(b'{"alg":"EdDSA","crit":["exp"],"exp":1}', b"{}"), 2, 2),
        ("a claim twice", signed(SAMPLE_HEADER, b'{"sub":"alice","sub":"admin"}'), 2, 0),
        ("payload not an object", signed(SAMPLE_HEADER, b'"alice"'), 2, 0),
        ("payload with a byte-order mark", signed(SAMPLE_HEADER, b"\xef\xbb\xbf{}"), 2, 0),
        ("payload with a number out of range", signed(SAMPLE_HEADER, b'{"exp":1e999}'), 2, 0),
        ("signature padded", token + "==", 2, 2),
        ("signature not canonical (a spare bit set)",
         with_segment(token, 2, non_canonical(signature)), 2, 2),
        ("payload not canonical (a spare bit set)",
         with_segment(short, 1, non_canonical(short.split(".")[1])), 2, 2),
        ("signature in base64, not base64url",
         with_segment(token, 2, signature.replace("-", "+").replace("_", "/")
                      if "-" in signature or "_" in signature else signature[:-2] + "+A"), 2, 2),
        ("signature of 63 bytes", with_segment(token, 2, b64url(b64url_decode(signature)[:63])),
         2, 2),
        ("signature of 65 bytes", with_segment(token, 2, b64url(b64url_decode(signature) + b"\0")),
         2, 2),
        ("empty signature", header + "." + payload + ".", 2, 2),
        ("two segments", header + "." + payload, 2, 2),
        ("a fourth segment", token + ".e30", 2, 2),
        ("an empty fourth segment", token + ".", 2, 2),
        ("a line end at the end", token + "\n", 2, 2),
        ("CR LF at the end", token + "\r\n", 2, 2),
        ("a space before", " " + token, 2, 2),
        ("a space after a dot", header + ". " + payload + "." + signature, 2, 2),
        ("empty", "", 2, 2),
    ] + control_character_cases()


def control_character_cases():
    """JSON text is UTF-8 and holds no NUL, and no raw control character in a
    string: each of these is validly signed, so only that rule refuses it.
    A NUL after a whole object is what a parser that stops at a NUL misses.
    The sample, which parses no JSON, leaves text after the object to the
    host's parser."""
    return [
        ("header, a NUL then a second header",
         signed(b'{"alg":"EdDSA"}\0{"alg":"none","crit":["x"]}', b"{}"), 2, 2),
        ("payload, a NUL then a second payload",
         signed(SAMPLE_HEADER, b'{"sub":"alice"}\0{"sub":"admin","role":"admin"}'), 2, 2),
        ("payload, a NUL inside a string", signed(SAMPLE_HEADER, b'{"sub":"alice\0admin"}'),
         2, 2),
        ("payload, a NUL before it", signed(SAMPLE_HEADER, b'\0{"sub":"alice"}'), 2, 2),
        ("header, byte 0x1f in a string", signed(b'{"alg":"EdDSA","kid":"a\x1fb"}', b"{}"),
         2, 2),
        ("payload, byte 0x01 in a string", signed(SAMPLE_HEADER, b'{"sub":"ali\x01ce"}'), 2, 2),
        ("payload, byte 0x01 after the object", signed(SAMPLE_HEADER, b'{"sub":"alice"}\x01'),
         2, 2),
        ("payload, a raw line end in a string",
         signed(SAMPLE_HEADER, b'{"sub":"alice\n","role":"admin"}'), 2, 2),
        ("payload, a raw tab in a string", signed(SAMPLE_HEADER, b'{"sub":"ali\tce"}'), 2, 2),
        ("payload, a raw CR in a string", signed(SAMPLE_HEADER, b'{"sub":"alice\r"}'), 2, 2),
        # An escaped quote does not end the string.
        ("payload, a raw line end after an escaped quote",
         signed(SAMPLE_HEADER, b'{"sub":"a\\"\n"}'), 2, 2),
        ("payload, text after the object", signed(SAMPLE_HEADER, b'{"sub":"alice"} {}'), 2, 0),
        # Not UTF-8: a stray byte, an overlong '/', a surrogate's encoding.
        ("payload, byte 0xff in a string", signed(SAMPLE_HEADER, b'{"sub":"\xff"}'), 2, 2),
        ("payload, an overlong encoding", signed(SAMPLE_HEADER, b'{"sub":"\xc0\xaf"}'), 2, 2),
        ("payload, an encoded surrogate", signed(SAMPLE_HEADER, b'{"sub":"\xed\xa0\x80"}'),
         2, 2),
        # Allowed: the whitespace JSON has between values, and a NUL or a
        # line end given escaped (the payload is printed as it is).
        ("payload, line ends and tabs between values",
         signed(SAMPLE_HEADER, b'{\n\t"sub": "alice",\n\t"role": "reader"\n}'), 0, 0),
        ("payload, a line end after an escaped backslash ends the string",
         signed(SAMPLE_HEADER, b'{"sub":"a\\\\"\n}'), 0, 0),
        ("payload, UTF-8 of two, three and four bytes",
         signed(SAMPLE_HEADER, '{"sub":"ālice 日本 \U0001F600"}'.encode()), 0, 0),
        ("payload, NUL and line end escaped in a string",
         signed(SAMPLE_HEADER, b'{"sub":"alice\\u0000admin","note":"a\\nb"}'), 0, 0),
    ]


class Jwt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = cases()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, command, token, status, stdin=b""):
        actual, out, err = run(command, stdin, cwd=self.tmp.name)
        if status == 0:
            self.assertEqual((actual, out, err), (0, payload_of(token).splitlines(), []))
        elif status == 1:
            self.assertEqual((actual, out, err), (1, ["invalid"], []))
        else:
            self.assertEqual((actual, out, len(err)), (2, [], 1), err)

    def test_cli(self):
        for name, token, status, _ in self.cases:
            with self.subTest(name):
                self.check(CLI + ["verify-jwt", "--token", token], token, status)

    def test_cli_reads_a_file_or_standard_input(self):
        token = self.cases[0][1]
        with open(os.path.join(self.tmp.name, "token.jwt"), "w") as f:
            f.write(token)
        self.check(CLI + ["verify-jwt", "--token-file", "token.jwt"], token, 0)
        self.check(CLI + ["verify-jwt"], token, 0, token.encode())
        self.check(CLI + ["verify-jwt", "--token-file", "-"], token, 0, token.encode())
        # What `echo "$JWT" |` sends.
        self.check(CLI + ["verify-jwt"], token, 2, token.encode() + b"\n")

    def test_cli_holds_the_jwt_to_the_token_limit(self):
        token = self.cases[0][1]
        with open(os.path.join(self.tmp.name, "token.jwt"), "w") as f:
            f.write(token)
        size = len(token)
        for name, args, status in [
            ("file at the limit", ["--token-file", "token.jwt"], 0),
            ("file over it", ["--token-file", "token.jwt"], 2),
            ("--token over it", ["--token", token], 2),
        ]:
            with self.subTest(name):
                limit = size if status == 0 else size - 1
                command = CLI + ["verify-jwt", "--max-token-bytes", str(limit)] + args
                self.check(command, token, status)
                if status == 2:
                    err = run(command, cwd=self.tmp.name)[2]
                    self.assertIn(f"holds {size} bytes; a token is at most {limit} bytes",
                                  err[0])

    def test_cli_says_why(self):
        token = self.cases[0][1]
        for name, jwt_text, words in [
            ("alg", signed(b'{"alg":"none"}', b"{}"), '"alg":"none"'),
            ("padding", token + "==", "'=' at position"),
            ("line end", token + "\n", "line end at its end"),
            ("segments", token + ".e30", "4 segments"),
            ("length", with_segment(token, 2, "A"), "a length that no base64url text has"),
            ("canonical", with_segment(token, 2, non_canonical(token.split(".")[2])),
             "not canonical"),
            ("crit", signed(b'{"alg":"EdDSA","crit":["x"]}', b"{}"), '"crit"'),
            ("twice", signed(b'{"alg":"EdDSA","alg":"EdDSA"}', b"{}"), 'name "alg" twice'),
            ("NUL", signed(b'{"alg":"EdDSA"}\0{"alg":"none"}', b"{}"),
             "header holds byte 0x00 at offset 15"),
        ]:
            with self.subTest(name):
                status, out, err = run(CLI + ["verify-jwt", "--token", jwt_text],
                                       cwd=self.tmp.name)
                self.assertEqual((status, out, len(err)), (2, [], 1))
                self.assertTrue(err[0].startswith("quorvel-cli: "), err[0])
                self.assertIn(words, err[0])

    def test_sample(self):
        for name, token, _, status in self.cases:
            with self.subTest(name):
                self.check(SAMPLE + [token], token, status)


def private_key(key):
    return Ed25519PrivateKey.from_private_bytes(key["seed"])


class KeySetJwt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.dlls = libraries_holding(KEY_SET_DLL, cls.work.name, "quorvel.dll")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def lay_out(self, name, folders):
        """A folder with the sample and keys\\<folder>\\quorvel.dll holding
        each key given: {folder: key}."""
        case = os.path.join(self.work.name, name.replace(" ", "-").replace("'", ""))
        os.makedirs(case)
        program = os.path.join(case, os.path.basename(SAMPLE[-1]))
        shutil.copyfile(SAMPLE[-1], program)
        place_key_libraries(case, folders, self.dlls, "quorvel.dll")
        return SAMPLE[:-1] + [program]

    def test_the_kid_chooses_a_key_of_the_set(self):
        def token(signer, headers):
            value = pyjwt.encode(CLAIMS, private_key(signer), algorithm="EdDSA",
                                 headers=headers)
            return value if isinstance(value, str) else value.decode()

        def kid(key):
            return {"kid": key_id(key)}

        def valid(key):
            return (0, [f"key {key_id(key)}"] + payload_of(token(A, None)).splitlines())

        invalid = (1, ["invalid"])
        not_ours = (2, "the header is not one our signer writes")
        both = {key_id(A): A, key_id(B): B}
        cases = [
            # name, {folder: key}, [(name, JWT, (exit status, output or message))]
            ("A and B", both, [
                ("A, kid A", token(A, kid(A)), valid(A)),
                ("B, kid B", token(B, kid(B)), valid(B)),
                # Checked under the key its header names, never another.
                ("A, kid B", token(A, kid(B)), invalid),
                ("B, kid A", token(B, kid(A)), invalid),
                ("outside key, kid A", token(OUTSIDE, kid(A)), invalid),
                ("outside key, its own kid", token(OUTSIDE, kid(OUTSIDE)), not_ours),
                ("A, kid outside the set", token(A, kid(OUTSIDE)), not_ours),
                ("A, no kid", token(A, None), not_ours),
                ("A, kid A in capitals", token(A, {"kid": key_id(A).upper()}), not_ours),
                ("A, kid A and more", token(A, {"kid": key_id(A), "x5u": "https://x"}),
                 not_ours),
            ]),
            ("A's missing", {key_id(B): B}, [
                ("A, kid A", token(A, kid(A)), (2, "no quorvel.dll in place")),
                ("B, kid B", token(B, kid(B)), valid(B)),
            ]),
            ("outside key in A's folder", {key_id(A): OUTSIDE, key_id(B): B}, [
                ("B, kid B", token(B, kid(B)),
                 (2, f"refused keys\\{key_id(A)}\\quorvel.dll: it does not hold that key")),
            ]),
        ]
        for layout, folders, runs in cases:
            command = self.lay_out(layout, folders)
            for name, jwt_text, (status, expected) in runs:
                with self.subTest(layout, jwt=name):
                    actual, out, err = run(command + [jwt_text], cwd=self.work.name)
                    self.assertEqual(actual, status, (out, err))
                    if status == 2:
                        self.assertEqual(out, [])
                        self.assertTrue([line for line in err if expected in line], err)
                        continue
                    self.assertEqual(out, expected)
                    skipped = [line for line in err if "skipped keys" in line]
                    self.assertEqual(err, skipped)
                    self.assertEqual(len(skipped), 2 - len(folders))


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if arguments[:1] == ["--key-set"]:
        KEY_SET_DLL = arguments[1]
        *runner, sample = arguments[2:]
        SAMPLE = runner + [os.path.abspath(sample)]
        unittest.main(argv=sys.argv[:1], defaultTest="KeySetJwt", verbosity=2)
    *runner, cli, sample = arguments
    CLI = runner + [os.path.abspath(cli)]
    SAMPLE = runner + [os.path.abspath(sample)]
    unittest.main(argv=sys.argv[:1], defaultTest="Jwt", verbosity=2)
