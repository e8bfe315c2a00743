#!/usr/bin/env python3
"""Signs quorvel tokens with PyNaCl (libsodium).

    sign_pynacl.py keygen SEED_FILE PUBLIC_KEY    a new key pair
    sign_pynacl.py pubkey SEED_FILE               its public key, as PEM
    sign_pynacl.py sign SEED_FILE TOKEN_FILE      128 hex digits

The private key is libsodium's 32-byte seed, raw (SigningKey.encode()). A
libsodium secret key of 64 bytes (crypto_sign_keypair's) is that seed
followed by the public key: its first 32 bytes are the seed. The public key
is written as the PEM that the build takes (QUORVEL_PUBLIC_KEY_FILE), which
libsodium does not make itself: it is the public key's 32 bytes after a
fixed 12-byte DER prefix (RFC 8410). What is signed is the token file's
bytes exactly.
"""

import base64
import os
import sys

# Said in one line when it is missing: `python3` on PATH is often not the
# Python that has it.
try:
    from nacl.signing import SigningKey
except ModuleNotFoundError as missing:
    print(f"sign_pynacl.py: {missing}: this Python ({sys.executable}) does not have PyNaCl; "
          "run this with Debian's /usr/bin/python3 (apt-get install python3-nacl), "
          f"or install it for this one: {sys.executable} -m pip install pynacl==1.5.0",
          file=sys.stderr)
    sys.exit(2)

# SubjectPublicKeyInfo of an Ed25519 key (RFC 8410), up to the key's bytes.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def fail(message):
    sys.exit(f"sign_pynacl.py: {message}")


def write_new_file(path, data, mode):
    """Creates path; never overwrites or follows a link that is already there."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    except FileExistsError:
        fail(f"{path} exists; not overwriting a key")
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def public_pem(signing_key):
    der = ED25519_SPKI_PREFIX + bytes(signing_key.verify_key)
    return ("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() +
            "\n-----END PUBLIC KEY-----\n").encode()


def load_signing_key(path):
    with open(path, "rb") as f:
        seed = f.read()
    if len(seed) != 32:
        fail(f"{path} holds {len(seed)} bytes; a seed is 32 raw bytes "
             "(of a 64-byte libsodium secret key, the first 32)")
    return SigningKey(seed)


def read_token(path):
    with open(path, "rb") as f:
        token = f.read()
    # The library checks the bytes before the first NUL: a signature over
    # more than that is never valid.
    if b"\0" in token:
        fail(f"{path} holds a NUL byte; a token ends at its first NUL")
    if token.endswith(b"\n"):
        print(f"sign_pynacl.py: note: {path} ends with a line end, "
              "which is signed as part of the token", file=sys.stderr)
    return token


def main(args):
    if args[:1] == ["keygen"] and len(args) == 3:
        key = SigningKey.generate()
        write_new_file(args[1], key.encode(), 0o600)
        write_new_file(args[2], public_pem(key), 0o644)
    elif args[:1] == ["pubkey"] and len(args) == 2:
        sys.stdout.write(public_pem(load_signing_key(args[1])).decode())
    elif args[:1] == ["sign"] and len(args) == 3:
        key = load_signing_key(args[1])
        # sign() returns the signature followed by the message.
        print(key.sign(read_token(args[2])).signature.hex())
    else:
        fail("usage: keygen SEED_FILE PUBLIC_KEY | pubkey SEED_FILE | "
             "sign SEED_FILE TOKEN_FILE")


if __name__ == "__main__":
    main(sys.argv[1:])
