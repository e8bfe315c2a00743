"""Runs a program as the tests of quorvel-cli and the samples need it."""

import os
import re
import subprocess
import tempfile

# What Wine's own processes write to the standard error they inherit: when a
# program is the first in a while, Wine starts its services again, and with
# no display one of them (explorer) may crash and say so in our stream. The
# program under test is judged by its exit status and output, which such a
# line does not change; its own messages never start like these.
WINE_NOISE = re.compile(r"^(wine: |[0-9a-f]{4}:(err|fixme|warn|trace):)")


def run(command, stdin=b"", cwd=None, env=None, timeout=120):
    """Exit status, and standard output and error as lists of lines.
    stdin: bytes, or a file open to read.

    Output goes through files, not pipes: the first Wine program starts a
    wineserver that inherits its descriptors and stays a few seconds, and
    reading a pipe to its end would wait for it."""
    with tempfile.TemporaryFile() as stdin_file, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err:
        if isinstance(stdin, bytes):
            stdin_file.write(stdin)
            stdin_file.seek(0)
        else:
            stdin_file = stdin
        status = subprocess.run(command, stdin=stdin_file, stdout=out, stderr=err,
                                cwd=cwd, env=env, timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        errors = err.read().decode(errors="replace").splitlines()
        return (status, out.read().decode().splitlines(),
                [line for line in errors if not WINE_NOISE.match(line)])


# RFC 8032 section 7.1, TEST 1: the private key of the test key, as PKCS #8
# (RFC 8410), whose last 32 bytes are the key.
TEST_PRIVATE_KEY_PKCS8 = ("302e020100300506032b657004220420"
                          "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")


def openssl_sign_with_test_key(token):
    """The signature of token (bytes) by the test key's private key, made by
    OpenSSL, as 128 hex digits."""
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "test-key.der")
        message = os.path.join(folder, "token")
        with open(key, "wb") as f:
            f.write(bytes.fromhex(TEST_PRIVATE_KEY_PKCS8))
        with open(message, "wb") as f:
            f.write(token)
        # A file, not a pipe: OpenSSL 3.0 signs raw input only from a file.
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER",
                               "-inkey", key, "-in", message], stdout=subprocess.PIPE,
                              check=True).stdout.hex()
