#!/usr/bin/env python3
"""Signs quorvel tokens with Python's `cryptography` package.

    sign_cryptography.py keygen PRIVATE_KEY PUBLIC_KEY   a new key pair
    sign_cryptography.py pubkey PRIVATE_KEY              its public key, as PEM
    sign_cryptography.py sign PRIVATE_KEY TOKEN_FILE     128 hex digits

The private key is PKCS #8 PEM, the form `openssl genpkey -algorithm ed25519`
writes; the public key is the PEM that the build takes
(QUORVEL_PUBLIC_KEY_FILE). What is signed is the token file's bytes exactly,
as the host will pass them: nothing is decoded, trimmed or re-encoded.
"""

import os
import sys

# Said in one line when it is missing: `python3` on PATH is often not the
# Python that has it.
try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
except ModuleNotFoundError as missing:
    print(f"sign_cryptography.py: {missing}: this Python ({sys.executable}) does not have cryptography; "
          "run this with Debian's /usr/bin/python3 (apt-get install python3-cryptography), "
          f"or install it for this one: {sys.executable} -m pip install cryptography==38.0.4",
          file=sys.stderr)
    sys.exit(2)


def fail(message):
    sys.exit(f"sign_cryptography.py: {message}")


def write_new_file(path, data, mode):
    """Creates path; never overwrites or follows a link that is already there."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    except FileExistsError:
        fail(f"{path} exists; not overwriting a key")
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def public_pem(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def load_private_key(path):
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, Ed25519PrivateKey):
        fail(f"{path} is not an Ed25519 private key")
    return key


def read_token(path):
    with open(path, "rb") as f:
        token = f.read()
    # The library checks the bytes before the first NUL: a signature over
    # more than that is never valid.
    if b"\0" in token:
        fail(f"{path} holds a NUL byte; a token ends at its first NUL")
    if token.endswith(b"\n"):
        print(f"sign_cryptography.py: note: {path} ends with a line end, "
              "which is signed as part of the token", file=sys.stderr)
    return token


def main(args):
    if args[:1] == ["keygen"] and len(args) == 3:
        key = Ed25519PrivateKey.generate()
        write_new_file(args[1], key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()), 0o600)
        write_new_file(args[2], public_pem(key), 0o644)
    elif args[:1] == ["pubkey"] and len(args) == 2:
        sys.stdout.write(public_pem(load_private_key(args[1])).decode())
    elif args[:1] == ["sign"] and len(args) == 3:
        key = load_private_key(args[1])
        print(key.sign(read_token(args[2])).hex())
    else:
        fail("usage: keygen PRIVATE_KEY PUBLIC_KEY | pubkey PRIVATE_KEY | "
             "sign PRIVATE_KEY TOKEN_FILE")


if __name__ == "__main__":
    main(sys.argv[1:])
