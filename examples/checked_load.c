/*
 * checked_load: a host that checks quorvel.dll before it loads it, and then
 * uses only the file it checked.
 *
 *   checked_load
 *
 * The DLL is taken from this program's own folder only. Before it is loaded:
 *   1. no module named quorvel.dll may be in the process yet (one linked
 *      through the import library, or loaded by a plugin or earlier code:
 *      Windows would hand that one back, unchecked, for any path);
 *   2. the file is opened without following a link, and refused if it is
 *      one (a symbolic link, a junction, any reparse point) or if its final
 *      path is not quorvel.dll in this program's folder; it stays open, with
 *      no write or delete sharing, until it has been loaded;
 *   3. its PE header, read from that handle, must name this program's
 *      machine (32-bit x86, x64 or ARM64) and bitness: a DLL of another
 *      machine is named as such, before any signature is looked at;
 *   4. its Authenticode signature must be valid and trusted (WinVerifyTrust,
 *      on the open handle), revocation checked for every certificate of the
 *      chain but the root;
 *   5. the certificate that signed it must be the one pinned at build time;
 * then it is loaded by that final path, with a search restricted to its
 * folder and System32, and before anything else is called:
 *   6. the module Windows loaded must be that file (not one redirected
 *      elsewhere, by a .local folder say);
 *   7. Qv_GetPublicKey32 must return the key this host expects.
 * Anything else is refused with a message saying which check failed.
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
 * program and quorvel.dll belong in a folder only administrators can change
 * (under Program Files, say).
 *
 * Built with two settings, each 64 hex digits:
 *   QUORVEL_SIGNER_SHA256  SHA-256 of the signing certificate (DER), e.g.
 *                          openssl x509 -in signer.pem -outform DER | sha256sum
 *   QUORVEL_EXPECTED_KEY   the Ed25519 public key the DLL must hold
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
 * Take the pin and the key from outside the package that brings the DLL:
 * the vendor's own records, or the fingerprint and key it publishes apart
 * from the package (its website, a signed letter). Never from the package's
 * README.txt or any file in it: a value printed inside the package proves
 * nothing, since whoever can change the package can change that value to
 * match.
 *
 *   i686-w64-mingw32-gcc -DQUORVEL_SIGNER_SHA256=\"<hex>\" -DQUORVEL_EXPECTED_KEY=\"<hex>\" \
 *       checked_load.c -static -o checked_load.exe
 * (x86_64-w64-mingw32-gcc for 64-bit; with MSVC, cl /D... checked_load.c).
 *
 * Exit code 0 when the DLL passes, 1 when it is refused, 2 when this program
 * cannot run its checks at all.
 */
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if !defined(QUORVEL_SIGNER_SHA256) || !defined(QUORVEL_EXPECTED_KEY)
#error "define QUORVEL_SIGNER_SHA256 and QUORVEL_EXPECTED_KEY (64 hex digits each)"
#endif
#ifndef QUORVEL_REVOCATION_OFFLINE_OK
#define QUORVEL_REVOCATION_OFFLINE_OK 0
#endif

/* 32-bit Windows compilers decorate __stdcall names; 64-bit ones have a
 * single calling convention and export the plain name. */
#ifdef _WIN64
#define GET_PUBLIC_KEY_EXPORT "Qv_GetPublicKey32"
#else
#define GET_PUBLIC_KEY_EXPORT "_Qv_GetPublicKey32@4"
#endif
typedef int32_t(__stdcall *GetPublicKey32Fn)(uint8_t *key_out);

/* What this program calls in wintrust.dll and crypt32.dll. */
static struct {
    LONG(WINAPI *verify_trust)(HWND, GUID *, void *);
    CRYPT_PROVIDER_DATA *(WINAPI *provider_data)(HANDLE);
    CRYPT_PROVIDER_SGNR *(WINAPI *provider_signer)(CRYPT_PROVIDER_DATA *, DWORD, BOOL, DWORD);
    BOOL(WINAPI *hash_certificate)(const wchar_t *, DWORD, void *, const BYTE *, DWORD, BYTE *,
                                   DWORD *);
} trust;

static int parse_hex32(const char *hex, uint8_t out[32])
{
    if (strlen(hex) != 64) return 0;
    for (int i = 0; i < 32; i++) {
        unsigned int byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return 0;
        out[i] = (uint8_t)byte;
    }
    return 1;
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

/* Where quorvel.dll must be: in the final path of this program's folder. */
static int expected_dll_path(wchar_t *path, DWORD size)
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
    if (length + wcslen(L"\\quorvel.dll") >= size) return 0;
    wcscat(path, L"\\quorvel.dll");
    return 1;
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
static int signed_by_pinned_certificate(const wchar_t *path, HANDLE file,
                                        const uint8_t pinned[32])
{
    WINTRUST_FILE_INFO file_info;
    WINTRUST_DATA data;
    LONG status = verify_signature(&data, &file_info, path, file, WTD_REVOKE_WHOLECHAIN);
    if (QUORVEL_REVOCATION_OFFLINE_OK && revocation_unknown(status)) {
        close_verification(&data);
        fprintf(stderr, "checked_load: whether quorvel.dll's certificates are revoked cannot "
                        "be learned; accepted without it, as this host was built to\n");
        status = verify_signature(&data, &file_info, path, file, WTD_REVOKE_NONE);
    }
    const char *problem = signature_problem(status);
    int ok = 0;
    uint8_t signer[32];
    if (problem != NULL) {
        fprintf(stderr, "refused quorvel.dll: %s (WinVerifyTrust 0x%08lx)\n", problem,
                (unsigned long)status);
    } else if (!signer_certificate_sha256(data.hWVTStateData, signer)) {
        fprintf(stderr, "refused quorvel.dll: cannot read its signing certificate\n");
    } else if (memcmp(signer, pinned, 32) != 0) {
        fprintf(stderr, "refused quorvel.dll: signed by another certificate (SHA-256 ");
        print_hex(stderr, signer, 32);
        fprintf(stderr, "), not the pinned one\n");
    } else {
        ok = 1;
    }
    close_verification(&data);
    return ok;
}

/* Opens quorvel.dll for the checks: not through a link, and held against
 * being rewritten, replaced or deleted (read sharing only) until the image
 * is mapped. INVALID_HANDLE_VALUE when refused or absent, said on stderr
 * with *status set to the exit code. */
static HANDLE open_unlinked(const wchar_t *path, int *status)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open quorvel.dll next to this program (error %lu)\n",
                GetLastError());
        *status = 2;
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
    } else if (!same_path(actual, path)) {
        /* Where links are not reparse points to Windows (a symbolic link
         * under Wine, say), the final path still tells. */
        problem = "it leads elsewhere (a link?)";
    }
    if (problem != NULL) {
        fprintf(stderr, "refused quorvel.dll: %s\n", problem);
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
static int built_for_this_machine(HANDLE file)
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
        fprintf(stderr, "refused quorvel.dll: it is no Windows DLL (no PE header)\n");
        return 0;
    }
    if (header.Machine != HOST_MACHINE) {
        const char *name = machine_name(header.Machine);
        fprintf(stderr, "refused quorvel.dll: it is for ");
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
        fprintf(stderr, "refused quorvel.dll: its header names %s but is %s, not %s: a damaged "
                        "or crafted file\n", machine_name(HOST_MACHINE),
                magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? "PE32+ (64-bit)"
                : magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? "PE32 (32-bit)" : "of no known kind",
                sizeof(void *) == 8 ? "PE32+" : "PE32");
        return 0;
    }
    return 1;
}

/* Loads exactly the file at path, searching nothing but its folder and
 * System32 for what it imports, and makes sure the module Windows mapped is
 * that file. NULL when not, said on stderr with *status set to the exit
 * code. */
static HMODULE load_exactly(const wchar_t *path, int *status)
{
    HMODULE dll = LoadLibraryExW(path, NULL,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == NULL) {
        fprintf(stderr, "cannot load quorvel.dll (error %lu)\n", GetLastError());
        *status = 2;
        return NULL;
    }
    static wchar_t loaded[32768];
    DWORD n = GetModuleFileNameW(dll, loaded, 32768);
    if (n == 0 || n >= 32768 || !same_path(without_long_prefix(loaded), path)) {
        fprintf(stderr, "refused quorvel.dll: the module Windows loaded is %ls, not the file "
                        "checked\n", n == 0 || n >= 32768 ? L"unknown" : loaded);
        FreeLibrary(dll);
        *status = 1;
        return NULL;
    }
    return dll;
}

/* 1 when the loaded DLL holds the expected key; otherwise says so. */
static int holds_expected_key(HMODULE dll, const uint8_t expected[32])
{
    GetPublicKey32Fn get_public_key =
        (GetPublicKey32Fn)(void (*)(void))GetProcAddress(dll, GET_PUBLIC_KEY_EXPORT);
    uint8_t key[32];
    if (get_public_key == NULL || get_public_key(key) != 1) {
        fprintf(stderr, "refused quorvel.dll: it does not give its public key\n");
        return 0;
    }
    if (memcmp(key, expected, 32) != 0) {
        fprintf(stderr, "refused quorvel.dll: it holds the key ");
        print_hex(stderr, key, 32);
        fprintf(stderr, ", not the expected one\n");
        return 0;
    }
    return 1;
}

int main(void)
{
    /* First of all: whatever is loaded by name from here on comes from
     * System32, never from this folder, the current one or PATH. */
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        fprintf(stderr, "cannot restrict where DLLs are loaded from (error %lu)\n",
                GetLastError());
        return 2;
    }
    uint8_t pinned[32], expected_key[32];
    if (!parse_hex32(QUORVEL_SIGNER_SHA256, pinned) ||
        !parse_hex32(QUORVEL_EXPECTED_KEY, expected_key)) {
        fprintf(stderr, "checked_load was built with a malformed pin or key\n");
        return 2;
    }
    if (GetModuleHandleW(L"quorvel.dll") != NULL) {
        fprintf(stderr, "refused quorvel.dll: a module of that name is already loaded in this "
                        "process (through an import library, a plugin or an earlier load), "
                        "unchecked; loading by path would hand it back\n");
        return 1;
    }
    static wchar_t path[32768];
    if (!expected_dll_path(path, 32768)) {
        fprintf(stderr, "cannot tell this program's own folder\n");
        return 2;
    }
    int status = 1;
    HANDLE file = open_unlinked(path, &status);
    if (file == INVALID_HANDLE_VALUE) return status;
    if (!built_for_this_machine(file)) {
        CloseHandle(file);
        return 1;
    }
    if (!load_trust_functions()) {
        CloseHandle(file);
        return 2;
    }
    if (!signed_by_pinned_certificate(path, file, pinned)) {
        CloseHandle(file);
        return 1;
    }
    /* path is the file's final path (open_unlinked made sure). */
    HMODULE dll = load_exactly(path, &status);
    CloseHandle(file);
    if (dll == NULL) return status;
    int ok = holds_expected_key(dll, expected_key);
    if (ok) {
        printf("quorvel.dll accepted: signed by the pinned certificate, key ");
        print_hex(stdout, expected_key, 32);
        printf("\n");
        /* From here on the host calls the DLL's functions as usual. */
    }
    FreeLibrary(dll);
    return ok ? 0 : 1;
}
