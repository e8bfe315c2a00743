# The built-in public key: the one build setting of the library. Included by
# the top CMakeLists.txt at configure time.
#
#   QUORVEL_PUBLIC_KEY_FILE  an Ed25519 public key as PEM (openssl pkey
#                            -pubout), or, for development, a raw 32-byte file
#   QUORVEL_PUBLIC_KEY       for development: 64 hex digits
#
# With neither, the build takes the public key of RFC 8032 section 7.1
# "TEST 1", whose private key is published: good for tests, useless for
# anything else. QUORVEL_REQUIRE_KEY (set by the release presets) refuses the
# published test keys and takes only a PEM public key, unless
# QUORVEL_ALLOW_RAW_KEY (the rules: cmake/PublicKeyTool.cmake).
#
# tools/quorvel_key.py reads and checks the value (length, digits,
# file, PEM type, that it is a curve point and not one of small order), once,
# and answers with the key as hex and whether it is a published test key; we
# turn the key into the initializer that src/public_key.cpp includes. A key
# file is read again at every build (the quorvel_public_key step,
# cmake/PublicKeyStep.cmake), so that the library follows the file's content,
# whatever its time stamp.

include("${CMAKE_CURRENT_LIST_DIR}/PublicKeyTool.cmake")

set(QUORVEL_PUBLIC_KEY "" CACHE STRING
    "Built-in Ed25519 public key, 64 hex digits (development builds)")
set(QUORVEL_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "Built-in Ed25519 public key: PEM public key, or a raw 32-byte file (development builds)")
option(QUORVEL_REQUIRE_KEY "Refuse to build without an explicit, non-test key" OFF)
option(QUORVEL_ALLOW_RAW_KEY
    "Let a QUORVEL_REQUIRE_KEY build take the key as hex digits or raw bytes" OFF)
option(QUORVEL_ALLOW_TEST_KEY_INSTALL
    "Let cmake --install install a build that has a published test key built in" OFF)

# 3.7: the oldest the key tool runs on.
find_package(Python3 3.7 REQUIRED COMPONENTS Interpreter)
set(_key_tool "${PROJECT_SOURCE_DIR}/tools/quorvel_key.py")
quorvel_key_tool_arguments("${QUORVEL_PUBLIC_KEY}" "${QUORVEL_PUBLIC_KEY_FILE}"
    "${QUORVEL_REQUIRE_KEY}" "${QUORVEL_ALLOW_RAW_KEY}" _key_args)
set(_pem_only OFF)
if("--pem-only" IN_LIST _key_args)
    set(_pem_only ON)
endif()
if(_key_args STREQUAL "--test-key")
    message(WARNING
        "No QUORVEL_PUBLIC_KEY or QUORVEL_PUBLIC_KEY_FILE given: building "
        "with the RFC 8032 TEST 1 key, whose private key is published. "
        "Anyone can sign tokens this build accepts. For testing only.")
endif()

quorvel_run_key_tool("${Python3_EXECUTABLE}" "${_key_tool}" _key_hex _key_kind _key_error
                     ${_key_args})
if(_key_hex STREQUAL "")
    message(FATAL_ERROR "Bad public key setting: ${_key_error}")
endif()
# QUORVEL_TEST_KEY_BUILD: the built-in key is a published test key; such a
# build says so in its version resource and is not installed unasked.
set(QUORVEL_TEST_KEY_BUILD FALSE)
if(_key_kind STREQUAL "TEST")
    set(QUORVEL_TEST_KEY_BUILD TRUE)
endif()
# The tests run on a build with the test key only (make test insists); a key
# that could be private is never handed on.
if(QUORVEL_TEST_KEY_BUILD)
    set(QUORVEL_BUILT_IN_KEY_HEX "${_key_hex}")
endif()

set(QUORVEL_KEY_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
set(_key_initializer "${QUORVEL_KEY_INCLUDE_DIR}/built_in_public_key.inc")
quorvel_write_key_initializer("${_key_hex}" "${_key_initializer}" _changed)

if(QUORVEL_PUBLIC_KEY_FILE)
    quorvel_key_file_is_pem("${QUORVEL_PUBLIC_KEY_FILE}" _key_shown)
else()
    set(_key_shown ${QUORVEL_TEST_KEY_BUILD})
endif()
if(_key_shown)
    message(STATUS "Built-in public key: ${_key_hex}")
else()
    message(STATUS "Built-in public key: as given (not shown: hex digits and "
                   "raw bytes could be a private key)")
endif()

# The key file, read again at every build; src/ makes the library wait for it.
if(QUORVEL_PUBLIC_KEY_FILE)
    set(_refuse_test_key OFF)
    if(NOT QUORVEL_TEST_KEY_BUILD)
        set(_refuse_test_key ON)
    endif()
    add_custom_target(quorvel_public_key
        COMMAND "${CMAKE_COMMAND}"
                "-DPYTHON=${Python3_EXECUTABLE}" "-DTOOL=${_key_tool}"
                "-DKEY_FILE=${QUORVEL_PUBLIC_KEY_FILE}" "-DPEM_ONLY=${_pem_only}"
                "-DREFUSE_TEST_KEY=${_refuse_test_key}" "-DOUTPUT=${_key_initializer}"
                -P "${CMAKE_CURRENT_LIST_DIR}/PublicKeyStep.cmake"
        BYPRODUCTS "${_key_initializer}"
        VERBATIM)
else()
    add_custom_target(quorvel_public_key)
endif()

# Installing comes first of all install rules, so that a refused install
# writes nothing. The check runs at install time, so that
# `cmake -DQUORVEL_ALLOW_TEST_KEY_INSTALL=ON -P cmake_install.cmake` can allow
# one install of a build tree without configuring it again.
if(QUORVEL_TEST_KEY_BUILD AND NOT QUORVEL_ALLOW_TEST_KEY_INSTALL)
    install(CODE [[
        if(NOT QUORVEL_ALLOW_TEST_KEY_INSTALL)
            message(FATAL_ERROR
                "This build has a published RFC 8032 test key built in: anyone "
                "can sign tokens it accepts. Refusing to install it. Build with "
                "your own key (docs/keys.md), or, to install a test "
                "build anyway, configure with -DQUORVEL_ALLOW_TEST_KEY_INSTALL=ON.")
        endif()]])
endif()
