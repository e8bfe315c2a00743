"""Build, check, sign and package quorvel for shipping (`make release`).

    python3 -m tools.release.release (--key-file PEM | --key HEX --allow-raw-key)
               [--pkcs12 P12 --pass-file FILE | --pkcs11-module SO --pkcs11-key URI
                --sign-cert PEM [--pkcs11-engine SO] [--pass-file FILE]]
               [--sign-ca PEM] [--timestamp-url URL] [--require-timestamp]
               [--sample-token FILE --sample-sig FILE]
               [--other-key-file PEM --other-key-role next|retiring
                [--other-sample-token FILE --other-sample-sig FILE]]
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

With --other-key-file, the package holds the DLLs of a key set: each
architecture is built for the other key too (in the same tree, before the
current key), that DLL checked with the other key and its own sample token,
signed, and packaged as <arch>/keys/<key id>/quorvel.dll beside a copy of
the current key's DLL under its own id; the architecture's quorvel.dll stays
the current key's. The package keeps the current key's name.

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
                                  folder_to_ask, kept_dll, key_in_dll, monocypher_of,
                                  runners_held)
from tools.release.files import ROOT, copy_new, create, read_regular
from tools.release.keys import CURRENT, check_sample_with_openssl, keys_of_set, pem_of_key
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
    keys = keys_of_set(args)
    key_hex = keys[0].key_hex
    signing = bool(args.pkcs12 or args.pkcs11_module)
    version = args.version or project_version()
    name = f"quorvel-{version}-{key_hex[:8]}" + ("" if signing else "-unsigned")
    final = os.path.join(args.out, name)
    for path in (final, final + ".zip"):
        if os.path.lexists(path) and not args.replace:
            raise Refused(f"{path} exists; REPLACE=1 replaces it")
    samples = shipped_samples([k.key_hex for k in keys])
    if signing and args.timestamp_url:
        check_timestamp_server(args.timestamp_url)

    made_out = not os.path.isdir(args.out)
    os.makedirs(args.out, exist_ok=True)
    # Named without the key: digits given as KEY are not shown before the
    # sample token has shown them to be the public key.
    work = tempfile.mkdtemp(prefix=".quorvel-release-", suffix=".partial", dir=args.out)
    try:
        return make_package(args, work, keys, name, version, signing, samples)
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


def make_package(args, work, keys, name, version, signing, samples):
    logs = Logs(os.path.join(work, "logs"))
    keys, signer = check_before_building(args, work, keys, name, signing)
    build_root = args.build_root or os.path.join(work, "build")
    with runners_held() as hold_runner:
        build_dirs = build_all(args, logs, build_root, keys, hold_runner)
        monocypher = monocypher_of(build_dirs)

        package = os.path.join(work, name)
        for arch, build_dir in zip(ARCHES, build_dirs):
            folder = os.path.join(package, arch.folder)
            package_arch(arch, build_dir, folder, args, work, logs, signing, keys[0])
            if len(keys) > 1:
                package_key_set(arch, build_dir, folder, build_root, args, work, logs, signing,
                                keys)
    write_samples(package, samples)
    write_recipient_files(package, work, signing, args, keys)
    create(os.path.join(package, "README.txt"), readme_text(version, keys, signer, args))
    components = shipped_components(monocypher, build_dirs, keys)
    third_party.write_licenses(package, create, read_regular(os.path.join(ROOT, "LICENSE")),
                               components)
    epoch = source_date_epoch()
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    create(os.path.join(package, "sbom.spdx.json"),
           sbom_text(package, name, version, keys, created, monocypher, components,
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
    say_what_was_made(final, name, args, signing, signer, keys)
    return final


def check_before_building(args, work, keys, name, signing):
    """Each key's sample token under it (OpenSSL), and the signing
    certificate: (the keys with their tokens' SHA-256, the signer or None)."""
    checked = []
    for set_key in keys:
        pem_path = args.key_file if set_key.role == CURRENT else args.other_key_file
        if set_key.role == CURRENT and args.key is not None:
            pem_path = os.path.join(work, "public-key.pem")
            create(pem_path, pem_of_key(set_key.key))
        if set_key.sample_token:
            set_key = set_key._replace(
                sample_sha256=check_sample_with_openssl(work, pem_path, set_key))
        checked.append(set_key)
    say(f"{name}: working in {work}")
    for set_key in checked:
        if len(checked) == 1:
            say(f"key {set_key.key_hex}")
        else:
            say(f"{set_key.role} key {set_key.key_hex} (key id {set_key.id})")
        if set_key.sample_sha256:
            say(f"sample token (SHA-256 {set_key.sample_sha256[:16]}...) verifies under "
                + ("the key" if len(checked) == 1 else f"the {set_key.role} key")
                + " (OpenSSL)")
    signer = None
    if signing:
        signer = check_certificate(work, args)
        say(f"signer: {signer['subject']}")
        say(f"  issued by {signer['issuer']}")
        say(f"  valid {signer['not_before']} to {signer['not_after']}")
        say(f"  certificate SHA-256 {signer['sha256']}")
    return checked, signer


def package_arch(arch, build_dir, folder, args, work, logs, signing, current):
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
    if found != current.key_hex:
        raise Refused(f"the packaged {arch.folder} quorvel.dll holds {found!r}, "
                      f"not {current.key_hex}")
    say(f"{arch.folder}: the packaged quorvel.dll holds the key ({key_how})")
    if current.sample_sha256:
        check_sample_in_dll(work, arch, folder, build_dir, current)
        say(f"{arch.folder}: the packaged quorvel.dll accepts the sample token ({token_how})")


def package_key_set(arch, build_dir, folder, build_root, args, work, logs, signing, keys):
    """An architecture's keys/<key id>/quorvel.dll for each key of the set:
    the current key's a copy of the architecture's quorvel.dll (checked
    already); each other key's signed, and checked again as packaged, as
    that one was."""
    for set_key in keys:
        target = os.path.join(folder, "keys", set_key.id, "quorvel.dll")
        os.makedirs(os.path.dirname(target))
        if set_key.role == CURRENT:
            copy_new(os.path.join(folder, "quorvel.dll"), target)
            continue
        built = kept_dll(build_root, arch, set_key)
        if signing:
            sign_and_check(built, target, args, work, logs)
        else:
            copy_new(built, target)
        where = f"{arch.folder}/keys/{set_key.id}/quorvel.dll"
        with folder_to_ask(arch, folder, target) as asked:
            found = key_in_dll(arch, build_dir, asked)
            if found != set_key.key_hex:
                raise Refused(f"the packaged {where} holds {found!r}, not {set_key.key_hex}")
            if set_key.sample_sha256:
                check_sample_in_dll(work, arch, asked, build_dir, set_key)
        say(f"{where}: " + ("signed, the signature verified; " if signing else "")
            + f"holds the {set_key.role} key"
            + (", accepts its sample token" if set_key.sample_sha256 else ""))


def say_what_was_made(final, name, args, signing, signer, keys):
    print(f"\n{name}/")
    for relpath in package_paths(final):
        print(f"  {relpath}")
    print()
    if signing:
        say(f"SIGNED by {signer['subject']} (certificate SHA-256 {signer['sha256']})")
    else:
        say("UNSIGNED: made without a certificate; do not ship it as it is")
    say(f"wrote {final}/ and {final}.zip")
    if not keys[0].sample_sha256:
        say("warning: no sample token checked (SAMPLE_TOKEN=, SAMPLE_SIG=): nothing showed "
            "that your signer's tokens pass with these DLLs")
    for set_key in keys[1:]:
        if not set_key.sample_sha256:
            say(f"warning: no sample token of the {set_key.role} key checked "
                "(OTHER_SAMPLE_TOKEN=, OTHER_SAMPLE_SIG=): nothing showed that its signer's "
                f"tokens pass with its DLLs (keys/{set_key.id}/)")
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
