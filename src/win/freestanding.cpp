// The few C library functions the compiler may call on its own. The DLL
// links no C runtime (so it imports nothing beyond KERNEL32), yet GCC turns
// struct copies and some loops into memcpy, memset and friends.
#include <stddef.h>
#include <stdint.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (n--) *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d < s) {
        while (n--) *d++ = *s++;
    } else {
        while (n--) d[n] = s[n];
    }
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    while (n--) *d++ = static_cast<unsigned char>(c);
    return dst;
}

#if defined(__x86_64__)
// The token's length, found 16 bytes at a time. On x64 SHA-512 is fast
// enough that a scan byte by byte would add several percent to the check of
// a long token. Each load is of an aligned 16-byte block, which never
// crosses a page: it reads nothing from a page the NUL is not on or before,
// so it can fault no more than a byte-wise scan. Bytes before the string in
// the first block are shifted out of the mask.
size_t strlen(const char *s)
{
    const __m128i zero = _mm_setzero_si128();
    const unsigned skip = reinterpret_cast<uintptr_t>(s) & 15;
    const __m128i *block = reinterpret_cast<const __m128i *>(s - skip);
    unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(*block, zero))) >> skip;
    if (nuls != 0) return static_cast<size_t>(__builtin_ctz(nuls));
    for (;;) {
        block++;
        nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(*block, zero)));
        if (nuls != 0) {
            return static_cast<size_t>(reinterpret_cast<const char *>(block) - s) +
                   static_cast<size_t>(__builtin_ctz(nuls));
        }
    }
}
#else
size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}
#endif

#if defined(_MSC_VER) && defined(_M_IX86)
// 32-bit x86 in Microsoft's ABI: the compiler calls __aullrem for the
// remainder of two 64-bit unsigned integers. Monocypher's Argon2 refers to
// it; the link drops that function, which the DLL never calls, but only
// after every name has been found. The remainder by shifts and
// subtractions: a 64-bit % here would call this function again.
unsigned long long __cdecl quorvel_remainder64(unsigned long long n, unsigned long long d)
{
    if (d == 0) __builtin_trap();  // as the division instruction faults
    // Restoring division: r is the remainder of n's top bits so far. It
    // never exceeds those bits, so shifting it left loses nothing.
    unsigned long long r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= d) r -= d;
    }
    return r;
}

// Microsoft's convention for it: both operands on the stack (dividend
// first), the callee pops their 16 bytes, the result in EDX:EAX. Each push
// takes the next operand down, 16 bytes above the stack pointer.
__declspec(naked) void _aullrem()
{
    __asm__("pushl 16(%esp)\n\t"
            "pushl 16(%esp)\n\t"
            "pushl 16(%esp)\n\t"
            "pushl 16(%esp)\n\t"
            "calll _quorvel_remainder64\n\t"
            "addl $16, %esp\n\t"
            "retl $16");
}
#endif

}
