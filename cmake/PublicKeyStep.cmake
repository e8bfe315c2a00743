# The quorvel_public_key build step (cmake/PublicKey.cmake makes the target):
# reads the key file again at every build, so that the library follows the
# file's content whatever its time stamp, and rewrites the initializer only
# when the key differs, so that an unchanged key rebuilds nothing. Run by the
# build, never by hand:
#
#   cmake -DPYTHON=<python> -DTOOL=<quorvel_key.py> -DKEY_FILE=<file>
#         [-DPEM_ONLY=ON] [-DREFUSE_TEST_KEY=ON] -DOUTPUT=<initializer>
#         -P PublicKeyStep.cmake
#
# REFUSE_TEST_KEY: the tree was configured for a key of its own; a published
# test key put in the file since is refused, since configure set the version
# resource and the install check for a key of one's own.

include("${CMAKE_CURRENT_LIST_DIR}/PublicKeyTool.cmake")

set(_flags "")
if(PEM_ONLY)
    list(APPEND _flags --pem-only)
endif()
if(REFUSE_TEST_KEY)
    list(APPEND _flags --refuse-test-key)
endif()
quorvel_run_key_tool("${PYTHON}" "${TOOL}" _hex _kind _error --file "${KEY_FILE}" ${_flags})
if(_hex STREQUAL "" AND _kind STREQUAL "TEST")
    string(APPEND _error "\nThis build was configured for your own key; "
        "configure again to build with a test key.")
endif()
if(_hex STREQUAL "")
    message(FATAL_ERROR "Bad public key file (read again for this build): ${_error}")
endif()
quorvel_write_key_initializer("${_hex}" "${OUTPUT}" _changed)
if(_changed)
    quorvel_key_file_is_pem("${KEY_FILE}" _pem)
    if(_pem)
        message(STATUS "Built-in public key changed: ${_hex}")
    else()
        message(STATUS "Built-in public key changed (raw bytes, not shown)")
    endif()
endif()
