// quorvel-cli: the library's four functions from the command line.
//
// It only calls the exports of quorvel.h, so what it answers is what a host
// gets. It reads tokens, signatures and data to hash; it never reads or asks
// for a private key. Exit status: 0 valid or done, 1 invalid, 2 a usage or
// input problem, told in one line on standard error.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "library.h"

namespace {

// A printf format: the token limit and the digest limit of this build go in.
// The full reference is docs/cli.md; this is the summary a user asks for.
const char kUsage[] =
    "Usage: quorvel-cli pubkey\n"
    "       quorvel-cli verify [--token TEXT | --token-file FILE]\n"
    "                          (--sig-hex HEX | --sig-file FILE)\n"
    "                          [--max-token-bytes N]\n"
    "       quorvel-cli verify-jwt [--token JWT | --token-file FILE]\n"
    "                              [--max-token-bytes N]\n"
    "       quorvel-cli digest [FILE]\n"
    "       quorvel-cli --help | --version\n"
    "\n"
    "Calls the quorvel library (on Windows, the quorvel.dll in this program's own\n"
    "folder and no other) and answers under its built-in public key.\n"
    "\n"
    "  pubkey      the built-in key, as 64 hex digits\n"
    "  verify      \"valid\" or \"invalid\" for a token (its exact bytes, or\n"
    "              standard input) and its signature (128 hex digits, or a file\n"
    "              of the 64 bytes or the digits); tokens of at most %lld bytes\n"
    "              unless --max-token-bytes says more\n"
    "  verify-jwt  an EdDSA JWT: its payload when valid, else \"invalid\";\n"
    "              the claims are not checked\n"
    "  digest      BLAKE2b-256 of FILE or standard input, at most %lld bytes\n"
    "              (%s) in this build\n"
    "\n"
    "Exit status: 0 valid or done, 1 invalid, 2 a usage or input problem (one\n"
    "line on standard error). Every option and refusal: docs/cli.md in quorvel's\n"
    "sources.\n";

const int kDone = 0;
const int kInvalid = 1;
const int kProblem = 2;

// Input is read whole into one buffer, since Qv_Blake2b_32 hashes one buffer
// per call, at most INT32_MAX bytes. A 32-bit process has 2 GiB of address
// space, broken up by the DLLs loaded into it, so that no free stretch comes
// near INT32_MAX: a 32-bit build takes a quarter of a GiB, leaving room for
// the buffer to double as a pipe's input grows.
const bool kIs32Bit = sizeof(void *) == 4;
const long long kMaxInput = kIs32Bit ? 256LL << 20 : INT32_MAX;
const char *const kMaxInputWords = kIs32Bit ? "256 MiB" : "2 GiB - 1";

// A token is read no further than this, unless --max-token-bytes says
// otherwise: tokens are small, and a token file or pipe that runs on (by
// mistake, or on purpose) must not take the machine's memory.
const long long kDefaultMaxToken = 1LL << 20;

// Bytes a signature file may hold: 128 hex digits and "\r\n".
const long long kMaxSignatureFile = QV_SIGNATURE_HEX_DIGITS + 2;

// A usage or input problem: reported as one line, exit status 2.
struct Problem {
    std::string message;
};

const char *NameOf(const std::string &path)
{
    return path == "-" ? "standard input" : path.c_str();
}

#ifdef _WIN32
// Windows hands a narrow main() its arguments in the ANSI code page, with
// "best fit" stand-ins for what the code page lacks: a full-width or accented
// letter arrives as plain 'a', and a token or file name other than the one
// typed would be checked or opened. So the arguments are taken as UTF-16 and
// kept as UTF-8, converted exactly; text with no exact conversion (an
// unpaired surrogate) is refused rather than replaced.
bool Utf8FromWide(const wchar_t *text, std::string &utf8)
{
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return false;
    utf8.resize(size);
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, &utf8[0], size, nullptr,
                            nullptr) != size) {
        return false;
    }
    utf8.pop_back();  // the NUL
    return true;
}

// A file name given as an argument, back to UTF-16: exact, since it came
// from UTF-16.
std::wstring WideFromUtf8(const std::string &utf8)
{
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1,
                                         nullptr, 0);
    std::wstring wide(size > 0 ? size : 1, L'\0');
    if (size <= 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1,
                                         &wide[0], size) != size) {
        throw Problem{"cannot convert the file name " + utf8 + " to UTF-16"};
    }
    wide.pop_back();
    return wide;
}

// Opens a named file to read: a regular file or a pipe, nothing else. A
// device (COM1, NUL) could block for ever or never end, so it is refused
// before a byte is read. The handle is checked, not the name, so that what
// is read is what was checked.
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

// Opens a named file to read: a regular file or a pipe, nothing else. A
// device (/dev/zero, a terminal) could block for ever or never end, so it
// is refused before it is opened, and again, by what was opened, after.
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

// Reads the file ("-": standard input) into data. Returns false when it holds
// more than limit bytes: a regular file is then not read at all (size tells
// its size), a pipe no further than one chunk past the limit (size is -1).
// With stop_at_nul, reading stops at the first NUL byte, the last of data.
bool ReadAll(const std::string &path, long long limit, bool stop_at_nul, std::string &data,
             long long &size)
{
    FILE *file = OpenInput(path);
    size = RegularFileSize(file);
    bool fits = size <= limit;
    // One buffer of the right size: growing one would need more room.
    if (fits && size > 0) data.reserve(static_cast<size_t>(size));
    char chunk[1 << 16];
    size_t n;
    bool at_nul = false;
    while (fits && !at_nul && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        const void *nul = stop_at_nul ? std::memchr(chunk, '\0', n) : nullptr;
        if (nul != nullptr) {
            n = static_cast<size_t>(static_cast<const char *>(nul) - chunk) + 1;
            at_nul = true;
        }
        fits = static_cast<long long>(data.size() + n) <= limit;
        if (fits) data.append(chunk, n);
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    if (file != stdin) std::fclose(file);
    if (failed) {
        throw Problem{std::string("cannot read ") + NameOf(path) + ": " + std::strerror(error)};
    }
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

std::string TooLongToken(const std::string &source, long long size, long long limit)
{
    return source + (size >= 0 ? " holds " + std::to_string(size) + " bytes" : " holds more") +
           "; a token is at most " + std::to_string(limit) +
           " bytes (--max-token-bytes takes larger ones)";
}

// A token file's content as the token, read no further than its first NUL
// and limit bytes. Refused when it holds a NUL, since the library would check
// only the bytes before it, which were not what was signed (a signer signs
// every byte of the file), and when it holds more than limit bytes.
std::string ReadToken(const std::string &path, long long limit)
{
    std::string token;
    long long size;
    if (!ReadAll(path, limit, true, token, size)) {
        throw Problem{TooLongToken(NameOf(path), size, limit)};
    }
    if (!token.empty() && token.back() == '\0') {
        throw Problem{std::string(NameOf(path)) + ": a NUL byte at offset " +
                      std::to_string(token.size() - 1) +
                      "; a token holds none, it ends at its first NUL"};
    }
    return token;
}

// The token of --token or --token-file, else of standard input, held to
// limit.
std::string TokenOf(bool has_token, const std::string &token, bool has_token_file,
                    const std::string &token_file, long long limit)
{
    if (!has_token) return ReadToken(has_token_file ? token_file : "-", limit);
    if (static_cast<long long>(token.size()) > limit) {
        throw Problem{TooLongToken("--token", static_cast<long long>(token.size()), limit)};
    }
    return token;
}

// The value of --max-token-bytes: a count of bytes, 1 to what this build
// reads whole.
long long ParseTokenLimit(const std::string &text)
{
    long long value = 0;
    bool ok = !text.empty() && text.size() <= 12;
    for (char c : text) {
        ok = ok && std::isdigit(static_cast<unsigned char>(c));
        if (ok) value = value * 10 + (c - '0');
    }
    if (!ok || value < 1 || value > kMaxInput) {
        throw Problem{"--max-token-bytes: '" + text + "' is not a number of bytes from 1 to " +
                      std::to_string(kMaxInput)};
    }
    return value;
}

// The library's functions, loaded at their first use: --help and --version
// work without it.
const QuorvelLibrary &Library()
{
    static QuorvelLibrary library;
    static bool loaded = false;
    std::string problem;
    if (!loaded && !LoadQuorvel(library, problem)) throw Problem{problem};
    loaded = true;
    return library;
}

std::string ToHex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < n; i++) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// "'g'" or, for a byte that would not show, "byte 0x0d".
std::string Describe(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    return "byte 0x" + ToHex(&byte, 1);
}

// Refuses anything but a signature's 128 hex digits.
void CheckSignatureHex(const std::string &text, const char *source)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            throw Problem{std::string(source) + ": " + Describe(text[i]) + " at position " +
                          std::to_string(i + 1) + " is not a hex digit"};
        }
    }
    if (text.size() != QV_SIGNATURE_HEX_DIGITS) {
        throw Problem{std::string(source) + ": " + std::to_string(text.size()) +
                      " hex digits; a signature is 128"};
    }
}

bool IsAllHex(const std::string &text)
{
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string WithoutLineEnd(std::string text)
{
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// The answer for a signature file: 64 raw bytes, or 128 hex digits and at
// most one line end.
int32_t VerifyWithSignatureFile(const char *token, const std::string &path)
{
    std::string data;
    long long size;
    const bool fits = ReadAll(path, kMaxSignatureFile, false, data, size);
    const std::string text = WithoutLineEnd(data);
    if (fits && data.size() == QV_SIGNATURE_SIZE) {
        // 64 bytes of hex digits (and maybe a line end) by chance from a
        // signer is next to impossible; from a user it is a public key, or
        // hex cut short, and never 64 signature bytes.
        if (IsAllHex(text)) {
            throw Problem{path + ": " + std::to_string(text.size()) + " hex digits" +
                          (text.size() == data.size() ? " (a public key?)" : " and a line end") +
                          "; a signature is 128 hex digits, or 64 raw bytes"};
        }
        return Library().verify_token_str(token, reinterpret_cast<const uint8_t *>(data.data()));
    }
    // Hex of the wrong length, or 128 characters with a stray one, gets the
    // hex check's own message; anything else is no signature file at all.
    if (!fits || (text.size() != QV_SIGNATURE_HEX_DIGITS && !IsAllHex(text))) {
        throw Problem{path + ": " + (fits ? std::to_string(data.size()) : "more than 130") +
                      " bytes; a signature file holds the 64 signature bytes, or 128 "
                      "hex digits and at most one line end"};
    }
    CheckSignatureHex(text, path.c_str());
    return Library().verify_token_hex(token, text.c_str());
}

// --name VALUE or --name=VALUE at args[i]. On a match, sets value (refusing
// a second one) and moves i past what it used.
bool TakeOption(const char *name, int argc, char **argv, int &i, std::string &value, bool &seen)
{
    const size_t length = std::strlen(name);
    if (std::strncmp(argv[i], name, length) != 0) return false;
    if (argv[i][length] == '=') {
        value = argv[i] + length + 1;
    } else if (argv[i][length] != '\0') {
        return false;
    } else if (i + 1 < argc) {
        value = argv[++i];
    } else {
        throw Problem{std::string(name) + " needs a value"};
    }
    if (seen) throw Problem{std::string(name) + " given twice"};
    seen = true;
    return true;
}

int PublicKey(int argc, char **)
{
    if (argc > 2) throw Problem{"pubkey takes no arguments"};
    uint8_t key[QV_PUBLIC_KEY_SIZE];
    if (!Library().get_public_key32(key)) throw Problem{"the library gave no key"};
    std::printf("%s\n", ToHex(key, sizeof key).c_str());
    return kDone;
}

int Verify(int argc, char **argv)
{
    std::string token, token_file, sig_hex, sig_file, max_token;
    bool has_token = false, has_token_file = false, has_sig_hex = false, has_sig_file = false,
         has_max_token = false;
    for (int i = 2; i < argc; i++) {
        if (!TakeOption("--token", argc, argv, i, token, has_token) &&
            !TakeOption("--token-file", argc, argv, i, token_file, has_token_file) &&
            !TakeOption("--sig-hex", argc, argv, i, sig_hex, has_sig_hex) &&
            !TakeOption("--sig-file", argc, argv, i, sig_file, has_sig_file) &&
            !TakeOption("--max-token-bytes", argc, argv, i, max_token, has_max_token)) {
            throw Problem{std::string("verify: unknown argument '") + argv[i] + "'"};
        }
    }
    if (has_token && has_token_file) {
        throw Problem{"verify: give --token or --token-file, not both"};
    }
    if (has_sig_hex == has_sig_file) {
        throw Problem{"verify: give one of --sig-hex or --sig-file"};
    }
    const long long token_limit = has_max_token ? ParseTokenLimit(max_token) : kDefaultMaxToken;
    if (has_sig_hex) CheckSignatureHex(sig_hex, "--sig-hex");
    token = TokenOf(has_token, token, has_token_file, token_file, token_limit);

    const int32_t valid = has_sig_hex ? Library().verify_token_hex(token.c_str(), sig_hex.c_str())
                                      : VerifyWithSignatureFile(token.c_str(), sig_file);
    std::printf("%s\n", valid ? "valid" : "invalid");
    // The commonest cause by far: a file saved by an editor, or echo.
    if (!valid && !token.empty() && token.back() == '\n') {
        std::fputs("quorvel-cli: note: the token ends with a line end, which is part of "
                   "the token (sign and check the same bytes)\n", stderr);
    }
    return valid ? kDone : kInvalid;
}

// An EdDSA JWT: a JWS in compact form (RFC 7515) signed with Ed25519
// (RFC 8037). What is signed is the text "header.payload", the first two
// segments as they are: a token the library checks like any other.
struct CompactJws {
    std::string signing_input;  // header.payload, as received
    std::string header;         // the three segments decoded
    std::string payload;
    std::string signature;
};

bool IsBase64UrlDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

uint32_t Base64UrlValue(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
}

// Decodes a segment of unpadded base64url, all of whose characters are
// base64url digits. Strict, so that a byte string has one accepted text
// only: a length that no encoding has, or bits set past the last byte,
// are refused.
std::string DecodeSegment(const std::string &text, const char *name)
{
    if (text.size() % 4 == 1) {
        throw Problem{std::string("the JWT's ") + name + " is " + std::to_string(text.size()) +
                      " characters, a length that no base64url text has"};
    }
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        bits = (bits << 6) | Base64UrlValue(c);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count);
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) {
        throw Problem{std::string("the JWT's ") + name + " ends in a character that sets " +
                      "bits past its last byte: not canonical base64url"};
    }
    return bytes;
}

// Splits a compact JWS into its three segments and decodes them. Anything
// but base64url digits and the two dots is refused: padding, whitespace
// and line ends included.
CompactJws SplitCompactJws(const std::string &jwt)
{
    size_t dots = 0;
    for (size_t i = 0; i < jwt.size(); i++) {
        if (jwt[i] == '.') {
            dots++;
        } else if (!IsBase64UrlDigit(jwt[i])) {
            const bool line_end = jwt[i] == '\n' && i + 1 == jwt.size();
            throw Problem{"the JWT holds " + Describe(jwt[i]) + " at position " +
                          std::to_string(i + 1) + (line_end ? " (a line end at its end)" : "") +
                          "; a compact JWS is base64url digits and two dots, nothing else"};
        }
    }
    if (dots != 2) {
        throw Problem{"the JWT has " + std::to_string(dots + 1) + " segments; a compact JWS " +
                      "has three, header.payload.signature"};
    }
    const size_t first = jwt.find('.');
    const size_t second = jwt.find('.', first + 1);
    CompactJws jws;
    jws.signing_input = jwt.substr(0, second);
    jws.header = DecodeSegment(jwt.substr(0, first), "header");
    jws.payload = DecodeSegment(jwt.substr(first + 1, second - first - 1), "payload");
    jws.signature = DecodeSegment(jwt.substr(second + 1), "signature");
    if (jws.signature.size() != QV_SIGNATURE_SIZE) {
        throw Problem{"the JWT's signature is " + std::to_string(jws.signature.size()) +
                      " bytes; an EdDSA signature is 64"};
    }
    return jws;
}

// Refuses a control byte that JSON allows nowhere: below 0x20, only tab, LF
// and CR may appear, and only as whitespace between values (the parser
// refuses them inside a string). A NUL must be refused here: nlohmann/json
// takes it for the end of the text, so {"alg":"EdDSA"}\0{"alg":"none"} would
// read as its first object alone, and a payload printed whole would show
// other claims to a reader that reads past the NUL than to one that stops.
void CheckNoControlBytes(const std::string &text, const std::string &where)
{
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            throw Problem{where + " holds " + Describe(text[i]) + " at offset " +
                          std::to_string(i) + "; JSON allows no control character there " +
                          "(a string gives it escaped, as \\u00" + ToHex(&byte, 1) + ")"};
        }
    }
}

// Parses text as one JSON object (RFC 8259), the whole text: anything after
// the object is refused, and so are text that is not UTF-8 and a control
// character inside a string (the parser's own rules). A name given twice in
// any object is refused: parsers differ on which of the two counts, so a
// host could read other claims than these.
nlohmann::json ParseJsonObject(const std::string &text, const char *name)
{
    const std::string where = std::string("the JWT's ") + name;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        throw Problem{where + " starts with a byte-order mark"};
    }
    CheckNoControlBytes(text, where);
    using Json = nlohmann::json;
    std::vector<std::set<std::string>> names;  // of each object being read
    std::string twice;
    auto note_names = [&](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            names.pop_back();
        } else if (event == Json::parse_event_t::key && twice.empty() &&
                   !names.back().insert(parsed.get<std::string>()).second) {
            twice = parsed.get<std::string>();
        }
        return true;
    };
    Json value;
    try {
        value = Json::parse(text, note_names);
    } catch (const Json::parse_error &error) {
        throw Problem{where + " is not JSON (at byte " + std::to_string(error.byte) + ")"};
    } catch (const Json::out_of_range &) {
        // A number no double holds (1e999): JSON, but beyond what is read.
        throw Problem{where + " holds a number out of range"};
    } catch (const Json::exception &) {
        throw Problem{where + " is JSON that cannot be read"};
    }
    if (!twice.empty()) {
        throw Problem{where + " gives the name " + Json(twice).dump(-1, ' ', true) + " twice"};
    }
    if (!value.is_object()) throw Problem{where + " is JSON, but not an object"};
    return value;
}

// Only "alg":"EdDSA" names what the library checks; and a "crit" header
// names extensions that the signer requires understood, which this does
// not know.
void CheckHeader(const nlohmann::json &header)
{
    if (header.contains("crit")) {
        throw Problem{"the JWT's header has \"crit\": no critical extension is supported"};
    }
    const auto alg = header.find("alg");
    if (alg == header.end()) throw Problem{"the JWT's header has no \"alg\""};
    if (*alg != "EdDSA") {
        const bool short_text = alg->is_string() && alg->get<std::string>().size() <= 32;
        throw Problem{"the JWT's header has \"alg\":" +
                      (short_text ? alg->dump(-1, ' ', true) : std::string("...")) +
                      "; only \"EdDSA\" is accepted"};
    }
}

int VerifyJwt(int argc, char **argv)
{
    std::string token, token_file, max_token;
    bool has_token = false, has_token_file = false, has_max_token = false;
    for (int i = 2; i < argc; i++) {
        if (!TakeOption("--token", argc, argv, i, token, has_token) &&
            !TakeOption("--token-file", argc, argv, i, token_file, has_token_file) &&
            !TakeOption("--max-token-bytes", argc, argv, i, max_token, has_max_token)) {
            throw Problem{std::string("verify-jwt: unknown argument '") + argv[i] + "'"};
        }
    }
    if (has_token && has_token_file) {
        throw Problem{"verify-jwt: give --token or --token-file, not both"};
    }
    const long long token_limit = has_max_token ? ParseTokenLimit(max_token) : kDefaultMaxToken;
    const std::string jwt = TokenOf(has_token, token, has_token_file, token_file, token_limit);

    // Everything but the signature is checked first: a JWT of any other form
    // is refused whatever its signature.
    const CompactJws jws = SplitCompactJws(jwt);
    CheckHeader(ParseJsonObject(jws.header, "header"));
    ParseJsonObject(jws.payload, "payload");
    const int32_t valid = Library().verify_token_str(
        jws.signing_input.c_str(), reinterpret_cast<const uint8_t *>(jws.signature.data()));
    if (valid) {
        std::fwrite(jws.payload.data(), 1, jws.payload.size(), stdout);
        std::putchar('\n');
    } else {
        std::printf("invalid\n");
    }
    return valid ? kDone : kInvalid;
}

int Digest(int argc, char **argv)
{
    if (argc > 3) throw Problem{"digest takes at most one file"};
    const std::string data = ReadInput(argc == 3 ? argv[2] : "-");
    uint8_t digest[QV_DIGEST_SIZE];
    if (!Library().blake2b_32(reinterpret_cast<const uint8_t *>(data.data()),
                              static_cast<int32_t>(data.size()), digest)) {
        throw Problem{"the library refused to hash the input"};
    }
    std::printf("%s\n", ToHex(digest, sizeof digest).c_str());
    return kDone;
}

bool IsHelp(const std::string &arg)
{
    return arg == "--help" || arg == "-h";
}

int Run(int argc, char **argv)
{
    if (argc < 2) throw Problem{"no command given (quorvel-cli --help lists them)"};
    const std::string command = argv[1];
    if (command == "--version") {
        std::printf("quorvel-cli %s\n", QUORVEL_VERSION);
        return kDone;
    }
    // "verify --help" too; but a value that reads --help (a token, say) is
    // taken as the value.
    if (IsHelp(command) || (argc == 3 && IsHelp(argv[2]))) {
        std::printf(kUsage, kDefaultMaxToken, kMaxInput, kMaxInputWords);
        return kDone;
    }
    if (command == "pubkey") return PublicKey(argc, argv);
    if (command == "verify") return Verify(argc, argv);
    if (command == "verify-jwt") return VerifyJwt(argc, argv);
    if (command == "digest") return Digest(argc, argv);
    throw Problem{"unknown command '" + command + "' (quorvel-cli --help lists them)"};
}

}  // namespace

int Main(int argc, char **argv)
{
#ifdef _WIN32
    // Bytes as they are: no line-end translation, no end at a Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    int status;
    try {
        status = Run(argc, argv);
    } catch (const Problem &problem) {
        std::fprintf(stderr, "quorvel-cli: %s\n", problem.message.c_str());
        return kProblem;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "quorvel-cli: not enough memory for the input\n");
        return kProblem;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quorvel-cli: cannot write the output: %s\n", std::strerror(errno));
        return kProblem;
    }
    return status;
}

#ifdef _WIN32
// Built with -municode: the arguments as UTF-16, then UTF-8 (see
// Utf8FromWide).
int wmain(int argc, wchar_t **wide_argv)
{
    std::string problem;
    if (!RestrictLibrarySearch(problem)) {
        std::fprintf(stderr, "quorvel-cli: %s\n", problem.c_str());
        return kProblem;
    }
    std::vector<std::string> args(argc);
    std::vector<char *> argv(argc + 1, nullptr);
    for (int i = 0; i < argc; i++) {
        if (!Utf8FromWide(wide_argv[i], args[i])) {
            std::fprintf(stderr, "quorvel-cli: argument %d is not valid Unicode text (an "
                                 "unpaired surrogate?); it has no exact UTF-8 form\n", i);
            return kProblem;
        }
        argv[i] = &args[i][0];
    }
    return Main(argc, argv.data());
}
#else
int main(int argc, char **argv)
{
    return Main(argc, argv);
}
#endif
