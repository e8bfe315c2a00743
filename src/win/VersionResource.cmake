# The VERSIONINFO resources of quorvel.dll and quorvel-cli.exe
# (version.rc.in), with the project's one version number. A resource is
# data in the image: it adds no import.
#
# QUORVEL_VENDOR and QUORVEL_PRODUCT (make release's VENDOR= and PRODUCT=)
# put a vendor's company and product name where Windows shows them
# (CompanyName, ProductName); left empty, the resource is the library's own
# and the files come out byte for byte as without them.

enable_language(RC)
set(QUORVEL_VENDOR "" CACHE STRING
    "CompanyName in the version resources (empty: none)")
set(QUORVEL_PRODUCT "" CACHE STRING
    "ProductName in the version resources (empty: quorvel)")
# Printable ASCII without the quote and backslash, which a resource string
# would take as syntax; at most 64 characters.
foreach(_field QUORVEL_VENDOR QUORVEL_PRODUCT)
    string(LENGTH "${${_field}}" _length)
    if(_length GREATER 64 OR NOT "${${_field}}" MATCHES "^[] !#-[^-~]*$")
        message(FATAL_ERROR "${_field}: at most 64 printable ASCII characters, "
                            "without \" or \\")
    endif()
endforeach()

# quorvel_version_resource(TARGET FILETYPE FILE_NAME DESCRIPTION): gives
# TARGET (VFT_DLL or VFT_APP) its resource, written to
# generated/<FILE_NAME>.rc.
function(quorvel_version_resource target filetype file_name description)
    set(QUORVEL_RC_FILETYPE "${filetype}")
    set(QUORVEL_RC_FILE_NAME "${file_name}")
    set(QUORVEL_RC_DESCRIPTION "${description}")
    set(QUORVEL_RC_COMPANY_LINE "")
    if(QUORVEL_VENDOR)
        set(QUORVEL_RC_COMPANY_LINE
            "            VALUE \"CompanyName\",      \"${QUORVEL_VENDOR}\"\n")
    endif()
    set(QUORVEL_RC_PRODUCT quorvel)
    if(QUORVEL_PRODUCT)
        set(QUORVEL_RC_PRODUCT "${QUORVEL_PRODUCT}")
    endif()
    get_filename_component(QUORVEL_RC_INTERNAL_NAME "${file_name}" NAME_WE)
    set(_rc "${CMAKE_BINARY_DIR}/generated/${file_name}.rc")
    configure_file("${PROJECT_SOURCE_DIR}/src/win/version.rc.in" "${_rc}" @ONLY)
    target_sources(${target} PRIVATE "${_rc}")
endfunction()

# A test-key build (cmake/PublicKey.cmake) says so where a user looks.
set(_description "quorvel: Ed25519 token signature check")
if(QUORVEL_TEST_KEY_BUILD)
    string(APPEND _description " (TEST KEY - do not ship)")
endif()
quorvel_version_resource(quorvel VFT_DLL quorvel.dll "${_description}")
