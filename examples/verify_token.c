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

int wmain(int argc, wchar_t **argv)
{
    /* First of all, before any call into quorvel.dll. */
    if (!load_quorvel_from_own_folder()) {
        fprintf(stderr, "verify_token: cannot load quorvel.dll from this program's folder "
                        "(error %lu); it loads no other\n", GetLastError());
        return 2;
    }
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
