#!/usr/bin/env python3
"""Runs stack_usage in each build and writes the figures as one table.

    python3 tools/dev/write_stack_usage.py OUTPUT.md   (from the top)

`make stack-usage` runs it: build/native/stack_usage natively, the
stack_usage.exe of build/win32 and build/win64 under Wine, through each
build's runner (wine-run), and the ARM64 DLL's (build/clang-cl-arm64) under
its runner too, Debian's Wine for ARM64 under QEMU.
The table is written only when all four ran,
so a failed measurement never leaves half a table behind.
"""

import datetime
import glob
import os
import re
import subprocess
import sys

# (column heading, build directory, command run there)
BUILDS = [
    ("x86-64, libquorvel.so", "build/native", "./stack_usage"),
    ("i686, quorvel.dll", "build/win32", "./wine-run stack_usage.exe"),
    ("x64, quorvel.dll", "build/win64", "./wine-run stack_usage.exe"),
    ("ARM64, quorvel.dll", "build/clang-cl-arm64", "./wine-run dll_hosts/stack_usage.exe"),
]
FUNCTIONS = ["Qv_VerifyTokenHex", "Qv_VerifyTokenStr", "Qv_Blake2b_32", "Qv_GetPublicKey32"]
FIGURE = re.compile(r"^\s+(Qv_\w+)\s+(\d+)\s+\(deepest: (.*)\)\s*$")


def measure(directory, command):
    """{function: bytes} as the build's stack_usage prints them."""
    out = subprocess.run(["bash", "-c", command], cwd=directory,
                         capture_output=True, text=True)
    sys.stdout.write(out.stdout)
    if out.returncode != 0:
        sys.exit("%s in %s failed (%d):\n%s" % (command, directory, out.returncode,
                                                 out.stdout + out.stderr))
    figures = {}
    for line in out.stdout.splitlines():
        match = FIGURE.match(line)
        if match:
            figures[match.group(1)] = int(match.group(2))
    if sorted(figures) != sorted(FUNCTIONS):
        sys.exit("%s in %s printed no figure for each function" % (command, directory))
    return figures


def cache_value(directory, name):
    with open(directory + "/CMakeCache.txt") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def compiler(directory):
    """The build's C++ compiler and its version, as CMake found them."""
    found = glob.glob(directory + "/CMakeFiles/*/CMakeCXXCompiler.cmake")
    settings = {}
    if found:
        with open(found[0]) as description:
            for match in re.finditer(r'^set\((CMAKE_CXX_COMPILER\w*) "(.*)"\)$',
                                     description.read(), re.M):
                settings[match.group(1)] = match.group(2)
    return "%s (%s %s)" % (os.path.basename(settings.get("CMAKE_CXX_COMPILER", "?")),
                           settings.get("CMAKE_CXX_COMPILER_ID", "?"),
                           settings.get("CMAKE_CXX_COMPILER_VERSION", "?"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    columns = [(heading, measure(directory, command), directory)
               for heading, directory, command in BUILDS]
    lines = [
        "# Stack use of each function",
        "",
        "Written by `make stack-usage` (`tools/dev/write_stack_usage.py`, which",
        "runs `tests/hosts/stack_usage.cpp` in each build) on %s; do not edit."
        % datetime.date.today().isoformat(),
        "",
        "Bytes below the caller's stack pointer, return address included, the",
        "deepest over every call of the host list (`tests/common/calls.cpp`).",
        "ARM64 keeps the return address in a register.",
        "",
        "| Function | " + " | ".join(heading for heading, _, _ in columns) + " |",
        "|---|" + "---:|" * len(columns),
    ]
    for function in FUNCTIONS:
        lines.append("| `%s` | " % function
                     + " | ".join("%d bytes" % figures[function] for _, figures, _ in columns)
                     + " |")
    lines += ["", "Builds:", ""]
    for heading, _, directory in columns:
        lines.append("- %s: `%s`, %s build, %s" % (heading, directory,
                                                   cache_value(directory, "CMAKE_BUILD_TYPE"),
                                                   compiler(directory)))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")
    print("wrote " + sys.argv[1])


if __name__ == "__main__":
    main()
