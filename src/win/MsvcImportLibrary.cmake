# quorvel.lib: an import library for hosts built with Microsoft's tools,
# made from the DLL's own export definitions (QUORVEL_DLL_EXPORTS, for
# QUORVEL_DLL_MACHINE x86 or x64).
#
# lld-link reads a .def as Microsoft's LIB does: each decorated name is
# both the symbol a host's __stdcall declaration refers to and the name
# imported from the DLL, in the short import format.
# (llvm-dlltool cannot: it reads a .def the MinGW way and would import the
# names without their leading underscore.) Its output carries no time
# stamp.

find_program(QUORVEL_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(QUORVEL_MSVC_IMPORT_LIBRARY "${CMAKE_BINARY_DIR}/quorvel.lib")
add_custom_command(
    OUTPUT "${QUORVEL_MSVC_IMPORT_LIBRARY}"
    COMMAND "${QUORVEL_LLD_LINK}" -machine:${QUORVEL_DLL_MACHINE} "-def:${QUORVEL_DLL_EXPORTS}"
            "-out:${QUORVEL_MSVC_IMPORT_LIBRARY}"
    DEPENDS "${QUORVEL_DLL_EXPORTS}"
    COMMENT "Making the MSVC import library quorvel.lib"
    VERBATIM)
add_custom_target(quorvel_msvc_import_library ALL DEPENDS "${QUORVEL_MSVC_IMPORT_LIBRARY}")
