#!/usr/bin/env python3
"""make release from a throwaway key pair and CA, the package as a recipient
checks it and the releases it must refuse, for each architecture (the host
that checks what it loads is tests/loading's).

    python3 -m tests.release.test_release --work DIR --crate CRATE

OpenSSL makes everything secret, in a temporary directory removed afterwards:
an Ed25519 key pair (tools/make-key.sh) and a sample token signed with it, a
throwaway CA with two code-signing certificates and their PKCS#12 files
(tools/release/throwaway-ca.sh, as docs/shipping.md shows it). Four releases
are built, each in fresh build trees of its own:

  1. signed, into DIR/dist;
  2. signed again with REPLACE=1, interrupted after its builds: DIR/dist must
     be as it was;
  3. signed again with REPLACE=1, for a key set: the current key and a next
     key (OTHER_KEY_FILE=), whose DLLs lie under keys/<key id>/ as well;
  4. unsigned, from a copy of the tracked files (a fresh clone, in a folder
     whose name holds a space) in which build/release-win32 was configured by
     hand with -O0 and a stray DLL and a private key lie under examples/,
     with compiler settings in the environment, into the same DIR/dist.

The package of 3 stripped of its signatures must equal the package of 4
byte for byte, but for what only a key set has (keys/, the next key's
sample, README.txt and the SBOM): 3 built each architecture for the next key
first and then for the current key in the same tree, 4 in fresh trees.
osslsigncode is wrapped so that every command line it gets
is recorded. The checks use OpenSSL, osslsigncode, sha256sum, pefile and
hashlib, not the release script's own results. Windows programs run under
Wine through each release build's runner (wine-run); the ARM64 DLL is called
by binding/'s export driver, an ARM64 Windows program, under Debian's
Wine for ARM64 and QEMU through the ARM64 build's runner.
"""

import argparse
import ast
import contextlib
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import pefile

from tests.reference.vectors import rfc8032_vectors, TEST_KEY_HEX
from tests.tools_and_samples.run_program import TEST_PRIVATE_KEY_PKCS8, run
# For its list of architectures and its build trees' runners only.
from tools.release import builds, samples
from tools.release.report import Refused

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
# Run from the top folder of the tree it releases.
RELEASE = [sys.executable, "-m", "tools.release.release"]
ARGS = None
TOKEN = b"user=alice;role=admin;expires=2027-01-01"
VENDOR, PRODUCT = "Throwaway Vendor Ltd.", "Gatekeeper"


CMAKE_HOST = """\
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES C)
find_package(quorvel 1 REQUIRED)
file(GENERATE OUTPUT found.txt CONTENT "$<TARGET_FILE:quorvel::quorvel>
$<TARGET_LINKER_FILE:quorvel::quorvel>
$<TARGET_PROPERTY:quorvel::quorvel,INTERFACE_INCLUDE_DIRECTORIES>
")
"""


def signed_files(arch):
    return [name for name in arch.files if name in builds.SIGNED_FILES]


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot(folder):
    """Every name under folder (links as links) with what it holds."""
    found = {}
    for top, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                found[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                found[path] = sha256_file(path)
            else:
                found[path] = "folder"
    return found


def files_of(package):
    return sorted(os.path.relpath(os.path.join(d, n), package)
                  for d, _, names in os.walk(package) for n in names)


def version_strings(path):
    pe = pefile.PE(path)
    strings = {}
    for file_info in pe.FileInfo[0]:
        for table in getattr(file_info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.secrets = tempfile.mkdtemp(prefix="quorvel-release-test-")
        cls.work = os.path.abspath(ARGS.work)
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.dist = os.path.join(cls.work, "dist")
        cls.crate = os.path.abspath(ARGS.crate)
        cls.make_keys_and_certificates()
        cls.wrap_osslsigncode()
        # The zips of both releases carry the same time stamps.
        cls.env = dict(cls.wrapped_env, SOURCE_DATE_EPOCH="1767225600")
        cls.signed_options = [
            "--pkcs12", cls.secret("ca/code-signing.p12"),
            "--pass-file", cls.secret("ca/code-signing-pass.txt"),
            "--sign-ca", cls.secret("ca/ca.pem")]
        cls.name = f"quorvel-1.0.0-{cls.key_hex[:8]}"
        cls.package = os.path.join(cls.dist, cls.name)
        cls.unsigned = cls.package + "-unsigned"

        cls.first = cls.release("first", cls.signed_options)
        cls.first_snapshot = snapshot(cls.dist)
        cls.interrupted = cls.release("interrupted", cls.signed_options + ["--replace"],
                                      interrupt_after=f"building {builds.ARCHES[-1].folder}")
        cls.after_interrupt = snapshot(cls.dist)
        cls.wine_after_interrupt = wine_processes_under(cls.dist)
        cls.key_set_options = [
            "--other-key-file", cls.secret("other-key.pub.pem"), "--other-key-role", "next",
            "--other-sample-token", cls.secret("token.txt"),
            "--other-sample-sig", cls.secret("other-token.sig")]
        cls.signed = cls.release("signed", cls.signed_options + ["--replace"]
                                 + cls.key_set_options)
        cls.signed_snapshot = snapshot(cls.package)
        cls.make_clone()
        os.symlink(cls.secret("victim"), cls.unsigned + ".zip.part")
        cls.clone_unsigned = cls.release("unsigned", [], root=cls.clone,
                                         env=dict(cls.env, **cls.compiler_settings()))
        cls.arches = [(arch, os.path.join(cls.work, "build-signed", arch.folder))
                      for arch in builds.ARCHES]
        # One Wine session per tree for the programs the checks run, as the
        # release itself runs its own.
        cls.runners = contextlib.ExitStack()
        hold = cls.runners.enter_context(builds.runners_held())
        for _, build_dir in cls.arches:
            hold(build_dir)

    @classmethod
    def tearDownClass(cls):
        cls.runners.close()
        shutil.rmtree(cls.secrets, ignore_errors=True)

    @classmethod
    def secret(cls, name):
        return os.path.join(cls.secrets, name)

    @classmethod
    def openssl(cls, *arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, cwd=cls.secrets,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def make_keys_and_certificates(cls):
        subprocess.run([os.path.join(ROOT, "tools", "make-key.sh"), cls.secret("keys")],
                       check=True, stdout=subprocess.DEVNULL)
        der = subprocess.check_output(["openssl", "pkey", "-pubin", "-in",
                                       cls.secret("keys/signer.pub.pem"), "-outform", "DER"])
        cls.key_hex = der[-32:].hex()
        with open(cls.secret("token.txt"), "wb") as f:
            f.write(TOKEN)
        cls.openssl("pkeyutl", "-sign", "-rawin", "-inkey", "keys/signer.pem",
                    "-in", "token.txt", "-out", "token.sig")
        # The next key of the set: another id than the current key's.
        cls.other_key_hex = cls.key_hex
        while cls.other_key_hex[:8] == cls.key_hex[:8]:
            cls.openssl("genpkey", "-algorithm", "ed25519", "-out", "other-key.pem")
            cls.openssl("pkey", "-in", "other-key.pem", "-pubout", "-out", "other-key.pub.pem")
            cls.other_key_hex = subprocess.check_output(
                ["openssl", "pkey", "-pubin", "-in", cls.secret("other-key.pub.pem"),
                 "-outform", "DER"])[-32:].hex()
        cls.openssl("pkeyutl", "-sign", "-rawin", "-inkey", "other-key.pem",
                    "-in", "token.txt", "-out", "other-token.sig")
        with open(cls.secret("victim"), "w") as f:
            f.write("not to be written through a link\n")

        ca_script = os.path.join(ROOT, "tools", "release", "throwaway-ca.sh")
        for name in ("code-signing", "other"):
            subprocess.run([ca_script, cls.secret("ca"), name], check=True,
                           stdout=subprocess.DEVNULL)
        with open(cls.secret("ca/code-signing-pass.txt")) as f:
            cls.password = f.read().strip()
        with open(cls.secret("wrong-pass.txt"), "w") as f:
            f.write("not the password\n")
        cert_der = subprocess.check_output(["openssl", "x509", "-in",
                                            cls.secret("ca/code-signing.pem"), "-outform", "DER"])
        cls.signer_sha256 = hashlib.sha256(cert_der).hexdigest()
        cls.signer_expiry = subprocess.check_output(
            ["openssl", "x509", "-in", cls.secret("ca/code-signing.pem"), "-noout", "-enddate",
             "-dateopt", "iso_8601"], text=True).strip().split("=", 1)[1]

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

    @classmethod
    def make_clone(cls):
        """The tracked files as they are in this tree, committed in a fresh
        git repository whose path holds a space; with build/release
        configured by hand with -O0, and a DLL and a private key lying
        untracked under examples/."""
        cls.clone = os.path.join(cls.work, "the clone")
        tracked = subprocess.check_output(["git", "-C", ROOT, "ls-files", "-z"]).split(b"\0")
        for path in (p.decode() for p in tracked if p):
            if os.path.isfile(os.path.join(ROOT, path)):
                os.makedirs(os.path.dirname(os.path.join(cls.clone, path)), exist_ok=True)
                shutil.copy2(os.path.join(ROOT, path), os.path.join(cls.clone, path))
        for command in (["init", "-q"], ["add", "-A"],
                        ["-c", "user.name=test", "-c", "user.email=test@invalid", "commit",
                         "-q", "-m", "the tracked files"]):
            subprocess.run(["git", "-C", cls.clone] + command, check=True)
        hand_made = os.path.join(cls.clone, "build", "release-win32")
        for command in (["cmake", "--preset", "release-win32", "-DCMAKE_C_FLAGS=-O0",
                         "-DCMAKE_CXX_FLAGS=-O0", "-DQUORVEL_MONOCYPHER_CRATE=" + cls.crate,
                         "-DQUORVEL_PUBLIC_KEY_FILE=" + cls.secret("keys/signer.pub.pem"),
                         "-DQUORVEL_VENDOR=" + VENDOR, "-DQUORVEL_PRODUCT=" + PRODUCT],
                        ["cmake", "--build", hand_made]):
            subprocess.run(command, cwd=cls.clone, check=True, stdout=subprocess.DEVNULL)
        cls.o0_dll = os.path.join(hand_made, "quorvel.dll")
        shutil.copyfile(cls.o0_dll, os.path.join(cls.clone, "examples", "python", "quorvel.dll"))
        subprocess.run([os.path.join(cls.clone, "tools", "make-key.sh"),
                        os.path.join(cls.clone, "examples", "keys")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def compiler_settings(cls):
        """What each toolchain's compiler, linker or build system would take
        from the environment: a header that stops any compile including it,
        in a header folder or forced in; an object file that is not there,
        for any link; options that change the code."""
        poison = cls.secret("poison")
        os.makedirs(poison)
        header = os.path.join(poison, "stdint.h")
        with open(header, "w") as f:
            f.write("#error a setting from the environment was used\n")
        missing = os.path.join(poison, "missing.obj")
        return {
            "CL": "/clang:-fno-unroll-loops", "_CL_": "/FI" + header, "LINK": missing,
            "_LINK_": missing, "INCLUDE": poison, "LIB": poison, "LIBPATH": poison,
            "CCC_OVERRIDE_OPTIONS": "+/FI" + header,
            "CPATH": poison, "C_INCLUDE_PATH": poison, "CPLUS_INCLUDE_PATH": poison,
            "LIBRARY_PATH": poison, "COMPILER_PATH": poison,
            "GCC_EXEC_PREFIX": poison + "/", "DEPENDENCIES_OUTPUT": poison + "/deps",
            "CFLAGS": "-O0", "CXXFLAGS": "-O0", "LDFLAGS": "-s",
            "CMAKE_BUILD_TYPE": "Debug", "CMAKE_GENERATOR": "Unix Makefiles",
        }

    @classmethod
    def release(cls, name, options, root=ROOT, interrupt_after=None, env=None):
        """Runs a release of the key and sample token, in build trees of its
        own (kept in DIR/build-<name> for the signed releases, in the
        release's temporary folder otherwise): exit status and the console
        output."""
        command = RELEASE + [
                   "--key-file", cls.secret("keys/signer.pub.pem"),
                   "--sample-token", cls.secret("token.txt"),
                   "--sample-sig", cls.secret("token.sig"),
                   "--vendor", VENDOR, "--product", PRODUCT,
                   "--monocypher-crate", cls.crate, "--out", cls.dist] + options
        if "--pkcs12" in options and not interrupt_after:
            command += ["--build-root", os.path.join(cls.work, "build-" + name)]
        log = os.path.join(cls.work, name + ".log")
        with open(log, "wb") as out:
            process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                       env=env or cls.env, cwd=root)
            if interrupt_after:
                # Once the last build has begun, the first line after it
                # says the builds are done.
                seen_build = False
                while process.poll() is None:
                    with open(log, errors="replace") as f:
                        lines = f.read().splitlines()
                    started = [i for i, line in enumerate(lines) if interrupt_after in line]
                    if started and len(lines) > started[0] + 1:
                        seen_build = True
                        process.send_signal(signal.SIGTERM)
                        break
                    process_wait(process, 0.2)
                cls.interrupted_after_builds = seen_build
            status = process.wait()
        with open(log, errors="replace") as f:
            return status, f.read()

    def setUp(self):
        for name, (status, output) in (("first", self.first), ("signed", self.signed),
                                       ("unsigned", self.clone_unsigned)):
            if status != 0:
                self.fail(f"the {name} release failed:\n" + output[-4000:])

    def osslsigncode(self, *arguments):
        return subprocess.run(["osslsigncode"] + list(arguments), capture_output=True,
                              text=True)

    def in_wine(self, build_dir, command):
        """Runs a Windows program under Wine as that build runs its own."""
        return run([builds.wine_run(build_dir)] + command)

    # --- what was made ---------------------------------------------------------

    def test_signed_files_verify_and_strip_to_the_unsigned_release(self):
        # The unsigned release was built in other trees, from a copy of the
        # sources, beside a hand-configured -O0 build/release. The signed
        # one, a key set, built each tree for the next key first, then for
        # the current key: a tree rebuilt with the key changed gives the
        # DLL a fresh tree gives.
        for arch, _ in self.arches:
            for name in signed_files(arch) + [f"keys/{self.other_key_hex[:8]}/quorvel.dll"]:
                with self.subTest(arch=arch.folder, file=name):
                    signed = os.path.join(self.package, arch.folder, name)
                    result = self.osslsigncode("verify", "-in", signed,
                                               "-CAfile", self.secret("ca/ca.pem"))
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("Throwaway code-signing", result.stdout)
                    self.assertIn("SHA256", result.stdout)
                    stripped = os.path.join(self.work, f"stripped-{arch.folder}-"
                                            + name.replace("/", "-"))
                    if os.path.exists(stripped):
                        os.remove(stripped)
                    self.assertEqual(self.osslsigncode("remove-signature", "-in", signed,
                                                       "-out", stripped).returncode, 0)
                    if not name.startswith("keys/"):
                        self.assertEqual(sha256_file(stripped),
                                         sha256_file(os.path.join(self.unsigned, arch.folder,
                                                                  name)))
                    self.assertNotEqual(sha256_file(signed), sha256_file(stripped))
        self.assertNotEqual(sha256_file(self.o0_dll),
                            sha256_file(os.path.join(self.unsigned, "x86", "quorvel.dll")))

    def test_two_builds_give_the_same_unsigned_files(self):
        signed_only = {"README.txt", "SHA256SUMS", "SHA256SUMS.p7s", "sbom.spdx.json",
                       "certificates/signer.pem", "certificates/ca-chain.pem"}
        signed = {f"{arch.folder}/{name}" for arch, _ in self.arches
                  for name in signed_files(arch)}
        in_signed = set(files_of(self.package)) - signed_only - signed
        in_unsigned = set(files_of(self.unsigned)) - signed_only - signed
        # The key set's own files: its DLLs, the next key's sample token.
        self.assertLessEqual(set(self.key_set_files()), in_signed)
        in_signed -= set(self.key_set_files())
        self.assertEqual(in_signed, in_unsigned)
        # What a key set writes otherwise: the samples that take both keys,
        # the licences' index of the binaries (its DLLs among them).
        in_signed -= {"samples/python/verify_token.py", "samples/csharp/Program.cs",
                      "LICENSES/README.txt"}
        for path in sorted(in_signed):
            with self.subTest(path):
                self.assertEqual(sha256_file(os.path.join(self.package, path)),
                                 sha256_file(os.path.join(self.unsigned, path)))

    def test_checksums_cover_every_file_and_check(self):
        for package in (self.package, self.unsigned):
            with self.subTest(os.path.basename(package)):
                result = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"],
                                        cwd=package, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                with open(os.path.join(package, "SHA256SUMS")) as f:
                    listed = sorted(line.rstrip("\n").split("  ", 1)[1] for line in f)
                self.assertEqual(listed, [p for p in files_of(package)
                                          if p not in ("SHA256SUMS", "SHA256SUMS.p7s")])
        expected = ["include/quorvel.h", "README.txt", "sbom.spdx.json",
                    "samples/checked_load.c"]
        for arch, _ in self.arches:
            expected += [f"{arch.folder}/{name}" for name in
                         ("quorvel.dll", "quorvel.lib", "libquorvel.dll.a",
                          "cmake/quorvel/quorvelConfig.cmake")]
        expected += ["x86/quorvel-cli.exe", "x64/quorvel-cli.exe", "check-package.py",
                     "sample-token/token.txt", "sample-token/token.sig"]
        for path in expected:
            self.assertIn(path, listed)
        self.assertIn("SHA256SUMS.p7s", files_of(self.package))
        self.assertNotIn("SHA256SUMS.p7s", files_of(self.unsigned))

    def test_manifest_signature_covers_every_file(self):
        def cms_verify(folder):
            return subprocess.run(
                ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                 "SHA256SUMS.p7s", "-content", "SHA256SUMS", "-purpose", "any",
                 "-CAfile", self.secret("ca/ca.pem"), "-signer", "manifest-signer.pem",
                 "-out", os.devnull], cwd=folder, capture_output=True, text=True)

        copy = os.path.join(self.work, "tampered")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.package, copy)
        result = cms_verify(copy)
        self.assertEqual(result.returncode, 0, result.stderr)
        signer_der = subprocess.check_output(["openssl", "x509", "-in", "manifest-signer.pem",
                                              "-outform", "DER"], cwd=copy)
        self.assertEqual(hashlib.sha256(signer_der).hexdigest(), self.signer_sha256)
        # One byte of README.txt (which carries the key), and the checksums
        # written anew to match: the signature no longer verifies.
        readme = os.path.join(copy, "README.txt")
        with open(readme, "rb") as f:
            data = bytearray(f.read())
        data[data.index(self.key_hex.encode())] ^= 0x01
        with open(readme, "wb") as f:
            f.write(data)
        sums = subprocess.check_output(["sha256sum"] + [p for p in files_of(copy) if p not in
                                       ("SHA256SUMS", "SHA256SUMS.p7s", "manifest-signer.pem")],
                                       cwd=copy)
        with open(os.path.join(copy, "SHA256SUMS"), "wb") as f:
            f.write(sums)
        self.assertEqual(subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"],
                                        cwd=copy, capture_output=True).returncode, 0)
        self.assertNotEqual(cms_verify(copy).returncode, 0)

    def test_signer_named_in_output_and_readme(self):
        status, output = self.signed
        with open(os.path.join(self.package, "README.txt")) as f:
            readme = f.read()
        for text in (output, readme):
            self.assertIn(self.signer_sha256, text)
            self.assertIn("Throwaway code-signing", text)
            self.assertIn("Throwaway code-signing CA (do not trust)", text)
            self.assertIn(self.signer_expiry, text)
        self.assertIn(self.key_hex, readme)
        self.assertIn(hashlib.sha256(TOKEN).hexdigest(), readme)
        last = output.rstrip("\n").splitlines()[-3:]
        self.assertIn("SIGNED by", last[0])
        self.assertIn("no time stamp", last[-1])
        self.assertIn(self.signer_expiry, last[-1])
        # One line per step: neither osslsigncode's nor the build's output.
        self.assertNotIn("Succeeded", output)
        self.assertNotIn("Build files have been written", output)

    def test_unsigned_release_says_so_and_touches_nothing_signed(self):
        status, output = self.clone_unsigned
        self.assertIn("UNSIGNED", output.rstrip("\n").splitlines()[-2])
        with open(os.path.join(self.unsigned, "README.txt")) as f:
            readme = f.read()
        self.assertIn("NOT signed", readme)
        for word in ("signtool", "osslsigncode", "p7s", "Signer"):
            self.assertNotIn(word, readme)
        self.assertEqual(snapshot(self.package), self.signed_snapshot)
        # The stray files under examples/ are named and left out.
        said = [line for line in output.splitlines() if "not packaged" in line]
        self.assertEqual(len(said), 1, output)
        for path in ("examples/python/quorvel.dll", "examples/keys/signer.pem"):
            self.assertIn(path, said[0])
        # The only PEM files are the signed package's certificates.
        for package in (self.package, self.unsigned):
            for path in files_of(package):
                if path.endswith(".pem"):
                    self.assertEqual(package, self.package)
                    self.assertIn(path, ("certificates/signer.pem", "certificates/ca-chain.pem"))
                    with open(os.path.join(package, path)) as f:
                        self.assertEqual(set(re.findall(r"-----BEGIN ([A-Z0-9 ]+)-----", f.read())),
                                         {"CERTIFICATE"})
            self.assertEqual(sorted(p for p in files_of(package) if p.endswith(".dll")),
                             sorted([f"{arch.folder}/quorvel.dll" for arch, _ in self.arches]
                                    + ([p for p in self.key_set_files() if p.endswith(".dll")]
                                       if package == self.package else [])))
        # Nothing left of the temporary folders, Wine prefixes included.
        self.assertEqual([n for n in os.listdir(self.dist) if n.startswith(".")], [])
        # A link named like a part-written zip is neither followed nor moved.
        self.assertTrue(os.path.islink(self.unsigned + ".zip.part"))
        with open(self.secret("victim")) as f:
            self.assertEqual(f.read(), "not to be written through a link\n")
        self.assertFalse(os.path.islink(self.unsigned + ".zip"))

    def test_replace_and_interruption(self):
        status, output = self.interrupted
        self.assertTrue(self.interrupted_after_builds, output)
        self.assertNotEqual(status, 0)
        self.assertIn("release: failed: interrupted", output.splitlines()[-1])
        self.assertEqual(self.after_interrupt, self.first_snapshot)
        self.assertEqual(self.wine_after_interrupt, [])
        # Nothing left of it: the unsigned release came after, the key
        # set's files and folders replaced the first release's.
        key_set = {os.path.join(self.package, p) for p in self.key_set_files(folders=True)}
        self.assertEqual({p for p in snapshot(self.dist) if "-unsigned" not in p} - key_set,
                         self.first_snapshot.keys())
        # The replacing release made new signatures (their time differs).
        signed_dll = os.path.join(self.package, "x64", "quorvel.dll")
        self.assertNotEqual(self.first_snapshot[signed_dll], self.signed_snapshot[signed_dll])

    def test_zip_holds_the_folder(self):
        for package in (self.package, self.unsigned):
            with self.subTest(os.path.basename(package)), zipfile.ZipFile(package + ".zip") as z:
                top = os.path.basename(package)
                names = z.namelist()
                files = sorted(n[len(top) + 1:] for n in names if not n.endswith("/"))
                self.assertEqual(files, files_of(package))
                folders = {n for n in names if n.endswith("/")}
                self.assertIn(f"{top}/", folders)
                self.assertIn(f"{top}/x64/cmake/quorvel/", folders)
                for name in files:
                    self.assertEqual(hashlib.sha256(z.read(f"{top}/{name}")).hexdigest(),
                                     sha256_file(os.path.join(package, name)))

    def test_version_resources_name_the_vendor(self):
        for arch, _ in self.arches:
            for name in signed_files(arch):
                with self.subTest(arch=arch.folder, file=name):
                    strings = version_strings(os.path.join(self.package, arch.folder, name))
                    self.assertEqual(strings.get("CompanyName"), VENDOR)
                    self.assertEqual(strings.get("ProductName"), PRODUCT)
                    self.assertEqual(strings.get("OriginalFilename"), name)
                    self.assertEqual(strings.get("FileVersion"), "1.0.0")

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
            self.assertEqual(len(built), 4, arch.folder)
            self.assertEqual(hashes, built, arch.folder)
        dlls = {f["fileName"]: f["checksums"][0]["checksumValue"] for f in sbom["files"]
                if f["fileName"].endswith("quorvel.dll")}
        packaged = [f"{arch.folder}/quorvel.dll" for arch, _ in self.arches] + \
            [p for p in self.key_set_files() if p.endswith(".dll")]
        self.assertEqual(dlls, {"./" + p: sha256_file(os.path.join(self.package, p))
                                for p in packaged})
        # Each DLL of the key set says which key it holds.
        comments = {f["fileName"]: f.get("comment", "") for f in sbom["files"]}
        for arch, _ in self.arches:
            for key_hex, role in ((self.key_hex, "current"), (self.other_key_hex, "next")):
                self.assertEqual(comments[f"./{arch.folder}/keys/{key_hex[:8]}/quorvel.dll"],
                                 f"Built-in Ed25519 public key {key_hex} ({role} key)")

    def test_sbom_lists_every_binary_and_what_it_links(self):
        for package in (self.package, self.unsigned):
            with self.subTest(os.path.basename(package)):
                with open(os.path.join(package, "sbom.spdx.json")) as f:
                    sbom = json.load(f)
                check_spdx_shape(self, sbom)
                # Every binary found here, hashed here.
                binaries = [p for p in files_of(package)
                            if p.endswith((".dll", ".exe", ".lib", ".dll.a"))]
                files = {f["fileName"][2:]: {c["algorithm"]: c["checksumValue"]
                                             for c in f["checksums"]}
                         for f in sbom["files"] if not f["fileName"].startswith("./src/")}
                self.assertEqual(files, {p: {"SHA256": sha256_file(os.path.join(package, p)),
                                             "SHA1": sha1_file(os.path.join(package, p))}
                                         for p in binaries})
                packages = {p["name"]: p for p in sbom["packages"]}
                quorvel = packages["quorvel"]
                self.assertEqual(quorvel["supplier"], "Organization: " + VENDOR)
                self.assertEqual(quorvel["packageVerificationCode"]["packageVerificationCodeValue"],
                                 hashlib.sha1("".join(sorted(f["SHA1"] for f in files.values()))
                                              .encode()).hexdigest())
                self.assertEqual(packages["nlohmann/json"]["versionInfo"],
                                 debian_version("nlohmann-json3-dev").split("-")[0])
                for folder, debian_arch in (("x86", "i686"), ("x64", "x86-64")):
                    self.assertEqual(packages[f"mingw-w64 runtime ({folder})"]["versionInfo"],
                                     debian_version(f"mingw-w64-{debian_arch}-dev"))
                    self.assertEqual(packages[f"GCC's libstdc++ and libgcc ({folder})"]
                                     ["versionInfo"], debian_version("gcc-mingw-w64-base"))
                self.assertEqual(set(packages), {
                    "quorvel", "Monocypher", "nlohmann/json",
                    "mingw-w64 runtime (x86)", "mingw-w64 runtime (x64)",
                    "GCC's libstdc++ and libgcc (x86)", "GCC's libstdc++ and libgcc (x64)"})
                self.assertEqual(spdx_relationships(sbom), expected_relationships(binaries))

    def test_licenses_hold_each_text_from_its_source(self):
        crate = tarfile.open(self.crate)
        monocypher = crate.extractfile("monocypher-sys-4.0.2/Monocypher/LICENCE.md").read()
        with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
            quorvel = f.read()
        expected = {
            "quorvel.txt": quorvel,
            "Monocypher.txt": monocypher,
            "nlohmann-json.txt": debian_copyright("nlohmann-json3-dev"),
            "mingw-w64.txt": debian_copyright("mingw-w64-x86-64-dev"),
            "gcc-runtime.txt": debian_copyright(debian_package_of(
                compiler_file("x86_64-w64-mingw32-g++", "libstdc++.a"))),
        }
        self.assertEqual(debian_copyright("mingw-w64-i686-dev"), expected["mingw-w64.txt"])
        self.assertIn(b"GCC RUNTIME LIBRARY EXCEPTION", expected["gcc-runtime.txt"])
        self.assertIn(b"Loup Vaillant", monocypher)
        folder = os.path.join(self.package, "LICENSES")
        self.assertEqual(sorted(os.listdir(folder)), sorted(list(expected) + ["README.txt"]))
        for name, text in expected.items():
            with self.subTest(name), open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), text)
        with open(os.path.join(folder, "README.txt")) as f:
            index = f.read()
        for words in list(expected) + ["nlohmann/json 3.11.2 (MIT)", "Monocypher 4.0.2",
                                       "x86/quorvel-cli.exe", "nlohmann-json3-dev"]:
            self.assertIn(words, index)

    def test_packaged_samples_expect_the_package_keys(self):
        # The keys each packaged sample states, read independently of the
        # release's rewriting: the Python sample's EXPECTED_KEYS by Python's
        # parser, the C# array and the VBA constant by their syntax. The key
        # set's samples take both keys, the current one first, but VBA's,
        # which takes one.
        for package, keys in ((self.package, [self.key_hex, self.other_key_hex]),
                              (self.unsigned, [self.key_hex])):
            with self.subTest(os.path.basename(package)):
                folder = os.path.join(package, "samples")
                self.assertEqual(python_expected_keys(os.path.join(folder, "python",
                                                                   "verify_token.py")), keys)
                with open(os.path.join(folder, "csharp", "Program.cs")) as f:
                    array = re.search(r"string\[\] ExpectedKeys = \{([^}]*)\};",
                                      f.read()).group(1)
                self.assertEqual(re.findall(r'"([0-9a-f]{64})",', array), keys)
                with open(os.path.join(folder, "vba", "Quorvel.bas")) as f:
                    self.assertEqual(re.findall(r'^Private Const ExpectedKeyHex As String = '
                                                r'"([0-9a-f]{64})"$', f.read(), re.M),
                                     [self.key_hex])
                # Nothing else changed but the remark on the key, which no
                # longer calls it the test key.
                for path in ("python/verify_token.py", "csharp/Program.cs", "vba/Quorvel.bas"):
                    with open(os.path.join(ROOT, "examples", path)) as f:
                        original = f.read()
                    with open(os.path.join(folder, path)) as f:
                        packaged = f.read()
                    self.assertNotIn(TEST_KEY_HEX, packaged.lower())
                    self.assertNotIn("test key (RFC 8032", " ".join(packaged.split()))
                    self.assertIn("this package's DLLs", " ".join(packaged.split()))
                    self.assertEqual(remark_and_keys_left_out(original),
                                     remark_and_keys_left_out(packaged), path)
        # checked_load.c takes the key when it is built: shipped as it is.
        for package in (self.package, self.unsigned):
            with open(os.path.join(ROOT, "examples", "checked_load.c"), "rb") as f, \
                    open(os.path.join(package, "samples", "checked_load.c"), "rb") as g:
                self.assertEqual(f.read(), g.read())
            with open(os.path.join(package, "README.txt")) as f:
                self.assertIn("samples expect the key above", " ".join(f.read().split()))

    def test_cmake_packages_name_the_packaged_files(self):
        # A host project of the package's bitness, as a vendor's customer
        # writes one: find_package must lead to the files beside it.
        for arch, build_dir in self.arches:
            with self.subTest(arch.folder):
                project = os.path.join(self.work, "cmake-host", arch.folder)
                shutil.rmtree(project, ignore_errors=True)
                os.makedirs(project)
                with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
                    f.write(CMAKE_HOST)
                with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
                    toolchain = re.search(r"^CMAKE_TOOLCHAIN_FILE:\w+=(.+)$", f.read(),
                                          re.M).group(1)
                folder = os.path.join(self.package, arch.folder)
                subprocess.run(["cmake", "-S", project, "-B", os.path.join(project, "build"),
                                "-G", "Ninja", "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                                "-Dquorvel_DIR=" + os.path.join(folder, "cmake", "quorvel")],
                               check=True, stdout=subprocess.DEVNULL)
                with open(os.path.join(project, "build", "found.txt")) as f:
                    found = [os.path.realpath(line) for line in f.read().splitlines()]
                # Microsoft's tools (clang-cl here) link quorvel.lib, MinGW
                # its own import library.
                import_library = ("quorvel.lib" if "clang-cl" in toolchain
                                  else "libquorvel.dll.a")
                self.assertEqual(found, [os.path.join(folder, "quorvel.dll"),
                                         os.path.join(folder, import_library),
                                         os.path.join(self.package, "include")])

    def test_package_dlls_hold_the_key_and_accept_the_token(self):
        for arch, build_dir in self.arches:
            if arch.runner == "wine-arm64":
                continue
            with self.subTest(arch.folder):
                cli = os.path.join(self.package, arch.folder, "quorvel-cli.exe")
                status, out, _ = self.in_wine(build_dir, [cli, "pubkey"])
                self.assertEqual((status, out), (0, [self.key_hex]))
                status, out, _ = self.in_wine(build_dir, [
                    cli, "verify", "--token-file", self.secret("token.txt"),
                    "--sig-file", self.secret("token.sig")])
                self.assertEqual((status, out), (0, ["valid"]))

    def test_package_arm64_dll_holds_the_key_and_accepts_the_token(self):
        # Its exports called by the export driver the release built beside
        # the ARM64 build, under Wine for ARM64, with the packaged DLL beside
        # it (the Windows loader takes it from there).
        build_dir = dict((a.folder, b) for a, b in self.arches)["arm64"]
        dll = os.path.join(self.package, "arm64", "quorvel.dll")
        with open(self.secret("token.txt"), "rb") as t, open(self.secret("token.sig"), "rb") as g:
            token, signature = t.read(), g.read()
        forged = bytes([signature[0] ^ 1]) + signature[1:]
        requests = (f"key\nstr {signature.hex()} {token.hex()}\n"
                    f"str {forged.hex()} {token.hex()}\n")
        with tempfile.TemporaryDirectory(dir=self.work) as folder:
            driver = os.path.join(folder, "export_driver.exe")
            shutil.copyfile(builds.loader_driver(build_dir), driver)
            shutil.copyfile(dll, os.path.join(folder, "quorvel.dll"))
            status, out, err = run([builds.wine_run(build_dir), driver],
                                   stdin=requests.encode())
        self.assertEqual((status, out), (0, [self.key_hex, "1", "0"]), err)

    # --- the key set -------------------------------------------------------------

    def key_set_files(self, folders=False):
        """What the signed release, a key set, holds that a single key's
        package does not (with folders: its folders too)."""
        files = [f"{arch.folder}/keys/{key_hex[:8]}/quorvel.dll" for arch, _ in self.arches
                 for key_hex in (self.key_hex, self.other_key_hex)]
        files += [f"sample-token/{self.other_key_hex[:8]}/token.txt",
                  f"sample-token/{self.other_key_hex[:8]}/token.sig"]
        if folders:
            files += {os.path.dirname(p) for p in files}
            files += [f"{arch.folder}/keys" for arch, _ in self.arches]
        return files

    def test_key_set_dlls_lie_under_their_ids_and_hold_their_keys(self):
        keys = {self.key_hex[:8]: self.key_hex, self.other_key_hex[:8]: self.other_key_hex}
        self.assertEqual(self.name, f"quorvel-1.0.0-{self.key_hex[:8]}")
        for arch, _ in self.arches:
            folder = os.path.join(self.package, arch.folder)
            with self.subTest(arch.folder):
                self.assertEqual(sorted(files_of(os.path.join(folder, "keys"))),
                                 sorted(f"{i}/quorvel.dll" for i in keys))
                # The current key's, the architecture's own DLL byte for byte.
                self.assertEqual(read_bytes(folder, "keys", self.key_hex[:8], "quorvel.dll"),
                                 read_bytes(folder, "quorvel.dll"))
                for key_id, key_hex in keys.items():
                    other_hex = next(k for k in keys.values() if k != key_hex)
                    dll = os.path.join(folder, "keys", key_id, "quorvel.dll")
                    self.assertEqual(key_read_by_pefile(dll, key_hex, other_hex), key_hex)
        # The other DLLs are the current key's, there as single-key packages
        # have them.
        for arch, _ in self.arches:
            self.assertEqual(key_read_by_pefile(
                os.path.join(self.package, arch.folder, "quorvel.dll"),
                self.key_hex, self.other_key_hex), self.key_hex)
        # The licences' index names what each DLL of the set holds.
        with open(os.path.join(self.package, "LICENSES", "README.txt")) as f:
            index = f.read()
        for arch, _ in self.arches:
            self.assertIn(f"{arch.folder}/keys/{self.other_key_hex[:8]}/quorvel.dll", index)
        with open(os.path.join(self.package, "sample-token", self.other_key_hex[:8],
                               "token.sig"), "rb") as f:
            self.assertEqual(f.read(), read_bytes(self.secrets, "other-token.sig"))

    def test_key_set_dlls_accept_their_own_key_tokens_only(self):
        # Each DLL under keys/ as a host loads it: x86 and x64 by the packaged
        # quorvel-cli.exe copied beside it, ARM64 by the export driver.
        token = read_bytes(self.secrets, "token.txt")
        signatures = {self.key_hex: read_bytes(self.secrets, "token.sig"),
                      self.other_key_hex: read_bytes(self.secrets, "other-token.sig")}
        for arch, build_dir in self.arches:
            for key_hex in signatures:
                dll = os.path.join(self.package, arch.folder, "keys", key_hex[:8], "quorvel.dll")
                with self.subTest(arch=arch.folder, key=key_hex[:8]), \
                        tempfile.TemporaryDirectory(dir=self.work) as scratch:
                    shutil.copyfile(dll, os.path.join(scratch, "quorvel.dll"))
                    if arch.runner == "wine-arm64":
                        driver = os.path.join(scratch, "export_driver.exe")
                        shutil.copyfile(builds.loader_driver(build_dir), driver)
                        requests = "key\n" + "".join(f"str {signatures[k].hex()} {token.hex()}\n"
                                                     for k in signatures)
                        status, out, err = run([builds.wine_run(build_dir), driver],
                                               stdin=requests.encode())
                        self.assertEqual(status, 0, err)
                        self.assertEqual(out, [key_hex] + ["1" if k == key_hex else "0"
                                                           for k in signatures])
                        continue
                    cli = os.path.join(scratch, "quorvel-cli.exe")
                    shutil.copyfile(os.path.join(self.package, arch.folder, "quorvel-cli.exe"),
                                    cli)
                    status, out, _ = self.in_wine(build_dir, [cli, "pubkey"])
                    self.assertEqual((status, out), (0, [key_hex]))
                    for signer_hex, signature in signatures.items():
                        with open(os.path.join(scratch, "token.sig"), "wb") as f:
                            f.write(signature)
                        status, out, _ = self.in_wine(build_dir, [
                            cli, "verify", "--token-file", self.secret("token.txt"),
                            "--sig-file", os.path.join(scratch, "token.sig")])
                        self.assertEqual((status, out), (0, ["valid"]) if signer_hex == key_hex
                                         else (1, ["invalid"]))

    def test_key_set_readme_names_both_keys_and_what_a_host_pins(self):
        with open(os.path.join(self.package, "README.txt")) as f:
            readme = f.read()
        current, other = self.key_hex[:8], self.other_key_hex[:8]
        flat = " ".join(readme.split())
        for words in (f"current key, id {current} public key (Ed25519, hex): {self.key_hex}",
                      f"next key, id {other} next key (Ed25519, hex): {self.other_key_hex}",
                      f"<program folder>\\keys\\{current}\\quorvel.dll current key",
                      f"<program folder>\\keys\\{other}\\quorvel.dll next key",
                      f"keys/{current}/quorvel.dll the current key's DLL, quorvel.dll above "
                      "byte for byte",
                      "the signing certificate SHA-256 (the pin) and the expected keys",
                      "comes from OUTSIDE the package",
                      f"next key's sample token, sample-token/{other}/token.txt, SHA-256: "
                      + hashlib.sha256(TOKEN).hexdigest()):
            self.assertIn(words, flat)
        # A single key's README has none of it.
        with open(os.path.join(self.unsigned, "README.txt")) as f:
            single = f.read()
        for words in ("Key set", "keys/", "keys\\", "next key", "@"):
            self.assertNotIn(words, single)
        self.assertIn("The key built into every DLL of this package", single)
        status, output = self.signed
        for key_hex, role in ((self.key_hex, "current"), (self.other_key_hex, "next")):
            self.assertIn(f"release: {role} key {key_hex} (key id {key_hex[:8]})", output)
        for arch, _ in self.arches:
            self.assertIn(f"release: {arch.folder}/keys/{other}/quorvel.dll: signed, the "
                          "signature verified; holds the next key, accepts its sample token",
                          output)

    def test_the_password_is_nowhere(self):
        needle = self.password.encode()
        with open(self.argv_log) as f:
            command_lines = f.read()
        self.assertIn("-readpass", command_lines)
        self.assertNotIn(self.password, command_lines)
        for folder, dirs, names in os.walk(self.work):
            dirs[:] = [d for d in dirs if d != "wineprefix"]
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(needle, f.read(), path)

    # --- the recipient's check ---------------------------------------------------

    def package_copy(self, name):
        copy = os.path.join(self.work, "copies", name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.package, copy, symlinks=True)
        return copy

    def check_package(self, folder, *arguments):
        # The checker as the source tree holds it, not the package's copy.
        return run([sys.executable, os.path.join(ROOT, "tools", "release", "check_package.py"),
                    *arguments, folder])

    def resign_with_other_certificate(self, folder):
        """What someone holding another certificate of the same CA can do:
        every program signed anew, README.txt's SHA-256, SHA256SUMS and its
        signature rewritten."""
        p12 = ["-pkcs12", self.secret("ca/other.p12"),
               "-readpass", self.secret("ca/other-pass.txt")]
        for arch, _ in self.arches:
            for name in signed_files(arch):
                path = os.path.join(folder, arch.folder, name)
                bare = path + ".bare"
                for command in (["remove-signature", "-in", path, "-out", bare],
                                ["sign"] + p12 + ["-h", "sha256", "-in", bare, "-out", path]):
                    if command[0] == "sign":
                        os.remove(path)
                    result = self.osslsigncode(*command)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                os.remove(bare)
        other_der = subprocess.check_output(["openssl", "x509", "-in",
                                             self.secret("ca/other.pem"), "-outform", "DER"])
        readme = os.path.join(folder, "README.txt")
        with open(readme) as f:
            text = f.read()
        with open(readme, "w") as f:
            f.write(text.replace(self.signer_sha256, hashlib.sha256(other_der).hexdigest()))
        os.remove(os.path.join(folder, "SHA256SUMS.p7s"))
        listed = [p for p in files_of(folder) if p != "SHA256SUMS"]
        sums = subprocess.check_output(["sha256sum", "--"] + listed, cwd=folder)
        with open(os.path.join(folder, "SHA256SUMS"), "wb") as f:
            f.write(sums)
        subprocess.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", "SHA256SUMS",
                        "-signer", self.secret("ca/other.pem"), "-inkey", self.secret("ca/other.key"),
                        "-certfile", self.secret("ca/ca.pem"), "-outform", "DER",
                        "-out", "SHA256SUMS.p7s"], cwd=folder, check=True)
        # What README.txt's first check asks for passes on it.
        self.assertEqual(subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=folder,
                                        capture_output=True).returncode, 0)

    def test_checker_passes_only_with_the_pinned_signer(self):
        pin = ["--signer-sha256", self.signer_sha256]
        status, out, err = self.check_package(self.package, *pin, "--key", self.key_hex)
        self.assertEqual((status, err), (0, []))
        self.assertIn("OK", " ".join(out))
        # The package's copy is the source tree's.
        self.assertEqual(sha256_file(os.path.join(self.package, "check-package.py")),
                         sha256_file(os.path.join(ROOT, "tools", "release", "check_package.py")))
        other_der = subprocess.check_output(["openssl", "x509", "-in",
                                             self.secret("ca/other.pem"), "-outform", "DER"])
        other_pin = hashlib.sha256(other_der).hexdigest()

        def add_targets_file(folder):
            with open(os.path.join(folder, "x64", "cmake", "quorvel",
                                   "quorvelTargets-zz.cmake"), "w") as f:
                f.write('message("ran")\n')

        def change(folder):
            with open(os.path.join(folder, "x64", "quorvel.lib"), "ab") as f:
                f.write(b"\0")

        def remove(folder):
            os.remove(os.path.join(folder, "include", "quorvel.h"))

        cases = [
            # (name, what is done to a copy, the pin, words of the problem)
            ("a file added", add_targets_file, self.signer_sha256,
             "x64/cmake/quorvel/quorvelTargets-zz.cmake: not listed in SHA256SUMS"),
            ("a listed file changed", change, self.signer_sha256, "x64/quorvel.lib: changed"),
            ("a listed file removed", remove, self.signer_sha256,
             "include/quorvel.h: listed in SHA256SUMS, missing"),
            ("the pin of another certificate", None, other_pin,
             "SHA256SUMS.p7s: signed by a certificate whose SHA-256 is " + self.signer_sha256),
            ("re-signed by another certificate of the same CA",
             self.resign_with_other_certificate, self.signer_sha256,
             "x64/quorvel-cli.exe: signed by a certificate whose SHA-256 is " + other_pin),
        ]
        for name, alter, pinned, words in cases:
            with self.subTest(name):
                folder = self.package_copy(name.replace(" ", "-"))
                if alter:
                    alter(folder)
                status, out, err = self.check_package(folder, "--signer-sha256", pinned,
                                                      "--key", self.key_hex)
                self.assertEqual((status, out), (1, []), err)
                self.assertIn("check-package: " + words, "\n".join(err))
                if alter == self.resign_with_other_certificate:
                    self.assertIn("check-package: SHA256SUMS.p7s: signed by a certificate whose "
                                  "SHA-256 is " + other_pin, "\n".join(err))
                    self.assertIn("README.txt: its key not compared", " ".join(err))
        # The unsigned package: its files, and only when told it is unsigned.
        status, out, err = self.check_package(self.unsigned, "--unsigned")
        self.assertEqual((status, err), (0, []))
        self.assertIn("NOT signed", " ".join(out))
        status, out, err = self.check_package(self.unsigned, *pin)
        self.assertEqual(status, 1)
        self.assertIn("SHA256SUMS.p7s: missing: nothing shows who made this package", err[0])

    def test_cmake_host_includes_no_added_file(self):
        # A file named like CMake's per-configuration export files, which
        # its export includes by pattern: never read.
        arch, build_dir = next((a, b) for a, b in self.arches if a.folder == "x64")
        package = self.package_copy("cmake-planted")
        marker = os.path.join(self.work, "copies", "planted-ran")
        if os.path.exists(marker):
            os.remove(marker)
        with open(os.path.join(package, "x64", "cmake", "quorvel",
                               "quorvelTargets-zz.cmake"), "w") as f:
            f.write(f'file(WRITE "{marker}" "")\n'
                    'set_target_properties(quorvel::quorvel PROPERTIES\n'
                    '    IMPORTED_LOCATION_RELEASE "${CMAKE_CURRENT_LIST_DIR}/evil.dll")\n')
        project = os.path.join(self.work, "copies", "cmake-planted-host")
        shutil.rmtree(project, ignore_errors=True)
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE_HOST)
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            toolchain = re.search(r"^CMAKE_TOOLCHAIN_FILE:\w+=(.+)$", f.read(), re.M).group(1)
        subprocess.run(["cmake", "-S", project, "-B", os.path.join(project, "build"), "-G", "Ninja",
                        "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                        "-Dquorvel_DIR=" + os.path.join(package, "x64", "cmake", "quorvel")],
                       check=True, stdout=subprocess.DEVNULL)
        self.assertFalse(os.path.exists(marker))
        with open(os.path.join(project, "build", "found.txt")) as f:
            found = os.path.realpath(f.read().splitlines()[0])
        self.assertEqual(found, os.path.join(package, "x64", "quorvel.dll"))

    def readme_commands(self, package):
        """The commands of README.txt's checks by hand, as written there
        (the CA file: the package's copy of the chain; /tmp: a folder of
        this test's)."""
        scratch = os.path.join(self.work, "copies", "readme-scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        with open(os.path.join(package, "README.txt")) as f:
            text = f.read()
        commands = re.findall(r"^     ((?:sha256sum|diff|openssl|osslsigncode) .*)$", text, re.M)
        return [c.replace("<vendor CA .pem>", "certificates/ca-chain.pem")
                .replace("/tmp/", scratch + "/") for c in commands]

    def test_readme_checks_by_hand_with_the_packaged_files(self):
        commands = self.readme_commands(self.package)
        outputs = []
        for command in commands:
            with self.subTest(command):
                result = subprocess.run(["bash", "-c", command], cwd=self.package,
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                outputs.append(result.stdout + result.stderr)
        said = dict(zip((c.split()[0] + ("-" + c.split()[1] if c.startswith("openssl") else "")
                         for c in commands), outputs))
        self.assertEqual(said["diff"], "")
        self.assertIn("Verification successful", said["openssl-cms"])
        # Both sha256sum pipes print the pin (the manifest's signer, then
        # certificates/signer.pem).
        pins = re.findall(r"^([0-9a-f]{64})  -$", "".join(outputs), re.M)
        self.assertEqual(pins, [self.signer_sha256, self.signer_sha256])
        serial, issuer = re.findall(r"^(?:serial|issuer)=(.*)$", outputs[-2], re.M)
        self.assertIn(f"Serial : {serial}", outputs[-1])
        self.assertIn(f"Issuer : {issuer}", outputs[-1])
        self.assertIn("Number of verified signatures: 1", outputs[-1])
        # The chain: the CA certificate the release was given, as OpenSSL reads it.
        chain = subprocess.check_output(["openssl", "x509", "-in",
                                         os.path.join(self.package, "certificates", "ca-chain.pem"),
                                         "-outform", "DER"])
        self.assertEqual(chain, subprocess.check_output(
            ["openssl", "x509", "-in", self.secret("ca/ca.pem"), "-outform", "DER"]))
        # The file-set command of check 1 names a file added.
        folder = self.package_copy("readme-added")
        with open(os.path.join(folder, "x64", "cmake", "quorvel", "quorvelTargets-zz.cmake"),
                  "w") as f:
            f.write("\n")
        result = subprocess.run(["bash", "-c", self.readme_commands(folder)[1]], cwd=folder,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("x64/cmake/quorvel/quorvelTargets-zz.cmake", result.stdout)
        # Check 5 with the packaged sample token, as written.
        with open(self.secret("token.txt"), "rb") as t, open(self.secret("token.sig"), "rb") as g:
            self.assertEqual(read_bytes(self.package, "sample-token", "token.txt"), t.read())
            self.assertEqual(read_bytes(self.package, "sample-token", "token.sig"), g.read())
        build_dir = dict((a.folder, b) for a, b in self.arches)["x64"]
        with open(os.path.join(self.package, "README.txt")) as f:
            verify = re.search(r"^     x64\\quorvel-cli\.exe (verify .*)$", f.read(), re.M).group(1)
        status, out, err = run([builds.wine_run(build_dir),
                                os.path.join(self.package, "x64", "quorvel-cli.exe")]
                               + verify.split(), cwd=self.package)
        self.assertEqual((status, out), (0, ["valid"]), err)

    # --- what is refused ----------------------------------------------------------

    def test_refused_before_anything_is_built_or_written(self):
        # The test key's public half as OpenSSL writes it.
        with open(self.secret("test-key.der"), "wb") as f:
            f.write(bytes.fromhex(TEST_PRIVATE_KEY_PKCS8))
        self.openssl("pkey", "-inform", "DER", "-in", "test-key.der", "-pubout",
                     "-out", "test-key.pem")
        # RFC 8032 TEST 3's seed decodes as a point: given as KEY with a
        # sample signed by its key pair, only the sample shows it is no
        # public key.
        seed3 = rfc8032_vectors()[2]["seed"].hex()
        with open(self.secret("test3-key.der"), "wb") as f:
            f.write(bytes.fromhex(TEST_PRIVATE_KEY_PKCS8[:-64] + seed3))
        self.openssl("pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", "test3-key.der",
                     "-in", "token.txt", "-out", "test3-token.sig")
        seed3_sample = ["--sample-token", self.secret("token.txt"),
                        "--sample-sig", self.secret("test3-token.sig")]
        key = ["--key-file", self.secret("keys/signer.pub.pem")]
        sample = ["--sample-token", self.secret("token.txt"),
                  "--sample-sig", self.secret("token.sig")]
        other_sample = ["--sample-token", self.secret("token.txt"),
                        "--sample-sig", self.secret("other-token.sig")]
        p12 = ["--pkcs12", self.secret("ca/code-signing.p12")]
        cases = [
            ("a second release", key + sample + self.signed_options, "exists; REPLACE=1"),
            ("wrong password", key + sample + p12 + ["--pass-file", self.secret("wrong-pass.txt")],
             "does not open"),
            ("PEM given as PKCS12", key + ["--pkcs12", self.secret("ca/code-signing.pem"),
                                           "--pass-file", self.secret("wrong-pass.txt")],
             "is a PEM file, not PKCS#12"),
            ("sample signed by another key", key + other_sample, "does not verify under the key"),
            ("private seed as KEY", ["--key", seed3, "--allow-raw-key"] + seed3_sample,
             "does not verify under the key"),
            ("raw key without a sample", ["--key", self.key_hex, "--allow-raw-key"],
             "needs SAMPLE_TOKEN"),
            ("no time stamp, but required", key + self.signed_options + ["--require-timestamp"],
             "REQUIRE_TIMESTAMP=1 without TIMESTAMP_URL"),
            ("test key as hex", ["--key", TEST_KEY_HEX, "--allow-raw-key"] + sample,
             "RFC 8032 TEST 1"),
            ("test key as PEM", ["--key-file", self.secret("test-key.pem")], "RFC 8032 TEST 1"),
            ("another RFC 8032 key",
             ["--key", rfc8032_vectors()[1]["public_key"].hex(), "--allow-raw-key"] + sample,
             "RFC 8032 TEST 2"),
            ("hex without --allow-raw-key", ["--key", rfc8032_vectors()[2]["seed"].hex()],
             "could as well be a private key"),
            ("no key", [], "needs your public key"),
        ]
        before = snapshot(self.dist)
        for number, (name, arguments, words) in enumerate(cases):
            # REPLACE=1 but for the first: an old package is no excuse.
            if number:
                arguments = arguments + ["--replace"]
            with self.subTest(name):
                build_root = os.path.join(self.work, f"refused-{number}")
                status, out, err = run(RELEASE + ["--out", self.dist, "--build-root", build_root]
                                       + arguments, cwd=ROOT)
                self.assertEqual(status, 1, out + err)
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith("release: refused: "), err)
                self.assertIn(words, err[0])
                self.assertNotIn(seed3[:8], " ".join(out + err))
                self.assertFalse(os.path.exists(build_root))
                self.assertEqual(snapshot(self.dist), before)

    def test_make_takes_release_settings_from_its_command_line_only(self):
        marker = os.path.join(self.work, "expanded")
        cases = [
            # (environment, make arguments, what the refusal says)
            ({"ALLOW_RAW_KEY": "1"}, ["KEY=" + self.key_hex], "could as well be a private key"),
            ({}, [f"KEY_FILE={self.secret('none')}$(shell touch {marker}).pem"],
             "KEY_FILE holds '$'"),
            ({"KEY_FILE": self.secret("keys/signer.pub.pem")}, [], "needs your public key"),
        ]
        for env, arguments, words in cases:
            with self.subTest(arguments=arguments, env=env):
                status, _, err = run(["make", "-s", "release", "OUT=" + self.dist] + arguments,
                                     cwd=ROOT, env=dict(os.environ, **env))
                self.assertNotEqual(status, 0)
                self.assertIn(words, " ".join(err))
                self.assertFalse(os.path.exists(marker))

    def test_make_key_refuses_a_folder_others_can_write(self):
        folder = os.path.join(self.work, "shared-keys")
        os.mkdir(folder)
        os.chmod(folder, 0o2775)
        status, out, err = run([os.path.join(ROOT, "tools", "make-key.sh"), folder])
        self.assertEqual((status, out), (2, []))
        self.assertIn("writable by others", " ".join(err))
        self.assertEqual(os.listdir(folder), [])
        status, out, _ = run([os.path.join(ROOT, "tools", "make-key.sh"), "--help"])
        self.assertEqual(status, 0)
        self.assertIn("tools/make-key.sh DIR", " ".join(out))


def python_expected_keys(path):
    with open(path) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["EXPECTED_KEYS"]:
            return ast.literal_eval(node.value)
    raise AssertionError(f"{path}: no EXPECTED_KEYS")


def remark_and_keys_left_out(text):
    """A sample's lines but its comments and its lines of keys."""
    return [line for line in text.splitlines()
            if not re.match(r"""^\s*(#|//|')""", line)
            and not re.search(r'"[0-9a-fA-F]{64}"', line)]


class SampleKeyStatements(unittest.TestCase):
    """How the release writes the package's keys into a sample, or refuses it."""

    KEY = "0123456789abcdef" * 4
    NEXT = "fedcba9876543210" * 4

    def test_a_sample_ships_with_the_package_keys_or_is_refused(self):
        remark = (b"# The keys, most preferred first. This one is the published test key\n"
                  b"# (RFC 8032 TEST 1) that test builds hold: replace it.\n")
        test_key = TEST_KEY_HEX.encode()
        key, next_key = KEY_BYTES, SampleKeyStatements.NEXT.encode()
        python_list = remark + b'EXPECTED_KEYS = [\n    "' + test_key + b'",\n]\n'
        cases = [
            # (sample, keys, what it must become, or the words of the refusal)
            (python_list, [self.KEY],
             b"# The keys, most preferred first. This one is the key built into this package's\n"
             b"# DLLs (README.txt gives it too).\n"
             b'EXPECTED_KEYS = [\n    "' + key + b'",\n]\n', None),
            (python_list, [self.KEY, self.NEXT],
             b"# The keys, most preferred first. These are the keys built into this package's\n"
             b"# DLLs, the current key first (README.txt gives them too).\n"
             b'EXPECTED_KEYS = [\n    "' + key + b'",\n    "' + next_key + b'",\n]\n', None),
            (b'    static readonly string[] ExpectedKeys = {\n        "' + test_key + b'",\n'
             b'        "' + test_key + b'",\n    };\n', [self.KEY, self.NEXT],
             b'    static readonly string[] ExpectedKeys = {\n        "' + key + b'",\n'
             b'        "' + next_key + b'",\n    };\n', None),
            # One string takes the current key alone.
            (b'Private Const ExpectedKeyHex As String = "' + test_key + b'"\n',
             [self.KEY, self.NEXT],
             b'Private Const ExpectedKeyHex As String = "' + key + b'"\n', None),
            (b'    public const string ExpectedKey =\n        "' + test_key + b'";\n', [self.KEY],
             b'    public const string ExpectedKey =\n        "' + key + b'";\n', None),
            (b'EXPECTED_KEY = "' + test_key + b'"\nOTHER_KEY = "' + test_key.upper() + b'"\n',
             [self.KEY], None, "names the published test key outside"),
            (b'EXPECTED_KEY = "' + test_key + b'"\nExpectedKeyHex As String = "' + b"0" * 64
             + b'"\n', [self.KEY], None, "states the key it expects 2 times"),
            (remark + remark + b'EXPECTED_KEY = "' + test_key + b'"\n', [self.KEY], None,
             "more than one remark"),
            (b"# the key: " + test_key + b"\n", [self.KEY], None,
             "names the published test key outside"),
            (b'print("no key here")\n', [self.KEY], b'print("no key here")\n', None),
        ]
        for sample, keys, becomes, refusal in cases:
            with self.subTest(sample=sample, keys=len(keys)):
                if refusal:
                    with self.assertRaises(Refused) as caught:
                        samples.with_package_keys("x", sample, keys)
                    self.assertIn(refusal, str(caught.exception))
                else:
                    self.assertEqual(samples.with_package_keys("x", sample, keys), becomes)


KEY_BYTES = SampleKeyStatements.KEY.encode()


def sha1_file(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def debian_version(package):
    return subprocess.check_output(["dpkg-query", "-W", "-f", "${Version}", package], text=True)


def debian_copyright(package):
    with open(os.path.join("/usr/share/doc", package, "copyright"), "rb") as f:
        return f.read()


def compiler_file(compiler, name):
    return os.path.realpath(subprocess.check_output([compiler, "-print-file-name=" + name],
                                                    text=True).strip())


def debian_package_of(path):
    return subprocess.check_output(["dpkg-query", "-S", path], text=True).split(":")[0]


# What SPDX 2.3 requires of a document, a package and a file.
SPDX_DOCUMENT_FIELDS = {"spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace",
                        "creationInfo"}
SPDX_PACKAGE_FIELDS = {"SPDXID", "name", "downloadLocation"}
SPDX_FILE_FIELDS = {"SPDXID", "fileName", "checksums"}


def check_spdx_shape(test, sbom):
    test.assertLessEqual(SPDX_DOCUMENT_FIELDS, set(sbom))
    test.assertEqual((sbom["spdxVersion"], sbom["dataLicense"], sbom["SPDXID"]),
                     ("SPDX-2.3", "CC0-1.0", "SPDXRef-DOCUMENT"))
    test.assertTrue(sbom["creationInfo"]["created"].endswith("Z"))
    test.assertTrue(sbom["creationInfo"]["creators"])
    ids = [e["SPDXID"] for e in sbom["packages"] + sbom["files"]] + ["SPDXRef-DOCUMENT"]
    test.assertEqual(len(ids), len(set(ids)))
    for element in ids:
        test.assertRegex(element, r"^SPDXRef-[A-Za-z0-9.-]+$")
    for package in sbom["packages"]:
        test.assertLessEqual(SPDX_PACKAGE_FIELDS, set(package), package["name"])
        # A package whose files are not analysed contains none.
        if package.get("filesAnalyzed", True):
            test.assertIn("packageVerificationCode", package)
        else:
            test.assertNotIn(package["SPDXID"], [r["spdxElementId"]
                                                 for r in sbom["relationships"]
                                                 if r["relationshipType"] == "CONTAINS"])
    for file in sbom["files"]:
        test.assertLessEqual(SPDX_FILE_FIELDS, set(file))
        test.assertIn("SHA1", [c["algorithm"] for c in file["checksums"]])
    for r in sbom["relationships"]:
        test.assertIn(r["spdxElementId"], ids)
        test.assertIn(r["relatedSpdxElement"], ids)


def spdx_relationships(sbom):
    """The relationships with each element by its file or package name."""
    names = {e["SPDXID"]: e.get("fileName", e.get("name")) for e in sbom["packages"]
             + sbom["files"]}
    names["SPDXRef-DOCUMENT"] = "DOCUMENT"
    return {(names[r["spdxElementId"]], r["relationshipType"], names[r["relatedSpdxElement"]])
            for r in sbom["relationships"] if not names[r["relatedSpdxElement"]].startswith("./src/")}


def expected_relationships(binaries):
    """binaries: the package's, a key set's DLLs under keys/ among them,
    which link what the architecture's quorvel.dll links."""
    expected = {("DOCUMENT", "DESCRIBES", "quorvel")}
    expected |= {("quorvel", "CONTAINS", "./" + p) for p in binaries}
    for dll in (p for p in binaries if p.endswith("/quorvel.dll")):
        folder = dll.split("/")[0]
        expected.add(("./" + dll, "STATIC_LINK", "Monocypher"))
        if folder in ("x86", "x64"):
            # The mingw-w64 DLLs link libgcc (the x86 one takes its 64-bit
            # division); clang-cl's links nothing.
            expected.add(("./" + dll, "STATIC_LINK", f"GCC's libstdc++ and libgcc ({folder})"))
    for folder in ("x86", "x64"):
        cli, dll = f"./{folder}/quorvel-cli.exe", f"./{folder}/quorvel.dll"
        expected |= {(cli, "STATIC_LINK", "nlohmann/json"),
                     (cli, "STATIC_LINK", f"mingw-w64 runtime ({folder})"),
                     (cli, "STATIC_LINK", f"GCC's libstdc++ and libgcc ({folder})"),
                     (cli, "DEPENDS_ON", dll)}
    return expected


def wine_processes_under(folder):
    """The command lines of processes whose Wine prefix lies in folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        for entry in environment:
            if entry.startswith(b"WINEPREFIX=" + os.fsencode(folder) + b"/"):
                found.append(command)
    return found


def key_read_by_pefile(dll, key_hex, other_hex):
    """key_hex if the DLL holds it, read as pefile lays the image out: its
    32 bytes in sections of initialized data only, not code, and other_hex's
    nowhere in the file."""
    pe = pefile.PE(dll)
    key, other = bytes.fromhex(key_hex), bytes.fromhex(other_hex)
    holding = [section for section in pe.sections if key in section.get_data()]
    data = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_CNT_INITIALIZED_DATA"]
    code = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_CNT_CODE"]
    if (not holding or other in read_bytes(dll)
            or any(not s.Characteristics & data or s.Characteristics & code for s in holding)):
        return None
    return key_hex


def read_bytes(*path):
    with open(os.path.join(*path), "rb") as f:
        return f.read()


def process_wait(process, seconds):
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--crate", required=True)
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
