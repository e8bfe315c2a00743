/*
 * Fills a table of function pointers with four exports looked up by name in an already loaded
 * module. Each platform's entry point hands its own lookup function to one shared routine, so the
 * all-or-nothing rule is the same on both.
 */
#include "bind.h"

#include "export_names.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

template <typename Function>
bool Find(void *module, FindExportIn find, const QuorvelExport &e, Function *function)
{
    *function = reinterpret_cast<Function>(find(module, e.name));
    return *function != nullptr;
}

#ifdef _WIN32
void *FindInDll(void *dll, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(dll), name));
}
#else
void *FindInSharedObject(void *handle, const char *name)
{
    return dlsym(handle, name);
}
#endif

}  // namespace

bool BindQuorvel(void *module, FindExportIn find, QuorvelLibrary *library)
{
    // Collected here first, so that a missing export leaves the caller's *library as it was.
    QuorvelLibrary found;
    // Each index must pick the export whose signature the field has: Find casts to the field's
    // type, so the compiler cannot catch a mismatch.
    if (!Find(module, find, kQuorvelExports[0], &found.blake2b_32) ||
        !Find(module, find, kQuorvelExports[1], &found.get_public_key32) ||
        !Find(module, find, kQuorvelExports[2], &found.verify_token_hex) ||
        !Find(module, find, kQuorvelExports[3], &found.verify_token_str)) {
        return false;
    }
    *library = found;
    return true;
}

#ifdef _WIN32
bool BindQuorvelDll(HMODULE dll, QuorvelLibrary *library)
{
    return BindQuorvel(dll, FindInDll, library);
}
#else
bool BindQuorvelSharedObject(void *handle, QuorvelLibrary *library)
{
    return BindQuorvel(handle, FindInSharedObject, library);
}
#endif
