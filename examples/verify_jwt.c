/*
 * verify_jwt: an EdDSA JWT (RFC 8037) checked from a host's side, with no
 * JSON parser.
 *
 *   verify_jwt JWT
 *
 * A vendor's signer writes the same header for every token, so this host
 * accepts that one header segment, byte for byte, and no other: no token can
 * name another algorithm ("none", "HS256") or a critical extension, and
 * nothing has to be parsed before the signature is checked. It then decodes
 * the signature (unpadded base64url, exactly 64 bytes) and checks it with
 * Qv_VerifyTokenStr on the JWT's signing input, the text "header.payload".
 *
 * A payload that is not UTF-8 or holds a control character that JSON allows
 * only escaped (a NUL anywhere, a raw line end inside a string) is refused
 * before the signature is checked. When the signature is valid it prints
 * the payload, decoded: the claims, which the host checks itself (exp, nbf,
 * aud, ...) with its JSON parser. Exit code 0 when valid, 1 when not, 2 for
 * a JWT of any other form, a usage problem or when quorvel.dll cannot be
 * loaded. Built natively against libquorvel.so and,
 * for Windows, against quorvel.dll through its import library, delay-loaded,
 * like verify_token.c: before any call, wmain loads quorvel.dll itself, by
 * its full path in this program's own folder, and never by the default
 * search order (the current directory, PATH), where a planted quorvel.dll
 * holding another key would be found. verify_token.c's header says why and
 * how to link it so.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

#ifdef _WIN32
#include <windows.h>
#endif

/* The header segment the signer writes: base64url of {"alg":"EdDSA","typ":"JWT"},
 * as PyJWT writes it. Put your signer's own here (or pass it with
 * -DVENDOR_JWT_HEADER=...). */
#ifndef VENDOR_JWT_HEADER
#define VENDOR_JWT_HEADER "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9"
#endif

/* 64 bytes are 86 base64url digits, unpadded. */
#define SIGNATURE_DIGITS 86

static int base64url_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

/* Decodes length digits of unpadded base64url into out (room for
 * length * 3 / 4 bytes); returns the bytes written, or -1 unless every
 * character is a base64url digit and the text is the one canonical encoding
 * of its bytes (no length that no encoding has, no bits set past the last
 * byte). */
static long base64url_decode(const char *text, size_t length, unsigned char *out)
{
    unsigned long bits = 0;
    int count = 0;
    long n = 0;
    if (length % 4 == 1) return -1;
    for (size_t i = 0; i < length; i++) {
        int value = base64url_value(text[i]);
        if (value < 0) return -1;
        bits = (bits << 6) | (unsigned long)value;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[n++] = (unsigned char)(bits >> count);
            bits &= (1ul << count) - 1;
        }
    }
    return bits == 0 ? n : -1;
}

/* The length of the well-formed UTF-8 sequence at text, which has left
 * bytes, or 0 when there is none there: no overlong form, no surrogate,
 * nothing past U+10FFFF (Unicode's table of well-formed sequences). */
static int utf8_sequence_length(const unsigned char *text, long left)
{
    unsigned char first = text[0], low = 0x80, high = 0xBF;
    int length;
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (int i = 2; i < length; i++) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return length;
}

/* 1 when the claims are UTF-8 and hold no byte that JSON allows nowhere: no
 * control character (below 0x20) inside a string, and outside one only the
 * whitespace between values (tab, line feed, carriage return). The host
 * reads the printed claims with its own parser: a NUL would end them early
 * for a reader in C and not for others, a raw line end in a string makes
 * one claim two lines, and readers differ on what to make of bytes that are
 * not UTF-8; two readers could see two subjects. */
static int claims_are_json_text(const unsigned char *claims, long length)
{
    int in_string = 0, escaped = 0;
    for (long i = 0; i < length; i++) {
        unsigned char c = claims[i];
        if (c < 0x20 && (in_string || (c != '\t' && c != '\n' && c != '\r'))) return 0;
        if (c >= 0x80) {
            int sequence = utf8_sequence_length(claims + i, length - i);
            if (sequence == 0) return 0;
            i += sequence - 1;
            escaped = 0;
        } else if (escaped) {
            escaped = 0;
        } else if (in_string && c == '\\') {
            escaped = 1;
        } else if (c == '"') {
            in_string = !in_string;
        }
    }
    return 1;
}

static int verify_jwt(const char *jwt)
{
    const size_t header_length = strlen(VENDOR_JWT_HEADER);
    if (strncmp(jwt, VENDOR_JWT_HEADER ".", header_length + 1) != 0) {
        fprintf(stderr, "verify_jwt: the header is not the one our signer writes\n");
        return 2;
    }
    const char *payload = jwt + header_length + 1;
    const char *dot = strchr(payload, '.');
    if (dot == NULL || dot == payload) {
        fprintf(stderr, "verify_jwt: not header.payload.signature\n");
        return 2;
    }
    const size_t payload_length = (size_t)(dot - payload);
    const char *signature_text = dot + 1;

    /* Exactly 86 digits: a padded, shortened, longer or empty signature, and
     * a fourth segment ('.' is no digit), are refused here. */
    uint8_t signature[QV_SIGNATURE_SIZE];
    if (strlen(signature_text) != SIGNATURE_DIGITS ||
        base64url_decode(signature_text, SIGNATURE_DIGITS, signature) != QV_SIGNATURE_SIZE) {
        fprintf(stderr, "verify_jwt: the signature is not 64 bytes of unpadded base64url\n");
        return 2;
    }
    unsigned char *claims = malloc(payload_length * 3 / 4 + 1);
    char *signing_input = malloc((size_t)(dot - jwt) + 1);
    if (claims == NULL || signing_input == NULL) {
        fprintf(stderr, "verify_jwt: out of memory\n");
        free(claims);
        free(signing_input);
        return 2;
    }
    long claims_length = base64url_decode(payload, payload_length, claims);
    int status = 2;
    if (claims_length < 0) {
        fprintf(stderr, "verify_jwt: the payload is not unpadded base64url\n");
    } else if (!claims_are_json_text(claims, claims_length)) {
        fprintf(stderr, "verify_jwt: the payload is not UTF-8, or holds a control character "
                        "that JSON allows only escaped (a NUL, a line end in a string)\n");
    } else {
        /* The signing input: the JWT up to its second dot, as received. */
        memcpy(signing_input, jwt, (size_t)(dot - jwt));
        signing_input[dot - jwt] = '\0';
        if (Qv_VerifyTokenStr(signing_input, signature)) {
            /* Valid: the claims are now the signer's, for the host to check. */
            fwrite(claims, 1, (size_t)claims_length, stdout);
            printf("\n");
            status = 0;
        } else {
            printf("invalid\n");
            status = 1;
        }
    }
    free(claims);
    free(signing_input);
    return status;
}

#ifdef _WIN32
/* quorvel.dll from this program's folder, by its full path, and from nowhere
 * else; 0 when it cannot be loaded. Everything loaded by name from here on
 * (the delay-load helper's LoadLibrary of "quorvel.dll" included, which
 * finds this module already loaded) comes from System32 only. */
static int load_quorvel_from_own_folder(void)
{
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return 0;
    static wchar_t path[32768];
    DWORD n = GetModuleFileNameW(NULL, path, 32768);
    wchar_t *slash = n > 0 && n < 32768 ? wcsrchr(path, L'\\') : NULL;
    if (slash == NULL || (size_t)(slash + 1 - path) + wcslen(L"quorvel.dll") >= 32768) return 0;
    wcscpy(slash + 1, L"quorvel.dll");
    return LoadLibraryExW(path, NULL,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) != NULL;
}

/* The argument as UTF-16 (wmain; mingw-w64 needs -municode), converted to
 * UTF-8 exactly, never through the ANSI code page's "best fit". A JWT is
 * ASCII: anything else then fails the checks above. NULL on failure. */
static char *utf8_from_wide(const wchar_t *text)
{
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = size > 0 ? malloc(size) : NULL;
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8, size,
                                            NULL, NULL) != size) {
        free(utf8);
        utf8 = NULL;
    }
    return utf8;
}

int wmain(int argc, wchar_t **argv)
{
    /* First of all, before any call into quorvel.dll. */
    if (!load_quorvel_from_own_folder()) {
        fprintf(stderr, "verify_jwt: cannot load quorvel.dll from this program's folder "
                        "(error %lu); it loads no other\n", GetLastError());
        return 2;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: verify_jwt JWT\n");
        return 2;
    }
    char *jwt = utf8_from_wide(argv[1]);
    if (jwt == NULL) {
        fprintf(stderr, "verify_jwt: the argument has no exact UTF-8 form\n");
        return 2;
    }
    int status = verify_jwt(jwt);
    free(jwt);
    return status;
}
#else
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: verify_jwt JWT\n");
        return 2;
    }
    return verify_jwt(argv[1]);
}
#endif
