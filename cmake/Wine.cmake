# How this build's Windows programs run under Wine: of the build's bitness (a
# 32-bit prefix for the 32-bit DLL, a 64-bit one for x64), in a prefix of the
# build's own, so that a user's ~/.wine is never touched.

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

# The same settings for whatever runs this build's programs outside CTest
# (make demo, bench/run.sh, make release): `set -a; . BUILD/wine.env; set +a`.
list(TRANSFORM QUORVEL_WINE_ENV REPLACE "^([A-Z]+)=(.*)$" "\\1='\\2'" OUTPUT_VARIABLE _wine_env)
list(JOIN _wine_env "\n" _wine_env)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/wine.env" CONTENT "${_wine_env}\n")
