// The four functions of quorvel.h for a program built as if linked with the
// library: each calls the export of that name in the ARM64 quorvel.dll,
// loaded by the PE loader on the first call. The DLL is the file that the
// environment variable QUORVEL_DLL names. This lets the guard-page tests
// (tests/unit/guard_page_test.cpp), which need mmap, run unchanged against
// the ARM64 DLL as an AArch64 Linux program under QEMU.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bind.h"
#include "pe_loader.h"

namespace {

void *FindInImage(void *image, const char *name)
{
    return FindExport(*static_cast<const PeImage *>(image), name);
}

QuorvelLibrary LoadOrExit()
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
    QuorvelLibrary library;
    if (!BindQuorvel(&image, FindInImage, &library)) {
        fprintf(stderr, "linked_dll: %s lacks one of the four functions\n", path);
        exit(2);
    }
    return library;
}

// A function-local static: loaded once, even with threads calling at once.
// Not inlined, so that the four functions below keep a small frame of
// their own.
__attribute__((noinline)) const QuorvelLibrary &Dll()
{
    static const QuorvelLibrary library = LoadOrExit();
    return library;
}

}  // namespace

extern "C" {

int32_t Qv_GetPublicKey32(uint8_t *key_out)
{
    return Dll().get_public_key32(key_out);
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
