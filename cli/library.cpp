// quorvel-cli's library: on Windows, loaded explicitly (see library.h).
#include "library.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

namespace {

// 32-bit Windows compilers decorate __stdcall names; x64 has one calling
// convention and the exports have their plain names.
#ifdef _WIN64
#define EXPORT_NAME(name, argument_bytes) #name
#else
#define EXPORT_NAME(name, argument_bytes) "_" #name "@" #argument_bytes
#endif

template <typename Function>
bool Bind(HMODULE dll, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
    return function != nullptr;
}

// The full path of quorvel.dll in this program's folder; empty when it
// cannot be told.
std::wstring DllPathInOwnFolder()
{
    std::vector<wchar_t> path(32768);
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return std::wstring();
    std::wstring program(path.data(), n);
    const size_t slash = program.rfind(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    return program.substr(0, slash + 1) + L"quorvel.dll";
}

std::string Utf8(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr,
                                         nullptr);
    std::string utf8(size > 0 ? size : 1, '\0');
    if (size <= 0 || WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], size, nullptr,
                                         nullptr) != size) {
        return "(a path with no UTF-8 form)";
    }
    utf8.pop_back();
    return utf8;
}

}  // namespace

bool RestrictLibrarySearch(std::string &problem)
{
    if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return true;
    problem = "cannot restrict where DLLs are loaded from (error " +
              std::to_string(GetLastError()) + ")";
    return false;
}

bool LoadQuorvel(QuorvelLibrary &library, std::string &problem)
{
    const std::wstring path = DllPathInOwnFolder();
    if (path.empty()) {
        problem = "cannot tell this program's own folder, where quorvel.dll must be";
        return false;
    }
    // What quorvel.dll imports (KERNEL32 only) comes from System32; the
    // DLL's folder is searched too, as Windows requires for a full path.
    const HMODULE dll = LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
        problem = "cannot load " + Utf8(path) + " (error " + std::to_string(GetLastError()) +
                  "); quorvel-cli loads quorvel.dll from its own folder only";
        return false;
    }
    if (!Bind(dll, EXPORT_NAME(Qv_Blake2b_32, 12), library.blake2b_32) ||
        !Bind(dll, EXPORT_NAME(Qv_GetPublicKey32, 4), library.get_public_key32) ||
        !Bind(dll, EXPORT_NAME(Qv_VerifyTokenHex, 8), library.verify_token_hex) ||
        !Bind(dll, EXPORT_NAME(Qv_VerifyTokenStr, 8), library.verify_token_str)) {
        problem = Utf8(path) + " lacks one of the four functions: not quorvel.dll, or not " +
                  "of this program's bitness";
        FreeLibrary(dll);
        return false;
    }
    return true;
}

#else

bool RestrictLibrarySearch(std::string &)
{
    return true;
}

bool LoadQuorvel(QuorvelLibrary &library, std::string &)
{
    library = {Qv_Blake2b_32, Qv_GetPublicKey32, Qv_VerifyTokenHex, Qv_VerifyTokenStr};
    return true;
}

#endif
