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
#include <string>

#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "quorvel.h"

namespace {

const char kUsage[] =
    "Usage: quorvel-cli pubkey\n"
    "       quorvel-cli verify [--token TEXT | --token-file FILE]\n"
    "                          (--sig-hex HEX | --sig-file FILE)\n"
    "       quorvel-cli digest [FILE]\n"
    "       quorvel-cli --help | --version\n"
    "\n"
    "Calls the quorvel library (libquorvel.so; on Windows quorvel.dll, next to\n"
    "quorvel-cli.exe) and answers with its built-in public key. Never reads or\n"
    "asks for a private key.\n"
    "\n"
    "pubkey  Prints the built-in Ed25519 public key as 64 lower-case hex digits.\n"
    "\n"
    "verify  Checks a token's signature under the built-in key and prints\n"
    "        \"valid\" or \"invalid\". The token is the bytes up to the first NUL,\n"
    "        exactly as they are (a line end at the end of a file is part of it):\n"
    "          --token TEXT       the argument's bytes\n"
    "          --token-file FILE  the file's bytes (\"-\": standard input)\n"
    "          neither            standard input\n"
    "        The signature, as the signer made it:\n"
    "          --sig-hex HEX      128 hex digits, either case\n"
    "          --sig-file FILE    the 64 signature bytes (what openssl pkeyutl\n"
    "                             -sign writes), or 128 hex digits and at most\n"
    "                             one line end\n"
    "\n"
    "digest  Prints the BLAKE2b-256 digest of FILE, or of standard input when\n"
    "        FILE is absent or \"-\", as 64 hex digits. The library hashes one\n"
    "        buffer per call, so the input is read whole: at most 2147483647\n"
    "        bytes (2 GiB - 1), the most one call takes. Larger input (or a\n"
    "        larger token) is refused.\n"
    "\n"
    "Exit status: 0 valid or done, 1 invalid, 2 a usage or input problem (one\n"
    "line on standard error).\n";

const int kDone = 0;
const int kInvalid = 1;
const int kProblem = 2;

// The most Qv_Blake2b_32 takes: its length is an int32_t.
const long long kMaxInput = INT32_MAX;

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

// The size of an open regular file, or -1 for a pipe, terminal or device,
// whose size is known only once read.
long long RegularFileSize(FILE *file)
{
#ifdef _WIN32
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0 || !(status.st_mode & _S_IFREG)) return -1;
#else
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
#endif
    return status.st_size;
}

// Reads the file ("-": standard input) into data. Returns false when it holds
// more than limit bytes: a regular file is then not read at all, a pipe no
// further than one chunk past the limit.
bool ReadAll(const std::string &path, long long limit, std::string &data)
{
    const bool from_stdin = path == "-";
    FILE *file = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw Problem{"cannot open " + path + ": " + std::strerror(errno)};
    }
    bool fits = RegularFileSize(file) <= limit;
    char chunk[1 << 16];
    size_t n;
    while (fits && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        data.append(chunk, n);
        fits = static_cast<long long>(data.size()) <= limit;
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    if (!from_stdin) std::fclose(file);
    if (failed) {
        throw Problem{std::string("cannot read ") + NameOf(path) + ": " + std::strerror(error)};
    }
    return fits;
}

std::string ReadInput(const std::string &path)
{
    std::string data;
    if (!ReadAll(path, kMaxInput, data)) {
        throw Problem{std::string(NameOf(path)) +
                      " is larger than 2147483647 bytes (2 GiB - 1), the most quorvel-cli takes"};
    }
    return data;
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

// The answer for a signature file: 64 raw bytes, or 128 hex digits and at
// most one line end.
int32_t VerifyWithSignatureFile(const char *token, const std::string &path)
{
    std::string data;
    const bool fits = ReadAll(path, kMaxSignatureFile, data);
    if (fits && data.size() == QV_SIGNATURE_SIZE) {
        // 64 hex digits by chance from a signer is next to impossible; from
        // a user it is a public key or half a signature.
        if (IsAllHex(data)) {
            throw Problem{path + ": 64 hex digits (a public key?); a signature is 128"};
        }
        return Qv_VerifyTokenStr(token, reinterpret_cast<const uint8_t *>(data.data()));
    }
    std::string text = data;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Hex of the wrong length, or 128 characters with a stray one, gets the
    // hex check's own message; anything else is no signature file at all.
    if (!fits || (text.size() != QV_SIGNATURE_HEX_DIGITS && !IsAllHex(text))) {
        throw Problem{path + ": " + (fits ? std::to_string(data.size()) : "more than 130") +
                      " bytes; a signature file holds the 64 signature bytes, or 128 "
                      "hex digits and at most one line end"};
    }
    CheckSignatureHex(text, path.c_str());
    return Qv_VerifyTokenHex(token, text.c_str());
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
    if (!Qv_GetPublicKey32(key)) throw Problem{"the library gave no key"};
    std::printf("%s\n", ToHex(key, sizeof key).c_str());
    return kDone;
}

int Verify(int argc, char **argv)
{
    std::string token, token_file, sig_hex, sig_file;
    bool has_token = false, has_token_file = false, has_sig_hex = false, has_sig_file = false;
    for (int i = 2; i < argc; i++) {
        if (!TakeOption("--token", argc, argv, i, token, has_token) &&
            !TakeOption("--token-file", argc, argv, i, token_file, has_token_file) &&
            !TakeOption("--sig-hex", argc, argv, i, sig_hex, has_sig_hex) &&
            !TakeOption("--sig-file", argc, argv, i, sig_file, has_sig_file)) {
            throw Problem{std::string("verify: unknown argument '") + argv[i] + "'"};
        }
    }
    if (has_token && has_token_file) {
        throw Problem{"verify: give --token or --token-file, not both"};
    }
    if (has_sig_hex == has_sig_file) {
        throw Problem{"verify: give one of --sig-hex or --sig-file"};
    }
    if (has_sig_hex) CheckSignatureHex(sig_hex, "--sig-hex");
    if (!has_token) token = ReadInput(has_token_file ? token_file : "-");
    token.resize(std::strlen(token.c_str()));  // what the library sees

    const int32_t valid = has_sig_hex ? Qv_VerifyTokenHex(token.c_str(), sig_hex.c_str())
                                      : VerifyWithSignatureFile(token.c_str(), sig_file);
    std::printf("%s\n", valid ? "valid" : "invalid");
    // The commonest cause by far: a file saved by an editor, or echo.
    if (!valid && !token.empty() && token.back() == '\n') {
        std::fputs("quorvel-cli: note: the token ends with a line end, which is part of "
                   "the token (sign and check the same bytes)\n", stderr);
    }
    return valid ? kDone : kInvalid;
}

int Digest(int argc, char **argv)
{
    if (argc > 3) throw Problem{"digest takes at most one file"};
    const std::string data = ReadInput(argc == 3 ? argv[2] : "-");
    uint8_t digest[QV_DIGEST_SIZE];
    if (!Qv_Blake2b_32(reinterpret_cast<const uint8_t *>(data.data()),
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
        std::fputs(kUsage, stdout);
        return kDone;
    }
    if (command == "pubkey") return PublicKey(argc, argv);
    if (command == "verify") return Verify(argc, argv);
    if (command == "digest") return Digest(argc, argv);
    throw Problem{"unknown command '" + command + "' (quorvel-cli --help lists them)"};
}

}  // namespace

int main(int argc, char **argv)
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
