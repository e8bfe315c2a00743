# What `cmake --install` lays out for host projects:
#
#   include/quorvel.h
#   bin/quorvel.dll                        Windows
#   lib/libquorvel.dll.a, lib/quorvel.lib  Windows: MinGW and MSVC import libraries
#   lib/libquorvel.so.1.0.0, .so.1, .so    Linux (SONAME libquorvel.so.1)
#   lib/pkgconfig/quorvel.pc               Linux
#   lib/cmake/quorvel/                     find_package(quorvel) -> quorvel::quorvel
#
# The CMake package and the pkg-config file find everything relative to
# where they are, so the tree can be moved or unpacked anywhere. A build
# with a published test key refuses to install (cmake/PublicKey.cmake).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quorvel
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/quorvel.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

if(WIN32 AND MSVC)
    # The linker's own quorvel.lib is the target's archive, installed above;
    # its copy under MinGW's name (src/win/CMakeLists.txt) keeps the layout.
    install(FILES "${CMAKE_BINARY_DIR}/libquorvel.dll.a" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
elseif(WIN32)
    install(FILES "${CMAKE_BINARY_DIR}/quorvel.lib" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
else()
    set(_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    file(RELATIVE_PATH QUORVEL_PC_TO_PREFIX "/prefix/${_pc_dir}" "/prefix")
    string(REGEX REPLACE "/$" "" QUORVEL_PC_TO_PREFIX "${QUORVEL_PC_TO_PREFIX}")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/quorvel.pc.in"
                   "${CMAKE_BINARY_DIR}/quorvel.pc" @ONLY)
    install(FILES "${CMAKE_BINARY_DIR}/quorvel.pc" DESTINATION "${_pc_dir}")
endif()

# quorvelConfig.cmake defines the target quorvel::quorvel itself, naming
# each file: CMake's export would include quorvelTargets-*.cmake by pattern,
# so that any file of that name dropped beside it would run in the host's
# configure. Normalized: a library folder of "." (make release lays the DLL,
# its import libraries and cmake/ side by side) must not count as a level
# when the package works out where its root is.
cmake_path(SET _package_dir NORMALIZE "${CMAKE_INSTALL_LIBDIR}/cmake/quorvel")
# The configuration the files were built in, as an export would name it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" QUORVEL_PACKAGE_CONFIG)
if(NOT QUORVEL_PACKAGE_CONFIG)
    set(QUORVEL_PACKAGE_CONFIG NOCONFIG)
endif()
math(EXPR QUORVEL_PACKAGE_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
# On Windows also the machine (x86, x64 or arm64), which a host must match.
set(QUORVEL_PACKAGE_MACHINE "")
if(WIN32)
    get_target_property(QUORVEL_PACKAGE_MACHINE quorvel QUORVEL_MACHINE)
endif()
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/quorvelConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/quorvelConfig.cmake"
    INSTALL_DESTINATION "${_package_dir}"
    PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# A host of the other pointer size (a 64-bit host cannot load the 32-bit
# DLL, nor the other way round) is refused by quorvelConfig.cmake, which can
# say why; the version file leaves it to that.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/quorvelConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES "${CMAKE_BINARY_DIR}/quorvelConfig.cmake"
              "${CMAKE_BINARY_DIR}/quorvelConfigVersion.cmake"
        DESTINATION "${_package_dir}")
