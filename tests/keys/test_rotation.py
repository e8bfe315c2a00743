#!/usr/bin/env python3
"""docs/keys.md's "A rotation, step by step", run as it is written.

    python3 -m tests.keys.test_rotation --work DIR --platform native|win32|win64
                                        --crate CRATE [--runner WINE_RUN]

The shell blocks between the walk-through's markers are taken from the
page verbatim, in order, and run by one bash with `set -eu` in DIR (a
scratch folder: everything in it but the build trees is removed first). Of
the settings block only the values of QUORVEL, WORK and PLATFORM are
replaced, by this source tree, DIR and this build's platform; the rest of
the page's blocks run untouched, so a step that stops working fails here.

Each command followed by comments stating its answer is run with its
standard output, error and exit status kept:

    # prints: TEXT                   one line of standard output (0 or more)
    # exit status: N                 its status (0 when not stated)
    # refused (exit status 2): TEXT  status 2, no output, the last line of
                                     standard error ends with TEXT

The $KEY_<k> and $ID_<k> in what is stated are this test's own: the public
keys OpenSSL reads from the key files the walk-through made, and their
first 8 hex digits, never the page's shell variables.
"""

import argparse
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.tools_and_samples.run_program import WINE_NOISE

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
PAGE = os.path.join(ROOT, "docs", "keys.md")
BEGIN = "<!-- key rotation walk-through: begin -->"
END = "<!-- key rotation walk-through: end -->"
SETTINGS = ("QUORVEL", "WORK", "PLATFORM")
KEY_FOLDERS = {"A": "key-a", "B": "key-b", "X": "key-x"}

PRINTS = re.compile(r"# prints: (.*)\Z")
STATUS = re.compile(r"# exit status: ([0-9]+)\Z")
REFUSED = re.compile(r"# refused \(exit status 2\): (.+)\Z")

ARGS = None


class Check:
    """A command of the page and the answer the page states for it."""

    def __init__(self, command):
        self.command = command
        self.prints = []
        self.status = None
        self.refused = None

    def take(self, comment):
        """Takes an answer comment; False for any other line."""
        for pattern, field in ((PRINTS, "prints"), (STATUS, "status"), (REFUSED, "refused")):
            match = pattern.match(comment)
            if not match:
                continue
            if field == "prints":
                self.prints.append(match.group(1))
            elif field == "status":
                self.status = int(match.group(1))
            else:
                self.refused = match.group(1)
            return True
        return False


def walk_through_blocks(page):
    """The ```sh blocks between the markers, as lists of lines."""
    if page.count(BEGIN) != 1 or page.count(END) != 1 or page.index(BEGIN) > page.index(END):
        raise AssertionError(f"docs/keys.md has lost the markers {BEGIN} ... {END}")
    region = page[page.index(BEGIN):page.index(END)]
    blocks = re.findall(r"^```sh\n(.*?)^```$", region, re.M | re.S)
    if not blocks:
        raise AssertionError("no ```sh block between the walk-through's markers")
    return [block.splitlines() for block in blocks]


def with_settings(lines, values):
    """The settings block with each setting's value replaced, its comment kept."""
    result, seen = [], set()
    for line in lines:
        match = re.match(r"(\w+)=\S*(.*)\Z", line)
        if match and match.group(1) in values:
            name = match.group(1)
            if name in seen:
                raise AssertionError(f"the settings block sets {name} twice")
            seen.add(name)
            line = f"{name}={shlex.quote(values[name])}{match.group(2)}"
        result.append(line)
    missing = set(values) - seen
    if missing:
        raise AssertionError(f"the settings block no longer sets {', '.join(sorted(missing))}")
    return result


def logical_lines(lines):
    """Lines with their backslash continuations joined (the text kept as it is)."""
    joined, current = [], []
    for line in lines:
        current.append(line)
        if not line.endswith("\\"):
            joined.append("\n".join(current))
            current = []
    if current:
        raise AssertionError("a block ends in a continued line:\n" + "\n".join(current))
    return joined


def script_and_checks(blocks, out):
    """The script bash runs, and the checks in the order of the page. A
    checked command runs as written, inside { } with its output and status
    sent to files of out."""
    script, checks = ["set -eu"], []
    for number, lines in enumerate(blocks, start=1):
        script.append(f"echo '>>> block {number}' >&2")
        pending = None  # the last command, until its answer comments end
        for line in logical_lines(lines) + [""]:
            if pending is not None and pending.take(line.strip()):
                continue
            if pending is not None:
                if pending.prints or pending.status is not None or pending.refused:
                    script.append(wrapped(pending.command, out, len(checks)))
                    checks.append(pending)
                else:
                    script.append(pending.command)
                pending = None
            stripped = line.strip()
            if re.match(r"# (prints|exit status|refused)", stripped):
                raise AssertionError(f"block {number}: '{stripped}' follows no command")
            if stripped and not stripped.startswith("#"):
                pending = Check(line)
            else:
                script.append(line)
    if not checks:
        raise AssertionError("the walk-through states no answer to check")
    return "\n".join(script) + "\n", checks


def wrapped(command, out, index):
    base = shlex.quote(os.path.join(out, str(index)))
    return (f"{{ {command}\n}} >{base}.out 2>{base}.err && quorvel_status=0 || "
            f"quorvel_status=$?\necho $quorvel_status >{base}.status")


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace").splitlines()


def public_key_hex(pem):
    """The Ed25519 public key in pem, as OpenSSL reads it: the last 32 bytes
    of its DER (RFC 8410)."""
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", pem, "-outform", "DER"],
                         stdout=subprocess.PIPE, check=True).stdout
    return der[-32:].hex()


def clear_all_but_builds(work):
    """A fresh folder, but the build trees, which only rebuild what changed
    (each key's file)."""
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if name.startswith("build-") and os.path.isdir(path) and not os.path.islink(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


class Rotation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.abspath(ARGS.work)
        clear_all_but_builds(cls.work)
        cls.out = tempfile.mkdtemp(prefix="key-rotation-")
        with open(PAGE, encoding="utf-8") as f:
            blocks = walk_through_blocks(f.read())
        blocks[0] = with_settings(blocks[0], {"QUORVEL": ROOT, "WORK": cls.work,
                                              "PLATFORM": ARGS.platform})
        script, cls.checks = script_and_checks(blocks, cls.out)
        # What the page's settings came to, for the test below.
        script += f'printf "%s\\n" "$RUN" "$CRATE" >{shlex.quote(cls.out)}/settings\n'
        log = os.path.join(cls.out, "log")
        with open(log, "wb") as f:
            status = subprocess.run(["bash", "-c", script], cwd=cls.work, stdin=subprocess.DEVNULL,
                                    stdout=f, stderr=subprocess.STDOUT).returncode
        if status != 0:
            tail = "\n".join(read_lines(log)[-40:])
            shutil.rmtree(cls.out)
            raise AssertionError(f"the walk-through stopped (exit status {status}):\n{tail}")
        cls.values = {}
        for name, folder in KEY_FOLDERS.items():
            key = public_key_hex(os.path.join(cls.work, folder, "signer.pub.pem"))
            cls.values["KEY_" + name] = key
            cls.values["ID_" + name] = key[:8]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def expand(self, text):
        """text with $NAME and ${NAME} replaced by this test's values."""
        def value(match):
            name = match.group(1) or match.group(2)
            self.assertIn(name, self.values, f"the page states ${name}, which this test "
                                             "does not compute")
            return self.values[name]
        return re.sub(r"\$\{(\w+)\}|\$(\w+)", value, text)

    def answer(self, index):
        base = os.path.join(self.out, str(index))
        with open(base + ".status") as f:
            status = int(f.read())
        errors = [line for line in read_lines(base + ".err") if not WINE_NOISE.match(line)]
        return status, read_lines(base + ".out"), errors

    def test_every_stated_answer(self):
        for index, check in enumerate(self.checks):
            with self.subTest(check.command):
                status, out, err = self.answer(index)
                if check.refused is not None:
                    self.assertEqual((status, out), (2, []), err)
                    self.assertTrue(err, "refused without a reason")
                    self.assertTrue(err[-1].endswith(self.expand(check.refused)), err[-1])
                else:
                    expected = [self.expand(line) for line in check.prints]
                    stated = 0 if check.status is None else check.status
                    self.assertEqual((status, out, err), (stated, expected, []))

    def test_the_keys_are_three(self):
        ids = [self.values["ID_" + name] for name in KEY_FOLDERS]
        self.assertEqual(len(set(ids)), len(ids), ids)

    def test_the_settings_name_this_build(self):
        run, crate = read_lines(os.path.join(self.out, "settings"))
        if ARGS.runner:
            self.assertTrue(os.path.samefile(run, ARGS.runner), (run, ARGS.runner))
        else:
            self.assertEqual(run, "")
        self.assertTrue(os.path.samefile(crate, ARGS.crate), (crate, ARGS.crate))

    def test_the_list_withdraws_the_refunded_token(self):
        with open(os.path.join(self.work, "token-refunded.txt"), "rb") as f:
            digest = hashlib.blake2b(f.read(), digest_size=32).hexdigest()
        with open(os.path.join(self.work, "list-2.txt"), "rb") as f:
            self.assertEqual(f.read(), b"quorvel-withdrawals 1\nsequence 2\n"
                                       + digest.encode() + b"\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--platform", required=True, choices=("native", "win32", "win64"))
    parser.add_argument("--crate", required=True)
    parser.add_argument("--runner", default="")
    ARGS = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)
