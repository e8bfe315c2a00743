// What a driver program is made of but its answers: it reads requests from
// standard input, one per line, and prints one answer per line, so that a
// test in Python can put thousands of inputs through one process. Byte
// strings travel as hex, "-" when empty. Every buffer handed to the library
// is allocated at its exact size, so a sanitizer build sees any read past
// its end.
//
// Input and output go through stdio alone, without iostreams, so that a
// driver builds for ARM64 Windows with no C++ library but the headers
// (arm64-windows/). Used by export_driver.cpp and by the differential
// tests' internal driver.
#ifndef QUORVEL_BINDING_DRIVER_REQUESTS_H
#define QUORVEL_BINDING_DRIVER_REQUESTS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

[[noreturn]] inline void Die(const std::string &why)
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

// The digit's value, or -1 for any other character.
inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes a field of hex digits stands for ("-": none).
inline std::vector<uint8_t> Bytes(const std::string &hex)
{
    if (hex == "-") return {};
    if (hex.size() % 2 != 0) Die("not an even number of hex digits: " + hex);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) Die("not hex digits: " + hex);
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

inline std::vector<uint8_t> Signature(const std::string &hex)
{
    std::vector<uint8_t> signature = Bytes(hex);
    if (signature.size() != 64) Die("a signature is 64 bytes");
    return signature;
}

inline std::string ToHex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The answer to one request, given its first field; dies on a bad request.
typedef std::string (*AnswerRequest)(const std::string &command, Fields &fields);

// Answers each line of standard input until its end; the exit status.
inline int ServeRequests(AnswerRequest answer)
{
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty()) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Fields fields(line);
        std::string command;
        if (!fields.Next(&command)) continue;
        std::fputs(answer(command, fields).c_str(), stdout);
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
}

#endif
