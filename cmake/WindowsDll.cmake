# quorvel.dll: the exports of quorvel.def (32-bit) or quorvel-x64.def
# (x64) and no C runtime.
#
# The DLL links nothing but what it carries: -nostdlib keeps out the mingw
# start-up code, msvcrt and libstdc++, so DllMain is the entry point itself.
# GCC may still emit calls to memcpy, memset or strlen for plain loops;
# freestanding.cpp provides them. libgcc is linked statically for the few
# helpers the code may need (64-bit division on 32-bit, stack probes).
#
# What differs between the two: 32-bit names are decorated __stdcall ones
# and the image says it has no SEH handlers; x64 has one calling convention
# (plain names) and table-based unwinding (.pdata), and takes a 64-bit ASLR
# base.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUORVEL_EXPORTS_DEF quorvel-x64.def)
    set(QUORVEL_IMPORT_DEF quorvel-x64.def)
    set(QUORVEL_MACHINE x64)
    set(_dlltool x86_64-w64-mingw32-dlltool)
    set(_arch_link_options -Wl,-e,DllMain -Wl,--high-entropy-va)
else()
    set(QUORVEL_EXPORTS_DEF quorvel.def)
    set(QUORVEL_IMPORT_DEF quorvel-import.def)
    set(QUORVEL_MACHINE x86)
    set(_dlltool i686-w64-mingw32-dlltool)
    set(_arch_link_options -Wl,-e,_DllMain@12 -Wl,--enable-stdcall-fixup -Wl,--no-seh)
endif()

target_sources(quorvel PRIVATE
    module_entry.cpp
    freestanding.cpp
    ${QUORVEL_EXPORTS_DEF})
target_include_directories(quorvel PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_options(quorvel PRIVATE
    -fno-exceptions -fno-rtti ${QUORVEL_UNWIND_TABLES})
# The C runtime functions must not be turned back into calls to themselves.
set_source_files_properties(freestanding.cpp PROPERTIES
    COMPILE_OPTIONS "-ffreestanding;-fno-builtin;-fno-tree-loop-distribute-patterns")
set_target_properties(quorvel PROPERTIES PREFIX "" OUTPUT_NAME quorvel)
target_link_options(quorvel PRIVATE
    -nostdlib
    ${_arch_link_options}
    -Wl,--dynamicbase
    -Wl,--nxcompat
    -Wl,--no-insert-timestamp
    -Wl,--strip-all
    -static-libgcc)
target_link_libraries(quorvel PRIVATE gcc)

# The linker's own import library would name the 32-bit functions
# __Qv_X@N, which no host's declaration matches; replace it with one made by
# dlltool from quorvel-import.def (on x64, from the plain names). dlltool
# names the archive's members and symbols after the output path it is
# given: given the bare file name, in its directory, the library holds no
# path of the build machine and comes out the same from any build tree.
find_program(QUORVEL_DLLTOOL NAMES ${_dlltool} REQUIRED)
add_custom_command(TARGET quorvel POST_BUILD
    COMMAND "${QUORVEL_DLLTOOL}" --input-def "${CMAKE_CURRENT_SOURCE_DIR}/${QUORVEL_IMPORT_DEF}"
            --output-lib "$<TARGET_LINKER_FILE_NAME:quorvel>"
    WORKING_DIRECTORY "$<TARGET_LINKER_FILE_DIR:quorvel>"
    COMMENT "Making the import library for quorvel.dll"
    VERBATIM)

include(${PROJECT_SOURCE_DIR}/cmake/VersionResource.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/MsvcImportLibrary.cmake)
