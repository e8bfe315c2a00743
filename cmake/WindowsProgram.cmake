# quorvel_windows_program(target [WMAIN])
#
# A plain Windows program built by mingw-w64: the C and C++ runtimes and
# libgcc linked in (-static), so that it runs anywhere with nothing beside it
# but quorvel.dll. WMAIN: it starts at wmain, to get its arguments as UTF-16
# (-municode). For any other target platform it adds nothing.
#
# The test projects built outside quorvel's build (tests/dll_hosts) include
# this file by its path.
function(quorvel_windows_program target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "WMAIN" "" "")
    if(NOT WIN32 OR MSVC)
        return()
    endif()
    target_link_options(${target} PRIVATE -static)
    if(arg_WMAIN)
        target_compile_options(${target} PRIVATE -municode)
        target_link_options(${target} PRIVATE -municode)
    endif()
endfunction()
