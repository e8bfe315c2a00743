# Windows test programs run under Wine with this build's settings
# (cmake/Wine.cmake). Booting a new prefix takes a while, so one test sets it
# up for all the others.

add_test(NAME wine_prefix COMMAND wineboot --init)
set_tests_properties(wine_prefix PROPERTIES
    ENVIRONMENT "${QUORVEL_WINE_ENV}"
    FIXTURES_SETUP wine
    TIMEOUT 300)

# quorvel_add_wine_test(NAME name COMMAND target args...)
# Runs at the top of the source tree, where the Python tests are a package.
function(quorvel_add_wine_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
    add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND}
             WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(${arg_NAME} PROPERTIES
        ENVIRONMENT "${QUORVEL_WINE_ENV}"
        FIXTURES_REQUIRED wine)
endfunction()
