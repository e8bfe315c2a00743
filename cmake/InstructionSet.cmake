# The instruction set each Windows build assumes, set here rather than left
# to how a compiler package was configured: the one home of these flags, which
# the toolchain files (mingw-w64 and clang-cl alike) and make bench's
# candidate builds read. QUORVEL_ARCH_FLAGS_<CMAKE_SYSTEM_PROCESSOR as the
# mingw-w64 and clang-cl toolchain files name it>.
#
# 32-bit: i586, the Pentium's, the oldest class of processor Windows XP and
# later run on (Windows 8 and later need SSE2, older ones do not), tuned for
# current processors; docs/benchmarks/README.md gives the figures behind the
# choice.
set(QUORVEL_ARCH_FLAGS_i686 -march=i586 -mtune=generic)
set(QUORVEL_ARCH_FLAGS_x86 ${QUORVEL_ARCH_FLAGS_i686})
# x64: the instruction set every 64-bit Windows runs on (x86-64 with SSE2),
# tuned for current processors.
set(QUORVEL_ARCH_FLAGS_x86_64 -march=x86-64 -mtune=generic)
set(QUORVEL_ARCH_FLAGS_AMD64 ${QUORVEL_ARCH_FLAGS_x86_64})
# ARM64: ARMv8.0-A, which every ARM64 Windows device runs.
set(QUORVEL_ARCH_FLAGS_ARM64 -march=armv8-a)
