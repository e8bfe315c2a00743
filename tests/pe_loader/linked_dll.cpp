// The four functions of quorvel.h for a program built as if linked with the
// library: each calls the export of that name in the ARM64 quorvel.dll,
// loaded by the PE loader on the first call. The DLL is the file that the
// environment variable QUORVEL_DLL names. This lets the host tests, the
// differential driver and the guard-page tests run unchanged against the
// DLL.
#include <stdio.h>
#include <stdlib.h>

#include "api.h"
#include "pe_loader.h"

namespace {

template <typename Function>
void Find(const PeImage &image, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(FindExport(image, name));
    if (*function == nullptr) {
        fprintf(stderr, "linked_dll: quorvel.dll exports no %s\n", name);
        exit(2);
    }
}

QuorvelApi LoadOrExit()
{
    const char *path = getenv("QUORVEL_DLL");
    if (path == nullptr) {
        fprintf(stderr, "linked_dll: set QUORVEL_DLL to the path of the ARM64 quorvel.dll\n");
        exit(2);
    }
    // Loaded once, for the whole run: the image is never unloaded.
    static PeImage image;
    std::string error;
    if (!LoadPe(path, &image, &error)) {
        fprintf(stderr, "linked_dll: cannot load %s: %s\n", path, error.c_str());
        exit(2);
    }
    QuorvelApi api;
    Find(image, "Qv_Blake2b_32", &api.blake2b_32);
    Find(image, "Qv_GetPublicKey32", &api.get_public_key_32);
    Find(image, "Qv_VerifyTokenHex", &api.verify_token_hex);
    Find(image, "Qv_VerifyTokenStr", &api.verify_token_str);
    return api;
}

// A function-local static: loaded once, even with threads calling at once.
// Not inlined, so that the four functions below keep a small frame of
// their own (the stack figures of make stack-usage include it).
__attribute__((noinline)) const QuorvelApi &Dll()
{
    static const QuorvelApi api = LoadOrExit();
    return api;
}

}  // namespace

extern "C" {

int32_t Qv_GetPublicKey32(uint8_t *key_out)
{
    return Dll().get_public_key_32(key_out);
}

int32_t Qv_VerifyTokenStr(const char *token, const uint8_t *signature)
{
    return Dll().verify_token_str(token, signature);
}

int32_t Qv_VerifyTokenHex(const char *token, const char *signature_text)
{
    return Dll().verify_token_hex(token, signature_text);
}

int32_t Qv_Blake2b_32(const uint8_t *data, int32_t length, uint8_t *digest_out)
{
    return Dll().blake2b_32(data, length, digest_out);
}

}
