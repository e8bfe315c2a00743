// libFuzzer: the signature check. Input: a key (32 bytes), a signature (64)
// and the message (the rest). CheckSignature answers 0 or 1 under that key,
// and Qv_VerifyTokenStr gives CheckSignature's answer for the built-in key
// and the message up to its first NUL, read from a buffer that ends at the
// NUL, so that AddressSanitizer sees any read past it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal.h"
#include "quorvel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 96) return 0;
    std::vector<uint8_t> key(data, data + 32);
    std::vector<uint8_t> signature(data + 32, data + 96);
    std::vector<uint8_t> message(data + 96, data + size);

    int32_t answer = CheckSignature(message.data(), message.size(), signature.data(), key.data());
    if (answer != 0 && answer != 1) abort();

    size_t length = 0;
    while (length < message.size() && message[length] != 0) length++;
    std::vector<char> token(message.begin(), message.begin() + length);
    token.push_back('\0');
    int32_t expected = CheckSignature(message.data(), length, signature.data(), BuiltInPublicKey);
    if (Qv_VerifyTokenStr(token.data(), signature.data()) != expected) abort();
    return 0;
}
