"""quorvel libraries of other keys, and tokens those keys sign, for the
hosts that trust a set of keys (tests/loading/test_key_set.py and the
samples' tests).

Keys A and B are RFC 8032's TEST 1 (the test builds' own) and TEST 2; an
outside key is TEST 3. A library of another key is the build's own with its
key's bytes replaced; tokens are signed by OpenSSL from the RFC's private
keys, and the key ids are the keys' first 8 hex digits: neither comes from
the host under test.
"""

import os
import shutil
import subprocess
import tempfile

from tests.reference.vectors import TEST_KEY, rfc8032_vectors

# RFC 8032 section 7.1: TEST 1 (the build's key), TEST 2 and TEST 3.
A, B, OUTSIDE = rfc8032_vectors()[:3]
assert A["public_key"] == TEST_KEY
# An Ed25519 private key as PKCS #8 (RFC 8410) is this, then its 32-byte seed.
PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def key_id(key):
    return key["public_key"].hex()[:8]


def library_holding(built, key, path):
    """Writes to path the library built (holding the test key) with key in
    place of its own. The key is there as 32 bytes the checks read (twice in
    GCC's libquorvel.so), and the compilers write Qv_GetPublicKey32 as moves
    of its 4- or 8-byte pieces: every 4-byte piece is replaced wherever it
    is, each found as often as the others (a piece found once more would be
    some other code's bytes)."""
    with open(built, "rb") as f:
        image = bytearray(f.read())
    assert TEST_KEY in image, "the built key is not in the library"
    pieces = {}
    for i in range(0, 32, 4):
        piece = TEST_KEY[i:i + 4]
        pieces[i] = [at for at in range(len(image)) if image.startswith(piece, at)]
    assert len({len(found) for found in pieces.values()}) == 1, pieces
    for i, found in pieces.items():
        for at in found:
            image[at:at + 4] = key["public_key"][i:i + 4]
    with open(path, "wb") as f:
        f.write(image)
    return path


def libraries_holding(built, folder, name):
    """{key id: path} of the library built holding each of A, B and OUTSIDE,
    written in folder as <key id>-<name>."""
    return {key_id(key): library_holding(built, key,
                                         os.path.join(folder, key_id(key) + "-" + name))
            for key in (A, B, OUTSIDE)}


def place_key_libraries(case, folders, libraries, name):
    """A host's key set in the folder case: keys/<folder>/<name> for each
    {folder: key} given, the key's library from libraries_holding (or bytes,
    written as they are)."""
    for folder, key in folders.items():
        os.makedirs(os.path.join(case, "keys", folder))
        target = os.path.join(case, "keys", folder, name)
        if isinstance(key, bytes):
            with open(target, "wb") as f:
                f.write(key)
        else:
            shutil.copyfile(libraries[key_id(key)], target)


def openssl_sign(key, message):
    """The signature of message (str, as UTF-8, or bytes) by key's private
    key, made by OpenSSL, as bytes."""
    if isinstance(message, str):
        message = message.encode()
    with tempfile.TemporaryDirectory() as folder:
        der = os.path.join(folder, "key.der")
        path = os.path.join(folder, "token")
        with open(der, "wb") as f:
            f.write(PKCS8_PREFIX + key["seed"])
        with open(path, "wb") as f:
            f.write(message)
        # A file, not a pipe: OpenSSL 3.0 signs raw input only from a file.
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER",
                               "-inkey", der, "-in", path], stdout=subprocess.PIPE,
                              check=True).stdout
