# Windows test programs run under Wine through the build's runner
# (cmake/Wine.cmake). One wineserver serves the whole test run: the fixture
# `wine` starts it (making the prefix on first use, which takes a while)
# before the first Windows test and stops it after the last.

add_test(NAME wine_up COMMAND "${QUORVEL_WINE_RUN}" --up)
add_test(NAME wine_down COMMAND "${QUORVEL_WINE_RUN}" --down)
set_tests_properties(wine_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_down PROPERTIES FIXTURES_CLEANUP wine)

# quorvel_add_wine_test(NAME name COMMAND target args...)
# Runs at the top of the source tree, where the Python tests are a package;
# a test that runs Windows programs itself is given ${QUORVEL_WINE_RUN}.
function(quorvel_add_wine_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
    add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND}
             WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED wine)
endfunction()
