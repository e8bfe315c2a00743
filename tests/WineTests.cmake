# Windows test programs run under Wine of the build's bitness (a 32-bit
# prefix for the 32-bit DLL, a 64-bit one for x64), in a prefix of this
# build's own so that a user's ~/.wine is never touched. Booting a new
# prefix takes a while, so one test sets it up for all the others.

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUORVEL_WINEARCH win64)
else()
    set(QUORVEL_WINEARCH win32)
endif()
set(QUORVEL_WINE_ENV
    "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
    "WINEARCH=${QUORVEL_WINEARCH}"
    "WINEDEBUG=-all"
    # Keep Wine from offering to install Mono and Gecko.
    "WINEDLLOVERRIDES=mscoree,mshtml=")

# The same settings for running this build's programs by hand (make demo,
# bench/run.sh): `set -a; . BUILD/wine.env; set +a`.
list(TRANSFORM QUORVEL_WINE_ENV REPLACE "^([A-Z]+)=(.*)$" "\\1='\\2'" OUTPUT_VARIABLE _wine_env)
list(JOIN _wine_env "\n" _wine_env)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/wine.env" CONTENT "${_wine_env}\n")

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
