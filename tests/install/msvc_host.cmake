# Part of check_install.cmake, after the install: builds msvc_host.c
# against the installed package the way Microsoft's tools build a host
# (clang in its MSVC mode, lld-link, no C runtime, the installed
# quorvel.lib), and runs it next to the installed DLL.
#
#   MSVC_MACHINE  x86, x64 or arm64
#   CLANG, LLD_LINK, RUNNER  the programs that compile, link and run it;
#                 without RUNNER (ARM64) it is built only, which checks that
#                 quorvel.lib gives the names the host's calls refer to
#   LLVM_DLLTOOL  for ARM64: makes KERNEL32's import library, which no
#                 package here ships for that machine

if(MSVC_MACHINE STREQUAL "x86")
    set(triple i686)
    # mingw's kernel32 import objects carry no SafeSEH mark; the host
    # installs no handler either.
    set(machine_options /safeseh:no)
elseif(MSVC_MACHINE STREQUAL "x64")
    set(triple x86_64)
    set(machine_options "")
elseif(MSVC_MACHINE STREQUAL "arm64")
    set(triple aarch64)
    set(machine_options "")
else()
    message(FATAL_ERROR "MSVC_MACHINE must be x86, x64 or arm64, not '${MSVC_MACHINE}'")
endif()

set(msvc_dir "${SCRATCH}/msvc-host")
file(MAKE_DIRECTORY "${msvc_dir}")
set(kernel32 "/usr/${triple}-w64-mingw32/lib/libkernel32.a")
if(MSVC_MACHINE STREQUAL "arm64")
    set(kernel32 "${msvc_dir}/kernel32.lib")
    file(WRITE "${msvc_dir}/kernel32.def"
        "LIBRARY KERNEL32.dll\nEXPORTS\n    ExitProcess\n    GetStdHandle\n    WriteFile\n")
    run("${LLVM_DLLTOOL}" -m arm64 -d "${msvc_dir}/kernel32.def" -l "${kernel32}")
endif()
# /GS- and /Zl: no security cookie and no default C runtime library, which
# this host does without.
run("${CLANG}" --driver-mode=cl "--target=${triple}-pc-windows-msvc" /nologo /c /O2 /W4 /WX
    /GS- /Zl "/I${prefix}/include" "/Fo${msvc_dir}/msvc_host.obj"
    -- "${CMAKE_CURRENT_LIST_DIR}/msvc_host.c")
run("${LLD_LINK}" /nologo "/machine:${MSVC_MACHINE}" ${machine_options} /subsystem:console
    /entry:HostMain /nodefaultlib "/out:${msvc_dir}/msvc_host.exe" "${msvc_dir}/msvc_host.obj"
    "${prefix}/lib/quorvel.lib" "${kernel32}")
if(RUNNER)
    file(COPY "${prefix}/bin/quorvel.dll" DESTINATION "${msvc_dir}")
    run(${RUNNER} "${msvc_dir}/msvc_host.exe")
endif()
