"""The key the DLLs are built with, checked as the release presets check it,
and the vendor's sample token that shows it is the signer's public key."""

import base64
import hashlib
import os
import re
import sys

from tools import quorvel_key
from tools.release.files import ROOT, create, read_regular
from tools.release.processes import output_of
from tools.release.report import Refused

MAX_SAMPLE_TOKEN = 1 << 20


def pem_of_key(key):
    der = quorvel_key.ED25519_SPKI_PREFIX + key
    return ("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode()
            + "\n-----END PUBLIC KEY-----\n")


def key_settings(args):
    """The key as the release presets get it. Whether they take hex digits
    is theirs to say (cmake/CheckReleaseKey.cmake): --allow-raw-key asks them to."""
    allow_raw = args.key is not None and args.allow_raw_key
    return ["-DQUORVEL_PUBLIC_KEY=" + (args.key or ""),
            "-DQUORVEL_PUBLIC_KEY_FILE=" + (args.key_file or ""),
            "-DQUORVEL_ALLOW_RAW_KEY=" + ("ON" if allow_raw else "OFF")]


def checked_key(args):
    """The key as bytes, taken by the check the release presets make of it,
    run before anything is built; or that check's refusal."""
    status, out, err = output_of(
        ["cmake", "-DPYTHON=" + sys.executable] + key_settings(args)
        + ["-P", os.path.join(ROOT, "cmake", "CheckReleaseKey.cmake")])
    if status != 0:
        raise Refused(cmake_error_message(err) or f"the key check failed (exit status {status})")
    return bytes.fromhex(out.strip())


def cmake_error_message(stderr):
    """The text of the first CMake error, on one line."""
    lines = stderr.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("CMake Error")), None)
    if start is None:
        return " ".join(stderr.split())
    message = []
    for line in lines[start + 1:]:
        if not line.startswith(" "):
            break
        message.append(line)
    return " ".join(" ".join(message).split())


def read_sample(args):
    """The sample token's bytes and its 64-byte signature, as quorvel-cli
    takes them: the signature as 64 bytes, or 128 hex digits and at most one
    line end."""
    token = read_regular(args.sample_token, MAX_SAMPLE_TOKEN)
    if b"\0" in token:
        raise Refused(f"{args.sample_token}: holds a NUL byte, which no token does")
    sig = read_regular(args.sample_sig, 130)
    if len(sig) != 64:
        for end in (b"\r\n", b"\n"):
            if sig.endswith(end):
                sig = sig[:-len(end)]
                break
        if not re.fullmatch(rb"[0-9a-fA-F]{128}", sig):
            raise Refused(f"{args.sample_sig}: neither 64 signature bytes nor 128 hex digits")
        sig = bytes.fromhex(sig.decode())
    return token, sig


def check_sample_with_openssl(work, pem_path, args):
    """OpenSSL's verdict on the sample token under the key, before anything is
    built: a sample signed by another key, or a KEY that is not the public
    half of the signer's key pair, stops here."""
    token, sig = read_sample(args)
    create(os.path.join(work, "sample-token"), token)
    create(os.path.join(work, "sample-token.sig"), sig)
    status, _, _ = output_of(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem_path,
                              "-rawin", "-in", os.path.join(work, "sample-token"),
                              "-sigfile", os.path.join(work, "sample-token.sig")])
    if status != 0:
        raise Refused("the sample token's signature does not verify under the key given "
                      "(OpenSSL): it was signed by another key, or the key given is not "
                      "the public half of your signer's key pair. The key is not shown.")
    return hashlib.sha256(token).hexdigest()

