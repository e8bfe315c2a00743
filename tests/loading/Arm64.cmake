# What an ARM64 Windows host loads: the loading test (test_loading.py) of
# the mingw-w64 builds, with ARM64 programs that tests/dll_hosts builds
# (checked_load pinned to Signer.cmake's certificate, the impostor and the
# planted DLLs), under Wine for ARM64. There is no ARM64 quorvel-cli: the
# sample verify_token is the program that must not load quorvel.dll from
# the current directory.
#
# Included by tests/ClangClTests.cmake before it adds dll_hosts, to which it
# hands QUORVEL_LOADING_HOSTS_ARGS.
include("${CMAKE_CURRENT_LIST_DIR}/Signer.cmake")
set(QUORVEL_LOADING_HOSTS_ARGS
    "-DQUORVEL_LOADING_SIGNER_SHA256=${QUORVEL_LOADING_SIGNER_SHA256}"
    "-DQUORVEL_LOADING_EXPECTED_KEY=${QUORVEL_LOADING_EXPECTED_KEY}"
    "-DQUORVEL_LOADING_OTHER_KEY=${QUORVEL_LOADING_OTHER_KEY}")

# The cases' folders are on the prefix's drive C:. Under QEMU, which shows
# its sysroot to Wine as /, Wine names a file that only Z: (/) reaches
# \\?\unix\..., so GetFinalPathNameByHandleW and the loader's module names
# would never agree on a path, as checked_load requires they do.
set(_arm64_hosts "${CMAKE_BINARY_DIR}/dll_hosts")
set(_loading "${_arm64_hosts}/loading")
string(REPLACE "'\\''" "'" _prefix "${QUORVEL_WINEPREFIX}")
quorvel_add_python_test(NAME loading MODULE tests.loading.test_loading
    ARGS --work "${_prefix}/drive_c/quorvel-loading"
         --checked-load "${_loading}" --signer "${QUORVEL_LOADING_SIGNER}"
         --dll "$<TARGET_FILE:quorvel>"
         --samples "${_arm64_hosts}/verify_token.exe"
         --impostor "${_loading}/impostor/quorvel.dll"
         --planted-wintrust "${_loading}/planted/WINTRUST.dll"
         --planted-system-dll "${_loading}/planted/planted_system_dll.dll"
         "${QUORVEL_RUNNER}")
