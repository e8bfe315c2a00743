# Build for Windows on ARM64 (native ARM64 processes) with clang-cl and
# lld-link.
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(QUORVEL_CLANG_CL_TARGET aarch64-pc-windows-msvc)
include("${CMAKE_CURRENT_LIST_DIR}/ClangClToolchain.cmake")
# The test programs: ARM64 Windows ones, run under Debian's Wine for ARM64
# and QEMU (cmake/WineArm64.cmake); the guard-page tests, AArch64 Linux
# programs that load the DLL with binding/'s PE loader, under QEMU alone.
set(QUORVEL_HOST_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/toolchain-aarch64-windows.cmake")
set(QUORVEL_PE_LOADER_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/toolchain-aarch64-linux-gnu.cmake")
