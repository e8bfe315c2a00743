"""The package's own files (README.txt, what a recipient checks it with,
SHA256SUMS), its zip, and both put into place in OUT."""

import os
import re
import subprocess
import time
import zipfile

from tools.release.builds import ARCHES
from tools.release.files import HERE, ROOT, copy_new, read_regular, sha256_of
from tools.release.keys import CURRENT
from tools.release.private_keys import refuse_private_key
from tools.release.processes import hold_signals, let_signals_through
from tools.release.report import Refused
from tools.release.signing import write_certificates

# What the package gives a recipient to check it with, beside the pin they
# hold: the checker (a copy of check_package.py), the certificates, the
# sample token.
CHECKER = "check-package.py"
SAMPLE_FOLDER = "sample-token"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(quorvel VERSION ([0-9.]+)", f.read(), re.M).group(1)


def package_paths(package, folders=False):
    """The package's files (or its folders), relative, with / between names."""
    found = []
    for top, dirs, names in os.walk(package):
        for name in (dirs if folders else names):
            found.append(os.path.relpath(os.path.join(top, name), package).replace(os.sep, "/"))
    return sorted(found)


def refuse_private_keys_in(package):
    """Every file of the package read for private key material, before the
    package is signed."""
    for relpath in package_paths(package):
        refuse_private_key(relpath, read_regular(os.path.join(package, relpath)))


def write_recipient_files(package, work, signing, args, keys):
    """What README.txt's checks need beside the pin: the checker, the
    certificates, and each key's sample token and its signature (64 bytes),
    as checked before the build."""
    copy_new(os.path.join(HERE, "check_package.py"), os.path.join(package, CHECKER))
    if signing:
        write_certificates(package, work, args)
    for set_key in keys:
        if set_key.sample_sha256:
            folder = os.path.join(package, sample_folder(set_key))
            os.makedirs(folder)
            checked = os.path.join(work, set_key.sample_name)
            copy_new(checked, os.path.join(folder, "token.txt"))
            copy_new(checked + ".sig", os.path.join(folder, "token.sig"))


def sample_folder(set_key):
    """Where the package holds a key's sample token: the current key's in
    sample-token/, another key's in sample-token/<key id>/."""
    if set_key.role == CURRENT:
        return SAMPLE_FOLDER
    return f"{SAMPLE_FOLDER}/{set_key.id}"


def readme_text(version, keys, signer, args):
    """package-README.txt with its fields filled in, and each block between
    @signed@ and @end@ (or @unsigned@ and @end@) kept only for a package
    made that way, between @sample@ and @end@ only with a sample token of
    the current key, and between @keyset@ and @end@ (or @single@ and @end@)
    only for a key set (or one key)."""
    with open(os.path.join(HERE, "package-README.txt")) as f:
        template = f.read()
    key_hex, sample_sha256 = keys[0].key_hex, keys[0].sample_sha256
    kept, keep = [], True
    for line in template.splitlines(keepends=True):
        tag = line.strip()
        if tag in ("@signed@", "@unsigned@"):
            keep = (tag == "@signed@") == bool(signer)
        elif tag == "@sample@":
            keep = bool(sample_sha256)
        elif tag in ("@keyset@", "@single@"):
            keep = (tag == "@keyset@") == (len(keys) > 1)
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
    if len(keys) > 1:
        fields.update(key_set_fields(keys))
    for name, value in fields.items():
        text = text.replace(name, value)
    title, underline, rest = text.split("\n", 2)
    return f"{title}\n{'=' * len(title)}\n{rest}"


def key_set_fields(keys):
    """The fields only a key set's README.txt has: its keys, their ids and
    roles, and what was checked of their samples. The current key's line
    reads as a single key's, which check-package.py --key compares."""
    current, other = keys
    fields = {"@KEY_ID@": current.id, "@OTHER_ID@": other.id, "@ROLE@": other.role,
              "@OTHER_KEY@": other.key_hex,
              "@OTHER_KEY_LABEL@": f"{other.role} key (Ed25519, hex):".ljust(28)}
    if any(set_key.sample_sha256 for set_key in keys):
        fields["@SAMPLE@"] = key_set_samples(keys)
    return fields


def key_set_samples(keys):
    lines = ["Before this package was written, each DLL here accepted the sample token",
             "of its key, signed by that key's signer (x86 and x64: quorvel-cli.exe",
             "verify under Wine; arm64: Wine for ARM64 under emulation):", ""]
    for set_key in keys:
        if set_key.sample_sha256:
            lines += [f"  {set_key.role} key's sample token, {sample_folder(set_key)}/token.txt,",
                      f"  SHA-256:  {set_key.sample_sha256}"]
        else:
            lines += [f"  {set_key.role} key's: none was checked; check one of the vendor's",
                      "  tokens under it yourself (below)"]
    return "\n".join(lines)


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
    replace. Signals are held from the first rename on: should a rename
    fail, what was moved is moved back and they are let through; once both
    renames are done the package is complete, and they stay held, so that
    nothing can say otherwise, until processes.release_held_signals."""
    targets = [(os.path.join(work, name + ".zip"), os.path.join(out, name + ".zip")),
               (os.path.join(work, name), os.path.join(out, name))]
    replaced = os.path.join(work, "replaced")
    os.mkdir(replaced)
    hold_signals()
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
        let_signals_through()
        raise

