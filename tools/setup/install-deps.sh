#!/bin/sh
# Installs what building and testing quorvel needs on Debian 12, and nothing
# when it is all there already. Needs root (or sudo) only when something is
# missing.
set -eu

packages="cmake ninja-build g++ python3 python3-venv openssl libgtest-dev
  gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32
  gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
  clang libclang-rt-dev
  libbenchmark-dev libsodium-dev libssl-dev valgrind"
# lld-link makes the MSVC import library; pkgconf serves the installed
# package's test host.
packages="$packages lld pkgconf"
# The clang-cl builds (make clang-cl): clang-cl, llvm-rc and llvm-lib; the
# ARM64 DLL's test programs are AArch64 Linux ones, run under QEMU.
packages="$packages clang-tools llvm qemu-user-static g++-aarch64-linux-gnu"
# The C# sample is compiled (not run) with Mono's compiler.
packages="$packages mono-mcs"
# make release signs with osslsigncode (Authenticode) and zips with Python.
packages="$packages osslsigncode"
# quorvel-cli's verify-jwt parses JSON with nlohmann/json (header-only).
packages="$packages nlohmann-json3-dev"
# The signer recipes of examples/signers/ and the JWT tests: Python's
# cryptography and PyNaCl (libsodium), PyJWT and jwcrypto.
packages="$packages python3-cryptography python3-nacl python3-jwt python3-jwcrypto"
# A target that needs more (make bench: gnuplot) names it on the command line.
packages="$packages $*"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" \
        || missing="$missing $p"
done
# The ARM64 DLL's tests run under Debian's arm64 Wine, which
# tools/setup/arm64-wine.sh fetches and unpacks into a cache of the build's
# (it says what it downloads): it needs the arm64 package lists, and nothing
# of arm64 is installed.
arm64_lists=yes
dpkg --print-foreign-architectures | grep -qx arm64 || arm64_lists=no
if [ -z "$missing" ] && [ "$arm64_lists" = yes ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
if [ "$arm64_lists" = no ]; then
    echo "Adding the arm64 package lists (lists only: Wine for ARM64 is unpacked, not installed)"
    $sudo dpkg --add-architecture arm64
fi
# Wine's 32-bit half lives in Debian's i386 architecture.
case "$missing" in
    *wine32*)
        dpkg --print-foreign-architectures | grep -qx i386 \
            || $sudo dpkg --add-architecture i386 ;;
esac
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
[ -n "$missing" ] || exit 0
echo "Installing:$missing"
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends $missing
