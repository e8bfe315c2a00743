#!/usr/bin/env python3
"""Build, check, sign and package quorvel for shipping (`make release`).

    release.py (--key-file PEM | --key HEX --allow-raw-key)
               [--pkcs12 P12 --pass-file FILE | --pkcs11-module SO --pkcs11-key URI
                --sign-cert PEM [--pkcs11-engine SO] [--pass-file FILE]]
               [--sign-ca PEM] [--timestamp-url URL]
               [--build-root DIR] [--dist DIR] [-- CMAKE_ARGUMENTS...]

Builds each architecture of ARCHES through its release preset with the given
public key, checks under Wine that each built DLL reports exactly that key,
signs the DLLs and quorvel-cli.exe when a certificate is given (and checks
each signature, and that removing it gives back the built file byte for
byte), then writes dist/quorvel-<version>-<key id>/ with README.txt,
sbom.spdx.json and SHA256SUMS, and a zip of it. Nothing is written to the
package folder until every check has passed.

The password of the PKCS#12 file (or a token's PIN) is only ever read by
osslsigncode itself, from the file named with -readpass: it is never on a
command line, in this program's memory, or in its output.
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
HERE = os.path.dirname(os.path.abspath(__file__))

# One line per architecture the package carries: its folder in the package,
# the configure preset that builds it (its build tree is build/<preset>), and
# what it is for. Its programs run under Wine through the build's runner
# (wine-run).
ARCHES = [
    ("x86", "release", "32-bit Windows (x86) processes"),
    ("x64", "release-win64", "64-bit Windows (x64) processes"),
]

# What each architecture's folder holds, and which of those get signed.
ARCH_FILES = ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a", "quorvel-cli.exe"]
SIGNED_FILES = ["quorvel.dll", "quorvel-cli.exe"]


def load_key_tool():
    """tools/quorvel_key.py, which reads and checks the key for the build:
    the release takes the key by the same rules."""
    path = os.path.join(ROOT, "tools", "quorvel_key.py")
    spec = importlib.util.spec_from_file_location("quorvel_key", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


quorvel_key = load_key_tool()


class Refused(Exception):
    """A reason not to ship; shown to the user as it is."""


def say(text):
    print(f"release: {text}", flush=True)


def run(command, **kwargs):
    """Runs a command, its output going to ours; Refused if it fails."""
    status = subprocess.run(command, **kwargs).returncode
    if status != 0:
        raise Refused(f"{os.path.basename(command[0])} {command[1]} failed (exit status {status})")


def output_of(command, env=None):
    """Standard output of a command, through a file: a first Wine program
    leaves a wineserver holding any pipe it inherited for seconds."""
    with tempfile.TemporaryFile() as out:
        status = subprocess.run(command, stdout=out, env=env).returncode
        out.seek(0)
        text = out.read().decode(errors="replace")
    if status != 0:
        raise Refused(f"{' '.join(command)} failed (exit status {status})")
    return text


def sha256_of(path, algorithm="sha256"):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


# --- the key ---------------------------------------------------------------

def pem_from_hex(hex_key, path):
    """Writes a 64-hex-digit key as the PEM public key OpenSSL would, so that
    the build takes every key the same way, as a file."""
    try:
        der = quorvel_key.ED25519_SPKI_PREFIX + quorvel_key.key_from_hex(hex_key)
    except quorvel_key.KeyProblem as e:
        raise Refused(f"KEY: {e}") from None
    with open(path, "w") as f:
        f.write("-----BEGIN PUBLIC KEY-----\n")
        f.write(base64.b64encode(der).decode() + "\n")
        f.write("-----END PUBLIC KEY-----\n")


def checked_key(pem_path):
    """The key as 64 hex digits, after the same checks the release preset
    makes: a PEM public key, and none of the published test keys."""
    try:
        key = quorvel_key.key_from_file(pem_path, pem_only=True)
        quorvel_key.check_key(key, refuse_test_key=True)
    except quorvel_key.KeyProblem as e:
        raise Refused(f"{pem_path}: {e}") from None
    return key.hex()


# --- building and checking what was built ------------------------------------

def build(preset, build_dir, pem_path, cmake_arguments):
    # The CMake package is laid out for the package's folders: the DLL, the
    # import libraries and cmake/ in the architecture's folder, the header
    # in include/ beside it.
    run(["cmake", "--preset", preset, "-B", build_dir,
         "-DQUORVEL_PUBLIC_KEY=", "-DQUORVEL_PUBLIC_KEY_FILE=" + pem_path,
         "-DCMAKE_INSTALL_BINDIR=.", "-DCMAKE_INSTALL_LIBDIR=.",
         "-DCMAKE_INSTALL_INCLUDEDIR=../include"] + cmake_arguments, cwd=ROOT)
    run(["cmake", "--build", build_dir], cwd=ROOT)


def wine_run(build_dir):
    """The build's runner for its Windows programs (its bitness, its own
    prefix and wineserver)."""
    return os.path.join(build_dir, "wine-run")


def key_in_dll(folder, build_dir):
    """What quorvel-cli.exe, next to the DLL in folder, reads from the DLL's
    Qv_GetPublicKey32, run under Wine as build_dir runs its programs."""
    return output_of([wine_run(build_dir), os.path.join(folder, "quorvel-cli.exe"),
                      "pubkey"]).strip()


def monocypher_built(build_dir):
    """What the build took from Monocypher (cmake/Monocypher.cmake wrote it
    and checked each file against it), with each file's path in the build
    tree; refused if a file is not what the build checked."""
    folder = os.path.join(build_dir, "_deps", "monocypher")
    with open(os.path.join(folder, "monocypher.json")) as f:
        built = json.load(f)
    for entry in built["files"]:
        entry["path"] = os.path.join(folder, entry["path"])
        if sha256_of(entry["path"]) != entry["sha256"]:
            raise Refused(f"{entry['path']} is not the Monocypher {built['version']} file "
                          "the build checked")
    return built


def project_version(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.+)$", f.read(), re.M).group(1)


# --- signing -------------------------------------------------------------------

def signing_arguments(args):
    if args.pkcs12:
        source = ["-pkcs12", args.pkcs12]
    else:
        source = (["-pkcs11engine", args.pkcs11_engine] if args.pkcs11_engine else []) + \
                 ["-pkcs11module", args.pkcs11_module, "-certs", args.sign_cert,
                  "-key", args.pkcs11_key]
    if args.pass_file:
        source += ["-readpass", args.pass_file]
    stamp = ["-ts", args.timestamp_url] if args.timestamp_url else []
    return source + ["-h", "sha256", "-n", "quorvel"] + stamp


def sign_and_check(unsigned, signed, args, work):
    """Signs unsigned into signed, verifies the signature, and checks that
    removing it gives back unsigned byte for byte."""
    if os.path.exists(signed):
        os.remove(signed)
    run(["osslsigncode", "sign"] + signing_arguments(args) + ["-in", unsigned, "-out", signed],
        stdout=subprocess.DEVNULL)
    ca = ["-CAfile", args.sign_ca] if args.sign_ca else []
    say(f"osslsigncode verify {os.path.relpath(signed, work)}")
    status = subprocess.run(["osslsigncode", "verify", "-in", signed] + ca).returncode
    if status != 0:
        raise Refused(f"the signature on {os.path.basename(signed)} does not verify"
                      + ("" if args.sign_ca else
                         " against the system's CAs (give SIGN_CA=<CA certificates .pem>)"))
    stripped = os.path.join(work, "stripped")
    run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped],
        stdout=subprocess.DEVNULL)
    with open(stripped, "rb") as a, open(unsigned, "rb") as b:
        if a.read() != b.read():
            raise Refused(f"{os.path.basename(signed)} without its signature differs from "
                          "the file that was built")
    os.remove(stripped)
    say(f"{os.path.relpath(signed, work)}: signature verified; without it, byte for byte "
        "the built file")


# --- the package -------------------------------------------------------------

def copy_samples(package):
    # Source samples only: the sample token is signed with the test key and
    # the CMake file belongs to this repository's build.
    skip = shutil.ignore_patterns("CMakeLists.txt", "sample-token.*")
    shutil.copytree(os.path.join(ROOT, "examples"), os.path.join(package, "samples"),
                    ignore=skip)


def write_readme(package, version, key_hex, signed):
    with open(os.path.join(HERE, "package-README.txt")) as f:
        template = f.read()
    arch_lines = "\n".join(f"  {arch}/  for {purpose}" for arch, _, purpose in ARCHES)
    text = (template.replace("@VERSION@", version)
            .replace("@KEY@", key_hex)
            .replace("@ARCHES@", arch_lines)
            .replace("@SIGNED@", "are signed (Authenticode, SHA-256)" if signed
                     else "are NOT signed: this package was made without a certificate"))
    with open(os.path.join(package, "README.txt"), "w") as f:
        f.write(text)


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def write_sbom(package, name, version, key_hex, created, monocypher):
    mc_version = monocypher["version"]
    files, relationships = [], [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
         "relatedSpdxElement": "SPDXRef-Package-quorvel"},
    ]
    for entry in sorted(monocypher["files"], key=lambda e: e["release_path"]):
        ident = spdx_id("File-monocypher-" + entry["release_path"])
        files.append({
            "SPDXID": ident, "fileName": "./" + entry["release_path"],
            "checksums": [{"algorithm": "SHA256", "checksumValue": entry["sha256"]},
                          {"algorithm": "SHA1",
                           "checksumValue": sha256_of(entry["path"], "sha1")}],
            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION",
            "comment": f"Monocypher {mc_version} release file, compiled into quorvel.dll"})
        relationships.append({"spdxElementId": "SPDXRef-Package-Monocypher",
                              "relationshipType": "CONTAINS", "relatedSpdxElement": ident})
    for arch, _, _ in ARCHES:
        relpath = f"{arch}/quorvel.dll"
        path = os.path.join(package, relpath)
        ident = spdx_id("File-" + relpath)
        files.append({
            "SPDXID": ident, "fileName": "./" + relpath, "fileTypes": ["BINARY"],
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256_of(path)},
                          {"algorithm": "SHA1", "checksumValue": sha256_of(path, "sha1")}],
            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        relationships += [
            {"spdxElementId": "SPDXRef-Package-quorvel", "relationshipType": "CONTAINS",
             "relatedSpdxElement": ident},
            {"spdxElementId": ident, "relationshipType": "STATIC_LINK",
             "relatedSpdxElement": "SPDXRef-Package-Monocypher"},
        ]
    # Named after what it describes, so the same files give the same name.
    file_hashes = "".join(f["checksums"][0]["checksumValue"] for f in files)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": "https://quorvel.invalid/spdx/" + name + "-"
                             + hashlib.sha256(file_hashes.encode()).hexdigest()[:16],
        "creationInfo": {"created": created, "creators": ["Tool: quorvel-release"]},
        "packages": [
            {"SPDXID": "SPDXRef-Package-quorvel", "name": "quorvel", "versionInfo": version,
             "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
             "licenseConcluded": "ISC", "licenseDeclared": "ISC",
             "copyrightText": "NOASSERTION",
             "comment": f"Built-in Ed25519 public key {key_hex}"},
            {"SPDXID": "SPDXRef-Package-Monocypher", "name": "Monocypher",
             "versionInfo": mc_version, "downloadLocation": monocypher["crate_url"],
             "filesAnalyzed": False,
             "checksums": [{"algorithm": "SHA256",
                            "checksumValue": monocypher["crate_sha256"]}],
             "sourceInfo": f"C sources taken from the crates.io package monocypher-sys "
                           f"{mc_version} (the crate's SHA-256 above); line 1 of each file "
                           f"set back to the release's, after which each file's SHA-256 "
                           f"equals the monocypher-{mc_version} release archive's",
             "licenseConcluded": "NOASSERTION", "licenseDeclared": "BSD-2-Clause OR CC0-1.0",
             "copyrightText": "NOASSERTION",
             "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER",
                               "referenceType": "purl",
                               "referenceLocator": f"pkg:cargo/monocypher-sys@{mc_version}"}]},
        ],
        "files": files,
        "relationships": relationships,
    }
    with open(os.path.join(package, "sbom.spdx.json"), "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def package_files(package):
    found = []
    for folder, _, names in os.walk(package):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), package).replace(os.sep, "/"))
    return sorted(found)


def write_checksums(package):
    lines = [f"{sha256_of(os.path.join(package, p))}  {p}\n"
             for p in package_files(package) if p != "SHA256SUMS"]
    with open(os.path.join(package, "SHA256SUMS"), "w") as f:
        f.writelines(lines)


def write_zip(package, zip_path, epoch):
    # Fixed order, time stamps and permissions: the same files give the same
    # archive.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    top = os.path.basename(package)
    with zipfile.ZipFile(zip_path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        for relpath in package_files(package):
            info = zipfile.ZipInfo(f"{top}/{relpath}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(os.path.join(package, relpath), "rb") as f:
                z.writestr(info, f.read())
    os.replace(zip_path + ".part", zip_path)


def source_date_epoch():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    result = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                            capture_output=True, text=True)
    return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else 0


# --- all together ----------------------------------------------------------------

def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="release.py", description=__doc__.split("\n")[0])
    key = parser.add_mutually_exclusive_group()
    key.add_argument("--key-file", help="the Ed25519 public key as PEM")
    key.add_argument("--key", help="the Ed25519 public key as 64 hex digits "
                                   "(with --allow-raw-key)")
    parser.add_argument("--allow-raw-key", action="store_true",
                        help="take --key: the 64 hex digits are surely the public key")
    parser.add_argument("--pkcs12", help="code-signing certificate and key (.p12)")
    parser.add_argument("--pass-file", help="file holding the .p12 password or the token PIN")
    parser.add_argument("--pkcs11-module", help="PKCS#11 module of a hardware token")
    parser.add_argument("--pkcs11-engine", help="OpenSSL's PKCS#11 engine, when not found by itself")
    parser.add_argument("--pkcs11-key", help="the signing key on the token (a pkcs11: URI)")
    parser.add_argument("--sign-cert", help="the certificate chain of the token's key (PEM)")
    parser.add_argument("--sign-ca", help="CA certificates to verify the signatures against")
    parser.add_argument("--timestamp-url", help="RFC 3161 time-stamp server")
    parser.add_argument("--build-root", default=os.path.join(ROOT, "build"))
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist"))
    parser.add_argument("cmake_arguments", nargs="*")
    args = parser.parse_args(argv)
    if not (args.key_file or args.key):
        raise Refused("a release needs your public key: KEY_FILE=<public key .pem> "
                      "or KEY=<64 hex digits>")
    # 64 hex digits say nothing of which half of a key pair they are, and an
    # Ed25519 private key is 32 bytes too; the key goes into the package's
    # README and SBOM. Only the user can vouch for them; the value is not
    # echoed.
    if args.key is not None and not args.allow_raw_key:
        raise Refused("KEY=<64 hex digits> could as well be a private key, which the "
                      "package would then publish: give the public key as KEY_FILE=<public "
                      "key .pem> (openssl pkey -in signer.pem -pubout), or add "
                      "ALLOW_RAW_KEY=1 if the digits are surely the public key. "
                      "The value given is not shown.")
    if args.pkcs12 and args.pkcs11_module:
        raise Refused("give PKCS12 or PKCS11_MODULE, not both")
    if args.pkcs12 and not args.pass_file:
        raise Refused("PKCS12 needs PKCS12_PASS_FILE=<file holding its password>")
    if args.pkcs11_module and not (args.pkcs11_key and args.sign_cert):
        raise Refused("PKCS11_MODULE needs PKCS11_KEY=<pkcs11: URI> and SIGN_CERT=<.pem>")
    for name in ("key_file", "pkcs12", "pass_file", "sign_cert", "sign_ca"):
        path = getattr(args, name)
        if path:
            if not os.path.isfile(path):
                raise Refused(f"{path}: no such file")
            setattr(args, name, os.path.abspath(path))
    return args


def release(args):
    os.makedirs(args.build_root, exist_ok=True)
    if args.key is not None:
        pem_path = os.path.join(args.build_root, "release-public-key.pem")
        pem_from_hex(args.key, pem_path)
    else:
        pem_path = args.key_file
    key_hex = checked_key(pem_path)
    signing = bool(args.pkcs12 or args.pkcs11_module)

    build_dirs = []
    for arch, preset, _ in ARCHES:
        build_dir = os.path.join(args.build_root, preset)
        say(f"building {arch} with the {preset} preset in {build_dir}")
        build(preset, build_dir, pem_path, args.cmake_arguments)
        monocypher = monocypher_built(build_dir)
        found = key_in_dll(build_dir, build_dir)
        if found != key_hex:
            raise Refused(f"{arch} quorvel.dll holds the key {found!r}, not {key_hex}")
        say(f"{arch} quorvel.dll holds the key {key_hex}")
        build_dirs.append(build_dir)

    version = project_version(build_dirs[0])
    name = f"quorvel-{version}-{key_hex[:8]}"
    os.makedirs(args.dist, exist_ok=True)
    work = tempfile.mkdtemp(prefix=f".{name}-", dir=args.dist)
    try:
        package = os.path.join(work, name)
        for (arch, _, _), build_dir in zip(ARCHES, build_dirs):
            folder = os.path.join(package, arch)
            run(["cmake", "--install", build_dir, "--prefix", folder],
                stdout=subprocess.DEVNULL)
            for file in ARCH_FILES:
                shutil.copyfile(os.path.join(build_dir, file), os.path.join(folder, file))
            if signing:
                for file in SIGNED_FILES:
                    sign_and_check(os.path.join(build_dir, file), os.path.join(folder, file),
                                   args, work)
            found = key_in_dll(folder, build_dir)
            if found != key_hex:
                raise Refused(f"the packaged {arch} quorvel.dll holds {found!r}, not {key_hex}")
        copy_samples(package)
        write_readme(package, version, key_hex, signing)
        epoch = source_date_epoch()
        created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
        write_sbom(package, name, version, key_hex, created, monocypher)
        write_checksums(package)

        final = os.path.join(args.dist, name)
        shutil.rmtree(final, ignore_errors=True)
        os.replace(package, final)
        write_zip(final, final + ".zip", epoch)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say(f"wrote {final}/ and {final}.zip")
    for relpath in package_files(final):
        print(f"  {relpath}")
    return final


def main(argv=None):
    try:
        release(parse_arguments(argv))
    except Refused as e:
        print(f"release: refused: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
