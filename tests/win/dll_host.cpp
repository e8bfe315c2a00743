// A Windows host: loads quorvel.dll by path, finds the four exports by
// their names (decorated on 32-bit Windows, plain on x64) and runs the shared table of cases through them.
// The exit code is the number of failed checks.
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shared_cases.h"
#include "win/export_names.h"

typedef int32_t(__stdcall *GetPublicKey32Fn)(uint8_t *);
typedef int32_t(__stdcall *VerifyTokenStrFn)(const char *, const uint8_t *);
typedef int32_t(__stdcall *VerifyTokenHexFn)(const char *, const char *);
typedef int32_t(__stdcall *Blake2b32Fn)(const uint8_t *, int32_t, uint8_t *);

static int failures = 0;

static void Check(bool ok, const char *what, const char *name)
{
    if (!ok) {
        printf("FAIL %s: %s\n", what, name);
        failures++;
    }
}

static int Nibble(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

static bool DecodeHex(const char *text, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < 2 * n; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = static_cast<uint8_t>(Nibble(text[2 * i]) * 16 + Nibble(text[2 * i + 1]));
    }
    return true;
}

static bool AllEqual(const uint8_t *buffer, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; i++) {
        if (buffer[i] != value) return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dll_host PATH\\quorvel.dll\n");
        return 100;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 100;
    }
    GetPublicKey32Fn get_key =
        reinterpret_cast<GetPublicKey32Fn>(
            GetProcAddress(dll, QV_EXPORT_NAME(Qv_GetPublicKey32, 4)));
    VerifyTokenStrFn verify_str =
        reinterpret_cast<VerifyTokenStrFn>(
            GetProcAddress(dll, QV_EXPORT_NAME(Qv_VerifyTokenStr, 8)));
    VerifyTokenHexFn verify_hex =
        reinterpret_cast<VerifyTokenHexFn>(
            GetProcAddress(dll, QV_EXPORT_NAME(Qv_VerifyTokenHex, 8)));
    Blake2b32Fn blake2b =
        reinterpret_cast<Blake2b32Fn>(
            GetProcAddress(dll, QV_EXPORT_NAME(Qv_Blake2b_32, 12)));
    if (!get_key || !verify_str || !verify_hex || !blake2b) {
        fprintf(stderr, "an export is missing from %s\n", argv[1]);
        return 100;
    }

    const uint8_t canary = 0xA5;
    uint8_t key[32], expected_key[32];
    memset(key, canary, sizeof key);
    DecodeHex(kTestPublicKeyHex, expected_key, 32);
    Check(get_key(key) == 1 && memcmp(key, expected_key, 32) == 0, "key", "test key");
    Check(get_key(nullptr) == 0, "key", "null buffer");

    for (const VerifyCase &c : kVerifyCases) {
        Check(verify_hex(c.token, c.signature_text) == c.expected, "hex", c.name);
        uint8_t sig[64];
        if (DecodeHex(c.signature_text, sig, 64)) {
            Check(verify_str(c.token, sig) == c.expected, "str", c.name);
        }
    }
    uint8_t sig[64] = {0};
    Check(verify_str(nullptr, sig) == 0, "str", "null token");
    Check(verify_str("", nullptr) == 0, "str", "null signature");
    Check(verify_hex(nullptr, kVerifyCases[0].signature_text) == 0, "hex", "null token");
    Check(verify_hex("", nullptr) == 0, "hex", "null text");

    for (const DigestCase &c : kDigestCases) {
        uint8_t digest[32], expected[32];
        DecodeHex(c.digest_hex, expected, 32);
        Check(blake2b(reinterpret_cast<const uint8_t *>(c.data), c.length, digest) == 1 &&
                  memcmp(digest, expected, 32) == 0,
              "digest", c.name);
    }
    uint8_t digest[32];
    memset(digest, canary, sizeof digest);
    const uint8_t data[1] = {0};
    Check(blake2b(nullptr, 0, digest) == 0, "digest", "null data");
    Check(blake2b(data, -1, digest) == 0, "digest", "negative length");
    Check(blake2b(data, 1, nullptr) == 0, "digest", "null output");
    Check(AllEqual(digest, sizeof digest, canary), "digest", "output untouched on refusal");

    Check(FreeLibrary(dll) != 0, "unload", "FreeLibrary");
    printf("%s: %d failure(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures;
}
