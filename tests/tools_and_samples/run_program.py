"""Runs a program as the tests of quorvel-cli and the samples need it."""

import re
import subprocess
import tempfile

# What Wine's own processes write to the standard error they inherit: when a
# program is the first in a while, Wine starts its services again, and with
# no display one of them (explorer) may crash and say so in our stream. The
# program under test is judged by its exit status and output, which such a
# line does not change; its own messages never start like these.
WINE_NOISE = re.compile(r"^(wine: |[0-9a-f]{4}:(err|fixme|warn|trace):)")


def run(command, stdin=b"", cwd=None):
    """Exit status, and standard output and error as lists of lines.

    Output goes through files, not pipes: the first Wine program starts a
    wineserver that inherits its descriptors and stays a few seconds, and
    reading a pipe to its end would wait for it."""
    with tempfile.TemporaryFile() as stdin_file, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err:
        stdin_file.write(stdin)
        stdin_file.seek(0)
        status = subprocess.run(command, stdin=stdin_file, stdout=out, stderr=err,
                                cwd=cwd, timeout=120).returncode
        out.seek(0)
        err.seek(0)
        errors = err.read().decode(errors="replace").splitlines()
        return (status, out.read().decode().splitlines(),
                [line for line in errors if not WINE_NOISE.match(line)])
