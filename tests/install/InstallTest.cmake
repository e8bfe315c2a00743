# The test install_host, for every build with tests: `cmake --install` into
# a scratch prefix, then the host project of this folder built against it
# and run (check_install.cmake). A host built by this build's compiler takes
# its flags, so that a sanitizer build's library is loaded by a host with the
# same runtime. Included by tests/CMakeLists.txt, since this
# folder's CMakeLists.txt is that host project.
#
#   native       the host, with the pkg-config file too;
#   mingw-w64,   the host built by mingw-w64 (the clang-cl builds: by the
#   clang-cl     toolchain their test programs use) and run under Wine; a
#   x86, x64     host built with clang in its MSVC mode and lld-link, no C
#                runtime, on the installed quorvel.lib; a host of the other
#                bitness refused;
#   ARM64        the layout, the MSVC-style host built (not run), and an x64
#                host refused.

set(_args "")
if(WIN32)
    find_program(QUORVEL_CLANG NAMES clang clang-14 REQUIRED)
    list(APPEND _args -DWINDOWS=ON "-DMSVC_MACHINE=${QUORVEL_DLL_MACHINE}"
        "-DCLANG=${QUORVEL_CLANG}" "-DLLD_LINK=${QUORVEL_LLD_LINK}")
    if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
        find_program(QUORVEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
        list(APPEND _args "-DLLVM_DLLTOOL=${QUORVEL_LLVM_DLLTOOL}"
            "-DOTHER_TOOLCHAIN=${PROJECT_SOURCE_DIR}/cmake/toolchain-x86_64-w64-mingw32.cmake")
    else()
        if(QUORVEL_DLL_MACHINE STREQUAL "x64")
            set(_other_toolchain toolchain-i686-w64-mingw32.cmake)
        else()
            set(_other_toolchain toolchain-x86_64-w64-mingw32.cmake)
        endif()
        if(MSVC)
            set(_toolchain "${QUORVEL_HOST_TOOLCHAIN}")
        else()
            set(_toolchain "${CMAKE_TOOLCHAIN_FILE}")
        endif()
        list(APPEND _args "-DTOOLCHAIN=${_toolchain}"
            "-DOTHER_TOOLCHAIN=${PROJECT_SOURCE_DIR}/cmake/${_other_toolchain}"
            "-DRUNNER=${QUORVEL_RUNNER}")
    endif()
endif()
if(NOT MSVC)
    list(APPEND _args "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
endif()
set(_command "${CMAKE_COMMAND}"
    "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
    "-DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/install-host"
    "-DTEST_KEY_BUILD=${QUORVEL_TEST_KEY_BUILD}"
    ${_args}
    -P "${CMAKE_CURRENT_LIST_DIR}/check_install.cmake")
if(QUORVEL_WINE)
    quorvel_add_wine_test(NAME install_host COMMAND ${_command})
else()
    add_test(NAME install_host COMMAND ${_command})
endif()
set_property(TEST install_host APPEND PROPERTY LABELS configure)
