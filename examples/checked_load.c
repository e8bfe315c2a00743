/*
 * checked_load: a host that checks each quorvel.dll it trusts before it
 * loads it, and then uses only the files it checked.
 *
 *   checked_load [TOKEN SIGNATURE_HEX]
 *
 * Where the DLLs are. A quorvel.dll holds one key. Built with one key
 * (QUORVEL_EXPECTED_KEY), this program takes quorvel.dll from its own
 * folder. Built with an ordered set of keys (QUORVEL_EXPECTED_KEYS: the
 * current key and the next or the retiring one, most preferred first), it
 * takes one quorvel.dll per key, in a folder named by the key's id, its
 * first 8 hex digits in lowercase (as release packages are named):
 *
 *   <program folder>\checked_load.exe
 *   <program folder>\keys\d75a9801\quorvel.dll   holding the key d75a9801...
 *   <program folder>\keys\3d4017c3\quorvel.dll   holding the key 3d4017c3...
 *
 * The ids are made from the keys built in, never read from a folder or a
 * file. A key whose quorvel.dll is missing is skipped with a note; any other
 * entry under keys\ is named and never opened. Both builds take one path
 * through the code: one key is a set of one whose DLL lies beside the
 * program.
 *
 * Each DLL of the set, in its order, is checked before it is loaded:
 *   1. no module named quorvel.dll may be in the process but those this
 *      program loaded and checked before it (one linked through an import
 *      library, or loaded by a plugin or earlier code: Windows would hand
 *      that one back, unchecked, for any path). The loader's own list of
 *      modules is searched: GetModuleHandle names only the first of several,
 *      which may be one of ours;
 *   2. the file is opened without following a link, and refused if it is
 *      one (a symbolic link, a junction, any reparse point) or if its final
 *      path is not the one above; it stays open, with no write or delete
 *      sharing, until it has been loaded;
 *   3. its PE header, read from that handle, must name this program's
 *      machine (32-bit x86, x64 or ARM64) and bitness: a DLL of another
 *      machine is named as such, before any signature is looked at;
 *   4. its Authenticode signature must be valid and trusted (WinVerifyTrust,
 *      on the open handle), revocation checked for every certificate of the
 *      chain but the root;
 *   5. the certificate that signed it must be the one pinned at build time;
 * then it is loaded by that final path, with a search restricted to its
 * folder and System32, and before anything else is called:
 *   6. the module Windows loaded must be that file: not one redirected
 *      elsewhere (by a .local folder, say), nor a quorvel.dll loaded before
 *      and handed back;
 *   7. Qv_GetPublicKey32 must return the key expected there, and
 *      Qv_VerifyTokenHex must be exported.
 * A DLL that fails a check is refused with a message saying which check
 * failed, and with it the whole set: this program then uses none of the
 * DLLs. A layout holding a bad file has been tampered with or broken, and
 * going on with the other keys would hide that.
 *
 * Given a token and its signature (128 hex digits), the token is valid when
 * one DLL of the set accepts it (Qv_VerifyTokenHex, asked in the set's
 * order), and this program prints the id of the key that did: a token of a
 * retiring key is told apart. The token is the UTF-8 form of the argument's
 * text: Windows hands a main() its arguments in the ANSI code page, with
 * "best fit" stand-ins for what it lacks ("ａlice" would arrive as "alice"),
 * so this program starts at wmain and refuses text with no exact UTF-8 form.
 *
 * wintrust.dll and crypt32.dll are not linked: neither is a KnownDLL, so an
 * import of either would be looked for in this program's folder first, and a
 * planted copy could answer yes to every check. They are loaded by their
 * full path in System32, what they import from System32 only, and everything
 * the process loads later by name is looked for in System32 only
 * (SetDefaultDllDirectories, before anything else). So are the DLLs that
 * WinVerifyTrust loads only once it runs (loaded_by_verify_trust): Wine
 * looks for those in the program's folder first, whatever
 * SetDefaultDllDirectories said. An MSVC host that would rather link
 * wintrust.lib and crypt32.lib links them delay-loaded, with
 * /DELAYLOAD:wintrust.dll /DELAYLOAD:crypt32.dll /DEPENDENTLOADFLAG:0x800
 * delayimp.lib (0x800: LOAD_LIBRARY_SEARCH_SYSTEM32), and still loads those
 * first.
 *
 * No check in the process makes up for a folder others can write to: this
 * program and its DLLs belong in a folder only administrators can change
 * (under Program Files, say).
 *
 * Built with the pin and either setting of the keys, each key 64 hex digits:
 *   QUORVEL_SIGNER_SHA256  SHA-256 of the signing certificate (DER), e.g.
 *                          openssl x509 -in signer.pem -outform DER | sha256sum
 *   QUORVEL_EXPECTED_KEY   the Ed25519 public key quorvel.dll beside this
 *                          program must hold, or
 *   QUORVEL_EXPECTED_KEYS  the keys of the set, most preferred first,
 *                          separated by commas ("<hex>,<hex>"; at most 8,
 *                          no two with the same id)
 * and one choice:
 *   QUORVEL_REVOCATION_OFFLINE_OK=1  accept a DLL whose certificates' revocation
 *                          cannot be learned (no network, no revocation
 *                          list reachable): it is then checked as if
 *                          revocation did not exist. By default (0) such a
 *                          DLL is refused, so that a revoked signing
 *                          certificate cannot pass by cutting the network.
 *                          A certificate known to be revoked is refused
 *                          either way.
 *
 * Take the pin and the keys from outside the package that brings the DLL:
 * the vendor's own records, or the fingerprint and key it publishes apart
 * from the package (its website, a signed letter). Never from the package's
 * README.txt or any file in it: a value printed inside the package proves
 * nothing, since whoever can change the package can change that value to
 * match.
 *
 *   i686-w64-mingw32-gcc -municode -DQUORVEL_SIGNER_SHA256=\"<hex>\" \
 *       -DQUORVEL_EXPECTED_KEYS=\"<hex>,<hex>\" checked_load.c -static -o checked_load.exe
 * (x86_64-w64-mingw32-gcc for 64-bit; -municode starts it at wmain; with
 * MSVC, cl /D... checked_load.c).
 *
 * Exit code 0 when every DLL in place passes (and the token, if given, is
 * valid), 1 when a DLL is refused, 2 when this program cannot run its checks
 * at all (a malformed argument or setting, no DLL of its keys in place), 3
 * when the DLLs pass but the token is valid under none of their keys.
 */
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
/* The module list from kernel32 (K32EnumProcessModules), not psapi.dll. */
#define PSAPI_VERSION 2
#include <psapi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(QUORVEL_EXPECTED_KEY) && defined(QUORVEL_EXPECTED_KEYS)
#error "define QUORVEL_EXPECTED_KEY (one key) or QUORVEL_EXPECTED_KEYS (a set), not both"
#elif defined(QUORVEL_EXPECTED_KEYS)
#define EXPECTED_KEYS QUORVEL_EXPECTED_KEYS
#define KEY_FOLDERS 1 /* keys\<id>\quorvel.dll, one per key */
#define MAX_KEYS 8
#elif defined(QUORVEL_EXPECTED_KEY)
#define EXPECTED_KEYS QUORVEL_EXPECTED_KEY
#define KEY_FOLDERS 0 /* quorvel.dll beside this program */
#define MAX_KEYS 1
#endif
#if !defined(QUORVEL_SIGNER_SHA256) || !defined(EXPECTED_KEYS)
#error "define QUORVEL_SIGNER_SHA256, and QUORVEL_EXPECTED_KEY or QUORVEL_EXPECTED_KEYS"
#endif
#ifndef QUORVEL_REVOCATION_OFFLINE_OK
#define QUORVEL_REVOCATION_OFFLINE_OK 0
#endif

/* 32-bit Windows compilers decorate __stdcall names; 64-bit ones have a
 * single calling convention and export the plain name. */
#ifdef _WIN64
#define GET_PUBLIC_KEY_EXPORT "Qv_GetPublicKey32"
#define VERIFY_TOKEN_HEX_EXPORT "Qv_VerifyTokenHex"
#else
#define GET_PUBLIC_KEY_EXPORT "_Qv_GetPublicKey32@4"
#define VERIFY_TOKEN_HEX_EXPORT "_Qv_VerifyTokenHex@8"
#endif
typedef int32_t(__stdcall *GetPublicKey32Fn)(uint8_t *key_out);
typedef int32_t(__stdcall *VerifyTokenHexFn)(const char *token, const char *signature_text);

/* A key this host trusts and the quorvel.dll that must hold it. */
struct trusted_key {
    uint8_t key[32];
    char id[9];          /* the key's first 8 hex digits */
    char label[32];      /* how messages name its DLL */
    wchar_t *path;       /* where its DLL must be: a final path */
    HMODULE dll;         /* loaded and checked; NULL before, or when absent */
    VerifyTokenHexFn verify_token_hex;
};

static struct trusted_key keys[MAX_KEYS];
static size_t key_count;
static uint8_t pinned[32];

/* What check_and_load returns for a key whose DLL is not in its folder. */
#define ABSENT (-1)

/* What this program calls in wintrust.dll and crypt32.dll. */
static struct {
    LONG(WINAPI *verify_trust)(HWND, GUID *, void *);
    CRYPT_PROVIDER_DATA *(WINAPI *provider_data)(HANDLE);
    CRYPT_PROVIDER_SGNR *(WINAPI *provider_signer)(CRYPT_PROVIDER_DATA *, DWORD, BOOL, DWORD);
    BOOL(WINAPI *hash_certificate)(const wchar_t *, DWORD, void *, const BYTE *, DWORD, BYTE *,
                                   DWORD *);
} trust;

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Exactly 2 * n hex digits at the start of hex, into out; 0 if not. */
static int parse_hex(const char *hex, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int high = hex_digit(hex[2 * i]);
        int low = high < 0 ? -1 : hex_digit(hex[2 * i + 1]);
        if (low < 0) return 0;
        out[i] = (uint8_t)(high << 4 | low);
    }
    return 1;
}

/* The keys as built in: 64 hex digits each, separated by commas. A key's
 * id is made from its bytes, so it is lowercase whatever the setting's
 * case; two keys of one id would share a folder and are refused. */
static int parse_keys(const char *text)
{
    for (key_count = 0; key_count < MAX_KEYS; key_count++) {
        struct trusted_key *k = &keys[key_count];
        if (!parse_hex(text, k->key, 32)) return 0;
        snprintf(k->id, sizeof k->id, "%02x%02x%02x%02x", k->key[0], k->key[1], k->key[2],
                 k->key[3]);
        for (size_t i = 0; i < key_count; i++) {
            if (strcmp(keys[i].id, k->id) == 0) return 0;
        }
        text += 64;
        if (*text == '\0') {
            key_count++;
            return 1;
        }
        if (*text++ != ',') return 0;
    }
    return 0;
}

static void print_hex(FILE *to, const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) fprintf(to, "%02x", bytes[i]);
}

/* The path GetFinalPathNameByHandleW gives, as the loader names modules:
 * \\?\C:\... becomes C:\..., \\?\UNC\server\... becomes \\server\.... */
static const wchar_t *without_long_prefix(wchar_t *path)
{
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        path[6] = L'\\';
        return path + 6;
    }
    if (wcsncmp(path, L"\\\\?\\", 4) == 0 && path[5] == L':') return path + 4;
    return path;
}

/* The final path of an open file or folder, links resolved, without the
 * \\?\ prefix; 0 when it does not fit. */
static int final_path(HANDLE handle, wchar_t *path, DWORD size)
{
    static wchar_t long_path[32768];
    DWORD n = GetFinalPathNameByHandleW(handle, long_path, 32768, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 32768) return 0;
    const wchar_t *plain = without_long_prefix(long_path);
    if (wcslen(plain) >= size) return 0;
    wcscpy(path, plain);
    return 1;
}

static int same_path(const wchar_t *a, const wchar_t *b)
{
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

/* System32's own file of the DLL name, loaded by its full path, what it
 * imports looked for in System32 only. The module that a later load of that
 * name gets must be this file: one of the same name already in the process,
 * from elsewhere, would be handed back instead. NULL when not, said on
 * stderr. */
static HMODULE load_from_system32(const wchar_t *name)
{
    static wchar_t path[MAX_PATH + 32], loaded[32768];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        fprintf(stderr, "cannot tell the System32 folder\n");
        return NULL;
    }
    wcscat(path, L"\\");
    wcscat(path, name);
    HMODULE module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == NULL) {
        fprintf(stderr, "cannot load %ls from System32 (error %lu)\n", name, GetLastError());
        return NULL;
    }
    HMODULE by_name = GetModuleHandleW(name);
    DWORD size = by_name != NULL ? GetModuleFileNameW(by_name, loaded, 32768) : 0;
    if (size == 0 || size >= 32768 || !same_path(without_long_prefix(loaded), path)) {
        fprintf(stderr, "cannot check quorvel.dll: the %ls of this process is %ls, not %ls\n",
                name, size == 0 || size >= 32768 ? L"unknown" : loaded, path);
        return NULL;
    }
    return module;
}

/* What WinVerifyTrust loads by name only once it runs, dependencies first:
 * the certificate table of a DLL is read through imagehlp.dll, which
 * imports dbghelp.dll (all that Wine loads late, with +loaddll). Under Wine
 * such a late load looks in the program's folder first, whatever
 * SetDefaultDllDirectories said: a dbghelp.dll planted beside this program
 * ran inside WinVerifyTrust. On Windows SetDefaultDllDirectories should
 * govern such loads (and imagehlp.dll is a KnownDLL there), but that cannot
 * be tried here; once each is loaded from System32 first, a later load by
 * name finds the module already in the process and searches no folder, on
 * either. */
static const wchar_t *const loaded_by_verify_trust[] = {L"dbghelp.dll", L"imagehlp.dll"};

/* The checking functions, and what they load, from System32 and nowhere
 * else. */
static int load_trust_functions(void)
{
    for (size_t i = 0; i < sizeof loaded_by_verify_trust / sizeof *loaded_by_verify_trust; i++) {
        if (load_from_system32(loaded_by_verify_trust[i]) == NULL) return 0;
    }
    HMODULE wintrust = load_from_system32(L"wintrust.dll");
    HMODULE crypt32 = load_from_system32(L"crypt32.dll");
    if (wintrust == NULL || crypt32 == NULL) return 0;
    trust.verify_trust = (LONG(WINAPI *)(HWND, GUID *, void *))(void (*)(void))
        GetProcAddress(wintrust, "WinVerifyTrust");
    trust.provider_data = (CRYPT_PROVIDER_DATA * (WINAPI *)(HANDLE))(void (*)(void))
        GetProcAddress(wintrust, "WTHelperProvDataFromStateData");
    trust.provider_signer =
        (CRYPT_PROVIDER_SGNR * (WINAPI *)(CRYPT_PROVIDER_DATA *, DWORD, BOOL, DWORD))(
            void (*)(void))GetProcAddress(wintrust, "WTHelperGetProvSignerFromChain");
    trust.hash_certificate = (BOOL(WINAPI *)(const wchar_t *, DWORD, void *, const BYTE *, DWORD,
                                             BYTE *, DWORD *))(void (*)(void))
        GetProcAddress(crypt32, "CryptHashCertificate2");
    if (trust.verify_trust == NULL || trust.provider_data == NULL ||
        trust.provider_signer == NULL || trust.hash_certificate == NULL) {
        fprintf(stderr, "cannot find WinVerifyTrust and CryptHashCertificate2 in System32\n");
        return 0;
    }
    return 1;
}

/* The final path of this program's folder, without a trailing backslash. */
static int program_folder(wchar_t *path, DWORD size)
{
    static wchar_t program[32768];
    DWORD n = GetModuleFileNameW(NULL, program, 32768);
    if (n == 0 || n >= 32768) return 0;
    wchar_t *slash = wcsrchr(program, L'\\');
    if (slash == NULL) return 0;
    slash[1] = L'\0';
    HANDLE folder = CreateFileW(program, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (folder == INVALID_HANDLE_VALUE) return 0;
    int ok = final_path(folder, path, size);
    CloseHandle(folder);
    if (!ok) return 0;
    size_t length = wcslen(path);
    if (length > 0 && path[length - 1] == L'\\') path[--length] = L'\0';
    return 1;
}

/* Where each key's quorvel.dll must be: beside this program for a single
 * key, keys\<id>\quorvel.dll in its folder for a set. */
static int place_dlls(const wchar_t *folder)
{
    static wchar_t paths[MAX_KEYS][32768];
    for (size_t i = 0; i < key_count; i++) {
        struct trusted_key *k = &keys[i];
        wchar_t below[32];
        if (KEY_FOLDERS) {
            snprintf(k->label, sizeof k->label, "keys\\%s\\quorvel.dll", k->id);
        } else {
            snprintf(k->label, sizeof k->label, "quorvel.dll");
        }
        for (size_t c = 0; c <= strlen(k->label); c++) below[c] = (wchar_t)k->label[c];
        if (wcslen(folder) + 1 + wcslen(below) >= 32768) return 0;
        k->path = paths[i];
        wcscpy(k->path, folder);
        wcscat(k->path, L"\\");
        wcscat(k->path, below);
    }
    return 1;
}

/* Names, with what cannot be printed as ?, for a name read from a folder. */
static void print_name(FILE *to, const wchar_t *name)
{
    for (; *name != L'\0'; name++) fputc(*name >= 0x20 && *name < 0x7f ? (int)*name : '?', to);
}

/* Says which entries under keys\ are no key's folder: never opened, but a
 * folder left by a key this host no longer trusts, or planted, is worth a
 * look. */
static void name_strangers(const wchar_t *folder)
{
    static wchar_t pattern[32768];
    if (wcslen(folder) + wcslen(L"\\keys\\*") >= 32768) return;
    wcscpy(pattern, folder);
    wcscat(pattern, L"\\keys\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t *name = found.cFileName;
        int known = wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
        for (size_t i = 0; i < key_count && !known; i++) {
            wchar_t id[9];
            for (size_t c = 0; c < sizeof keys[i].id; c++) id[c] = (wchar_t)keys[i].id[c];
            known = same_path(name, id);
        }
        if (!known) {
            fprintf(stderr, "refused keys\\");
            print_name(stderr, name);
            fprintf(stderr, ": not the id of a key this host trusts; nothing in it is loaded\n");
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
/* NULL when WinVerifyTrust accepted the signature, otherwise what is wrong,
 * in words. Only full success counts: on Windows that includes a chain to a
 * root the machine trusts, so the pin below narrows trust, never widens it. */
static const char *signature_problem(LONG status)
{
    switch (status) {
    case ERROR_SUCCESS:
        return NULL;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
        return "it is not signed";
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_HASH_VALUE:
        return "it was changed after it was signed (the signature does not match its contents)";
    case TRUST_E_CERT_SIGNATURE:
        return "its signature block is damaged (a certificate's signature does not verify)";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
        return "its signing certificate does not chain to a trusted root";
    case CERT_E_EXPIRED:
        return "its signing certificate has expired";
    case CERT_E_REVOKED:
        return "its signing certificate has been revoked";
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_REVOCATION_OFFLINE:
    case CRYPT_E_NO_REVOCATION_CHECK:
        return "whether its certificates are revoked cannot be learned (offline, or no "
               "revocation list reachable; see QUORVEL_REVOCATION_OFFLINE_OK)";
    case TRUST_E_EXPLICIT_DISTRUST:
        return "its signing certificate is explicitly distrusted";
    default:
        return "its signature is not trusted";
    }
}

static int revocation_unknown(LONG status)
{
    return status == CERT_E_REVOCATION_FAILURE || status == CRYPT_E_REVOCATION_OFFLINE ||
           status == CRYPT_E_NO_REVOCATION_CHECK;
}

/* SHA-256 of the certificate that signed the file WinVerifyTrust has just
 * checked (state kept by WTD_STATEACTION_VERIFY). */
static int signer_certificate_sha256(HANDLE state, uint8_t out[32])
{
    CRYPT_PROVIDER_DATA *provider = trust.provider_data(state);
    if (provider == NULL) return 0;
    CRYPT_PROVIDER_SGNR *signer = trust.provider_signer(provider, 0, FALSE, 0);
    if (signer == NULL || signer->csCertChain == 0 || signer->pasCertChain == NULL) return 0;
    const CERT_CONTEXT *cert = signer->pasCertChain[0].pCert;
    if (cert == NULL) return 0;
    DWORD size = 32;
    return trust.hash_certificate(BCRYPT_SHA256_ALGORITHM, 0, NULL, cert->pbCertEncoded,
                                  cert->cbCertEncoded, out, &size)
           && size == 32;
}

/* WinVerifyTrust on the open file, revocation checked as asked; the state it
 * keeps is closed by the caller (WTD_STATEACTION_CLOSE). */
static LONG verify_signature(WINTRUST_DATA *data, WINTRUST_FILE_INFO *file_info,
                             const wchar_t *path, HANDLE file, DWORD revocation)
{
    memset(file_info, 0, sizeof *file_info);
    file_info->cbStruct = sizeof *file_info;
    file_info->pcwszFilePath = path;
    /* The open handle is what gets checked: the same bytes that are loaded. */
    file_info->hFile = file;

    memset(data, 0, sizeof *data);
    data->cbStruct = sizeof *data;
    data->dwUIChoice = WTD_UI_NONE;
    data->fdwRevocationChecks = revocation;
    /* A root is trusted by being in the machine's store, not by a list. */
    if (revocation != WTD_REVOKE_NONE) {
        data->dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    }
    data->dwUnionChoice = WTD_CHOICE_FILE;
    data->pFile = file_info;
    data->dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return trust.verify_trust((HWND)INVALID_HANDLE_VALUE, &action, data);
}

static void close_verification(WINTRUST_DATA *data)
{
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data->dwStateAction = WTD_STATEACTION_CLOSE;
    trust.verify_trust((HWND)INVALID_HANDLE_VALUE, &action, data);
}

/* 1 when the file is signed, trusted and signed by the pinned certificate;
 * otherwise says why not on stderr and returns 0. */
static int signed_by_pinned_certificate(const struct trusted_key *k, HANDLE file)
{
    WINTRUST_FILE_INFO file_info;
    WINTRUST_DATA data;
    LONG status = verify_signature(&data, &file_info, k->path, file, WTD_REVOKE_WHOLECHAIN);
    if (QUORVEL_REVOCATION_OFFLINE_OK && revocation_unknown(status)) {
        close_verification(&data);
        fprintf(stderr, "checked_load: whether %s's certificates are revoked cannot be "
                        "learned; accepted without it, as this host was built to\n", k->label);
        status = verify_signature(&data, &file_info, k->path, file, WTD_REVOKE_NONE);
    }
    const char *problem = signature_problem(status);
    int ok = 0;
    uint8_t signer[32];
    if (problem != NULL) {
        fprintf(stderr, "refused %s: %s (WinVerifyTrust 0x%08lx)\n", k->label, problem,
                (unsigned long)status);
    } else if (!signer_certificate_sha256(data.hWVTStateData, signer)) {
        fprintf(stderr, "refused %s: cannot read its signing certificate\n", k->label);
    } else if (memcmp(signer, pinned, 32) != 0) {
        fprintf(stderr, "refused %s: signed by another certificate (SHA-256 ", k->label);
        print_hex(stderr, signer, 32);
        fprintf(stderr, "), not the pinned one\n");
    } else {
        ok = 1;
    }
    close_verification(&data);
    return ok;
}

/* Opens a key's quorvel.dll for the checks: not through a link, and held
 * against being rewritten, replaced or deleted (read sharing only) until the
 * image is mapped. INVALID_HANDLE_VALUE when refused or absent, said on
 * stderr with *status set to the exit code (ABSENT when a set's DLL is not
 * in its folder). */
static HANDLE open_unlinked(const struct trusted_key *k, int *status)
{
    HANDLE file = CreateFileW(k->path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (KEY_FOLDERS && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
            fprintf(stderr, "skipped %s: not in place (key ", k->label);
            print_hex(stderr, k->key, 32);
            fprintf(stderr, ")\n");
            *status = ABSENT;
        } else {
            fprintf(stderr, "cannot open %s %s (error %lu)\n", k->label,
                    KEY_FOLDERS ? "in this program's folder" : "next to this program", error);
            *status = 2;
        }
        return INVALID_HANDLE_VALUE;
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    static wchar_t actual[32768];
    const char *problem = NULL;
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
        problem = "cannot read its attributes";
    } else if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        problem = "it is a link (a reparse point), not the file itself";
    } else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        problem = "it is a folder";
    } else if (!final_path(file, actual, 32768)) {
        problem = "cannot tell its final path";
    } else if (!same_path(actual, k->path)) {
        /* Where links are not reparse points to Windows (a symbolic link
         * under Wine, say), the final path still tells. */
        problem = "it leads elsewhere (a link?)";
    }
    if (problem != NULL) {
        fprintf(stderr, "refused %s: %s\n", k->label, problem);
        CloseHandle(file);
        *status = 1;
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

/* The machine this program runs as: the one a DLL it loads must be for. */
#if defined(_M_ARM64) || defined(__aarch64__)
#define HOST_MACHINE IMAGE_FILE_MACHINE_ARM64
#elif defined(_M_X64) || defined(__x86_64__)
#define HOST_MACHINE IMAGE_FILE_MACHINE_AMD64
#elif defined(_M_IX86) || defined(__i386__)
#define HOST_MACHINE IMAGE_FILE_MACHINE_I386
#else
#error "checked_load is for 32-bit x86, x64 and ARM64"
#endif

static const struct {
    WORD machine;
    const char *name;
    const char *package_folder;
} machines[] = {
    {IMAGE_FILE_MACHINE_I386, "32-bit x86", "x86"},
    {IMAGE_FILE_MACHINE_AMD64, "x64 (AMD64)", "x64"},
    {IMAGE_FILE_MACHINE_ARM64, "ARM64", "arm64"},
    {IMAGE_FILE_MACHINE_ARMNT, "32-bit ARM", NULL},
};

static const char *machine_name(WORD machine)
{
    for (size_t i = 0; i < sizeof machines / sizeof *machines; i++) {
        if (machines[i].machine == machine) return machines[i].name;
    }
    return NULL;
}

static const char *package_folder(WORD machine)
{
    for (size_t i = 0; i < sizeof machines / sizeof *machines; i++) {
        if (machines[i].machine == machine) return machines[i].package_folder;
    }
    return NULL;
}

/* size bytes at offset of the open file, which is left at its start for
 * WinVerifyTrust. */
static int read_at(HANDLE file, LONG offset, void *out, DWORD size)
{
    OVERLAPPED at;
    DWORD n = 0;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)offset;
    int ok = ReadFile(file, out, size, &n, &at) && n == size;
    SetFilePointer(file, 0, NULL, FILE_BEGIN);
    return ok;
}

/* 1 when the open file's PE header is for this program's machine and
 * bitness; otherwise says what it is for and returns 0. Windows would only
 * answer error 193 when loading it, and only after the signature checks;
 * read from the handle held for the checks, the file named is the file
 * that would be loaded. */
static int built_for_this_machine(const struct trusted_key *k, HANDLE file)
{
    const WORD host_magic =
        sizeof(void *) == 8 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    IMAGE_DOS_HEADER dos;
    DWORD signature;
    IMAGE_FILE_HEADER header;
    WORD magic;
    if (!read_at(file, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew < 0 || dos.e_lfanew > 0x10000000 ||
        !read_at(file, dos.e_lfanew, &signature, sizeof signature) ||
        signature != IMAGE_NT_SIGNATURE ||
        !read_at(file, dos.e_lfanew + 4, &header, sizeof header) ||
        !read_at(file, dos.e_lfanew + 4 + (LONG)sizeof header, &magic, sizeof magic)) {
        fprintf(stderr, "refused %s: it is no Windows DLL (no PE header)\n", k->label);
        return 0;
    }
    if (header.Machine != HOST_MACHINE) {
        const char *name = machine_name(header.Machine);
        fprintf(stderr, "refused %s: it is for ", k->label);
        if (name != NULL) {
            fprintf(stderr, "%s", name);
        } else {
            fprintf(stderr, "another machine (0x%04x)", header.Machine);
        }
        fprintf(stderr, ", this program is %s: use the quorvel.dll of this program's machine "
                        "(%s/ in the package)\n", machine_name(HOST_MACHINE),
                package_folder(HOST_MACHINE));
        return 0;
    }
    if (magic != host_magic) {
        fprintf(stderr, "refused %s: its header names %s but is %s, not %s: a damaged or "
                        "crafted file\n", k->label, machine_name(HOST_MACHINE),
                magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? "PE32+ (64-bit)"
                : magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? "PE32 (32-bit)" : "of no known kind",
                sizeof(void *) == 8 ? "PE32+" : "PE32");
        return 0;
    }
    return 1;
}

/* 1 when the module is one this program loaded and checked. */
static int is_ours(HMODULE module)
{
    for (size_t i = 0; i < key_count; i++) {
        if (keys[i].dll != NULL && keys[i].dll == module) return 1;
    }
    return 0;
}

/* The process's modules, from the loader's own list; NULL when it cannot be
 * read. The caller frees it. */
static HMODULE *process_modules(DWORD *count)
{
    HMODULE *modules = NULL;
    DWORD size = 0, needed = 64 * sizeof(HMODULE);
    while (needed > size) {
        free(modules);
        size = needed + 16 * sizeof(HMODULE); /* room for a few loaded meanwhile */
        modules = malloc(size);
        if (modules == NULL || !K32EnumProcessModules(GetCurrentProcess(), modules, size,
                                                      &needed)) {
            free(modules);
            return NULL;
        }
    }
    *count = needed / sizeof(HMODULE);
    return modules;
}

/* 0 when every module named quorvel.dll in the process is one this program
 * loaded and checked; otherwise says which is not, with the exit code. By
 * name, Windows hands back the first module of that name for any path;
 * GetModuleHandle names only that first one, so with one of ours loaded it
 * would hide another behind it: each module's name is asked instead. */
static int only_our_quorvel_modules(const struct trusted_key *k)
{
    DWORD count = 0;
    HMODULE *modules = process_modules(&count);
    if (modules == NULL) {
        fprintf(stderr, "cannot list this process's modules (error %lu)\n", GetLastError());
        return 2;
    }
    HMODULE foreign = GetModuleHandleW(L"quorvel.dll");
    if (foreign != NULL && is_ours(foreign)) foreign = NULL;
    static wchar_t name[32768];
    for (DWORD i = 0; i < count && foreign == NULL; i++) {
        DWORD n = K32GetModuleBaseNameW(GetCurrentProcess(), modules[i], name, 32768);
        if (n > 0 && n < 32768 && same_path(name, L"quorvel.dll") && !is_ours(modules[i])) {
            foreign = modules[i];
        }
    }
    free(modules);
    if (foreign == NULL) return 0;
    DWORD n = GetModuleFileNameW(foreign, name, 32768);
    fprintf(stderr, "refused %s: a module named quorvel.dll is already loaded in this process "
                    "(%ls), not by this host's checks (through an import library, a plugin or "
                    "an earlier load); loading by path could hand it back\n",
            k->label, n == 0 || n >= 32768 ? L"unknown" : name);
    return 1;
}

/* Loads exactly the key's file, searching nothing but its folder and
 * System32 for what it imports, and makes sure the module Windows mapped is
 * that file, not a module of the same name loaded before. NULL when not,
 * said on stderr with *status set to the exit code. */
static HMODULE load_exactly(const struct trusted_key *k, int *status)
{
    HMODULE dll = LoadLibraryExW(k->path, NULL,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == NULL) {
        fprintf(stderr, "cannot load %s (error %lu)\n", k->label, GetLastError());
        *status = 2;
        return NULL;
    }
    for (size_t i = 0; i < key_count; i++) {
        if (keys[i].dll == dll) {
            fprintf(stderr, "refused %s: Windows handed back %s, loaded before, not the file "
                            "checked\n", k->label, keys[i].label);
            FreeLibrary(dll); /* the reference this load added */
            *status = 1;
            return NULL;
        }
    }
    static wchar_t loaded[32768];
    DWORD n = GetModuleFileNameW(dll, loaded, 32768);
    if (n == 0 || n >= 32768 || !same_path(without_long_prefix(loaded), k->path)) {
        fprintf(stderr, "refused %s: the module Windows loaded is %ls, not the file checked\n",
                k->label, n == 0 || n >= 32768 ? L"unknown" : loaded);
        FreeLibrary(dll);
        *status = 1;
        return NULL;
    }
    return dll;
}

/* 1 when the key's loaded DLL holds that key and can check tokens;
 * otherwise says so. */
static int holds_expected_key(struct trusted_key *k)
{
    GetPublicKey32Fn get_public_key =
        (GetPublicKey32Fn)(void (*)(void))GetProcAddress(k->dll, GET_PUBLIC_KEY_EXPORT);
    uint8_t key[32];
    if (get_public_key == NULL || get_public_key(key) != 1) {
        fprintf(stderr, "refused %s: it does not give its public key\n", k->label);
        return 0;
    }
    if (memcmp(key, k->key, 32) != 0) {
        fprintf(stderr, "refused %s: it holds the key ", k->label);
        print_hex(stderr, key, 32);
        fprintf(stderr, ", not the expected one\n");
        return 0;
    }
    k->verify_token_hex =
        (VerifyTokenHexFn)(void (*)(void))GetProcAddress(k->dll, VERIFY_TOKEN_HEX_EXPORT);
    if (k->verify_token_hex == NULL) {
        fprintf(stderr, "refused %s: it does not export Qv_VerifyTokenHex\n", k->label);
        return 0;
    }
    return 1;
}

/* Checks a key's DLL, loads it and checks it again, in the order of the
 * header; 0 when it passed, ABSENT, or the exit code of its refusal. */
static int check_and_load(struct trusted_key *k)
{
    int status = only_our_quorvel_modules(k);
    if (status != 0) return status;
    HANDLE file = open_unlinked(k, &status);
    if (file == INVALID_HANDLE_VALUE) return status;
    if (!built_for_this_machine(k, file)) {
        CloseHandle(file);
        return 1;
    }
    if (trust.verify_trust == NULL && !load_trust_functions()) {
        CloseHandle(file);
        return 2;
    }
    if (!signed_by_pinned_certificate(k, file)) {
        CloseHandle(file);
        return 1;
    }
    /* k->path is the file's final path (open_unlinked made sure). */
    HMODULE dll = load_exactly(k, &status);
    CloseHandle(file);
    if (dll == NULL) return status;
    k->dll = dll;
    if (!holds_expected_key(k)) return 1;
    printf("%s accepted: signed by the pinned certificate, key ", k->label);
    print_hex(stdout, k->key, 32);
    printf("\n");
    return 0;
}

/* Every key's DLL that is in place, checked and loaded; 0 when all passed
 * and at least one was there. One refused refuses the set. */
static int load_checked_set(void)
{
    size_t loaded = 0;
    for (size_t i = 0; i < key_count; i++) {
        int status = check_and_load(&keys[i]);
        if (status == ABSENT) continue;
        if (status != 0) {
            if (KEY_FOLDERS) {
                fprintf(stderr, "refused the set: none of its DLLs is used\n");
            }
            return status;
        }
        loaded++;
    }
    if (loaded == 0) {
        fprintf(stderr, "no quorvel.dll of this host's keys is in place (keys\\<key id>\\)\n");
        return 2;
    }
    return 0;
}

static void free_set(void)
{
    for (size_t i = key_count; i-- > 0;) {
        if (keys[i].dll != NULL) FreeLibrary(keys[i].dll);
        keys[i].dll = NULL;
    }
}

/* 0 when a DLL of the set accepts the token, asked in the set's order, and
 * says whose key; 3 when none does. */
static int check_token(const char *token, const char *signature_hex)
{
    for (size_t i = 0; i < key_count; i++) {
        if (keys[i].dll != NULL && keys[i].verify_token_hex(token, signature_hex) == 1) {
            printf("token valid: key %s (%u of %u in this host's order), ", keys[i].id,
                   (unsigned)(i + 1), (unsigned)key_count);
            print_hex(stdout, keys[i].key, 32);
            printf("\n");
            return 0;
        }
    }
    printf("token not valid under any key of this host\n");
    return 3;
}

/* The exact UTF-8 form of an argument; NULL for text that has none (an
 * unpaired surrogate). */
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
    /* First of all: whatever is loaded by name from here on comes from
     * System32, never from this folder, the current one or PATH. */
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        fprintf(stderr, "cannot restrict where DLLs are loaded from (error %lu)\n",
                GetLastError());
        return 2;
    }
    if (!parse_hex(QUORVEL_SIGNER_SHA256, pinned, 32) || QUORVEL_SIGNER_SHA256[64] != '\0' ||
        !parse_keys(EXPECTED_KEYS)) {
        fprintf(stderr, "checked_load was built with a malformed pin or key\n");
        return 2;
    }
    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: checked_load [TOKEN SIGNATURE_HEX]\n");
        return 2;
    }
    char *token = NULL, *signature_hex = NULL;
    if (argc == 3) {
        token = utf8_from_wide(argv[1]);
        signature_hex = utf8_from_wide(argv[2]);
        if (token == NULL || signature_hex == NULL) {
            fprintf(stderr, "checked_load: an argument has no exact UTF-8 form\n");
            return 2;
        }
    }
    static wchar_t folder[32768];
    if (!program_folder(folder, 32768) || !place_dlls(folder)) {
        fprintf(stderr, "cannot tell this program's own folder\n");
        return 2;
    }
    if (KEY_FOLDERS) name_strangers(folder);
    int status = load_checked_set();
    /* From here on the host calls the DLLs' functions as usual. */
    if (status == 0 && token != NULL) status = check_token(token, signature_hex);
    free_set();
    free(token);
    free(signature_hex);
    return status;
}
