# The host programs and their tests, one list for every build that runs
# them: natively (libquorvel.so), the mingw-w64 builds (quorvel.dll, under
# Wine) and the clang-cl builds, whose programs tests/dll_hosts builds by
# another toolchain and tests/ClangClTests.cmake imports under the same
# target names.
#
#   quorvel_add_host_programs()   builds them against the target `quorvel`
#                                 (needs binding/Binding.cmake's targets)
#   quorvel_add_host_tests()      registers their tests (with tests/Testing.cmake)
#
# Each runs the shared list of calls (tests/common/calls.cpp).
function(quorvel_add_host_programs)
    set(_tests "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..")
    add_library(host_calls STATIC "${_tests}/common/calls.cpp" "${_tests}/hosts/threads.cpp")
    target_include_directories(host_calls PUBLIC "${_tests}/hosts" "${_tests}/common")
    target_link_libraries(host_calls PUBLIC quorvel_binding)
    if(NOT WIN32)
        find_package(Threads REQUIRED)
        target_link_libraries(host_calls PUBLIC Threads::Threads)
    endif()

    # stack_usage is a measurement (make stack-usage), not a test.
    foreach(program concurrency_test small_stack_test stack_usage)
        add_executable(${program} "${_tests}/hosts/${program}.cpp")
        target_link_libraries(${program} PRIVATE host_calls quorvel)
        quorvel_windows_program(${program})
    endforeach()

    add_executable(export_driver "${QUORVEL_BINDING_DIR}/export_driver.cpp")
    target_link_libraries(export_driver PRIVATE quorvel)
    quorvel_windows_program(export_driver)

    if(WIN32)
        # Loads the DLL itself: links no import library, so that unloading
        # it really takes it out of the process.
        add_executable(loader_test "${_tests}/hosts/loader_test.cpp")
        target_link_libraries(loader_test PRIVATE host_calls)
        quorvel_windows_program(loader_test)
        get_target_property(_imported quorvel IMPORTED)
        if(NOT _imported)
            add_dependencies(loader_test quorvel)
        endif()
    endif()
endfunction()

function(quorvel_add_host_tests)
    if(WIN32)
        quorvel_add_wine_test(NAME loader COMMAND loader_test "Z:$<TARGET_FILE:quorvel>")
        quorvel_add_wine_test(NAME concurrency COMMAND concurrency_test)
        quorvel_add_wine_test(NAME small_stack COMMAND small_stack_test)
        quorvel_add_python_test(NAME differential_dll MODULE tests.differential.run_differential
            PYTHON "${QUORVEL_TEST_PYTHON}"
            ARGS --runner "${QUORVEL_RUNNER}" --export-driver "$<TARGET_FILE:export_driver>")
    else()
        add_test(NAME concurrency COMMAND concurrency_test)
        add_test(NAME small_stack COMMAND small_stack_test)
    endif()
    set_tests_properties(small_stack PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
