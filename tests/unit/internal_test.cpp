// The token check under other keys (RFC 8032's vectors) and the hex digit
// table, through the library's internal functions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "internal.h"

namespace {

struct Rfc8032Vector {
    std::string name;
    std::vector<uint8_t> public_key, message, signature;
};

std::vector<Rfc8032Vector> LoadRfc8032Vectors()
{
    std::ifstream in(QUORVEL_TEST_DATA_DIR "/rfc8032_ed25519.txt");
    std::vector<Rfc8032Vector> vectors;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, secret, pk, msg, sig;
        fields >> name >> secret >> pk >> msg >> sig;
        vectors.push_back({name, FromHex(pk), msg == "-" ? std::vector<uint8_t>{} : FromHex(msg),
                           FromHex(sig)});
    }
    return vectors;
}

TEST(CheckSignature, AcceptsEveryRfc8032Vector)
{
    std::vector<Rfc8032Vector> vectors = LoadRfc8032Vectors();
    ASSERT_EQ(vectors.size(), 5u);
    for (const Rfc8032Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(CheckSignature(v.message.data(), v.message.size(), v.signature.data(),
                                 v.public_key.data()), 1);
    }
}

TEST(CheckSignature, RefusesRfc8032SignaturesUnderAnotherVectorsKey)
{
    std::vector<Rfc8032Vector> vectors = LoadRfc8032Vectors();
    for (size_t i = 0; i < vectors.size(); i++) {
        const Rfc8032Vector &v = vectors[i];
        const Rfc8032Vector &other = vectors[(i + 1) % vectors.size()];
        SCOPED_TRACE(v.name);
        EXPECT_EQ(CheckSignature(v.message.data(), v.message.size(), v.signature.data(),
                                 other.public_key.data()), 0);
    }
}

TEST(HexDigitValue, EveryCharacter)
{
    for (int c = -128; c < 128; c++) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << "character " << c;
    }
}

}  // namespace
