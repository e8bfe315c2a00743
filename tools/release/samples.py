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

# How a sample states the keys it expects: the name (EXPECTED_KEYS in
# Python, ExpectedKeys in C#, a list or array of 64 hex digit strings, most
# preferred first; ExpectedKeyHex in VBA, one string), an assignment, then
# the strings. They, and the remark below calling them the test key, are
# the only text the release changes in a sample.
HEX_STRING = rb'"[0-9A-Fa-f]{64}"'
SAMPLE_KEY_STATEMENT = re.compile(
    rb'(?P<head>\b(?:EXPECTED_KEYS?|ExpectedKeys?|ExpectedKeyHex)\b[^"\n=]*=\s*'
    rb'(?:(?P<list>[\[{])(?P<indent>\s*))?)' + HEX_STRING
    + rb'(?(list)(?:\s*,\s*' + HEX_STRING + rb')*)')
# The remark, as its words: a sample's comments break it across lines
# anywhere.
SAMPLE_TEST_KEY_REMARK = (b"This one is the published test key (RFC 8032 TEST 1) that test "
                          b"builds hold: replace it.")
SAMPLE_PACKAGE_KEY_REMARK = b"This one is the key built into this package's DLLs (README.txt " \
                            b"gives it too)."
SAMPLE_PACKAGE_KEYS_REMARK = b"These are the keys built into this package's DLLs, the current " \
                             b"key first (README.txt gives them too)."
# Between two words of a remark: spaces, or a line end and the next line's
# comment marker.
REMARK_GAP = rb"([ \t]+|[ \t]*\r?\n[ \t]*(?:#|//|')[ \t]*)"
# The width a rewritten remark is filled to.
WIDTH = 79
REMARK = re.compile(REMARK_GAP.join(re.escape(w) for w in SAMPLE_TEST_KEY_REMARK.split()))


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


def with_package_keys(path, data, keys_hex):
    """A sample as the package ships it: one that states the keys it expects
    (the published test key, in the repository) expects the package's keys,
    the current key first (a sample that takes one key: the current key
    alone), and its remark on that key says so. A sample that names the
    test key anywhere else, or states its keys more than once, is refused:
    shipped, it would refuse the package's DLLs."""
    statements = SAMPLE_KEY_STATEMENT.findall(data)
    if len(statements) > 1:
        raise Refused(f"{path} states the key it expects {len(statements)} times: the "
                      "release writes the package's key into exactly one statement")
    if len(REMARK.findall(data)) > 1:
        raise Refused(f"{path}: more than one remark on the test key to rewrite")
    keys = [k.encode() for k in keys_hex]

    def statement(m):
        if m.group("list"):
            # One string a line, indented as the first.
            between = b'",' + m.group("indent") + b'"'
            return m.group("head") + b'"' + between.join(keys) + b'"'
        return m.group("head") + b'"' + keys[0] + b'"'

    data = SAMPLE_KEY_STATEMENT.sub(statement, data)
    remark = SAMPLE_PACKAGE_KEY_REMARK if len(keys) == 1 or b"ExpectedKeyHex" in data \
        else SAMPLE_PACKAGE_KEYS_REMARK
    data = REMARK.sub(lambda m: reflowed(remark, m.start() - data.rfind(b"\n", 0, m.start()) - 1,
                                         m.groups()), data)
    if quorvel_key.TEST_KEY.hex().encode() in data.lower():
        raise Refused(f"{path} names the published test key outside the one statement of "
                      "the key it expects: shipped, it would expect the test key")
    return data


def reflowed(text, column, gaps):
    """text's words filled from column up to WIDTH, each further line begun as
    the remark's own next line began (its first gap holding a line end); on
    one line if the remark was."""
    line_start = next((gap for gap in gaps if b"\n" in gap), None)
    words = text.split()
    out, end = words[0], column + len(words[0])
    for word in words[1:]:
        if line_start is not None and end + 1 + len(word) > WIDTH:
            out += line_start + word
            end = len(line_start.rsplit(b"\n", 1)[1]) + len(word)
        else:
            out += b" " + word
            end += 1 + len(word)
    return out


def shipped_samples(keys_hex):
    """Every sample as the package ships it, expecting keys_hex (the current
    key first), made before the builds: one the package could not ship is
    refused then."""
    return [(path, with_package_keys(path, data, keys_hex)) for path, data in sample_files()]
