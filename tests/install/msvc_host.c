/*
 * A host built the way Microsoft's tools build one: compiled by clang in
 * its MSVC mode, linked by lld-link against the installed quorvel.lib, with
 * no C runtime at all (its entry point is its own, it calls KERNEL32 for
 * the rest). The same source makes the 32-bit host, whose calls go through
 * the decorated __stdcall symbols of quorvel.lib, and the x64 one.
 *
 * Each check is against an outside source: RFC 8032 section 7.1 "TEST 1"
 * (the test key, the empty message, its signature) and Python's hashlib
 * for BLAKE2b-256("abc"). Writes PASS or the failed checks, and exits with
 * their number.
 */
#include "quorvel.h"

/* The three KERNEL32 functions this program needs, declared here so that
 * no SDK header is needed either. */
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *bytes, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static const char kTestKeyHex[] =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
static const char kEmptyMessageSignatureHex[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
    "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
static const char kAbcDigestHex[] =
    "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319";

static unsigned int failures;

static void Print(const char *text)
{
    unsigned long length = 0, written;
    while (text[length] != '\0') length++;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void Check(int ok, const char *what)
{
    if (!ok) {
        Print("FAIL ");
        Print(what);
        Print("\n");
        failures++;
    }
}

static int Nibble(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

static void DecodeHex(const char *hex, uint8_t *out, int n)
{
    for (int i = 0; i < n; i++) out[i] = (uint8_t)(Nibble(hex[2 * i]) * 16 + Nibble(hex[2 * i + 1]));
}

static int Equal(const uint8_t *a, const uint8_t *b, int n)
{
    int differ = 0;
    for (int i = 0; i < n; i++) differ |= a[i] ^ b[i];
    return differ == 0;
}

void __cdecl HostMain(void)
{
    uint8_t expected[32], key[32], digest[32], signature[64];

    DecodeHex(kTestKeyHex, expected, 32);
    Check(Qv_GetPublicKey32(key) == 1 && Equal(key, expected, 32), "the built-in key");
    Check(Qv_GetPublicKey32(0) == 0, "null key buffer");

    Check(Qv_VerifyTokenHex("", kEmptyMessageSignatureHex) == 1, "TEST 1 as hex");
    Check(Qv_VerifyTokenHex("x", kEmptyMessageSignatureHex) == 0, "TEST 1, other token");
    DecodeHex(kEmptyMessageSignatureHex, signature, 64);
    Check(Qv_VerifyTokenStr("", signature) == 1, "TEST 1 as bytes");
    signature[63] ^= 0x01;
    Check(Qv_VerifyTokenStr("", signature) == 0, "TEST 1, a bit of S flipped");
    Check(Qv_VerifyTokenStr(0, signature) == 0, "null token");

    DecodeHex(kAbcDigestHex, expected, 32);
    Check(Qv_Blake2b_32((const uint8_t *)"abc", 3, digest) == 1 && Equal(digest, expected, 32),
          "BLAKE2b-256 of abc");
    Check(Qv_Blake2b_32((const uint8_t *)"abc", -1, digest) == 0, "negative length");

    Print(failures == 0 ? "PASS\n" : "");
    ExitProcess(failures);
}
