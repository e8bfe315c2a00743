#!/usr/bin/env python3
"""libquorvel.so as a host's dynamic linker meets it: it exports exactly the
four functions, nothing of Monocypher, and carries the SONAME that hosts
record, libquorvel.so.<major version> (project(VERSION) in CMakeLists.txt).

    check_so_exports.py PATH/libquorvel.so

Reads the file with binutils' nm and readelf.
"""
import os
import re
import subprocess
import sys
import unittest

FUNCTIONS = {"Qv_Blake2b_32", "Qv_GetPublicKey32", "Qv_VerifyTokenHex", "Qv_VerifyTokenStr"}

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIBRARY = None


def expected_soname():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        major = re.search(r"project\(quorvel\s+VERSION\s+(\d+)\.", f.read()).group(1)
    return "libquorvel.so." + major


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def dynamic_symbols(*options):
    """(type, name) of each dynamic symbol nm lists with the options."""
    symbols = []
    for line in run("nm", "-D", *options, LIBRARY).splitlines():
        fields = line.split()
        symbols.append((fields[-2], fields[-1]))
    return symbols


class SharedLibraryExports(unittest.TestCase):
    def test_exactly_the_four_functions(self):
        defined = dynamic_symbols("--defined-only")
        self.assertEqual(sorted(name for _, name in defined), sorted(FUNCTIONS))
        self.assertEqual({kind for kind, _ in defined}, {"T"})

    def test_nothing_of_monocypher(self):
        # Neither defined nor looked up elsewhere: Monocypher is linked in
        # whole and hidden.
        names = [name for _, name in dynamic_symbols()]
        self.assertEqual([n for n in names if "crypto_" in n or "monocypher" in n.lower()], [])

    def test_soname(self):
        dynamic = run("readelf", "-d", LIBRARY)
        self.assertEqual(re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic),
                         [expected_soname()])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_so_exports.py PATH/libquorvel.so")
    LIBRARY = sys.argv.pop(1)
    unittest.main()
