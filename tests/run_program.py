"""Runs a program as the tests of quorvel-cli and the samples need it."""

import subprocess
import tempfile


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
        return (status, out.read().decode().splitlines(),
                err.read().decode(errors="replace").splitlines())
