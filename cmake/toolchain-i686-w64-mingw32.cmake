# Cross build for 32-bit Windows with Debian's mingw-w64 compilers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)

# The instruction set every build for 32-bit Windows assumes: i586, the
# Pentium's, the oldest class of processor Windows XP and later run on
# (Windows 8 and later need SSE2, older ones do not), tuned for current
# processors. Set here rather than left to how the compiler package was
# configured. Measured under Wine, i586 costs nothing against i686 (GCC used
# CMOV a dozen times in the whole DLL) and SSE2 bought little for
# Monocypher's integer code; -O3 (the Release default) beat -O2, and
# link-time optimisation gained nothing. See docs/benchmarks/README.md.
set(CMAKE_C_FLAGS_INIT "-march=i586 -mtune=generic")
set(CMAKE_CXX_FLAGS_INIT "-march=i586 -mtune=generic")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing is linked unless a target asks for it.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

# Test programs run under 32-bit Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
