#!/usr/bin/env python3
"""A signer recipe of examples/signers/, run as docs/signing.md says, checked
through the library.

    python3 -m tests.tools_and_samples.test_signers RECIPE WORK_DIR [RUNNER...] QUORVEL_CLI

RECIPE is one of RECIPES below. It signs a handful of tokens with the test
key (RFC 8032 TEST 1), each signature must be the one OpenSSL makes (RFC 8032
TEST 1's for the empty token, which OpenSSL 3.0 cannot sign), and
quorvel-cli (under RUNNER, the build's wine-run for quorvel-cli.exe) must
answer valid for it, and invalid once the token has one byte changed. The recipe's public key
must be the PEM that the build takes. Without RUNNER the recipe also makes a
key pair of its own, which the build's key checker (tools/quorvel_key.py)
and OpenSSL must accept.

The Python recipes run with this Python (the tests register Debian's
/usr/bin/python3, as the docs say). The Go and Rust recipes are built by the
docs' own commands (the blocks marked `<!-- signer-build: NAME -->`), run
from the top of a copy of their folder in WORK_DIR; Java's is built in
WORK_DIR; their caches are there too. A recipe whose toolchain is missing
(or whose crates cannot be fetched) exits with status 77 (reported as
skipped) and says why; Python's two and OpenSSL's never are: `make` installs
what they need. A build that fails with its toolchain there fails the test.
"""

import base64
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY, TEST_SECRET
from tests.tools_and_samples.run_program import openssl_sign_with_test_key, run

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
SIGNERS = os.path.join(ROOT, "examples", "signers")
DOC = os.path.join(ROOT, "docs", "signing.md")
SKIPPED = 77
# A build on a busy machine, from nothing (Go compiles its standard library).
BUILD_SECONDS = 540

# RFC 8032 TEST 1's signature of the empty message.
EMPTY_TOKEN_SIG = ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
                   "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")

TOKENS = {
    "empty": b"",
    "ASCII": b"user=alice;role=reader;expires=2027-01-01",
    "UTF-8 beyond ASCII": "user=ālice;note=日本 ✓;expires=2027-01-01".encode(),
    "JSON": b'{"sub":"alice","role":"reader","exp":1924992000}',
    "64 KiB": bytes(0x20 + (i * 7) % 0x5f for i in range(64 * 1024)),
}


def der_to_pem(label, der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"


# The test key in the two forms the recipes load: PKCS #8 (RFC 8410), which
# `openssl genpkey` writes, and libsodium's 32-byte seed; and the PEM public
# key that the build takes.
TEST_PKCS8_PEM = der_to_pem("PRIVATE KEY", bytes.fromhex("302e020100300506032b657004220420")
                            + TEST_SECRET)
TEST_PUBLIC_PEM = der_to_pem("PUBLIC KEY", bytes.fromhex("302a300506032b6570032100") + TEST_KEY)


def one_byte_changed(token):
    if not token:
        return b"x"
    changed = bytearray(token)
    changed[len(token) // 2] ^= 0x01
    return bytes(changed)


class CannotRun(Exception):
    """The recipe's toolchain, or what it downloads, is not to be had here."""


class BuildFailed(Exception):
    """The recipe does not build, with its toolchain there. command: the
    docs' command that failed."""

    def __init__(self, command, why):
        super().__init__(f"`{command}` failed: {why}")
        self.command = command


def build_block(name):
    """docs/signing.md's commands that build recipe name."""
    with open(DOC) as f:
        found = dict(re.findall(r"<!-- signer-build: (\w+) -->\n```sh\n(.*?)```", f.read(), re.S))
    return found[name]


def run_build_block(name, work, env):
    """Runs the docs' build of recipe name from the top of a copy of the
    tree in work, holding the recipe's folder only, so that nothing is
    written into the source tree; returns the copy's top. Rust's target
    folder is kept from an earlier run, for the build to take up; the rest
    is copied afresh. Traced (sh -x): the last command traced is the one
    that failed."""
    top = os.path.join(work, "tree")
    copy = os.path.join(top, "examples", "signers", name)
    os.makedirs(copy, exist_ok=True)
    for entry in os.scandir(copy):
        if entry.name == "target":
            continue
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path)
        else:
            os.remove(entry.path)
    shutil.copytree(os.path.join(SIGNERS, name), copy, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("target", "signer"))
    status, out, err = run(["sh", "-eux", "-c", build_block(name)], cwd=top, env=env,
                           timeout=BUILD_SECONDS)
    if status != 0:
        traced = [line[2:] for line in err if line.startswith("+ ")]
        raise BuildFailed(traced[-1] if traced else "sh", " ".join(err[-3:]))
    return top


def toolchain_version(command, pattern):
    """The first number matching pattern in what command prints, or None."""
    try:
        output = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=60).stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired):
        return None
    match = re.search(pattern, output)
    return int(match.group(1)) if match else None


class Recipe:
    """How to build and run one recipe. prepare() makes it ready, or raises
    CannotRun or BuildFailed."""
    key_form = "pkcs8"
    has_pubkey = True
    signs_empty = True
    # For a Python recipe: its Debian package and the pip requirement that
    # docs/signing.md gives.
    packages = None

    def __init__(self, work):
        self.work = work

    def prepare(self):
        pass

    def command(self):
        raise NotImplementedError

    def keygen(self, folder):
        """Makes a key pair in folder; returns (status, private, public)."""
        private, public = os.path.join(folder, "signer.key"), os.path.join(folder, "signer.pub.pem")
        status = run(self.command() + ["keygen", private, public])[0]
        return status, private, public

    def pubkey(self, private):
        return run(self.command() + ["pubkey", private])

    def sign(self, private, token_file):
        return run(self.command() + ["sign", private, token_file])


class PythonCryptography(Recipe):
    packages = ("python3-cryptography", "cryptography==38.0.4")

    def command(self, python=(sys.executable,)):
        return [*python, os.path.join(SIGNERS, "python", "sign_cryptography.py")]


class PyNaCl(Recipe):
    key_form = "seed"
    packages = ("python3-nacl", "pynacl==1.5.0")

    def command(self, python=(sys.executable,)):
        return [*python, os.path.join(SIGNERS, "python", "sign_pynacl.py")]


class OpenSsl(Recipe):
    """tools/make-key.sh and tools/sign-token.sh."""
    signs_empty = False  # OpenSSL 3.0's pkeyutl -rawin cannot

    def keygen(self, folder):
        status = run([os.path.join(ROOT, "tools", "make-key.sh"), folder])[0]
        return status, os.path.join(folder, "signer.pem"), os.path.join(folder, "signer.pub.pem")

    def pubkey(self, private):
        return run(["openssl", "pkey", "-in", private, "-pubout"])

    def sign(self, private, token_file):
        return run([os.path.join(ROOT, "tools", "sign-token.sh"), private, token_file])


class Node(Recipe):
    def prepare(self):
        major = toolchain_version(["node", "--version"], r"v(\d+)")
        if major is None:
            raise CannotRun("node is not on PATH")
        if major < 12:
            raise CannotRun(f"node {major} has no Ed25519; the recipe needs Node 12 or later")

    def command(self):
        return ["node", os.path.join(SIGNERS, "node", "sign.js")]


class Go(Recipe):
    """Built with the standard library alone: no module is downloaded, and
    GOTOOLCHAIN=local keeps the go command from fetching another Go. The
    copy sits inside this repository's work tree: no version control
    stamp."""

    def prepare(self):
        version = toolchain_version(["go", "version"], r"go1\.(\d+)")
        if version is None:
            raise CannotRun("go is not on PATH")
        if version < 20:
            raise CannotRun(f"go 1.{version} found; the recipe needs Go 1.20 or later")
        env = dict(os.environ, GOCACHE=os.path.join(self.work, "go-cache"), GOTOOLCHAIN="local",
                   GOPROXY="off", GOFLAGS="-buildvcs=false", CGO_ENABLED="0")
        self.top = run_build_block("go", self.work, env)

    def command(self):
        return [os.path.join(self.top, "examples", "signers", "go", "signer")]


class Java(Recipe):
    has_pubkey = False  # the JDK gives no public key of a private key it loads

    def prepare(self):
        if shutil.which("javac") is None or shutil.which("java") is None:
            raise CannotRun("no JDK (javac and java) on PATH")
        major = toolchain_version(["javac", "-version"], r"javac (\d+)")
        if major is None or major < 17:
            raise CannotRun(f"javac {major} found; the recipe needs Java 17 or later")
        classes = os.path.join(self.work, "java-classes")
        status, out, err = run(["javac", "-d", classes,
                                os.path.join(SIGNERS, "java", "QuorvelSigner.java")],
                               timeout=BUILD_SECONDS)
        if status != 0:
            raise BuildFailed("javac failed: " + " ".join(out + err))

    def command(self):
        return ["java", "-cp", os.path.join(self.work, "java-classes"), "QuorvelSigner"]


class Rust(Recipe):
    """Built from Cargo.lock, which pins every crate with its checksum: the
    crates are fetched from crates.io into WORK_DIR's own Cargo cache once
    (later fetches find them there), and built offline from it. No target
    folder is set, so the binary is where the docs say."""

    def prepare(self):
        if shutil.which("cargo") is None:
            raise CannotRun("cargo is not on PATH")
        env = {name: value for name, value in os.environ.items()
               if name not in ("CARGO_TARGET_DIR", "CARGO_BUILD_TARGET_DIR")}
        env["CARGO_HOME"] = os.path.join(self.work, "cargo-home")
        try:
            self.top = run_build_block("rust", self.work, env)
        except BuildFailed as failed:
            if failed.command.startswith("cargo fetch"):
                raise CannotRun(f"cannot fetch the crates of Cargo.lock: {failed}") from None
            raise

    def command(self):
        return [os.path.join(self.top, "examples", "signers", "rust", "target", "release",
                             "quorvel-signer")]


RECIPES = {
    "python-cryptography": PythonCryptography,
    "python-pynacl": PyNaCl,
    "openssl": OpenSsl,
    "node": Node,
    "go": Go,
    "java": Java,
    "rust": Rust,
}
ALWAYS_RUN = {"python-cryptography", "python-pynacl", "openssl"}

RECIPE = None
CLI = []


class Signer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.private = os.path.join(cls.tmp.name, "test-key")
        with open(cls.private, "wb") as f:
            f.write(TEST_SECRET if RECIPE.key_form == "seed" else TEST_PKCS8_PEM.encode())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def verify(self, token_file, signature):
        # Relative to the folder: the same to Wine.
        return run(CLI + ["verify", "--token-file", os.path.basename(token_file),
                          "--sig-hex", signature], cwd=self.tmp.name)

    def test_public_key_is_the_pem_the_build_takes(self):
        if not RECIPE.has_pubkey:
            self.skipTest("this recipe gives the public key at keygen only")
        self.assertEqual(RECIPE.pubkey(self.private), (0, TEST_PUBLIC_PEM.splitlines(), []))

    def test_signatures_check_through_the_library(self):
        for name, token in TOKENS.items():
            with self.subTest(name):
                token_file = self.write("token", token)
                status, out, err = RECIPE.sign(self.private, token_file)
                if not token and not RECIPE.signs_empty:
                    self.assertEqual((status, out), (2, []))
                    self.assertIn("empty", err[0])
                    continue
                expected = EMPTY_TOKEN_SIG if not token else openssl_sign_with_test_key(token)
                self.assertEqual((status, out, err), (0, [expected], []))
                self.assertEqual(self.verify(token_file, out[0]), (0, ["valid"], []))
                changed = self.write("changed", one_byte_changed(token))
                self.assertEqual(self.verify(changed, out[0]), (1, ["invalid"], []))

    def test_refuses_a_token_with_a_nul(self):
        status, out, err = RECIPE.sign(self.private, self.write("nul", b"user=alice\0;role=admin"))
        self.assertNotEqual(status, 0)
        self.assertEqual(out, [])
        self.assertIn("NUL", " ".join(err))

    def test_a_missing_package_is_named_in_one_line(self):
        if RECIPE.packages is None:
            self.skipTest("not a Python recipe")
        if len(CLI) > 1:
            self.skipTest("the same recipe as in the native run")
        debian, requirement = RECIPE.packages
        with open(DOC) as f:
            self.assertIn(requirement, f.read(), "the docs' pip command")
        # -S: without site-packages, where every Python keeps the package.
        status, out, err = run(RECIPE.command((sys.executable, "-S"))
                               + ["sign", self.private, self.write("token", TOKENS["ASCII"])])
        self.assertEqual((status, out, len(err)), (2, [], 1), err)
        for said in (debian, f"-m pip install {requirement}", sys.executable):
            self.assertIn(said, err[0])

    def test_a_key_pair_of_its_own(self):
        if len(CLI) > 1:
            self.skipTest("the same recipe as in the native run")
        folder = os.path.join(self.tmp.name, "keys")
        os.mkdir(folder)
        status, private, public = RECIPE.keygen(folder)
        self.assertEqual(status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(private).st_mode) & 0o077, 0)
        # The PEM a release build takes, and not the test key.
        status, out, err = run([sys.executable, os.path.join(ROOT, "tools", "quorvel_key.py"),
                                "--file", public, "--pem-only", "--refuse-test-key"])
        self.assertEqual((status, err), (0, []))
        token_file = self.write("own-token", TOKENS["JSON"])
        status, out, err = RECIPE.sign(private, token_file)
        self.assertEqual((status, err), (0, []))
        signature = self.write("own.sig", bytes.fromhex(out[0]))
        self.assertEqual(run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public,
                              "-rawin", "-in", token_file, "-sigfile", signature])[0], 0)
        with open(private, "rb") as f:
            before = f.read()
        self.assertNotEqual(RECIPE.keygen(folder)[0], 0, "a key was overwritten")
        with open(private, "rb") as f:
            self.assertEqual(f.read(), before)


def main():
    global RECIPE, CLI
    name, work, *cli = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    RECIPE = RECIPES[name](os.path.abspath(work))
    CLI = cli[:-1] + [os.path.abspath(cli[-1])]
    try:
        RECIPE.prepare()
    except CannotRun as why:
        print(f"recipe {name}: {why}")
        sys.exit(1 if name in ALWAYS_RUN else SKIPPED)
    except BuildFailed as why:
        print(f"recipe {name}: {why}")
        sys.exit(1)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
