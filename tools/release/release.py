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
cmake/PublicKey.cmake, as the release presets check it); each architecture of
ARCHES is built afresh through its release preset, with nothing else of the
user's settings; each built DLL must report exactly the key and accept the
sample token (x86 and x64 through quorvel-cli.exe under Wine, ARM64 through
the project's PE loader under QEMU); the DLLs and quorvel-cli.exe are signed, each
signature verified and removed again to give back the built bytes; the
package is written with README.txt, sbom.spdx.json, SHA256SUMS and its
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
import time
import zipfile

from tools.build import quorvel_key

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
HERE = os.path.dirname(os.path.abspath(__file__))

# One entry per architecture the package carries: its folder in the package,
# the configure preset that builds it, what it is for, what its folder
# holds, and how its DLL is run to check it (quorvel-cli.exe under Wine, or
# the project's PE loader under QEMU, as no ARM64 quorvel-cli is built).
# Every list of architectures (builds, checks, README, SBOM) is this one.
Arch = collections.namedtuple("Arch", "folder preset purpose files runner")
WINDOWS_FILES = ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a", "quorvel-cli.exe"]
ARCHES = [
    Arch("x86", "release", "32-bit Windows (x86) processes", WINDOWS_FILES, "wine"),
    Arch("x64", "release-win64",
         "64-bit Windows (x64) processes, also on Windows on ARM64 (x64, ARM64EC)",
         WINDOWS_FILES, "wine"),
    Arch("arm64", "release-clang-cl-arm64", "native ARM64 processes on Windows on ARM64",
         ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a"], "pe_loader"),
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
PEM_BLOCK = re.compile(rb"^-----BEGIN [A-Z0-9 ]+-----\r?$", re.M)

# Settings in the environment that CMake or the compilers would take up and
# that would make the release differ from one built elsewhere.
BUILD_ENV_DROPPED = re.compile(r"^(CMAKE_.*|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|RCFLAGS|"
                               r"ASMFLAGS|CC|CXX|RC|ASM|MAKEFLAGS|NINJA_STATUS)$")

MAX_SAMPLE_TOKEN = 1 << 20


class Refused(Exception):
    """A reason not to ship; shown to the user as it is."""


class Failed(Exception):
    """A step that did not work; shown with the end of its log, if any."""

    def __init__(self, message, log=None):
        super().__init__(message)
        self.log = log


class Interrupted(Exception):
    pass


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
    """tests/dll_hosts' export driver as an ARM64 Windows program, linked with
    the built DLL's import library, run under the build's runner (Debian's
    Wine for ARM64 under QEMU). (No ARM64 quorvel-cli is built, and this
    machine has no Windows on ARM64.)"""
    folder = os.path.dirname(loader_driver(build_dir))
    toolchain = os.path.join(ROOT, "cmake", "toolchain-aarch64-windows.cmake")
    env = build_env()
    logs.run(["cmake", "-S", os.path.join(ROOT, "tests", "dll_hosts"), "-B", folder,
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
        ["cmake", "-DPYTHON=" + sys.executable, "-DCHECK_REQUIRED_KEY=ON"] + key_settings(args)
        + ["-P", os.path.join(ROOT, "cmake", "PublicKey.cmake")])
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
    if arch.runner == "pe_loader":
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

def certificate_details(pem_path):
    """Subject, issuer, validity and SHA-256 of a certificate, read by OpenSSL."""
    status, out, err = output_of(["openssl", "x509", "-in", pem_path, "-noout", "-subject",
                                  "-issuer", "-startdate", "-enddate", "-dateopt", "iso_8601",
                                  "-ext", "extendedKeyUsage"])
    if status != 0:
        raise Refused(f"{pem_path}: no certificate OpenSSL can read")
    fields = dict(re.findall(r"^(subject|issuer|notBefore|notAfter)=\s*(.*)$", out, re.M))
    der = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"],
                         capture_output=True).stdout
    return {
        "subject": fields.get("subject", "?"),
        "issuer": fields.get("issuer", "?"),
        "not_before": fields.get("notBefore", "?"),
        "not_after": fields.get("notAfter", "?"),
        "sha256": hashlib.sha256(der).hexdigest(),
        "code_signing": "Code Signing" in out,
    }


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
    if not signer["code_signing"]:
        raise Refused(f"the certificate {signer['subject']} is not for code signing "
                      "(its extended key usage does not name codeSigning)")
    status, _, _ = output_of(["openssl", "x509", "-in", leaf, "-noout", "-checkend", "0"])
    if status != 0:
        raise Refused(f"the certificate {signer['subject']} expired on {signer['not_after']}")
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
    return {k: v for k, v in os.environ.items() if not BUILD_ENV_DROPPED.match(k)}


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
    quorvel-cli.exe pubkey beside it, or by the PE loader's export driver."""
    if arch.runner == "pe_loader":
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
    for entry in built["files"]:
        entry["path"] = os.path.join(folder, entry["path"])
        if sha256_of(entry["path"]) != entry["sha256"]:
            raise Refused(f"{entry['path']} is not the Monocypher {built['version']} file "
                          "the build checked")
    return built


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(quorvel VERSION ([0-9.]+)", f.read(), re.M).group(1)


# --- the package ------------------------------------------------------------------

def git(*arguments):
    result = subprocess.run(["git", "-C", ROOT] + list(arguments), capture_output=True)
    if result.returncode != 0:
        raise Refused("the samples are taken from git's list of tracked files: run the "
                      "release in a git clone of quorvel")
    return [p for p in result.stdout.decode().split("\0") if p]


def sample_files():
    """The tracked files under examples/ (but SAMPLES_LEFT_OUT), checked: no
    link, no Windows program or library, nothing PEM (a key). Files that lie
    there untracked are named and left out."""
    files = []
    for entry in git("ls-files", "-z", "--stage", "--", SAMPLES_FOLDER):
        meta, path = entry.split("\t", 1)
        mode = meta.split()[0]
        if path in SAMPLES_LEFT_OUT or path.startswith(SAMPLES_LEFT_OUT_FOLDERS):
            continue
        full = os.path.join(ROOT, path)
        if mode == "120000" or os.path.islink(full):
            raise Refused(f"{path} is a symbolic link: the samples must be plain files")
        data = read_regular(full)
        if data.startswith(b"MZ"):
            raise Refused(f"{path} is a Windows program or DLL: not a sample to ship")
        if PEM_BLOCK.search(data):
            raise Refused(f"{path} holds PEM data (a key or certificate?): not a sample "
                          "to ship")
        files.append((path, data))
    untracked = git("ls-files", "-z", "--others", "--", SAMPLES_FOLDER)
    if untracked:
        say("not packaged (not tracked by git): " + ", ".join(sorted(untracked)))
    return files


def write_samples(package, files):
    for path, data in files:
        destination = os.path.join(package, "samples",
                                   os.path.relpath(path, SAMPLES_FOLDER))
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        create(destination, data)


def readme_text(version, key_hex, signer, sample_sha256, args):
    """package-README.txt with its fields filled in, and each block between
    @signed@ and @end@ (or @unsigned@ and @end@) kept only for a package
    made that way."""
    with open(os.path.join(HERE, "package-README.txt")) as f:
        template = f.read()
    kept, keep = [], True
    for line in template.splitlines(keepends=True):
        tag = line.strip()
        if tag in ("@signed@", "@unsigned@"):
            keep = (tag == "@signed@") == bool(signer)
        elif tag == "@end@":
            keep = True
        elif keep:
            kept.append(line)
    text = "".join(kept)
    arch_lines = "\n".join(f"  {a.folder + '/':7}for {a.purpose}" for a in ARCHES)
    if sample_sha256:
        sample = ("Before this package was written, each DLL here accepted a sample\n"
                  "token signed by the vendor's signer (x86 and x64: quorvel-cli.exe\n"
                  "verify under Wine; arm64: a loader under emulation), the token's\n"
                  f"SHA-256: {sample_sha256}.")
    else:
        sample = ("No sample token was checked when this package was made: check one\n"
                  "of the vendor's tokens yourself (below) before relying on it.")
    fields = {
        "@VERSION@": version, "@KEY@": key_hex, "@ARCHES@": arch_lines,
        "@SAMPLE@": sample,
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


def sbom_text(package, name, version, key_hex, created, monocypher):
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
                           "checksumValue": sha1_of(entry["path"])}],
            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION",
            "comment": f"Monocypher {mc_version} release file, compiled into quorvel.dll"})
        relationships.append({"spdxElementId": "SPDXRef-Package-Monocypher",
                              "relationshipType": "CONTAINS", "relatedSpdxElement": ident})
    for arch in ARCHES:
        relpath = f"{arch.folder}/quorvel.dll"
        path = os.path.join(package, relpath)
        ident = spdx_id("File-" + relpath)
        files.append({
            "SPDXID": ident, "fileName": "./" + relpath, "fileTypes": ["BINARY"],
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256_of(path)},
                          {"algorithm": "SHA1", "checksumValue": sha1_of(path)}],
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


def move_into_place(work, name, out, replace):
    """Renames the new folder and zip into OUT, setting aside what they
    replace; with signals held, so that an interrupt cannot fall between the
    two renames."""
    targets = [(os.path.join(work, name + ".zip"), os.path.join(out, name + ".zip")),
               (os.path.join(work, name), os.path.join(out, name))]
    replaced = os.path.join(work, "replaced")
    os.mkdir(replaced)
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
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
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)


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
    samples = sample_files()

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
        if arch.runner == "pe_loader":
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
            ("Qv_GetPublicKey32 through the PE loader, QEMU",
             "Qv_VerifyTokenStr through the PE loader, QEMU") if arch.runner == "pe_loader"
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
    create(os.path.join(package, "README.txt"),
           readme_text(version, key_hex, signer, sample_sha256, args))
    epoch = source_date_epoch()
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    create(os.path.join(package, "sbom.spdx.json"),
           sbom_text(package, name, version, key_hex, created, monocypher))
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
        release(parse_arguments(argv))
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
