// The ARM64 quorvel.dll as the PE loader meets it: mapped away from its
// preferred base and unloaded hundreds of times (entry point called for
// each attach and detach); the four functions found by name and by ordinal,
// and nothing else; every call of the host list with its expected answer.
//
//   pe_loader_test PATH/quorvel.dll
#include <stdio.h>

#include "calls.h"
#include "pe_loader.h"

namespace {

int failures = 0;

void Check(bool ok, const char *what, const char *detail = "")
{
    if (!ok) {
        printf("FAIL %s %s\n", what, detail);
        failures++;
    }
}

void LoadAndUnloadRepeatedly(const char *path)
{
    const int kTimes = 200;
    for (int i = 0; i < kTimes; i++) {
        PeImage image;
        std::string error;
        if (!LoadPe(path, &image, &error)) {
            printf("FAIL load %d of %d: %s\n", i + 1, kTimes, error.c_str());
            failures++;
            return;
        }
        UnloadPe(&image);
    }
}

struct Export {
    uint32_t ordinal;
    const char *name;
};

const Export kExports[] = {
    {1, "Qv_Blake2b_32"},
    {2, "Qv_GetPublicKey32"},
    {3, "Qv_VerifyTokenHex"},
    {4, "Qv_VerifyTokenStr"},
};

// Other spellings of the four (the 32-bit DLL's among them), the entry
// point, and what the DLL carries inside.
const char *const kNotExported[] = {
    "_Qv_Blake2b_32@12", "_Qv_GetPublicKey32@4", "_Qv_VerifyTokenHex@8", "_Qv_VerifyTokenStr@8",
    "Qv_Blake2b_32@12", "qv_blake2b_32", "#Qv_Blake2b_32",
    "DllMain", "_DllMain@12", "crypto_ed25519_check", "crypto_blake2b", "crypto_eddsa_check",
    "crypto_sha512", "crypto_wipe", "memcpy", "memmove", "memset", "strlen", "__chkstk",
    "CheckSignature", "HexDigitValue", "BuiltInPublicKey",
};

void FindsExactlyTheFourFunctions(const PeImage &image)
{
    for (const Export &e : kExports) {
        void *by_name = FindExport(image, e.name);
        Check(by_name != nullptr, "not found by name:", e.name);
        Check(FindExportByOrdinal(image, e.ordinal) == by_name, "ordinal and name differ:", e.name);
    }
    for (const char *name : kNotExported) {
        Check(FindExport(image, name) == nullptr, "found by name:", name);
    }
    Check(FindExportByOrdinal(image, 0) == nullptr, "found by ordinal:", "0");
    Check(FindExportByOrdinal(image, 5) == nullptr, "found by ordinal:", "5");
}

template <typename Function>
void Find(const PeImage &image, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(FindExport(image, name));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pe_loader_test PATH/quorvel.dll\n");
        return 2;
    }
    LoadAndUnloadRepeatedly(argv[1]);

    PeImage image;
    std::string error;
    if (!LoadPe(argv[1], &image, &error)) {
        printf("FAIL cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    Check(reinterpret_cast<uint64_t>(image.base) != image.preferred_base, "at its preferred base");
    FindsExactlyTheFourFunctions(image);
    QuorvelApi api;
    Find(image, "Qv_Blake2b_32", &api.blake2b_32);
    Find(image, "Qv_GetPublicKey32", &api.get_public_key_32);
    Find(image, "Qv_VerifyTokenHex", &api.verify_token_hex);
    Find(image, "Qv_VerifyTokenStr", &api.verify_token_str);
    std::vector<Call> calls = HostCalls();
    if (api.blake2b_32 && api.get_public_key_32 && api.verify_token_hex && api.verify_token_str) {
        FailureLog log = {};
        const int wrong = CountWrongAnswers(api, calls, &log);
        PrintFailures(log, "loaded by the PE loader");
        failures += wrong;
    }
    UnloadPe(&image);

    printf("%s: %lu calls, %d failure(s)\n", failures == 0 ? "PASS" : "FAIL",
           static_cast<unsigned long>(calls.size()), failures);
    return failures == 0 ? 0 : 1;
}
