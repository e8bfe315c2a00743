# The certificate the loading tests' checked_load is pinned to, made when
# the build is configured so that the build can pin it: a throwaway CA's
# code-signing certificate (tools/release/throwaway-ca.sh), in the build
# tree, readable by its owner alone. Nothing trusts that CA. It is valid for
# 30 days: made again, with a new pin, once less than a week is left (every
# workflow configures before it tests).
#
# Sets QUORVEL_LOADING_SIGNER (the folder: code.p12, code-pass.txt and
# code.der, the certificate as checked_load hashes it),
# QUORVEL_LOADING_SIGNER_SHA256, and the keys the hosts expect:
# QUORVEL_LOADING_EXPECTED_KEY, RFC 8032 TEST 1's (the test builds' key),
# and QUORVEL_LOADING_OTHER_KEY, TEST 2's.
find_program(QUORVEL_OPENSSL openssl REQUIRED)
set(QUORVEL_LOADING_SIGNER "${CMAKE_BINARY_DIR}/loading-signer")
set(_certificate "${QUORVEL_LOADING_SIGNER}/code.pem")
set(_fresh 1)
if(EXISTS "${QUORVEL_LOADING_SIGNER}/code.der")
    execute_process(COMMAND "${QUORVEL_OPENSSL}" x509 -in "${_certificate}" -noout
                            -checkend 604800
                    RESULT_VARIABLE _fresh OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT _fresh EQUAL 0)
    file(REMOVE_RECURSE "${QUORVEL_LOADING_SIGNER}")
    execute_process(
        COMMAND "${PROJECT_SOURCE_DIR}/tools/release/throwaway-ca.sh" "${QUORVEL_LOADING_SIGNER}" code
        OUTPUT_QUIET RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
        message(FATAL_ERROR "Cannot make the loading tests' certificate (throwaway-ca.sh)")
    endif()
    execute_process(
        COMMAND "${QUORVEL_OPENSSL}" x509 -in "${_certificate}" -outform DER
                -out "${QUORVEL_LOADING_SIGNER}/code.der"
        RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
        message(FATAL_ERROR "Cannot convert ${_certificate} to DER")
    endif()
endif()
file(SHA256 "${QUORVEL_LOADING_SIGNER}/code.der" QUORVEL_LOADING_SIGNER_SHA256)
set(QUORVEL_LOADING_EXPECTED_KEY d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a)
set(QUORVEL_LOADING_OTHER_KEY 3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c)
