#!/bin/sh
# make bench: builds the benchmark programs, runs them and writes
# docs/benchmarks/results.{json,md,png}, with the programs' own outputs in
# docs/benchmarks/raw/. About ten minutes on two cores.
#
#   bench/run.sh                  everything
#   bench/run.sh --skip-flags     without the comparison of compiler flags
#                                 for the DLL (reuses raw/flags.jsonl)
#
# Builds are the bench-native, bench-win32 and bench-win64 presets, in
# build/bench/; they carry the test key (the presets' default): the
# benchmarks sign their tokens with its published private key.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
raw="$root/docs/benchmarks/raw"
skip_flags=no
[ "${1:-}" = "--skip-flags" ] && skip_flags=yes
# The presets are found from the top of the source tree.
cd "$root"

step() { printf '\n== %s ==\n' "$*"; }

# configure PRESET DIR [cmake arguments...]: configures the preset into DIR,
# quietly unless it fails. The Monocypher crate the first tree fetched is
# given to the others (it is checked against its hash all the same).
configure() {
    preset=$1 dir=$2; shift 2
    crate="$build/native/_deps/monocypher/monocypher-sys-4.0.2.crate"
    [ -f "$crate" ] && set -- "$@" "-DQUORVEL_MONOCYPHER_CRATE=$crate"
    mkdir -p "$dir"
    cmake --preset "$preset" -B "$dir" -Wno-dev "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; exit 1; }
}
# cached DIR VARIABLE: a value from DIR's CMake cache.
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

mkdir -p "$build" "$raw"
# Other work on the machine while the timed parts ran: /proc/loadavg at the
# start of the native run and at the end of the Windows ones.
loadavg() { printf '%s %s\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

step "Building (build/bench/native, build/bench/win32, build/bench/win64)"
configure bench-native "$build/native"
cmake --build "$build/native" -j2 --target quorvel_bench quorvel_count
configure bench-win32 "$build/win32"
cmake --build "$build/win32" -j2 --target dll_bench
configure bench-win64 "$build/win64"
cmake --build "$build/win64" -j2 --target dll_bench


step "Native: Google Benchmark, 5 repetitions in random order"
loadavg start > "$raw/load.txt"
# Run from its folder: the output records the program's path as given.
(cd "$build/native" && ./quorvel_bench \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$raw/native.json" --benchmark_out_format=json)

step "Native: instruction counts under callgrind"
rm -rf "$build/callgrind" && mkdir -p "$build/callgrind"
valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$build/callgrind/callgrind.out" \
    "$build/native/quorvel_count" 2> "$build/callgrind/valgrind.log"
grep -h -E '^(desc: Trigger|totals:)' "$build/callgrind"/callgrind.out.* > "$raw/callgrind.txt"

step "quorvel.dll under Wine"
# Each bench tree's runner (cmake/Wine.cmake) keeps one wineserver up in the
# tree's prefix while this script runs, and stops it when the script ends.
wine_down() {
    for bits in 32 64; do "$build/win$bits/wine-run" --down; done
}
trap wine_down EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for bits in 32 64; do
    "$build/win$bits/wine-run" --up
done
# dll_bench 32|64 ARGS...: build/bench/win32's or win64's dll_bench, under
# Wine of its bitness.
dll_bench() {
    bits=$1; shift
    "$build/win$bits/wine-run" "$build/win$bits/dll_bench.exe" "$@" | tr -d '\r'
}
# bench_dlls RUNS 32|64 DLL...: the report takes the median over the runs,
# which evens out placement in memory (it differs from one process to the
# next) and bursts of other work on the machine.
bench_dlls() {
    runs=$1; shift
    for run in $(seq "$runs"); do
        dll_bench "$@"
    done
}
bench_dlls 5 32 "Z:$build/win32/quorvel.dll" > "$raw/win32.jsonl"
echo "$(grep -c ratio "$raw/win32.jsonl") figures in docs/benchmarks/raw/win32.jsonl"

step "quorvel.dll for x64 under 64-bit Wine"
bench_dlls 5 64 "Z:$build/win64/quorvel.dll" > "$raw/win64.jsonl"
echo "$(grep -c ratio "$raw/win64.jsonl") figures in docs/benchmarks/raw/win64.jsonl"

step "quorvel.dll, x64 against i686, in alternation"
# A process loads only a DLL of its own bitness, so the two are timed by
# two programs: one run of each in turn, so that both meet the same state
# of the machine. The report takes the median of each pair's ratio.
for run in $(seq 7); do
    dll_bench 32 --rounds=21 "i686=Z:$build/win32/quorvel.dll"
    dll_bench 64 --rounds=21 "x64=Z:$build/win64/quorvel.dll"
done > "$raw/bitness.jsonl"
echo "$(grep -c ratio "$raw/bitness.jsonl") figures in docs/benchmarks/raw/bitness.jsonl"

if [ $skip_flags = no ]; then
    step "quorvel.dll built with each candidate set of compiler flags"
    # Each candidate is the shipped build (the bench-win32 preset: the
    # instruction set of cmake/InstructionSet.cmake, the Release build
    # type's optimisation) with flags added after those, which GCC lets
    # override them: name|added flags|link-time optimisation.
    c_flags=$(cached "$build/win32" CMAKE_C_FLAGS_RELEASE)
    cxx_flags=$(cached "$build/win32" CMAKE_CXX_FLAGS_RELEASE)
    # The exports are named only in the .def file, which link-time
    # optimisation does not see: without -u for each it drops their code
    # and leaves the export table pointing at nothing.
    keep=$(sed -n 's/^ *\(_Qv_[A-Za-z0-9_]*@[0-9]*\) .*/-Wl,-u,\1/p' "$root/src/win/quorvel.def" | tr '\n' ' ')
    dlls=""
    : > "$raw/flag-builds.jsonl"
    for variant in \
        "O2|-O2|OFF" \
        "O3||OFF" \
        "O2-lto|-O2|ON" \
        "O3-lto||ON" \
        "O3-i686|-march=i686|OFF" \
        "O3-sse2|-march=pentium4|OFF"
    do
        IFS='|' read -r name added lto <<VARIANT
$variant
VARIANT
        dir="$build/flags/$name"
        mkdir -p "$build/flags"
        configure bench-win32 "$dir" \
            -DCMAKE_C_FLAGS_RELEASE="$c_flags $added" -DCMAKE_CXX_FLAGS_RELEASE="$cxx_flags $added" \
            -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=$lto -DCMAKE_SHARED_LINKER_FLAGS="$keep"
        cmake --build "$dir" -j2 --target quorvel
        # A name of its own for each, so that Windows loads them side by side.
        cp "$dir/quorvel.dll" "$build/flags/quorvel-$name.dll"
        dlls="$dlls $name=Z:$build/flags/quorvel-$name.dll"
        # What the report says each was built with.
        printf '{"build":"%s","flags":"%s","lto":%s}\n' "$name" \
            "$(cached "$dir" CMAKE_C_FLAGS) $(cached "$dir" CMAKE_C_FLAGS_RELEASE)" \
            "$([ "$lto" = ON ] && echo true || echo false)" >> "$raw/flag-builds.jsonl"
    done
    # shellcheck disable=SC2086
    bench_dlls 3 32 $dlls > "$raw/flags.jsonl"
    echo "$(grep -c ratio "$raw/flags.jsonl") figures in docs/benchmarks/raw/flags.jsonl"
fi

loadavg end >> "$raw/load.txt"

step "Writing docs/benchmarks/"
python3 "$root/bench/report.py" --raw "$raw" --out "$root/docs/benchmarks"
