#!/usr/bin/env python3
"""make release from a throwaway key pair and certificates, for both
bitnesses. (The host that checks what it loads has its own test,
tests/loading, in each bitness's suite.)

    python3 -m tests.release.test_release --work DIR --crate CRATE

OpenSSL makes everything secret, in a temporary directory removed afterwards:
an Ed25519 key pair, a CA with two code-signing certificates, and a PKCS#12
file with a random password. One signed release of both DLLs is built (its
build trees in DIR, kept between runs so that a second run compiles only
what the new key changes) with osslsigncode wrapped so that every command
line it gets is recorded. The checks use OpenSSL, osslsigncode, sha256sum
and hashlib, not the release script's own results. Each bitness runs under
Wine through its release build's runner (wine-run).
"""

import argparse
import glob
import hashlib
import importlib.util
import json
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import rfc8032_vectors, TEST_KEY_HEX
from tests.tools_and_samples.run_program import TEST_PRIVATE_KEY_PKCS8, run

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
RELEASE = os.path.join(ROOT, "tools", "release", "release.py")
ARGS = None


def load_release_tool():
    # For its list of architectures and its build trees' runners only.
    spec = importlib.util.spec_from_file_location("release", RELEASE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


release_tool = load_release_tool()

CERT_EXTENSIONS = """\
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
"""

CMAKE_HOST = """\
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES C)
find_package(quorvel 1 REQUIRED)
file(GENERATE OUTPUT found.txt CONTENT "$<TARGET_FILE:quorvel::quorvel>
$<TARGET_LINKER_FILE:quorvel::quorvel>
$<TARGET_PROPERTY:quorvel::quorvel,INTERFACE_INCLUDE_DIRECTORIES>
")
"""


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.secrets = tempfile.mkdtemp(prefix="quorvel-release-test-")
        cls.work = os.path.abspath(ARGS.work)
        cls.dist = os.path.join(cls.work, "dist")
        shutil.rmtree(cls.dist, ignore_errors=True)
        os.makedirs(cls.work, exist_ok=True)
        cls.make_keys_and_certificates()
        cls.wrap_osslsigncode()

        cls.log = os.path.join(cls.work, "release.log")
        with open(cls.log, "wb") as log:
            cls.status = subprocess.run(
                [sys.executable, RELEASE, "--key-file", cls.secret("signer.pub.pem"),
                 "--pkcs12", cls.secret("signer.p12"), "--pass-file", cls.secret("pass.txt"),
                 "--sign-ca", cls.secret("ca.pem"),
                 "--build-root", os.path.join(cls.work, "build"), "--dist", cls.dist,
                 "--", "-DQUORVEL_MONOCYPHER_CRATE=" + os.path.abspath(ARGS.crate)],
                stdout=log, stderr=subprocess.STDOUT, env=cls.wrapped_env).returncode
        cls.package = os.path.join(cls.dist, f"quorvel-1.0.0-{cls.key_hex[:8]}")
        # (folder in the package, its release build tree)
        cls.arches = [(arch, os.path.join(cls.work, "build", preset))
                      for arch, preset, _ in release_tool.ARCHES]
        # One wineserver a build for all the Windows programs the tests run.
        cls.held = [build_dir for _, build_dir in cls.arches
                    if cls.status == 0 and cls.wine_server("--up", build_dir)]

    @classmethod
    def tearDownClass(cls):
        for build_dir in cls.held:
            cls.wine_server("--down", build_dir)
        shutil.rmtree(cls.secrets, ignore_errors=True)

    @staticmethod
    def wine_server(command, build_dir):
        return subprocess.run([release_tool.wine_run(build_dir), command]).returncode == 0

    @classmethod
    def secret(cls, name):
        return os.path.join(cls.secrets, name)

    @classmethod
    def openssl(cls, *arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, cwd=cls.secrets,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def make_keys_and_certificates(cls):
        cls.openssl("genpkey", "-algorithm", "ed25519", "-out", "signer.pem")
        cls.openssl("pkey", "-in", "signer.pem", "-pubout", "-out", "signer.pub.pem")
        der = subprocess.check_output(["openssl", "pkey", "-pubin", "-in",
                                       cls.secret("signer.pub.pem"), "-outform", "DER"])
        cls.key_hex = der[-32:].hex()

        cls.password = secrets.token_urlsafe(24)
        with open(cls.secret("pass.txt"), "w") as f:
            f.write(cls.password + "\n")
        with open(cls.secret("ext.cnf"), "w") as f:
            f.write(CERT_EXTENSIONS)
        cls.openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                    "-subj", "/CN=quorvel test CA", "-out", "ca.csr")
        cls.openssl("x509", "-req", "-in", "ca.csr", "-signkey", "ca.key", "-days", "2",
                    "-extfile", "ext.cnf", "-extensions", "ca", "-out", "ca.pem")
        for name in ("code", "other"):
            cls.openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                        "-subj", f"/CN=quorvel test {name} signer", "-out", f"{name}.csr")
            cls.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey",
                        "ca.key", "-set_serial", str(secrets.randbits(63)), "-days", "2",
                        "-extfile", "ext.cnf", "-extensions", "code_signing",
                        "-out", f"{name}.pem")
        p12 = {"code": "signer.p12", "other": "other.p12"}
        for name, out in p12.items():
            cls.openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem",
                        "-certfile", "ca.pem", "-passout", "file:pass.txt", "-out", out)
        cert_der = subprocess.check_output(["openssl", "x509", "-in", cls.secret("code.pem"),
                                            "-outform", "DER"])
        cls.signer_sha256 = hashlib.sha256(cert_der).hexdigest()

    @classmethod
    def wrap_osslsigncode(cls):
        # Every command line osslsigncode gets, as ps would show it.
        cls.argv_log = cls.secret("osslsigncode-argv.log")
        bin_dir = cls.secret("bin")
        os.makedirs(bin_dir)
        wrapper = os.path.join(bin_dir, "osslsigncode")
        real = shutil.which("osslsigncode")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{cls.argv_log}"\n'
                    f'exec "{real}" "$@"\n')
        os.chmod(wrapper, stat.S_IRWXU)
        cls.wrapped_env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def setUp(self):
        if self.status != 0:
            with open(self.log, errors="replace") as f:
                self.fail("the release failed:\n" + f.read()[-4000:])

    def osslsigncode(self, *arguments):
        return subprocess.run(["osslsigncode"] + list(arguments), capture_output=True,
                              text=True)

    def in_wine(self, build_dir, command):
        """Runs a Windows program under Wine as that build runs its own."""
        return run([release_tool.wine_run(build_dir)] + command)

    def test_signed_files_verify_and_strip_to_the_built_bytes(self):
        for arch, build_dir in self.arches:
            for name in ("quorvel.dll", "quorvel-cli.exe"):
                with self.subTest(arch=arch, file=name):
                    signed = os.path.join(self.package, arch, name)
                    result = self.osslsigncode("verify", "-in", signed,
                                               "-CAfile", self.secret("ca.pem"))
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("quorvel test code signer", result.stdout)
                    self.assertIn("SHA256", result.stdout)
                    stripped = os.path.join(self.work, f"stripped-{arch}-{name}")
                    if os.path.exists(stripped):
                        os.remove(stripped)
                    self.assertEqual(self.osslsigncode("remove-signature", "-in", signed,
                                                       "-out", stripped).returncode, 0)
                    self.assertEqual(sha256_file(stripped),
                                     sha256_file(os.path.join(build_dir, name)))
                    self.assertNotEqual(sha256_file(signed), sha256_file(stripped))

    def test_checksums_cover_every_file_and_check(self):
        result = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"],
                                cwd=self.package, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.package, "SHA256SUMS")) as f:
            listed = sorted(line.rstrip("\n").split("  ", 1)[1] for line in f)
        present = sorted(os.path.relpath(os.path.join(d, n), self.package)
                         for d, _, names in os.walk(self.package) for n in names)
        self.assertEqual(listed, [p for p in present if p != "SHA256SUMS"])
        expected = ["include/quorvel.h", "README.txt", "sbom.spdx.json",
                    "samples/checked_load.c"]
        for arch, _ in self.arches:
            expected += [f"{arch}/{name}" for name in
                         ("quorvel.dll", "quorvel.lib", "libquorvel.dll.a", "quorvel-cli.exe",
                          "cmake/quorvel/quorvelConfig.cmake")]
        for path in expected:
            self.assertIn(path, listed)
        with open(os.path.join(self.package, "README.txt")) as f:
            self.assertIn(self.key_hex, f.read())
        self.assertTrue(os.path.isfile(self.package + ".zip"))

    def test_sbom_names_monocypher_with_the_hashes_built(self):
        with open(os.path.join(self.package, "sbom.spdx.json")) as f:
            sbom = json.load(f)
        self.assertEqual(sbom["spdxVersion"], "SPDX-2.3")
        packages = {p["name"]: p for p in sbom["packages"]}
        self.assertEqual(packages["Monocypher"]["versionInfo"], "4.0.2")
        self.assertIn("monocypher-sys", packages["Monocypher"]["downloadLocation"])
        hashes = {os.path.basename(f["fileName"]): f["checksums"][0]["checksumValue"]
                  for f in sbom["files"] if "monocypher" in f["fileName"]}
        # The files each build compiled, hashed here.
        for arch, build_dir in self.arches:
            built = {os.path.basename(p): sha256_file(p) for p in
                     glob.glob(os.path.join(build_dir, "_deps", "monocypher", "src", "*"))
                     + glob.glob(os.path.join(build_dir, "_deps", "monocypher", "include", "*"))}
            self.assertEqual(len(built), 4, arch)
            self.assertEqual(hashes, built, arch)
        dlls = {f["fileName"]: f["checksums"][0]["checksumValue"] for f in sbom["files"]
                if f["fileName"].endswith("quorvel.dll")}
        self.assertEqual(dlls, {f"./{arch}/quorvel.dll":
                                sha256_file(os.path.join(self.package, arch, "quorvel.dll"))
                                for arch, _ in self.arches})

    def test_cmake_packages_name_the_packaged_files(self):
        # A host project of the package's bitness, as a vendor's customer
        # writes one: find_package must lead to the files beside it.
        for arch, build_dir in self.arches:
            with self.subTest(arch):
                project = os.path.join(self.work, "cmake-host", arch)
                shutil.rmtree(project, ignore_errors=True)
                os.makedirs(project)
                with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
                    f.write(CMAKE_HOST)
                with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
                    toolchain = re.search(r"^CMAKE_TOOLCHAIN_FILE:\w+=(.+)$", f.read(),
                                          re.M).group(1)
                subprocess.run(["cmake", "-S", project, "-B", os.path.join(project, "build"),
                                "-G", "Ninja", "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                                "-Dquorvel_DIR=" + os.path.join(self.package, arch, "cmake",
                                                                "quorvel")],
                               check=True, stdout=subprocess.DEVNULL)
                with open(os.path.join(project, "build", "found.txt")) as f:
                    found = [os.path.realpath(line) for line in f.read().splitlines()]
                self.assertEqual(found, [os.path.join(self.package, arch, "quorvel.dll"),
                                         os.path.join(self.package, arch, "libquorvel.dll.a"),
                                         os.path.join(self.package, "include")])

    def test_package_dlls_hold_the_key(self):
        for arch, build_dir in self.arches:
            with self.subTest(arch):
                status, out, _ = self.in_wine(
                    build_dir, [os.path.join(self.package, arch, "quorvel-cli.exe"), "pubkey"])
                self.assertEqual((status, out), (0, [self.key_hex]))

    def test_the_password_is_nowhere(self):
        needle = self.password.encode()
        with open(self.argv_log) as f:
            command_lines = f.read()
        self.assertIn("-readpass", command_lines)
        self.assertNotIn(self.password, command_lines)
        with open(self.log, "rb") as f:
            self.assertNotIn(needle, f.read())
        for top in (self.work, self.dist):
            for folder, dirs, names in os.walk(top):
                dirs[:] = [d for d in dirs if d != "wineprefix"]
                for name in names:
                    path = os.path.join(folder, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            self.assertNotIn(needle, f.read(), path)

    def test_test_keys_and_missing_key_are_refused(self):
        # The test key's public half as OpenSSL writes it.
        with open(self.secret("test-key.der"), "wb") as f:
            f.write(bytes.fromhex(TEST_PRIVATE_KEY_PKCS8))
        self.openssl("pkey", "-inform", "DER", "-in", "test-key.der", "-pubout",
                     "-out", "test-key.pem")
        scratch = os.path.join(self.work, "refused")
        cases = [
            ("test key as hex", ["--key", TEST_KEY_HEX, "--allow-raw-key"], "RFC 8032 TEST 1"),
            ("test key as PEM", ["--key-file", self.secret("test-key.pem")], "RFC 8032 TEST 1"),
            ("another RFC 8032 key",
             ["--key", rfc8032_vectors()[1]["public_key"].hex(), "--allow-raw-key"],
             "RFC 8032 TEST 2"),
            # TEST 3's private seed, which decodes as a point: refused for its
            # form, before anything looks at its value.
            ("hex without --allow-raw-key", ["--key", rfc8032_vectors()[2]["seed"].hex()],
             "could as well be a private key"),
            ("no key", [], "needs your public key"),
        ]
        for name, arguments, words in cases:
            with self.subTest(name):
                status, out, err = run([sys.executable, RELEASE, "--build-root", scratch,
                                        "--dist", scratch] + arguments)
                self.assertEqual(status, 1)
                self.assertIn(words, " ".join(err))
                self.assertNotIn(rfc8032_vectors()[2]["seed"].hex(), " ".join(out + err))
                for _, preset, _ in release_tool.ARCHES:
                    self.assertFalse(os.path.exists(os.path.join(scratch, preset)))
        status, _, err = run(["make", "-s", "release"], cwd=ROOT)
        self.assertNotEqual(status, 0)
        self.assertIn("needs your public key", " ".join(err))

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--crate", required=True)
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
