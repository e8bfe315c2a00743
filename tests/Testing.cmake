# How a test is registered, for every folder of tests/ and for bench/:
#
#   quorvel_add_wine_test(NAME name COMMAND target args...)
#       a Windows program (or a program that runs them) under Wine;
#   quorvel_add_python_test(NAME name MODULE tests.<folder>.<module>
#                           [PYTHON python] [ARGS args...] [LABELS labels...])
#       python -m MODULE ARGS (default: the Python CMake found); given
#       QUORVEL_RUNNER in ARGS, it runs this build's programs, and is
#       registered as a Wine test (or labelled qemu) for it;
#   quorvel_add_configure_test(name expected_output cmake_args...)
#       configure_<name>: configures this source tree afresh in a scratch
#       tree of its own with cmake_args, passing when its output matches.
#
# Every test runs at the top of the source tree, where the Python tests are
# modules of one package, `tests`. Build paths (programs, the runner, scratch
# folders) reach a test on its command line, never through the environment.
# A test that runs this build's programs itself is given QUORVEL_RUNNER: the
# build's runner (build/<tree>/wine-run: Wine, for ARM64 Wine for ARM64
# under QEMU), empty natively.
#
# Labels (ctest -L / -LE): wine, qemu (run under an emulator), configure
# (configures and builds scratch trees of its own), slow (only make
# check-all), unsanitized (runs none of the library's code, or loads it into
# Python: the sanitizer presets leave it out).

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVEL_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}")

if(QUORVEL_WINE)
    # One wineserver serves the whole test run: the fixture `wine` starts it
    # (making the prefix on first use, which takes a while) before the first
    # Windows test and stops it after the last (cmake/Wine.cmake).
    add_test(NAME wine_up COMMAND "${QUORVEL_WINE_RUN}" --up)
    add_test(NAME wine_down COMMAND "${QUORVEL_WINE_RUN}" --down)
    set_tests_properties(wine_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS wine)
    set_tests_properties(wine_down PROPERTIES FIXTURES_CLEANUP wine LABELS wine)
endif()

function(quorvel_add_wine_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
    add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND}
             WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED wine LABELS wine)
endfunction()

function(quorvel_add_python_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;MODULE;PYTHON" "ARGS;LABELS")
    if(NOT arg_PYTHON)
        set(arg_PYTHON "${Python3_EXECUTABLE}")
    endif()
    set(_command "${arg_PYTHON}" -m ${arg_MODULE} ${arg_ARGS})
    # Given the runner, it runs this build's programs: under Wine it shares
    # the run's wineserver.
    if(QUORVEL_RUNNER AND QUORVEL_RUNNER IN_LIST arg_ARGS)
        if(QUORVEL_WINE)
            quorvel_add_wine_test(NAME ${arg_NAME} COMMAND ${_command})
        else()
            add_test(NAME ${arg_NAME} COMMAND ${_command} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
            set_property(TEST ${arg_NAME} APPEND PROPERTY LABELS qemu)
        endif()
    else()
        add_test(NAME ${arg_NAME} COMMAND ${_command} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    endif()
    if(arg_LABELS)
        set_property(TEST ${arg_NAME} APPEND PROPERTY LABELS ${arg_LABELS})
    endif()
endfunction()

function(quorvel_add_configure_test name expected_output)
    # CMake wraps long messages: any space may come out as a line end.
    string(REPLACE " " "[ \n]+" expected_output "${expected_output}")
    add_test(NAME configure_${name}
        COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}"
                -B "${CMAKE_CURRENT_BINARY_DIR}/configure-scratch/${name}"
                -G Ninja -DQUORVEL_MONOCYPHER_CRATE=${MONOCYPHER_CRATE_FILE} ${ARGN})
    set_tests_properties(configure_${name} PROPERTIES
        PASS_REGULAR_EXPRESSION "${expected_output}" LABELS "unsanitized;configure")
endfunction()
