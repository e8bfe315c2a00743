// A loader for Windows DLLs, for AArch64 Linux: it maps an ARM64 DLL's
// sections itself, applies its base relocations and finds its exports, so
// that a Linux program can call them. It is enough for DLLs like quorvel.dll
// and refuses what it cannot do properly: other machines, thread-local
// storage, imports from anything but KERNEL32 (which it binds to a function
// that ends the program, so an unexpected call cannot go unnoticed).
//
// What it shows holds on Windows as far as the code goes: the two systems
// share the calling convention of the four functions (pointers and 32-bit
// integers in x0-x7, the result in w0). What it cannot show is the Windows
// loader's own work (CFG, its checks of the image, the host's unwinding).
#ifndef QUORVEL_BINDING_PE_LOADER_H
#define QUORVEL_BINDING_PE_LOADER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct PeImage {
    uint8_t *base = nullptr;  // where it is mapped; never its preferred base
    size_t size = 0;
    uint64_t preferred_base = 0;
    uint32_t entry_point = 0;  // relative to base; 0 when it has none
};

// Loads the DLL at path and calls its entry point for the process attach.
// Returns false, with the reason in *error, if it cannot.
bool LoadPe(const char *path, PeImage *image, std::string *error);

// Calls the entry point for the process detach and unmaps the image.
void UnloadPe(PeImage *image);

// The exported function of that name or ordinal, or null.
void *FindExport(const PeImage &image, const char *name);
void *FindExportByOrdinal(const PeImage &image, uint32_t ordinal);

#endif
