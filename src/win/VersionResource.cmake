# The VERSIONINFO resource of quorvel.dll (src/version.rc.in), with the
# project's one version number. A resource is data in the image: it adds
# no import.

enable_language(RC)
configure_file("${PROJECT_SOURCE_DIR}/src/win/version.rc.in"
               "${CMAKE_BINARY_DIR}/generated/version.rc" @ONLY)
target_sources(quorvel PRIVATE "${CMAKE_BINARY_DIR}/generated/version.rc")
