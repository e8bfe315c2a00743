#!/usr/bin/env python3
"""Makes and signs a quorvel withdrawal list (docs/withdrawals.md).

    tools/withdrawal-list.py new    --key PRIVATE.pem --out LIST [--sequence N]
    tools/withdrawal-list.py add    --key PRIVATE.pem --list LIST --out NEW_LIST
                                    [--token TOKEN_FILE...] [--digest HEX...] [--sequence N]
    tools/withdrawal-list.py remove --key PRIVATE.pem --list LIST --out NEW_LIST
                                    [--token TOKEN_FILE...] [--digest HEX...] [--sequence N]
    tools/withdrawal-list.py show   --list LIST [--public-key PUBLIC.pem]

new writes an empty list (sequence 1 unless given). add and remove take
LIST, check its signature (LIST.sig.hex) with the key's public half, and
write NEW_LIST with the tokens' digests merged in or taken out, under the
next sequence (or --sequence N, above LIST's). A token is a file's bytes
exactly, as tools/sign-token.sh signs it; --digest takes the BLAKE2b-256 of
one as 64 hex digits (verify_token and quorvel-cli print it). NEW_LIST may
be LIST itself; a NEW_LIST that exists must be a list with a lower sequence.
Each writes NEW_LIST and NEW_LIST.sig.hex (128 hex digits, the signature
made with OpenSSL and checked with the public half before anything is
written), each through a new file renamed into place. show checks the
format, with --public-key the signature too, and prints the list.

The private key is only ever read by openssl, by its path: this script
neither reads, prints nor stores it. Needs Python 3.8 or later (standard
library only) and the openssl command (3.0 or later). Exit status 0, or 2
with the reason on standard error.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile

HEADER = b"quorvel-withdrawals 1\nsequence "
SEQUENCE = re.compile(rb"[1-9][0-9]{0,17}\Z")
DIGEST = re.compile(rb"[0-9a-f]{64}\Z")
# What a host refuses beyond (docs/withdrawals.md says why).
MAX_ENTRIES = 65536
MAX_LIST_BYTES = len(HEADER) + 18 + 1 + MAX_ENTRIES * 65
SIGNATURE_SUFFIX = ".sig.hex"
# The DER of an Ed25519 public key (RFC 8410) starts so and is 44 bytes.
ED25519_PUBLIC_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")


class Refused(Exception):
    pass


def encode(sequence, digests):
    """The one encoding of a list: digests sorted, no duplicates."""
    lines = [HEADER + str(sequence).encode() + b"\n"]
    lines += [d.encode() + b"\n" for d in sorted(set(digests))]
    return b"".join(lines)


def parse(text, name):
    """(sequence, digests) of a list's bytes, or Refused: the whole text is
    checked, as a host checks it."""
    if len(text) > MAX_LIST_BYTES:
        raise Refused(f"{name} is over {MAX_LIST_BYTES} bytes")
    if not text.startswith(HEADER) or not text.endswith(b"\n"):
        raise Refused(f"{name} is not a withdrawal list of version 1")
    lines = text[len(HEADER):-1].split(b"\n")
    if not SEQUENCE.match(lines[0]):
        raise Refused(f"{name}: its sequence is not 1 to 18 digits without a leading zero")
    digests = lines[1:]
    for number, digest in enumerate(digests, start=3):
        if not DIGEST.match(digest):
            raise Refused(f"{name}, line {number}: not 64 lowercase hex digits")
    if any(a >= b for a, b in zip(digests, digests[1:])):
        raise Refused(f"{name}: its digests are not in strictly ascending order")
    if len(digests) > MAX_ENTRIES:
        raise Refused(f"{name} has over {MAX_ENTRIES} digests")
    return int(lines[0]), [d.decode() for d in digests]


def openssl(*arguments):
    result = subprocess.run(["openssl", *arguments], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, result.stdout


def public_half(key, public=False):
    """The Ed25519 public key's DER, from a private key (or, public=True, a
    public key) in a file; Refused for any other kind of key."""
    arguments = ["pkey", "-in", key, "-pubout", "-outform", "DER"]
    if public:
        arguments.insert(1, "-pubin")
    status, der = openssl(*arguments)
    if status != 0 or len(der) != 44 or not der.startswith(ED25519_PUBLIC_DER_PREFIX):
        kind, pubin = ("public", "-pubin ") if public else ("private", "")
        raise Refused(f"{key} is not an Ed25519 {kind} key "
                      f"(openssl pkey {pubin}-in {key} -text_pub shows what it is)")
    return der


def signature_verifies(public_der, text, signature, work):
    paths = {name: os.path.join(work, name) for name in ("public.der", "list", "signature")}
    for name, data in (("public.der", public_der), ("list", text), ("signature", signature)):
        with open(paths[name], "wb") as f:
            f.write(data)
    status, _ = openssl("pkeyutl", "-verify", "-pubin", "-keyform", "DER",
                        "-inkey", paths["public.der"], "-rawin", "-in", paths["list"],
                        "-sigfile", paths["signature"])
    return status == 0


def sign(key, text, work):
    """The signature of text by key, made by OpenSSL; raw input is signed
    from a file only (OpenSSL 3.0)."""
    path = os.path.join(work, "to-sign")
    with open(path, "wb") as f:
        f.write(text)
    status, signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path)
    if status != 0 or len(signature) != 64:
        raise Refused(f"OpenSSL made no Ed25519 signature with {key}")
    return signature


def read_bytes(path, limit):
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise Refused(f"cannot read {path}: {e.strerror}")
    if len(data) > limit:
        raise Refused(f"{path} is over {limit} bytes")
    return data


def read_signed_list(path, public_der, work):
    """A list and its signature file, checked: Refused unless its format is
    right and its signature verifies under public_der."""
    text = read_bytes(path, MAX_LIST_BYTES)
    sequence, digests = parse(text, path)
    signature_text = read_bytes(path + SIGNATURE_SUFFIX, 129).decode("ascii", "replace")
    if not re.fullmatch(r"[0-9a-fA-F]{128}\n?", signature_text):
        raise Refused(f"{path}{SIGNATURE_SUFFIX} is not 128 hex digits")
    if not signature_verifies(public_der, text, bytes.fromhex(signature_text[:128]), work):
        raise Refused(f"{path}'s signature does not verify under this key: "
                      "signed by another key, or changed since")
    return sequence, digests


def digests_of(tokens, digests):
    result = []
    for path in tokens:
        token = read_bytes(path, 1 << 30)
        # A host digests the token up to its NUL: this digest would never match.
        if b"\0" in token:
            raise Refused(f"{path} holds a NUL byte; a token ends at its first NUL")
        if token.endswith(b"\n"):
            print(f"withdrawal-list.py: note: {path} ends with a line end, "
                  "which is part of the token and of its digest", file=sys.stderr)
        result.append(hashlib.blake2b(token, digest_size=32).hexdigest())
    for digest in digests:
        if not re.fullmatch(r"[0-9a-fA-F]{64}", digest):
            raise Refused(f"--digest {digest}: not 64 hex digits")
        result.append(digest.lower())
    return result


def write_replacing(path, data):
    """path holds data, or what it held: a new file beside it, on disk, then
    renamed over it. Made as an ordinary file under the umask (a list is
    not secret)."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, new = tempfile.mkstemp(dir=folder, prefix=".withdrawal-list-")
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0o022)
        os.umask(umask)
        os.chmod(new, 0o666 & ~umask)
        os.replace(new, path)
    except BaseException:
        os.unlink(new)
        raise


def previous_sequence_at(out):
    """The sequence of the list OUT already holds (0 for no file): a new one
    must go above it. Anything else at OUT is not overwritten."""
    if not os.path.lexists(out):
        return 0
    if not os.path.isfile(out):
        raise Refused(f"{out} exists and is not a file; not overwriting it")
    try:
        return parse(read_bytes(out, MAX_LIST_BYTES), out)[0]
    except Refused as e:
        raise Refused(f"{out} exists and is not a withdrawal list ({e}); not overwriting it")


def write_list(key, public_der, out, sequence, digests, previous, work):
    if not SEQUENCE.match(str(sequence).encode()):
        raise Refused(f"sequence {sequence}: not 1 to 18 digits without a leading zero")
    previous = max(previous, previous_sequence_at(out))
    if sequence <= previous:
        raise Refused(f"sequence {sequence} is not above {previous}, the last list's; "
                      "hosts that saw that one would refuse it")
    if len(set(digests)) > MAX_ENTRIES:
        raise Refused(f"{len(set(digests))} digests: hosts refuse a list of over {MAX_ENTRIES}")
    text = encode(sequence, digests)
    signature = sign(key, text, work)
    if not signature_verifies(public_der, text, signature, work):
        raise Refused("the signature OpenSSL made does not verify under the key's public half")
    write_replacing(out, text)
    write_replacing(out + SIGNATURE_SUFFIX, signature.hex().encode() + b"\n")
    print(f"{out}: sequence {sequence}, {len(set(digests))} withdrawn")


def sequence_argument(text):
    if not SEQUENCE.match(text.encode()):
        raise argparse.ArgumentTypeError("1 to 18 digits without a leading zero")
    return int(text)


def command_new(args, work):
    public_der = public_half(args.key)
    write_list(args.key, public_der, args.out, args.sequence or 1, [], 0, work)


def command_change(args, work):
    public_der = public_half(args.key)
    sequence, digests = read_signed_list(args.list, public_der, work)
    given = digests_of(args.token, args.digest)
    if not given:
        raise Refused("no --token or --digest given")
    if args.command == "add":
        for digest in sorted(set(given) & set(digests)):
            print(f"withdrawal-list.py: note: {digest} is withdrawn already", file=sys.stderr)
        digests = set(digests) | set(given)
    else:
        missing = sorted(set(given) - set(digests))
        if missing:
            raise Refused(f"not in {args.list}: {', '.join(missing)}")
        digests = set(digests) - set(given)
    write_list(args.key, public_der, args.out, args.sequence or sequence + 1, digests,
               sequence, work)


def command_show(args, work):
    text = read_bytes(args.list, MAX_LIST_BYTES)
    if args.public_key:
        read_signed_list(args.list, public_half(args.public_key, public=True), work)
    sequence, digests = parse(text, args.list)
    print(f"sequence {sequence}")
    print(f"withdrawn {len(digests)}")
    if args.public_key:
        print("signature valid")
    for digest in digests:
        print(digest)


def arguments(argv):
    parser = argparse.ArgumentParser(prog="withdrawal-list.py",
                                     description="Makes and signs a quorvel withdrawal list "
                                                 "(docs/withdrawals.md).")
    commands = parser.add_subparsers(dest="command", required=True)
    new = commands.add_parser("new", help="write an empty list")
    new.add_argument("--key", required=True, help="the Ed25519 private key (PEM) of the tokens")
    new.add_argument("--out", required=True)
    new.add_argument("--sequence", type=sequence_argument)
    for name, verb in (("add", "withdraw"), ("remove", "take back the withdrawal of")):
        change = commands.add_parser(name, help=f"{verb} tokens, under the next sequence")
        change.add_argument("--key", required=True, help="the Ed25519 private key (PEM) of the tokens")
        change.add_argument("--list", required=True, help="the last list (beside it LIST.sig.hex)")
        change.add_argument("--out", required=True)
        change.add_argument("--token", nargs="+", default=[], metavar="TOKEN_FILE")
        change.add_argument("--digest", nargs="+", default=[], metavar="HEX")
        change.add_argument("--sequence", type=sequence_argument)
    show = commands.add_parser("show", help="check a list's format (and signature) and print it")
    show.add_argument("--list", required=True)
    show.add_argument("--public-key", help="the Ed25519 public key (PEM) to check the signature with")
    return parser.parse_args(argv)


def main(argv):
    args = arguments(argv)
    run = {"new": command_new, "add": command_change, "remove": command_change,
           "show": command_show}[args.command]
    try:
        with tempfile.TemporaryDirectory(prefix="withdrawal-list-") as work:
            run(args, work)
    except Refused as e:
        print(f"withdrawal-list.py: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
