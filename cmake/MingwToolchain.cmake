# What the two mingw-w64 cross builds share, with Debian's compilers. The
# toolchain file of each sets CMAKE_SYSTEM_PROCESSOR (i686 or x86_64, the
# first word of the compilers' names), then includes this.
set(CMAKE_SYSTEM_NAME Windows)
set(_mingw "${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32")

set(CMAKE_C_COMPILER   ${_mingw}-gcc)
set(CMAKE_CXX_COMPILER ${_mingw}-g++)
set(CMAKE_RC_COMPILER  ${_mingw}-windres)

# The machine's instruction set (InstructionSet.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/InstructionSet.cmake")
string(JOIN " " _arch_flags ${QUORVEL_ARCH_FLAGS_${CMAKE_SYSTEM_PROCESSOR}})
set(CMAKE_C_FLAGS_INIT "${_arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_arch_flags}")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing is linked unless a target asks for it.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

# Test programs run under Wine through the build's runner (cmake/Wine.cmake).
