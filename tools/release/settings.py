"""The release's settings: one list that gives each its make variable, its
option and its help, and the checks they get before anything else.

The Makefile reads the make variables from here (python3 -m
tools.release.settings prints them) and hands over those given on its
command line as they are written, each NAME=value one argument after
--make-settings; this module turns them into the options. A new setting is
one line of SETTINGS (and its use)."""

import argparse
import collections
import os
import re
import sys

from tools.release import timestamp
from tools.release.files import ROOT
from tools.release.report import Refused, shown

DESCRIPTION = "Build, check, sign and package quorvel for shipping (`make release`)."

# What a setting holds: a file that must exist (made absolute), a path
# (not looked for), text, or a flag (make's 1).
FILE, PATH, TEXT, FLAG = "file", "path", "text", "flag"

Setting = collections.namedtuple("Setting", "make option kind help default", defaults=(None,))
SETTINGS = [
    Setting("KEY_FILE", "--key-file", FILE, "the Ed25519 public key as PEM"),
    Setting("KEY", "--key", TEXT, "the Ed25519 public key as 64 hex digits "
                                  "(with --allow-raw-key)"),
    Setting("ALLOW_RAW_KEY", "--allow-raw-key", FLAG,
            "take --key: the 64 hex digits are surely the public key "
            "(needs --sample-token and --sample-sig)"),
    Setting("PKCS12", "--pkcs12", FILE, "code-signing certificate and key (.p12)"),
    Setting("PKCS12_PASS_FILE", "--pass-file", FILE,
            "file holding the .p12 password or the token PIN"),
    Setting("PKCS11_MODULE", "--pkcs11-module", PATH, "PKCS#11 module of a hardware token"),
    Setting("PKCS11_ENGINE", "--pkcs11-engine", PATH,
            "OpenSSL's PKCS#11 engine, when not found by itself"),
    Setting("PKCS11_KEY", "--pkcs11-key", TEXT, "the signing key on the token (a pkcs11: URI)"),
    Setting("SIGN_CERT", "--sign-cert", FILE, "the certificate chain of the token's key (PEM)"),
    Setting("SIGN_CA", "--sign-ca", FILE, "CA certificates to verify the signatures against"),
    Setting("TIMESTAMP_URL", "--timestamp-url", TEXT, "RFC 3161 time-stamp server"),
    Setting("REQUIRE_TIMESTAMP", "--require-timestamp", FLAG,
            "refuse a signed release without --timestamp-url"),
    Setting("SAMPLE_TOKEN", "--sample-token", FILE, "a token made by your signer"),
    Setting("SAMPLE_SIG", "--sample-sig", FILE, "its signature (64 bytes or 128 hex digits)"),
    Setting("OTHER_KEY_FILE", "--other-key-file", FILE,
            "a key set: the other Ed25519 public key as PEM, whose DLLs go under "
            "keys/<key id>/ beside the current key's (needs --other-key-role)"),
    Setting("OTHER_KEY_ROLE", "--other-key-role", TEXT,
            "what the other key is to the current one: next or retiring"),
    Setting("OTHER_SAMPLE_TOKEN", "--other-sample-token", FILE,
            "a token made by the other key's signer"),
    Setting("OTHER_SAMPLE_SIG", "--other-sample-sig", FILE,
            "its signature (64 bytes or 128 hex digits)"),
    Setting("VENDOR", "--vendor", TEXT, "CompanyName in the version resources"),
    Setting("PRODUCT", "--product", TEXT, "ProductName in the version resources"),
    Setting("VERSION", "--version", TEXT, "the package's version (default: the project's)"),
    Setting("MONOCYPHER_CRATE", "--monocypher-crate", FILE,
            "the monocypher-sys crate file, for a machine without the network"),
    Setting("OUT", "--out", PATH, "where the package goes (default: dist/)",
            default=os.path.join(ROOT, "dist")),
    Setting("REPLACE", "--replace", FLAG, "replace a package of the same name"),
    # The tests' own: make has no BUILD_ROOT.
    Setting(None, "--build-root", PATH, "build in DIR/<arch> (must not exist) and keep "
                                        "the trees; default: in the temporary folder"),
]
# What the other key of a key set is to the current one.
OTHER_KEY_ROLES = ("next", "retiring")
# One of these gives the key.
KEY_OPTIONS = ("--key-file", "--key")
MAKE_SETTINGS = "--make-settings"

# What a path given to the release may hold. Every path reaches the tools
# as one argument, never through a shell of ours; but windres runs its
# preprocessor through sh, escaping only spaces, with the path of a
# resource script inside the build trees (OUT, or BUILD_ROOT) or the
# sources, and a path also goes into OpenSSL's configuration file (the
# PKCS#11 module). Spaces are escaped there and quoted everywhere else;
# nothing else a shell or a configuration reads as syntax passes.
SAFE_PATH = re.compile(r"[A-Za-z0-9 /._+,=@~-]*")


def attribute(setting):
    return setting.option[2:].replace("-", "_")


def named(setting):
    """The setting as the user gave it: its make variable, or its option."""
    return setting.make or f"{attribute(setting).upper()} ({setting.option})"


def parser():
    made = argparse.ArgumentParser(prog="python3 -m tools.release.release",
                                   description=DESCRIPTION)
    key = made.add_mutually_exclusive_group()
    for setting in SETTINGS:
        group = key if setting.option in KEY_OPTIONS else made
        if setting.kind == FLAG:
            group.add_argument(setting.option, action="store_true", help=setting.help)
        else:
            group.add_argument(setting.option, default=setting.default, help=setting.help)
    return made


def options_of_make_settings(words):
    """make's NAME=value words as options: a flag is set by 1, an empty value
    sets nothing (as make leaves a variable it was not given)."""
    by_make = {setting.make: setting for setting in SETTINGS if setting.make}
    options = []
    for word in words:
        name, _, value = word.partition("=")
        setting = by_make.get(name)
        if setting is None:
            raise Refused(f"{shown(name)}: not a release setting")
        if setting.kind == FLAG:
            if "1" in value.split():
                options.append(setting.option)
        elif value:
            # One word, so that a value starting with - stays a value.
            options.append(f"{setting.option}={value}")
    return options


def parse_arguments(argv):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == [MAKE_SETTINGS]:
        argv = options_of_make_settings(argv[1:])
    args = parser().parse_args(argv)
    refuse_unsafe_paths(args)
    if not (args.key_file or args.key):
        raise Refused("a release needs your public key: KEY_FILE=<public key .pem> "
                      "or KEY=<64 hex digits>")
    if bool(args.sample_token) != bool(args.sample_sig):
        raise Refused("SAMPLE_TOKEN= and SAMPLE_SIG= go together")
    refuse_half_a_key_set(args)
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
    for setting in SETTINGS:
        path = getattr(args, attribute(setting))
        if setting.kind == FILE and path:
            if not os.path.isfile(path):
                raise Refused(f"{path}: no such file")
            setattr(args, attribute(setting), os.path.abspath(path))
    args.out = os.path.abspath(args.out)
    if args.build_root:
        args.build_root = os.path.abspath(args.build_root)
        if os.path.lexists(args.build_root):
            raise Refused(f"{args.build_root} exists: the release builds in fresh trees")
    return args


def refuse_half_a_key_set(args):
    """The other key of a key set comes with its role, which README.txt
    states, and its sample with the key it is for."""
    if args.other_key_role is not None and not args.other_key_file:
        raise Refused("OTHER_KEY_ROLE= without OTHER_KEY_FILE=<the other public key .pem>")
    if (args.other_sample_token or args.other_sample_sig) and not args.other_key_file:
        raise Refused("OTHER_SAMPLE_TOKEN= and OTHER_SAMPLE_SIG= are for OTHER_KEY_FILE=, "
                      "which is not given")
    if bool(args.other_sample_token) != bool(args.other_sample_sig):
        raise Refused("OTHER_SAMPLE_TOKEN= and OTHER_SAMPLE_SIG= go together")
    if args.other_key_file and args.other_key_role not in OTHER_KEY_ROLES:
        given = "" if args.other_key_role is None else \
            f" (not OTHER_KEY_ROLE={shown(args.other_key_role)})"
        raise Refused("OTHER_KEY_FILE= needs OTHER_KEY_ROLE=next or OTHER_KEY_ROLE=retiring"
                      f"{given}: README.txt says which the other key is")


def unsafe_character(path):
    """The first character of path (made absolute) outside SAFE_PATH, or None."""
    absolute = os.path.abspath(path)
    return next((c for c in absolute if not SAFE_PATH.fullmatch(c)), None)


def refuse_unsafe_paths(args):
    """Refuses, before anything else, a path that a tool might read as more
    than a path: the settings' and the repository's own (the build reads
    its sources there)."""
    given = [(named(setting), getattr(args, attribute(setting)))
             for setting in SETTINGS if setting.kind in (FILE, PATH)]
    for name, path in given + [("the repository's path", ROOT)]:
        if not path:
            continue
        character = unsafe_character(path)
        if character is not None:
            named_character = repr(character) if character.isprintable() \
                else f"U+{ord(character):04X}"
            raise Refused(f"{name} holds {named_character}: a path here may hold only "
                          "letters, digits, spaces and / . _ + , = @ ~ - (a build tool would "
                          "read others as shell syntax)")


if __name__ == "__main__":
    # For the Makefile: the make variables of the settings.
    print(" ".join(setting.make for setting in SETTINGS if setting.make))
