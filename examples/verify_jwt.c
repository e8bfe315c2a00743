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
 *
 * Several keys (Windows only). Built with -DQUORVEL_EXPECTED_KEYS="<hex>,<hex>"
 * (the current key and the next or the retiring one, most preferred first),
 * it links no import library and takes one quorvel.dll per key from
 *
 *   <program folder>\keys\<key id>\quorvel.dll
 *
 * (the key id: the key's first 8 hex digits in lowercase, made from the key
 * built in, never read from a folder or a file), each loaded by that full
 * path, its functions bound with GetProcAddress, and refused, with the
 * whole set, unless it holds its key; a missing one is skipped with a note.
 * The JWT's "kid" chooses the key, still with no parsing: the signer writes
 * one header per key, base64url of {"alg":"EdDSA","kid":"<key id>","typ":"JWT"}
 * (as PyJWT writes it, names sorted), and this host accepts exactly those
 * segments, each bound to its key's DLL. Any other header, a kid outside
 * the set included, is refused before the signature is looked at, and a
 * JWT is checked under the one key its header names, never another. A
 * valid JWT's claims follow a line "key <key id>". Natively (libquorvel.so)
 * this sample takes one key.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

#ifdef _WIN32
#include <windows.h>
#endif
#if defined(QUORVEL_EXPECTED_KEYS) && !defined(_WIN32)
#error "a set of keys is built for Windows here: natively, build with one key"
#endif

/* The header segment the signer writes: base64url of {"alg":"EdDSA","typ":"JWT"},
 * as PyJWT writes it. Put your signer's own here (or pass it with
 * -DVENDOR_JWT_HEADER=...). */
#ifndef VENDOR_JWT_HEADER
#define VENDOR_JWT_HEADER "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9"
#endif
/* With a set of keys: the header of each key, around its id. */
#define KID_HEADER_BEFORE "{\"alg\":\"EdDSA\",\"kid\":\""
#define KID_HEADER_AFTER "\",\"typ\":\"JWT\"}"

/* A header segment this host accepts, and the key that checks what comes
 * with it. */
struct signer {
    const char *header;
    const char *key_id; /* "" with one key */
    int32_t(QV_CALL *verify_token_str)(const char *token, const uint8_t *signature);
};
#ifdef QUORVEL_EXPECTED_KEYS
#define MAX_KEYS 8
static struct signer signers[MAX_KEYS];
static size_t signer_count;
#else
static struct signer signers[1] = {{VENDOR_JWT_HEADER, "", Qv_VerifyTokenStr}};
static const size_t signer_count = 1;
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

/* The signer whose header segment, then a dot, starts the JWT; NULL for
 * any other. */
static const struct signer *signer_of(const char *jwt)
{
    for (size_t i = 0; i < signer_count; i++) {
        size_t length = strlen(signers[i].header);
        if (strncmp(jwt, signers[i].header, length) == 0 && jwt[length] == '.') {
            return &signers[i];
        }
    }
    return NULL;
}

static int verify_jwt(const char *jwt)
{
    const struct signer *signer = signer_of(jwt);
    if (signer == NULL) {
        fprintf(stderr, "verify_jwt: the header is not one our signer writes\n");
        return 2;
    }
    if (signer->verify_token_str == NULL) {
        fprintf(stderr, "verify_jwt: the key its header names has no quorvel.dll in place\n");
        return 2;
    }
    const char *payload = jwt + strlen(signer->header) + 1;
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
        if (signer->verify_token_str(signing_input, signature)) {
            /* Valid: the claims are now the signer's, for the host to check. */
            if (*signer->key_id != '\0') printf("key %s\n", signer->key_id);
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
/* <this program's folder>\name, in a static buffer; NULL when it does not
 * fit. */
static const wchar_t *beside_program(const wchar_t *name)
{
    static wchar_t path[32768];
    DWORD n = GetModuleFileNameW(NULL, path, 32768);
    wchar_t *slash = n > 0 && n < 32768 ? wcsrchr(path, L'\\') : NULL;
    if (slash == NULL || (size_t)(slash + 1 - path) + wcslen(name) >= 32768) return NULL;
    wcscpy(slash + 1, name);
    return path;
}

/* The DLL at path and nothing else, what it imports looked for in its
 * folder and System32 only. */
static HMODULE load_by_full_path(const wchar_t *path)
{
    return LoadLibraryExW(path, NULL,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}
#endif

#ifdef QUORVEL_EXPECTED_KEYS
/* 32-bit DLLs export decorated __stdcall names, 64-bit ones plain names. */
#ifdef _WIN64
#define EXPORT(name, argument_bytes) #name
#else
#define EXPORT(name, argument_bytes) "_" #name "@" #argument_bytes
#endif

static uint8_t keys[MAX_KEYS][QV_PUBLIC_KEY_SIZE];
static char key_ids[MAX_KEYS][9]; /* each key's first 8 hex digits */

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The keys as built in: 64 hex digits each, separated by commas, no two
 * of one id (they would share a folder and a header). 0 when malformed. */
static int parse_keys(const char *text)
{
    for (signer_count = 0; signer_count < MAX_KEYS; signer_count++) {
        uint8_t *key = keys[signer_count];
        for (int i = 0; i < QV_PUBLIC_KEY_SIZE; i++) {
            int high = hex_digit(text[2 * i]);
            int low = high < 0 ? -1 : hex_digit(text[2 * i + 1]);
            if (low < 0) return 0;
            key[i] = (uint8_t)(high << 4 | low);
        }
        char *id = key_ids[signer_count];
        snprintf(id, 9, "%02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
        for (size_t i = 0; i < signer_count; i++) {
            if (strcmp(key_ids[i], id) == 0) return 0;
        }
        text += 2 * QV_PUBLIC_KEY_SIZE;
        if (*text == '\0') {
            signer_count++;
            return 1;
        }
        if (*text++ != ',') return 0;
    }
    return 0;
}

/* Unpadded base64url of length bytes into out (room for 4 * length / 3 + 2
 * characters and a NUL). */
static void base64url_encode(const unsigned char *bytes, size_t length, char *out)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned long bits = 0;
    int count = 0;
    for (size_t i = 0; i < length; i++) {
        bits = (bits << 8) | bytes[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            *out++ = digits[(bits >> count) & 63];
        }
    }
    if (count > 0) *out++ = digits[(bits << (6 - count)) & 63];
    *out = '\0';
}

/* Loads keys\<id>\quorvel.dll and binds its check once it has shown to
 * hold key i. 1 when it did, 0 when it is not there, -1 when it is refused
 * (each said on stderr). A module of an earlier key handed back for this
 * path would hold that key, and is refused here too. */
static int load_key_dll(size_t i)
{
    wchar_t relative[] = L"keys\\........\\quorvel.dll";
    for (int d = 0; d < 8; d++) relative[5 + d] = (wchar_t)key_ids[i][d];
    const wchar_t *path = beside_program(relative);
    if (path == NULL) return -1;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "verify_jwt: skipped keys\\%s\\quorvel.dll: not in place\n", key_ids[i]);
        return 0;
    }
    HMODULE dll = load_by_full_path(path);
    int32_t(QV_CALL *get_public_key)(uint8_t *) = NULL;
    if (dll != NULL) {
        get_public_key = (int32_t(QV_CALL *)(uint8_t *))(void (*)(void))GetProcAddress(
            dll, EXPORT(Qv_GetPublicKey32, 4));
    }
    uint8_t held[QV_PUBLIC_KEY_SIZE];
    if (get_public_key == NULL || get_public_key(held) != 1 ||
        memcmp(held, keys[i], sizeof held) != 0) {
        fprintf(stderr, "verify_jwt: refused keys\\%s\\quorvel.dll: %s\n", key_ids[i],
                dll == NULL ? "it cannot be loaded" : "it does not hold that key");
        return -1;
    }
    signers[i].verify_token_str = (int32_t(QV_CALL *)(const char *, const uint8_t *))(
        void (*)(void))GetProcAddress(dll, EXPORT(Qv_VerifyTokenStr, 8));
    if (signers[i].verify_token_str == NULL) {
        fprintf(stderr, "verify_jwt: refused keys\\%s\\quorvel.dll: it does not export "
                        "Qv_VerifyTokenStr\n", key_ids[i]);
        return -1;
    }
    return 1;
}

/* Each key's header and, where in place, its DLL; 0 when a DLL is refused
 * (the set is not used then: a layout holding a wrong file has been
 * tampered with), none is there or the keys are malformed. A key whose DLL
 * is missing keeps its header, with no check to run: its JWTs are
 * refused. */
static int load_quorvel(void)
{
    static char headers[MAX_KEYS][64];
    if (!parse_keys(QUORVEL_EXPECTED_KEYS)) {
        fprintf(stderr, "verify_jwt: built with a malformed QUORVEL_EXPECTED_KEYS\n");
        return 0;
    }
    size_t loaded = 0;
    for (size_t i = 0; i < signer_count; i++) {
        int status = load_key_dll(i);
        if (status < 0) {
            fprintf(stderr, "verify_jwt: refused the set of keys\n");
            return 0;
        }
        char json[48];
        snprintf(json, sizeof json, KID_HEADER_BEFORE "%s" KID_HEADER_AFTER, key_ids[i]);
        base64url_encode((const unsigned char *)json, strlen(json), headers[i]);
        signers[i].header = headers[i];
        signers[i].key_id = key_ids[i];
        loaded += (size_t)status;
    }
    if (loaded == 0) fprintf(stderr, "verify_jwt: no quorvel.dll of its keys is in place\n");
    return loaded > 0;
}
#elif defined(_WIN32)
/* quorvel.dll from this program's folder, by its full path, and from nowhere
 * else; 0 when it cannot be loaded. The delay-load helper's LoadLibrary of
 * "quorvel.dll" then finds this module already loaded. */
static int load_quorvel(void)
{
    const wchar_t *path = beside_program(L"quorvel.dll");
    if (path == NULL || load_by_full_path(path) == NULL) {
        fprintf(stderr, "verify_jwt: cannot load quorvel.dll from this program's folder "
                        "(error %lu); it loads no other\n", GetLastError());
        return 0;
    }
    return 1;
}
#endif

#ifdef _WIN32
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
    /* First of all, before any call into quorvel.dll: everything loaded by
     * name from here on comes from System32 only. */
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        fprintf(stderr, "verify_jwt: cannot restrict where DLLs are loaded from\n");
        return 2;
    }
    if (!load_quorvel()) return 2;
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
