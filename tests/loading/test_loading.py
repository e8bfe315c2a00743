#!/usr/bin/env python3
"""What a Windows host loads, under Wine for this build's bitness.

    python3 -m tests.loading.test_loading --work DIR --checked-load HOSTS
        --signer SIGNER --dll QUORVEL_DLL [--cli QUORVEL_CLI] [--samples EXE...]
        --impostor IMPOSTOR_DLL --planted-wintrust WINTRUST_DLL
        --planted-system-dll PLANTED_DLL RUNNER

The checking host (examples/checked_load.c), built by the build pinned to
a throwaway certificate (HOSTS: checked_load.exe, and the same expecting
another key, _other_key, loading quorvel.dll before main, _preloaded,
accepting an unknown revocation, _offline_ok; SIGNER: the certificate,
code.der, and its code.p12 with code-pass.txt, tests/loading/Signer.cmake),
must accept this build's quorvel.dll signed with it, and refuse: an unsigned DLL, one changed after
signing, one signed by another certificate, one holding another key, an
impostor loaded into the process before the host runs with the signed file
put back in its place, a quorvel.dll that is a link, an unsigned DLL
beside a planted WINTRUST.dll that says yes (loaded first by Wine's search,
as Windows does for a DLL that is not a KnownDLL, with wintrust=n,b), and a
DLL for another machine (its header's machine or bitness changed, signed
again by the pinned certificate), named as such before any signature check.
With a dbghelp.dll or imagehlp.dll planted beside it (what WinVerifyTrust
loads once it runs; dbghelp=n,b, imagehlp=n,b) it still accepts the signed
DLL, and the planted one is never loaded. The impostor and the planted DLLs
leave a file ending in -was-loaded when they are loaded, so the test sees
which were. quorvel-cli.exe and the C samples, alone in their folder, must
refuse to run rather than load the impostor from the current directory
(a build without quorvel-cli, the ARM64 one, names only its samples).

tools/release/throwaway-ca.sh makes another CA and its certificate, whose
keys are removed afterwards; osslsigncode signs.
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY_HEX
from tests.tools_and_samples.run_program import run

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
ARGS = None

# A signature of 64 zero bytes: valid for no token under any key.
ZERO_SIGNATURE = "0" * 128
# What each C sample is given, alone in its folder: a JWT of the form
# verify_jwt.exe takes (its signer's header, "{}", that signature), a
# token and that signature for the others.
SAMPLE_ARGUMENTS = {"verify_jwt.exe": ["eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.e30." + "A" * 86]}
IMPOSTOR_MARKER = "impostor-was-loaded"
# What the host names each machine of a PE header (IMAGE_FILE_HEADER.Machine,
# from the PE format's documentation) as.
MACHINES = {0x014C: "32-bit x86", 0x8664: "x64 (AMD64)", 0xAA64: "ARM64"}
PE32, PE32_PLUS = 0x10B, 0x20B


def pe_header_offsets(image):
    """Where the Machine field and the optional header's Magic are."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    return pe + 4, pe + 24


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wine_env(overrides=""):
    """The environment, with DLL overrides the runner adds to its own."""
    env = dict(os.environ)
    env.pop("WINEDLLOVERRIDES", None)
    if overrides:
        env["WINEDLLOVERRIDES"] = overrides
    return env


class Loading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The pinned certificate is the build's, made when it was configured.
        fresh = subprocess.run(["openssl", "x509", "-in", os.path.join(ARGS.signer, "code.pem"),
                                "-noout", "-checkend", "3600"], stdout=subprocess.DEVNULL)
        if fresh.returncode != 0:
            raise RuntimeError(f"the pinned certificate in {ARGS.signer} has expired: "
                               "configure the build again (it makes a new one)")
        cls.work = os.path.abspath(ARGS.work)
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.secrets = tempfile.mkdtemp(prefix="quorvel-loading-test-")
        cls.make_other_certificate()
        cls.signer_der = os.path.join(ARGS.signer, "code.der")
        cls.signed = os.path.join(cls.work, "signed.dll")
        cls.sign(ARGS.dll, cls.signed, os.path.join(ARGS.signer, "code.p12"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.secrets, ignore_errors=True)

    @classmethod
    def make_other_certificate(cls):
        # The throwaway CA the shipping docs show, and a code-signing
        # certificate from it that is not the pinned one.
        script = os.path.join(ROOT, "tools", "release", "throwaway-ca.sh")
        subprocess.run([script, cls.secrets, "other"], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def sign(cls, dll, out, p12):
        """Signs with p12, whose password is in the file beside it named
        after it (throwaway-ca.sh's NAME.p12 and NAME-pass.txt)."""
        subprocess.run(["osslsigncode", "sign", "-pkcs12", p12,
                        "-readpass", p12[:-len(".p12")] + "-pass.txt", "-h", "sha256",
                        "-in", dll, "-out", out], check=True, stdout=subprocess.DEVNULL)

    def folder(self, *names):
        path = os.path.join(self.work, *names)
        os.makedirs(path)
        return path

    def test_the_checking_host(self):
        def built(name):
            return os.path.join(ARGS.checked_load, name + ".exe")

        host = built("checked_load")
        # The same pin, expecting another key than the DLL holds.
        other_key_host = built("checked_load_other_key")
        # The same host, with quorvel.dll loaded before main runs.
        preloading_host = built("checked_load_preloaded")
        # Built to accept a revocation status it cannot learn. (Wine checks
        # no revocation: this shows the setting builds and takes the good.)
        offline_host = built("checked_load_offline_ok")
        with open(self.signed, "rb") as f:
            altered = bytearray(f.read())
        altered[0x600] ^= 0x01  # in the code, well inside what the signature covers

        def copy(source):
            return lambda folder: shutil.copyfile(source, os.path.join(folder, "quorvel.dll"))

        def write_altered(folder):
            with open(os.path.join(folder, "quorvel.dll"), "wb") as f:
                f.write(altered)

        def sign_by_other(folder):
            self.sign(ARGS.dll, os.path.join(folder, "quorvel.dll"),
                      os.path.join(self.secrets, "other.p12"))

        def impostor_then_genuine(folder):
            # The impostor is loaded first, moves itself aside and puts the
            # signed file in its place.
            shutil.copyfile(ARGS.impostor, os.path.join(folder, "quorvel.dll"))
            shutil.copyfile(self.signed, os.path.join(folder, "genuine.dll"))

        def planted_wintrust(folder):
            shutil.copyfile(ARGS.dll, os.path.join(folder, "quorvel.dll"))
            shutil.copyfile(ARGS.planted_wintrust, os.path.join(folder, "WINTRUST.dll"))
            shutil.copyfile(self.signer_der, os.path.join(folder, "signer.der"))

        def link_to_signed(folder):
            shutil.copyfile(self.signed, os.path.join(folder, "signed.dll"))
            os.symlink("signed.dll", os.path.join(folder, "quorvel.dll"))

        def planted_beside_signed(name):
            def plant(folder):
                shutil.copyfile(self.signed, os.path.join(folder, "quorvel.dll"))
                shutil.copyfile(ARGS.planted_system_dll, os.path.join(folder, name))
            return plant

        cases = [
            # name, host, how quorvel.dll gets there, DLL overrides,
            # exit status, words, the stand-in that was loaded (if any)
            ("signed", host, copy(self.signed), "", 0, "accepted", None),
            ("signed, offline revocation accepted", offline_host, copy(self.signed), "", 0,
             "accepted", None),
            ("unsigned, offline revocation accepted", offline_host, copy(ARGS.dll), "", 1,
             "not signed", None),
            ("unsigned", host, copy(ARGS.dll), "", 1, "not signed", None),
            ("one byte changed", host, write_altered, "", 1, "changed after it was signed",
             None),
            ("other signer", host, sign_by_other, "", 1, "signed by another certificate", None),
            ("pinned signer, other key", other_key_host, copy(self.signed), "", 1,
             "holds the key " + TEST_KEY_HEX, None),
            ("impostor loaded first, signed file put back", preloading_host,
             impostor_then_genuine, "", 1, "already loaded", IMPOSTOR_MARKER),
            ("planted WINTRUST.dll", host, planted_wintrust, "wintrust=n,b", 1, "not signed",
             None),
            ("a link to the signed file", host, link_to_signed, "", 1, "a link", None),
            ("planted dbghelp.dll", host, planted_beside_signed("dbghelp.dll"), "dbghelp=n,b", 0,
             "accepted", None),
            ("planted imagehlp.dll", host, planted_beside_signed("imagehlp.dll"),
             "imagehlp=n,b", 0, "accepted", None),
        ] + self.other_machine_cases(host)
        for name, program, make_dll, overrides, status, words, loaded in cases:
            with self.subTest(name):
                case = self.folder("checked_load", name.replace(" ", "-").replace(",", ""))
                shutil.copyfile(program, os.path.join(case, "checked_load.exe"))
                make_dll(case)
                actual, out, err = run([ARGS.runner, os.path.join(case, "checked_load.exe")],
                                       env=wine_env(overrides))
                self.assertEqual(actual, status, (out, err))
                self.assertIn(words, " ".join(out + err))
                markers = {f for f in os.listdir(case) if f.endswith("-was-loaded")}
                self.assertEqual(markers, {loaded} if loaded else set())
                if loaded == IMPOSTOR_MARKER:
                    # The swap happened: the file at the path is the signed one.
                    self.assertEqual(sha256_file(os.path.join(case, "quorvel.dll")),
                                     sha256_file(self.signed))

    def other_machine_cases(self, host):
        """This build's DLL with its header changed to another machine or
        bitness: refused, named as such, before any signature check (the
        other machines' copies are signed again by the pinned certificate,
        so that no signature check would refuse them)."""
        with open(ARGS.dll, "rb") as f:
            image = f.read()
        machine_at, magic_at = pe_header_offsets(image)
        own_machine = struct.unpack_from("<H", image, machine_at)[0]
        own_magic = struct.unpack_from("<H", image, magic_at)[0]
        own_name = MACHINES[own_machine]

        def changed(offset, value, sign):
            def write(folder):
                altered = bytearray(image)
                struct.pack_into("<H", altered, offset, value)
                unsigned = os.path.join(folder, "quorvel.dll" if not sign else "unsigned.dll")
                with open(unsigned, "wb") as f:
                    f.write(altered)
                if sign:
                    self.sign(unsigned, os.path.join(folder, "quorvel.dll"),
                              os.path.join(ARGS.signer, "code.p12"))
            return write

        def not_a_dll(folder):
            with open(os.path.join(folder, "quorvel.dll"), "w") as f:
                f.write("quorvel.dll\n")

        other_magic = PE32 if own_magic == PE32_PLUS else PE32_PLUS
        cases = [(f"for {name}", host, changed(machine_at, machine, True), "", 1,
                  f"it is for {name}, this program is {own_name}", None)
                 for machine, name in MACHINES.items() if machine != own_machine]
        cases += [
            ("the other bitness's optional header", host, changed(magic_at, other_magic, False),
             "", 1, "PE32+ (64-bit)" if other_magic == PE32_PLUS else "PE32 (32-bit)", None),
            ("no PE header", host, not_a_dll, "", 1, "no PE header", None),
        ]
        return cases

    def test_programs_alone_load_no_dll_from_the_current_directory(self):
        programs = []
        if ARGS.cli:
            programs.append((ARGS.cli, ["verify", "--token", "role=admin", "--sig-hex",
                                        ZERO_SIGNATURE]))
        programs += [(sample, SAMPLE_ARGUMENTS.get(os.path.basename(sample),
                                                   ["role=admin", ZERO_SIGNATURE]))
                     for sample in ARGS.samples]
        for program, arguments in programs:
            name = os.path.basename(program)
            with self.subTest(name):
                app = self.folder("alone", name, "app")
                current = self.folder("alone", name, "current")
                shutil.copyfile(program, os.path.join(app, name))
                shutil.copyfile(ARGS.impostor, os.path.join(current, "quorvel.dll"))
                status, out, err = run([ARGS.runner, os.path.join(app, name)] + arguments,
                                       cwd=current, env=wine_env())
                self.assertEqual((status, out), (2, []), err)
                self.assertIn("cannot load", " ".join(err))
                self.assertNotIn(IMPOSTOR_MARKER, os.listdir(current))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--checked-load", required=True)
    parser.add_argument("--signer", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--cli")
    parser.add_argument("--samples", nargs="*", default=[])
    parser.add_argument("--impostor", required=True)
    parser.add_argument("--planted-wintrust", required=True)
    parser.add_argument("--planted-system-dll", required=True)
    parser.add_argument("runner")
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
