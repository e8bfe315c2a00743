# make release's check of its key setting, run by tools/release/release.py
# before anything is built: the same rules as a release preset's configure
# (QUORVEL_REQUIRE_KEY: a PEM public key unless QUORVEL_ALLOW_RAW_KEY, never
# a published test key). Prints the key as 64 hex digits, or fails with the
# refusal.
#
#   cmake -DPYTHON=<python>
#         (-DQUORVEL_PUBLIC_KEY=<hex> | -DQUORVEL_PUBLIC_KEY_FILE=<file>)
#         [-DQUORVEL_ALLOW_RAW_KEY=ON] -P CheckReleaseKey.cmake

include("${CMAKE_CURRENT_LIST_DIR}/PublicKeyTool.cmake")

quorvel_key_tool_arguments("${QUORVEL_PUBLIC_KEY}" "${QUORVEL_PUBLIC_KEY_FILE}"
                           ON "${QUORVEL_ALLOW_RAW_KEY}" _args)
quorvel_run_key_tool("${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/../tools/quorvel_key.py"
                     _hex _kind _error ${_args})
if(NOT _kind STREQUAL "OWN")
    message(FATAL_ERROR "Bad public key setting: ${_error}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${_hex}")
