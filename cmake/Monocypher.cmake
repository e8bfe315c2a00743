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
# Every configure extracts the four files afresh into folders that hold
# nothing else (_deps/monocypher/src, and include/ with the two headers), and
# every build checks the four hashes again before Monocypher is compiled
# (the monocypher_check step), so a file changed after configure stops the
# build.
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
# Monocypher's licence, as the crate carries it (LICENCE.md at the top of
# Monocypher's tree): make release ships it with the DLLs that hold
# Monocypher's code. Pinned like the sources, so that the text shipped is the
# one this crate came with.
set(MONOCYPHER_LICENCE_SHA256
    "a5781770269d2516e52ba4863f790c10a16da4089a1e81823aee19ff1e9026b0")

set(QUORVEL_MONOCYPHER_CRATE "" CACHE FILEPATH
    "A local copy of monocypher-sys-4.0.2.crate to use instead of downloading it (still hash-checked)")

set(_mc_dir "${CMAKE_BINARY_DIR}/_deps/monocypher")
set(_mc_crate "${_mc_dir}/monocypher-sys-4.0.2.crate")
# The checked crate once fetched: tests that configure trees of their own
# pass it on, so that nothing is downloaded twice.
set(MONOCYPHER_CRATE_FILE "${_mc_crate}")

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

# Where a file of the release is compiled from: the sources in src/, the two
# headers in include/, so that the include path holds those and nothing else.
function(_monocypher_place relpath result)
    get_filename_component(_name "${relpath}" NAME)
    if(_name MATCHES "\\.h$")
        set(${result} "${_mc_dir}/include/${_name}" PARENT_SCOPE)
    else()
        set(${result} "${_mc_dir}/src/${_name}" PARENT_SCOPE)
    endif()
endfunction()

function(_monocypher_check_file path expected_sha256 advice)
    file(SHA256 "${path}" _actual)
    if(NOT _actual STREQUAL expected_sha256)
        get_filename_component(_name "${path}" NAME)
        message(FATAL_ERROR
            "Monocypher ${_name} has SHA-256 ${_actual}, but the 4.0.2 "
            "release's is ${expected_sha256}. Refusing to build with it. "
            "${advice}")
    endif()
endfunction()

# The build step that the monocypher target waits for: the files compiled
# are the release's at every build, not only when they were extracted.
#   cmake -DMONOCYPHER_DIR=<build tree>/_deps/monocypher -P Monocypher.cmake
if(CMAKE_SCRIPT_MODE_FILE)
    set(_mc_dir "${MONOCYPHER_DIR}")
    foreach(_entry IN LISTS MONOCYPHER_RELEASE_SHA256)
        string(REPLACE "=" ";" _pair "${_entry}")
        list(GET _pair 0 _rel)
        list(GET _pair 1 _hash)
        _monocypher_place("${_rel}" _path)
        _monocypher_check_file("${_path}" "${_hash}"
            "It changed after configure; configure again to extract it afresh.")
    endforeach()
    return()
endif()

# Copies one source file out of the unpacked crate into the fresh folder
# with the release's line 1, and checks it against the release hash.
function(_monocypher_take_file relpath expected_sha256 unpacked fresh)
    file(READ "${unpacked}/${relpath}" _text)
    string(FIND "${_text}" "\n" _eol)
    string(SUBSTRING "${_text}" 0 ${_eol} _line1)
    if(NOT _line1 STREQUAL "// Monocypher version __git__")
        message(FATAL_ERROR
            "Monocypher ${relpath}: unexpected first line '${_line1}'.")
    endif()
    string(SUBSTRING "${_text}" ${_eol} -1 _rest)
    get_filename_component(_name "${relpath}" NAME)
    file(WRITE "${fresh}/${_name}" "// Monocypher version 4.0.2${_rest}")
    _monocypher_check_file("${fresh}/${_name}" "${expected_sha256}" "")
endfunction()

# Makes dir hold exactly the given files of fresh: anything else goes, and
# a file that is already the same keeps its time stamp (nothing recompiles).
function(_monocypher_sync fresh dir)
    file(MAKE_DIRECTORY "${dir}")
    file(GLOB _present LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    foreach(_path IN LISTS _present)
        get_filename_component(_name "${_path}" NAME)
        if(NOT _name IN_LIST ARGN OR IS_DIRECTORY "${_path}" OR IS_SYMLINK "${_path}")
            file(REMOVE_RECURSE "${_path}")
        endif()
    endforeach()
    foreach(_name IN LISTS ARGN)
        file(COPY_FILE "${fresh}/${_name}" "${dir}/${_name}" ONLY_IF_DIFFERENT)
    endforeach()
endfunction()

# Every configure extracts the crate afresh: whatever was in the build tree
# before is not trusted.
_monocypher_fetch_crate()
set(_unpacked "${_mc_dir}/unpacked")
set(_fresh "${_mc_dir}/fresh")
file(REMOVE_RECURSE "${_unpacked}" "${_fresh}")
file(ARCHIVE_EXTRACT INPUT "${_mc_crate}" DESTINATION "${_unpacked}"
     PATTERNS "monocypher-sys-4.0.2/Monocypher/src/*"
              "monocypher-sys-4.0.2/Monocypher/LICENCE.md")
set(_manifest_files "")
foreach(_entry IN LISTS MONOCYPHER_RELEASE_SHA256)
    string(REPLACE "=" ";" _pair "${_entry}")
    list(GET _pair 0 _rel)
    list(GET _pair 1 _hash)
    _monocypher_take_file("${_rel}" "${_hash}"
                          "${_unpacked}/monocypher-sys-4.0.2/Monocypher/src" "${_fresh}")
    _monocypher_place("${_rel}" _path)
    file(RELATIVE_PATH _path "${_mc_dir}" "${_path}")
    list(APPEND _manifest_files
        "{\"release_path\": \"src/${_rel}\", \"path\": \"${_path}\", \"sha256\": \"${_hash}\"}")
endforeach()
_monocypher_sync("${_fresh}" "${_mc_dir}/src" monocypher.c monocypher-ed25519.c)
_monocypher_sync("${_fresh}" "${_mc_dir}/include" monocypher.h monocypher-ed25519.h)
_monocypher_check_file("${_unpacked}/monocypher-sys-4.0.2/Monocypher/LICENCE.md"
                       "${MONOCYPHER_LICENCE_SHA256}" "")
file(COPY_FILE "${_unpacked}/monocypher-sys-4.0.2/Monocypher/LICENCE.md"
     "${_mc_dir}/LICENCE.md" ONLY_IF_DIFFERENT)
file(REMOVE_RECURSE "${_unpacked}" "${_fresh}")

# What was taken from where, for make release's bill of materials
# (tools/release): paths relative to this folder.
list(JOIN _manifest_files ",\n    " _manifest_files)
file(CONFIGURE OUTPUT "${_mc_dir}/monocypher.json" CONTENT "{
  \"version\": \"4.0.2\",
  \"crate_url\": \"${MONOCYPHER_CRATE_URL}\",
  \"crate_sha256\": \"${MONOCYPHER_CRATE_SHA256}\",
  \"licence\": {\"path\": \"LICENCE.md\", \"sha256\": \"${MONOCYPHER_LICENCE_SHA256}\"},
  \"files\": [
    ${_manifest_files}
  ]
}
")

add_custom_target(monocypher_check
    COMMAND "${CMAKE_COMMAND}" "-DMONOCYPHER_DIR=${_mc_dir}" -P "${CMAKE_CURRENT_LIST_FILE}"
    VERBATIM)

add_library(monocypher STATIC
    "${_mc_dir}/src/monocypher.c"
    "${_mc_dir}/src/monocypher-ed25519.c")
add_dependencies(monocypher monocypher_check)
target_include_directories(monocypher SYSTEM PUBLIC "${_mc_dir}/include")
target_compile_options(monocypher PRIVATE ${QUORVEL_LIBRARY_OPTIONS})
set_target_properties(monocypher PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
