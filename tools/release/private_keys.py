"""Private key material in a file, in the forms keys are kept in: PEM
blocks wherever they start in a line, DER PKCS#8, PKCS#1, SEC 1 and
PKCS#12, those as base64 inside other text, OpenSSH and PuTTY key files,
and JSON Web Keys with their private member "d". A package must hold none
of it; false alarms are cheaper than a shipped key."""

import base64
import binascii
import re

from tools.release import der
from tools.release.report import Refused

PEM_PRIVATE = re.compile(rb"-----BEGIN [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----")
OPENSSH = re.compile(rb"openssh-key-v1|b3BlbnNzaC1rZXktdjE")
PUTTY = re.compile(rb"PuTTY-User-Key-File-")
# A JSON object (or a dictionary or initialiser spelling one) with a "kty"
# member: a JWK. JWKs hold no nested objects.
JWK_OBJECT = re.compile(rb"\{[^{}]*?[\"'\\]*\bkty\b[\"'\\]*\s*[:=][^{}]*\}", re.I)
JWK_PRIVATE_MEMBER = re.compile(rb"(?<![\w-])[\"'\\]*d[\"'\\]*\s*[:=]", re.I)
BASE64_RUN = re.compile(rb"[A-Za-z0-9+/]{64,}={0,2}")


def pkcs12(data):
    """A PFX: SEQUENCE { INTEGER 3, SEQUENCE ...}, in DER or with the
    indefinite lengths of BER some tools write."""
    if len(data) < 8 or data[0] != der.SEQUENCE:
        return False
    first = data[1]
    start = 2 + (first & 0x7F if 0x80 < first <= 0x84 else 0)
    return data[start:start + 4] == b"\x02\x01\x03\x30"


def der_private_key(data):
    """What kind of private key (or PKCS#12 file) the DER data is, or None."""
    if pkcs12(data):
        return "a PKCS#12 (PFX) file"
    try:
        tag, contents = der.whole(data)
        if tag != der.SEQUENCE:
            return None
        parts = der.children(contents)
    except der.NotDer:
        return None
    tags = [t for t, _ in parts]
    version = der.small_integer(*parts[0]) if parts else None
    if version in (0, 1) and tags[1:3] == [der.SEQUENCE, der.OCTET_STRING]:
        return "a PKCS#8 private key"
    if version == 1 and tags[1:2] == [der.OCTET_STRING]:
        return "an EC private key"
    if version == 0 and len(tags) >= 6 and set(tags) == {der.INTEGER}:
        return "an RSA or DSA private key"
    if tags == [der.SEQUENCE, der.OCTET_STRING] and encryption_algorithm(parts[0][1]):
        return "an encrypted PKCS#8 private key"
    return None


def encryption_algorithm(algorithm):
    """Whether an AlgorithmIdentifier names password-based encryption
    (PKCS#5 or PKCS#12), as an encrypted private key's does."""
    try:
        first = der.children(algorithm)[0]
        return first[0] == der.OID and der.oid_text(first[1]).startswith(
            ("1.2.840.113549.1.5.", "1.2.840.113549.1.12.1."))
    except (der.NotDer, IndexError):
        return False


def jwk_with_private_member(data):
    return any(JWK_PRIVATE_MEMBER.search(m.group()) for m in JWK_OBJECT.finditer(data))


def base64_private_key(data):
    for run in BASE64_RUN.finditer(data):
        try:
            decoded = base64.b64decode(run.group(), validate=True)
        except (binascii.Error, ValueError):
            continue
        found = der_private_key(decoded)
        if found:
            return found + ", in base64"
    return None


def private_key_material(data):
    """A description of the private key material in data, or None."""
    if PEM_PRIVATE.search(data):
        return "a PEM private key"
    if OPENSSH.search(data):
        return "an OpenSSH private key"
    if PUTTY.search(data):
        return "a PuTTY private key"
    if jwk_with_private_member(data):
        return "a JSON Web Key with its private member \"d\""
    return der_private_key(data) or base64_private_key(data)


def refuse_private_key(path, data):
    found = private_key_material(data)
    if found:
        raise Refused(f"{path} holds what looks like {found}: private key material "
                      "is never shipped")
