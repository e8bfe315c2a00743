# The tests of a clang-cl build. It makes the DLL alone, so its test
# programs are built by the toolchain of the machine they run on
# (QUORVEL_HOST_TOOLCHAIN, set by the toolchain file) from tests/dll_hosts,
# the same sources as the mingw-w64 and native builds' tests, and run under
# Wine (ARM64: Debian's Wine for ARM64 under QEMU, cmake/WineArm64.cmake):
# the loader, many threads, a small stack, the differential cases; for
# ARM64 also unwind_test (rebased, section protections, faults unwound
# through the DLL's frames).
#
# ARM64's guard-page tests (inputs ending where an inaccessible page
# begins) need mmap and GoogleTest: they stay AArch64 Linux programs that
# load the DLL with binding/'s PE loader, under QEMU.
#
# The installed package is checked as in every build (tests/install).
#
# Each program is an imported executable of this build, under the name it
# has in the other builds, so that tests/hosts/Hosts.cmake registers its
# tests as theirs and a test runs it through this build's runner like any
# other.

include(ExternalProject)
set(_hosts "${CMAKE_BINARY_DIR}/dll_hosts")

# What an ARM64 host loads: programs dll_hosts builds with the settings this
# gives it (QUORVEL_LOADING_HOSTS_ARGS), and the loading test.
set(QUORVEL_LOADING_HOSTS_ARGS "")
if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
    include(loading/Arm64.cmake)
endif()

ExternalProject_Add(dll_hosts
    SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/dll_hosts"
    BINARY_DIR "${_hosts}"
    CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${QUORVEL_HOST_TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release
        "-DQUORVEL_DLL=$<TARGET_FILE:quorvel>"
        "-DQUORVEL_IMPORT_LIBRARY=$<TARGET_LINKER_FILE:quorvel>"
        ${QUORVEL_LOADING_HOSTS_ARGS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS quorvel)

set(_programs loader_test concurrency_test small_stack_test export_driver)
if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
    list(APPEND _programs unwind_test)
endif()
foreach(_program IN LISTS _programs)
    add_executable(${_program} IMPORTED)
    set_target_properties(${_program} PROPERTIES
        IMPORTED_LOCATION "${_hosts}/${_program}.exe"
        CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
endforeach()

include(hosts/Hosts.cmake)
quorvel_add_host_tests()

if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
    quorvel_add_wine_test(NAME unwind COMMAND unwind_test "Z:$<TARGET_FILE:quorvel>")

    if(NOT QUORVEL_QEMU_AARCH64)
        message(FATAL_ERROR "The ARM64 DLL's tests run under qemu-aarch64-static, which is not "
                            "installed (tools/setup/install-deps.sh installs it).")
    endif()
    set(_pe_loader_hosts "${CMAKE_BINARY_DIR}/pe_loader_hosts")
    ExternalProject_Add(pe_loader_hosts
        SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/dll_hosts"
        BINARY_DIR "${_pe_loader_hosts}"
        CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${QUORVEL_PE_LOADER_TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release
        BUILD_COMMAND "${CMAKE_COMMAND}" --build "${_pe_loader_hosts}" --target guard_page_test
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        DEPENDS quorvel)
    # QUORVEL_DLL: the DLL that binding/linked_dll.cpp loads.
    add_test(NAME guard_page
        COMMAND "${QUORVEL_QEMU_AARCH64}" "${_pe_loader_hosts}/guard_page_test"
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(guard_page PROPERTIES
        ENVIRONMENT "QUORVEL_DLL=$<TARGET_FILE:quorvel>" LABELS qemu)
endif()

# __aullrem, which the 32-bit DLL carries for the compiler but never calls
# (the link drops it), checked on its own: a program built here by clang-cl
# with no C runtime, against KERNEL32's import library from mingw-w64.
if(QUORVEL_DLL_MACHINE STREQUAL "x86")
    set(_freestanding "${PROJECT_SOURCE_DIR}/src/win/freestanding.cpp")
    add_executable(aullrem_test "${CMAKE_CURRENT_SOURCE_DIR}/unit/aullrem_test.c" "${_freestanding}")
    set_source_files_properties("${_freestanding}" PROPERTIES
        COMPILE_OPTIONS "${QUORVEL_FREESTANDING_OPTIONS}")
    target_link_options(aullrem_test PRIVATE /entry:Main /nodefaultlib /safeseh:no /manifest:no)
    target_link_libraries(aullrem_test PRIVATE /usr/i686-w64-mingw32/lib/libkernel32.a)
    quorvel_add_wine_test(NAME aullrem COMMAND aullrem_test)
endif()
