#!/usr/bin/env python3
"""Turns the benchmark programs' outputs into docs/benchmarks/results.*.

Reads, from the folder given with --raw (bench/run.sh fills it):
  native.json    Google Benchmark: medians of 5 repetitions
  callgrind.txt  "desc: Trigger: Client Request: <label>" and "totals: <n>"
                 for each call counted alone
  win32.jsonl    dll_bench: quorvel.dll against raw i686 Monocypher
  win64.jsonl    dll_bench: the x64 quorvel.dll against raw x64 Monocypher
  bitness.jsonl  dll_bench: the i686 and the x64 DLL, runs in alternation
  flags.jsonl    dll_bench: quorvel.dll built with candidate compiler flags
  flag-builds.jsonl  each candidate's name, compiler flags and link-time
                 optimisation, in run.sh's order

Writes results.json (every figure), results.md (the tables) and
results.png (the plot) to --out. Every figure is set against raw Monocypher
measured in the same run: a ratio is the other's time per call divided by
raw Monocypher's, so 1.010 is 1% slower and 0.800 is 20% faster.

The token and digest sizes are bench/bench_data.h's, read from the native
benchmark's names; the candidate builds are run.sh's.
"""
import argparse
import json
import os
import platform
import subprocess
import tempfile

# Set by main() from the native benchmark's names (verify/monocypher/<n>,
# blake2b-256/monocypher/<n>).
TOKEN_SIZES = []
DIGEST_SIZES = []

VERIFIERS = [
    ("monocypher", "Monocypher `crypto_ed25519_check`"),
    ("quorvel_str", "`Qv_VerifyTokenStr`"),
    ("quorvel_hex", "`Qv_VerifyTokenHex`"),
    ("libsodium", "libsodium `crypto_sign_verify_detached`"),
    ("openssl", "OpenSSL `EVP_DigestVerify`"),
]
DIGESTS = [
    ("blake2b-256/monocypher", "Monocypher `crypto_blake2b` (32)"),
    ("blake2b-256/quorvel", "`Qv_Blake2b_32`"),
    ("blake2b-256/libsodium", "libsodium `crypto_generichash` (32)"),
    ("blake2b-512/monocypher", "Monocypher `crypto_blake2b` (64)"),
    ("blake2b-512/openssl", "OpenSSL BLAKE2b-512 (`EVP_blake2b512`)"),
]

GOAL_EXPORT = 1.01      # the exports: at most 1% over raw Monocypher
GOAL_HEX = 1.02         # the hex entry: at most 2% over raw verification
GOAL_SCALING = 1.9      # two threads: at least 1.9 times one


def size_name(n):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def time_name(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def run(*command):
    try:
        return subprocess.run(command, capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine(native_context, raw):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/etc/os-release") as f:
        os_release = dict(line.rstrip().split("=", 1) for line in f if "=" in line)
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "mhz": native_context.get("mhz_per_cpu"),
        "os": os_release.get("PRETTY_NAME", "").strip('"') + ", Linux " + platform.release(),
        # Other work on the machine: above `cores`, the timed figures were
        # contended.
        "load_average": load_average(raw),
        "native_compiler": run("gcc", "--version").splitlines()[0],
        "i686_compiler": "i686-w64-mingw32-gcc (Debian package gcc-mingw-w64-i686 "
                         + run("dpkg-query", "-W", "-f=${Version}", "gcc-mingw-w64-i686") + ")",
        "monocypher_flags": native_context.get("monocypher_flags"),
        "wine": run("wine", "--version"),
        "valgrind": run("valgrind", "--version"),
        "google_benchmark": run("dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev"),
        "libsodium": native_context.get("libsodium"),
        "openssl": native_context.get("openssl"),
    }


def load_average(raw):
    path = os.path.join(raw, "load.txt")
    if not os.path.exists(path):
        return "not recorded"
    with open(path) as f:
        parts = [line.split() for line in f if line.strip()]
    return "; ".join(f"{p[0]}: {' / '.join(p[1:])}" for p in parts) + " (1, 5, 15 min)"


# --- Reading ------------------------------------------------------------------

def read_native(path):
    with open(path) as f:
        data = json.load(f)
    to_ns = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            raise SystemExit(f"{b['run_name']}: {b.get('error_message')}")
        scale = to_ns[b["time_unit"]]
        medians[b["run_name"]] = {
            "cpu_ns": b["cpu_time"] * scale,
            "real_ns": b["real_time"] * scale,
            "calls_per_s": b.get("items_per_second"),
            "paired_ratio": b.get("ratio_to_raw"),
        }
    return data["context"], medians


def read_callgrind(path):
    counts, label = {}, None
    with open(path) as f:
        for line in f:
            if line.startswith("desc: Trigger: Client Request:"):
                label = line.split("Client Request:", 1)[1].strip()
            elif line.startswith("totals:") and label:
                counts[label] = int(line.split()[1])
                label = None
    return counts


def sizes(medians, prefix):
    """The sizes the benchmark ran, from names such as verify/monocypher/64."""
    return sorted({int(name[len(prefix):]) for name in medians
                   if name.startswith(prefix) and name[len(prefix):].isdigit()})


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


# The file holds several runs of dll_bench, one after the other; a figure is
# the median over the runs.
def read_dll_bench(path):
    if not os.path.exists(path):
        return None, {}
    context, runs = None, {}
    with open(path) as f:
        for line in f:
            entry = json.loads(line)
            if "context" in entry:
                context = entry["context"]
            else:
                cases = runs.setdefault(entry["case"], {})
                impl = cases.setdefault(entry["impl"], {"ns": [], "ratio": []})
                impl["ns"].append(entry["ns_per_call"])
                impl["ratio"].append(entry["ratio"])
    results = {case: {impl: {"ns": median(v["ns"]), "ratio": median(v["ratio"]),
                             "runs": len(v["ns"])}
                      for impl, v in impls.items()}
               for case, impls in runs.items()}
    return context, results


# The i686 and x64 runs in alternation: for each case and export, the
# median over the pairs of runs of x64's time per call over i686's.
def read_bitness(path):
    if not os.path.exists(path):
        return None
    times = {"i686": {}, "x64": {}}
    with open(path) as f:
        for line in f:
            entry = json.loads(line)
            arch, _, impl = entry.get("impl", "").partition("/")
            if arch in times:
                times[arch].setdefault((entry["case"], impl), []).append(entry["ns_per_call"])
    figures = {}
    for key, i686 in times["i686"].items():
        x64 = times["x64"][key]
        figures.setdefault(key[0], {})[key[1]] = {
            "x64_over_i686": median([b / a for a, b in zip(i686, x64)]),
            "i686_ns": median(i686), "x64_ns": median(x64), "pairs": min(len(i686), len(x64))}
    return figures


# --- Figures ------------------------------------------------------------------

# Ratios come from the paired runs (the call and raw Monocypher's in
# alternation); the separate runs' ratio is kept beside it.
def use_paired_ratio(entry, paired):
    entry["separate_ratio"] = entry["ratio"]
    entry["ratio"] = paired["paired_ratio"]


def native_figures(medians):
    verify = {}
    for n in TOKEN_SIZES:
        base = medians[f"verify/monocypher/{n}"]["cpu_ns"]
        verify[n] = {impl: {"ns": medians[f"verify/{impl}/{n}"]["cpu_ns"],
                            "ratio": medians[f"verify/{impl}/{n}"]["cpu_ns"] / base}
                     for impl, _ in VERIFIERS}
        for impl, _ in VERIFIERS[1:]:
            use_paired_ratio(verify[n][impl], medians[f"paired/verify/{impl}/{n}"])
    digest = {}
    for n in DIGEST_SIZES:
        digest[n] = {}
        for impl, _ in DIGESTS:
            ns = medians[f"{impl}/{n}"]["cpu_ns"]
            base = medians[f"{impl.split('/')[0]}/monocypher/{n}"]["cpu_ns"]
            digest[n][impl] = {"ns": ns, "ratio": ns / base,
                               "mb_per_s": n / ns * 1e3 if n else None}
        for impl, _ in DIGESTS:
            if "monocypher" not in impl:
                use_paired_ratio(digest[n][impl], medians[f"paired/{impl}/{n}"])
    threads = {}
    for impl in ("monocypher", "quorvel_str"):
        one = medians[f"threads/verify/{impl}/64/real_time/threads:1"]
        two = medians[f"threads/verify/{impl}/64/real_time/threads:2"]
        # Wall-clock scaling needs two idle cores. CPU time per call shows
        # what the threads cost each other whatever else the machine runs:
        # if it stays the same, two free cores give twice the calls.
        threads[impl] = {
            "calls_per_s_1": one["calls_per_s"], "calls_per_s_2": two["calls_per_s"],
            "scaling": two["calls_per_s"] / one["calls_per_s"],
            "cpu_ns_1": one["cpu_ns"], "cpu_ns_2": two["cpu_ns"],
            "cpu_scaling": 2 * one["cpu_ns"] / two["cpu_ns"],
            "core_share_1": one["cpu_ns"] / one["real_ns"]}
    return {"verify": verify, "digest": digest, "threads": threads}


def callgrind_figures(counts):
    rows = {}
    for kind, raw, exports, sizes in (
            ("verify", "verify/monocypher", ("verify/quorvel_str", "verify/quorvel_hex"), TOKEN_SIZES),
            ("blake2b-256", "blake2b-256/monocypher", ("blake2b-256/quorvel",), DIGEST_SIZES)):
        for n in sizes:
            base = counts[f"{raw}/{n}"]
            for export in exports:
                ours = counts[f"{export}/{n}"]
                rows[f"{export}/{n}"] = {"monocypher": base, "export": ours,
                                         "extra": ours - base, "ratio": ours / base}
    return rows


def dll_figures(results, native, arch):
    verify, digest = {}, {}
    for n in TOKEN_SIZES:
        verify[n] = dict(results[f"verify/{n}"])
        verify[n][f"{arch}_over_native"] = (
            verify[n]["monocypher"]["ns"] / native["verify"][n]["monocypher"]["ns"])
    for n in DIGEST_SIZES:
        digest[n] = dict(results[f"blake2b-256/{n}"])
        digest[n][f"{arch}_over_native"] = (
            digest[n]["monocypher"]["ns"] / native["digest"][n]["blake2b-256/monocypher"]["ns"])
    return {"verify": verify, "digest": digest}


# The candidate builds in run.sh's order, with their flags where run.sh
# recorded them; otherwise in the order the results name them.
def read_flag_builds(path, results):
    if os.path.exists(path):
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    names = []
    for impls in results.values():
        for impl in impls:
            name = impl.partition("/")[0]
            if "/" in impl and name not in names:
                names.append(name)
    return [{"build": name} for name in names]


def flag_figures(results, builds):
    table = {}
    for variant in (b["build"] for b in builds):
        row = {}
        for case, impls in results.items():
            key = f"{variant}/quorvel_str" if case.startswith("verify") else f"{variant}/quorvel"
            if key in impls:
                row[case] = impls[key]
        if row:
            table[variant] = row
    return table


def goals(native, counts, win32, win64):
    def worst(pairs):
        name, value = max(pairs, key=lambda p: p[1])
        return {"worst": round(value, 4), "at": name}

    str_pairs = [(f"native {size_name(n)}", native["verify"][n]["quorvel_str"]["ratio"])
                 for n in TOKEN_SIZES]
    hex_pairs = [(f"native {size_name(n)}", native["verify"][n]["quorvel_hex"]["ratio"])
                 for n in TOKEN_SIZES]
    dig_pairs = [(f"native {size_name(n)}", native["digest"][n]["blake2b-256/quorvel"]["ratio"])
                 for n in DIGEST_SIZES if n >= 1024]
    for label, dll in (("i686", win32), ("x64", win64)):
        if not dll:
            continue
        str_pairs += [(f"{label} {size_name(n)}", dll["verify"][n]["quorvel_str"]["ratio"])
                      for n in TOKEN_SIZES]
        hex_pairs += [(f"{label} {size_name(n)}", dll["verify"][n]["quorvel_hex"]["ratio"])
                      for n in TOKEN_SIZES]
        dig_pairs += [(f"{label} {size_name(n)}", dll["digest"][n]["quorvel"]["ratio"])
                      for n in DIGEST_SIZES if n >= 1024]
    instr = lambda prefix, sizes: [(f"{size_name(n)}", counts[f"{prefix}/{n}"]["ratio"])
                                   for n in sizes]
    result = {
        "verify_export": {"goal": GOAL_EXPORT, "timed": worst(str_pairs),
                          "instructions": worst(instr("verify/quorvel_str", TOKEN_SIZES))},
        "digest_export_1KiB_up": {"goal": GOAL_EXPORT, "timed": worst(dig_pairs),
                                  "instructions": worst(instr("blake2b-256/quorvel",
                                                              [n for n in DIGEST_SIZES if n >= 1024]))},
        "hex_entry": {"goal": GOAL_HEX, "timed": worst(hex_pairs),
                      "instructions": worst(instr("verify/quorvel_hex", TOKEN_SIZES))},
        "two_threads": {"goal": GOAL_SCALING,
                        "scaling": {impl: round(t["scaling"], 3)
                                    for impl, t in native["threads"].items()},
                        "cpu_scaling": {impl: round(t["cpu_scaling"], 3)
                                        for impl, t in native["threads"].items()}},
    }
    for key in ("verify_export", "digest_export_1KiB_up", "hex_entry"):
        g = result[key]
        g["met_by_instructions"] = g["instructions"]["worst"] <= g["goal"]
        g["met_by_time"] = g["timed"]["worst"] <= g["goal"]
    result["two_threads"]["met"] = min(result["two_threads"]["scaling"].values()) >= GOAL_SCALING
    return result


# --- Writing ------------------------------------------------------------------

def cell(entry):
    return f"{entry['ratio']:.3f} ({time_name(entry['ns'])})"


def markdown(results):
    m, nat, cg, w, fl, g = (results[k] for k in
                            ("machine", "native", "callgrind", "win32", "flags", "goals"))
    out = []
    add = out.append
    add("# Benchmark results\n")
    add("Written by `make bench` (bench/run.sh, bench/report.py); see README.md "
        "beside this file for how to read it. A ratio is time per call divided by raw "
        "Monocypher's in the same run: 1.010 is 1% slower, 0.800 20% faster. "
        "Absolute times follow in brackets.\n")
    add("## Machine\n")
    add("| | |\n|---|---|")
    for key in ("cpu", "cores", "mhz", "load_average", "os", "native_compiler", "i686_compiler",
                "monocypher_flags", "wine", "valgrind", "google_benchmark",
                "libsodium", "openssl"):
        add(f"| {key.replace('_', ' ')} | {m.get(key)} |")

    add("\n## Goals\n")
    add("| Goal | Stable figure: instructions (callgrind), for threads CPU time "
        "| Timed, worst case | Met |\n|---|---|---|---|")
    for key, text in (("verify_export", "verification export ≤ 1% over raw"),
                      ("digest_export_1KiB_up", "digest export ≤ 1% over raw, inputs ≥ 1 KiB"),
                      ("hex_entry", "hex entry ≤ 2% over raw verification")):
        e = g[key]
        yes_no = lambda met: "yes" if met else "no"
        met = (f"instructions: {yes_no(e['met_by_instructions'])}; "
               f"time: {yes_no(e['met_by_time'])}"
               + ("" if e["met_by_instructions"] and e["met_by_time"] else ", see README"))
        add(f"| {text} | {e['instructions']['worst']:.4f} (at {e['instructions']['at']}) "
            f"| {e['timed']['worst']:.3f} (at {e['timed']['at']}) | {met} |")
    t = g["two_threads"]
    add(f"| two threads ≥ 1.9 × one | by CPU time: "
        + ", ".join(f"{k} {v:.2f}" for k, v in t["cpu_scaling"].items())
        + " | wall clock: " + ", ".join(f"{k} {v:.2f}" for k, v in t["scaling"].items())
        + f" | wall clock: {'yes' if t['met'] else 'no, see README'} |")

    add("\n## Verification, native (libquorvel.so)\n")
    add("CPU time per call, median of 5 repetitions. The ratios are from the paired "
        "runs, which time each call and raw Monocypher's in alternation.\n")
    add("| Token | " + " | ".join(name for _, name in VERIFIERS) + " |")
    add("|---" * (len(VERIFIERS) + 1) + "|")
    for n in TOKEN_SIZES:
        add(f"| {size_name(n)} | " + " | ".join(cell(nat["verify"][n][impl])
                                                 for impl, _ in VERIFIERS) + " |")

    add("\n## BLAKE2b, native\n")
    add("BLAKE2b-512 rows are set against Monocypher's 64-byte BLAKE2b, since "
        "OpenSSL 3.0 offers no unkeyed 32-byte BLAKE2b. Throughput of raw Monocypher "
        "in the last column. Ratios from the paired runs, as above.\n")
    add("| Input | " + " | ".join(name for _, name in DIGESTS) + " | Monocypher MB/s |")
    add("|---" * (len(DIGESTS) + 2) + "|")
    for n in DIGEST_SIZES:
        row = nat["digest"][n]
        speed = row["blake2b-256/monocypher"]["mb_per_s"]
        cells = " | ".join(cell(row[impl]) for impl, _ in DIGESTS)
        add(f"| {size_name(n)} | {cells} | {f'{speed:.0f}' if speed else ''} |")

    add("\n## Two threads, native\n")
    add("Verifications of a 64-byte token per second (wall clock), all threads together; "
        "then CPU time per call, and the scaling it implies with two idle cores. "
        "The last column is the share of a core one thread got: below 1, other "
        "processes were running.\n")
    add("| | 1 thread, calls/s | 2 threads, calls/s | scaling | CPU per call, 1 / 2 threads "
        "| scaling by CPU time | core share |\n|---|---|---|---|---|---|---|")
    for impl, name in VERIFIERS[:2]:
        th = nat["threads"][impl]
        add(f"| {name} | {th['calls_per_s_1']:.0f} | {th['calls_per_s_2']:.0f} "
            f"| {th['scaling']:.3f} | {time_name(th['cpu_ns_1'])} / {time_name(th['cpu_ns_2'])} "
            f"| {th['cpu_scaling']:.3f} | {th['core_share_1']:.2f} |")

    add("\n## Instruction counts (callgrind), native\n")
    add("One call, counted alone, after a first call that binds the export's PLT entry.\n")
    add("| Call | Monocypher | Export | Extra | Ratio |\n|---|---|---|---|---|")
    for label, row in cg.items():
        export, n = label.rsplit("/", 1)
        add(f"| {export} {size_name(int(n))} | {row['monocypher']:,} | {row['export']:,} "
            f"| {row['extra']:,} | {row['ratio']:.5f} |")

    for arch, figures in (("i686", w), ("x64", results.get("win64"))):
        if not figures:
            continue
        add(f"\n## quorvel.dll, {arch} under Wine\n")
        add(f"Ratios to raw Monocypher built for {arch} from the same objects' flags, "
            f"in the same process. The last column is raw {arch} Monocypher's time over "
            "raw native (x86-64) Monocypher's.\n")
        add(f"| Token | Monocypher | `Qv_VerifyTokenStr` | `Qv_VerifyTokenHex` | {arch} / native |")
        add("|---|---|---|---|---|")
        for n in TOKEN_SIZES:
            r = figures["verify"][n]
            add(f"| {size_name(n)} | {cell(r['monocypher'])} | {cell(r['quorvel_str'])} "
                f"| {cell(r['quorvel_hex'])} | {r[arch + '_over_native']:.2f} |")
        add(f"\n| Input | Monocypher BLAKE2b-256 | `Qv_Blake2b_32` | {arch} / native |")
        add("|---|---|---|---|")
        for n in DIGEST_SIZES:
            r = figures["digest"][n]
            add(f"| {size_name(n)} | {cell(r['monocypher'])} | {cell(r['quorvel'])} "
                f"| {r[arch + '_over_native']:.2f} |")

    bitness = results.get("x64_against_i686")
    if bitness:
        add("\n## quorvel.dll, x64 against i686, under Wine\n")
        add("The same export of the two DLLs, one run of each in turn; the ratio is the "
            "median over the pairs of runs of x64's time per call over i686's. Lower "
            "means x64 is faster.\n")
        add("| Case | Export | i686 | x64 | x64 / i686 |")
        add("|---|---|---|---|---|")
        for case, impls in bitness.items():
            kind, n = case.rsplit("/", 1)
            for impl, r in impls.items():
                add(f"| {kind} {size_name(int(n))} | {impl} | {time_name(r['i686_ns'])} "
                    f"| {time_name(r['x64_ns'])} | {r['x64_over_i686']:.3f} |")

    if fl:
        add("\n## quorvel.dll built with candidate compiler flags, under Wine\n")
        builds = [b for b in results.get("flag_builds", []) if "flags" in b]
        if builds:
            add("| Build | Compiler flags | Link-time optimisation |\n|---|---|---|")
            for b in builds:
                add(f"| {b['build']} | `{b['flags']}` | {'yes' if b['lto'] else 'no'} |")
            add("")
        add("Each DLL's export set against the same raw i686 Monocypher (built with the "
            "shipped flags), all in the same rounds. Lower is faster.\n")
        cases = [c for c in next(iter(fl.values()))]
        heads = [f"{kind.replace('blake2b-256', 'BLAKE2b')} {size_name(int(n))}"
                 for kind, n in (c.rsplit("/", 1) for c in cases)]
        add("| Build | " + " | ".join(heads) + " |")
        add("|---" * (len(cases) + 1) + "|")
        for variant, row in fl.items():
            add(f"| {variant} | " + " | ".join(f"{row[c]['ratio']:.3f}" for c in cases) + " |")
    return "\n".join(out) + "\n"


def plot(results, png):
    nat, w = results["native"], results["win32"]
    with tempfile.TemporaryDirectory() as tmp:
        def write(name, rows):
            with open(os.path.join(tmp, name), "w") as f:
                for i, row in enumerate(rows):
                    f.write(f"{i} " + " ".join(f"{v:.6g}" for v in row) + "\n")

        write("verify.dat", [[nat["verify"][n][impl]["ns"] / 1e3 for impl, _ in VERIFIERS]
                             for n in TOKEN_SIZES])
        write("digest.dat", [[n / nat["digest"][n][impl]["ns"] * 1e3 for impl, _ in DIGESTS]
                             for n in DIGEST_SIZES[1:]])
        cg = results["callgrind"]
        overhead = []
        for n in TOKEN_SIZES:
            row = [nat["verify"][n]["quorvel_str"]["ratio"], nat["verify"][n]["quorvel_hex"]["ratio"],
                   cg[f"verify/quorvel_str/{n}"]["ratio"], cg[f"verify/quorvel_hex/{n}"]["ratio"]]
            if w:
                row += [w["verify"][n]["quorvel_str"]["ratio"], w["verify"][n]["quorvel_hex"]["ratio"]]
            overhead.append(row)
        write("overhead.dat", overhead)

        xt = lambda sizes: "(" + ", ".join(f'"{size_name(n)}" {i}' for i, n in enumerate(sizes)) + ")"
        labels = [name.replace("`", "").replace("_", "\\\\_") for _, name in VERIFIERS]
        dlabels = [name.replace("`", "").replace("_", "\\\\_") for _, name in DIGESTS]
        olabels = ["Str, native time", "Hex, native time", "Str, instructions",
                   "Hex, instructions", "Str, i686 (Wine) time", "Hex, i686 (Wine) time"]
        ocols = len(overhead[0])
        script = f"""
set terminal pngcairo size 1800,560 font ",10"
set output "{png}"
set multiplot layout 1,3
set grid
set key top left
set title "Ed25519 verification, native: time per call"
set xtics {xt(TOKEN_SIZES)}
set xlabel "token length"
set logscale y
set ylabel "µs per call"
plot {", ".join(f'"{tmp}/verify.dat" using 1:{i + 2} with linespoints title "{labels[i]}"'
                for i in range(len(VERIFIERS)))}
set title "BLAKE2b, native: throughput"
set xtics {xt(DIGEST_SIZES[1:])}
set xlabel "input length"
set ylabel "MB/s"
set key bottom right
plot {", ".join(f'"{tmp}/digest.dat" using 1:{i + 2} with linespoints title "{dlabels[i]}"'
                for i in range(len(DIGESTS)))}
unset logscale y
set title "quorvel over raw Monocypher (time or instructions ratio)"
set xtics {xt(TOKEN_SIZES)}
set xlabel "token length"
set ylabel "ratio to raw Monocypher"
set key below
set yrange [0.95:1.05]
set arrow from graph 0, first 1.01 to graph 1, first 1.01 nohead dashtype 2
plot {", ".join(f'"{tmp}/overhead.dat" using 1:{i + 2} with linespoints title "{olabels[i]}"'
                for i in range(ocols))}
unset multiplot
"""
        with open(os.path.join(tmp, "plot.gp"), "w") as f:
            f.write(script)
        subprocess.run(["gnuplot", os.path.join(tmp, "plot.gp")], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--raw", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    context, medians = read_native(os.path.join(args.raw, "native.json"))
    global TOKEN_SIZES, DIGEST_SIZES
    TOKEN_SIZES = sizes(medians, "verify/monocypher/")
    DIGEST_SIZES = sizes(medians, "blake2b-256/monocypher/")
    native = native_figures(medians)
    counts = callgrind_figures(read_callgrind(os.path.join(args.raw, "callgrind.txt")))
    win32_context, win32_results = read_dll_bench(os.path.join(args.raw, "win32.jsonl"))
    win32 = dll_figures(win32_results, native, "i686") if win32_results else None
    win64_context, win64_results = read_dll_bench(os.path.join(args.raw, "win64.jsonl"))
    win64 = dll_figures(win64_results, native, "x64") if win64_results else None
    _, flag_results = read_dll_bench(os.path.join(args.raw, "flags.jsonl"))
    flag_builds = read_flag_builds(os.path.join(args.raw, "flag-builds.jsonl"), flag_results)
    results = {
        "machine": machine(context, args.raw),
        "win32_context": win32_context,
        "native": native,
        "callgrind": counts,
        "win32": win32,
        "win64_context": win64_context,
        "win64": win64,
        "x64_against_i686": read_bitness(os.path.join(args.raw, "bitness.jsonl")),
        "flag_builds": flag_builds,
        "flags": flag_figures(flag_results, flag_builds),
    }
    results["goals"] = goals(native, counts, win32, win64)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)
        f.write("\n")
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(markdown(results))
    plot(results, os.path.join(args.out, "results.png"))
    print(f"Wrote results.json, results.md and results.png to {args.out}")


if __name__ == "__main__":
    main()
