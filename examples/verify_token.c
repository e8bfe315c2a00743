/*
 * verify_token: the library's main job from a host's side.
 *
 *   verify_token TOKEN SIGNATURE_HEX
 *
 * Prints the built-in key, whether the signature is valid for the token,
 * and the token's BLAKE2b-256 digest. Exit code 0 when valid, 1 when not,
 * 2 for a usage problem or when quorvel.dll cannot be loaded. Built natively
 * against libquorvel.so and, for Windows, against quorvel.dll through its
 * import library, delay-loaded.
 *
 * What a plain import library gives up on Windows: Windows loads the DLLs a
 * program imports before main runs, found by the default search order (the
 * program's folder, System32, the Windows folder, the current directory,
 * PATH). With quorvel.dll missing from the program's folder, or the program
 * started from elsewhere, a quorvel.dll planted in the current directory or
 * on PATH is loaded instead, holding another key, and nothing the program
 * does later can undo that. So here the import library is delay-loaded
 * (MSVC: /DELAYLOAD:quorvel.dll delayimp.lib; mingw-w64: link, in place of
 * libquorvel.dll.a, the library that `dlltool --input-def quorvel-import.def
 * --output-delaylib libquorvel.delay.a` makes, quorvel-x64.def for x64,
 * both in src/win/) and wmain loads
 * quorvel.dll itself, by its full path in this program's own folder, before
 * the first call: the delayed imports then bind to that module. A host that
 * checks the DLL's signature must not link the import library at all,
 * delayed or not: see checked_load.c.
 *
 * Several keys (Windows only). A quorvel.dll holds one key; a host that
 * trusts a set of them (the current key and the next or the retiring one)
 * is built with -DQUORVEL_EXPECTED_KEYS="<hex>,<hex>", most preferred
 * first, links no import library, and takes one quorvel.dll per key from
 *
 *   <program folder>\keys\<key id>\quorvel.dll
 *
 * where the key id is the key's first 8 hex digits in lowercase, made from
 * the key built in, never read from a folder or a file. Each DLL is loaded
 * by that full path (its imports looked for in its folder and System32
 * only), its functions bound with GetProcAddress, and refused, with the
 * whole set, unless it holds its key; a missing one is skipped with a note.
 * The token is valid when a DLL of the set accepts it, asked in order, and
 * the id of the key that did is printed ("valid (key d75a9801)"), so a
 * token of a retiring key is told apart. This only checks the key a DLL
 * holds, not who built it: checked_load.c also checks each DLL's
 * Authenticode signature before loading it. Natively (libquorvel.so) this
 * sample takes one key.
 *
 * The token is the argument's bytes; on Windows, the UTF-8 encoding of the
 * argument's text (see wmain below).
 */
#include <stdio.h>
#include <string.h>

#include "quorvel.h"

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#endif

static void print_hex(const char *label, const uint8_t *bytes, size_t n)
{
    printf("%s", label);
    for (size_t i = 0; i < n; i++) printf("%02x", bytes[i]);
    printf("\n");
}

#ifndef QUORVEL_EXPECTED_KEYS
static int verify(const char *token, const char *signature_hex)
{
    uint8_t key[QV_PUBLIC_KEY_SIZE];
    if (Qv_GetPublicKey32(key)) print_hex("built-in key: ", key, sizeof key);

    int32_t valid = Qv_VerifyTokenHex(token, signature_hex);
    printf("token:        %s\n", token);
    printf("signature:    %s\n", valid ? "valid" : "INVALID");

    uint8_t digest[QV_DIGEST_SIZE];
    if (Qv_Blake2b_32((const uint8_t *)token, (int32_t)strlen(token), digest)) {
        print_hex("blake2b-256:  ", digest, sizeof digest);
    }
    return valid ? 0 : 1;
}
#endif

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

/* Windows hands a main() its arguments in the ANSI code page, with "best
 * fit" stand-ins for what it lacks: "ａlice" or "ālice" would arrive as
 * "alice", and a token other than the one given would be checked. So this
 * takes them as UTF-16 (wmain; mingw-w64 needs -municode) and converts them
 * to UTF-8 exactly, refusing text that has no exact form (an unpaired
 * surrogate). NULL on failure. */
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
#endif

#ifdef QUORVEL_EXPECTED_KEYS
#ifndef _WIN32
#error "a set of keys is built for Windows here: natively, build with one key"
#endif
#define MAX_KEYS 8

/* 32-bit DLLs export decorated __stdcall names, 64-bit ones plain names. */
#ifdef _WIN64
#define EXPORT(name, argument_bytes) #name
#else
#define EXPORT(name, argument_bytes) "_" #name "@" #argument_bytes
#endif

/* A key of the set and, once checked, its DLL's functions. */
static struct trusted_key {
    uint8_t key[QV_PUBLIC_KEY_SIZE];
    char id[9]; /* the key's first 8 hex digits */
    int32_t(QV_CALL *verify_token_hex)(const char *token, const char *signature_text);
    int32_t(QV_CALL *blake2b_32)(const uint8_t *data, int32_t length, uint8_t *digest_out);
} keys[MAX_KEYS];
static size_t key_count;

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The keys as built in: 64 hex digits each, separated by commas, no two
 * of one id (they would share a folder). 0 when malformed. */
static int parse_keys(const char *text)
{
    for (key_count = 0; key_count < MAX_KEYS; key_count++) {
        struct trusted_key *k = &keys[key_count];
        for (int i = 0; i < QV_PUBLIC_KEY_SIZE; i++) {
            int high = hex_digit(text[2 * i]);
            int low = high < 0 ? -1 : hex_digit(text[2 * i + 1]);
            if (low < 0) return 0;
            k->key[i] = (uint8_t)(high << 4 | low);
        }
        snprintf(k->id, sizeof k->id, "%02x%02x%02x%02x", k->key[0], k->key[1], k->key[2],
                 k->key[3]);
        for (size_t i = 0; i < key_count; i++) {
            if (strcmp(keys[i].id, k->id) == 0) return 0;
        }
        text += 2 * QV_PUBLIC_KEY_SIZE;
        if (*text == '\0') {
            key_count++;
            return 1;
        }
        if (*text++ != ',') return 0;
    }
    return 0;
}

/* Loads keys\<id>\quorvel.dll and binds its functions once it has shown to
 * hold k's key. 1 when it did, 0 when it is not there (said on stderr),
 * -1 when it is refused (said on stderr). A module of an earlier key handed
 * back for this path would hold that key, and is refused here too. */
static int load_key_dll(struct trusted_key *k)
{
    wchar_t relative[] = L"keys\\........\\quorvel.dll";
    for (int i = 0; i < 8; i++) relative[5 + i] = (wchar_t)k->id[i];
    const wchar_t *path = beside_program(relative);
    if (path == NULL) return -1;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "verify_token: skipped keys\\%s\\quorvel.dll: not in place\n", k->id);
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
        memcmp(held, k->key, sizeof held) != 0) {
        fprintf(stderr, "verify_token: refused keys\\%s\\quorvel.dll: %s\n", k->id,
                dll == NULL ? "it cannot be loaded" : "it does not hold that key");
        return -1;
    }
    k->verify_token_hex = (int32_t(QV_CALL *)(const char *, const char *))(void (*)(void))
        GetProcAddress(dll, EXPORT(Qv_VerifyTokenHex, 8));
    k->blake2b_32 = (int32_t(QV_CALL *)(const uint8_t *, int32_t, uint8_t *))(void (*)(void))
        GetProcAddress(dll, EXPORT(Qv_Blake2b_32, 12));
    if (k->verify_token_hex == NULL || k->blake2b_32 == NULL) {
        fprintf(stderr, "verify_token: refused keys\\%s\\quorvel.dll: a function is missing\n",
                k->id);
        return -1;
    }
    return 1;
}

/* Every key's DLL that is in place; 0 when one is refused (the set is not
 * used then: a layout holding a wrong file has been tampered with) or none
 * is there. */
static int load_key_set(void)
{
    size_t loaded = 0;
    for (size_t i = 0; i < key_count; i++) {
        int status = load_key_dll(&keys[i]);
        if (status < 0) {
            fprintf(stderr, "verify_token: refused the set of keys\n");
            return 0;
        }
        loaded += (size_t)status;
    }
    if (loaded == 0) fprintf(stderr, "verify_token: no quorvel.dll of its keys is in place\n");
    return loaded > 0;
}

static int verify(const char *token, const char *signature_hex)
{
    const struct trusted_key *accepted = NULL, *first = NULL;
    for (size_t i = 0; i < key_count; i++) {
        const struct trusted_key *k = &keys[i];
        if (k->verify_token_hex == NULL) continue;
        printf("key %s: ", k->id);
        print_hex("", k->key, sizeof k->key);
        if (first == NULL) first = k;
        if (accepted == NULL && k->verify_token_hex(token, signature_hex) == 1) accepted = k;
    }
    printf("token:        %s\n", token);
    if (accepted != NULL) {
        printf("signature:    valid (key %s)\n", accepted->id);
    } else {
        printf("signature:    INVALID under every key\n");
    }
    uint8_t digest[QV_DIGEST_SIZE];
    if (first->blake2b_32((const uint8_t *)token, (int32_t)strlen(token), digest)) {
        print_hex("blake2b-256:  ", digest, sizeof digest);
    }
    return accepted != NULL ? 0 : 1;
}

/* The set's DLLs, each from its folder by full path; 0 when the set cannot
 * be used. */
static int load_quorvel(void)
{
    if (!parse_keys(QUORVEL_EXPECTED_KEYS)) {
        fprintf(stderr, "verify_token: built with a malformed QUORVEL_EXPECTED_KEYS\n");
        return 0;
    }
    return load_key_set();
}
#elif defined(_WIN32)
/* quorvel.dll from this program's folder, by its full path, and from nowhere
 * else; 0 when it cannot be loaded. The delay-load helper's LoadLibrary of
 * "quorvel.dll" then finds this module already loaded. */
static int load_quorvel(void)
{
    const wchar_t *path = beside_program(L"quorvel.dll");
    if (path == NULL || load_by_full_path(path) == NULL) {
        fprintf(stderr, "verify_token: cannot load quorvel.dll from this program's folder "
                        "(error %lu); it loads no other\n", GetLastError());
        return 0;
    }
    return 1;
}
#endif

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
{
    /* First of all, before any call into quorvel.dll: everything loaded by
     * name from here on comes from System32 only. */
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        fprintf(stderr, "verify_token: cannot restrict where DLLs are loaded from\n");
        return 2;
    }
    if (!load_quorvel()) return 2;
    if (argc != 3) {
        fprintf(stderr, "usage: verify_token TOKEN SIGNATURE_HEX\n");
        return 2;
    }
    char *token = utf8_from_wide(argv[1]);
    char *signature_hex = utf8_from_wide(argv[2]);
    if (token == NULL || signature_hex == NULL) {
        fprintf(stderr, "verify_token: an argument has no exact UTF-8 form\n");
        return 2;
    }
    int status = verify(token, signature_hex);
    free(token);
    free(signature_hex);
    return status;
}
#else
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: verify_token TOKEN SIGNATURE_HEX\n");
        return 2;
    }
    return verify(argv[1], argv[2]);
}
#endif
