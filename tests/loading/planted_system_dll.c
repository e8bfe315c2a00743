/*
 * A DLL planted beside a host under the name of a DLL that Windows' own
 * DLLs load (dbghelp.dll, imagehlp.dll), for the tests of what a host
 * loads. It does nothing but leave a file beside itself when it is loaded:
 * its own file name followed by -was-loaded, so that the test sees which
 * planted name was taken.
 */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    static const wchar_t suffix[] = L"-was-loaded";
    wchar_t path[MAX_PATH + sizeof suffix / sizeof *suffix];
    DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return TRUE;
    lstrcpyW(path + n, suffix);
    CloseHandle(CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    return TRUE;
}
