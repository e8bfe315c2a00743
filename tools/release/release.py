"""Build, check, sign and package quorvel for shipping (`make release`).

    python3 -m tools.release.release (--key-file PEM | --key HEX --allow-raw-key)
               [--pkcs12 P12 --pass-file FILE | --pkcs11-module SO --pkcs11-key URI
                --sign-cert PEM [--pkcs11-engine SO] [--pass-file FILE]]
               [--sign-ca PEM] [--timestamp-url URL] [--require-timestamp]
               [--sample-token FILE --sample-sig FILE]
               [--vendor NAME] [--product NAME] [--version VERSION]
               [--monocypher-crate CRATE] [--out DIR] [--replace] [--build-root DIR]

Makes OUT/quorvel-<version>-<key id>/ (with -unsigned at the end when no
certificate is given) and a zip of it. In order: the key, the sample token,
the signing certificate and its password are checked (the key by
cmake/CheckReleaseKey.cmake, as the release presets check it); each architecture of
ARCHES is built afresh through its release preset, with nothing else of the
user's settings; each built DLL must report exactly the key and accept the
sample token (x86 and x64 through quorvel-cli.exe under Wine, ARM64 through
binding/'s export driver under Debian's Wine for ARM64 and QEMU); the
DLLs and quorvel-cli.exe are signed, each signature verified and removed
again to give back the built bytes; the
package is written with README.txt, sbom.spdx.json, the recipient's checker
check-package.py, the signing certificate and its CA chain (certificates/),
the sample token and its signature (sample-token/), SHA256SUMS and its
signature SHA256SUMS.p7s. All of it happens in a temporary folder inside
OUT, renamed into place last: a failed or interrupted release leaves OUT as
it was. An existing package of the same name is refused unless --replace.

The password of the PKCS#12 file (or a token's PIN) is only ever read by
osslsigncode and OpenSSL themselves, from the file named with -readpass or
-passin: it is never on a command line, in this program's memory, or in its
output.
"""

import argparse
import base64
import collections
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.parse
import zipfile

from tools.build import quorvel_key
from tools.release import der, private_keys, third_party, timestamp

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
HERE = os.path.dirname(os.path.abspath(__file__))

# One entry per architecture the package carries: its folder in the package,
# the configure preset that builds it, what it is for, what its folder
# holds, and how its DLL is run to check it (quorvel-cli.exe under Wine, or
# an ARM64 export driver under Wine for ARM64, as no ARM64 quorvel-cli is
# built).
# Every list of architectures (builds, checks, README, SBOM) is this one.
Arch = collections.namedtuple("Arch", "folder preset purpose files runner")
WINDOWS_FILES = ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a", "quorvel-cli.exe"]
ARCHES = [
    Arch("x86", "release", "32-bit Windows (x86) processes", WINDOWS_FILES, "wine"),
    Arch("x64", "release-win64",
         "64-bit Windows (x64) processes, also on Windows on ARM64 (x64, ARM64EC)",
         WINDOWS_FILES, "wine"),
    Arch("arm64", "release-clang-cl-arm64", "native ARM64 processes on Windows on ARM64",
         ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a"], "wine-arm64"),
]

# Of those files, the ones that get signed.
SIGNED_FILES = ["quorvel.dll", "quorvel-cli.exe"]

# The samples are the files git tracks under examples/, less these: the
# CMake file belongs to this repository's build, the sample token is signed
# with the test key, and the signer recipes are for the vendor's signing
# server, not for a host (docs/signing.md).
SAMPLES_FOLDER = "examples"
SAMPLES_LEFT_OUT = {"examples/CMakeLists.txt", "examples/sample-token.txt",
                    "examples/sample-token.sig.hex"}
SAMPLES_LEFT_OUT_FOLDERS = ("examples/signers/",)
# A PEM block begins a line; a sample's source may well spell the marker.
# (Private keys are refused wherever their marker is: private_keys.py.)
PEM_BLOCK = re.compile(rb"^-----BEGIN [A-Z0-9 ]+-----\r?$", re.M)

# How a sample states the key it expects (EXPECTED_KEY in Python, ExpectedKey
# in C#, ExpectedKeyHex in VBA): the name, an assignment, then the 64 hex
# digits as a string, the only text the release changes in a sample besides
# the remark below, which calls them the test key.
SAMPLE_KEY_STATEMENT = re.compile(
    rb'(?P<head>\b(?:EXPECTED_KEY|ExpectedKey|ExpectedKeyHex)\b[^"\n=]*=\s*")'
    rb'[0-9A-Fa-f]{64}(?=")')
SAMPLE_TEST_KEY_REMARK = b"published test key (RFC 8032 TEST 1) that test builds hold: replace it."
SAMPLE_PACKAGE_KEY_REMARK = b"key built into this package's DLLs (README.txt gives it too)."

# The builds get only these of the user's environment: the compilers, the
# linkers, the resource compilers, CMake and Ninja each read settings of
# their own from it (CL, _CL_, LINK, CPATH, CCC_OVERRIDE_OPTIONS, CMAKE_*
# and more), which would make the release differ from one built elsewhere.
# What is kept finds the tools, a place for temporary files, and the way
# out to fetch Monocypher's crate.
BUILD_ENV_KEPT = re.compile(r"^(PATH|HOME|USER|LOGNAME|TMPDIR|"
                            r"(http|https|ftp|no|all)_proxy|(HTTP|HTTPS|FTP|NO|ALL)_PROXY|"
                            r"SSL_CERT_FILE|SSL_CERT_DIR|CURL_CA_BUNDLE|PYENV_ROOT|PYENV_VERSION)$")
BUILD_ENV_FIXED = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}

# What a path given to the release may hold. Every path reaches the tools
# as one argument, never through a shell of ours; but windres runs its
# preprocessor through sh, escaping only spaces, with the path of a
# resource script inside the build trees (OUT, or BUILD_ROOT) or the
# sources, and a path also goes into OpenSSL's configuration file (the
# PKCS#11 module). Spaces are escaped there and quoted everywhere else;
# nothing else a shell or a configuration reads as syntax passes.
SAFE_PATH = re.compile(r"[A-Za-z0-9 /._+,=@~-]*")
PATH_SETTINGS = [("key_file", "KEY_FILE"), ("pkcs12", "PKCS12"),
                 ("pass_file", "PKCS12_PASS_FILE"), ("pkcs11_module", "PKCS11_MODULE"),
                 ("pkcs11_engine", "PKCS11_ENGINE"), ("sign_cert", "SIGN_CERT"),
                 ("sign_ca", "SIGN_CA"), ("sample_token", "SAMPLE_TOKEN"),
                 ("sample_sig", "SAMPLE_SIG"), ("monocypher_crate", "MONOCYPHER_CRATE"),
                 ("out", "OUT"), ("build_root", "BUILD_ROOT (--build-root)")]

MAX_SAMPLE_TOKEN = 1 << 20

# What the package gives a recipient to check it with, beside the pin they
# hold: the checker (a copy of check_package.py), the certificates, the
# sample token.
CHECKER = "check-package.py"
CERTIFICATES_FOLDER = "certificates"
SAMPLE_FOLDER = "sample-token"
CERTIFICATE_PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n(.*?)-----END CERTIFICATE-----",
                             re.S)


class Refused(Exception):
    """A reason not to ship; shown to the user as it is."""


class Failed(Exception):
    """A step that did not work; shown with the end of its log, if any."""

    def __init__(self, message, log=None):
        super().__init__(message)
        self.log = log


class Interrupted(Exception):
    pass


def shown(text):
    """Text from the user as one line."""
    return text if text.isprintable() else repr(text)


def say(text):
    print(f"release: {text}", flush=True)


def file_digest(path, algorithm):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def sha256_of(path):
    return file_digest(path, "sha256")


def sha1_of(path):
    return file_digest(path, "sha1")


# --- files -------------------------------------------------------------------

def create(path, data, mode=0o644):
    """Writes a new file: refused if anything, a link included, has the name."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def read_regular(path, limit=None):
    """A regular file's bytes, never through a link."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise Refused(f"{path}: not a regular file")
        data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:
        raise Refused(f"{path}: more than {limit} bytes")
    return data


def copy_new(source, destination):
    create(destination, read_regular(source))


# --- running programs ----------------------------------------------------------

class Logs:
    """Each step's output goes to a log in the release's temporary folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)

    def run(self, command, log, env=None, cwd=None):
        path = os.path.join(self.folder, log)
        with open(path, "ab") as out:
            out.write(("$ " + shlex.join(command) + "\n").encode())
            out.flush()
            status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, env=env, cwd=cwd).returncode
        if status != 0:
            raise Failed(f"{os.path.basename(command[0])} {command[1]} failed "
                         f"(exit status {status})", log=path)


def output_of(command, env=None, stdin=subprocess.DEVNULL):
    """Exit status, standard output and error of a command, through files.
    Interrupted meanwhile, the command is asked to end and waited for rather
    than killed: the Wine runner then stops what it started in a prefix that
    lies in the temporary folder, before that folder goes."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env, stdin=stdin)
        try:
            status = process.wait()
        except BaseException:
            process.terminate()
            process.wait()
            raise
        out.seek(0)
        err.seek(0)
        return (status, out.read().decode(errors="replace"),
                err.read().decode(errors="replace"))


def wine_run(build_dir):
    """The build's runner for its Windows programs (its bitness, its own
    prefix and wineserver)."""
    return os.path.join(build_dir, "wine-run")


def run_windows(build_dir, program, arguments):
    """Runs a Windows program of that build's architecture, as that build
    runs its own: (exit status, standard output, standard error). The runner
    leaves no Wine process behind, so the temporary folder can go at once."""
    return output_of([wine_run(build_dir), program] + arguments)


def loader_driver(build_dir):
    """The ARM64 DLL's checker, built beside its build by build_loader."""
    return os.path.join(build_dir, "arm64-hosts", "export_driver.exe")


def build_loader(build_dir, logs, log):
    """binding/'s export driver as an ARM64 Windows program, linked with
    the built DLL's import library, run under the build's runner (Debian's
    Wine for ARM64 under QEMU). (No ARM64 quorvel-cli is built, and this
    machine has no Windows on ARM64.)"""
    folder = os.path.dirname(loader_driver(build_dir))
    toolchain = os.path.join(ROOT, "cmake", "toolchain-aarch64-windows.cmake")
    env = build_env()
    logs.run(["cmake", "-S", os.path.join(ROOT, "binding"), "-B", folder,
              "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
              "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
              "-DQUORVEL_DLL=" + os.path.join(build_dir, "quorvel.dll"),
              "-DQUORVEL_IMPORT_LIBRARY=" + os.path.join(build_dir, "quorvel.lib")],
             log, env=env, cwd=ROOT)
    logs.run(["cmake", "--build", folder, "--target", "export_driver"], log, env=env, cwd=ROOT)


def run_in_loader(build_dir, folder, request):
    """One request to the export driver (key, str SIGNATURE TOKEN, ...) for
    the quorvel.dll in folder, which the Windows loader takes from beside
    the driver: (exit status, answer, standard error)."""
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryFile() as stdin:
        driver = os.path.join(scratch, "export_driver.exe")
        shutil.copyfile(loader_driver(build_dir), driver)
        shutil.copyfile(os.path.join(folder, "quorvel.dll"), os.path.join(scratch, "quorvel.dll"))
        stdin.write(request.encode() + b"\n")
        stdin.seek(0)
        return output_of([wine_run(build_dir), driver], stdin=stdin)


# --- the key and the sample token ------------------------------------------------

def pem_of_key(key):
    der = quorvel_key.ED25519_SPKI_PREFIX + key
    return ("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode()
            + "\n-----END PUBLIC KEY-----\n")


def key_settings(args):
    """The key as the release presets get it. Whether they take hex digits
    is theirs to say (cmake/PublicKey.cmake): --allow-raw-key asks them to."""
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


def check_sample_in_dll(work, arch, folder, build_dir):
    token = os.path.join(work, "sample-token")
    signature = os.path.join(work, "sample-token.sig")
    if arch.runner == "wine-arm64":
        with open(token, "rb") as t, open(signature, "rb") as g:
            request = f"str {g.read().hex()} {t.read().hex() or '-'}"
        status, out, err = run_in_loader(build_dir, folder, request)
        ok = (status, out.strip()) == (0, "1")
        how = "the export driver under Wine for ARM64"
    else:
        status, out, err = run_windows(build_dir, os.path.join(folder, "quorvel-cli.exe"),
                                       ["verify", "--token-file", token,
                                        "--sig-file", signature])
        ok = (status, out.strip()) == (0, "valid")
        how = "quorvel-cli verify"
    if not ok:
        raise Refused(f"the packaged {arch.folder} quorvel.dll does not accept the sample "
                      f"token ({how}: {out.strip() or err.strip()!r}, exit status {status})")


# --- the signing certificate -----------------------------------------------------

CODE_SIGNING = "1.3.6.1.5.5.7.3.3"


def certificate_details(pem_path):
    """Subject, issuer and validity as OpenSSL shows them; the SHA-256, the
    extended key usage and the validity in seconds from the certificate's
    own DER."""
    status, out, err = output_of(["openssl", "x509", "-in", pem_path, "-noout", "-subject",
                                  "-issuer", "-startdate", "-enddate", "-dateopt", "iso_8601"])
    if status != 0:
        raise Refused(f"{pem_path}: no certificate OpenSSL can read")
    fields = dict(re.findall(r"^(subject|issuer|notBefore|notAfter)=\s*(.*)$", out, re.M))
    der_bytes = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"],
                               capture_output=True).stdout
    try:
        usages = der.extended_key_usage(der_bytes)
        valid_from, valid_to = der.validity(der_bytes)
    except (der.NotDer, ValueError, IndexError):
        raise Refused(f"{pem_path}: a certificate whose extensions or validity cannot be "
                      "read") from None
    return {
        "subject": fields.get("subject", "?"),
        "issuer": fields.get("issuer", "?"),
        "not_before": fields.get("notBefore", "?"),
        "not_after": fields.get("notAfter", "?"),
        "sha256": hashlib.sha256(der_bytes).hexdigest(),
        "extended_key_usage": usages,
        "valid_from": valid_from,
        "valid_to": valid_to,
    }


def refuse_unfit_signer(signer, now):
    """A certificate that cannot sign code now: its extended key usage
    lacks codeSigning (or it has none), or now is outside its validity."""
    usages = signer["extended_key_usage"]
    if usages is None or CODE_SIGNING not in usages:
        named = "names no extended key usage" if usages is None else \
            "has no codeSigning among its extended key usages (" + ", ".join(usages) + ")"
        raise Refused(f"the certificate {signer['subject']} is not for code signing: it {named}")
    if now < signer["valid_from"]:
        raise Refused(f"the certificate {signer['subject']} is not valid yet: from "
                      f"{signer['not_before']}")
    if now > signer["valid_to"]:
        raise Refused(f"the certificate {signer['subject']} expired on {signer['not_after']}")


def check_certificate(work, args):
    """Checks the signing certificate before anything is built: a PKCS#12
    file that opens with its password, or a token's certificate; code
    signing among its uses; valid now. Writes it (and the PKCS#12 file's CA
    certificates) to work/signer.pem and work/signer-chain.pem."""
    leaf = os.path.join(work, "signer.pem")
    chain = os.path.join(work, "signer-chain.pem")
    if args.pkcs12:
        with open(args.pkcs12, "rb") as f:
            head = f.read(64)
        if b"-----BEGIN" in head:
            raise Refused(f"PKCS12={args.pkcs12} is a PEM file, not PKCS#12 (.p12/.pfx): "
                          "make one with openssl pkcs12 -export -inkey <key> -in <certificate> "
                          "-certfile <CA chain> -out code-signing.p12")
        for extra in ([], ["-legacy"]):
            status, _, err = output_of(["openssl", "pkcs12", "-in", args.pkcs12, "-passin",
                                        "file:" + args.pass_file, "-nokeys", "-clcerts",
                                        "-out", leaf] + extra)
            if status == 0 or "unsupported" not in err:
                break
        if status != 0:
            if re.search(r"mac verify|invalid password", err, re.I):
                raise Refused(f"the password in {args.pass_file} does not open "
                              f"{args.pkcs12} (checked before building)")
            raise Refused(f"{args.pkcs12}: not a PKCS#12 file OpenSSL can read")
        output_of(["openssl", "pkcs12", "-in", args.pkcs12, "-passin",
                   "file:" + args.pass_file, "-nokeys", "-cacerts", "-out", chain] + extra)
    else:
        status, _, _ = output_of(["openssl", "x509", "-in", args.sign_cert, "-out", leaf])
        if status != 0:
            raise Refused(f"SIGN_CERT={args.sign_cert}: no PEM certificate in it")
        copy_new(args.sign_cert, chain)
    if os.path.getsize(leaf) == 0:
        raise Refused(f"{args.pkcs12 or args.sign_cert}: holds no certificate for its key")
    signer = certificate_details(leaf)
    refuse_unfit_signer(signer, time.time())
    return signer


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
    return source + ["-h", "sha256", "-n", args.product or "quorvel"] + stamp


def sign_and_check(unsigned, signed, args, work, logs):
    """Signs unsigned into signed, verifies the signature, and checks that
    removing it gives back unsigned byte for byte."""
    name = os.path.relpath(signed, work)
    logs.run(["osslsigncode", "sign"] + signing_arguments(args) +
             ["-in", unsigned, "-out", signed], "osslsigncode.log")
    ca = ["-CAfile", args.sign_ca] if args.sign_ca else []
    try:
        logs.run(["osslsigncode", "verify", "-in", signed] + ca, "osslsigncode.log")
    except Failed as e:
        raise Failed(f"the signature on {name} does not verify"
                     + ("" if args.sign_ca else " against the system's CAs (give "
                        "SIGN_CA=<CA certificates .pem>)"), log=e.log) from None
    stripped = os.path.join(work, "stripped")
    logs.run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped],
             "osslsigncode.log")
    if sha256_of(stripped) != sha256_of(unsigned):
        raise Failed(f"{name} without its signature differs from the file that was built")
    os.remove(stripped)


def manifest_signing_arguments(args, work):
    """How OpenSSL reaches the signing key: the PKCS#12 file, or the token
    through its PKCS#11 engine (set up by a configuration file of our own)."""
    if args.pkcs12:
        return ["-inkey", args.pkcs12], None
    config = os.path.join(work, "pkcs11-openssl.cnf")
    engine = f"dynamic_path = {args.pkcs11_engine}\n" if args.pkcs11_engine else ""
    create(config, "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                   "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n" + engine +
                   f"MODULE_PATH = {args.pkcs11_module}\ninit = 0\n")
    return (["-engine", "pkcs11", "-keyform", "engine", "-inkey", args.pkcs11_key],
            dict(os.environ, OPENSSL_CONF=config))


def sign_manifest(package, args, work, logs):
    """SHA256SUMS.p7s: a detached CMS signature of SHA256SUMS by the same
    certificate, with its chain."""
    key, env = manifest_signing_arguments(args, work)
    sums = os.path.join(package, "SHA256SUMS")
    out = os.path.join(work, "SHA256SUMS.p7s")
    password = ["-passin", "file:" + args.pass_file] if args.pass_file else []
    chain = os.path.join(work, "signer-chain.pem")
    certfile = ["-certfile", chain] if os.path.getsize(chain) else []
    logs.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", sums,
              "-signer", os.path.join(work, "signer.pem")] + key + password + certfile +
             ["-outform", "DER", "-out", out], "openssl-cms.log", env=env)
    copy_new(out, os.path.join(package, "SHA256SUMS.p7s"))
    ca = ["-CAfile", args.sign_ca] if args.sign_ca else []
    try:
        logs.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                  os.path.join(package, "SHA256SUMS.p7s"), "-content", sums,
                  "-purpose", "any", "-out", os.devnull] + ca, "openssl-cms.log")
    except Failed as e:
        raise Failed("SHA256SUMS.p7s does not verify", log=e.log) from None


# --- building and checking what was built ------------------------------------------

def build_env():
    kept = {k: v for k, v in os.environ.items() if BUILD_ENV_KEPT.match(k)}
    return dict(kept, **BUILD_ENV_FIXED)


def build(preset, build_dir, args, logs, log):
    # The CMake package is laid out for the package's folders: the DLL, the
    # import libraries and cmake/ in the architecture's folder, the header
    # in include/ beside it.
    settings = key_settings(args) + [
                "-DQUORVEL_VENDOR=" + (args.vendor or ""),
                "-DQUORVEL_PRODUCT=" + (args.product or ""),
                "-DCMAKE_INSTALL_BINDIR=.", "-DCMAKE_INSTALL_LIBDIR=.",
                "-DCMAKE_INSTALL_INCLUDEDIR=../include"]
    if args.monocypher_crate:
        settings.append("-DQUORVEL_MONOCYPHER_CRATE=" + args.monocypher_crate)
    env = build_env()
    logs.run(["cmake", "--preset", preset, "-B", build_dir] + settings, log, env=env, cwd=ROOT)
    logs.run(["cmake", "--build", build_dir], log, env=env, cwd=ROOT)


def key_in_dll(arch, build_dir, folder):
    """What the DLL in folder answers to Qv_GetPublicKey32: read by
    quorvel-cli.exe pubkey beside it, or by the ARM64 export driver."""
    if arch.runner == "wine-arm64":
        status, out, err = run_in_loader(build_dir, folder, "key")
        how = "the export driver under Wine for ARM64"
    else:
        status, out, err = run_windows(build_dir, os.path.join(folder, "quorvel-cli.exe"),
                                       ["pubkey"])
        how = "quorvel-cli.exe pubkey"
    if status != 0:
        raise Failed(f"{how} on {folder}/quorvel.dll failed (exit status {status}): "
                     f"{err.strip()[-400:]}")
    return out.strip()


def monocypher_built(build_dir):
    """What the build took from Monocypher (cmake/Monocypher.cmake wrote it
    and checked each file against it), with each file's path in the build
    tree; refused if a file is not what the build checked."""
    folder = os.path.join(build_dir, "_deps", "monocypher")
    with open(os.path.join(folder, "monocypher.json")) as f:
        built = json.load(f)
    for entry in built["files"] + [built["licence"]]:
        entry["path"] = os.path.join(folder, entry["path"])
        if sha256_of(entry["path"]) != entry["sha256"]:
            raise Refused(f"{entry['path']} is not the Monocypher {built['version']} file "
                          "the build checked")
    return built


def shipped_components(monocypher, build_dirs):
    """What others wrote, in which of the package's binaries
    (tools/release/third_party.py)."""
    try:
        components = [third_party.monocypher_component(
            monocypher, [f"{arch.folder}/quorvel.dll" for arch in ARCHES])]
        components.append(third_party.json_component(
            [(build_dir, f"{arch.folder}/quorvel-cli.exe")
             for arch, build_dir in zip(ARCHES, build_dirs) if "quorvel-cli.exe" in arch.files]))
        for arch, build_dir in zip(ARCHES, build_dirs):
            components += third_party.runtime_components(arch.folder, build_dir, arch.files)
    except (third_party.Unknown, OSError) as e:
        raise Failed(f"cannot tell where a part of the binaries came from: {e}") from None
    return components


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(quorvel VERSION ([0-9.]+)", f.read(), re.M).group(1)


# --- the package ------------------------------------------------------------------

def git(*arguments, text=True):
    result = subprocess.run(["git", "-C", ROOT] + list(arguments), capture_output=True)
    if result.returncode != 0:
        raise Refused("the samples are taken from the last commit: run the release in a "
                      "git clone of quorvel with at least one commit")
    if not text:
        return result.stdout
    return [p for p in result.stdout.decode().split("\0") if p]


def committed_blob(object_id):
    return git("cat-file", "blob", object_id, text=False)


def sample_files():
    """The files under examples/ as the last commit holds them (but
    SAMPLES_LEFT_OUT), checked: no link, no Windows program or library,
    nothing PEM, no private key in any form. What differs in the working
    tree, and files that lie there untracked, are named and not packaged."""
    files, committed = [], set()
    for entry in git("ls-tree", "-r", "-z", "--full-tree", "HEAD", "--", SAMPLES_FOLDER):
        meta, path = entry.split("\t", 1)
        mode, kind, object_id = meta.split()
        committed.add(path)
        if path in SAMPLES_LEFT_OUT or path.startswith(SAMPLES_LEFT_OUT_FOLDERS):
            continue
        if mode == "120000":
            raise Refused(f"{path} is a symbolic link: the samples must be plain files")
        if kind != "blob":
            raise Refused(f"{path} is not a file (a submodule?): the samples must be plain files")
        data = committed_blob(object_id)
        refuse_unshippable(path, data)
        files.append((path, data))
    changed = git("diff", "--name-only", "-z", "HEAD", "--", SAMPLES_FOLDER)
    shipped = {path for path, _ in files}
    edited = sorted(p for p in changed if p in shipped)
    added = sorted(p for p in changed if p not in committed)
    if edited:
        say("not packaged as changed since the last commit (packaged as committed): "
            + ", ".join(edited))
    if added:
        say("not packaged (not committed): " + ", ".join(added))
    untracked = git("ls-files", "-z", "--others", "--", SAMPLES_FOLDER)
    if untracked:
        say("not packaged (not tracked by git): " + ", ".join(sorted(untracked)))
    return files


def refuse_unshippable(path, data):
    if data.startswith(b"MZ"):
        raise Refused(f"{path} is a Windows program or DLL: not a sample to ship")
    refuse_private_key(path, data)
    if PEM_BLOCK.search(data):
        raise Refused(f"{path} holds PEM data (a key or certificate?): not a sample "
                      "to ship")


def refuse_private_key(path, data):
    found = private_keys.private_key_material(data)
    if found:
        raise Refused(f"{path} holds what looks like {found}: private key material "
                      "is never shipped")


def refuse_private_keys_in(package):
    """Every file of the package read for private key material, before the
    package is signed."""
    for relpath in package_paths(package):
        refuse_private_key(relpath, read_regular(os.path.join(package, relpath)))


def write_samples(package, files):
    for path, data in files:
        destination = os.path.join(package, "samples",
                                   os.path.relpath(path, SAMPLES_FOLDER))
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        create(destination, data)


def with_package_key(path, data, key_hex):
    """A sample as the package ships it: one that states the key it expects
    (the published test key, in the repository) expects the package's key,
    and its remark on that key says so. A sample that names the test key
    anywhere else, or states a key more than once, is refused: shipped, it
    would refuse the package's DLLs."""
    statements = SAMPLE_KEY_STATEMENT.findall(data)
    if len(statements) > 1:
        raise Refused(f"{path} states the key it expects {len(statements)} times: the "
                      "release writes the package's key into exactly one statement")
    if data.count(SAMPLE_TEST_KEY_REMARK) > 1:
        raise Refused(f"{path}: more than one remark on the test key to rewrite")
    data = SAMPLE_KEY_STATEMENT.sub(lambda m: m.group("head") + key_hex.encode(), data)
    data = data.replace(SAMPLE_TEST_KEY_REMARK, SAMPLE_PACKAGE_KEY_REMARK)
    if quorvel_key.TEST_KEY.hex().encode() in data.lower():
        raise Refused(f"{path} names the published test key outside the one statement of "
                      "the key it expects: shipped, it would expect the test key")
    return data


def certificates_in(pem_path):
    """The DER of each certificate of a PEM file, in order."""
    return [base64.b64decode(body) for body in CERTIFICATE_PEM.findall(read_regular(pem_path))]


def pem_of_certificates(ders):
    return "".join("-----BEGIN CERTIFICATE-----\n"
                   + "\n".join(textwrap.wrap(base64.b64encode(der).decode(), 64))
                   + "\n-----END CERTIFICATE-----\n" for der in ders)


def write_certificates(package, work, args):
    """certificates/signer.pem, the signing certificate; ca-chain.pem, the
    CA certificates of SIGN_CA and of the PKCS#12 file (or the token's
    chain), each once, without the signing certificate."""
    leaf = certificates_in(os.path.join(work, "signer.pem"))[0]
    chain = []
    for source in (args.sign_ca, os.path.join(work, "signer-chain.pem")):
        if source and os.path.exists(source):
            chain += [der for der in certificates_in(source) if der != leaf and der not in chain]
    folder = os.path.join(package, CERTIFICATES_FOLDER)
    os.mkdir(folder)
    create(os.path.join(folder, "signer.pem"), pem_of_certificates([leaf]))
    if chain:
        create(os.path.join(folder, "ca-chain.pem"), pem_of_certificates(chain))


def write_recipient_files(package, work, signing, args):
    """What README.txt's checks need beside the pin: the checker, the
    certificates, and the sample token and its signature (64 bytes), as
    checked before the build."""
    copy_new(os.path.join(HERE, "check_package.py"), os.path.join(package, CHECKER))
    if signing:
        write_certificates(package, work, args)
    if args.sample_token:
        folder = os.path.join(package, SAMPLE_FOLDER)
        os.mkdir(folder)
        copy_new(os.path.join(work, "sample-token"), os.path.join(folder, "token.txt"))
        copy_new(os.path.join(work, "sample-token.sig"), os.path.join(folder, "token.sig"))


def readme_text(version, key_hex, signer, sample_sha256, args):
    """package-README.txt with its fields filled in, and each block between
    @signed@ and @end@ (or @unsigned@ and @end@) kept only for a package
    made that way, and between @sample@ and @end@ only with a sample token."""
    with open(os.path.join(HERE, "package-README.txt")) as f:
        template = f.read()
    kept, keep = [], True
    for line in template.splitlines(keepends=True):
        tag = line.strip()
        if tag in ("@signed@", "@unsigned@"):
            keep = (tag == "@signed@") == bool(signer)
        elif tag == "@sample@":
            keep = bool(sample_sha256)
        elif tag == "@end@":
            keep = True
        elif keep:
            kept.append(line)
    text = "".join(kept)
    arch_lines = "\n".join(f"  {a.folder + '/':7}for {a.purpose}" for a in ARCHES)
    if sample_sha256:
        sample = ("Before this package was written, each DLL here accepted the sample\n"
                  f"token of {SAMPLE_FOLDER}/, signed by the vendor's signer (x86 and x64:\n"
                  "quorvel-cli.exe verify under Wine; arm64: Wine for ARM64 under emulation).\n\n"
                  f"  sample token SHA-256:  {sample_sha256}")
        token_files = (f", here in {SAMPLE_FOLDER}/",
                       f"{SAMPLE_FOLDER}\\token.txt", f"{SAMPLE_FOLDER}\\token.sig")
    else:
        sample = ("No sample token was checked when this package was made: check one\n"
                  "of the vendor's tokens yourself (below) before relying on it.")
        token_files = ("", "token.txt", "token.sig")
    fields = {
        "@VERSION@": version, "@KEY@": key_hex, "@ARCHES@": arch_lines,
        "@SAMPLE@": sample,
        "@TOKEN_FILES_NOTE@": token_files[0], "@TOKEN_FILE@": token_files[1],
        "@SIG_FILE@": token_files[2],
        "@VENDOR@": f" for {args.vendor}" if args.vendor else "",
    }
    if signer:
        fields.update({"@SIGNER_SUBJECT@": signer["subject"],
                       "@SIGNER_ISSUER@": signer["issuer"],
                       "@SIGNER_VALID@": f"{signer['not_before']} to {signer['not_after']}",
                       "@SIGNER_SHA256@": signer["sha256"],
                       "@TIMESTAMP@": "time-stamped" if args.timestamp_url else
                       f"NOT time-stamped: they lapse when the certificate expires "
                       f"({signer['not_after']})"})
    for name, value in fields.items():
        text = text.replace(name, value)
    title, underline, rest = text.split("\n", 2)
    return f"{title}\n{'=' * len(title)}\n{rest}"


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def spdx_file(ident, file_name, path, **fields):
    return dict({"SPDXID": ident, "fileName": file_name,
                 "checksums": [{"algorithm": "SHA256", "checksumValue": sha256_of(path)},
                               {"algorithm": "SHA1", "checksumValue": sha1_of(path)}],
                 "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"}, **fields)


def verification_code(files):
    """SPDX's package verification code: the SHA-1 of its files' SHA-1s,
    sorted and joined."""
    sha1s = sorted(c["checksumValue"] for f in files for c in f["checksums"]
                   if c["algorithm"] == "SHA1")
    return {"packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()}


def relationship(element, kind, related):
    return {"spdxElementId": element, "relationshipType": kind,
            "relatedSpdxElement": related}


def component_package(component):
    """An SPDX package for a component taken from Debian's packages."""
    debian = ", ".join(f"{p} {v}" for p, v in component.debian)
    return {
        "SPDXID": spdx_id("Package-" + component.ident), "name": component.name,
        "versionInfo": component.version, "supplier": "NOASSERTION",
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "sourceInfo": f"from the Debian package{'s' if len(component.debian) > 1 else ''} "
                      f"{debian} of the build machine",
        "licenseConcluded": "NOASSERTION", "licenseDeclared": component.licence or "NOASSERTION",
        "licenseComments": f"the text: LICENSES/{component.text_name}.txt",
        "copyrightText": "NOASSERTION",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": "pkg:deb/debian/" + urllib.parse.quote(p, safe="")
                                              + "@" + urllib.parse.quote(v, safe="")}
                         for p, v in component.debian]}


def sbom_text(package, name, version, key_hex, created, monocypher, components, vendor):
    """The SBOM (SPDX 2.3): quorvel holds the package's binaries; each binary
    statically links what others wrote (the components), and each
    quorvel-cli.exe loads the DLL beside it."""
    mc_version = monocypher["version"]
    quorvel, mc = "SPDXRef-Package-quorvel", "SPDXRef-Package-Monocypher"
    relationships = [relationship("SPDXRef-DOCUMENT", "DESCRIBES", quorvel)]
    mc_files = []
    for entry in sorted(monocypher["files"], key=lambda e: e["release_path"]):
        mc_files.append(spdx_file(
            spdx_id("File-monocypher-" + entry["release_path"]),
            "./" + entry["release_path"], entry["path"], fileTypes=["SOURCE"],
            comment=f"Monocypher {mc_version} release file, compiled into quorvel.dll"))
        relationships.append(relationship(mc, "CONTAINS", mc_files[-1]["SPDXID"]))
    shipped = []
    for arch in ARCHES:
        for file in arch.files:
            relpath = f"{arch.folder}/{file}"
            kind = "BINARY" if file.endswith((".dll", ".exe")) else "ARCHIVE"
            shipped.append(spdx_file(spdx_id("File-" + relpath), "./" + relpath,
                                     os.path.join(package, relpath), fileTypes=[kind]))
            relationships.append(relationship(quorvel, "CONTAINS", shipped[-1]["SPDXID"]))
        if "quorvel-cli.exe" in arch.files:
            relationships.append(relationship(
                spdx_id(f"File-{arch.folder}/quorvel-cli.exe"), "DEPENDS_ON",
                spdx_id(f"File-{arch.folder}/quorvel.dll")))
    for component in components:
        target = mc if component.ident == "Monocypher" else \
            spdx_id("Package-" + component.ident)
        relationships += [relationship(spdx_id("File-" + relpath), "STATIC_LINK", target)
                          for relpath in component.linked_into]
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": "",
        "creationInfo": {"created": created, "creators": ["Tool: quorvel-release"]},
        "packages": [
            {"SPDXID": quorvel, "name": "quorvel", "versionInfo": version,
             "supplier": f"Organization: {vendor}" if vendor else "NOASSERTION",
             "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
             "packageVerificationCode": verification_code(shipped),
             "licenseConcluded": "ISC", "licenseDeclared": "ISC",
             "licenseComments": "the text: LICENSES/quorvel.txt",
             "copyrightText": "NOASSERTION",
             "comment": f"Built-in Ed25519 public key {key_hex}"},
            {"SPDXID": mc, "name": "Monocypher",
             "versionInfo": mc_version, "supplier": "NOASSERTION",
             "downloadLocation": monocypher["crate_url"],
             "filesAnalyzed": True, "packageVerificationCode": verification_code(mc_files),
             "checksums": [{"algorithm": "SHA256",
                            "checksumValue": monocypher["crate_sha256"]}],
             "sourceInfo": f"C sources taken from the crates.io package monocypher-sys "
                           f"{mc_version} (the crate's SHA-256 above); line 1 of each file "
                           f"set back to the release's, after which each file's SHA-256 "
                           f"equals the monocypher-{mc_version} release archive's",
             "licenseConcluded": "NOASSERTION", "licenseDeclared": "BSD-2-Clause OR CC0-1.0",
             "licenseComments": "the text: LICENSES/Monocypher.txt",
             "copyrightText": "NOASSERTION",
             "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER",
                               "referenceType": "purl",
                               "referenceLocator": f"pkg:cargo/monocypher-sys@{mc_version}"}]},
        ] + [component_package(c) for c in components if c.ident != "Monocypher"],
        "files": mc_files + shipped,
        "relationships": relationships,
    }
    # Named after what it says, so that the same files give the same name.
    content = hashlib.sha256(json.dumps(document, sort_keys=True).encode()).hexdigest()
    document["documentNamespace"] = ("https://quorvel.invalid/spdx/" + name + "-"
                                     + content[:16])
    return json.dumps(document, indent=2) + "\n"


def package_paths(package, folders=False):
    """The package's files (or its folders), relative, with / between names."""
    found = []
    for top, dirs, names in os.walk(package):
        for name in (dirs if folders else names):
            found.append(os.path.relpath(os.path.join(top, name), package).replace(os.sep, "/"))
    return sorted(found)


def checksums_text(package):
    return "".join(f"{sha256_of(os.path.join(package, p))}  {p}\n"
                   for p in package_paths(package)
                   if p not in ("SHA256SUMS", "SHA256SUMS.p7s"))


def write_zip(package, zip_path, epoch):
    # Fixed order, time stamps and permissions, a folder entry for each
    # folder: the same files give the same archive.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    top = os.path.basename(package)
    fd = os.open(zip_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "wb") as f, zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED) as z:
        for relpath in [""] + package_paths(package, folders=True):
            info = zipfile.ZipInfo(f"{top}/{relpath}/".replace("//", "/"), date_time=stamp)
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        for relpath in package_paths(package):
            info = zipfile.ZipInfo(f"{top}/{relpath}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            z.writestr(info, read_regular(os.path.join(package, relpath)))


def source_date_epoch():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    result = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                            capture_output=True, text=True)
    return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else 0


HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def move_into_place(work, name, out, replace):
    """Renames the new folder and zip into OUT, setting aside what they
    replace. Signals are held from the first rename on: should a rename
    fail, what was moved is moved back and they are let through; once both
    renames are done the package is complete, and they stay held, so that
    nothing can say otherwise, until release_held_signals."""
    targets = [(os.path.join(work, name + ".zip"), os.path.join(out, name + ".zip")),
               (os.path.join(work, name), os.path.join(out, name))]
    replaced = os.path.join(work, "replaced")
    os.mkdir(replaced)
    signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    moved, set_aside = [], []
    try:
        for _, target in targets:
            if os.path.lexists(target):
                if not replace:
                    raise Refused(f"{target} exists (made meanwhile); REPLACE=1 replaces it")
                aside = os.path.join(replaced, os.path.basename(target))
                os.rename(target, aside)
                set_aside.append((aside, target))
        for new, target in targets:
            os.rename(new, target)
            moved.append((new, target))
    except BaseException:
        for new, target in reversed(moved):
            os.rename(target, new)
        for aside, target in reversed(set_aside):
            os.rename(aside, target)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS)
        raise


def release_held_signals():
    """Ends the hold of move_into_place: the signals that came meanwhile are
    dropped (the release they asked to stop was complete by then) and
    named."""
    pending = signal.sigpending() & HELD_SIGNALS
    handlers = {signum: signal.signal(signum, signal.SIG_IGN) for signum in pending}
    signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS)
    for signum, handler in handlers.items():
        signal.signal(signum, handler)
    return sorted(signal.Signals(signum).name for signum in pending)


# --- all together -------------------------------------------------------------------

def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="python3 -m tools.release.release", description=__doc__.split("\n")[0])
    key = parser.add_mutually_exclusive_group()
    key.add_argument("--key-file", help="the Ed25519 public key as PEM")
    key.add_argument("--key", help="the Ed25519 public key as 64 hex digits "
                                   "(with --allow-raw-key)")
    parser.add_argument("--allow-raw-key", action="store_true",
                        help="take --key: the 64 hex digits are surely the public key "
                             "(needs --sample-token and --sample-sig)")
    parser.add_argument("--pkcs12", help="code-signing certificate and key (.p12)")
    parser.add_argument("--pass-file", help="file holding the .p12 password or the token PIN")
    parser.add_argument("--pkcs11-module", help="PKCS#11 module of a hardware token")
    parser.add_argument("--pkcs11-engine", help="OpenSSL's PKCS#11 engine, when not found by itself")
    parser.add_argument("--pkcs11-key", help="the signing key on the token (a pkcs11: URI)")
    parser.add_argument("--sign-cert", help="the certificate chain of the token's key (PEM)")
    parser.add_argument("--sign-ca", help="CA certificates to verify the signatures against")
    parser.add_argument("--timestamp-url", help="RFC 3161 time-stamp server")
    parser.add_argument("--require-timestamp", action="store_true",
                        help="refuse a signed release without --timestamp-url")
    parser.add_argument("--sample-token", help="a token made by your signer")
    parser.add_argument("--sample-sig", help="its signature (64 bytes or 128 hex digits)")
    parser.add_argument("--vendor", help="CompanyName in the version resources")
    parser.add_argument("--product", help="ProductName in the version resources")
    parser.add_argument("--version", help="the package's version (default: the project's)")
    parser.add_argument("--monocypher-crate", help="the monocypher-sys crate file, "
                                                   "for a machine without the network")
    parser.add_argument("--out", default=os.path.join(ROOT, "dist"),
                        help="where the package goes (default: dist/)")
    parser.add_argument("--replace", action="store_true",
                        help="replace a package of the same name")
    parser.add_argument("--build-root", help="build in DIR/<arch> (must not exist) and keep "
                                             "the trees; default: in the temporary folder")
    args = parser.parse_args(argv)
    refuse_unsafe_paths(args)
    if not (args.key_file or args.key):
        raise Refused("a release needs your public key: KEY_FILE=<public key .pem> "
                      "or KEY=<64 hex digits>")
    if bool(args.sample_token) != bool(args.sample_sig):
        raise Refused("SAMPLE_TOKEN= and SAMPLE_SIG= go together")
    # The key goes into the package's README and SBOM: hex digits taken on
    # the user's word must be shown to be the public key, by a sample token
    # that checks under them. The value is not echoed.
    if args.key is not None and args.allow_raw_key and not args.sample_token:
        raise Refused("ALLOW_RAW_KEY=1 needs SAMPLE_TOKEN=<token file> and SAMPLE_SIG="
                      "<its signature>, made by your signer: they show the digits are the "
                      "public key. The value given is not shown.")
    if args.pkcs12 and args.pkcs11_module:
        raise Refused("give PKCS12 or PKCS11_MODULE, not both")
    if args.pkcs12 and not args.pass_file:
        raise Refused("PKCS12 needs PKCS12_PASS_FILE=<file holding its password>")
    if args.pkcs11_module and not (args.pkcs11_key and args.sign_cert):
        raise Refused("PKCS11_MODULE needs PKCS11_KEY=<pkcs11: URI> and SIGN_CERT=<.pem>")
    if args.timestamp_url:
        try:
            timestamp.checked_url(args.timestamp_url)
        except timestamp.NoTimeStamp as e:
            raise Refused(f"TIMESTAMP_URL={shown(args.timestamp_url)}: {e}") from None
    if args.require_timestamp and not args.timestamp_url:
        raise Refused("REQUIRE_TIMESTAMP=1 without TIMESTAMP_URL=<RFC 3161 server>: "
                      "the signatures would lapse when the certificate expires")
    if args.version is not None and not re.fullmatch(r"[0-9A-Za-z][0-9A-Za-z.+~_-]{0,39}",
                                                     args.version):
        raise Refused(f"VERSION={args.version!r}: letters, digits and . + ~ _ - only")
    for name in ("vendor", "product"):
        value = getattr(args, name)
        if value is not None and not re.fullmatch(r"[ !#-\[\]-~]{1,64}", value):
            raise Refused(f"{name.upper()}=: 1 to 64 printable ASCII characters, "
                          "without \" or \\")
    for name in ("key_file", "pkcs12", "pass_file", "sign_cert", "sign_ca", "sample_token",
                 "sample_sig", "monocypher_crate"):
        path = getattr(args, name)
        if path:
            if not os.path.isfile(path):
                raise Refused(f"{path}: no such file")
            setattr(args, name, os.path.abspath(path))
    args.out = os.path.abspath(args.out)
    if args.build_root:
        args.build_root = os.path.abspath(args.build_root)
        if os.path.lexists(args.build_root):
            raise Refused(f"{args.build_root} exists: the release builds in fresh trees")
    return args


def unsafe_character(path):
    """The first character of path (made absolute) outside SAFE_PATH, or None."""
    absolute = os.path.abspath(path)
    return next((c for c in absolute if not SAFE_PATH.fullmatch(c)), None)


def refuse_unsafe_paths(args):
    """Refuses, before anything else, a path that a tool might read as more
    than a path: the settings' and the repository's own (the build reads
    its sources there)."""
    given = [(name, getattr(args, attribute)) for attribute, name in PATH_SETTINGS]
    for name, path in given + [("the repository's path", ROOT)]:
        if not path:
            continue
        character = unsafe_character(path)
        if character is not None:
            named = repr(character) if character.isprintable() else f"U+{ord(character):04X}"
            raise Refused(f"{name} holds {named}: a path here may hold only letters, digits, "
                          "spaces and / . _ + , = @ ~ - (a build tool would read others as "
                          "shell syntax)")


def check_timestamp_server(url):
    try:
        timestamp.check_server(url)
    except timestamp.NoTimeStamp as e:
        raise Refused(f"TIMESTAMP_URL={shown(url)}: {e}; no RFC 3161 time stamp from it "
                      "(checked before building)") from None
    say(f"time-stamp server {url} granted a trial RFC 3161 time stamp")


def release(args):
    key = checked_key(args)
    key_hex = key.hex()
    signing = bool(args.pkcs12 or args.pkcs11_module)
    version = args.version or project_version()
    name = f"quorvel-{version}-{key_hex[:8]}" + ("" if signing else "-unsigned")
    final = os.path.join(args.out, name)
    for path in (final, final + ".zip"):
        if os.path.lexists(path) and not args.replace:
            raise Refused(f"{path} exists; REPLACE=1 replaces it")
    # The samples as the package ships them, made now: one it could not ship
    # is refused before the builds.
    samples = [(path, with_package_key(path, data, key_hex)) for path, data in sample_files()]
    if signing and args.timestamp_url:
        check_timestamp_server(args.timestamp_url)

    made_out = not os.path.isdir(args.out)
    os.makedirs(args.out, exist_ok=True)
    # Named without the key: digits given as KEY are not shown before the
    # sample token has shown them to be the public key.
    work = tempfile.mkdtemp(prefix=".quorvel-release-", suffix=".partial", dir=args.out)
    try:
        return make_package(args, work, key, name, version, signing, samples)
    except Failed as e:
        # Shown now: the log goes with the temporary folder.
        if e.log:
            show_log(e.log)
            e.log = None
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if made_out and not os.listdir(args.out):
            os.rmdir(args.out)


def make_package(args, work, key, name, version, signing, samples):
    key_hex = key.hex()
    logs = Logs(os.path.join(work, "logs"))
    pem_path = args.key_file
    if args.key is not None:
        pem_path = os.path.join(work, "public-key.pem")
        create(pem_path, pem_of_key(key))
    sample_sha256 = None
    if args.sample_token:
        sample_sha256 = check_sample_with_openssl(work, pem_path, args)
    say(f"{name}: working in {work}")
    say(f"key {key_hex}")
    if sample_sha256:
        say(f"sample token (SHA-256 {sample_sha256[:16]}...) verifies under the key (OpenSSL)")
    signer = None
    if signing:
        signer = check_certificate(work, args)
        say(f"signer: {signer['subject']}")
        say(f"  issued by {signer['issuer']}")
        say(f"  valid {signer['not_before']} to {signer['not_after']}")
        say(f"  certificate SHA-256 {signer['sha256']}")

    build_root = args.build_root or os.path.join(work, "build")
    build_dirs = []
    for arch in ARCHES:
        build_dir = os.path.join(build_root, arch.folder)
        log = f"build-{arch.folder}.log"
        say(f"building {arch.folder} (preset {arch.preset}), log: logs/{log}")
        build(arch.preset, build_dir, args, logs, log)
        if arch.runner == "wine-arm64":
            build_loader(build_dir, logs, log)
        found = key_in_dll(arch, build_dir, build_dir)
        if found != key_hex:
            raise Refused(f"the built {arch.folder} quorvel.dll holds the key {found!r}, "
                          f"not {key_hex}")
        build_dirs.append(build_dir)
    # The SBOM names one set of Monocypher files for every DLL.
    compiled = [monocypher_built(build_dir) for build_dir in build_dirs]
    if len({json.dumps(sorted((e["release_path"], e["sha256"]) for e in built["files"]))
            for built in compiled}) != 1:
        raise Failed("the builds compiled different Monocypher files")
    monocypher = compiled[0]

    package = os.path.join(work, name)
    for arch, build_dir in zip(ARCHES, build_dirs):
        folder = os.path.join(package, arch.folder)
        logs.run(["cmake", "--install", build_dir, "--prefix", folder], f"build-{arch.folder}.log")
        signed = [file for file in arch.files if signing and file in SIGNED_FILES]
        for file in arch.files:
            target = os.path.join(folder, file)
            if os.path.lexists(target):
                os.remove(target)
            if file in signed:
                sign_and_check(os.path.join(build_dir, file), target, args, work, logs)
            else:
                copy_new(os.path.join(build_dir, file), target)
        if len(signed) > 1:
            say(f"{arch.folder}: signed {' and '.join(signed)}; each signature verified, and "
                "without it each file is the built one byte for byte")
        elif signed:
            say(f"{arch.folder}: signed {signed[0]}; the signature verified, and without it "
                "the file is the built one byte for byte")
        key_how, token_how = (
            ("Qv_GetPublicKey32, the export driver under Wine for ARM64",
             "Qv_VerifyTokenStr, the export driver under Wine for ARM64")
            if arch.runner == "wine-arm64"
            else ("quorvel-cli pubkey, Wine", "quorvel-cli verify, Wine"))
        found = key_in_dll(arch, build_dir, folder)
        if found != key_hex:
            raise Refused(f"the packaged {arch.folder} quorvel.dll holds {found!r}, "
                          f"not {key_hex}")
        say(f"{arch.folder}: the packaged quorvel.dll holds the key ({key_how})")
        if sample_sha256:
            check_sample_in_dll(work, arch, folder, build_dir)
            say(f"{arch.folder}: the packaged quorvel.dll accepts the sample token ({token_how})")

    write_samples(package, samples)
    write_recipient_files(package, work, signing, args)
    create(os.path.join(package, "README.txt"),
           readme_text(version, key_hex, signer, sample_sha256, args))
    components = shipped_components(monocypher, build_dirs)
    third_party.write_licenses(package, create, read_regular(os.path.join(ROOT, "LICENSE")),
                               components)
    epoch = source_date_epoch()
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    create(os.path.join(package, "sbom.spdx.json"),
           sbom_text(package, name, version, key_hex, created, monocypher, components,
                     args.vendor))
    refuse_private_keys_in(package)
    create(os.path.join(package, "SHA256SUMS"), checksums_text(package))
    if signing:
        sign_manifest(package, args, work, logs)
        say("SHA256SUMS signed: SHA256SUMS.p7s (CMS, verified)")
    for relpath in [""] + package_paths(package, folders=True):
        folder = os.path.join(package, relpath)
        os.chmod(folder, 0o755)
    write_zip(package, os.path.join(work, name + ".zip"), epoch)
    move_into_place(work, name, args.out, args.replace)

    final = os.path.join(args.out, name)
    print(f"\n{name}/")
    for relpath in package_paths(final):
        print(f"  {relpath}")
    print()
    if signing:
        say(f"SIGNED by {signer['subject']} (certificate SHA-256 {signer['sha256']})")
    else:
        say("UNSIGNED: made without a certificate; do not ship it as it is")
    say(f"wrote {final}/ and {final}.zip")
    if not sample_sha256:
        say("warning: no sample token checked (SAMPLE_TOKEN=, SAMPLE_SIG=): nothing showed "
            "that your signer's tokens pass with these DLLs")
    if signing and not args.timestamp_url:
        say(f"warning: no time stamp (TIMESTAMP_URL=): Windows stops trusting these "
            f"signatures when the certificate expires, {signer['not_after']}")
    return final


def show_log(path):
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    print(f"--- the end of {os.path.basename(path)} ---", file=sys.stderr)
    for line in lines[-40:]:
        print(line, file=sys.stderr)
    print("---", file=sys.stderr)


def interrupted(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def main(argv=None):
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    try:
        final = release(parse_arguments(argv))
        late = release_held_signals()
        if late:
            say(f"{' and '.join(late)} came while the package was put in place, and waited "
                f"until it was: {final}/ and {final}.zip are complete")
    except Refused as e:
        print(f"release: refused: {e}", file=sys.stderr)
        return 1
    except Failed as e:
        print(f"release: failed: {e}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Interrupted):
        print("release: failed: interrupted; nothing written", file=sys.stderr)
        return 130
    except Exception as e:  # never a traceback: one line saying what failed
        print(f"release: failed: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
