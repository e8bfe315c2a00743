// Measures how much stack each of the four functions uses: paints a stretch
// of the stack below the measuring frame with a pattern, makes one call,
// and finds the lowest byte the call changed. Every call of the host list
// is measured; the deepest of each function is printed.
//
// A measurement, not a test: `make stack-usage` runs it natively, under
// Wine, and for the ARM64 DLL under Wine for ARM64 and QEMU
// (tools/dev/write_stack_usage.py) and writes the figures to
// docs/stack-usage.md. The test that holds the
// functions to a small stack is small_stack_test.cpp.
#include <stdint.h>
#include <stdio.h>

#include "calls.h"

namespace {

const size_t kPaintedBytes = 64 * 1024;
const unsigned char kPaint = 0x5C;

// Fills kPaintedBytes just below the caller's frame with kPaint; returns
// the lowest painted address.
__attribute__((noinline)) uintptr_t PaintStack()
{
    volatile unsigned char area[kPaintedBytes];
    for (size_t i = 0; i < kPaintedBytes; i++) area[i] = kPaint;
    return reinterpret_cast<uintptr_t>(&area[0]);
}

inline uintptr_t StackPointer()
{
    uintptr_t sp;
#if defined(__x86_64__)
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__i386__)
    __asm__ volatile("mov %%esp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__ volatile("mov %0, sp" : "=r"(sp));
#else
#error "StackPointer: x86 and AArch64 only"
#endif
    return sp;
}

// Bytes below this frame's stack pointer that one call reached, or 0 if it
// went past the painted stretch. The call is made here, not through
// MakeCall, so that no frame of the test's own stands between.
__attribute__((noinline)) size_t StackUsedBy(const Call &call)
{
    uint8_t output[32];
    uint8_t *out = call.null_output ? nullptr : output;
    const uint8_t *signature = call.null_signature ? nullptr : call.signature;

    uintptr_t lowest = PaintStack();
    uintptr_t sp = StackPointer();
    switch (call.function) {
    case Function::kBlake2b32: Qv_Blake2b_32(call.data, call.length, out); break;
    case Function::kGetPublicKey32: Qv_GetPublicKey32(out); break;
    case Function::kVerifyTokenHex: Qv_VerifyTokenHex(call.token, call.signature_text); break;
    case Function::kVerifyTokenStr: Qv_VerifyTokenStr(call.token, signature); break;
    }
    const volatile unsigned char *p = reinterpret_cast<const volatile unsigned char *>(lowest);
    if (*p != kPaint) return 0;
    while (*p == kPaint) p++;
    return sp - reinterpret_cast<uintptr_t>(p);
}

}  // namespace

int main()
{
    const Function functions[] = {Function::kBlake2b32, Function::kGetPublicKey32,
                                  Function::kVerifyTokenHex, Function::kVerifyTokenStr};
    std::vector<Call> calls = HostCalls();
    // Once through the list first: the dynamic linker binds each function
    // at its first call, on the caller's stack, and that is not the
    // function's own use.
    for (const Call &call : calls) MakeCall(LinkedLibrary(), call);
#if defined(__x86_64__)
    printf("Stack use on x86-64 (bytes below the caller's stack pointer):\n");
#elif defined(__aarch64__)
    printf("Stack use on AArch64 (bytes below the caller's stack pointer):\n");
#else
    printf("Stack use on i686 (bytes below the caller's stack pointer):\n");
#endif
    int status = 0;
    for (Function function : functions) {
        size_t deepest = 0;
        const char *deepest_call = "";
        for (const Call &call : calls) {
            if (call.function != function) continue;
            size_t used = StackUsedBy(call);
            if (used == 0) {
                printf("  %s %s: deeper than %lu bytes\n", FunctionName(function), call.name,
                       static_cast<unsigned long>(kPaintedBytes));
                status = 1;
            }
            if (used > deepest) {
                deepest = used;
                deepest_call = call.name;
            }
        }
        printf("  %-18s %5lu  (deepest: %s)\n", FunctionName(function),
               static_cast<unsigned long>(deepest), deepest_call);
    }
    return status;
}
