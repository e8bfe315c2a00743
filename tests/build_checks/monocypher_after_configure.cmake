# Monocypher's files in a configured build tree, changed the way an attacker
# with write access to the tree would: a patched source must stop the build
# before it is compiled, and a header dropped beside the real ones must be
# gone after the next configure.
#
#   cmake -DSOURCE_DIR=<source tree> -DSCRATCH=<scratch dir>
#         -DCRATE=<monocypher-sys-4.0.2.crate> -P monocypher_after_configure.cmake

include("${CMAKE_CURRENT_LIST_DIR}/../RunOrFail.cmake")

function(expect_only dir)
    file(GLOB present RELATIVE "${dir}" LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    list(SORT present)
    if(NOT present STREQUAL ARGN)
        message(FATAL_ERROR "${dir} holds '${present}', expected '${ARGN}'")
    endif()
endfunction()

set(build "${SCRATCH}/build")
set(mc "${build}/_deps/monocypher")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G Ninja
    "-DQUORVEL_MONOCYPHER_CRATE=${CRATE}")
file(REMOVE_RECURSE "${SCRATCH}")
run(${configure})
expect_only("${mc}/include" monocypher-ed25519.h monocypher.h)
expect_only("${mc}/src" monocypher-ed25519.c monocypher.c)

# One changed byte in the signature check's source.
file(READ "${mc}/src/monocypher.c" text)
string(REPLACE "crypto_eddsa_check(" "crypto_eddsa_check (" patched "${text}")
file(WRITE "${mc}/src/monocypher.c" "${patched}")
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" --target quorvel
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(status EQUAL 0 OR NOT output MATCHES "monocypher.c has SHA-256 .* Refusing to build")
    message(FATAL_ERROR "A changed monocypher.c did not stop the build:\n${output}")
endif()
file(GLOB_RECURSE objects "${build}/CMakeFiles/monocypher.dir/*.o")
if(objects)
    message(FATAL_ERROR "Monocypher was compiled all the same: ${objects}")
endif()

# A stray header, and a stray folder, where the include path looks.
file(WRITE "${mc}/include/stdint.h" "#error stray header\n")
file(WRITE "${mc}/src/quorvel.h" "#error stray header\n")
file(MAKE_DIRECTORY "${mc}/include/sys")
run(${configure})
expect_only("${mc}/include" monocypher-ed25519.h monocypher.h)
expect_only("${mc}/src" monocypher-ed25519.c monocypher.c)
run("${CMAKE_COMMAND}" --build "${build}" --target quorvel)
