# Build for 64-bit (x64) Windows with clang-cl and lld-link.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUORVEL_CLANG_CL_TARGET x86_64-pc-windows-msvc)
include("${CMAKE_CURRENT_LIST_DIR}/ClangClToolchain.cmake")
# The test programs: mingw-w64's, under Wine through the build's runner
# (cmake/Wine.cmake).
set(QUORVEL_HOST_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/toolchain-x86_64-w64-mingw32.cmake")
