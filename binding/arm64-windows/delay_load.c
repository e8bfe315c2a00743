/* The delay-load helper that the linker's thunks call on the first call of a
 * delay-imported function (lld --delayload): what MSVC's delayimp.lib and
 * mingw-w64's runtime give elsewhere, and Debian has for neither on ARM64
 * Windows. It binds one import: the DLL by the name the program was linked
 * with (LoadLibraryA finds a module of that name already loaded, as the
 * samples load quorvel.dll by its full path first), the function by name
 * or ordinal, written into its slot of the delay-import table. No hooks:
 * a DLL or function that cannot be had ends the program, as the other
 * runtimes' helpers raise an exception that no sample catches. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <delayimp.h>

extern IMAGE_DOS_HEADER __ImageBase;

static void *at_rva(DWORD rva)
{
    return (char *)&__ImageBase + rva;
}

static void fail(const char *what, const char *dll)
{
    fprintf(stderr, "delay-load: %s %s (error %lu)\n", what, dll, GetLastError());
    abort();
}

FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC *slot)
{
    const char *dll = at_rva(descriptor->rvaDLLName);
    HMODULE *module = at_rva(descriptor->rvaHmod);
    if (*module == NULL) {
        *module = LoadLibraryA(dll);
        if (*module == NULL) fail("cannot load", dll);
    }
    /* The slot's place in the import address table is the function's in
     * the import name table. */
    FARPROC *first_slot = at_rva(descriptor->rvaIAT);
    const IMAGE_THUNK_DATA *name = (const IMAGE_THUNK_DATA *)at_rva(descriptor->rvaINT)
                                   + (slot - first_slot);
    LPCSTR function = IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)
        ? (LPCSTR)(ULONG_PTR)IMAGE_ORDINAL(name->u1.Ordinal)
        : ((const IMAGE_IMPORT_BY_NAME *)at_rva((DWORD)name->u1.AddressOfData))->Name;
    FARPROC address = GetProcAddress(*module, function);
    if (address == NULL) fail("a function missing from", dll);
    *slot = address;
    return address;
}
