# The tests of a clang-cl build. It makes the DLL alone, so its test
# programs are built by the toolchain of the machine they run on
# (QUORVEL_HOST_TOOLCHAIN, set by the toolchain file) from tests/dll_hosts,
# the same sources as the mingw-w64 and native builds' tests:
#
#   x86, x64   mingw-w64 programs under Wine: the loader, many threads, a
#              small stack, the differential cases;
#   ARM64      AArch64 Linux programs under QEMU that load the DLL with
#              tests/pe_loader: the host list of calls, many threads, the
#              guard-page checks, the differential cases.
#
# The installed package is checked as in every build (tests/install).
#
# Each program is an imported executable of this build, so that a test runs
# it through this build's emulator (Wine or QEMU) like any other.

if(QUORVEL_DLL_MACHINE STREQUAL "arm64" AND NOT QUORVEL_QEMU_AARCH64)
    message(FATAL_ERROR "The ARM64 DLL's tests run under qemu-aarch64-static, which is not "
                        "installed (tools/build/install-deps.sh installs it).")
endif()

include(ExternalProject)
set(_hosts "${CMAKE_BINARY_DIR}/dll_hosts")
set(_hosts_args "-DCMAKE_TOOLCHAIN_FILE=${QUORVEL_HOST_TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release)
if(NOT QUORVEL_DLL_MACHINE STREQUAL "arm64")
    # (The ARM64 programs are given the DLL when they run: QUORVEL_DLL.)
    list(APPEND _hosts_args "-DQUORVEL_DLL=$<TARGET_FILE:quorvel>"
        "-DQUORVEL_IMPORT_LIBRARY=$<TARGET_LINKER_FILE:quorvel>")
endif()
ExternalProject_Add(dll_hosts
    SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/dll_hosts"
    BINARY_DIR "${_hosts}"
    CMAKE_ARGS ${_hosts_args}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS quorvel)

set(_programs concurrency_test small_stack_test export_driver)
if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
    list(APPEND _programs pe_loader_test guard_page_test)
    set(_suffix "")
else()
    list(APPEND _programs loader_test)
    set(_suffix .exe)
endif()
if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
    set(_emulator "${QUORVEL_QEMU_AARCH64}")
else()
    set(_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
foreach(_program IN LISTS _programs)
    add_executable(${_program} IMPORTED)
    set_target_properties(${_program} PROPERTIES
        IMPORTED_LOCATION "${_hosts}/${_program}${_suffix}"
        CROSSCOMPILING_EMULATOR "${_emulator}")
endforeach()

set(_top WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
if(QUORVEL_DLL_MACHINE STREQUAL "arm64")
    # QUORVEL_DLL: the DLL that tests/pe_loader/linked_dll.cpp loads.
    set(_dll_env "QUORVEL_DLL=$<TARGET_FILE:quorvel>")
    add_test(NAME pe_loader COMMAND pe_loader_test "$<TARGET_FILE:quorvel>" ${_top})
    add_test(NAME concurrency COMMAND concurrency_test ${_top})
    add_test(NAME guard_page COMMAND guard_page_test ${_top})
    quorvel_add_python_test(NAME differential_dll MODULE tests.differential.run_differential
        PYTHON "${QUORVEL_TEST_PYTHON}"
        ARGS --runner "${QUORVEL_QEMU_AARCH64}" --export-driver "${_hosts}/export_driver"
        LABELS qemu)
    set_tests_properties(pe_loader concurrency guard_page differential_dll
        PROPERTIES ENVIRONMENT "${_dll_env}")
    set_property(TEST pe_loader concurrency guard_page APPEND PROPERTY LABELS qemu)
    # AArch64 Linux's smallest thread stack is 128 KiB: the 16 KiB stack
    # of small_stack_test cannot be had there.
else()
    quorvel_add_wine_test(NAME loader COMMAND loader_test "Z:$<TARGET_FILE:quorvel>")
    quorvel_add_wine_test(NAME concurrency COMMAND concurrency_test)
    quorvel_add_wine_test(NAME small_stack COMMAND small_stack_test)
    set_tests_properties(small_stack PROPERTIES SKIP_RETURN_CODE 77)
    quorvel_add_python_test(NAME differential_dll MODULE tests.differential.run_differential
        PYTHON "${QUORVEL_TEST_PYTHON}"
        ARGS --runner "${QUORVEL_RUNNER}" --export-driver "${_hosts}/export_driver.exe")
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
