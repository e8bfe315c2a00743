/*
 * Linked into a host for the tests: loads quorvel.dll from the program's own
 * folder before main runs, as happens to a host that links the import
 * library, or whose plugin or earlier code loaded it first.
 */
#include <windows.h>

__attribute__((constructor)) static void load_quorvel_first(void)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH - 16) return;
    wcscpy(wcsrchr(path, L'\\') + 1, L"quorvel.dll");
    LoadLibraryW(path);
}
