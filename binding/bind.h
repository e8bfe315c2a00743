// The four functions found by name in a module the caller has loaded. How
// and from where it is loaded is the caller's choice (quorvel-cli's rules:
// cli/library.cpp); this only looks the names of export_names.h up in it.
#ifndef QUORVEL_BINDING_BIND_H
#define QUORVEL_BINDING_BIND_H

#include "quorvel_library.h"

#ifdef _WIN32
#include <windows.h>
#endif

// The address of the export of that name in module, or null.
typedef void *(*FindExportIn)(void *module, const char *name);

// Fills *library with the four functions of module; false, with *library
// unchanged, when one of them is missing.
bool BindQuorvel(void *module, FindExportIn find, QuorvelLibrary *library);

#ifdef _WIN32
// The same for a DLL loaded with LoadLibrary(Ex), through GetProcAddress.
bool BindQuorvelDll(HMODULE dll, QuorvelLibrary *library);
#else
// The same for a libquorvel.so opened with dlopen, through dlsym.
bool BindQuorvelSharedObject(void *handle, QuorvelLibrary *library);
#endif

#endif
