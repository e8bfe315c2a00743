# For the test scripts run with `cmake -P`: run(command...) runs a command
# and stops the script when it fails, showing what the command printed.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                    OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "Failed (${status}): ${ARGN}\n${output}")
    endif()
endfunction()
