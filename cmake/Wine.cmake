# How this build's Windows programs run under Wine: through one runner,
# build/<tree>/wine-run, written here, that every caller uses. It holds the
# settings (a prefix of the build's own and of its bitness, so that a user's
# ~/.wine is never touched) and owns the prefix's wineserver (cmake/wine-run.in
# says why).

# The commands the runner starts Wine and the wineserver with: the machine's
# own Wine for x86 and x64; Debian's Wine for ARM64 under qemu for ARM64
# (cmake/WineArm64.cmake).
set(QUORVEL_WINE_COMMAND wine)
set(QUORVEL_WINESERVER_COMMAND wineserver)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|arm64|aarch64)$")
    include("${CMAKE_CURRENT_LIST_DIR}/WineArm64.cmake")
    set(QUORVEL_WINEARCH win64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUORVEL_WINEARCH win64)
else()
    set(QUORVEL_WINEARCH win32)
endif()
set(QUORVEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(QUORVEL_WINE_STATE "${CMAKE_BINARY_DIR}")
set(QUORVEL_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
# The runner quotes the paths with '...': a quote in one is written '\''.
foreach(_var IN ITEMS QUORVEL_WINEPREFIX QUORVEL_WINE_STATE QUORVEL_WINE_COMMAND
                      QUORVEL_WINESERVER_COMMAND QUORVEL_WINE_PREFIX_SETTINGS
                      QUORVEL_WINE_PREFIX_TEMPLATE)
    string(REPLACE "'" "'\\''" ${_var} "${${_var}}")
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/wine-run.in" "${QUORVEL_WINE_RUN}"
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Test commands that name a Windows program's target run it through the runner.
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVEL_WINE_RUN}")
