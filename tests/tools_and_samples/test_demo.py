#!/usr/bin/env python3
"""What `make` prints at its end: the samples' lines, with the test key
labelled as the test key where a sample prints it.

    python3 -m tests.tools_and_samples.test_demo VERIFY_TOKEN

Runs the Makefile's own way of running a sample (make --eval, never the
whole `make`) on VERIFY_TOKEN, this build's native sample, and on stand-ins
that print what the samples print: the test key with a Windows program's
CR LF, another key, another exit status.
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

from tests.reference.vectors import TEST_KEY

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
LABEL_START = "^ the published test key"
OTHER_KEY = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"  # RFC 8032 TEST 2
VERIFY_TOKEN = None

# Prints a key line as verify_token does, and a line after it, then exits
# with the status it is given.
STAND_IN = """#!/bin/sh
printf 'built-in key: %s%b\\n' "$1" "$2"
printf 'signature:    valid%b\\n' "$2"
exit "$3"
"""


def demo_run(command):
    """Runs command as `make`'s demo runs a sample: (status, lines)."""
    rule = "demo-run-check: ; @$(call demo_run," + command + ")"
    result = subprocess.run(["make", "-s", "--no-print-directory", "-C", ROOT,
                             "--eval", rule, "demo-run-check"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=120, env={k: v for k, v in os.environ.items()
                                              if not k.startswith("MAKE")})
    return result.returncode, result.stdout.replace("\r", "").splitlines()


def line_after_key(lines, key):
    at = lines.index("built-in key: " + key)
    return lines[at + 1]


class Demo(unittest.TestCase):
    def test_the_native_sample_has_its_key_labelled(self):
        with open(os.path.join(ROOT, "examples", "sample-token.txt")) as f:
            token = f.read().strip()
        with open(os.path.join(ROOT, "examples", "sample-token.sig.hex")) as f:
            signature = f.read().strip()
        status, lines = demo_run(f"{VERIFY_TOKEN} '{token}' {signature}")
        self.assertEqual(status, 0)
        self.assertIn("signature:    valid", lines)
        self.assertTrue(line_after_key(lines, TEST_KEY.hex()).strip().startswith(LABEL_START))

    def test_only_the_test_key_is_labelled_and_the_status_is_kept(self):
        cases = [
            # key, line end, exit status, labelled
            (TEST_KEY.hex(), "", 0, True),
            (TEST_KEY.hex(), "\\r", 0, True),
            (TEST_KEY.hex(), "", 1, True),
            (OTHER_KEY, "", 0, False),
            (OTHER_KEY, "\\r", 0, False),
            (TEST_KEY.hex()[:-2] + "00", "", 0, False),
        ]
        with tempfile.TemporaryDirectory() as folder:
            stand_in = os.path.join(folder, "verify_token")
            with open(stand_in, "w") as f:
                f.write(STAND_IN)
            os.chmod(stand_in, stat.S_IRWXU)
            for key, line_end, exit_status, labelled in cases:
                with self.subTest(key=key, line_end=line_end, exit_status=exit_status):
                    status, lines = demo_run(f"{stand_in} {key} '{line_end}' {exit_status}")
                    # make answers 2 when a command fails.
                    self.assertEqual(status, 2 if exit_status else 0)
                    after = line_after_key(lines, key)
                    self.assertEqual(after.strip().startswith(LABEL_START), labelled, lines)
                    self.assertEqual(len(lines), 3 if labelled else 2, lines)


def main():
    global VERIFY_TOKEN
    VERIFY_TOKEN = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
