/*
 * __aullrem of src/win/freestanding.cpp, which the 32-bit DLL built by
 * clang-cl carries for the compiler but never calls (the link drops it with
 * the one function that refers to it): the remainder of every 64-bit
 * unsigned % in this program, compiled in Microsoft's 32-bit ABI, checked
 * against one computed bit by bit here, on random operands of every size
 * and on the edges. No C runtime: the exit status is the number of wrong
 * remainders.
 */
typedef unsigned long long u64;

__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);

static u64 state = 0x9E3779B97F4A7C15ull;

/* xorshift64: operands, not secrets. */
static u64 Next(void)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

/* n mod d from n - (n / d) * d, the quotient found by restoring division
 * one bit at a time: no 64-bit % or / (which would call __aullrem or
 * __aulldiv). */
static u64 SlowRemainder(u64 n, u64 d)
{
    u64 q = 0, r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= d) {
            r -= d;
            q |= 1ull << bit;
        }
    }
    return n - q * d;
}

static unsigned wrong;

static void Check(u64 n, u64 d)
{
    /* volatile: the compiler must not work the remainder out itself. */
    volatile u64 vn = n, vd = d;
    if (vn % vd != SlowRemainder(n, d)) wrong++;
}

void __cdecl Main(void)
{
    static const u64 edges[][2] = {
        {0, 1}, {1, 1}, {~0ull, ~0ull}, {~0ull, 1}, {~0ull, 3}, {~0ull, 1ull << 63},
        {(1ull << 63) + 5, (1ull << 63) + 1}, {5, ~0ull}, {1ull << 32, (1ull << 32) - 1},
        {0xFFFFFFFFull, 0x100000000ull},
    };
    for (unsigned i = 0; i < sizeof edges / sizeof edges[0]; i++) Check(edges[i][0], edges[i][1]);
    for (int i = 0; i < 100000; i++) {
        const u64 n = Next(), d = Next() >> (Next() & 63);
        Check(n, d != 0 ? d : 1);
    }
    ExitProcess(wrong);
}
