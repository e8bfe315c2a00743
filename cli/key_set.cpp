#include "key_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "problem.h"
#include "text.h"

namespace {

#ifdef _WIN32
const char kLibraryInFolder[] = "\\quorvel.dll";
const char kKeysFolder[] = "keys\\";
#else
const char kLibraryInFolder[] = "/libquorvel.so";
const char kKeysFolder[] = "keys/";
#endif

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key of --keys: 64 hex digits, nothing else.
TrustedKey ParseKey(const std::string &hex, size_t position)
{
    const std::string where = "--keys: key " + std::to_string(position);
    if (hex.size() != 2 * QV_PUBLIC_KEY_SIZE) {
        throw Problem{where + " is " + std::to_string(hex.size()) +
                      " characters; a key is 64 hex digits"};
    }
    TrustedKey key;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            const size_t at = high < 0 ? i : i + 1;
            throw Problem{where + ": " + Describe(hex[at]) + " at position " +
                          std::to_string(at + 1) + " is not a hex digit"};
        }
        key.key[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    key.id = ToHex(key.key, 4);
    return key;
}

// The key's library below this program's folder, as messages name it.
std::string RelativePath(const TrustedKey &key)
{
    return kKeysFolder + key.id + kLibraryInFolder;
}

LibraryPath FullPath(const LibraryPath &folder, const TrustedKey &key)
{
    const std::string relative = RelativePath(key);  // ASCII only
    return folder + LibraryPath(relative.begin(), relative.end());
}

// Whether nothing is at path, which then is skipped; anything else there is
// loaded, and refused if it is not the key's library.
bool IsMissing(const LibraryPath &path)
{
#ifdef _WIN32
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
#else
    struct stat status;
    return stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
#endif
}

// Loads the key's library, unless it is missing (false), and refuses it
// unless it holds the key.
bool LoadKeyLibrary(const LibraryPath &folder, TrustedKey &key)
{
    const LibraryPath path = FullPath(folder, key);
    if (IsMissing(path)) {
        std::fprintf(stderr, "quorvel-cli: note: skipped %s: not in place\n",
                     RelativePath(key).c_str());
        return false;
    }
    std::string problem;
    if (!LoadQuorvelFile(path, key.library, problem)) {
        throw Problem{problem + "; refused the set of keys"};
    }
    // Asked first, before the library answers anything: a file of another
    // key in this key's folder, or a module of an earlier key handed back
    // for this path, would answer under the wrong key.
    uint8_t held[QV_PUBLIC_KEY_SIZE];
    if (key.library.get_public_key32(held) != 1) {
        throw Problem{RelativePath(key) + " gave no key; refused the set of keys"};
    }
    if (std::memcmp(held, key.key, sizeof held) != 0) {
        throw Problem{RelativePath(key) + " holds the key " + ToHex(held, sizeof held) +
                      ", not " + ToHex(key.key, sizeof key.key) + "; refused the set of keys"};
    }
    return true;
}

}  // namespace

std::vector<TrustedKey> ParseKeys(const std::string &text)
{
    std::vector<TrustedKey> keys;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        keys.push_back(ParseKey(text.substr(start, end - start), keys.size() + 1));
        for (size_t i = 0; i + 1 < keys.size(); i++) {
            if (keys[i].id == keys.back().id) {
                throw Problem{"--keys: keys " + std::to_string(i + 1) + " and " +
                              std::to_string(keys.size()) + " have the same id, " +
                              keys.back().id + " (the same folder)"};
            }
        }
        if (comma == std::string::npos) return keys;
        start = comma + 1;
    }
}

void LoadKeySet(std::vector<TrustedKey> &keys)
{
    const LibraryPath folder = ProgramFolder();
    if (folder.empty()) throw Problem{"cannot tell this program's own folder, where keys/ is"};
    bool any = false;
    for (TrustedKey &key : keys) {
        key.in_place = LoadKeyLibrary(folder, key);
        any = any || key.in_place;
    }
    if (!any) {
        throw Problem{std::string("no library of the keys given is in place (") + kKeysFolder +
                      "<key id>" + kLibraryInFolder + " in quorvel-cli's folder)"};
    }
}
