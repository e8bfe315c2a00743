// Every kind of call a host makes, with the answer it must get: each
// function on the shared table of cases (OpenSSL signatures, hashlib
// digests) and each refusal. The host tests (threads, small stacks, loading
// and unloading, the installed package) all run this one list.
#ifndef QUORVEL_TESTS_CALLS_H
#define QUORVEL_TESTS_CALLS_H

#include <stdint.h>

#include <vector>

#include "quorvel_library.h"

enum class Function { kBlake2b32, kGetPublicKey32, kVerifyTokenHex, kVerifyTokenStr };

struct Call {
    Function function;
    const char *name;
    const char *token;           // VerifyTokenHex and VerifyTokenStr
    const char *signature_text;  // VerifyTokenHex
    bool null_signature;         // VerifyTokenStr: pass null instead of signature
    uint8_t signature[64];       // VerifyTokenStr
    const uint8_t *data;         // Blake2b32
    int32_t length;              // Blake2b32
    bool null_output;            // Blake2b32 and GetPublicKey32
    int32_t expected_result;
    uint8_t expected_output[32]; // the key or digest; the canary when untouched
};

// What a call gave back: its result and its output buffer, which starts out
// filled with a canary so that "left as it was" is part of the answer.
struct Answer {
    int32_t result;
    uint8_t output[32];
};

const uint8_t kCanary = 0xA5;

std::vector<Call> HostCalls();
Answer MakeCall(const QuorvelLibrary &library, const Call &call);
Answer ExpectedAnswer(const Call &call);
bool SameAnswer(const Answer &a, const Answer &b);
const char *FunctionName(Function function);

// The calls that got a wrong answer, kept without allocating or printing
// so that it can be filled on a thread with a small stack.
struct FailureLog {
    int count;
    const Call *calls[16];
};

void RecordFailure(FailureLog *log, const Call &call);
void PrintFailures(const FailureLog &log, const char *label);

// Makes every call once and records each whose answer is not the expected
// one. Returns the number of wrong answers.
int CountWrongAnswers(const QuorvelLibrary &library, const std::vector<Call> &calls,
                      FailureLog *log);

#endif
