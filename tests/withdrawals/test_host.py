#!/usr/bin/env python3
"""examples/withdrawals.c, the host that checks a withdrawal list through
the library.

    python3 -m tests.withdrawals.test_host [RUNNER] WITHDRAWALS

Against a build with the test key. The lists are written here by hand, as
docs/withdrawals.md gives the format, and signed by OpenSSL with RFC 8032
TEST 1's private key (TEST 2's for another signer); the tokens' digests are
Python's hashlib.blake2b. The program runs in a folder of each case's own,
given names relative to it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.tools_and_samples.run_program import run
from tests.withdrawals.lists import (MAX_ENTRIES, OTHER_KEY_DER, TEST_KEY_DER, digest,
                                     filler_digests, list_text, pem, sign)

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
COMMAND = []

VALID, INVALID, USAGE, WITHDRAWN, REFUSED = 0, 1, 2, 3, 4

with open(os.path.join(ROOT, "examples", "sample-token.txt"), encoding="utf-8") as f:
    TOKEN = f.read()
with open(os.path.join(ROOT, "examples", "sample-token.sig.hex"), encoding="ascii") as f:
    TOKEN_SIG = f.read().strip()
TOKEN_DIGEST = digest(TOKEN.encode())
# Beyond ASCII: on Windows the digest is of the argument's UTF-8 form.
OTHER_TOKEN = "user=ālice;role=reader;note=日本;expires=2027-01-01"
OTHER_TOKEN_SIG = sign(OTHER_TOKEN.encode())
OTHER_DIGEST = digest(OTHER_TOKEN.encode())

FILLERS = filler_digests(1000)


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def put_list(folder, text, signature=None):
    """The list and its signature file as the signer's tool writes them."""
    write(folder, "list", text)
    write(folder, "list.sig.hex", (sign(text) if signature is None else signature).encode() + b"\n")


def check(folder, token=TOKEN, token_sig=TOKEN_SIG, state="state"):
    return run(COMMAND + ["list", "list.sig.hex", state, token, token_sig], cwd=folder)


class Host(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="withdrawals-")
        self.addCleanup(shutil.rmtree, self.folder)

    def assert_answer(self, result, status, last_line):
        actual_status, out, err = result
        self.assertEqual((actual_status, out[-1:]), (status, [last_line]), (out, err))
        if status == REFUSED:
            self.assertEqual(len(err), 1)
            self.assertTrue(err[0].startswith("withdrawals: list refused: "), err)
        else:
            self.assertEqual(err, [])

    def test_answers(self):
        cases = [
            # name, digests, token, its signature, status, last line
            ("empty list", [], TOKEN, TOKEN_SIG, VALID, "token: valid"),
            ("others withdrawn", FILLERS, TOKEN, TOKEN_SIG, VALID, "token: valid"),
            ("the one withdrawn", [TOKEN_DIGEST], TOKEN, TOKEN_SIG, WITHDRAWN, "token: withdrawn"),
            ("withdrawn, first of many", [TOKEN_DIGEST] + [d for d in FILLERS if d > TOKEN_DIGEST],
             TOKEN, TOKEN_SIG, WITHDRAWN, "token: withdrawn"),
            ("withdrawn, last of many", [d for d in FILLERS if d < TOKEN_DIGEST] + [TOKEN_DIGEST],
             TOKEN, TOKEN_SIG, WITHDRAWN, "token: withdrawn"),
            ("withdrawn, among many", sorted(FILLERS + [TOKEN_DIGEST, OTHER_DIGEST]),
             TOKEN, TOKEN_SIG, WITHDRAWN, "token: withdrawn"),
            ("another token withdrawn", [OTHER_DIGEST], TOKEN, TOKEN_SIG, VALID, "token: valid"),
            ("token beyond ASCII withdrawn", sorted(FILLERS + [OTHER_DIGEST]),
             OTHER_TOKEN, OTHER_TOKEN_SIG, WITHDRAWN, "token: withdrawn"),
            ("at the limit, withdrawn",
             sorted(filler_digests(MAX_ENTRIES - 1) + [TOKEN_DIGEST]),
             TOKEN, TOKEN_SIG, WITHDRAWN, "token: withdrawn"),
            # The list is not even read.
            ("token signature not valid", [], TOKEN.replace("alice", "alicf"), TOKEN_SIG,
             INVALID, "token: INVALID"),
        ]
        for name, digests, token, token_sig, status, last_line in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.folder)
                put_list(folder, list_text(9, digests))
                self.assert_answer(check(folder, token, token_sig), status, last_line)
                expected_state = b"9\n" if status in (VALID, WITHDRAWN) else None
                state = read(folder, "state") if os.path.exists(os.path.join(folder, "state")) else None
                self.assertEqual(state, expected_state)
                self.assertEqual(sorted(os.listdir(folder)),
                                 ["list", "list.sig.hex"] + (["state"] if state else []))

    def test_sequence(self):
        steps = [
            # sequence, status, state after
            (5, VALID, b"5\n"),
            (4, REFUSED, b"5\n"),
            (5, VALID, b"5\n"),
            (1, REFUSED, b"5\n"),
            (6, VALID, b"6\n"),
            (999999999999999999, VALID, b"999999999999999999\n"),
            (6, REFUSED, b"999999999999999999\n"),
        ]
        for sequence, status, state in steps:
            with self.subTest(sequence=sequence):
                put_list(self.folder, list_text(sequence, []))
                self.assert_answer(check(self.folder), status,
                                   "token: valid" if status == VALID else "list: refused")
                self.assertEqual(read(self.folder, "state"), state)
        # The number lost: an older list is accepted again (docs/withdrawals.md).
        os.remove(os.path.join(self.folder, "state"))
        put_list(self.folder, list_text(2, []))
        self.assert_answer(check(self.folder), VALID, "token: valid")
        self.assertEqual(read(self.folder, "state"), b"2\n")

    def test_refused_lists(self):
        digests = FILLERS[:3]
        good = list_text(7, digests)
        header = b"quorvel-withdrawals 1\n"
        cases = [
            # name, list bytes, signature (None: the test key's of the bytes)
            ("CR LF line ends", good.replace(b"\n", b"\r\n"), None),
            ("CR before the last line end", good[:-1] + b"\r\n", None),
            ("unsorted", list_text(7, [digests[1], digests[0], digests[2]]), None),
            ("duplicate", list_text(7, [digests[0], digests[0], digests[1]]), None),
            ("uppercase hex", list_text(7, [digests[0].upper()] + digests[1:]), None),
            ("a digest one digit short", list_text(7, [digests[0][:63]] + digests[1:]), None),
            ("a digest one digit long", list_text(7, [digests[0] + "0"] + digests[1:]), None),
            ("a space after a digest", list_text(7, [digests[0] + " "] + digests[1:]), None),
            ("leading zero", header + b"sequence 07\n", None),
            ("sequence 0", header + b"sequence 0\n", None),
            ("sequence of 19 digits", header + b"sequence 1000000000000000000\n", None),
            ("sequence with a sign", header + b"sequence +7\n", None),
            ("no sequence", header, None),
            ("missing final line end", good[:-1], None),
            ("blank line at the end", good + b"\n", None),
            ("blank line after the sequence", good.replace(b"7\n", b"7\n\n", 1), None),
            ("extra line", good + b"note\n", None),
            ("header of version 2", good.replace(b"withdrawals 1", b"withdrawals 2"), None),
            ("byte-order mark", b"\xef\xbb\xbf" + good, None),
            ("empty file", b"", None),
            ("over the limit", list_text(7, filler_digests(MAX_ENTRIES + 1)), None),
            # The library checks the bytes before the first NUL.
            ("NUL after a signed list", good + b"\0" + digests[0].encode() + b"\n", sign(good)),
            ("signed by another key", good, sign(good, OTHER_KEY_DER)),
            ("signature of another list", good, sign(list_text(8, digests))),
            ("signature file not hex", good, "z" * 128),
            ("signature file short", good, sign(good)[:126]),
            ("signature file with more after it", good, sign(good) + "\n" + sign(good)),
            ("sequence below the last accepted", list_text(2, digests), None),
        ]
        for name, text, signature in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.folder)
                write(folder, "state", b"3\n")
                put_list(folder, text, signature)
                self.assert_answer(check(folder), REFUSED, "list: refused")
                self.assertEqual(read(folder, "state"), b"3\n")
                self.assertEqual(sorted(os.listdir(folder)), ["list", "list.sig.hex", "state"])

    def test_files(self):
        cases = [
            # name, what the folder holds besides a good list, state argument, status,
            # state after
            ("no state yet", {}, "state", VALID, b"7\n"),
            ("state not a number", {"state": b"x\n"}, "state", REFUSED, b"x\n"),
            ("state with a leading zero", {"state": b"03\n"}, "state", REFUSED, b"03\n"),
            ("state without its line end", {"state": b"3"}, "state", REFUSED, b"3"),
            ("state empty", {"state": b""}, "state", REFUSED, b""),
            ("state in a missing folder", {}, os.path.join("nowhere", "state"), REFUSED, None),
            ("no list", {"list": None}, "state", REFUSED, None),
            ("no signature file", {"list.sig.hex": None}, "state", REFUSED, None),
        ]
        for name, files, state, status, state_after in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.folder)
                put_list(folder, list_text(7, FILLERS[:3]))
                for file_name, data in files.items():
                    if data is None:
                        os.remove(os.path.join(folder, file_name))
                    else:
                        write(folder, file_name, data)
                self.assert_answer(check(folder, state=state), status,
                                   "token: valid" if status == VALID else "list: refused")
                path = os.path.join(folder, state)
                self.assertEqual(read(folder, state) if os.path.exists(path) else None, state_after)
                self.assertNotIn("state.new", os.listdir(folder))

    def test_usage(self):
        for arguments in ([], ["list", "list.sig.hex", "state", TOKEN]):
            with self.subTest(arguments=len(arguments)):
                status, _, err = run(COMMAND + arguments, cwd=self.folder)
                self.assertEqual(status, USAGE)
                self.assertTrue(err[0].startswith("usage: withdrawals"), err)

    def test_list_of_the_signers_tool(self):
        key = os.path.join(self.folder, "signer.pem")
        with open(key, "w") as f:
            f.write(pem(TEST_KEY_DER))
        write(self.folder, "token", TOKEN.encode())
        tool = [sys.executable, os.path.join(ROOT, "tools", "withdrawal-list.py")]
        for command in (["new", "--key", key, "--out", "list"],
                        ["add", "--key", key, "--list", "list", "--token", "token", "--out", "list"]):
            subprocess.run(tool + command, cwd=self.folder, check=True, stdout=subprocess.DEVNULL)
        self.assert_answer(check(self.folder), WITHDRAWN, "token: withdrawn")
        self.assertEqual(read(self.folder, "state"), b"2\n")


if __name__ == "__main__":
    COMMAND = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
