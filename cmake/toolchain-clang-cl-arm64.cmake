# Build for Windows on ARM64 (native ARM64 processes) with clang-cl and
# lld-link.
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(QUORVEL_CLANG_CL_TARGET aarch64-pc-windows-msvc)
include("${CMAKE_CURRENT_LIST_DIR}/ClangClToolchain.cmake")
# The test programs: AArch64 Linux ones that load the DLL themselves
# (tests/pe_loader), under QEMU's user-mode emulator, where there is one.
set(QUORVEL_HOST_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/toolchain-aarch64-linux-gnu.cmake")
find_program(QUORVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QUORVEL_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVEL_QEMU_AARCH64}")
endif()
