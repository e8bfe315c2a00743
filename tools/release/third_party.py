"""What the package ships that others wrote, and the licence texts it owes.

quorvel.dll holds Monocypher; the mingw-w64 DLLs may hold libgcc's helpers
(the 32-bit one does: 64-bit division); quorvel-cli.exe holds nlohmann/json
and, linked with -static (cmake/WindowsProgram.cmake), the mingw-w64
runtime and GCC's libstdc++ and libgcc. The clang-cl DLL links nothing but
its own code (/nodefaultlib). Each of these is found where the build took it
from: the Debian package that holds the file the compiler links or includes,
its version and its copyright file, read on this machine rather than written
here.
"""

import collections
import glob
import os
import re
import subprocess

LICENSES = "LICENSES"

# One component as the SBOM and LICENSES/ name it: what it is, its version,
# the SPDX licence it is declared under, the file of LICENSES/ holding its
# text and where that text came from, the Debian packages it came from, and
# the package's binaries that hold its code.
Component = collections.namedtuple(
    "Component", "ident name version licence text_name text origin debian linked_into")

# Each part of the runtime a mingw-w64 program links: its name, the files the
# compiler links for it (found with -print-file-name), its text's name in
# LICENSES/ and its SPDX licence (none for the mingw-w64 runtime as a whole:
# its files come under many, as its text lists; winpthreads, linked by the
# posix compilers only, is among them).
MINGW_RUNTIME = ("mingw-w64 runtime", "libmingw32.a libmingwex.a libmsvcrt.a", "mingw-w64",
                 None)
GCC_RUNTIME = ("GCC's libstdc++ and libgcc", "libstdc++.a libgcc.a libgcc_eh.a",
               "gcc-runtime", "GPL-3.0-or-later WITH GCC-exception-3.1")
# The DLL links libgcc alone (QUORVEL_DLL_LIBRARIES in cmake/ToolchainOptions.cmake).
DLL_FROM_GCC = "libgcc.a"


class Unknown(Exception):
    """Where a shipped part came from cannot be told on this machine."""


def cmake_cache(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return dict(re.findall(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", f.read(), re.M))


def cxx_compiler(build_dir):
    """The C++ compiler the build used, as CMake recorded it: its ID and path."""
    found = glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
    if len(found) != 1:
        raise Unknown(f"{build_dir}: no single record of its C++ compiler")
    fields = dict(re.findall(r'^set\((CMAKE_CXX_COMPILER(?:_ID)?) "(.*)"\)$',
                             read_text(found[0]).decode(), re.M))
    return fields.get("CMAKE_CXX_COMPILER_ID"), fields.get("CMAKE_CXX_COMPILER")


def query(command):
    result = subprocess.run(command, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise Unknown(f"{' '.join(command)}: {result.stderr.strip() or 'failed'}")
    return result.stdout.strip()


def debian_package(path):
    """The installed Debian package that holds path, and its version."""
    owner = query(["dpkg-query", "-S", os.path.realpath(path)])
    package = owner.splitlines()[0].split(":", 1)[0].split(",")[0].strip()
    return package, query(["dpkg-query", "-W", "-f", "${Version}", package])


def copyright_file(package):
    return os.path.join("/usr/share/doc", package, "copyright")


def read_text(path):
    with open(path, "rb") as f:
        return f.read()


def linked_file(compiler, name):
    path = query([compiler, "-print-file-name=" + name])
    if not os.path.isabs(path):
        raise Unknown(f"{compiler} does not know {name}")
    return path


def from_debian(ident, name, text_name, licence, paths, linked_into, version=None):
    """A component made of the given installed files, all from Debian
    packages of one version, whose copyright files say the same."""
    packages = sorted({debian_package(path) for path in paths})
    versions = {v for _, v in packages}
    texts = {read_text(copyright_file(p)) for p, _ in packages}
    if len(versions) != 1 or len(texts) != 1:
        raise Unknown(f"{name} comes from Debian packages of different versions or "
                      f"licence files: {', '.join(f'{p} {v}' for p, v in packages)}")
    return Component(ident, name, version or versions.pop(), licence, text_name,
                     texts.pop(),
                     "the copyright file of the Debian package"
                     + ("s " if len(packages) > 1 else " ")
                     + ", ".join(f"{p} {v}" for p, v in packages)
                     + " (" + ", ".join(copyright_file(p) for p, _ in packages) + ")",
                     packages, linked_into)


def runtime_components(folder, build_dir, files):
    """The runtime parts a mingw-w64 build of the architecture in folder put
    into its DLL and its quorvel-cli.exe; none for another compiler."""
    compiler_id, compiler = cxx_compiler(build_dir)
    if compiler_id != "GNU":
        return []
    programs = [f"{folder}/{f}" for f in files if f.endswith(".exe")]
    found = []
    for name, libraries, text_name, licence in (MINGW_RUNTIME, GCC_RUNTIME):
        linked_into = list(programs)
        if DLL_FROM_GCC in libraries.split():
            linked_into.insert(0, f"{folder}/quorvel.dll")
        if not linked_into:
            continue
        paths = [linked_file(compiler, library) for library in libraries.split()]
        found.append(from_debian(f"{text_name}-{folder}", f"{name} ({folder})", text_name,
                                 licence, paths, linked_into))
    return found


def json_version(folder):
    """nlohmann/json's version, from its headers' version macros."""
    for name in ("json.hpp", os.path.join("detail", "abi_macros.hpp")):
        path = os.path.join(folder, name)
        text = read_text(path).decode(errors="replace") if os.path.isfile(path) else ""
        parts = [re.search(rf"^#define NLOHMANN_JSON_VERSION_{part} (\d+)", text, re.M)
                 for part in ("MAJOR", "MINOR", "PATCH")]
        if all(parts):
            return ".".join(part.group(1) for part in parts)
    raise Unknown(f"{folder}: no version of nlohmann/json found")


def json_component(build_dirs_and_programs):
    """nlohmann/json as the builds of quorvel-cli.exe included it: the header
    the build found (QUORVEL_JSON_INCLUDE), its version and package."""
    headers, programs = set(), []
    for build_dir, program in build_dirs_and_programs:
        include = cmake_cache(build_dir).get("QUORVEL_JSON_INCLUDE")
        if not include:
            raise Unknown(f"{build_dir}: the build does not say where nlohmann/json came from")
        headers.add(os.path.realpath(os.path.join(include, "nlohmann", "json.hpp")))
        programs.append(program)
    if len(headers) != 1:
        raise Unknown("the builds took nlohmann/json from different places: "
                      + ", ".join(sorted(headers)))
    header = headers.pop()
    version = json_version(os.path.dirname(header))
    return from_debian("nlohmann-json", "nlohmann/json", "nlohmann-json", "MIT", [header],
                       programs, version=version)


def monocypher_component(monocypher, dlls):
    """Monocypher as the build checked it (cmake/Monocypher.cmake): its
    licence is the crate's LICENCE.md, checked against the pinned hash."""
    licence = monocypher["licence"]
    return Component("Monocypher", "Monocypher", monocypher["version"],
                     "BSD-2-Clause OR CC0-1.0", "Monocypher", read_text(licence["path"]),
                     f"Monocypher/LICENCE.md of the crate monocypher-sys "
                     f"{monocypher['version']} (SHA-256 {licence['sha256']})", [], dlls)


def licenses_index(components):
    """LICENSES/README.txt: for each text, what comes under it and where."""
    lines = ["Licences of what this package holds",
             "===================================", "",
             "Each text here, as its source gives it, and what of this package comes",
             "under it.", "",
             "quorvel.txt",
             "  quorvel (ISC): every file of this package; its source's LICENSE", ""]
    for text_name in dict.fromkeys(c.text_name for c in components):
        using = [c for c in components if c.text_name == text_name]
        lines.append(text_name + ".txt")
        for c in using:
            licence = c.licence or "licences as the text lists them"
            lines += [f"  {c.name} {c.version} ({licence})",
                      f"    in {', '.join(c.linked_into)}"]
        lines += [f"  the text: {origin}" for origin in dict.fromkeys(c.origin for c in using)]
        lines.append("")
    return "\n".join(lines)


def write_licenses(package, create, quorvel_text, components):
    """LICENSES/: one text per component (the same text once), and
    README.txt saying which binary holds what under which licence."""
    folder = os.path.join(package, LICENSES)
    os.mkdir(folder)
    texts = {"quorvel": quorvel_text}
    for c in components:
        if texts.setdefault(c.text_name, c.text) != c.text:
            raise Unknown(f"two texts for {c.text_name}: the architectures' {c.name} "
                          "came with different licence files")
    for text_name, text in texts.items():
        create(os.path.join(folder, text_name + ".txt"), text)
    create(os.path.join(folder, "README.txt"), licenses_index(components))
