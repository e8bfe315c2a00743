# Build for 32-bit Windows with clang-cl and lld-link.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUORVEL_CLANG_CL_TARGET i686-pc-windows-msvc)
# The instruction set of the mingw-w64 build (toolchain-i686-w64-mingw32.cmake):
# clang-cl would otherwise assume SSE2.
set(QUORVEL_CLANG_CL_ARCH_FLAGS "/clang:-march=i586 /clang:-mtune=generic")
include("${CMAKE_CURRENT_LIST_DIR}/ClangClToolchain.cmake")
# The test programs: mingw-w64's, under Wine through the build's runner
# (cmake/Wine.cmake).
set(QUORVEL_HOST_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/toolchain-i686-w64-mingw32.cmake")
