# Wine for ARM64 Windows programs: Debian 12's arm64 Wine, unpacked (never
# installed) by tools/setup/arm64-wine.sh into a cache folder named after the
# exact package versions, and run under qemu-aarch64-static with that folder
# as its sysroot. Two wrappers in the build tree, wine-arm64/wine and
# wine-arm64/wineserver, are what the runner (wine-run.in) starts.
#
# wine64 re-executes itself at start-up (through binfmt_misc, which a
# machine without it lacks): WINELOADERNOEXEC=1 keeps it in its process.
# The arm64 prefix has a server socket of its own, so it never meets the
# x86 and x64 prefixes' servers.

find_program(QUORVEL_QEMU_AARCH64 NAMES qemu-aarch64-static)
if(NOT QUORVEL_QEMU_AARCH64)
    message(FATAL_ERROR "ARM64 Windows programs run under qemu-aarch64-static, which is not "
                        "installed (tools/setup/install-deps.sh installs it).")
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(_cache_default "$ENV{XDG_CACHE_HOME}/quorvel")
else()
    set(_cache_default "$ENV{HOME}/.cache/quorvel")
endif()
set(QUORVEL_DOWNLOAD_CACHE "${_cache_default}" CACHE PATH
    "Where the build keeps what it downloads (Wine for ARM64)")

execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/../tools/setup/arm64-wine.sh" "${QUORVEL_DOWNLOAD_CACHE}"
    OUTPUT_VARIABLE QUORVEL_WINE_ARM64_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
    message(FATAL_ERROR "Cannot set up Wine for ARM64 (tools/setup/arm64-wine.sh)")
endif()

set(_wrappers "${CMAKE_BINARY_DIR}/wine-arm64")
set(QUORVEL_WINE_COMMAND "${_wrappers}/wine")
set(QUORVEL_WINESERVER_COMMAND "${_wrappers}/wineserver")
# The wrappers quote the paths with '...'.
foreach(_var IN ITEMS QUORVEL_QEMU_AARCH64 QUORVEL_WINE_ARM64_ROOT)
    string(REPLACE "'" "'\\''" _quoted_${_var} "${${_var}}")
endforeach()
set(_qemu "'${_quoted_QUORVEL_QEMU_AARCH64}' -L '${_quoted_QUORVEL_WINE_ARM64_ROOT}'")
set(_bin "'${_quoted_QUORVEL_WINE_ARM64_ROOT}/usr/lib/wine")
file(WRITE "${_wrappers}/wine"
"#!/bin/sh
# Wine for ARM64 under qemu (cmake/WineArm64.cmake).
WINELOADERNOEXEC=1
export WINELOADERNOEXEC
exec ${_qemu} ${_bin}/wine64' \"$@\"
")
file(WRITE "${_wrappers}/wineserver"
"#!/bin/sh
# Wine for ARM64's server under qemu (cmake/WineArm64.cmake).
exec ${_qemu} ${_bin}/wineserver64' \"$@\"
")
file(CHMOD "${_wrappers}/wine" "${_wrappers}/wineserver"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)

# The emulator as /proc/PID/exe names it: the runner ends the processes of
# its prefix that outlive the server (wine-run.in, end_leftovers).
file(REAL_PATH "${QUORVEL_QEMU_AARCH64}" QUORVEL_WINE_EMULATOR)
string(REPLACE "'" "'\\''" QUORVEL_WINE_EMULATOR "${QUORVEL_WINE_EMULATOR}")

# Registry settings for the prefix, imported by the runner once it is made:
# fewer processes forked at each session's start (the file says why).
set(QUORVEL_WINE_PREFIX_SETTINGS "${CMAKE_CURRENT_LIST_DIR}/wine-arm64-prefix.reg")
# The prefix every ARM64 tree's runner copies its own from: one per Wine
# and per those settings, made by the first runner that needs it.
file(SHA256 "${QUORVEL_WINE_PREFIX_SETTINGS}" _settings_hash)
string(SUBSTRING "${_settings_hash}" 0 16 _settings_hash)
set(QUORVEL_WINE_PREFIX_TEMPLATE "${QUORVEL_WINE_ARM64_ROOT}-prefix-${_settings_hash}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEL_WINE_PREFIX_SETTINGS}")
