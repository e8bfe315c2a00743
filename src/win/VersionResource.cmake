# The VERSIONINFO resource of quorvel.dll (version.rc.in), with the
# project's one version number. A resource is data in the image: it adds
# no import.

enable_language(RC)
# A test-key build (cmake/PublicKey.cmake) says so where a user looks.
set(QUORVEL_FILE_DESCRIPTION "quorvel: Ed25519 token signature check")
if(QUORVEL_TEST_KEY_BUILD)
    string(APPEND QUORVEL_FILE_DESCRIPTION " (TEST KEY - do not ship)")
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/version.rc.in"
               "${CMAKE_BINARY_DIR}/generated/version.rc" @ONLY)
target_sources(quorvel PRIVATE "${CMAKE_BINARY_DIR}/generated/version.rc")
