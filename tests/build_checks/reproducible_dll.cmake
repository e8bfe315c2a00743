# Builds quorvel.dll twice, each time from a fresh copy of the source tree
# at a different path (so also a different build path), and requires the
# DLL and both import libraries to come out byte for byte the same.
#
#   cmake -DSOURCE_DIR=<source tree> -DSCRATCH=<scratch dir>
#         -DTOOLCHAIN_NAME=<toolchain file in cmake/>
#         -DCRATE=<monocypher-sys-4.0.2.crate> -P reproducible_dll.cmake
#
# The crate is the one the build already fetched, so nothing is downloaded.

include("${CMAKE_CURRENT_LIST_DIR}/../RunOrFail.cmake")

# Everything at the top of the source tree but build trees and git's data.
function(copy_source_tree destination)
    file(GLOB entries RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
    list(REMOVE_ITEM entries build .git)
    foreach(entry IN LISTS entries)
        file(COPY "${SOURCE_DIR}/${entry}" DESTINATION "${destination}")
    endforeach()
endfunction()

set(outputs quorvel.dll libquorvel.dll.a quorvel.lib)
set(trees "${SCRATCH}/one/quorvel" "${SCRATCH}/second-tree/elsewhere/quorvel-source")
file(REMOVE_RECURSE "${SCRATCH}")
foreach(tree IN LISTS trees)
    copy_source_tree("${tree}")
    run("${CMAKE_COMMAND}" -S "${tree}" -B "${tree}/build" -G Ninja
        "-DCMAKE_TOOLCHAIN_FILE=${tree}/cmake/${TOOLCHAIN_NAME}"
        -DCMAKE_BUILD_TYPE=Release "-DQUORVEL_MONOCYPHER_CRATE=${CRATE}")
    run("${CMAKE_COMMAND}" --build "${tree}/build" -j 2
        --target quorvel quorvel_msvc_import_library)
endforeach()

list(GET trees 0 first)
list(GET trees 1 second)
set(differ "")
foreach(output IN LISTS outputs)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                            "${first}/build/${output}" "${second}/build/${output}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(APPEND differ "${output}")
    endif()
endforeach()
if(differ)
    message(FATAL_ERROR "Not reproducible, differ between the two builds: ${differ}")
endif()
message(STATUS "Reproducible: ${outputs} are the same from both trees")
file(REMOVE_RECURSE "${SCRATCH}")
