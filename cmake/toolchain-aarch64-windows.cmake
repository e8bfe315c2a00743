# ARM64 Windows programs (the ARM64 DLL's test programs, run under Wine for
# ARM64) with Debian's clang and lld. Debian has no C or C++ runtime for
# ARM64 Windows, so a program is built from the headers alone: mingw-w64's
# for Windows and the C library, libstdc++'s (those of the x86-64 mingw-w64
# compiler, which hold no machine code) for the C++ templates, and links
# the C library of msvcrt.dll through import libraries that llvm-dlltool
# makes from binding/arm64-windows' lists of functions. What else a program
# needs (its entry point, operator new) is binding/arm64-windows/runtime.cpp.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
find_program(QUORVEL_CLANG NAMES clang clang-14 REQUIRED)
find_program(QUORVEL_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(QUORVEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(CMAKE_C_COMPILER "${QUORVEL_CLANG}")
set(CMAKE_CXX_COMPILER "${QUORVEL_CLANGXX}")
set(CMAKE_C_COMPILER_TARGET aarch64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET aarch64-w64-mingw32)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

execute_process(COMMAND "${QUORVEL_CLANG}" -print-resource-dir
                OUTPUT_VARIABLE _resource OUTPUT_STRIP_TRAILING_WHITESPACE)
file(GLOB _libstdcxx LIST_DIRECTORIES true "/usr/lib/gcc/x86_64-w64-mingw32/*-win32/include/c++")
list(GET _libstdcxx 0 _libstdcxx)
# msvcrt.dll's C library (__MSVCRT_VERSION__), whose printf is Microsoft's
# (__USE_MINGW_ANSI_STDIO=0). No exceptions, no RTTI, and statics made
# without the guard functions of a C++ runtime.
# (libstdc++'s headers come first: they include the C library's after their own.)
set(_c_headers "-isystem ${_resource}/include -isystem /usr/share/mingw-w64/include -D__MSVCRT_VERSION__=0x700 -D__USE_MINGW_ANSI_STDIO=0")
set(CMAKE_C_FLAGS_INIT "-nostdinc ${_c_headers}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${_libstdcxx} -isystem ${_libstdcxx}/x86_64-w64-mingw32 ${_c_headers} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -Wl,--entry=mainCRTStartup")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(QUORVEL_ARM64_WINDOWS_HOSTS ON)
