# What the three clang-cl builds share: clang in its Microsoft mode
# (clang-cl), lld-link, llvm-rc and llvm-lib, from Visual Studio's "C++
# Clang tools" on Windows or from Debian's clang-tools, lld and llvm
# packages. The toolchain file of each sets CMAKE_SYSTEM_PROCESSOR (as
# Windows names the machine: x86, AMD64, ARM64) and QUORVEL_CLANG_CL_TARGET
# (the compiler's target triple), then includes this.
#
# These builds make the DLL and its import libraries with no C runtime and
# no Windows SDK; the programs that test it are built by the toolchain of
# the machine they run on (tests/dll_hosts).
set(CMAKE_SYSTEM_NAME Windows)

# Debian names the programs with LLVM's major version.
find_program(QUORVEL_CLANG_CL NAMES clang-cl clang-cl-14 REQUIRED)
find_program(QUORVEL_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(QUORVEL_LLVM_RC NAMES llvm-rc llvm-rc-14 rc REQUIRED)
find_program(QUORVEL_LLVM_LIB NAMES llvm-lib llvm-lib-14 lib REQUIRED)

set(CMAKE_C_COMPILER "${QUORVEL_CLANG_CL}")
set(CMAKE_CXX_COMPILER "${QUORVEL_CLANG_CL}")
set(CMAKE_C_COMPILER_TARGET ${QUORVEL_CLANG_CL_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${QUORVEL_CLANG_CL_TARGET})
set(CMAKE_LINKER "${QUORVEL_LLD_LINK}")
set(CMAKE_RC_COMPILER "${QUORVEL_LLVM_RC}")
set(CMAKE_AR "${QUORVEL_LLVM_LIB}")

# The machine's instruction set (InstructionSet.cmake), as GCC-style flags
# passed through clang-cl.
include("${CMAKE_CURRENT_LIST_DIR}/InstructionSet.cmake")
set(_arch_flags ${QUORVEL_ARCH_FLAGS_${CMAKE_SYSTEM_PROCESSOR}})
list(TRANSFORM _arch_flags PREPEND /clang:)
string(JOIN " " _arch_flags ${_arch_flags})
set(CMAKE_C_FLAGS_INIT "${_arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_arch_flags}")

# No C runtime: CMake's check that the compiler works links a static
# library rather than a program, and no runtime library is chosen.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
