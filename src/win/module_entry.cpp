// The DLL's entry point. The library has nothing to set up or tear down, so
// it agrees to every notification and does nothing else.
//
// Declared by hand, as <windows.h> would (BOOL WINAPI, HINSTANCE, DWORD,
// LPVOID), so that the DLL builds without a Windows SDK.
extern "C" int __stdcall DllMain(void *module, unsigned long reason, void *reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}
