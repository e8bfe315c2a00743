/*
 * checked_load: a host that checks quorvel.dll before it loads it.
 *
 *   checked_load
 *
 * The DLL is taken from this program's own folder only. Before it is loaded:
 *   1. its Authenticode signature must be valid and trusted (WinVerifyTrust);
 *   2. the certificate that signed it must be the one pinned at build time;
 * and after loading, before anything else is called:
 *   3. Qv_GetPublicKey32 must return the key this host expects.
 * Anything else is refused with a message saying which check failed.
 *
 * Built with two settings, each 64 hex digits:
 *   QUORVEL_SIGNER_SHA256  SHA-256 of the signing certificate (DER), e.g.
 *                          openssl x509 -in signer.pem -outform DER | sha256sum
 *   QUORVEL_EXPECTED_KEY   the Ed25519 public key the DLL must hold
 *
 *   i686-w64-mingw32-gcc -DQUORVEL_SIGNER_SHA256=\"<hex>\" -DQUORVEL_EXPECTED_KEY=\"<hex>\" \
 *       checked_load.c -lwintrust -lcrypt32 -static -o checked_load.exe
 * (x86_64-w64-mingw32-gcc for 64-bit; with MSVC, /D and wintrust.lib crypt32.lib).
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

/* 32-bit Windows compilers decorate __stdcall names; 64-bit ones have a
 * single calling convention and export the plain name. */
#ifdef _WIN64
#define GET_PUBLIC_KEY_EXPORT "Qv_GetPublicKey32"
#else
#define GET_PUBLIC_KEY_EXPORT "_Qv_GetPublicKey32@4"
#endif
typedef int32_t(__stdcall *GetPublicKey32Fn)(uint8_t *key_out);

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

/* The full path of quorvel.dll in this program's folder. */
static int dll_path_in_own_folder(wchar_t *path, DWORD size)
{
    DWORD n = GetModuleFileNameW(NULL, path, size);
    if (n == 0 || n >= size) return 0;
    wchar_t *slash = wcsrchr(path, L'\\');
    if (slash == NULL) return 0;
    slash[1] = L'\0';
    if (wcslen(path) + wcslen(L"quorvel.dll") >= size) return 0;
    wcscat(path, L"quorvel.dll");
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
    case TRUST_E_EXPLICIT_DISTRUST:
        return "its signing certificate is explicitly distrusted";
    default:
        return "its signature is not trusted";
    }
}

/* SHA-256 of the certificate that signed the file WinVerifyTrust has just
 * checked (state kept by WTD_STATEACTION_VERIFY). */
static int signer_certificate_sha256(HANDLE state, uint8_t out[32])
{
    CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(state);
    if (provider == NULL) return 0;
    CRYPT_PROVIDER_SGNR *signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == NULL || signer->csCertChain == 0 || signer->pasCertChain == NULL) return 0;
    const CERT_CONTEXT *cert = signer->pasCertChain[0].pCert;
    if (cert == NULL) return 0;
    DWORD size = 32;
    return CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, NULL, cert->pbCertEncoded,
                                 cert->cbCertEncoded, out, &size)
           && size == 32;
}

/* 1 when the file is signed, trusted and signed by the pinned certificate;
 * otherwise says why not on stderr and returns 0. */
static int signed_by_pinned_certificate(const wchar_t *path, HANDLE file,
                                        const uint8_t pinned[32])
{
    WINTRUST_FILE_INFO file_info = {0};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path;
    /* The open handle is what gets checked: the same bytes that are loaded. */
    file_info.hFile = file;

    WINTRUST_DATA trust = {0};
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    /* No online revocation check: a host that must consult CRLs or OCSP sets
     * WTD_REVOKE_WHOLECHAIN and accepts the network access it brings. */
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file_info;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG status = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &trust);
    const char *problem = signature_problem(status);
    int ok = 0;
    uint8_t signer[32];
    if (problem != NULL) {
        fprintf(stderr, "refused quorvel.dll: %s (WinVerifyTrust 0x%08lx)\n", problem,
                (unsigned long)status);
    } else if (!signer_certificate_sha256(trust.hWVTStateData, signer)) {
        fprintf(stderr, "refused quorvel.dll: cannot read its signing certificate\n");
    } else if (memcmp(signer, pinned, 32) != 0) {
        fprintf(stderr, "refused quorvel.dll: signed by another certificate (SHA-256 ");
        print_hex(stderr, signer, 32);
        fprintf(stderr, "), not the pinned one\n");
    } else {
        ok = 1;
    }
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &trust);
    return ok;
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
    uint8_t pinned[32], expected_key[32];
    if (!parse_hex32(QUORVEL_SIGNER_SHA256, pinned) ||
        !parse_hex32(QUORVEL_EXPECTED_KEY, expected_key)) {
        fprintf(stderr, "checked_load was built with a malformed pin or key\n");
        return 2;
    }
    static wchar_t path[32768];
    if (!dll_path_in_own_folder(path, sizeof path / sizeof path[0])) {
        fprintf(stderr, "cannot tell this program's own folder\n");
        return 2;
    }
    /* Held open, shared for reading only, from the check until the image is
     * mapped: nobody can replace or rewrite the file in between. */
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open quorvel.dll next to this program (error %lu)\n",
                GetLastError());
        return 2;
    }
    if (!signed_by_pinned_certificate(path, file, pinned)) {
        CloseHandle(file);
        return 1;
    }
    HMODULE dll = LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    CloseHandle(file);
    if (dll == NULL) {
        fprintf(stderr, "cannot load quorvel.dll (error %lu)\n", GetLastError());
        return 2;
    }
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
