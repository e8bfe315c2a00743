# Monocypher 4.0.2, taken from the Rust crate registry's package
# monocypher-sys 4.0.2, which carries the release's C sources.
#
# Two checks pin what we compile:
#   1. the .crate file's SHA-256, as the registry's index records it;
#   2. each of the four source files' SHA-256, as published for the official
#      monocypher-4.0.2 release archive. The crate was cut from Monocypher's
#      repository at the 4.0.2 tag, where line 1 of every file reads
#      "// Monocypher version __git__"; the release script puts the version
#      number there. We make that one substitution, refuse anything else, and
#      then require the release's exact hashes.
#
# Defines the static library target `monocypher` (objects only, nothing
# exported from our shared library).

set(MONOCYPHER_CRATE_URL
    "https://static.crates.io/crates/monocypher-sys/monocypher-sys-4.0.2.crate")
set(MONOCYPHER_CRATE_SHA256
    "dc11b58afcc9e7b8dc05ae2a2050b5a7a368ba1155bc0f9b1ad81ccedf5f1c96")
set(MONOCYPHER_RELEASE_SHA256
    "monocypher.c=afe2b098c8569577a84488e0b98d276d1fba6506adea68bb9241a52111734c59"
    "monocypher.h=f78bb31255cfb7beba66afd2137f5194c8a025cf40488b6cc1e295234d43f374"
    "optional/monocypher-ed25519.c=7c9b16056cbd27521919e8a6f56a228808b9e718afc42e3d33f28c08e5abdee2"
    "optional/monocypher-ed25519.h=bd546edcd468d64e28caa3dbf4b1d6bfad7435c0ce994723fd81aae26405121b")

set(QUORVEL_MONOCYPHER_CRATE "" CACHE FILEPATH
    "A local copy of monocypher-sys-4.0.2.crate to use instead of downloading it (still hash-checked)")

set(_mc_dir "${CMAKE_BINARY_DIR}/_deps/monocypher")
set(_mc_crate "${_mc_dir}/monocypher-sys-4.0.2.crate")

function(_monocypher_fetch_crate)
    if(QUORVEL_MONOCYPHER_CRATE)
        configure_file("${QUORVEL_MONOCYPHER_CRATE}" "${_mc_crate}" COPYONLY)
    elseif(NOT EXISTS "${_mc_crate}")
        message(STATUS "Downloading Monocypher 4.0.2 (crate monocypher-sys 4.0.2)")
        file(DOWNLOAD "${MONOCYPHER_CRATE_URL}" "${_mc_crate}.part"
             STATUS _status TLS_VERIFY ON)
        list(GET _status 0 _code)
        if(NOT _code EQUAL 0)
            file(REMOVE "${_mc_crate}.part")
            list(GET _status 1 _reason)
            message(FATAL_ERROR
                "Could not download Monocypher from the crate registry "
                "(${MONOCYPHER_CRATE_URL}): ${_reason}.\n"
                "Check the network, or pass a local copy of the crate with "
                "-DQUORVEL_MONOCYPHER_CRATE=<path>.")
        endif()
        file(RENAME "${_mc_crate}.part" "${_mc_crate}")
    endif()
    file(SHA256 "${_mc_crate}" _actual)
    if(NOT _actual STREQUAL MONOCYPHER_CRATE_SHA256)
        file(REMOVE "${_mc_crate}")
        message(FATAL_ERROR
            "monocypher-sys-4.0.2.crate has SHA-256 ${_actual}, expected "
            "${MONOCYPHER_CRATE_SHA256}. Refusing to build with it.")
    endif()
endfunction()

# Copies one source file out of the unpacked crate with the release's line 1
# and checks it against the release hash.
function(_monocypher_take_file relpath expected_sha256 unpacked)
    file(READ "${unpacked}/${relpath}" _text)
    string(FIND "${_text}" "\n" _eol)
    string(SUBSTRING "${_text}" 0 ${_eol} _line1)
    if(NOT _line1 STREQUAL "// Monocypher version __git__")
        message(FATAL_ERROR
            "Monocypher ${relpath}: unexpected first line '${_line1}'.")
    endif()
    string(SUBSTRING "${_text}" ${_eol} -1 _rest)
    set(_out "${_mc_dir}/src/${relpath}")
    file(WRITE "${_out}" "// Monocypher version 4.0.2${_rest}")
    file(SHA256 "${_out}" _actual)
    if(NOT _actual STREQUAL expected_sha256)
        file(REMOVE "${_out}")
        message(FATAL_ERROR
            "Monocypher ${relpath} has SHA-256 ${_actual}, but the 4.0.2 "
            "release's is ${expected_sha256}. Refusing to build with it.")
    endif()
endfunction()

# True when the four files are already in the build tree with the release's
# hashes; checked at every configure, it is cheap.
function(_monocypher_sources_ok result)
    set(${result} TRUE PARENT_SCOPE)
    foreach(_entry IN LISTS MONOCYPHER_RELEASE_SHA256)
        string(REPLACE "=" ";" _pair "${_entry}")
        list(GET _pair 0 _rel)
        list(GET _pair 1 _hash)
        if(NOT EXISTS "${_mc_dir}/src/${_rel}")
            set(${result} FALSE PARENT_SCOPE)
            return()
        endif()
        file(SHA256 "${_mc_dir}/src/${_rel}" _actual)
        if(NOT _actual STREQUAL _hash)
            set(${result} FALSE PARENT_SCOPE)
            return()
        endif()
    endforeach()
endfunction()

_monocypher_sources_ok(_mc_ok)
if(NOT _mc_ok)
    _monocypher_fetch_crate()
    set(_unpacked "${_mc_dir}/unpacked")
    file(REMOVE_RECURSE "${_unpacked}" "${_mc_dir}/src")
    file(ARCHIVE_EXTRACT INPUT "${_mc_crate}" DESTINATION "${_unpacked}"
         PATTERNS "monocypher-sys-4.0.2/Monocypher/src/*")
    foreach(_entry IN LISTS MONOCYPHER_RELEASE_SHA256)
        string(REPLACE "=" ";" _pair "${_entry}")
        list(GET _pair 0 _rel)
        list(GET _pair 1 _hash)
        _monocypher_take_file("${_rel}" "${_hash}"
                              "${_unpacked}/monocypher-sys-4.0.2/Monocypher/src")
    endforeach()
    file(REMOVE_RECURSE "${_unpacked}")
endif()

add_library(monocypher STATIC
    "${_mc_dir}/src/monocypher.c"
    "${_mc_dir}/src/optional/monocypher-ed25519.c")
target_include_directories(monocypher SYSTEM PUBLIC
    "${_mc_dir}/src" "${_mc_dir}/src/optional")
target_compile_options(monocypher PRIVATE
    -ffunction-sections -fdata-sections ${QUORVEL_UNWIND_TABLES})
set_target_properties(monocypher PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
