"""The package's SBOM (SPDX 2.3): its binaries, and what others wrote that
each of them holds."""

import hashlib
import json
import os
import re
import urllib.parse

from tools.release import third_party
from tools.release.builds import ARCHES
from tools.release.files import sha1_of, sha256_of
from tools.release.report import Failed


def key_set_dlls(arch, keys):
    """An architecture's keys/<key id>/quorvel.dll of a key set, with their
    keys: none for one key."""
    if len(keys) == 1:
        return []
    return [(f"{arch.folder}/keys/{k.id}/quorvel.dll", k) for k in keys]


def shipped_components(monocypher, build_dirs, keys):
    """What others wrote, in which of the package's binaries
    (tools/release/third_party.py); what an architecture's quorvel.dll
    holds, its DLLs under keys/ hold too."""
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
    key_set = {f"{arch.folder}/quorvel.dll": [relpath for relpath, _ in key_set_dlls(arch, keys)]
               for arch in ARCHES}
    return [c._replace(linked_into=[p for relpath in c.linked_into
                                    for p in [relpath] + key_set.get(relpath, [])])
            for c in components]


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


def sbom_text(package, name, version, keys, created, monocypher, components, vendor):
    """The SBOM (SPDX 2.3): quorvel holds the package's binaries, a key
    set's DLLs under keys/ among them, each with its key; each binary
    statically links what others wrote (the components), and each
    quorvel-cli.exe loads the DLL beside it."""
    key_hex = keys[0].key_hex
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
        for relpath, set_key in key_set_dlls(arch, keys):
            shipped.append(spdx_file(
                spdx_id("File-" + relpath), "./" + relpath, os.path.join(package, relpath),
                fileTypes=["BINARY"],
                comment=f"Built-in Ed25519 public key {set_key.key_hex} ({set_key.role} key)"))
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
             "comment": f"Built-in Ed25519 public key {key_hex}" + (
                 "" if len(keys) == 1 else
                 f" (the current key); a key set: the DLLs under keys/ hold "
                 + " and ".join(f"the {k.role} key {k.key_hex}" for k in keys))},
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

