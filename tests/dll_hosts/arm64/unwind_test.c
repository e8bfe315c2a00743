/* The ARM64 quorvel.dll under the Windows loader, where a host meets what
 * the DLL's tables say beyond its exports: loaded away from its preferred
 * base (its relocations applied), its sections protected as their flags
 * say, and its exception directory (.pdata and .xdata) describing every
 * frame well enough that a fault inside an export is caught by the host's
 * __except (catch_fault.c), and a walk of the stack from the fault with
 * RtlLookupFunctionEntry and RtlVirtualUnwind goes back through the DLL's
 * frames to the host's. Afterwards the DLL must still answer correctly.
 *
 *   unwind_test PATH\quorvel.dll
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct VerifyCase VerifyCase;
typedef struct DigestCase DigestCase;
#include "shared_cases.h"

typedef void (*FaultingCall)(void *argument);
typedef int (*FaultFilter)(void *exception_pointers, void *argument);
int CatchFault(FaultingCall call, FaultFilter filter, void *argument);

typedef int32_t(__stdcall *Blake2b32)(const uint8_t *, int32_t, uint8_t *);
typedef int32_t(__stdcall *GetPublicKey32)(uint8_t *);
typedef int32_t(__stdcall *VerifyTokenHex)(const char *, const char *);
typedef int32_t(__stdcall *VerifyTokenStr)(const char *, const uint8_t *);

static int failures;

static void Check(int ok, const char *what, const char *detail)
{
    if (!ok) {
        printf("FAIL %s %s\n", what, detail);
        failures++;
    }
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

static void FromHex(const char *hex, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) out[i] = (uint8_t)(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
}

static struct {
    HMODULE dll;
    Blake2b32 blake2b_32;
    GetPublicKey32 get_public_key_32;
    VerifyTokenHex verify_token_hex;
    VerifyTokenStr verify_token_str;
} api;

static const IMAGE_NT_HEADERS64 *Headers(HMODULE module)
{
    const BYTE *base = (const BYTE *)module;
    return (const IMAGE_NT_HEADERS64 *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
}

static int Bind(void)
{
    api.blake2b_32 = (Blake2b32)(void *)GetProcAddress(api.dll, "Qv_Blake2b_32");
    api.get_public_key_32 = (GetPublicKey32)(void *)GetProcAddress(api.dll, "Qv_GetPublicKey32");
    api.verify_token_hex = (VerifyTokenHex)(void *)GetProcAddress(api.dll, "Qv_VerifyTokenHex");
    api.verify_token_str = (VerifyTokenStr)(void *)GetProcAddress(api.dll, "Qv_VerifyTokenStr");
    return api.blake2b_32 && api.get_public_key_32 && api.verify_token_hex && api.verify_token_str;
}

/* Loads the DLL while the range at its preferred base is taken, so that the
 * loader must put it elsewhere and apply its base relocations. */
static int LoadRebased(const wchar_t *path)
{
    HMODULE first = LoadLibraryW(path);
    if (first == NULL) return 0;
    ULONGLONG preferred = Headers(first)->OptionalHeader.ImageBase;
    SIZE_T size = Headers(first)->OptionalHeader.SizeOfImage;
    FreeLibrary(first);
    void *taken = VirtualAlloc((void *)(ULONG_PTR)preferred, size, MEM_RESERVE, PAGE_NOACCESS);
    Check(taken != NULL, "cannot reserve the preferred base", "");
    api.dll = LoadLibraryW(path);
    if (taken != NULL) VirtualFree(taken, 0, MEM_RELEASE);
    if (api.dll == NULL) return 0;
    Check((ULONG_PTR)api.dll != preferred, "loaded at its preferred base", "");
    return Bind();
}

/* Every answer that depends on the relocated code and data: the key, a
 * valid signature (and the same with one bit of R, of S and of the token
 * flipped), and a digest; values from OpenSSL and hashlib. */
static void AnswersAreRight(const char *when)
{
    uint8_t key[32], expected_key[32];
    FromHex(kTestPublicKeyHex, expected_key, 32);
    Check(api.get_public_key_32(key) == 1 && memcmp(key, expected_key, 32) == 0, "key", when);

    const VerifyCase *valid = &kVerifyCases[0];
    uint8_t signature[64];
    FromHex(valid->signature_text, signature, 64);
    Check(api.verify_token_str(valid->token, signature) == 1, "valid signature refused", when);
    Check(api.verify_token_hex(valid->token, valid->signature_text) == 1,
          "valid hex signature refused", when);
    static const int kFlips[] = {0, 31 * 8 + 7, 32 * 8, 63 * 8 + 3};
    for (size_t i = 0; i < sizeof kFlips / sizeof kFlips[0]; i++) {
        signature[kFlips[i] / 8] ^= (uint8_t)(1u << (kFlips[i] % 8));
        Check(api.verify_token_str(valid->token, signature) == 0, "flipped signature accepted", when);
        signature[kFlips[i] / 8] ^= (uint8_t)(1u << (kFlips[i] % 8));
    }
    char token[8] = "tokem";
    Check(api.verify_token_str(token, signature) == 0, "other token accepted", when);

    for (size_t i = 0; i < sizeof kDigestCases / sizeof kDigestCases[0]; i++) {
        const DigestCase *c = &kDigestCases[i];
        uint8_t digest[32], expected[32];
        FromHex(c->digest_hex, expected, 32);
        Check(api.blake2b_32((const uint8_t *)c->data, c->length, digest) == 1 &&
                  memcmp(digest, expected, 32) == 0,
              c->name, when);
    }
}

/* The section of that name, or null. */
static const IMAGE_SECTION_HEADER *Section(const char *name)
{
    const IMAGE_NT_HEADERS64 *nt = Headers(api.dll);
    const IMAGE_SECTION_HEADER *s = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; i++, s++) {
        if (strncmp((const char *)s->Name, name, IMAGE_SIZEOF_SHORT_NAME) == 0) return s;
    }
    return NULL;
}

static DWORD Protection(const IMAGE_SECTION_HEADER *s)
{
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery((const BYTE *)api.dll + s->VirtualAddress, &info, sizeof info) == 0) return 0;
    return info.Protect;
}

static void WriteByte(void *where) { *(volatile BYTE *)where = 0; }

static int IsAccessViolation(void *pointers, void *argument)
{
    (void)argument;
    return ((EXCEPTION_POINTERS *)pointers)->ExceptionRecord->ExceptionCode ==
                   EXCEPTION_ACCESS_VIOLATION
               ? EXCEPTION_EXECUTE_HANDLER
               : EXCEPTION_CONTINUE_SEARCH;
}

static int WriteFaults(BYTE *where)
{
    return CatchFault(WriteByte, IsAccessViolation, where);
}

static void SectionsAreProtected(void)
{
    const IMAGE_SECTION_HEADER *text = Section(".text"), *rdata = Section(".rdata");
    Check(text != NULL && rdata != NULL, "no .text or .rdata section", "");
    if (text == NULL || rdata == NULL) return;
    Check(Protection(text) == PAGE_EXECUTE_READ, ".text is not execute-read", "");
    Check(Protection(rdata) == PAGE_READONLY, ".rdata is not read-only", "");
    Check(WriteFaults((BYTE *)api.dll + rdata->VirtualAddress), "a write to .rdata went through", "");
}

/* What the __except filter found: the fault, and the walk from it. */
static struct {
    DWORD code;
    ULONG_PTR address;      /* the inaccessible address the fault names */
    int in_dll;             /* the fault's pc lies in the DLL */
    int dll_frames;         /* frames of the DLL the walk went through */
    int reached_host;       /* the walk came back to this program's code */
} seen;

static int InModule(HMODULE module, DWORD64 pc)
{
    const BYTE *base = (const BYTE *)module;
    return pc >= (DWORD64)base && pc < (DWORD64)base + Headers(module)->OptionalHeader.SizeOfImage;
}

/* Walks from the fault outwards, as an exception dispatcher does, counting
 * the DLL's frames, until a frame of this program. A function without
 * unwind data is a leaf: its caller's pc is in lr. */
static void WalkFrom(const CONTEXT *fault)
{
    CONTEXT context = *fault;
    HMODULE self = GetModuleHandleW(NULL);
    seen.in_dll = InModule(api.dll, context.Pc);
    for (int step = 0; step < 64 && context.Pc != 0; step++) {
        if (InModule(self, context.Pc)) {
            seen.reached_host = 1;
            return;
        }
        if (!InModule(api.dll, context.Pc)) return;
        seen.dll_frames++;
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(context.Pc, &image_base, NULL);
        if (entry == NULL) {
            context.Pc = context.Lr;
            continue;
        }
        void *handler_data = NULL;
        DWORD64 establisher = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Pc, entry, &context,
                         &handler_data, &establisher, NULL);
    }
}

static int Filter(void *pointers, void *argument)
{
    (void)argument;
    const EXCEPTION_POINTERS *p = pointers;
    const EXCEPTION_RECORD *record = p->ExceptionRecord;
    seen.code = record->ExceptionCode;
    seen.address = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
    WalkFrom(p->ContextRecord);
    return EXCEPTION_EXECUTE_HANDLER;
}

enum Export { kBlake2b, kPublicKey, kVerifyHex, kVerifyStr };

struct FaultingCallOf {
    enum Export export;
    BYTE *bad;  /* an address it cannot read, or for an output write */
};

static void CallWith(void *argument)
{
    const struct FaultingCallOf *call = argument;
    const VerifyCase *valid = &kVerifyCases[0];
    uint8_t signature[64], digest[32];
    FromHex(valid->signature_text, signature, 64);
    switch (call->export) {
    case kBlake2b: api.blake2b_32(call->bad, 64, digest); break;
    case kPublicKey: api.get_public_key_32(call->bad); break;
    case kVerifyHex: api.verify_token_hex(valid->token, (const char *)call->bad); break;
    case kVerifyStr: api.verify_token_str((const char *)call->bad, signature); break;
    }
}

static int CaughtFault(enum Export export, BYTE *bad)
{
    struct FaultingCallOf call = {export, bad};
    memset(&seen, 0, sizeof seen);
    return CatchFault(CallWith, Filter, &call);
}

static void FaultsUnwindThroughTheDll(void)
{
    /* An inaccessible page, and a read-only one for the output. */
    BYTE *no_access = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    BYTE *read_only = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    if (no_access == NULL || read_only == NULL) {
        Check(0, "cannot allocate the pages", "");
        return;
    }
    static const struct {
        enum Export export;
        const char *name;
        int output;
    } kFaults[] = {
        {kBlake2b, "Qv_Blake2b_32 (data)", 0},
        {kPublicKey, "Qv_GetPublicKey32 (output)", 1},
        {kVerifyHex, "Qv_VerifyTokenHex (text)", 0},
        {kVerifyStr, "Qv_VerifyTokenStr (token)", 0},
    };
    for (size_t i = 0; i < sizeof kFaults / sizeof kFaults[0]; i++) {
        BYTE *bad = kFaults[i].output ? read_only : no_access;
        const char *name = kFaults[i].name;
        Check(CaughtFault(kFaults[i].export, bad), "fault not caught:", name);
        Check(seen.code == EXCEPTION_ACCESS_VIOLATION, "not an access violation:", name);
        Check(seen.address >= (ULONG_PTR)bad && seen.address < (ULONG_PTR)bad + 4096,
              "fault elsewhere than the page given:", name);
        Check(seen.in_dll, "fault not inside the DLL:", name);
        Check(seen.dll_frames >= 1, "no frame of the DLL walked:", name);
        Check(seen.reached_host, "walk did not come back to the host:", name);
        printf("%s: caught, %d frame(s) of the DLL unwound\n", name, seen.dll_frames);
    }
    VirtualFree(no_access, 0, MEM_RELEASE);
    VirtualFree(read_only, 0, MEM_RELEASE);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: unwind_test PATH\\quorvel.dll\n");
        return 2;
    }
    wchar_t path[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path, MAX_PATH) == 0) return 2;
    if (!LoadRebased(path)) {
        printf("FAIL cannot load %s rebased (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    AnswersAreRight("rebased");
    SectionsAreProtected();
    FaultsUnwindThroughTheDll();
    AnswersAreRight("after the faults");
    Check(FreeLibrary(api.dll) != 0, "FreeLibrary", "");
    Check(GetModuleHandleW(L"quorvel.dll") == NULL, "still loaded after FreeLibrary", "");

    printf("%s: %d failure(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
