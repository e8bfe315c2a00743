// quorvel-cli's library: on Windows, loaded explicitly (see library.h) and
// bound by name (binding/bind.h).
#include "library.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

#include "bind.h"

namespace {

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
    if (!BindQuorvelDll(dll, &library)) {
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
    library = LinkedLibrary();
    return true;
}

#endif
