// The names and ordinals quorvel.dll exports the four functions under
// (src/win/quorvel.def, quorvel-x64.def). On 32-bit Windows the names are
// the decorated __stdcall ones: a leading _, then @ and the bytes of the
// arguments. x64 and ARM64 have one calling convention and nothing to
// decorate: the plain names, which are libquorvel.so's too. The names are
// those of the DLL a program of this machine loads; an AArch64 Linux
// program loading the ARM64 DLL (pe_loader.h) gets the plain ones.
#ifndef QUORVEL_BINDING_EXPORT_NAMES_H
#define QUORVEL_BINDING_EXPORT_NAMES_H

#if defined(_WIN32) && !defined(_WIN64)
#define QV_EXPORT_NAME(name, argument_bytes) "_" #name "@" #argument_bytes
#else
#define QV_EXPORT_NAME(name, argument_bytes) #name
#endif

struct QuorvelExport {
    int ordinal;
    const char *name;
};

// In the order of QuorvelLibrary's fields.
inline constexpr QuorvelExport kQuorvelExports[4] = {
    {1, QV_EXPORT_NAME(Qv_Blake2b_32, 12)},
    {2, QV_EXPORT_NAME(Qv_GetPublicKey32, 4)},
    {3, QV_EXPORT_NAME(Qv_VerifyTokenHex, 8)},
    {4, QV_EXPORT_NAME(Qv_VerifyTokenStr, 8)},
};

#endif
