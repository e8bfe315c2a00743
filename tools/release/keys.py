"""The keys the DLLs are built with (the current key, and in a key set one
other), each checked as the release presets check it, and the vendor's
sample tokens that show each is the signer's public key."""

import base64
import collections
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


CURRENT = "current"


class SetKey(collections.namedtuple(
        "SetKey", "role key settings sample_token sample_sig sample_sha256",
        defaults=(None,))):
    """A key the package is made for: its role (CURRENT, or the other key's
    OTHER_KEY_ROLE), the key, how the release presets get it, its sample
    token and signature as given (or None), and once checked the token's
    SHA-256."""

    @property
    def key_hex(self):
        return self.key.hex()

    @property
    def id(self):
        """The key's name in keys/<key id>/ and in the package's name."""
        return key_id(self.key_hex)

    @property
    def sample_name(self):
        """The sample's file name in the release's temporary folder (its
        signature: .sig added)."""
        return "sample-token" if self.role == CURRENT else f"sample-token-{self.id}"


def key_id(key_hex):
    return key_hex[:8]


def key_settings(key=None, key_file=None, allow_raw=False):
    """A key as the release presets get it. Whether they take hex digits
    is theirs to say (cmake/CheckReleaseKey.cmake): allow_raw asks them to."""
    return ["-DQUORVEL_PUBLIC_KEY=" + (key or ""),
            "-DQUORVEL_PUBLIC_KEY_FILE=" + (key_file or ""),
            "-DQUORVEL_ALLOW_RAW_KEY=" + ("ON" if allow_raw else "OFF")]


def checked_key(settings):
    """The key as bytes, taken by the check the release presets make of it,
    run before anything is built; or that check's refusal."""
    status, out, err = output_of(
        ["cmake", "-DPYTHON=" + sys.executable] + settings
        + ["-P", os.path.join(ROOT, "cmake", "CheckReleaseKey.cmake")])
    if status != 0:
        raise Refused(cmake_error_message(err) or f"the key check failed (exit status {status})")
    return bytes.fromhex(out.strip())


def keys_of_set(args):
    """The keys the package is made for, the current one first: with
    --other-key-file, a key set of two, whose keys must differ in their
    ids. Neither key is shown in a refusal: the current one may be hex
    digits not yet shown to be a public key."""
    settings = key_settings(args.key, args.key_file,
                            args.key is not None and args.allow_raw_key)
    current = SetKey(CURRENT, checked_key(settings), settings, args.sample_token,
                     args.sample_sig)
    if not args.other_key_file:
        return [current]
    settings = key_settings(key_file=args.other_key_file)
    try:
        other = checked_key(settings)
    except Refused as e:
        raise Refused(f"OTHER_KEY_FILE: {e}") from None
    if other == current.key:
        raise Refused("OTHER_KEY_FILE= holds the current key: the keys of a set differ")
    if key_id(other.hex()) == current.id:
        raise Refused("OTHER_KEY_FILE='s key begins with the same 8 hex digits as the "
                      "current key: a host finds each key's DLL in keys/<key id>/ by those "
                      "digits, so both DLLs would need the one folder. Make another key pair "
                      "for the other key")
    return [current, SetKey(args.other_key_role, other, settings, args.other_sample_token,
                            args.other_sample_sig)]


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


def read_sample(token_path, sig_path):
    """A sample token's bytes and its 64-byte signature, as quorvel-cli
    takes them: the signature as 64 bytes, or 128 hex digits and at most one
    line end."""
    token = read_regular(token_path, MAX_SAMPLE_TOKEN)
    if b"\0" in token:
        raise Refused(f"{token_path}: holds a NUL byte, which no token does")
    sig = read_regular(sig_path, 130)
    if len(sig) != 64:
        for end in (b"\r\n", b"\n"):
            if sig.endswith(end):
                sig = sig[:-len(end)]
                break
        if not re.fullmatch(rb"[0-9a-fA-F]{128}", sig):
            raise Refused(f"{sig_path}: neither 64 signature bytes nor 128 hex digits")
        sig = bytes.fromhex(sig.decode())
    return token, sig


def check_sample_with_openssl(work, pem_path, set_key):
    """OpenSSL's verdict on a key's sample token under it, before anything
    is built: a sample signed by another key, or a KEY that is not the public
    half of the signer's key pair, stops here. The sample is kept in work
    as set_key.sample_name; its SHA-256 is returned."""
    token, sig = read_sample(set_key.sample_token, set_key.sample_sig)
    token_path = os.path.join(work, set_key.sample_name)
    create(token_path, token)
    create(token_path + ".sig", sig)
    status, _, _ = output_of(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem_path,
                              "-rawin", "-in", token_path, "-sigfile", token_path + ".sig"])
    if status != 0:
        if set_key.role != CURRENT:
            raise Refused("OTHER_SAMPLE_TOKEN's signature does not verify under the key of "
                          "OTHER_KEY_FILE (OpenSSL): it was signed by another key")
        raise Refused("the sample token's signature does not verify under the key given "
                      "(OpenSSL): it was signed by another key, or the key given is not "
                      "the public half of your signer's key pair. The key is not shown.")
    return hashlib.sha256(token).hexdigest()

