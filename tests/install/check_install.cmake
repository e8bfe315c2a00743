# Installs quorvel from a build tree into a scratch prefix, checks the
# layout, builds the host project of this directory against the installed
# package and runs its programs.
#
#   cmake -DBUILD_DIR=<quorvel build tree> -DSCRATCH=<scratch dir>
#         [-DWINDOWS=ON] [-DTOOLCHAIN=<mingw toolchain file>] [-DOTHER_TOOLCHAIN=<file>]
#         [-DMSVC_MACHINE=x86|x64|arm64 -DCLANG=<clang> -DLLD_LINK=<lld-link>
#          [-DRUNNER=<the build's wine-run>] [-DLLVM_DLLTOOL=<llvm-dlltool>]]
#         [-DCXX_FLAGS=<flags>] [-DLINKER_FLAGS=<flags>] [-DTEST_KEY_BUILD=ON]
#         -P check_install.cmake
#
# WINDOWS (implied by TOOLCHAIN): the build tree is a Windows one. With
# TOOLCHAIN the host programs are built by it and run under Wine, through
# the build's runner (RUNNER); without (ARM64, which no toolchain here builds
# programs for) only the layout and the refusal are checked. The flags are
# the host's CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS. With
# OTHER_TOOLCHAIN (of another bitness or machine) the host project must be
# refused, saying why. With MSVC_MACHINE a host built like Microsoft's
# tools build one is built, and with RUNNER run (msvc_host.cmake).

include("${CMAKE_CURRENT_LIST_DIR}/../RunOrFail.cmake")

set(prefix "${SCRATCH}/prefix")
file(REMOVE_RECURSE "${SCRATCH}")

# A build with a published test key built in: a plain install must refuse
# and write nothing; the explicit option lets this one through.
if(TEST_KEY_BUILD)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                    RESULT_VARIABLE status ERROR_VARIABLE error OUTPUT_QUIET)
    string(REGEX REPLACE "[ \n]+" " " error "${error}")
    if(status EQUAL 0 OR NOT error MATCHES "test key built in.*Refusing to install"
       OR EXISTS "${prefix}")
        message(FATAL_ERROR "A test-key build installed without being allowed: ${error}")
    endif()
    run("${CMAKE_COMMAND}" -DQUORVEL_ALLOW_TEST_KEY_INSTALL=ON
        "-DCMAKE_INSTALL_PREFIX=${prefix}" -P "${BUILD_DIR}/cmake_install.cmake")
else()
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endif()

set(expected include/quorvel.h
    lib/cmake/quorvel/quorvelConfig.cmake lib/cmake/quorvel/quorvelConfigVersion.cmake)
if(TOOLCHAIN OR WINDOWS)
    list(APPEND expected bin/quorvel.dll lib/libquorvel.dll.a lib/quorvel.lib)
    # A cross build looks for packages only under the toolchain's root
    # path, so the package is given by its directory.
    set(host_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
                  "-Dquorvel_DIR=${prefix}/lib/cmake/quorvel"
                  "-DCMAKE_CROSSCOMPILING_EMULATOR=${RUNNER}")
else()
    list(APPEND expected lib/libquorvel.so lib/libquorvel.so.1 lib/libquorvel.so.1.0.0
                         lib/pkgconfig/quorvel.pc)
    set(host_args "")
endif()
foreach(file IN LISTS expected)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "The install has no ${file}")
    endif()
endforeach()

if(TOOLCHAIN OR NOT WINDOWS)
    run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${SCRATCH}/host" -G Ninja
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${prefix}"
        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" ${host_args})
    run("${CMAKE_COMMAND}" --build "${SCRATCH}/host")
    run("${CMAKE_CTEST_COMMAND}" --test-dir "${SCRATCH}/host" --output-on-failure)
endif()

if(OTHER_TOOLCHAIN)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${SCRATCH}/other-host"
                -G Ninja "-DCMAKE_TOOLCHAIN_FILE=${OTHER_TOOLCHAIN}"
                "-Dquorvel_DIR=${prefix}/lib/cmake/quorvel"
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX REPLACE "[ \n]+" " " output "${output}")
    if(status EQUAL 0 OR NOT output MATCHES
       "is for ([36][24]-bit|x86|x64|arm64) programs, but this project builds [^ ]+ ones, which cannot load it")
        message(FATAL_ERROR "A host of another bitness or machine was not refused as it should be:\n${output}")
    endif()
endif()

if(MSVC_MACHINE)
    include("${CMAKE_CURRENT_LIST_DIR}/msvc_host.cmake")
endif()
