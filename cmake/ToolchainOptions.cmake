# How each toolchain is asked for the same library: GNU-style compilers
# (GCC natively and for mingw-w64, clang for the fuzzers) or Microsoft-style
# ones (clang-cl with lld-link). Everything that differs between the two is
# here; what differs between Windows machines is in src/win/CMakeLists.txt.
#
#   QUORVEL_WARNINGS              warnings for the library's own sources
#   QUORVEL_UNWIND_TABLES         unwind data where the ABI needs it
#   QUORVEL_LIBRARY_OPTIONS       each function and datum in a section of its
#                                 own, so that the link keeps only what the
#                                 four functions reach (Monocypher included)
#   QUORVEL_LIBRARY_CXX_OPTIONS   no exceptions and no RTTI: nothing may cross
#                                 the boundary but a result, and the DLL links
#                                 no C++ runtime
#   QUORVEL_KEEP_ONLY_USED        the link option that drops the rest
#   QUORVEL_FREESTANDING_OPTIONS  for src/win/freestanding.cpp: the C library
#                                 functions it defines must not be turned back
#                                 into calls to themselves
#   QUORVEL_DLL_LINK_OPTIONS      the DLL's link: entry point DllMain, no C
#                                 runtime, relocatable (ASLR), DEP-compatible,
#                                 no time stamp, no symbols; 32-bit images say
#                                 they have no SEH handlers, 64-bit ones take a
#                                 64-bit ASLR base
#   QUORVEL_DLL_LIBRARIES         what the DLL links besides its own objects
#
# x64 and ARM64 Windows walk a stack through the DLL by its unwind data
# (.pdata/.xdata), so every function there has it; elsewhere nothing is
# thrown across the library.

if(MSVC)
    # clang-cl, for every object of the build (it makes the DLL alone):
    # /GS-: no security cookie (it needs the C runtime's start-up); /Zl: no
    # default C runtime named in the objects; /Brepro: no time stamps. Stack
    # probes (__chkstk) are left to the compiler: no function of the DLL has
    # a frame large enough to need one, and the link fails if that changes,
    # since nothing provides it.
    add_compile_options(/GS- /Zl /Brepro)
    set(QUORVEL_WARNINGS /W4 -Wshadow)
    # clang-cl writes unwind data by default on 64-bit, but not for code
    # compiled freestanding (src/win/freestanding.cpp): asked for here.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(QUORVEL_UNWIND_TABLES /clang:-fasynchronous-unwind-tables)
    else()
        set(QUORVEL_UNWIND_TABLES "")
    endif()
    set(QUORVEL_LIBRARY_OPTIONS ${QUORVEL_UNWIND_TABLES} /Gy /Gw)
    set(QUORVEL_LIBRARY_CXX_OPTIONS /GR- /EHs-c- -D_HAS_EXCEPTIONS=0)
    set(QUORVEL_KEEP_ONLY_USED /opt:ref /opt:icf)
    set(QUORVEL_FREESTANDING_OPTIONS /clang:-ffreestanding /Oi-)
    set(QUORVEL_DLL_LINK_OPTIONS /entry:DllMain /nodefaultlib /dynamicbase /nxcompat
        /timestamp:0 /manifest:no)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        list(APPEND QUORVEL_DLL_LINK_OPTIONS /safeseh:no /noseh)
    else()
        list(APPEND QUORVEL_DLL_LINK_OPTIONS /highentropyva)
    endif()
    set(QUORVEL_DLL_LIBRARIES "")
else()
    set(QUORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
    if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(QUORVEL_UNWIND_TABLES -fasynchronous-unwind-tables)
    else()
        set(QUORVEL_UNWIND_TABLES -fno-asynchronous-unwind-tables)
    endif()
    set(QUORVEL_LIBRARY_OPTIONS
        ${QUORVEL_UNWIND_TABLES} -ffunction-sections -fdata-sections)
    set(QUORVEL_LIBRARY_CXX_OPTIONS -fno-exceptions -fno-rtti)
    set(QUORVEL_KEEP_ONLY_USED -Wl,--gc-sections)
    set(QUORVEL_FREESTANDING_OPTIONS
        -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns)
    # -nostdlib keeps out the mingw start-up code, msvcrt and libstdc++, so
    # DllMain is the entry point itself; libgcc is linked statically for the
    # few helpers the code may need (64-bit division on 32-bit, stack
    # probes).
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        # GNU ld names the entry point by its decorated symbol.
        set(QUORVEL_DLL_LINK_OPTIONS -nostdlib -Wl,-e,_DllMain@12
            -Wl,--enable-stdcall-fixup -Wl,--no-seh)
    else()
        set(QUORVEL_DLL_LINK_OPTIONS -nostdlib -Wl,-e,DllMain -Wl,--high-entropy-va)
    endif()
    list(APPEND QUORVEL_DLL_LINK_OPTIONS -Wl,--dynamicbase -Wl,--nxcompat
        -Wl,--no-insert-timestamp -Wl,--strip-all -static-libgcc)
    set(QUORVEL_DLL_LIBRARIES gcc)
endif()
