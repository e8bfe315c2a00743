// What the ARM64 test programs would take from a C++ runtime and from
// mingw-w64's runtime library, neither of which Debian has for ARM64
// Windows: allocation, the libstdc++ functions that report a misuse (the
// programs are built without exceptions: they end the program), the one
// std::string instantiation libstdc++ keeps in its library, the functions
// mingw-w64's <stdio.h> expects, and the stack probe.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>

namespace {

[[noreturn]] void Fail(const char *what)
{
    fprintf(stderr, "runtime: %s\n", what);
    abort();
}

}  // namespace

void *operator new(size_t n)
{
    void *p = malloc(n != 0 ? n : 1);
    if (p == nullptr) Fail("out of memory");
    return p;
}

void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace std {
void __throw_bad_alloc() { Fail("bad_alloc"); }
void __throw_bad_array_new_length() { Fail("bad_array_new_length"); }
void __throw_length_error(const char *what) { Fail(what); }
void __throw_logic_error(const char *what) { Fail(what); }
void __throw_out_of_range(const char *what) { Fail(what); }
void __throw_out_of_range_fmt(const char *what, ...) { Fail(what); }
}  // namespace std

template class std::__cxx11::basic_string<char>;

extern "C" {

// stdin, stdout and stderr, as the Universal CRT names them.
FILE *__cdecl AcrtIobFunc(unsigned index) { return &__iob_func()[index]; }
FILE *(__cdecl *__imp___acrt_iob_func)(unsigned) = AcrtIobFunc;

// The bodies of printf, fprintf and snprintf (libstdc++'s headers choose
// mingw-w64's C99 ones, __mingw_*). Wine's msvcrt.dll for ARM64 is built as
// Linux code, whose va_list is not Windows's: its v*printf functions
// misread one passed from here. Its printf family takes the arguments
// themselves, and on ARM64 Windows every variadic argument up to 8 bytes
// fills one 8-byte slot of the va_list: handing on eight slots covers every
// format these programs use (integers and pointers, at most eight).
#define QUORVEL_EIGHT_SLOTS(s) s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]

int __cdecl __mingw_vsnprintf(char *buffer, size_t size, const char *format, va_list arguments)
{
    const uint64_t *slot = reinterpret_cast<const uint64_t *>(arguments);
    int n = _snprintf(buffer, size, format, QUORVEL_EIGHT_SLOTS(slot));
    if (size != 0 && (n < 0 || static_cast<size_t>(n) >= size)) buffer[size - 1] = '\0';
    return n;
}

int __cdecl __ms_vsnprintf(char *buffer, size_t size, const char *format, va_list arguments)
{
    return __mingw_vsnprintf(buffer, size, format, arguments);
}

int __cdecl __mingw_vfprintf(FILE *stream, const char *format, va_list arguments)
{
    const uint64_t *slot = reinterpret_cast<const uint64_t *>(arguments);
    return fprintf(stream, format, QUORVEL_EIGHT_SLOTS(slot));
}

// A stack probe: a function whose frame is larger than a page touches each
// page of it in turn, so that the guard page below the stack is met and
// the stack grows (or a thread with a small stack faults). x15 holds the
// frame's size in units of 16 bytes; only x16 and x17 may change.
asm(".globl __chkstk\n"
    "__chkstk:\n"
    "    lsl x16, x15, #4\n"
    "    mov x17, sp\n"
    "1:  sub x17, x17, #4096\n"
    "    subs x16, x16, #4096\n"
    "    ldr xzr, [x17]\n"
    "    b.gt 1b\n"
    "    ret\n");

}
