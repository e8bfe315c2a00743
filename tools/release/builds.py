"""Each architecture built afresh through its release preset, once per key
of the set, and what the built DLLs answer: the key they hold, the sample
token they accept."""

import collections
import contextlib
import json
import os
import shutil
import tempfile

from tools.release.files import ROOT, copy_new, sha256_of
from tools.release.processes import build_env, output_of
from tools.release.report import Failed, Refused, say

# One entry per architecture the package carries: its folder in the package,
# the configure preset that builds it, what it is for, what its folder
# holds, and how its DLL is run to check it (quorvel-cli.exe under Wine, or
# an ARM64 export driver under Wine for ARM64, as no ARM64 quorvel-cli is
# built).
# Every list of architectures (builds, checks, README, SBOM) is this one.
Arch = collections.namedtuple("Arch", "folder preset purpose files runner")
WINDOWS_FILES = ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a", "quorvel-cli.exe"]
ARCHES = [
    Arch("x86", "release-win32", "32-bit Windows (x86) processes", WINDOWS_FILES, "wine"),
    Arch("x64", "release-win64",
         "64-bit Windows (x64) processes, also on Windows on ARM64 (x64, ARM64EC)",
         WINDOWS_FILES, "wine"),
    Arch("arm64", "release-clang-cl-arm64", "native ARM64 processes on Windows on ARM64",
         ["quorvel.dll", "quorvel.lib", "libquorvel.dll.a"], "wine-arm64"),
]

# Of those files, the ones that get signed.
SIGNED_FILES = ["quorvel.dll", "quorvel-cli.exe"]


def build(preset, build_dir, args, key_settings, logs, log):
    # The CMake package is laid out for the package's folders: the DLL, the
    # import libraries and cmake/ in the architecture's folder, the header
    # in include/ beside it.
    settings = key_settings + [
                "-DQUORVEL_VENDOR=" + (args.vendor or ""),
                "-DQUORVEL_PRODUCT=" + (args.product or ""),
                "-DCMAKE_INSTALL_BINDIR=.", "-DCMAKE_INSTALL_LIBDIR=.",
                "-DCMAKE_INSTALL_INCLUDEDIR=../include"]
    if args.monocypher_crate:
        settings.append("-DQUORVEL_MONOCYPHER_CRATE=" + args.monocypher_crate)
    env = build_env()
    logs.run(["cmake", "--preset", preset, "-B", build_dir] + settings, log, env=env, cwd=ROOT)
    logs.run(["cmake", "--build", build_dir], log, env=env, cwd=ROOT)


def build_all(args, logs, build_root, keys, hold_runner):
    """Builds every architecture in build_root/<folder>, once for each key of
    keys (the current key first in it); each built DLL must hold its key.
    The other keys are built first, each DLL kept as kept_dll(); the
    current key last, in the same tree with the key changed, so that the
    tree holds what the package installs. (The key file is read at every
    build, and the test compares such a DLL with one of a fresh tree.) Each
    tree's runner is held (hold_runner) once the tree is configured. The
    build folders, in the order of ARCHES."""
    build_dirs = []
    for arch in ARCHES:
        build_dir = os.path.join(build_root, arch.folder)
        log = f"build-{arch.folder}.log"
        for number, set_key in enumerate(keys[1:] + keys[:1]):
            if len(keys) == 1:
                say(f"building {arch.folder} (preset {arch.preset}), log: logs/{log}")
            else:
                say(f"building {arch.folder} (preset {arch.preset}"
                    f"{', the same tree' if number else ''}) for the {set_key.role} key "
                    f"{set_key.id}, log: logs/{log}")
            build(arch.preset, build_dir, args, set_key.settings, logs, log)
            hold_runner(build_dir)
            if arch.runner == "wine-arm64" and not number:
                build_loader(build_dir, logs, log)
            found = key_in_dll(arch, build_dir, build_dir)
            if found != set_key.key_hex:
                raise Refused(f"the built {arch.folder} quorvel.dll holds the key {found!r}, "
                              f"not {set_key.key_hex}")
            if set_key is not keys[0]:
                kept = kept_dll(build_root, arch, set_key)
                os.makedirs(os.path.dirname(kept))
                copy_new(os.path.join(build_dir, "quorvel.dll"), kept)
        build_dirs.append(build_dir)
    return build_dirs


def kept_dll(build_root, arch, set_key):
    """Where build_all keeps the DLL of a key other than the current one."""
    return os.path.join(build_root, "keys", set_key.id, arch.folder, "quorvel.dll")


def wine_run(build_dir):
    """The build's runner for its Windows programs (its bitness, its own
    prefix and wineserver)."""
    return os.path.join(build_dir, "wine-run")


@contextlib.contextmanager
def runners_held():
    """hold(build_dir) keeps that tree's runner up (wine-run --up) until the
    block ends (--down): one Wine session for every program the release
    runs there, rather than one each. A session's start is the costly and
    the fragile part under QEMU: Wine for ARM64 starts wineboot and
    services.exe each time, and a Wine process forked under QEMU has been
    seen to hang there (cmake/wine-arm64-prefix.reg)."""
    held = []

    def hold(build_dir):
        if build_dir in held:
            return
        status, _, err = output_of([wine_run(build_dir), "--up"])
        if status != 0:
            raise Failed(f"{wine_run(build_dir)} --up failed (exit status {status}): "
                         f"{err.strip()[-400:]}")
        held.append(build_dir)

    try:
        yield hold
    finally:
        for build_dir in reversed(held):
            output_of([wine_run(build_dir), "--down"])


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


@contextlib.contextmanager
def folder_to_ask(arch, cli_folder, dll):
    """A folder holding dll as quorvel.dll where key_in_dll and
    check_sample_in_dll can ask it: its own for ARM64 (the export driver is
    copied beside it there), else a scratch folder with the quorvel-cli.exe
    of cli_folder beside a copy (quorvel-cli loads the DLL of its own
    folder only)."""
    if arch.runner == "wine-arm64":
        yield os.path.dirname(dll)
        return
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copyfile(os.path.join(cli_folder, "quorvel-cli.exe"),
                        os.path.join(scratch, "quorvel-cli.exe"))
        shutil.copyfile(dll, os.path.join(scratch, "quorvel.dll"))
        yield scratch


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


def check_sample_in_dll(work, arch, folder, build_dir, set_key):
    """The DLL in folder must accept set_key's sample token (as checked into
    work by keys.check_sample_with_openssl)."""
    token = os.path.join(work, set_key.sample_name)
    signature = token + ".sig"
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
        raise Refused(f"the packaged {arch.folder} quorvel.dll of the {set_key.role} key does "
                      f"not accept its sample token ({how}: {out.strip() or err.strip()!r}, "
                      f"exit status {status})")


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


def monocypher_of(build_dirs):
    """What every build took from Monocypher: the SBOM names one set of
    Monocypher files for every DLL."""
    compiled = [monocypher_built(build_dir) for build_dir in build_dirs]
    if len({json.dumps(sorted((e["release_path"], e["sha256"]) for e in built["files"]))
            for built in compiled}) != 1:
        raise Failed("the builds compiled different Monocypher files")
    return compiled[0]
