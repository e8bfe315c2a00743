# The VERSIONINFO resource of quorvel.dll (version.rc.in), with the
# project's one version number. A resource is data in the image: it adds
# no import.

enable_language(RC)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/version.rc.in"
               "${CMAKE_BINARY_DIR}/generated/version.rc" @ONLY)
target_sources(quorvel PRIVATE "${CMAKE_BINARY_DIR}/generated/version.rc")
