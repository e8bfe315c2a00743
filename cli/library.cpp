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
    const std::wstring folder = ProgramFolder();
    return folder.empty() ? folder : folder + L"quorvel.dll";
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

// The DLL at path and nothing else; nullptr and why when it cannot be
// loaded. What quorvel.dll imports (KERNEL32 only) comes from System32; the
// DLL's folder is searched too, as Windows requires for a full path.
HMODULE LoadByFullPath(const std::wstring &path, std::string &problem)
{
    const HMODULE dll = LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
        problem = "cannot load " + Utf8(path) + " (error " + std::to_string(GetLastError()) + ")";
    }
    return dll;
}

// Fills library with dll's four functions, or frees it and says why.
bool BindFour(HMODULE dll, const std::wstring &path, QuorvelLibrary &library,
              std::string &problem)
{
    if (!BindQuorvelDll(dll, &library)) {
        problem = Utf8(path) + " lacks one of the four functions: not quorvel.dll, or not " +
                  "of this program's bitness";
        FreeLibrary(dll);
        return false;
    }
    return true;
}

}  // namespace

bool RestrictLibrarySearch(std::string &problem)
{
    if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return true;
    problem = "cannot restrict where DLLs are loaded from (error " +
              std::to_string(GetLastError()) + ")";
    return false;
}

std::wstring ProgramFolder()
{
    std::vector<wchar_t> path(32768);
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return std::wstring();
    std::wstring program(path.data(), n);
    const size_t slash = program.rfind(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    return program.substr(0, slash + 1);
}

bool LoadQuorvelFile(const std::wstring &path, QuorvelLibrary &library, std::string &problem)
{
    const HMODULE dll = LoadByFullPath(path, problem);
    return dll != nullptr && BindFour(dll, path, library, problem);
}

bool LoadQuorvel(QuorvelLibrary &library, std::string &problem)
{
    const std::wstring path = DllPathInOwnFolder();
    if (path.empty()) {
        problem = "cannot tell this program's own folder, where quorvel.dll must be";
        return false;
    }
    const HMODULE dll = LoadByFullPath(path, problem);
    if (dll == nullptr) {
        problem += "; quorvel-cli loads quorvel.dll from its own folder only";
        return false;
    }
    return BindFour(dll, path, library, problem);
}

#else

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include "bind.h"

bool RestrictLibrarySearch(std::string &)
{
    return true;
}

bool LoadQuorvel(QuorvelLibrary &library, std::string &)
{
    library = LinkedLibrary();
    return true;
}

std::string ProgramFolder()
{
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::string();
    const std::string program(path.data(), static_cast<size_t>(n));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

bool LoadQuorvelFile(const std::string &path, QuorvelLibrary &library, std::string &problem)
{
    // RTLD_LOCAL keeps each copy's exports from the next; each copy's
    // calls to its own exports stay inside it (it is linked -Bsymbolic).
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        problem = error != nullptr ? std::string(error) : "cannot load " + path;
        return false;
    }
    if (!BindQuorvelSharedObject(handle, &library)) {
        problem = path + " lacks one of the four functions: not libquorvel.so";
        dlclose(handle);
        return false;
    }
    return true;
}

#endif
