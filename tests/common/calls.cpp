/*
 * Builds the list of calls, runs each one against a library and compares what comes back with what
 * was expected. HostCalls gathers the list from four helpers, which start each entry with NewCall
 * and fill in only the arguments its function uses. CountWrongAnswers passes each entry through
 * MakeCall, ExpectedAnswer and SameAnswer, and logs the mismatches for PrintFailures. A Call holds
 * pointers to its name, token, text and data, so those must outlive the list, and the list must
 * outlive any log filled from it.
 */
#include "calls.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hex.h"
#include "shared_cases.h"

namespace {

Call NewCall(Function function, const char *name, int32_t expected_result)
{
    Call call;
    // Zeroing leaves pointers null, lengths 0 and both null flags false, so a caller sets only
    // what differs.
    memset(&call, 0, sizeof call);
    call.function = function;
    call.name = name;
    call.expected_result = expected_result;
    // By default the output must come back untouched. That suits refusals and the two verify
    // functions, which take no output buffer; only successful key and digest calls overwrite it.
    memset(call.expected_output, kCanary, sizeof call.expected_output);
    return call;
}

const uint8_t kFourBytes[4] = {1, 2, 3, 4};

void AddKeyCalls(std::vector<Call> &calls)
{
    Call key = NewCall(Function::kGetPublicKey32, "key", 1);
    DecodeHex(kTestPublicKeyHex, key.expected_output, QV_PUBLIC_KEY_SIZE);
    calls.push_back(key);
    Call refused = NewCall(Function::kGetPublicKey32, "key: null output", 0);
    refused.null_output = true;
    calls.push_back(refused);
}

void AddVerifyCalls(std::vector<Call> &calls)
{
    for (const VerifyCase &c : kVerifyCases) {
        Call hex = NewCall(Function::kVerifyTokenHex, c.name, c.expected);
        hex.token = c.token;
        hex.signature_text = c.signature_text;
        calls.push_back(hex);
        Call str = NewCall(Function::kVerifyTokenStr, c.name, c.expected);
        // Text without 128 leading hex digits has no signature bytes to pass, so such a case gets
        // the hex call alone. Short text is fine here: its NUL is no hex digit, and decoding stops
        // there.
        if (DecodeHex(c.signature_text, str.signature, QV_SIGNATURE_SIZE)) {
            str.token = c.token;
            calls.push_back(str);
        }
    }
    // Null pointers, each beside an otherwise valid argument and together.
    const VerifyCase &valid = kVerifyCases[0];
    struct NullCall { const char *name; bool null_token; bool null_signature; };
    const NullCall hex_nulls[] = {
        {"hex: null token", true, false},
        {"hex: null text", false, true},
        {"hex: null token and text", true, true},
    };
    for (const NullCall &n : hex_nulls) {
        Call hex = NewCall(Function::kVerifyTokenHex, n.name, 0);
        hex.token = n.null_token ? nullptr : valid.token;
        hex.signature_text = n.null_signature ? nullptr : valid.signature_text;
        calls.push_back(hex);
    }
    const NullCall str_nulls[] = {
        {"str: null token", true, false},
        {"str: null signature", false, true},
        {"str: null token and signature", true, true},
    };
    for (const NullCall &n : str_nulls) {
        Call str = NewCall(Function::kVerifyTokenStr, n.name, 0);
        str.token = n.null_token ? nullptr : valid.token;
        // The signature is still decoded below; MakeCall passes null in its place when this flag
        // is set.
        str.null_signature = n.null_signature;
        DecodeHex(valid.signature_text, str.signature, QV_SIGNATURE_SIZE);
        calls.push_back(str);
    }
}

// A valid token at each of 16 alignments, with bytes other than NUL after
// its end: a scan for the NUL that reads a block at a time must stop exactly
// at it, whichever byte of a block that is.
const int kAlignments = 16;

struct ShiftedTokens {
    // Rows are 96 bytes, a multiple of 16, so text[i] + i lies exactly i bytes past a 16-byte
    // boundary: for i = 5 the offset is 485, or 30 * 16 + 5. The last row starts its token at 15,
    // which leaves room for 80 characters and the NUL.
    alignas(16) char text[kAlignments][96];
    // Stored beside the tokens because a Call keeps only the pointer to its name.
    char names[kAlignments][32];
};

// Aborts when no case has the name, so a renamed case stops the program instead of silently
// dropping the alignment calls.
const VerifyCase &CaseNamed(const char *name)
{
    for (const VerifyCase &c : kVerifyCases) {
        if (strcmp(c.name, name) == 0) return c;
    }
    abort();
}

// Made once: the host tests call HostCalls() from several threads.
const ShiftedTokens &Shifted(const VerifyCase &valid)
{
    // C++ runs this initializer once, even when threads arrive together; the others wait. Later
    // calls ignore their argument and get the first result.
    static const ShiftedTokens shifted = [&valid] {
        ShiftedTokens s;
        memset(s.text, 'x', sizeof s.text);
        for (int i = 0; i < kAlignments; i++) {
            memcpy(s.text[i] + i, valid.token, strlen(valid.token) + 1);
            snprintf(s.names[i], sizeof s.names[i], "token at alignment %d", i);
        }
        return s;
    }();
    return shifted;
}

void AddAlignmentCalls(std::vector<Call> &calls)
{
    const VerifyCase &valid = CaseNamed("length_47");
    const ShiftedTokens &shifted = Shifted(valid);
    for (int i = 0; i < kAlignments; i++) {
        Call str = NewCall(Function::kVerifyTokenStr, shifted.names[i], 1);
        str.token = shifted.text[i] + i;
        DecodeHex(valid.signature_text, str.signature, QV_SIGNATURE_SIZE);
        calls.push_back(str);
    }
}

void AddDigestCalls(std::vector<Call> &calls)
{
    for (const DigestCase &c : kDigestCases) {
        Call digest = NewCall(Function::kBlake2b32, c.name, 1);
        digest.data = reinterpret_cast<const uint8_t *>(c.data);
        digest.length = c.length;
        DecodeHex(c.digest_hex, digest.expected_output, QV_DIGEST_SIZE);
        calls.push_back(digest);
    }
    struct Refusal { const char *name; const uint8_t *data; int32_t length; bool null_output; };
    // Null data is refused even at length 0, so an empty input needs a non-null pointer. Each
    // entry expects result 0 and an untouched output.
    const Refusal refusals[] = {
        {"digest: null data", nullptr, 0, false},
        {"digest: null data, length 4", nullptr, 4, false},
        {"digest: length -1", kFourBytes, -1, false},
        {"digest: most negative length", kFourBytes, INT32_MIN, false},
        {"digest: null output", kFourBytes, 4, true},
    };
    for (const Refusal &r : refusals) {
        Call digest = NewCall(Function::kBlake2b32, r.name, 0);
        digest.data = r.data;
        digest.length = r.length;
        digest.null_output = r.null_output;
        calls.push_back(digest);
    }
}

}  // namespace

// Pointers to entries may be taken only once the list is complete, since push_back can move them.
std::vector<Call> HostCalls()
{
    std::vector<Call> calls;
    AddKeyCalls(calls);
    AddVerifyCalls(calls);
    AddAlignmentCalls(calls);
    AddDigestCalls(calls);
    return calls;
}

Answer MakeCall(const QuorvelLibrary &library, const Call &call)
{
    Answer answer;
    memset(answer.output, kCanary, sizeof answer.output);
    // With a null output the library never sees answer.output, which keeps its canary and so
    // matches the expected bytes.
    uint8_t *output = call.null_output ? nullptr : answer.output;
    switch (call.function) {
    case Function::kBlake2b32:
        answer.result = library.blake2b_32(call.data, call.length, output);
        break;
    case Function::kGetPublicKey32:
        answer.result = library.get_public_key32(output);
        break;
    case Function::kVerifyTokenHex:
        answer.result = library.verify_token_hex(call.token, call.signature_text);
        break;
    case Function::kVerifyTokenStr:
        answer.result = library.verify_token_str(call.token,
                                                 call.null_signature ? nullptr : call.signature);
        break;
    }
    return answer;
}

Answer ExpectedAnswer(const Call &call)
{
    Answer answer;
    answer.result = call.expected_result;
    memcpy(answer.output, call.expected_output, sizeof answer.output);
    return answer;
}

bool SameAnswer(const Answer &a, const Answer &b)
{
    // All 32 output bytes count, so a refusal that writes to the buffer fails even when its result
    // is right.
    return a.result == b.result && memcmp(a.output, b.output, sizeof a.output) == 0;
}

const char *FunctionName(Function function)
{
    switch (function) {
    case Function::kBlake2b32: return "Qv_Blake2b_32";
    case Function::kGetPublicKey32: return "Qv_GetPublicKey32";
    case Function::kVerifyTokenHex: return "Qv_VerifyTokenHex";
    case Function::kVerifyTokenStr: return "Qv_VerifyTokenStr";
    }
    return "?";
}

// The count goes on past the 16 slots, so it must be 0 before first use and is no index into calls
// by itself. After 20 failures the first 16 are kept and PrintFailures adds "and 4 more".
void RecordFailure(FailureLog *log, const Call &call)
{
    const int capacity = sizeof log->calls / sizeof log->calls[0];
    if (log->count < capacity) log->calls[log->count] = &call;
    log->count++;
}

void PrintFailures(const FailureLog &log, const char *label)
{
    const int capacity = sizeof log.calls / sizeof log.calls[0];
    for (int i = 0; i < log.count && i < capacity; i++) {
        printf("FAIL %s: %s %s\n", label, FunctionName(log.calls[i]->function),
               log.calls[i]->name);
    }
    if (log.count > capacity) printf("FAIL %s: and %d more\n", label, log.count - capacity);
}

// Adds to the log without clearing it, while the return value covers this run alone.
int CountWrongAnswers(const QuorvelLibrary &library, const std::vector<Call> &calls,
                      FailureLog *log)
{
    int wrong = 0;
    for (const Call &call : calls) {
        if (!SameAnswer(MakeCall(library, call), ExpectedAnswer(call))) {
            RecordFailure(log, call);
            wrong++;
        }
    }
    return wrong;
}
