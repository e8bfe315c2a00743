#!/usr/bin/env python3
"""Starts many short Windows programs under Wine and counts the starts that
fail, most of all those that lose their wineserver.

    python3 tools/dev/wine_stress.py [--starts N] [--load] [--hold] [--runner CMD] TREE...

Each TREE is a Windows build tree; its quorvel-cli.exe (an ARM64 tree's
export driver, asked for the key) is run again and again in the tree's own
prefix through the tree's runner (wine-run), one worker a tree, the trees
side by side. A start that has not ended after two minutes is counted as
hung: what then runs in the prefix is printed and ended, and the run goes on. A wineserver exits a few seconds
after its last program ends; a program that connects to it just then dies
with "wine client error:0: recvmsg: Connection reset by peer". So the gaps
between one program's end and the next start are drawn around the moments a
prefix winds down: at once (as a test starts its programs one after the
other, while Wine's service processes begin to end), when those processes
have ended, and when the server itself exits; the last two are measured in
each tree first. --load keeps
every core busy meanwhile, as a parallel build would. --hold keeps each
tree's wineserver up for the whole run (wine-run --up), as a test run does.

--runner gives another command to start a program with, `{tree}` standing
for the tree, to count what a different way of running programs meets.
The exit status is 1 when any start failed.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import random
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time

CLIENT_ERROR = re.compile(rb"wine client error")
KEY = re.compile(rb"^[0-9a-f]{64}\s*$")


def prefix_processes(prefix):
    """Pids of the processes running with WINEPREFIX=prefix."""
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return [pid for pid in found if pid != os.getpid()]


def describe_process(pid):
    """pid, parent, what it waits in and its command line."""
    def read(name):
        try:
            with open("/proc/%d/%s" % (pid, name), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""
    parent = re.search(r"^PPid:\s*(\d+)", read("status"), re.M)
    command = read("cmdline").replace("\0", " ").strip()
    return "%d (parent %s, in %s) %s" % (pid, parent.group(1) if parent else "?",
                                        read("wchan") or "?", command[-160:])


class Tree:
    def __init__(self, folder, runner):
        self.folder = os.path.abspath(folder)
        self.prefix = os.path.join(self.folder, "wineprefix")
        self.command = [part.replace("{tree}", self.folder) for part in shlex.split(runner)]
        cli = os.path.join(self.folder, "quorvel-cli.exe")
        if os.path.exists(cli):
            self.program, self.input = [cli, "pubkey"], b""
        else:
            # Wine for ARM64 under QEMU names a program started by its Linux
            # path \\?\unix\..., from which it cannot load the DLL beside it.
            driver = os.path.join(self.folder, "dll_hosts", "export_driver.exe")
            self.program, self.input = ["Z:" + driver], b"key\n"

    def start(self):
        """(ok, client_error, hung, seconds) of one run."""
        # Files, not pipes: a wineserver that the program starts inherits
        # them, and reading a pipe to its end would wait for the server.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile() as given:
            given.write(self.input)
            given.seek(0)
            began = time.monotonic()
            try:
                status = subprocess.run(self.command + self.program, stdin=given, stdout=out,
                                        stderr=err, timeout=120).returncode
            except subprocess.TimeoutExpired:
                self.end_hung_start()
                return False, False, True, time.monotonic() - began
            seconds = time.monotonic() - began
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        lost = bool(CLIENT_ERROR.search(stderr))
        ok = status == 0 and KEY.match(stdout) is not None and not lost
        if not ok:
            sys.stderr.write("%s: exit %d: %s\n" % (self.folder, status,
                             (stdout + stderr).decode(errors="replace").strip()))
        return ok, lost, False, seconds

    def end_hung_start(self):
        """Says what runs in the prefix of a start that hung, and ends it all
        (the runner, which the timeout killed, cannot)."""
        sys.stderr.write("%s: a start hung; in its prefix:\n" % self.folder)
        running = prefix_processes(self.prefix)
        for pid in running:
            sys.stderr.write("  %s\n" % describe_process(pid))
        for pid in running:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        while prefix_processes(self.prefix):
            time.sleep(0.1)

    def wind_down(self):
        """Seconds from a program's end until fewer processes run in the
        prefix (Wine's services ending) and until none does (the server)."""
        self.start()
        ended = time.monotonic()
        first = None
        while True:
            running = prefix_processes(self.prefix)
            now = time.monotonic() - ended
            if not running or now > 30:
                return (first or now), now
            if first is None and len(running) <= 1:
                first = now
            time.sleep(0.02)


def stress(tree, starts, seed, held, stopping):
    """(starts, failures, client errors, hangs) of one tree's worker, which
    ends early when stopping is set."""
    rng = random.Random(seed)
    # A held server and its services never wind down.
    services, server = (0.0, 0.0) if held else tree.wind_down()
    print("%s: services end after %.2f s, the server after %.2f s" % (tree.folder, services, server),
          flush=True)
    failures = lost = hung = 0
    n = 0
    while n < starts and not stopping.is_set():
        n += 1
        moment = rng.choice([0.0, services, server])
        time.sleep(max(0.0, moment + rng.uniform(-0.3, 0.3)))
        ok, client_error, hang, _ = tree.start()
        failures += not ok
        lost += client_error
        hung += hang
        if n % 100 == 0:
            print("%s: %d starts, %d failed, %d with a Wine client error, %d hung"
                  % (tree.folder, n, failures, lost, hung), flush=True)
    return n, failures, lost, hung


def busy(stop):
    while not stop.is_set():
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trees", nargs="+", metavar="TREE")
    parser.add_argument("--starts", type=int, default=2000, help="program starts in all")
    parser.add_argument("--load", action="store_true", help="keep every core busy")
    parser.add_argument("--runner", default="{tree}/wine-run",
                        help="command that runs a Windows program (default: %(default)s)")
    parser.add_argument("--hold", action="store_true",
                        help="keep each tree's wineserver up meanwhile, as CTest does")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    trees = [Tree(folder, args.runner) for folder in args.trees]
    share = [args.starts // len(trees) + (i < args.starts % len(trees)) for i in range(len(trees))]
    stop = multiprocessing.Event()
    burners = [multiprocessing.Process(target=busy, args=(stop,), daemon=True)
               for _ in range(os.cpu_count() if args.load else 0)]
    for burner in burners:
        burner.start()
    held = [tree.folder for tree in trees if args.hold]
    for folder in held:
        subprocess.run([os.path.join(folder, "wine-run"), "--up"], check=True)
    began = time.monotonic()
    try:
        stopping = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(len(trees)) as pool:
            workers = [pool.submit(stress, tree, n, args.seed + i, args.hold, stopping)
                       for i, (tree, n) in enumerate(zip(trees, share))]
            try:
                concurrent.futures.wait(workers)
            except KeyboardInterrupt:
                # Counted up to here: each worker ends after its current start.
                stopping.set()
            results = [worker.result() for worker in workers]
    finally:
        for folder in held:
            subprocess.run([os.path.join(folder, "wine-run"), "--down"], check=True)
        stop.set()
        for burner in burners:
            burner.join()
    starts = sum(r[0] for r in results)
    failures = sum(r[1] for r in results)
    lost = sum(r[2] for r in results)
    hung = sum(r[3] for r in results)
    print("%d starts in %d prefixes%s%s%s, %.0f s: %d failed, %d of them with a Wine client "
          "error, %d hung"
          % (starts, len(trees), " under load" if args.load else "",
             ", servers held" if args.hold else "", " (interrupted)" if stopping.is_set() else "",
             time.monotonic() - began, failures, lost, hung))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
