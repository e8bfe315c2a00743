#!/bin/sh
# Sets up Debian 12's Wine for ARM64, to run ARM64 Windows programs under
# qemu-aarch64-static, in a folder of CACHE, and prints that folder (a
# sysroot for qemu's -L). Nothing is installed: the packages are fetched
# with `apt-get download` and unpacked with `dpkg -x`. Each file is checked
# against the SHA-256 that apt's package lists (signed by Debian) record
# before it is unpacked, and the folder is named after the exact versions,
# so a set once made is used as it is and a new version makes a new one.
#
#   tools/setup/arm64-wine.sh CACHE
#
# Needs the arm64 package lists (tools/setup/install-deps.sh adds them:
# dpkg --add-architecture arm64, apt-get update), not root.
#
# What it downloads (about 29 MB, 246 MB unpacked): wine64 and libwine
# 8.0~repack-4, and the libraries they load under qemu: libc6, libgcc-s1,
# liblzma5, libunwind8, at the versions the lists give.
set -eu

[ $# -eq 1 ] || { echo "usage: $0 CACHE" >&2; exit 2; }
cache=$1
wine_version="8.0~repack-4"
packages="wine64:arm64=$wine_version libwine:arm64=$wine_version
  libc6:arm64 libgcc-s1:arm64 liblzma5:arm64 libunwind8:arm64"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "$0: no arm64 package lists: run tools/setup/install-deps.sh (make deps)" >&2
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
        /^Filename:/ { file = $2; sub(".*/", "", file) }
        /^$/ && name != "" { print name, version, sha, file; name = "" }
        END { if (name != "") print name, version, sha, file }'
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
if [ "$(printf '%s\n' "$wanted" | wc -l)" -ne 6 ]; then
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
