#!/usr/bin/env python3
"""Public Ed25519 test suites through CheckSignature, each vector with its
own key, against the suite's verdict and the reference's.

    python3 -m tests.differential.public_vectors --internal-driver PATH

  RFC 8032 section 7.1   every vector valid under its own key, and invalid
                         under the next vector's key.
  Wycheproof             ed25519_test.json. Where our rule's verdict differs
                         from Wycheproof's, WYCHEPROOF_DIFFERENCES names the
                         rule that decides it, and every difference found must
                         be listed there (and in docs/correctness.md).
  CCTV                   ed25519vectors.json; the flags give the verdict
                         under our rule (tests/reference/vectors.py).
"""

import argparse
import sys

from tests.differential.craft import ref
from tests.differential.run_differential import Driver
from tests.reference import vectors as suites

HEX_TEXT_RULE = ("Qv_VerifyTokenHex reads the first 128 hex digits and never "
                 "what follows; they hold a valid signature")

# tcId -> the rule behind our other verdict. Wycheproof's signatures that are
# not 64 bytes cannot reach Qv_VerifyTokenStr at all (it takes 64 bytes, no
# length); given to Qv_VerifyTokenHex as text, a shorter one lacks digits and
# is refused, a longer one is decided by its first 64 bytes.
WYCHEPROOF_DIFFERENCES = {
    33: HEX_TEXT_RULE + " (66-byte signature)",
    34: HEX_TEXT_RULE + " (the public key appended)",
    37: HEX_TEXT_RULE + " (a 0 byte appended)",
}


# Each suite as cases: (id, key, message, signature, the suite's verdict).

def rfc8032_cases():
    rfc = suites.rfc8032_vectors()
    for n, v in enumerate(rfc):
        yield (v["name"], v["public_key"], v["message"], v["signature"], True)
        other = rfc[(n + 1) % len(rfc)]
        yield (v["name"] + " under " + other["name"] + "'s key", other["public_key"],
               v["message"], v["signature"], False)


def wycheproof_cases():
    suite = suites.load_json("wycheproof", "ed25519_test.json")
    for group in suite["testGroups"]:
        key = bytes.fromhex(group["publicKey"]["pk"])
        for t in group["tests"]:
            yield (t["tcId"], key, bytes.fromhex(t["msg"]), bytes.fromhex(t["sig"]),
                   t["result"] == "valid")


def cctv_cases():
    for v in suites.cctv_vectors():
        yield v["number"], v["key"], v["message"], v["signature"], v["expected"]


def library_answers(driver, vectors):
    """CheckSignature on each vector's signature as the 64 bytes a host can
    pass: the signature itself, or for a longer one its first 64 bytes
    (what the hex entry decodes); None for a shorter one."""
    lines, index = [], []
    for n, (_, key, message, signature, _) in enumerate(vectors):
        if len(signature) >= 64:
            index.append(n)
            lines.append("check %s %s %s" % (key.hex(), signature[:64].hex(),
                                             message.hex() or "-"))
    answers = [None] * len(vectors)
    for n, answer in zip(index, driver.ask(lines)):
        answers[n] = answer == "1"
    return answers


def run_suite(name, vectors, driver, differences=None):
    vectors = list(vectors)
    answers = library_answers(driver, vectors)
    failures, found, notes = [], {}, []
    counts = {"vectors": len(vectors), "valid": 0, "invalid": 0, "differ": 0}
    for (vid, key, message, signature, suite_says), library in zip(vectors, answers):
        counts["valid" if suite_says else "invalid"] += 1
        if library is None:
            ours = False    # as text: fewer than 128 digits, refused
        else:
            reference = ref.verify(key, message, signature[:64])
            if library != reference:
                failures.append("%s %s: library %s, reference %s"
                                % (name, vid, library, reference))
            ours = library  # a longer one as text: its first 128 digits decide
        if ours != suite_says:
            counts["differ"] += 1
            found[vid] = ours
            if differences is None or vid not in differences:
                failures.append("%s %s: we say %s, the suite %s, and no rule is listed"
                                % (name, vid, ours, suite_says))
            else:
                notes.append("  tcId %s: we say %s, the suite %s: %s"
                             % (vid, ours, suite_says, differences[vid]))
    for vid in sorted(set(differences or ()) - set(found)):
        failures.append("%s %s is listed as a difference but agrees" % (name, vid))
    print("%-12s %4d vectors (%d valid, %d invalid by the suite), %d verdict(s) differ"
          % (name, counts["vectors"], counts["valid"], counts["invalid"], counts["differ"]))
    for note in notes:
        print(note)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--internal-driver", required=True)
    args = parser.parse_args()
    driver = Driver([args.internal_driver])
    failures = run_suite("RFC 8032", rfc8032_cases(), driver, {})
    failures += run_suite("Wycheproof", wycheproof_cases(), driver, WYCHEPROOF_DIFFERENCES)
    # CCTV's verdicts: from its flags under our rule.
    failures += run_suite("CCTV", cctv_cases(), driver, {})
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
