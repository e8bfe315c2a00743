"""Tests of tools/quorvel_key.py, run as a program the way the build runs it.

Run from the repository root with
`python3 -m unittest tests.keys.test_quorvel_key`. Expected keys
and PEM texts come from RFC 8032, C2SP's CCTV vectors and OpenSSL, not from
the tool.
"""

import ast
import base64
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY_HEX, rfc8032_vectors

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      os.pardir, os.pardir, "tools", "quorvel_key.py")

# The exit statuses, as the tool's header documents them: what a caller
# reads instead of the messages.
OWN, REFUSED, USAGE, TEST = 0, 1, 2, 3

P = 2**255 - 19

# RFC 8032 section 7.1, TEST 1.
TEST_KEY = TEST_KEY_HEX
# Another valid key: Wycheproof's ed25519_test.json, first group.
OTHER_KEY = "7d4d0e7f6153a69b6242b522abbee685fda4420f8834b108c3bdae369ef549fa"


def enc(y, sign=0):
    """The 32-byte encoding of y (little-endian) with the sign bit on top."""
    return (y | sign << 255).to_bytes(32, "little").hex()


# The 8 points of order dividing 8, canonically encoded: the keys flagged
# low_order_A and not non_canonical_A in C2SP CCTV's ed25519vectors.json.
SMALL_ORDER_CANONICAL = [
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
]
# Other encodings of the same points that the verifier accepts: y >= p
# (taken mod p), and x = 0 (y = 1 or y = -1) with the sign bit set.
SMALL_ORDER_OTHER = [
    enc(P + 1), enc(P + 1, sign=1),  # y = 1: the neutral element
    enc(P), enc(P, sign=1),          # y = 0: the two points of order 4
    enc(1, sign=1),                  # the neutral element again
    enc(P - 1, sign=1),              # y = -1: the point of order 2
]
# y = 2: (y^2 - 1) / (d y^2 + 1) is not a square mod p (Euler's criterion),
# so no x exists.
OFF_CURVE = enc(2)
# y = 3 is on the curve (same criterion) and p + 3 encodes it non-canonically;
# the verifier accepts it, so the tool must keep it, bytes unchanged.
NON_CANONICAL_ON_CURVE = enc(P + 3)

# Written by `openssl pkey -pubout` from the RFC 8032 TEST 1 private key.
TEST_KEY_PEM = (b"-----BEGIN PUBLIC KEY-----\n"
                b"MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                b"-----END PUBLIC KEY-----\n")
# The RFC 8032 TEST 1 private key in PKCS#8, as OpenSSL reads it.
PRIVATE_BODY = b"MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g"
PRIVATE_PEM = (b"-----BEGIN PRIVATE KEY-----\n" + PRIVATE_BODY +
               b"\n-----END PRIVATE KEY-----\n")
# `openssl genpkey -algorithm x25519 | openssl pkey -pubout`.
X25519_PEM = (b"-----BEGIN PUBLIC KEY-----\n"
              b"MCowBQYDK2VuAyEAqBunY1cVZmrpMW9JxutZ/jzcfD1bI1AGFJ65awOVt0Y=\n"
              b"-----END PUBLIC KEY-----\n")


def pem(label, body):
    return b"-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, body, label)


def public_pem(key_hex):
    """An Ed25519 public key as RFC 8410 writes it: a fixed 12-byte DER
    prefix, then the key."""
    der = bytes.fromhex("302a300506032b6570032100") + bytes.fromhex(key_hex)
    return pem(b"PUBLIC KEY", base64.b64encode(der))


# (name, arguments, exit status, expected stdout key or None, words stderr
# must hold)
HEX_CASES = [
    ("test key", ["--hex", TEST_KEY], TEST, TEST_KEY, ["TEST 1"]),
    ("test key by name (builds without a key)", ["--test-key"], TEST, TEST_KEY,
     ["TEST 1", "for tests only"]),
    ("upper case, whitespace around",
     ["--hex", " \t" + TEST_KEY.upper() + "\n"], TEST, TEST_KEY, []),
    ("another key", ["--hex", OTHER_KEY], OWN, OTHER_KEY, []),
    ("another key, release build", ["--hex", OTHER_KEY, "--refuse-test-key"],
     OWN, OTHER_KEY, []),
    ("y >= p on the curve", ["--hex", NON_CANONICAL_ON_CURVE],
     OWN, NON_CANONICAL_ON_CURVE, []),
    ("test key, release build", ["--hex", TEST_KEY, "--refuse-test-key"],
     TEST, None, ["published test key", "your own key"]),
    ("0x prefix", ["--hex", "0x" + TEST_KEY[2:]],
     REFUSED, None, ["'x'", "position 2", "not a hex digit"]),
    ("separator", ["--hex", TEST_KEY[:4] + ":" + TEST_KEY[4:]],
     REFUSED, None, ["':'", "position 5", "not a hex digit"]),
    ("inner space", ["--hex", TEST_KEY[:10] + " " + TEST_KEY[10:]],
     REFUSED, None, ["' '", "position 11"]),
    ("invisible character", ["--hex", "\u200b" + TEST_KEY],
     REFUSED, None, ["'\\u200b'", "position 1", "not a hex digit"]),
    ("too short", ["--hex", TEST_KEY[:62]],
     REFUSED, None, ["62 hex digits", "64 hex digits", "32 bytes"]),
    ("too long", ["--hex", TEST_KEY + "00"],
     REFUSED, None, ["66 hex digits", "64 hex digits"]),
    ("empty", ["--hex", ""], REFUSED, None, ["0 hex digits", "64 hex digits"]),
    ("not on the curve", ["--hex", OFF_CURVE], REFUSED, None, ["not a point", "curve"]),
    ("no source", [], USAGE, None, ["--hex", "--file"]),
] + [
    ("small order " + k, ["--hex", k], REFUSED, None, ["small order", "forge"])
    for k in SMALL_ORDER_CANONICAL + SMALL_ORDER_OTHER
]

# (name, file content, exit status, expected stdout key or None, words stderr
# must hold); the file's path must be in every refusal as well.
FILE_CASES = [
    ("raw 32 bytes", bytes.fromhex(OTHER_KEY), OWN, OTHER_KEY, []),
    ("raw 32 bytes, test key", bytes.fromhex(TEST_KEY), TEST, TEST_KEY, []),
    ("PEM", TEST_KEY_PEM, TEST, TEST_KEY, []),
    ("PEM, CRLF", TEST_KEY_PEM.replace(b"\n", b"\r\n"), TEST, TEST_KEY, []),
    ("raw, small order", bytes.fromhex(SMALL_ORDER_CANONICAL[4]),
     REFUSED, None, ["small order"]),
    ("raw, not on the curve", bytes.fromhex(OFF_CURVE), REFUSED, None, ["not a point"]),
    ("private key", PRIVATE_PEM,
     REFUSED, None, ["private", "public half", "openssl pkey -in key.pem -pubout"]),
    ("X25519 key", X25519_PEM, REFUSED, None, ["X25519", "not Ed25519"]),
    # Lenient base64 decoding would skip the dots and find the test key.
    ("bad base64", TEST_KEY_PEM.replace(b"AyEA", b"Ay..EA.."),
     REFUSED, None, ["base64"]),
    ("short DER", pem(b"PUBLIC KEY", b"MCowBQYDK2VwAyEA"),
     REFUSED, None, ["not an Ed25519 key", "12 bytes"]),
    ("certificate", pem(b"CERTIFICATE", b"MCowBQYDK2VwAyEA"),
     REFUSED, None, ["'CERTIFICATE'", "PUBLIC KEY"]),
    ("no END line", TEST_KEY_PEM[:-25], REFUSED, None, ["no END line"]),
    ("33 bytes", bytes.fromhex(TEST_KEY) + b"\n",
     REFUSED, None, ["neither", "PEM", "32 raw bytes", "33 bytes"]),
    ("hex text", TEST_KEY.encode() + b"\n", REFUSED, None, ["neither", "65 bytes"]),
    ("empty", b"", REFUSED, None, ["neither", "0 bytes"]),
    ("larger than a key file can be", TEST_KEY_PEM + b"\n" * 5000,
     REFUSED, None, ["4096 bytes", "too large"]),
]


class QuorvelKeyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def run_tool(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args],
                              capture_output=True, text=True, timeout=60)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def check(self, args, status, key, words):
        """The tool's answer: the exit status, the key on stdout (None:
        nothing there), and, but for a key of one's own, one line on stderr
        that holds words."""
        r = self.run_tool(*args)
        self.assertEqual((r.returncode, r.stdout),
                         (status, "" if key is None else key + "\n"), r.stderr)
        if status == OWN:
            self.assertEqual(r.stderr, "")
            return r
        # One line, so that the build shows the whole reason at once.
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertTrue(r.stderr.startswith("quorvel_key: "), r.stderr)
        self.assertTrue(r.stderr.endswith("\n"), r.stderr)
        for word in words:
            self.assertIn(word.lower(), r.stderr.lower())
        return r

    def test_exit_status_says_what_the_key_is(self):
        files = {
            "own.raw": bytes.fromhex(OTHER_KEY),
            "own.pem": public_pem(OTHER_KEY),
            "test.pem": TEST_KEY_PEM,
            "private.pem": PRIVATE_PEM,
            "bad.pem": TEST_KEY_PEM.replace(b"AyEA", b"Ay..EA.."),
        }
        path = {name: self.write(name, content) for name, content in files.items()}
        release = ["--pem-only", "--refuse-test-key"]
        cases = [
            # (name, arguments, status, the key on stdout or None)
            ("own key, hex", ["--hex", OTHER_KEY], OWN, OTHER_KEY),
            ("own key, raw file", ["--file", path["own.raw"]], OWN, OTHER_KEY),
            ("own key, as a release build takes it",
             ["--file", path["own.pem"]] + release, OWN, OTHER_KEY),
            ("test key, hex", ["--hex", TEST_KEY], TEST, TEST_KEY),
            ("test key, by name", ["--test-key"], TEST, TEST_KEY),
            ("test key, PEM", ["--file", path["test.pem"], "--pem-only"],
             TEST, TEST_KEY),
            ("test key refused, hex", ["--hex", TEST_KEY, "--refuse-test-key"],
             TEST, None),
            ("test key refused, by name", ["--test-key", "--refuse-test-key"],
             TEST, None),
            ("test key refused, PEM", ["--file", path["test.pem"]] + release,
             TEST, None),
            ("malformed hex", ["--hex", "0x" + OTHER_KEY[2:]], REFUSED, None),
            ("malformed PEM", ["--file", path["bad.pem"]], REFUSED, None),
            ("small order", ["--hex", SMALL_ORDER_CANONICAL[0]], REFUSED, None),
            ("small order, release build",
             ["--hex", SMALL_ORDER_CANONICAL[0], "--refuse-test-key"],
             REFUSED, None),
            ("private key", ["--file", path["private.pem"]] + release,
             REFUSED, None),
            ("raw bytes where only PEM is taken",
             ["--file", path["own.raw"], "--pem-only"], REFUSED, None),
            ("missing file", ["--file", path["own.raw"] + ".missing"],
             REFUSED, None),
            ("no source", [], USAGE, None),
            ("two sources", ["--hex", OTHER_KEY, "--test-key"], USAGE, None),
            ("--pem-only with hex", ["--hex", OTHER_KEY, "--pem-only"],
             USAGE, None),
            ("unknown option", ["--hex", OTHER_KEY, "--verbose"], USAGE, None),
        ]
        for name, args, status, key in cases:
            with self.subTest(name):
                self.check(args, status, key, [])

    def test_hex(self):
        for name, args, status, key, words in HEX_CASES:
            with self.subTest(name):
                self.check(args, status, key, words)

    def test_file(self):
        for name, content, status, key, words in FILE_CASES:
            with self.subTest(name):
                path = self.write("key", content)
                self.check(["--file", path], status, key,
                           words + ([path] if status != OWN else []))

    def test_every_published_test_key_refused_for_release(self):
        vectors = [(v["name"], v["public_key"].hex()) for v in rfc8032_vectors()]
        self.assertEqual([name for name, _ in vectors],
                         ["TEST_1", "TEST_2", "TEST_3", "TEST_1024",
                          "TEST_SHA_abc"])
        for name, public in vectors:
            with self.subTest(name):
                named = name.replace("_", " ").replace("SHA abc", "SHA(abc)")
                self.check(["--hex", public], TEST, public,
                           ["published test key", named, "for tests only"])
                self.check(["--hex", public, "--refuse-test-key"], TEST, None,
                           ["published test key", named, "your own key"])

    def test_pem_only(self):
        # The secret key of RFC 8032 TEST 3: 32 bytes that happen to decode
        # as a curve point, so that only the form can refuse them.
        seed = rfc8032_vectors()[2]["seed"].hex()
        raw = self.write("seed", bytes.fromhex(seed))
        self.check(["--file", raw], OWN, seed, [])
        r = self.check(["--file", raw, "--pem-only"], REFUSED, None,
                       [raw, "32 raw bytes", "PEM public key", "-pubout"])
        self.assertNotIn(seed[:8], r.stderr.lower())
        self.check(["--file", self.write("key.pem", TEST_KEY_PEM),
                    "--pem-only"], TEST, TEST_KEY, [])
        self.check(["--hex", OTHER_KEY, "--pem-only"], USAGE, None,
                   ["--pem-only", "--file", "not as hex digits"])

    def test_reads_only_regular_files_of_a_few_kib(self):
        # Neither may hang or read without end.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for path in ["/dev/zero", fifo]:
            with self.subTest(path):
                self.check(["--file", path], REFUSED, None,
                           [path, "not a regular file"])

    def test_needs_no_more_than_python_3_7(self):
        # The build asks for Python 3.7: no newer syntax, and no
        # pow(x, -1, m), which 3.7 refuses.
        with open(SCRIPT) as f:
            ast.parse(f.read(), feature_version=(3, 7))
        as_in_3_7 = (
            "import builtins, runpy, sys\n"
            "real_pow = builtins.pow\n"
            "def pow(base, exp, mod=None):\n"
            "    if mod is not None and exp < 0:\n"
            "        raise ValueError('pow() 2nd argument cannot be negative')\n"
            "    return real_pow(base, exp, mod)\n"
            "builtins.pow = pow\n"
            "sys.argv = sys.argv[1:]\n"
            "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        r = subprocess.run([sys.executable, "-c", as_in_3_7, SCRIPT,
                            "--hex", OTHER_KEY], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, OTHER_KEY + "\n", ""))

    def assert_no_secret(self, result, pem_text):
        # No 8 characters in a row of the private key's base64 may show.
        body = b"".join(pem_text.splitlines()[1:-1]).decode()
        out = result.stdout + result.stderr
        for i in range(len(body) - 8):
            self.assertNotIn(body[i:i + 8], out)

    def test_private_key_contents_never_shown(self):
        r = self.check(["--file", self.write("private.pem", PRIVATE_PEM)],
                       REFUSED, None, ["private"])
        self.assert_no_secret(r, PRIVATE_PEM)

    def test_unreadable_file(self):
        missing = os.path.join(self.dir, "missing.pem")
        self.check(["--file", missing], REFUSED, None,
                   [missing, "cannot read", os.strerror(errno.ENOENT)])
        self.check(["--file", self.dir], REFUSED, None,
                   [self.dir, "cannot read"])

    @unittest.skipIf(shutil.which("openssl") is None, "openssl not found")
    def test_openssl_keys(self):
        def openssl(*args):
            return subprocess.run(["openssl", *args], check=True,
                                  capture_output=True).stdout

        ed_private_pem = openssl("genpkey", "-algorithm", "ed25519")
        ed_private = self.write("ed.pem", ed_private_pem)
        ed_public = self.write("ed.pub.pem", openssl(
            "pkey", "-in", ed_private, "-pubout"))
        der = openssl("pkey", "-in", ed_private, "-pubout", "-outform", "DER")
        self.check(["--file", ed_public], OWN, der[-32:].hex(), [])
        r = self.check(["--file", ed_private], REFUSED, None,
                       ["private", "public half"])
        self.assert_no_secret(r, ed_private_pem)

        rsa_public = self.write("rsa.pub.pem", openssl(
            "pkey", "-pubout", "-in", self.write("rsa.pem", openssl(
                "genpkey", "-algorithm", "RSA",
                "-pkeyopt", "rsa_keygen_bits:1024"))))
        self.check(["--file", rsa_public], REFUSED, None,
                   ["RSA", "not Ed25519"])


if __name__ == "__main__":
    unittest.main()
