# The binding library's targets, for any project that includes this file:
# quorvel's own build, tests/dll_hosts, and binding/CMakeLists.txt (the
# export driver that make release builds against the ARM64 DLL).
#
#   quorvel_binding      the table, the export names, binding by name
#   quorvel_from_dll     (AArch64 Linux) quorvel.h's four functions from an
#                        ARM64 quorvel.dll loaded by the PE loader
#   arm64_runtime        (ARM64 Windows, cmake/toolchain-aarch64-windows.cmake)
#                        what the programs would take from the C and C++
#                        runtimes, linked into every program made after this
#                        file is included
#   quorvel_import_dll(DLL IMPORT_LIBRARY)
#                        `quorvel`: a DLL built elsewhere, linked through its
#                        import library and copied beside the programs
set(QUORVEL_BINDING_DIR "${CMAKE_CURRENT_LIST_DIR}")

if(QUORVEL_ARM64_WINDOWS_HOSTS)
    # Import libraries made from arm64-windows/'s lists, the entry point and
    # the rest of arm64-windows/runtime.cpp.
    set(_import_libraries "")
    foreach(_dll msvcrt kernel32 ntdll)
        set(_def "${QUORVEL_BINDING_DIR}/arm64-windows/${_dll}.def")
        set(_lib "${CMAKE_BINARY_DIR}/lib${_dll}.a")
        add_custom_command(OUTPUT "${_lib}"
            COMMAND "${QUORVEL_LLVM_DLLTOOL}" -m arm64 -d "${_def}" -l "${_lib}"
            DEPENDS "${_def}" VERBATIM)
        list(APPEND _import_libraries "${_lib}")
    endforeach()
    add_custom_target(arm64_import_libraries DEPENDS ${_import_libraries})
    add_library(arm64_runtime STATIC
        "${QUORVEL_BINDING_DIR}/arm64-windows/start.c"
        "${QUORVEL_BINDING_DIR}/arm64-windows/runtime.cpp")
    add_dependencies(arm64_runtime arm64_import_libraries)
    target_link_libraries(arm64_runtime INTERFACE ${_import_libraries})
    link_libraries(arm64_runtime)
endif()

add_library(quorvel_binding STATIC "${QUORVEL_BINDING_DIR}/bind.cpp")
target_include_directories(quorvel_binding PUBLIC
    "${QUORVEL_BINDING_DIR}" "${QUORVEL_BINDING_DIR}/../include")

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_library(quorvel_from_dll STATIC EXCLUDE_FROM_ALL
        "${QUORVEL_BINDING_DIR}/linked_dll.cpp" "${QUORVEL_BINDING_DIR}/pe_loader.cpp")
    target_link_libraries(quorvel_from_dll PUBLIC quorvel_binding)
endif()

function(quorvel_import_dll dll import_library)
    add_library(quorvel SHARED IMPORTED GLOBAL)
    set_target_properties(quorvel PROPERTIES
        IMPORTED_LOCATION "${dll}"
        IMPORTED_IMPLIB "${import_library}"
        INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_BINDING_DIR}/../include")
    add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/quorvel.dll"
        COMMAND "${CMAKE_COMMAND}" -E copy "${dll}" "${CMAKE_BINARY_DIR}/quorvel.dll"
        DEPENDS "${dll}" VERBATIM)
    add_custom_target(dll_beside_the_programs ALL DEPENDS "${CMAKE_BINARY_DIR}/quorvel.dll")
endfunction()
