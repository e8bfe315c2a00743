#!/usr/bin/env python3
"""quorvel from Python, through ctypes.

    python3 verify_token.py TOKEN SIGNATURE_HEX

Prints the built-in key, whether the signature is valid for the token, and
the token's BLAKE2b-256 digest. Exit status 0 when valid, 1 when not, 2 for
a token that cannot be passed exactly or a library that does not hold its
key.

On Windows it loads quorvel.dll from this script's folder, by its full path,
with WinDLL (which then looks for nothing in the current directory or on
PATH); that folder must be writable by administrators only. It takes the
32-bit DLL (build/win32) in a 32-bit Python, which binds its decorated
export names and calls them __stdcall; the x64 DLL (build/win64) in a
64-bit Python, which binds the plain names (x64 has one calling
convention, and WinDLL calls with it). Elsewhere it loads libquorvel.so
through the system's search (LD_LIBRARY_PATH=build/native, say) and binds
the plain names. QUORVEL_LIBRARY=<full path> loads the library from there
instead. Before any answer is believed, the library's key must be the one
in EXPECTED_KEYS.

Several keys. A library holds one key. With more than one key in
EXPECTED_KEYS (the current key and the next or the retiring one, most
preferred first), it loads one library per key, each by its full path in a
folder named by the key's id, its first 8 hex digits in lowercase, made
from EXPECTED_KEYS, never read from a folder or a file:

    <script folder>/keys/<key id>/quorvel.dll       on Windows
    <script folder>/keys/<key id>/libquorvel.so     elsewhere

Each must hold its key, or the whole set is refused; a missing one is
skipped with a note. The token is valid when a library of the set accepts
it, asked in order, and the id of the key that did is printed, so a token
of a retiring key is told apart. QUORVEL_LIBRARY names one library only and
is refused then.
"""

import ctypes
import os
import sys

# The keys your tokens are signed with, as 64 hex digits each, most
# preferred first. This one is the published test key (RFC 8032 TEST 1)
# that test builds hold: replace it.
EXPECTED_KEYS = [
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
]

# Name, export in the 32-bit DLL, argument types. Each returns an int32_t:
# 1 or 0.
FUNCTIONS = [
    ("Qv_Blake2b_32", "_Qv_Blake2b_32@12",
     [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p]),
    ("Qv_GetPublicKey32", "_Qv_GetPublicKey32@4", [ctypes.c_char_p]),
    ("Qv_VerifyTokenHex", "_Qv_VerifyTokenHex@8", [ctypes.c_char_p, ctypes.c_char_p]),
    ("Qv_VerifyTokenStr", "_Qv_VerifyTokenStr@8", [ctypes.c_char_p, ctypes.c_char_p]),
]


def export_name(name, export_32, pointer_size=ctypes.sizeof(ctypes.c_void_p)):
    """The name a function has in the quorvel.dll of a process's bitness."""
    return export_32 if pointer_size == 4 else name


def bind(library):
    """The four functions of a loaded library, by their plain names."""
    functions = {}
    for name, export, argtypes in FUNCTIONS:
        function = library[export_name(name, export) if sys.platform == "win32" else name]
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
        functions[name] = function
    return functions


def load_library(path):
    """The library at path (a full path), or the system's libquorvel.so for
    None, natively."""
    if sys.platform == "win32":
        try:
            return ctypes.WinDLL(path)
        except OSError as error:
            bits = 8 * ctypes.sizeof(ctypes.c_void_p)
            sys.exit(f"cannot load {path} ({error}); this Python is {bits}-bit "
                     f"and needs the quorvel.dll built for {bits}-bit processes")
    return ctypes.CDLL(path or "libquorvel.so")


def held_key(quorvel):
    key = ctypes.create_string_buffer(32)
    return key.raw.hex() if quorvel["Qv_GetPublicKey32"](key) == 1 else None


def load_quorvel():
    """The one key's functions; exits unless the library holds that key."""
    path = os.environ.get("QUORVEL_LIBRARY")
    if path is not None and not os.path.isabs(path):
        sys.exit(f"QUORVEL_LIBRARY must be a full path, not {path!r}")
    if sys.platform == "win32" and path is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quorvel.dll")
    quorvel = bind(load_library(path))
    if held_key(quorvel) != EXPECTED_KEYS[0].lower():
        print("verify_token.py: refused the library: it does not hold the expected key",
              EXPECTED_KEYS[0], file=sys.stderr)
        sys.exit(2)
    return quorvel


def load_key_set():
    """[(key id, functions)] of each key's library in place, in order; exits
    when one does not hold its key, or none is there."""
    if "QUORVEL_LIBRARY" in os.environ:
        sys.exit("QUORVEL_LIBRARY names one library: a set of keys takes keys/<key id>/")
    here = os.path.dirname(os.path.abspath(__file__))
    name = "quorvel.dll" if sys.platform == "win32" else "libquorvel.so"
    loaded = []
    for key in EXPECTED_KEYS:
        key_id = key[:8].lower()
        path = os.path.join(here, "keys", key_id, name)
        if not os.path.isfile(path):
            print(f"verify_token.py: skipped keys/{key_id}/{name}: not in place",
                  file=sys.stderr)
            continue
        quorvel = bind(load_library(path))
        if held_key(quorvel) != key.lower():
            print(f"verify_token.py: refused keys/{key_id}/{name}: it does not hold that key; "
                  "refused the set of keys", file=sys.stderr)
            sys.exit(2)
        loaded.append((key_id, quorvel))
    if not loaded:
        print("verify_token.py: no library of its keys is in place", file=sys.stderr)
        sys.exit(2)
    return loaded


def token_bytes(text):
    """The bytes the library is to check for a token given as text.

    The library checks the bytes before the first NUL, so a token holding
    U+0000 would be answered for its prefix: refused. On Windows the text is
    the command line's UTF-16, taken as UTF-8 (strictly: an unpaired surrogate
    raises UnicodeEncodeError, where os.fsencode would let it through);
    elsewhere, the argument's bytes as the system passed them."""
    if "\0" in text:
        raise ValueError("a token cannot hold U+0000: the library would check only what "
                         "comes before it")
    return text.encode("utf-8") if sys.platform == "win32" else os.fsencode(text)


def main(argv):
    if len(argv) != 3:
        print("usage: verify_token.py TOKEN SIGNATURE_HEX", file=sys.stderr)
        return 2
    try:
        token = token_bytes(argv[1])
        signature_hex = token_bytes(argv[2])
    except ValueError as error:  # UnicodeEncodeError is one
        print("verify_token.py:", error, file=sys.stderr)
        return 2
    if len(EXPECTED_KEYS) > 1:
        return check_with_key_set(argv[1], token, signature_hex)
    quorvel = load_quorvel()
    print("built-in key:", EXPECTED_KEYS[0])

    valid = quorvel["Qv_VerifyTokenHex"](token, signature_hex) == 1
    print("token:       ", argv[1])
    print("signature:   ", "valid" if valid else "INVALID")
    print_digest(quorvel, token)
    return 0 if valid else 1


def check_with_key_set(text, token, signature_hex):
    loaded = load_key_set()
    for key_id, quorvel in loaded:
        print(f"key {key_id}:", held_key(quorvel))
    accepted = next((key_id for key_id, quorvel in loaded
                     if quorvel["Qv_VerifyTokenHex"](token, signature_hex) == 1), None)
    print("token:       ", text)
    print("signature:   ", f"valid (key {accepted})" if accepted else "INVALID under every key")
    print_digest(loaded[0][1], token)
    return 0 if accepted else 1


def print_digest(quorvel, token):
    digest = ctypes.create_string_buffer(32)
    if quorvel["Qv_Blake2b_32"](token, len(token), digest):
        print("blake2b-256: ", digest.raw.hex())


if __name__ == "__main__":
    sys.exit(main(sys.argv))
