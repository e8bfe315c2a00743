# The Windows builds' test Python (QUORVEL_TEST_PYTHON): a virtual
# environment in the build tree with pefile, which reads the DLL's tables and
# version resource, pinned and hash-checked by tests/requirements.txt. The
# other Python tests run with the system's python3 (Testing.cmake).

set(_venv "${CMAKE_BINARY_DIR}/test-venv")
set(_requirements "${PROJECT_SOURCE_DIR}/tests/requirements.txt")
set(_stamp "${_venv}/requirements.txt")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT EXISTS "${_stamp}" OR "${_requirements}" IS_NEWER_THAN "${_stamp}")
    message(STATUS "Setting up the test Python environment in ${_venv}")
    execute_process(COMMAND "${Python3_EXECUTABLE}" -m venv "${_venv}"
                    RESULT_VARIABLE _status)
    if(_status EQUAL 0)
        execute_process(
            COMMAND "${_venv}/bin/python" -m pip install --quiet
                    --require-hashes -r "${_requirements}"
            RESULT_VARIABLE _status)
    endif()
    if(NOT _status EQUAL 0)
        message(FATAL_ERROR
            "Could not install the test requirements (${_requirements}) "
            "from the Python package index.")
    endif()
    configure_file("${_requirements}" "${_stamp}" COPYONLY)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_requirements}")
set(QUORVEL_TEST_PYTHON "${_venv}/bin/python")
