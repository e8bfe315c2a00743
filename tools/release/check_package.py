#!/usr/bin/env python3
"""Checks a quorvel package against a signer pinned from outside it.

    python3 check-package.py --signer-sha256 HEX [--ca CA.pem] [--key HEX] [PACKAGE_DIR]
    python3 check-package.py --unsigned [--key HEX] [PACKAGE_DIR]

PACKAGE_DIR defaults to the current folder. Passes (exit status 0) only when:

  - the package holds exactly the files SHA256SUMS lists, with those
    SHA-256 (SHA256SUMS and SHA256SUMS.p7s aside), no other file or folder,
    and nothing that is a link or not a plain file or folder;
  - SHA256SUMS.p7s is a CMS signature of SHA256SUMS that OpenSSL verifies,
    by one signer, whose certificate's SHA-256 (DER) is the pin;
  - every .dll and .exe carries one Authenticode signature, no nested one,
    that osslsigncode verifies, by that same certificate;
  - with --key, README.txt states that Ed25519 key (checked only once the
    manifest has been shown to be the pinned signer's).

Each problem is one line on standard error; the exit status is then 1
(2 for a wrong command line).

THE PIN MUST COME FROM OUTSIDE THE PACKAGE: the vendor's own records, or a
fingerprint the vendor published elsewhere. A value printed inside the
package, README.txt included, proves nothing: whoever changed the package
could change it too. For the same reason, a copy of this checker inside a
package (check-package.py) can be changed along with the package. A
recipient who doubts a package runs a copy from outside it: quorvel's own
source tree (tools/release/check_package.py), or one they already trust.

--ca names the CA certificates the signatures chain to (the vendor's);
without it, the package's certificates/ca-chain.pem builds the chain. Either
way what names the signer is the pin, not the chain.

Needs Python 3.8 or later (standard library only), openssl and osslsigncode
on the PATH (Linux; on Windows, WSL).

--unsigned checks the file set and its hashes only, and says that nothing
shows who made the package. Without --unsigned or --signer-sha256 it refuses.
"""

import argparse
import hashlib
import os
import re
import stat
import subprocess
import sys
import tempfile

MANIFEST = "SHA256SUMS"
MANIFEST_SIGNATURE = "SHA256SUMS.p7s"
PACKAGED_CHAIN = "certificates/ca-chain.pem"
README = "README.txt"
MANIFEST_LINE = re.compile(r"([0-9a-f]{64})  ([^\\\n]+)\n")
KEY_LINE = re.compile(r"^ *public key \(Ed25519, hex\): +([0-9a-f]{64}) *$", re.M)
HEX64 = re.compile(r"[0-9a-fA-F]{64}")

OID_SIGNED_DATA = bytes.fromhex("2a864886f70d010702")          # 1.2.840.113549.1.7.2
OID_NESTED_SIGNATURE = bytes.fromhex("2b060104018237020401")        # 1.3.6.1.4.1.311.2.4.1
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2


class Malformed(Exception):
    """Data that is not what it must be; the message says what."""


# --- a DER reader: just enough of PKCS#7 SignedData ------------------------------

def der_item(data, offset, limit=None):
    """(tag, start of content, end of content) of the DER item at offset,
    which must end by limit (default: the end of data)."""
    limit = len(data) if limit is None else limit
    if offset + 2 > limit:
        raise Malformed("DER data ends early")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise Malformed("DER tag of more than one byte")
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or start + count > limit:
            raise Malformed("DER length not definite")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    end = start + length
    if end > limit:
        raise Malformed("DER item runs past its container")
    return tag, start, end


def der_children(data, start, end):
    """The items inside [start, end): a list of (tag, whole item, content)."""
    items = []
    while start < end:
        tag, content_start, content_end = der_item(data, start, end)
        items.append((tag, data[start:content_end], data[content_start:content_end]))
        start = content_end
    return items


def der_sequence(data, expected_tag=0x30):
    tag, start, end = der_item(data, 0)
    if tag != expected_tag or end != len(data):
        raise Malformed(f"expected DER tag {expected_tag:#x}, found {tag:#x}")
    return der_children(data, start, end)


def certificate_issuer_and_serial(certificate):
    """The issuer Name and serialNumber INTEGER of a certificate, as DER."""
    parts = der_sequence(certificate)
    tbs = der_sequence(parts[0][1]) if parts else []
    if tbs and tbs[0][0] == 0xA0:  # [0] version
        tbs = tbs[1:]
    if len(tbs) < 3 or tbs[0][0] != 0x02 or tbs[2][0] != 0x30:
        raise Malformed("a certificate without serial number or issuer")
    return tbs[2][1], tbs[0][1]


def signer_certificate(content_info):
    """The certificate that signed a PKCS#7/CMS SignedData (DER), found by its
    one SignerInfo's issuerAndSerialNumber among the certificates it carries.
    Refuses more than one SignerInfo, a nested signature, and a signer that
    is not there exactly once."""
    outer = der_sequence(content_info)
    if len(outer) != 2 or outer[0][1] != b"\x06" + bytes([len(OID_SIGNED_DATA)]) + OID_SIGNED_DATA \
            or outer[1][0] != 0xA0:
        raise Malformed("not a PKCS#7 SignedData")
    signed_data = der_sequence(outer[1][2])
    certificates = [item for item in signed_data if item[0] == 0xA0]
    signer_infos = signed_data[-1] if signed_data else (None,)
    if signer_infos[0] != 0x31 or len(certificates) != 1:
        raise Malformed("SignedData without its certificates or signer infos")
    infos = der_children(signer_infos[2], 0, len(signer_infos[2]))
    if len(infos) != 1:
        raise Malformed(f"{len(infos)} signers, where one is expected")
    info = der_sequence(infos[0][1])
    if len(info) < 2 or info[1][0] != 0x30:
        raise Malformed("the signer is not named by issuer and serial number")
    issuer_and_serial = der_sequence(info[1][1])
    if len(issuer_and_serial) != 2:
        raise Malformed("a malformed issuer and serial number")
    wanted = (issuer_and_serial[0][1], issuer_and_serial[1][1])
    for tag, _, content in info[2:]:
        if tag == 0xA1:  # unsigned attributes: a time stamp may be there, a signer not
            for _, attribute, _ in der_children(content, 0, len(content)):
                kind = (der_sequence(attribute) or [(None, b"", b"")])[0]
                if kind[0] == 0x06 and kind[2] == OID_NESTED_SIGNATURE:
                    raise Malformed("a nested signature (a second signer)")
    bag = certificates[0][2]
    found = [whole for tag, whole, _ in der_children(bag, 0, len(bag))
             if tag == 0x30 and certificate_issuer_and_serial(whole) == wanted]
    if len(found) != 1:
        raise Malformed(f"the signer's certificate is there {len(found)} times, not once")
    return found[0]


def pe_signature(image):
    """The PKCS#7 SignedData of a PE file's one Authenticode signature."""
    if image[:2] != b"MZ" or len(image) < 0x40:
        raise Malformed("not a PE file")
    pe = int.from_bytes(image[0x3C:0x40], "little")
    if image[pe:pe + 4] != b"PE\0\0":
        raise Malformed("not a PE file")
    optional = pe + 24
    magic = int.from_bytes(image[optional:optional + 2], "little")
    directories = {0x10B: optional + 96, 0x20B: optional + 112}.get(magic)
    if directories is None:
        raise Malformed("an optional header of no known kind")
    count = int.from_bytes(image[directories - 4:directories], "little")
    if count < 5:
        raise Malformed("no certificate table")
    entry = directories + 4 * 8
    offset = int.from_bytes(image[entry:entry + 4], "little")
    size = int.from_bytes(image[entry + 4:entry + 8], "little")
    if offset == 0 or size < 8 or offset + size > len(image):
        raise Malformed("no Authenticode signature")
    length = int.from_bytes(image[offset:offset + 4], "little")
    kind = int.from_bytes(image[offset + 6:offset + 8], "little")
    if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or not 8 < length <= size:
        raise Malformed("a certificate table entry that is not PKCS#7 SignedData")
    if (length + 7) // 8 * 8 < size:
        raise Malformed("more than one entry in the certificate table")
    blob = image[offset + 8:offset + length]
    _, _, end = der_item(blob, 0)
    return blob[:end]


# --- the package -----------------------------------------------------------------

def package_entries(top):
    """Every name under top, relative with / between names: (files, folders,
    problems). A link or anything but a plain file or folder is a problem."""
    files, folders, problems = {}, set(), []
    pending = [""]
    while pending:
        relative = pending.pop()
        with os.scandir(os.path.join(top, relative)) as entries:
            for entry in entries:
                path = f"{relative}/{entry.name}" if relative else entry.name
                mode = entry.stat(follow_symlinks=False).st_mode
                if stat.S_ISDIR(mode):
                    folders.add(path)
                    pending.append(path)
                elif stat.S_ISREG(mode):
                    files[path] = os.path.join(top, path)
                else:
                    problems.append(f"{path}: a link or special file, not a plain file or folder")
    return files, folders, problems


def read_plain(path):
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise OSError(f"{path}: not a plain file")
        return f.read()


def parse_manifest(text, problems):
    """{path: sha256} of SHA256SUMS; each malformed line is a problem."""
    listed = {}
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        match = MANIFEST_LINE.fullmatch(line)
        path = match.group(2) if match else ""
        parts = path.split("/")
        if not match or any(p in ("", ".", "..") for p in parts) \
                or path in (MANIFEST, MANIFEST_SIGNATURE):
            problems.append(f"{MANIFEST} line {number}: not '<64 hex digits>  <path in the "
                            f"package>': {line.rstrip()!r}")
        elif path in listed:
            problems.append(f"{MANIFEST} line {number}: {path} listed twice")
        else:
            listed[path] = match.group(1)
    return listed


def check_file_set(files, folders, listed, problems):
    """Every file listed and unchanged; nothing else there. The contents
    read, by path, for the checks that follow."""
    contents = {}
    for path in sorted(set(files) - set(listed) - {MANIFEST, MANIFEST_SIGNATURE}):
        problems.append(f"{path}: not listed in {MANIFEST}")
    needed = {"/".join(p.split("/")[:i]) for p in listed for i in range(1, p.count("/") + 1)}
    for path in sorted(folders - needed):
        problems.append(f"{path}/: a folder that holds no listed file")
    for path, digest in sorted(listed.items()):
        if path not in files:
            problems.append(f"{path}: listed in {MANIFEST}, missing")
            continue
        data = read_plain(files[path])
        if hashlib.sha256(data).hexdigest() != digest:
            problems.append(f"{path}: changed (its SHA-256 is not the one {MANIFEST} lists)")
        else:
            contents[path] = data
    return contents


# --- the signatures --------------------------------------------------------------

def run(command):
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    except FileNotFoundError:
        return None, f"{command[0]} is not installed"
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def check_manifest_signature(manifest, signature, ca, pin, scratch, problems):
    """OpenSSL's verdict on SHA256SUMS.p7s, and its one signer is the pin.
    Both are judged on the bytes read once, copied to scratch."""
    sums, p7s = os.path.join(scratch, "sums"), os.path.join(scratch, "sums.p7s")
    signers = os.path.join(scratch, "sums-signer.pem")
    for path, data in ((sums, manifest), (p7s, signature)):
        with open(path, "wb") as f:
            f.write(data)
    status, output = run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s,
                          "-content", sums, "-purpose", "any", "-signer", signers,
                          "-out", os.devnull] + (["-CAfile", ca] if ca else []))
    if status != 0:
        problems.append(f"{MANIFEST_SIGNATURE}: does not verify (openssl cms): "
                        + " ".join(output.split())[:300])
        return False
    try:
        certificate = signer_certificate(signature)
    except Malformed as e:
        problems.append(f"{MANIFEST_SIGNATURE}: {e}")
        return False
    with open(signers) as f:
        used = f.read().count("-----BEGIN CERTIFICATE-----")
    if used != 1 or hashlib.sha256(certificate).hexdigest() != pin:
        problems.append(f"{MANIFEST_SIGNATURE}: signed by a certificate whose SHA-256 is "
                        f"{hashlib.sha256(certificate).hexdigest()}, not the pin")
        return False
    return True


def check_authenticode(path, image, ca, pin, scratch, problems):
    """osslsigncode's verdict on one signed program, and its signer is the pin."""
    copy = os.path.join(scratch, "program")
    with open(copy, "wb") as f:
        f.write(image)
    status, output = run(["osslsigncode", "verify", "-in", copy]
                         + (["-CAfile", ca] if ca else []))
    if status != 0:
        said = [line.strip() for line in output.splitlines()
                if re.search(r"fail|error|not|mismatch", line, re.I)]
        problems.append(f"{path}: its Authenticode signature does not verify (osslsigncode): "
                        + "; ".join(said[:3])[:300])
        return
    try:
        certificate = signer_certificate(pe_signature(image))
    except Malformed as e:
        problems.append(f"{path}: {e}")
        return
    digest = hashlib.sha256(certificate).hexdigest()
    if digest != pin:
        problems.append(f"{path}: signed by a certificate whose SHA-256 is {digest}, "
                        "not the pin")


def check_key(readme, key, problems):
    found = KEY_LINE.findall(readme.decode(errors="replace"))
    if found != [key]:
        problems.append(f"{README}: states the key {', '.join(found) or 'nowhere'}, not {key}")


# --- all together ------------------------------------------------------------------

def check(package, pin, ca, key, unsigned):
    """The problems found, one line each."""
    problems = []
    files, folders, problems_found = package_entries(package)
    problems += problems_found
    if MANIFEST not in files:
        return problems + [f"{MANIFEST}: missing"]
    manifest = read_plain(files[MANIFEST])
    listed = parse_manifest(manifest.decode(errors="replace"), problems)
    contents = check_file_set(files, folders, listed, problems)
    if unsigned:
        if key and README in contents:
            check_key(contents[README], key, problems)
        return problems
    if MANIFEST_SIGNATURE not in files:
        return problems + [f"{MANIFEST_SIGNATURE}: missing: nothing shows who made this "
                           "package (--unsigned checks its files alone)"]
    # The packaged chain as read and hashed above, not the file as it is now.
    chain = read_plain(ca) if ca else contents.get(PACKAGED_CHAIN)
    with tempfile.TemporaryDirectory(prefix="check-package-") as scratch:
        ca = None
        if chain is not None:
            ca = os.path.join(scratch, "ca.pem")
            with open(ca, "wb") as f:
                f.write(chain)
        manifest_ok = check_manifest_signature(
            manifest, read_plain(files[MANIFEST_SIGNATURE]), ca, pin, scratch, problems)
        programs = [p for p in listed if p.lower().endswith((".dll", ".exe"))]
        for path in sorted(programs):
            if path in contents:
                check_authenticode(path, contents[path], ca, pin, scratch, problems)
    if key:
        if not manifest_ok or README not in contents:
            problems.append(f"{README}: its key not compared: the manifest is not shown "
                            "to be the pinned signer's")
        else:
            check_key(contents[README], key, problems)
    return problems


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="check-package.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--signer-sha256", metavar="HEX",
                        help="SHA-256 of the signing certificate (DER), taken from outside "
                             "the package")
    parser.add_argument("--ca", help="the vendor's CA certificates (PEM)")
    parser.add_argument("--key", metavar="HEX", help="the Ed25519 public key you expect")
    parser.add_argument("--unsigned", action="store_true",
                        help="an unsigned package: check its files and hashes only")
    parser.add_argument("package", nargs="?", default=".", metavar="PACKAGE_DIR")
    args = parser.parse_args(argv)
    if bool(args.signer_sha256) == args.unsigned:
        parser.error("give --signer-sha256 HEX (from outside the package), or --unsigned")
    for name in ("signer_sha256", "key"):
        value = getattr(args, name)
        if value is not None:
            if not HEX64.fullmatch(value):
                parser.error(f"--{name.replace('_', '-')}: 64 hex digits")
            setattr(args, name, value.lower())
    if not os.path.isdir(args.package):
        parser.error(f"{args.package}: not a folder")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    try:
        problems = check(args.package, args.signer_sha256, args.ca, args.key, args.unsigned)
    except OSError as e:
        problems = [f"cannot read: {e}"]
    for problem in problems:
        print(f"check-package: {problem}", file=sys.stderr)
    if problems:
        print(f"check-package: FAILED: {len(problems)} problem(s) in {args.package}",
              file=sys.stderr)
        return 1
    if args.unsigned:
        print("check-package: the files are exactly those SHA256SUMS lists, unchanged. "
              "The package is NOT signed: nothing shows who made it.")
    else:
        print(f"check-package: OK: every file listed and unchanged, nothing else; "
              f"SHA256SUMS and every DLL and .exe signed by the pinned certificate "
              f"{args.signer_sha256}" + (f"; README.txt states the key {args.key}"
                                         if args.key else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
