// Puts requests from standard input through the library, one per line, and
// prints one answer per line, so that the differential tests (in Python)
// can run thousands of inputs through one process. Byte strings travel as
// hex, "-" when empty. Every buffer handed to the library is allocated at
// its exact size, so a sanitizer build sees any read past its end.
//
// Built twice from this file:
//   internal_driver (QUORVEL_DRIVER_INTERNAL), linked with quorvel_internal:
//     check KEY SIGNATURE MESSAGE   CheckSignature under KEY      -> 1 or 0
//   export_driver, linked with the built shared library or DLL:
//     str SIGNATURE TOKEN           Qv_VerifyTokenStr             -> 1 or 0
//     hex TEXT TOKEN                Qv_VerifyTokenHex             -> 1 or 0
//     digest DATA                   Qv_Blake2b_32                 -> digest or 0
//     key                           Qv_GetPublicKey32             -> key or 0
// TOKEN and TEXT are given without their terminating NUL, which the driver
// adds; they may hold NUL bytes of their own.
//
// Its input and output go through stdio alone, without iostreams, so that
// it builds for ARM64 Windows with no C++ library but the headers
// (tests/dll_hosts/arm64).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex.h"

#ifdef QUORVEL_DRIVER_INTERNAL
#include "internal.h"
#else
#include "quorvel.h"
#endif

namespace {

[[noreturn]] void Die(const std::string &why)
{
    std::fprintf(stderr, "driver: %s\n", why.c_str());
    std::exit(2);
}

// A line's fields, separated by blanks, taken one at a time.
class Fields {
public:
    explicit Fields(const std::string &line) : line_(line) {}

    bool Next(std::string *field)
    {
        size_t start = line_.find_first_not_of(" \t", position_);
        if (start == std::string::npos) return false;
        size_t end = line_.find_first_of(" \t", start);
        if (end == std::string::npos) end = line_.size();
        *field = line_.substr(start, end - start);
        position_ = end;
        return true;
    }

private:
    const std::string &line_;
    size_t position_ = 0;
};

// The next line of standard input without its line end; false at the end.
bool ReadLine(std::string *line)
{
    line->clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    if (c == EOF && line->empty()) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

std::vector<uint8_t> Bytes(const std::string &hex)
{
    if (hex == "-") return {};
    if (!IsHex(hex)) Die("not an even number of hex digits: " + hex);
    return FromHex(hex);
}

std::vector<uint8_t> Signature(const std::string &hex)
{
    std::vector<uint8_t> signature = Bytes(hex);
    if (signature.size() != 64) Die("a signature is 64 bytes");
    return signature;
}

// The bytes followed by a NUL, in a buffer of exactly that size.
std::vector<char> Terminated(const std::string &hex)
{
    std::vector<uint8_t> bytes = Bytes(hex);
    std::vector<char> text(bytes.begin(), bytes.end());
    text.push_back('\0');
    return text;
}

#ifdef QUORVEL_DRIVER_INTERNAL

std::string Answer(const std::string &command, Fields &fields)
{
    std::string key_hex, signature_hex, message_hex;
    if (command != "check" || !fields.Next(&key_hex) || !fields.Next(&signature_hex) ||
        !fields.Next(&message_hex)) {
        Die("expected: check KEY SIGNATURE MESSAGE");
    }
    std::vector<uint8_t> key = Bytes(key_hex);
    if (key.size() != 32) Die("a key is 32 bytes");
    std::vector<uint8_t> signature = Signature(signature_hex);
    std::vector<uint8_t> message = Bytes(message_hex);
    return std::to_string(
        CheckSignature(message.data(), message.size(), signature.data(), key.data()));
}

#else

std::string Answer(const std::string &command, Fields &fields)
{
    std::string a, b;
    if (command == "str" && fields.Next(&a) && fields.Next(&b)) {
        std::vector<uint8_t> signature = Signature(a);
        return std::to_string(Qv_VerifyTokenStr(Terminated(b).data(), signature.data()));
    }
    if (command == "hex" && fields.Next(&a) && fields.Next(&b)) {
        return std::to_string(Qv_VerifyTokenHex(Terminated(b).data(), Terminated(a).data()));
    }
    if (command == "digest" && fields.Next(&a)) {
        std::vector<uint8_t> data = Bytes(a);
        uint8_t digest[QV_DIGEST_SIZE];
        // A non-null pointer even for no data: that is a valid request.
        static const uint8_t nothing = 0;
        const uint8_t *p = data.empty() ? &nothing : data.data();
        if (Qv_Blake2b_32(p, static_cast<int32_t>(data.size()), digest) != 1) return "0";
        return ToHex(digest, sizeof digest);
    }
    if (command == "key") {
        uint8_t key[QV_PUBLIC_KEY_SIZE];
        if (Qv_GetPublicKey32(key) != 1) return "0";
        return ToHex(key, sizeof key);
    }
    Die("unknown request: " + command);
}

#endif

}  // namespace

int main()
{
    std::string line;
    while (ReadLine(&line)) {
        Fields fields(line);
        std::string command;
        if (!fields.Next(&command)) continue;
        std::string answer = Answer(command, fields);
        std::fputs(answer.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
}
