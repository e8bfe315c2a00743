# Build for 32-bit Windows with clang-cl and lld-link.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUORVEL_CLANG_CL_TARGET i686-pc-windows-msvc)
# The instruction set is the mingw-w64 build's (InstructionSet.cmake):
# clang-cl would otherwise assume SSE2.
include("${CMAKE_CURRENT_LIST_DIR}/ClangClToolchain.cmake")
# The test programs: mingw-w64's, under Wine through the build's runner
# (cmake/Wine.cmake).
set(QUORVEL_HOST_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/toolchain-i686-w64-mingw32.cmake")
