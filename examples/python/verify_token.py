#!/usr/bin/env python3
"""quorvel from Python, through ctypes.

    python3 verify_token.py TOKEN SIGNATURE_HEX

Prints the built-in key, whether the signature is valid for the token, and
the token's BLAKE2b-256 digest. Exit status 0 when valid, 1 when not, 2 for
a token that cannot be passed exactly or a library that does not hold
EXPECTED_KEY.

On Windows it loads quorvel.dll from this script's folder, by its full path,
with WinDLL (which then looks for nothing in the current directory or on
PATH); that folder must be writable by administrators only. It takes the
32-bit DLL (build/win32) in a 32-bit Python, which binds its decorated
export names and calls them __stdcall; the x64 DLL (build/win64) in a
64-bit Python, which binds the plain names (x64 has one calling
convention, and WinDLL calls with it). Elsewhere it loads libquorvel.so
through the system's search (LD_LIBRARY_PATH=build/native, say) and binds
the plain names. QUORVEL_LIBRARY=<full path> loads the library from there
instead. Before any answer is believed, the library's key must be
EXPECTED_KEY.
"""

import ctypes
import os
import sys

# The key your tokens are signed with, as 64 hex digits. This one is the
# published test key (RFC 8032 TEST 1) that test builds hold: replace it.
EXPECTED_KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"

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


def load_quorvel():
    """The four functions, by their plain names."""
    path = os.environ.get("QUORVEL_LIBRARY")
    if path is not None and not os.path.isabs(path):
        sys.exit(f"QUORVEL_LIBRARY must be a full path, not {path!r}")
    if sys.platform == "win32":
        here = os.path.dirname(os.path.abspath(__file__))
        try:
            library = ctypes.WinDLL(path or os.path.join(here, "quorvel.dll"))
        except OSError as error:
            bits = 8 * ctypes.sizeof(ctypes.c_void_p)
            sys.exit(f"cannot load quorvel.dll ({error}); this Python is {bits}-bit "
                     f"and needs the quorvel.dll built for {bits}-bit processes")
    else:
        library = ctypes.CDLL(path or "libquorvel.so")
    functions = {}
    for name, export, argtypes in FUNCTIONS:
        function = library[export_name(name, export) if sys.platform == "win32" else name]
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
        functions[name] = function
    return functions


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
    quorvel = load_quorvel()

    key = ctypes.create_string_buffer(32)
    if not quorvel["Qv_GetPublicKey32"](key) or key.raw.hex() != EXPECTED_KEY:
        print("verify_token.py: refused the library: it does not hold the expected key",
              EXPECTED_KEY, file=sys.stderr)
        return 2
    print("built-in key:", key.raw.hex())

    valid = quorvel["Qv_VerifyTokenHex"](token, signature_hex) == 1
    print("token:       ", argv[1])
    print("signature:   ", "valid" if valid else "INVALID")

    digest = ctypes.create_string_buffer(32)
    if quorvel["Qv_Blake2b_32"](token, len(token), digest):
        print("blake2b-256: ", digest.raw.hex())
    return 0 if valid else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
