/*
 * load_library: quorvel.dll found and bound at run time, with
 * LoadLibrary/GetProcAddress: no header, no import library.
 *
 *   load_library TOKEN SIGNATURE_HEX
 *
 * Prints the built-in key, whether the signature is valid for the token,
 * and the token's BLAKE2b-256 digest. Exit code 0 when valid, 1 when not,
 * 2 when quorvel.dll cannot be used or for a usage problem. quorvel.dll
 * comes from this program's own folder, by its full path, and from nowhere
 * else.
 *
 * The token is the UTF-8 encoding of the argument's text (see wmain below).
 */
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* On 32-bit Windows the exports are __stdcall, named with a leading _ and @
 * and the bytes of their arguments, as 32-bit Windows compilers decorate
 * them. x64 has one calling convention (__stdcall means nothing there) and
 * the exports have their plain names. */
#ifdef _WIN64
#define EXPORT_NAME(name, argument_bytes) #name
#else
#define EXPORT_NAME(name, argument_bytes) "_" #name "@" #argument_bytes
#endif
typedef int32_t(__stdcall *GetPublicKey32Fn)(uint8_t *key_out);
typedef int32_t(__stdcall *VerifyTokenHexFn)(const char *token, const char *signature_text);
typedef int32_t(__stdcall *Blake2b32Fn)(const uint8_t *data, int32_t length, uint8_t *digest_out);

static void print_hex(const char *label, const uint8_t *bytes, size_t n)
{
    printf("%s", label);
    for (size_t i = 0; i < n; i++) printf("%02x", bytes[i]);
    printf("\n");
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

/* quorvel.dll by its full path in this program's own folder: never one that
 * someone left in the current directory or on PATH. What it imports
 * (KERNEL32 only) comes from System32. NULL when it cannot be loaded. */
static HMODULE load_quorvel_from_own_folder(void)
{
    static wchar_t path[32768];
    DWORD n = GetModuleFileNameW(NULL, path, 32768);
    wchar_t *slash = n > 0 && n < 32768 ? wcsrchr(path, L'\\') : NULL;
    if (slash == NULL || (size_t)(slash + 1 - path) + wcslen(L"quorvel.dll") >= 32768) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }
    wcscpy(slash + 1, L"quorvel.dll");
    return LoadLibraryExW(path, NULL,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

static int verify(const char *token, const char *signature_hex)
{
    HMODULE dll = load_quorvel_from_own_folder();
    if (dll == NULL) {
        fprintf(stderr, "load_library: cannot load quorvel.dll from this program's folder "
                        "(error %lu); it loads no other\n", GetLastError());
        return 2;
    }
    GetPublicKey32Fn get_public_key =
        (GetPublicKey32Fn)(void (*)(void))GetProcAddress(dll, EXPORT_NAME(Qv_GetPublicKey32, 4));
    VerifyTokenHexFn verify_token_hex =
        (VerifyTokenHexFn)(void (*)(void))GetProcAddress(dll, EXPORT_NAME(Qv_VerifyTokenHex, 8));
    Blake2b32Fn blake2b =
        (Blake2b32Fn)(void (*)(void))GetProcAddress(dll, EXPORT_NAME(Qv_Blake2b_32, 12));
    if (get_public_key == NULL || verify_token_hex == NULL || blake2b == NULL) {
        fprintf(stderr, "quorvel.dll lacks an export\n");
        return 2;
    }

    uint8_t key[32];
    if (get_public_key(key)) print_hex("built-in key: ", key, sizeof key);

    int32_t valid = verify_token_hex(token, signature_hex);
    printf("token:        %s\n", token);
    printf("signature:    %s\n", valid ? "valid" : "INVALID");

    uint8_t digest[32];
    if (blake2b((const uint8_t *)token, (int32_t)strlen(token), digest)) {
        print_hex("blake2b-256:  ", digest, sizeof digest);
    }
    FreeLibrary(dll);
    return valid ? 0 : 1;
}

int wmain(int argc, wchar_t **argv)
{
    /* First of all: whatever is loaded by name from here on comes from
     * System32, never from this folder, the current one or PATH. */
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        fprintf(stderr, "load_library: cannot restrict where DLLs are loaded from (error %lu)\n",
                GetLastError());
        return 2;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: load_library TOKEN SIGNATURE_HEX\n");
        return 2;
    }
    char *token = utf8_from_wide(argv[1]);
    char *signature_hex = utf8_from_wide(argv[2]);
    if (token == NULL || signature_hex == NULL) {
        fprintf(stderr, "load_library: an argument has no exact UTF-8 form\n");
        return 2;
    }
    int status = verify(token, signature_hex);
    free(token);
    free(signature_hex);
    return status;
}
