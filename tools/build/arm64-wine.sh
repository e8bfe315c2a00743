#!/bin/sh
# Sets up Debian 12's Wine for ARM64, to run ARM64 Windows programs under
# qemu-aarch64-static, in a folder of CACHE, and prints that folder (a
# sysroot for qemu's -L). Nothing is installed: the packages are fetched
# with `apt-get download` and unpacked with `dpkg -x`. Each file is checked
# against the SHA-256 that apt's package lists (signed by Debian) record
# before it is unpacked, and the folder is named after the exact versions,
# so a set once made is used as it is and a new version makes a new one.
#
#   tools/build/arm64-wine.sh CACHE
#
# Needs the arm64 package lists (tools/build/install-deps.sh adds them:
# dpkg --add-architecture arm64, apt-get update), not root.
#
# What it downloads (about 30 MB, 250 MB unpacked): wine64 and libwine
# 8.0~repack-4, and the libraries they load under qemu: libc6, libgcc-s1,
# liblzma5, libunwind8, and libfreetype6 with libbrotli1, libpng16-16 and
# zlib1g (without FreeType every Wine process that starts prints a warning
# about it), at the versions the lists give.
set -eu

[ $# -eq 1 ] || { echo "usage: $0 CACHE" >&2; exit 2; }
cache=$1
wine_version="8.0~repack-4"
packages="wine64:arm64=$wine_version libwine:arm64=$wine_version
  libc6:arm64 libgcc-s1:arm64 liblzma5:arm64 libunwind8:arm64
  libfreetype6:arm64 libbrotli1:arm64 libpng16-16:arm64 zlib1g:arm64"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "$0: no arm64 package lists: run tools/build/install-deps.sh (make deps)" >&2
    exit 1
fi

# "package version sha256 file" for each, as the lists have it (one
# apt-cache run: each reads all the lists).
describe() {
    # shellcheck disable=SC2086
    apt-cache show --no-all-versions $packages | awk '
        /^Package:/ { name = $2 ":arm64" }
        /^Version:/ { version = $2 }
        /^SHA256:/ { sha = $2 }
        /^$/ && name != "" { print name, version, sha, deb(name, version); name = "" }
        END { if (name != "") print name, version, sha, deb(name, version) }
        # The file name apt-get download writes (the colon of an epoch as %3a).
        function deb(name, version) {
            sub(":arm64$", "", name); gsub(":", "%3a", version)
            return name "_" version "_arm64.deb"
        }'
}

# Wine starts the programs it needs itself (wineboot, services) through
# wine64-preloader, which the arm64 package lacks, and its wineserver through
# a script that runs the machine's own (x86-64) server, which refuses
# AArch64 clients: both become scripts that run the arm64 program under
# qemu, finding the sysroot from where they are.
add_stand_ins() {
    for name in wine64-preloader wineserver; do
        program=""
        [ "$name" = wineserver ] && program='"$root/usr/lib/wine/wineserver64" '
        cat > "$1/usr/lib/wine/$name" <<STAND_IN
#!/bin/sh
root=\$(cd "\$(dirname "\$0")/../../.." && pwd)
exec qemu-aarch64-static -L "\$root" $program"\$@"
STAND_IN
        chmod 755 "$1/usr/lib/wine/$name"
    done
}

wanted=$(describe)
# shellcheck disable=SC2086
if [ "$(printf '%s\n' "$wanted" | wc -l)" -ne "$(printf '%s\n' $packages | wc -l)" ]; then
    echo "$0: apt's lists lack one of: $packages (make deps updates them)" >&2
    exit 1
fi
key=$(printf '%s\n' "$wanted" | sha256sum | cut -c1-16)
root="$cache/wine-arm64-$key"
if [ -f "$root/.complete" ]; then
    echo "$root"
    exit 0
fi

mkdir -p "$cache"
# One setup at a time; a second caller waits and then finds it made.
exec 9>>"$cache/wine-arm64.lock"
flock 9
if [ ! -f "$root/.complete" ]; then
    work=$(mktemp -d "$cache/wine-arm64.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    (
        cd "$work"
        printf '%s\n' "$wanted" | while read -r name version sha file; do
            apt-get download -q "$name=$version" >/dev/null 2>download.log \
                || { cat download.log >&2; exit 1; }
            echo "$sha  $file" | sha256sum -c --quiet - \
                || { echo "$0: $file is not the file apt's lists name" >&2; exit 1; }
            dpkg -x "$file" sysroot
            rm "$file"
        done
    )
    add_stand_ins "$work/sysroot"
    rm -rf "$root"
    mv "$work/sysroot" "$root"
    printf '%s\n' "$wanted" > "$root/.complete"
fi
echo "$root"
