#!/usr/bin/env python3
"""The library against the reference, case by case.

    python3 -m tests.differential.run_differential   (from the top)
        [--internal-driver PATH] [--export-driver PATH]
        [--runner CMD] [--random N] [--seed S] [--jobs J] [--figures FILE]

Puts the named classes of classes.py (or, with --random, N random cases)
through the library's check with the key as a parameter (internal_driver)
and through the built exports with the test key (export_driver, run under
--runner, e.g. wine, when given), and the same inputs through the reference.
Also checks the digest export against Python's hashlib. Prints each class
with its counts, then every disagreement (the first 50), and fails if there
is one. With --figures, a run in which every answer agrees also writes the
counts as a Markdown table to FILE (docs/correctness-figures.md, by
`make correctness-figures`).
"""

import argparse
import datetime
import hashlib
import multiprocessing
import os
import random
import shlex
import subprocess
import sys
import time
from collections import OrderedDict

from tests.differential import classes, random_cases
from tests.differential.craft import ref, TEST_KEY

DIGEST_LENGTHS = (0, 1, 63, 64, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 65536)


def hex_or_dash(data):
    return data.hex() if data else "-"


def routes_of(case, routes):
    """The routes, of those the drivers offer, that the case takes."""
    taken = []
    if "check" in routes and case.message is not None:
        taken.append("check")
    if "token" in routes and case.token is not None:
        taken.append("token")
    return taken


def reference_answers(case, routes):
    """The reference's verdict for each route the case takes."""
    answers = {}
    for route in routes_of(case, routes):
        if route == "check":
            answers[route] = ref.verify(case.key, case.message, case.signature)
        else:
            message = case.token.split(b"\0", 1)[0]
            answers[route] = ref.verify(TEST_KEY, message, case.signature)
    return answers


def with_answers(job):
    make_case, argument, routes = job
    case = make_case(*argument)
    return case, reference_answers(case, routes)


def class_case(case):
    return case


class Driver:
    def __init__(self, command):
        self.command = command

    def ask(self, lines):
        if not lines:
            return []
        out = subprocess.run(self.command, input="\n".join(lines) + "\n",
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit("%s failed (%d): %s" % (" ".join(self.command), out.returncode,
                                             out.stderr.strip()))
        answers = out.stdout.split()
        if len(answers) != len(lines):
            sys.exit("%s gave %d answers to %d requests"
                     % (self.command[-1], len(answers), len(lines)))
        return answers


def requests(n, case, routes):
    """(route, driver line) for each library call the case makes."""
    out = []
    sig = case.signature.hex()
    if "check" in routes:
        out.append(("check", "check %s %s %s" % (case.key.hex(), sig,
                                                 hex_or_dash(case.message))))
    if "token" in routes:
        token = hex_or_dash(case.token)
        out.append(("str", "str %s %s" % (sig, token)))
        # The text as hex of its bytes; every other case in upper case.
        text = sig.upper() if n % 2 else sig
        out.append(("hex", "hex %s %s" % (text.encode().hex(), token)))
    return out


def ask_library(cases_with_answers, internal, export):
    """The library's answers, by (case index, route)."""
    calls = {"check": [], "export": []}   # (case index, route, line)
    for n, (case, answers) in enumerate(cases_with_answers):
        for route, line in requests(n, case, answers):
            calls["check" if route == "check" else "export"].append((n, route, line))
    got = {}
    for name, driver in (("check", internal), ("export", export)):
        if driver:
            answers = driver.ask([line for _, _, line in calls[name]])
            for (n, route, _), answer in zip(calls[name], answers):
                got[(n, route)] = answer
    return got


def compare(cases_with_answers, got):
    """Counts by class, and every disagreement."""
    table = OrderedDict()
    failures = []
    for n, (case, answers) in enumerate(cases_with_answers):
        if not answers:
            continue    # no route to this case: another key, and no check driver
        row = table.setdefault(case.cls, [0, 0, 0, 0])
        row[0] += 1
        verdict = answers.get("token", answers.get("check"))
        row[1 if verdict else 2] += 1
        if case.expect is not None and any(v != case.expect for v in answers.values()):
            failures.append("%s / %s: built to be %s, the reference says %s"
                            % (case.cls, case.label, case.expect, answers))
        for route in ("check", "str", "hex"):
            key = (n, route)
            if key not in got:
                continue
            row[3] += 1
            expected = "1" if answers["check" if route == "check" else "token"] else "0"
            if got[key] != expected:
                failures.append("%s / %s: %s says %s, the reference %s"
                                % (case.cls, case.label, route, got[key], expected))
    return table, failures


def print_table(table, title):
    width = max(len(c) for c in table) + 2
    print(title)
    print("%-*s %7s %9s %9s %7s" % (width, "class", "cases", "accepted", "rejected", "calls"))
    totals = [0, 0, 0, 0]
    for cls, row in table.items():
        print("%-*s %7d %9d %9d %7d" % (width, cls, *row))
        totals = [a + b for a, b in zip(totals, row)]
    print("%-*s %7d %9d %9d %7d" % (width, "total", *totals))


def write_figures(path, table, title, names):
    rows = list(table.items())
    totals = [sum(row[i] for _, row in rows) for i in range(4)]
    lines = [
        "# Differential run: counts",
        "",
        "Written by `make correctness-figures` (`run_differential.py --figures`) on %s;"
        % datetime.date.today().isoformat(),
        "do not edit. %s through %s; every answer agreed with the reference."
        % (title[0].upper() + title[1:], " and ".join(names)),
        "Calls are library calls across the routes a case takes (CheckSignature;",
        "`Qv_VerifyTokenStr` and `Qv_VerifyTokenHex` for a case under the test key).",
        "",
        "| Class | Cases | Accepted | Rejected | Calls |",
        "|---|---:|---:|---:|---:|",
    ]
    lines += ["| %s | %d | %d | %d | %d |" % (cls, *row) for cls, row in rows]
    lines.append("| **total** | **%d** | **%d** | **%d** | **%d** |" % tuple(totals))
    if "the exports" in names:
        lines += ["", "BLAKE2b-256 of the exports against `hashlib`: %d lengths (%s)."
                  % (len(DIGEST_LENGTHS), ", ".join(str(n) for n in DIGEST_LENGTHS))]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    print("wrote " + path)


def check_exports_basics(export):
    """The export driver's key and digests: the test key, and hashlib."""
    failures = []
    key = export.ask(["key"])[0]
    if key != TEST_KEY.hex():
        sys.exit("the library's built-in key is %s, not the test key; these tests "
                 "need a build with the default key" % key)
    rng = random.Random("digest lengths")
    data = [rng.randbytes(n) for n in DIGEST_LENGTHS]
    answers = export.ask(["digest %s" % hex_or_dash(d) for d in data])
    for d, answer in zip(data, answers):
        if answer != hashlib.blake2b(d, digest_size=32).hexdigest():
            failures.append("digest of %d bytes: library %s" % (len(d), answer))
    print("BLAKE2b-256 against hashlib: %d lengths (%s)"
          % (len(data), ", ".join(str(n) for n in DIGEST_LENGTHS)))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--internal-driver")
    parser.add_argument("--export-driver")
    parser.add_argument("--runner", default="", help="command to run the export driver with")
    parser.add_argument("--random", type=int, default=0, metavar="N")
    parser.add_argument("--seed", default="quorvel")
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--figures", metavar="FILE",
                        help="write the counts as Markdown when every answer agrees")
    args = parser.parse_args()
    internal = Driver([args.internal_driver]) if args.internal_driver else None
    export = (Driver(shlex.split(args.runner) + [args.export_driver])
              if args.export_driver else None)
    if not internal and not export:
        parser.error("give at least one driver")

    started = time.time()
    failures = check_exports_basics(export) if export else []
    routes = [r for r, driver in (("check", internal), ("token", export)) if driver]
    if args.random:
        title = "%d random cases, seed %r" % (args.random, args.seed)
        jobs = ((random_cases.random_case, (args.seed, n), routes) for n in range(args.random))
    else:
        title = "named classes"
        jobs = ((class_case, (case,), routes) for case in classes.all_cases())
    with multiprocessing.Pool(args.jobs) as pool:
        cases_with_answers = list(pool.imap(with_answers, jobs, chunksize=50))
    table, more = compare(cases_with_answers,
                          ask_library(cases_with_answers, internal, export))
    failures += more
    print_table(table, title)
    names = [name for name, d in (("CheckSignature", internal), ("the exports", export)) if d]
    print("through %s, in %.0f s" % (" and ".join(names), time.time() - started))
    if failures:
        print("\n%d disagreement(s):" % len(failures))
        for f in failures[:50]:
            print("  " + f)
        return 1
    print("every answer agrees with the reference")
    if args.figures:
        write_figures(args.figures, table, title, names)
    return 0


if __name__ == "__main__":
    sys.exit(main())
