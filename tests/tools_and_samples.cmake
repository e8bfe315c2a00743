# What a host developer runs: quorvel-cli, a key pair of their own made and
# used with OpenSSL, and the samples of examples/. Included by
# tests/CMakeLists.txt after the Wine fixture is defined.

set(_tests "${CMAKE_CURRENT_SOURCE_DIR}")
set(_crate "${CMAKE_BINARY_DIR}/_deps/monocypher/monocypher-sys-4.0.2.crate")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_python "${Python3_EXECUTABLE}")

if(WIN32)
    quorvel_add_wine_test(NAME cli
        COMMAND "${_python}" "${_tests}/test_cli.py"
                wine "$<TARGET_FILE:quorvel-cli>" "${PROJECT_VERSION}")
    # Configured like the release preset: a key is required.
    quorvel_add_wine_test(NAME own_key
        COMMAND "${_python}" "${_tests}/test_own_key.py"
                --work "${CMAKE_CURRENT_BINARY_DIR}/own-key" --crate "${_crate}" --runner wine
                -- "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" -DQUORVEL_REQUIRE_KEY=ON)
    foreach(_sample IN ITEMS verify_token load_library)
        quorvel_add_wine_test(NAME sample_${_sample}
            COMMAND "${_python}" "${_tests}/test_samples.py" wine "$<TARGET_FILE:${_sample}>")
    endforeach()
else()
    add_test(NAME cli
        COMMAND "${_python}" "${_tests}/test_cli.py"
                "$<TARGET_FILE:quorvel-cli>" "${PROJECT_VERSION}")
    add_test(NAME own_key
        COMMAND "${_python}" "${_tests}/test_own_key.py"
                --work "${CMAKE_CURRENT_BINARY_DIR}/own-key" --crate "${_crate}")
    add_test(NAME sample_verify_token
        COMMAND "${_python}" "${_tests}/test_samples.py" "$<TARGET_FILE:verify_token>")
    add_test(NAME sample_python
        COMMAND "${_python}" "${_tests}/test_samples.py"
                "${_python}" "${PROJECT_SOURCE_DIR}/examples/python/verify_token.py")
    set_tests_properties(sample_python PROPERTIES
        ENVIRONMENT "QUORVEL_LIBRARY=$<TARGET_FILE:quorvel>")
    # C#, VBA and the Windows half of the Python sample cannot run here.
    add_test(NAME sample_declarations
        COMMAND "${_python}" "${_tests}/check_sample_declarations.py")
endif()
