# Cross build for 32-bit Windows with Debian's mingw-w64 compilers.
set(CMAKE_SYSTEM_PROCESSOR i686)

# The instruction set every build for 32-bit Windows assumes: i586, the
# Pentium's, the oldest class of processor Windows XP and later run on
# (Windows 8 and later need SSE2, older ones do not), tuned for current
# processors. Measured under Wine, i586 costs nothing against i686 (GCC used
# CMOV a dozen times in the whole DLL) and SSE2 bought little for
# Monocypher's integer code; -O3 (the Release default) beat -O2, and
# link-time optimisation gained nothing. See docs/benchmarks/README.md.
set(QUORVEL_MINGW_ARCH_FLAGS "-march=i586 -mtune=generic")

include("${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake")
