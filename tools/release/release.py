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

import os
import shutil
import sys
import tempfile
import time

from tools.release import third_party
from tools.release.builds import (ARCHES, SIGNED_FILES, build_all, check_sample_in_dll,
                                  key_in_dll, monocypher_of)
from tools.release.files import ROOT, copy_new, create, read_regular
from tools.release.keys import check_sample_with_openssl, checked_key, pem_of_key
from tools.release.package import (checksums_text, move_into_place, package_paths,
                                   project_version, readme_text, refuse_private_keys_in,
                                   source_date_epoch, write_recipient_files, write_zip)
from tools.release.processes import (Interrupted, Logs, release_held_signals,
                                     stop_on_signals)
from tools.release.report import Failed, Refused, say, show_log
from tools.release.samples import shipped_samples, write_samples
from tools.release.sbom import sbom_text, shipped_components
from tools.release.settings import parse_arguments
from tools.release.signing import check_certificate, check_timestamp_server, sign_and_check, \
    sign_manifest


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
    samples = shipped_samples(key_hex)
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
    sample_sha256, signer = check_before_building(args, work, key, name, signing)
    build_root = args.build_root or os.path.join(work, "build")
    build_dirs = build_all(args, logs, build_root, key_hex)
    monocypher = monocypher_of(build_dirs)

    package = os.path.join(work, name)
    for arch, build_dir in zip(ARCHES, build_dirs):
        package_arch(arch, build_dir, os.path.join(package, arch.folder), args, work, logs,
                     signing, key_hex, sample_sha256)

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
    say_what_was_made(final, name, args, signing, signer, sample_sha256)
    return final


def check_before_building(args, work, key, name, signing):
    """The sample token under the key (OpenSSL), and the signing
    certificate: (the token's SHA-256, the signer), each None without."""
    pem_path = args.key_file
    if args.key is not None:
        pem_path = os.path.join(work, "public-key.pem")
        create(pem_path, pem_of_key(key))
    sample_sha256 = None
    if args.sample_token:
        sample_sha256 = check_sample_with_openssl(work, pem_path, args)
    say(f"{name}: working in {work}")
    say(f"key {key.hex()}")
    if sample_sha256:
        say(f"sample token (SHA-256 {sample_sha256[:16]}...) verifies under the key (OpenSSL)")
    signer = None
    if signing:
        signer = check_certificate(work, args)
        say(f"signer: {signer['subject']}")
        say(f"  issued by {signer['issuer']}")
        say(f"  valid {signer['not_before']} to {signer['not_after']}")
        say(f"  certificate SHA-256 {signer['sha256']}")
    return sample_sha256, signer


def package_arch(arch, build_dir, folder, args, work, logs, signing, key_hex, sample_sha256):
    """An architecture's folder of the package: installed from its build,
    its programs signed, and its DLL checked again as packaged."""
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


def say_what_was_made(final, name, args, signing, signer, sample_sha256):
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


def main(argv=None):
    stop_on_signals()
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
