# Installs quorvel.dll from a Windows build tree into a scratch prefix,
# builds tests/install/msvc_host.c against it the way Microsoft's tools
# build a host (clang in its MSVC mode, lld-link, no C runtime, the
# installed quorvel.lib), and runs it next to the installed DLL.
#
#   cmake -DBUILD_DIR=<quorvel build tree> -DSCRATCH=<scratch dir>
#         -DMACHINE=x86|x64 -DCLANG=<clang> -DLLD_LINK=<lld-link>
#         -DRUNNER=<wine> -P msvc_host.cmake

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "Failed (${status}): ${ARGN}")
    endif()
endfunction()

if(MACHINE STREQUAL "x86")
    set(triple i686)
    # mingw's kernel32 import objects carry no SafeSEH mark; the host
    # installs no handler either.
    set(machine_options /safeseh:no)
elseif(MACHINE STREQUAL "x64")
    set(triple x86_64)
    set(machine_options "")
else()
    message(FATAL_ERROR "MACHINE must be x86 or x64, not '${MACHINE}'")
endif()

set(prefix "${SCRATCH}/prefix")
file(REMOVE_RECURSE "${SCRATCH}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# /GS- and /Zl: no security cookie and no default C runtime library, which
# this host does without.
run("${CLANG}" --driver-mode=cl "--target=${triple}-pc-windows-msvc" /nologo /c /O2 /W4 /WX
    /GS- /Zl "/I${prefix}/include" "/Fo${SCRATCH}/msvc_host.obj"
    -- "${CMAKE_CURRENT_LIST_DIR}/msvc_host.c")
run("${LLD_LINK}" /nologo "/machine:${MACHINE}" ${machine_options} /subsystem:console
    /entry:HostMain /nodefaultlib "/out:${SCRATCH}/msvc_host.exe" "${SCRATCH}/msvc_host.obj"
    "${prefix}/lib/quorvel.lib" "/usr/${triple}-w64-mingw32/lib/libkernel32.a")
file(COPY "${prefix}/bin/quorvel.dll" DESTINATION "${SCRATCH}")
run(${RUNNER} "${SCRATCH}/msvc_host.exe")
