# Cross build for 64-bit (x64) Windows with Debian's mingw-w64 compilers.
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The instruction set every 64-bit Windows runs on (x86-64 with SSE2),
# tuned for current processors.
set(QUORVEL_MINGW_ARCH_FLAGS "-march=x86-64 -mtune=generic")

include("${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake")
