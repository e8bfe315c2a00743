"""The host samples of examples/ as the package ships them: as the last
commit holds them, checked for what must not ship, and expecting the
package's key rather than the published test key."""

import os
import re
import subprocess

from tools import quorvel_key
from tools.release.files import ROOT, create
from tools.release.private_keys import refuse_private_key
from tools.release.report import Refused, say

# The samples are the files git tracks under examples/, less these: the
# CMake file belongs to this repository's build, the sample token is signed
# with the test key, and the signer recipes are for the vendor's signing
# server, not for a host (docs/signing.md).
SAMPLES_FOLDER = "examples"
SAMPLES_LEFT_OUT = {"examples/CMakeLists.txt", "examples/sample-token.txt",
                    "examples/sample-token.sig.hex"}
SAMPLES_LEFT_OUT_FOLDERS = ("examples/signers/",)
# A PEM block begins a line; a sample's source may well spell the marker.
# (Private keys are refused wherever their marker is: private_keys.py.)
PEM_BLOCK = re.compile(rb"^-----BEGIN [A-Z0-9 ]+-----\r?$", re.M)

# How a sample states the key it expects (EXPECTED_KEY in Python, ExpectedKey
# in C#, ExpectedKeyHex in VBA): the name, an assignment, then the 64 hex
# digits as a string, the only text the release changes in a sample besides
# the remark below, which calls them the test key.
SAMPLE_KEY_STATEMENT = re.compile(
    rb'(?P<head>\b(?:EXPECTED_KEY|ExpectedKey|ExpectedKeyHex)\b[^"\n=]*=\s*")'
    rb'[0-9A-Fa-f]{64}(?=")')
SAMPLE_TEST_KEY_REMARK = b"published test key (RFC 8032 TEST 1) that test builds hold: replace it."
SAMPLE_PACKAGE_KEY_REMARK = b"key built into this package's DLLs (README.txt gives it too)."



def git(*arguments, text=True):
    result = subprocess.run(["git", "-C", ROOT] + list(arguments), capture_output=True)
    if result.returncode != 0:
        raise Refused("the samples are taken from the last commit: run the release in a "
                      "git clone of quorvel with at least one commit")
    if not text:
        return result.stdout
    return [p for p in result.stdout.decode().split("\0") if p]


def committed_blob(object_id):
    return git("cat-file", "blob", object_id, text=False)


def sample_files():
    """The files under examples/ as the last commit holds them (but
    SAMPLES_LEFT_OUT), checked: no link, no Windows program or library,
    nothing PEM, no private key in any form. What differs in the working
    tree, and files that lie there untracked, are named and not packaged."""
    files, committed = [], set()
    for entry in git("ls-tree", "-r", "-z", "--full-tree", "HEAD", "--", SAMPLES_FOLDER):
        meta, path = entry.split("\t", 1)
        mode, kind, object_id = meta.split()
        committed.add(path)
        if path in SAMPLES_LEFT_OUT or path.startswith(SAMPLES_LEFT_OUT_FOLDERS):
            continue
        if mode == "120000":
            raise Refused(f"{path} is a symbolic link: the samples must be plain files")
        if kind != "blob":
            raise Refused(f"{path} is not a file (a submodule?): the samples must be plain files")
        data = committed_blob(object_id)
        refuse_unshippable(path, data)
        files.append((path, data))
    changed = git("diff", "--name-only", "-z", "HEAD", "--", SAMPLES_FOLDER)
    shipped = {path for path, _ in files}
    edited = sorted(p for p in changed if p in shipped)
    added = sorted(p for p in changed if p not in committed)
    if edited:
        say("not packaged as changed since the last commit (packaged as committed): "
            + ", ".join(edited))
    if added:
        say("not packaged (not committed): " + ", ".join(added))
    untracked = git("ls-files", "-z", "--others", "--", SAMPLES_FOLDER)
    if untracked:
        say("not packaged (not tracked by git): " + ", ".join(sorted(untracked)))
    return files


def refuse_unshippable(path, data):
    if data.startswith(b"MZ"):
        raise Refused(f"{path} is a Windows program or DLL: not a sample to ship")
    refuse_private_key(path, data)
    if PEM_BLOCK.search(data):
        raise Refused(f"{path} holds PEM data (a key or certificate?): not a sample "
                      "to ship")


def write_samples(package, files):
    for path, data in files:
        destination = os.path.join(package, "samples",
                                   os.path.relpath(path, SAMPLES_FOLDER))
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        create(destination, data)


def with_package_key(path, data, key_hex):
    """A sample as the package ships it: one that states the key it expects
    (the published test key, in the repository) expects the package's key,
    and its remark on that key says so. A sample that names the test key
    anywhere else, or states a key more than once, is refused: shipped, it
    would refuse the package's DLLs."""
    statements = SAMPLE_KEY_STATEMENT.findall(data)
    if len(statements) > 1:
        raise Refused(f"{path} states the key it expects {len(statements)} times: the "
                      "release writes the package's key into exactly one statement")
    if data.count(SAMPLE_TEST_KEY_REMARK) > 1:
        raise Refused(f"{path}: more than one remark on the test key to rewrite")
    data = SAMPLE_KEY_STATEMENT.sub(lambda m: m.group("head") + key_hex.encode(), data)
    data = data.replace(SAMPLE_TEST_KEY_REMARK, SAMPLE_PACKAGE_KEY_REMARK)
    if quorvel_key.TEST_KEY.hex().encode() in data.lower():
        raise Refused(f"{path} names the published test key outside the one statement of "
                      "the key it expects: shipped, it would expect the test key")
    return data


def shipped_samples(key_hex):
    """Every sample as the package ships it, made before the builds: one
    the package could not ship is refused then."""
    return [(path, with_package_key(path, data, key_hex)) for path, data in sample_files()]
