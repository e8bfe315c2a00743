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

}
