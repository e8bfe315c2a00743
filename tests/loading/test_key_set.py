#!/usr/bin/env python3
"""The checking host built with a set of keys, under Wine for this build's
bitness.

    python3 -m tests.loading.test_key_set --work DIR --checked-load HOSTS
        --signer SIGNER --dll QUORVEL_DLL --impostor IMPOSTOR_DLL RUNNER

examples/checked_load.c, built by the build with QUORVEL_EXPECTED_KEYS into
HOSTS and pinned to the throwaway certificate in SIGNER (test_loading.py's),
takes one quorvel.dll per key from keys\\<key id>\\. The DLLs of other keys are this build's quorvel.dll
with its 32 key bytes replaced, signed by the pinned certificate. Keys A and
B are RFC 8032's TEST 1 (the build's own) and TEST 2; an outside key is
TEST 3. Tokens are signed by OpenSSL from those private keys, and the key
ids are the keys' first 8 hex digits, so neither comes from the host.
"""

import argparse
import os
import shutil
import sys
import unittest

from tests.loading import key_dlls, test_loading
from tests.loading.key_dlls import A, B, OUTSIDE, key_id
from tests.loading.test_loading import IMPOSTOR_MARKER, wine_env
from tests.tools_and_samples.run_program import run

ARGS = None


def folder_of(key):
    return "keys\\" + key_id(key) + "\\quorvel.dll"


def openssl_sign(key, token):
    """128 hex digits: token signed by key's private key, by OpenSSL."""
    return key_dlls.openssl_sign(key, token).hex()


class KeySet(unittest.TestCase):
    # osslsigncode, as the single-key tests use it.
    sign = vars(test_loading.Loading)["sign"]

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.abspath(ARGS.work)
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.unsigned = {}
        cls.signed = {}
        for key in (A, B, OUTSIDE):
            cls.unsigned[key_id(key)] = cls.dll_holding(key)
            cls.signed[key_id(key)] = os.path.join(cls.work, key_id(key) + ".dll")
            cls.sign(cls.unsigned[key_id(key)], cls.signed[key_id(key)],
                     os.path.join(ARGS.signer, "code.p12"))

    @classmethod
    def dll_holding(cls, key):
        """This build's quorvel.dll, unsigned, holding key in place of its
        own."""
        return key_dlls.library_holding(
            ARGS.dll, key, os.path.join(cls.work, key_id(key) + "-unsigned.dll"))

    @staticmethod
    def host(name):
        return os.path.join(ARGS.checked_load, name + ".exe")

    def lay_out(self, name, host, files):
        """A folder with the host and files: {path below it: what to put}."""
        case = os.path.join(self.work, "cases", name.replace(" ", "-").replace(",", ""))
        os.makedirs(case)
        shutil.copyfile(host, os.path.join(case, "checked_load.exe"))
        for below, make in files.items():
            path = os.path.join(case, *below.split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            make(case, path)
        return case

    def test_hosts_of_a_set(self):
        both = self.host("checked_load_a_b")
        b_only = self.host("checked_load_b")
        preloading = self.host("checked_load_a_b_preloaded")

        def copy(source):
            return lambda case, path: shutil.copyfile(source, path)

        def hard_link(below):
            return lambda case, path: os.link(os.path.join(case, *below.split("\\")), path)

        signed, unsigned = self.signed, self.unsigned
        token_a, token_b = "user=alice;role=reader", "user=bob;role=admin"
        token_outside = "user=mallory;role=admin"
        valid_a = [token_a, openssl_sign(A, token_a)]
        valid_b = [token_b, openssl_sign(B, token_b)]
        valid_outside = [token_outside, openssl_sign(OUTSIDE, token_outside)]
        a_and_b = {folder_of(A): copy(signed[key_id(A)]), folder_of(B): copy(signed[key_id(B)])}

        def accepted(key):
            return f"{folder_of(key)} accepted: signed by the pinned certificate"

        def valid_under(key):
            return f"token valid: key {key_id(key)} "

        not_valid = "token not valid under any key of this host"
        cases = [
            # name, host, layout, [(arguments, exit status, words)], marker
            ("A and B", both, a_and_b, [
                ([], 0, [accepted(A), accepted(B)]),
                (valid_a, 0, [valid_under(A)]),
                (valid_b, 0, [valid_under(B)]),
                ([token_a, valid_b[1]], 3, [not_valid]),
                (valid_outside, 3, [not_valid]),
            ], None),
            ("A dropped, host of B alone", b_only, {folder_of(B): copy(signed[key_id(B)])}, [
                (valid_a, 3, [accepted(B), not_valid]),
                (valid_b, 0, [valid_under(B)]),
            ], None),
            ("A's folder removed, host of A and B", both,
             {folder_of(B): copy(signed[key_id(B)])}, [
                (valid_a, 3, [f"skipped {folder_of(A)}: not in place", not_valid]),
                (valid_b, 0, [valid_under(B)]),
            ], None),
            ("no DLL in place", both, {}, [
                (valid_a, 2, ["no quorvel.dll of this host's keys is in place"]),
            ], None),
            ("outside key in A's folder", both,
             {folder_of(A): copy(signed[key_id(OUTSIDE)]),
              folder_of(B): copy(signed[key_id(B)])}, [
                (valid_b, 1, [f"refused {folder_of(A)}: it holds the key "
                              + OUTSIDE["public_key"].hex(), "refused the set"]),
            ], None),
            ("outside key in a folder of its own", both,
             dict(a_and_b, **{folder_of(OUTSIDE): copy(signed[key_id(OUTSIDE)])}), [
                (valid_outside, 3, [f"refused keys\\{key_id(OUTSIDE)}: not the id of a key "
                                    "this host trusts", not_valid]),
                (valid_a, 0, [valid_under(A)]),
            ], None),
            # A preferred key's DLL passing does not carry a later one that fails.
            ("B unsigned", both,
             {folder_of(A): copy(signed[key_id(A)]), folder_of(B): copy(unsigned[key_id(B)])}, [
                (valid_a, 1, [accepted(A), f"refused {folder_of(B)}: it is not signed",
                              "refused the set"]),
            ], None),
            # The same file under B's folder: loading it again must not
            # hand back A's module as B's.
            ("B's DLL a hard link to A's", both,
             {folder_of(A): copy(signed[key_id(A)]), folder_of(B): hard_link(folder_of(A))}, [
                (valid_a, 1, [f"refused {folder_of(B)}: Windows handed back {folder_of(A)}",
                              "refused the set"]),
            ], None),
            ("impostor loaded first", preloading,
             dict(a_and_b, **{"quorvel.dll": copy(ARGS.impostor)}), [
                (valid_a, 1, [f"refused {folder_of(A)}: a module named quorvel.dll is "
                              "already loaded"]),
            ], IMPOSTOR_MARKER),
        ]
        for name, host, layout, runs, marker in cases:
            case = self.lay_out(name, host, layout)
            for arguments, status, words in runs:
                with self.subTest(name, arguments=arguments[:1]):
                    actual, out, err = run([ARGS.runner, os.path.join(case, "checked_load.exe")]
                                           + arguments, env=wine_env())
                    self.assertEqual(actual, status, (out, err))
                    for word in words:
                        self.assertIn(word, "\n".join(out + err))
                    if status != 0:
                        self.assertFalse([line for line in out if "token valid:" in line], out)
                    markers = {f for f in os.listdir(case) if f.endswith("-was-loaded")}
                    self.assertEqual(markers, {marker} if marker else set())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--checked-load", required=True)
    parser.add_argument("--signer", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--impostor", required=True)
    parser.add_argument("runner")
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
