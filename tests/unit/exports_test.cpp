// The four exports as a host links them: the shared list of calls (OpenSSL
// signatures, hashlib digests, every refusal), the same list every host
// runs, and what a list of calls cannot say. The library under test carries
// the default test key.
#include <gtest/gtest.h>

#include <cstring>

#include "quorvel_library.h"
#include "calls.h"
#include "hex.h"
#include "quorvel.h"
#include "shared_cases.h"

namespace {

TEST(Exports, EveryCallOfTheHostList)
{
    const QuorvelLibrary library = LinkedLibrary();
    for (const Call &call : HostCalls()) {
        SCOPED_TRACE(std::string(FunctionName(call.function)) + " " + call.name);
        Answer answer = MakeCall(library, call);
        Answer expected = ExpectedAnswer(call);
        EXPECT_EQ(answer.result, expected.result);
        EXPECT_EQ(ToHex(answer.output, sizeof answer.output),
                  ToHex(expected.output, sizeof expected.output));
    }
}

TEST(GetPublicKey32, CopiesTheTestKeyEveryTime)
{
    for (int round = 0; round < 3; round++) {
        uint8_t key[QV_PUBLIC_KEY_SIZE + 2];
        memset(key, kCanary, sizeof key);
        // An odd address: the buffer needs no alignment.
        ASSERT_EQ(Qv_GetPublicKey32(key + 1), 1);
        EXPECT_EQ(ToHex(key + 1, QV_PUBLIC_KEY_SIZE), kTestPublicKeyHex);
        EXPECT_EQ(key[0], kCanary);
        EXPECT_EQ(key[QV_PUBLIC_KEY_SIZE + 1], kCanary);
    }
}

}  // namespace
