#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "problem.h"

namespace {

#ifdef _WIN32
// A file name given as an argument, back to UTF-16: exact, since it came
// from UTF-16.
std::wstring WideFromUtf8(const std::string &utf8)
{
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1,
                                         nullptr, 0);
    std::wstring wide(size > 0 ? size : 1, L'\0');
    if (size <= 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1,
                                         wide.data(), size) != size) {
        throw Problem{"cannot convert the file name " + utf8 + " to UTF-16"};
    }
    wide.pop_back();
    return wide;
}

// Opens a named file to read: a regular file or a pipe, nothing else. The
// handle is checked, not the name, so that what is read is what was checked.
FILE *OpenInputFile(const std::string &path)
{
    const HANDLE handle = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw Problem{"cannot open " + path + " (error " + std::to_string(GetLastError()) + ")"};
    }
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
        CloseHandle(handle);
        throw Problem{"cannot read " + path + ": not a regular file or a pipe (a device?)"};
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    FILE *file = fd >= 0 ? _fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(handle);
        }
        throw Problem{"cannot open " + path};
    }
    return file;
}

bool IsFileOrPipe(FILE *file)
{
    const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// The size of an open regular file, or -1 for a pipe, whose size is known
// only once read.
long long RegularFileSize(FILE *file)
{
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0 || !(status.st_mode & _S_IFREG)) return -1;
    return status.st_size;
}
#else
bool IsFileOrPipeMode(mode_t mode)
{
    return S_ISREG(mode) || S_ISFIFO(mode);
}

// Opens a named file to read: a regular file or a pipe, nothing else,
// refused before it is opened, and again, by what was opened, after.
FILE *OpenInputFile(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        throw Problem{"cannot open " + path + ": " + std::strerror(errno)};
    }
    if (!IsFileOrPipeMode(status.st_mode)) {
        throw Problem{"cannot read " + path + ": not a regular file or a pipe" +
                      (S_ISDIR(status.st_mode) ? " (a folder)" : " (a device?)")};
    }
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw Problem{"cannot open " + path + ": " + std::strerror(errno)};
    }
    if (fstat(fileno(file), &status) != 0 || !IsFileOrPipeMode(status.st_mode)) {
        std::fclose(file);
        throw Problem{"cannot read " + path + ": not a regular file or a pipe"};
    }
    return file;
}

bool IsFileOrPipe(FILE *file)
{
    struct stat status;
    return fstat(fileno(file), &status) == 0 && IsFileOrPipeMode(status.st_mode);
}

// The size of an open regular file, or -1 for a pipe, whose size is known
// only once read.
long long RegularFileSize(FILE *file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return status.st_size;
}
#endif

// The file ("-": standard input) to read, a regular file or a pipe.
FILE *OpenInput(const std::string &path)
{
    if (path != "-") return OpenInputFile(path);
    if (!IsFileOrPipe(stdin)) {
        throw Problem{"standard input is not a regular file or a pipe (a terminal or a "
                      "device?); give the input as a file, a pipe or an argument"};
    }
    return stdin;
}

// Appends what file holds to data, no further than the first NUL with
// stop_at_nul. Returns false, once it has read a chunk that would take data
// past limit bytes, leaving that chunk out.
bool AppendUpTo(FILE *file, long long limit, bool stop_at_nul, std::string &data)
{
    char chunk[1 << 16];
    size_t n;
    bool fits = true;
    bool at_nul = false;
    while (fits && !at_nul && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        const void *nul = stop_at_nul ? std::memchr(chunk, '\0', n) : nullptr;
        if (nul != nullptr) {
            n = static_cast<size_t>(static_cast<const char *>(nul) - chunk) + 1;
            at_nul = true;
        }
        fits = static_cast<long long>(data.size()) + static_cast<long long>(n) <= limit;
        if (fits) data.append(chunk, n);
    }
    return fits;
}

// Closes what OpenInput opened (standard input stays open), refusing input
// that could not be read to its end.
void CloseInput(FILE *file, const std::string &path)
{
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    if (file != stdin) std::fclose(file);
    if (failed) {
        throw Problem{std::string("cannot read ") + NameOf(path) + ": " + std::strerror(error)};
    }
}

}  // namespace

const char *NameOf(const std::string &path)
{
    return path == "-" ? "standard input" : path.c_str();
}

bool ReadAll(const std::string &path, long long limit, bool stop_at_nul, std::string &data,
             long long &size)
{
    FILE *file = OpenInput(path);
    size = RegularFileSize(file);
    const bool fits_whole = size <= limit;
    // One buffer of the right size: growing one would need more room.
    if (fits_whole && size > 0) data.reserve(static_cast<size_t>(size));
    const bool fits = fits_whole && AppendUpTo(file, limit, stop_at_nul, data);
    CloseInput(file, path);
    return fits;
}

std::string ReadInput(const std::string &path)
{
    std::string data;
    long long size;
    if (!ReadAll(path, kMaxInput, false, data, size)) {
        const std::string what = size >= 0 ? " holds " + std::to_string(size) + " bytes"
                                           : " is larger";
        throw Problem{std::string(NameOf(path)) + what + "; quorvel-cli reads its input whole, " +
                      "at most " + std::to_string(kMaxInput) + " bytes (" + kMaxInputWords +
                      ") in this build"};
    }
    return data;
}

void ReadStandardInputAsBytes()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

#ifdef _WIN32
bool Utf8FromWide(const wchar_t *text, std::string &utf8)
{
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return false;
    utf8.resize(size);
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8.data(), size, nullptr,
                            nullptr) != size) {
        return false;
    }
    utf8.pop_back();  // the NUL
    return true;
}
#endif
