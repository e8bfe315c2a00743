#!/usr/bin/env python3
"""The recipient's checker (tools/release/check_package.py) on a small
package made here, without a release: a DLL of this build signed with
osslsigncode, SHA256SUMS signed with openssl cms, by a throwaway CA's
certificates (tools/release/throwaway-ca.sh). The pins are worked out by
OpenSSL from the certificate files.

    python3 -m tests.release.test_check_package --dll quorvel.dll
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tools.release import check_package

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
CHECKER = os.path.join(ROOT, "tools", "release", "check_package.py")
KEY = "ab" * 32
ARGS = None


def der_of(pem):
    return subprocess.check_output(["openssl", "x509", "-in", pem, "-outform", "DER"])


class CheckPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quorvel-check-package-")
        cls.ca = os.path.join(cls.work, "ca")
        for name in ("vendor", "other"):
            subprocess.run([os.path.join(ROOT, "tools", "release", "throwaway-ca.sh"),
                            cls.ca, name], check=True, stdout=subprocess.DEVNULL)
        cls.pin = {name: hashlib.sha256(der_of(cls.cert(name))).hexdigest()
                   for name in ("vendor", "other")}
        cls.vendor_dll = cls.sign(ARGS.dll, "vendor")
        cls.package = os.path.join(cls.work, "package")
        cls.make_package(cls.package, cls.vendor_dll, "vendor")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def cert(cls, name):
        return os.path.join(cls.ca, name + ".pem")

    @classmethod
    def sign(cls, dll, name, extra=()):
        out = os.path.join(cls.work, f"signed-{len(os.listdir(cls.work))}.dll")
        subprocess.run(["osslsigncode", "sign", "-pkcs12", os.path.join(cls.ca, name + ".p12"),
                        "-readpass", os.path.join(cls.ca, name + "-pass.txt"), "-h", "sha256",
                        *extra, "-in", dll, "-out", out], check=True, stdout=subprocess.DEVNULL)
        return out

    @classmethod
    def make_package(cls, folder, dll, signer):
        os.makedirs(os.path.join(folder, "x64"))
        os.makedirs(os.path.join(folder, "certificates"))
        shutil.copyfile(dll, os.path.join(folder, "x64", "quorvel.dll"))
        shutil.copyfile(os.path.join(cls.ca, "ca.pem"),
                        os.path.join(folder, "certificates", "ca-chain.pem"))
        with open(os.path.join(folder, "README.txt"), "w") as f:
            f.write(f"quorvel\n\n  public key (Ed25519, hex):  {KEY}\n")
        cls.write_manifest(folder, signer)

    @classmethod
    def write_manifest(cls, folder, signer):
        """SHA256SUMS by sha256sum and its CMS signature by OpenSSL, as the
        release writes them."""
        for name in ("SHA256SUMS", "SHA256SUMS.p7s"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        files = sorted(os.path.relpath(os.path.join(d, n), folder)
                       for d, _, names in os.walk(folder) for n in names)
        sums = subprocess.check_output(["sha256sum", "--"] + files, cwd=folder)
        with open(os.path.join(folder, "SHA256SUMS"), "wb") as f:
            f.write(sums)
        if signer:
            subprocess.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256",
                            "-in", "SHA256SUMS", "-signer", cls.cert(signer),
                            "-inkey", os.path.join(cls.ca, signer + ".key"),
                            "-outform", "DER", "-out", "SHA256SUMS.p7s"],
                           cwd=folder, check=True)

    def copy(self):
        copy = tempfile.mkdtemp(dir=self.work)
        os.rmdir(copy)
        shutil.copytree(self.package, copy, symlinks=True)
        return copy

    def check(self, folder, *arguments):
        result = subprocess.run([sys.executable, CHECKER, *arguments, folder],
                                capture_output=True, text=True)
        return result.returncode, result.stdout, result.stderr

    def test_the_signer_is_read_from_the_signature(self):
        # Against OpenSSL's DER of each certificate: the DLL's one signer,
        # also when the other certificate signs with the pinned one in its bag.
        with open(self.vendor_dll, "rb") as f:
            found = check_package.signer_certificate(check_package.pe_signature(f.read()))
        self.assertEqual(found, der_of(self.cert("vendor")))
        bagged = self.sign(ARGS.dll, "other", ["-ac", self.cert("vendor")])
        with open(bagged, "rb") as f:
            found = check_package.signer_certificate(check_package.pe_signature(f.read()))
        self.assertEqual(found, der_of(self.cert("other")))
        with open(os.path.join(self.package, "SHA256SUMS.p7s"), "rb") as f:
            self.assertEqual(check_package.signer_certificate(f.read()),
                             der_of(self.cert("vendor")))

    def test_passes_with_the_pin(self):
        for arguments in (["--signer-sha256", self.pin["vendor"]],
                          ["--signer-sha256", self.pin["vendor"].upper(), "--key", KEY,
                           "--ca", os.path.join(self.ca, "ca.pem")]):
            with self.subTest(arguments):
                status, out, err = self.check(self.package, *arguments)
                self.assertEqual((status, err), (0, ""))
                self.assertIn("OK", out)

    def test_refuses(self):
        def add_file(folder):
            with open(os.path.join(folder, "x64", "extra.cmake"), "w") as f:
                f.write("message(hello)\n")

        def add_folder(folder):
            os.mkdir(os.path.join(folder, "empty"))

        def add_link(folder):
            os.symlink("README.txt", os.path.join(folder, "x64", "README.txt"))

        def change(folder):
            with open(os.path.join(folder, "README.txt"), "a") as f:
                f.write("\n")

        def remove(folder):
            os.remove(os.path.join(folder, "certificates", "ca-chain.pem"))

        def malformed(folder):
            with open(os.path.join(folder, "SHA256SUMS"), "a") as f:
                f.write("0" * 64 + "  ../outside\n")

        def other_signer(folder):
            # Every signature made anew by another certificate of the same CA.
            shutil.copyfile(self.sign(ARGS.dll, "other"), os.path.join(folder, "x64",
                                                                        "quorvel.dll"))
            self.write_manifest(folder, "other")

        def other_signer_with_the_pinned_certificate(folder):
            shutil.copyfile(self.sign(ARGS.dll, "other", ["-ac", self.cert("vendor")]),
                            os.path.join(folder, "x64", "quorvel.dll"))
            self.write_manifest(folder, "vendor")

        def nested(folder):
            shutil.copyfile(self.sign(self.vendor_dll, "other", ["-nest"]),
                            os.path.join(folder, "x64", "quorvel.dll"))
            self.write_manifest(folder, "vendor")

        def unsigned(folder):
            self.write_manifest(folder, None)

        pin = ["--signer-sha256", self.pin["vendor"]]
        cases = [
            # (what, change, arguments, words of a problem line)
            ("a file added", add_file, pin, "x64/extra.cmake: not listed"),
            ("a folder added", add_folder, pin, "empty/: a folder that holds no listed file"),
            ("a link", add_link, pin, "x64/README.txt: a link"),
            ("a listed file changed", change, pin, "README.txt: changed"),
            ("a listed file removed", remove, pin, "certificates/ca-chain.pem: listed in "
                                                   "SHA256SUMS, missing"),
            ("a malformed line", malformed, pin, "SHA256SUMS line"),
            ("another pin", None, ["--signer-sha256", self.pin["other"]],
             "SHA256SUMS.p7s: signed by a certificate whose SHA-256 is " + self.pin["vendor"]),
            ("re-signed by another certificate of the CA", other_signer, pin,
             "x64/quorvel.dll: signed by a certificate whose SHA-256 is " + self.pin["other"]),
            ("the pinned certificate in another signer's bag",
             other_signer_with_the_pinned_certificate, pin,
             "x64/quorvel.dll: signed by a certificate whose SHA-256 is " + self.pin["other"]),
            ("a nested signature", nested, pin, "x64/quorvel.dll: a nested signature"),
            ("another key", None, pin + ["--key", "cd" * 32], "README.txt: states the key " + KEY),
            ("unsigned", unsigned, pin, "SHA256SUMS.p7s: missing"),
            ("unsigned, a file added", lambda f: (unsigned(f), add_file(f)), ["--unsigned"],
             "x64/extra.cmake: not listed"),
        ]
        for what, alter, arguments, words in cases:
            with self.subTest(what):
                folder = self.copy()
                if alter:
                    alter(folder)
                status, out, err = self.check(folder, *arguments)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn("check-package: " + words, err)
                self.assertIn("FAILED", err.splitlines()[-1])

    def test_unsigned_needs_saying_so(self):
        folder = self.copy()
        self.write_manifest(folder, None)
        status, out, err = self.check(folder, "--unsigned")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("NOT signed", out)
        status, out, err = self.check(folder)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("from outside the package", err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dll", required=True)
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
