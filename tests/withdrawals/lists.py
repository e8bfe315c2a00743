"""What the withdrawal tests share: lists written out by hand from
docs/withdrawals.md, signed by OpenSSL with RFC 8032 keys, and digests from
Python's hashlib."""

import base64
import hashlib
import os
import subprocess
import tempfile

from tests.reference.vectors import rfc8032_vectors

HEADER = b"quorvel-withdrawals 1\n"
MAX_ENTRIES = 65536


def pkcs8(seed):
    """An Ed25519 private key as PKCS #8 DER (RFC 8410), from its 32 bytes."""
    return bytes.fromhex("302e020100300506032b657004220420") + seed


# RFC 8032 section 7.1: TEST 1's key is built into test builds; TEST 2's is
# another signer's.
TEST_KEY_DER = pkcs8(rfc8032_vectors()[0]["seed"])
OTHER_KEY_DER = pkcs8(rfc8032_vectors()[1]["seed"])


def pem(der):
    body = base64.encodebytes(der).decode()
    return f"-----BEGIN PRIVATE KEY-----\n{body}-----END PRIVATE KEY-----\n"


def digest(token):
    return hashlib.blake2b(token, digest_size=32).hexdigest()


def list_text(sequence, digests):
    """A list as the format gives it: the digests as given, in their order."""
    return HEADER + b"sequence %d\n" % sequence + b"".join(d.encode() + b"\n" for d in digests)


def filler_digests(count):
    """count distinct digests, none a test token's, sorted."""
    return sorted(digest(b"filler %d" % i) for i in range(count))


# RFC 8032 TEST 1's signature of the empty message, which OpenSSL 3.0
# cannot sign.
EMPTY_MESSAGE_SIGNATURE = rfc8032_vectors()[0]["signature"].hex()


def sign(text, key_der=TEST_KEY_DER):
    """OpenSSL's Ed25519 signature of text, as 128 hex digits."""
    if text == b"" and key_der == TEST_KEY_DER:
        return EMPTY_MESSAGE_SIGNATURE
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "key.der")
        message = os.path.join(folder, "message")
        with open(key, "wb") as f:
            f.write(key_der)
        with open(message, "wb") as f:
            f.write(text)
        # A file, not a pipe: OpenSSL 3.0 signs raw input only from a file.
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER",
                               "-inkey", key, "-in", message], stdout=subprocess.PIPE,
                              check=True).stdout.hex()
