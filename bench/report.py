#!/usr/bin/env python3
"""Writes docs/benchmarks.md and the plot from what bench/run.sh measured.

Every figure in the document comes from the result files; nothing is typed
in. The section between the two "where-the-time-goes" markers is taken over
from the existing document unchanged, so hand-written analysis survives a
regeneration.
"""

import argparse
import os
import platform
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compressed_report  # noqa: E402
import libraries_report  # noqa: E402
from results_io import command_times, read_json, read_jsonl  # noqa: E402

BEGIN = ("<!-- where-the-time-goes: begin. bench/report.py keeps everything between "
         "this marker and the end marker when it regenerates this file. -->")
END = "<!-- where-the-time-goes: end -->"
PLACEHOLDER = "_Not written yet: to be filled in from profiling._\n"

MB = 1000 * 1000
MIB_KIB = 1024

TREE_TEXT = {
    "tiny": "tiny: the child alone",
    "small-files": "small files",
    "realistic-10MB": "realistic, scaled to 10 MB",
    "realistic": "realistic",
    "realistic-400MB": "realistic, scaled to 400 MB",
}
# The trees of one shape, drawn as lines against their size.
SIZE_SERIES = ["tiny", "realistic-10MB", "realistic", "realistic-400MB"]

CONTENDERS = ["floor", "floor-copy", "morvex", "morvex-exec", "morvex-cached",
              "morvex-cached-keep0", "tar", "makeself", "makeself-nosum"]
# Drawn in the plot; the other run modes of ours lie on top of these.
PLOTTED = ["floor", "floor-copy", "morvex", "morvex-cached", "tar", "makeself", "makeself-nosum"]
CONTENDER_TEXT = {
    "floor": "floor",
    "floor-copy": "kernel-copy floor",
    "morvex": "morvex launcher",
    "morvex-exec": "morvex launcher, --exec",
    "morvex-cached": "morvex launcher, cached re-launch",
    "morvex-cached-keep0": "morvex launcher, cached re-launch, --cache-keep 0",
    "tar": "tar -x + run + rm -rf",
    "makeself": "makeself --nocomp",
    "makeself-nosum": "makeself --nocomp --nomd5 --nocrc",
}
COLOURS = {"floor": "#555555", "floor-copy": "#aaaaaa", "morvex": "#d62728",
           "morvex-cached": "#ff9896", "tar": "#1f77b4",
           "makeself": "#2ca02c", "makeself-nosum": "#98df8a"}


def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    return meta


def hyperfine_results(paths):
    """name -> {median, mean, stddev, min, max, runs} in seconds, over the
    runs of every round's export taken together."""
    times = command_times(paths)
    out = {}
    for name, t in times.items():
        out[name] = {
            "median": statistics.median(t), "mean": statistics.fmean(t),
            "stddev": statistics.stdev(t) if len(t) > 1 else 0.0,
            "min": min(t), "max": max(t), "runs": len(t),
        }
    return out


def round_files(base, kind):
    paths = []
    index = 1
    while os.path.exists(f"{base}.{kind}.{index}.json"):
        paths.append(f"{base}.{kind}.{index}.json")
        index += 1
    return paths


def fmt_time(seconds):
    ms = seconds * 1000
    if ms >= 10000:
        return f"{seconds:.2f} s"
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 10:
        return f"{ms:.1f} ms"
    return f"{ms:.2f} ms"


def fmt_bytes(n):
    if n >= 10 * MB:
        return f"{n / MB:.0f} MB"
    if n >= MB:
        return f"{n / MB:.1f} MB"
    return f"{n / 1000:.0f} KB"


def fmt_kib(kib):
    return f"{kib / MIB_KIB:.2f} MiB"


def command_output(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def machine(tmpdir):
    cpu = "unknown"
    logical = 0
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and cpu == "unknown":
                cpu = line.split(":", 1)[1].strip()
            if line.startswith("processor"):
                logical += 1
    memory = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    fs = command_output(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", tmpdir]) or \
        command_output(["stat", "-f", "-c", "%T", tmpdir])
    mount_options = command_output(["findmnt", "-n", "-o", "OPTIONS", "-T", tmpdir]) or "unknown"
    distro = ""
    try:
        with open("/etc/os-release") as f:
            m = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M)
            distro = m.group(1) if m else ""
    except OSError:
        pass
    versions = {
        "hyperfine": command_output(["hyperfine", "--version"]),
        "makeself": command_output(["makeself", "--version"]),
        "tar": command_output(["tar", "--version"]).split("\n")[0],
        "bash": command_output(["bash", "--version"]).split("\n")[0],
        "gcc": command_output(["gcc", "--version"]).split("\n")[0],
    }
    return {"cpu": cpu, "cores": f"{os.cpu_count()} ({logical} in /proc/cpuinfo)",
            "memory": memory, "kernel": platform.release(), "distro": distro,
            "fs": " on ".join(fs.split()), "mount_options": mount_options, "versions": versions}


def kept_section(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return PLACEHOLDER
    start = text.find(BEGIN)
    end = text.find(END)
    if start < 0 or end < start:
        return PLACEHOLDER
    inner = text[start + len(BEGIN):end].strip("\n")
    return inner + "\n" if inner.strip() else PLACEHOLDER


def load(results_dir):
    meta = read_meta(os.path.join(results_dir, "meta"))
    trees = []
    for name in meta["trees"].split():
        base = os.path.join(results_dir, name)
        background = {}
        with open(base + ".background") as f:
            for line in f:
                phase, value = line.split()
                background.setdefault(phase, []).append(int(value) / 10)
        sizes = {}
        with open(base + ".sizes") as f:
            for line in f:
                path, size = line.rsplit(" ", 1)
                sizes[os.path.basename(path)] = int(size)
        trees.append({
            "name": name,
            "summary": read_json(base + ".tree.json"),
            "launch": hyperfine_results(round_files(base, "launch")),
            "build": hyperfine_results(round_files(base, "build")),
            "rss": {x: read_jsonl(f"{base}.rss-{x}.jsonl")
                    for x in ("launcher", "launcher-exec", "floor")},
            "pack_rss": read_jsonl(f"{base}.pack-rss.jsonl")
            if os.path.exists(f"{base}.pack-rss.jsonl") else [],
            "background": background,
            "sizes": sizes,
            "interleaved": read_json(f"{base}.interleaved.json")
            if os.path.exists(f"{base}.interleaved.json") else None,
        })
    fs = read_jsonl(os.path.join(results_dir, "fs_probe.jsonl"))
    sweep_path = os.path.join(results_dir, "sweep.json")
    meta["sweep"] = read_json(sweep_path) if os.path.exists(sweep_path) else None
    return meta, trees, fs


def by_name(trees, name):
    return next((t for t in trees if t["name"] == name), None)


def tree_label(tree):
    s = tree["summary"]
    text = TREE_TEXT.get(tree["name"], tree["name"])
    files = "1 file" if s["entries"] == 1 else f"{s['entries']:,} files"
    return f"{text} ({files}, {fmt_bytes(s['bytes'])})"


def ratio(a, b):
    return a / b if b else float("nan")


def write_plot(trees, plot_path, work_dir):
    data_path = os.path.join(work_dir, "plot.dat")
    blocks = []
    plots = []
    index = 0
    series = [t for n in SIZE_SERIES for t in trees if t["name"] == n]
    small = by_name(trees, "small-files")
    for c in PLOTTED:
        rows = [(t["summary"]["bytes"] / MB, t["launch"][c]["median"]) for t in series
                if c in t["launch"]]
        rows.sort()
        if rows:
            blocks.append("\n".join(f"{x:.6f} {y:.6f}" for x, y in rows))
            plots.append(f"'{data_path}' index {index} using 1:2 with linespoints lw 2 pt 7 "
                         f"lc rgb '{COLOURS[c]}' title '{CONTENDER_TEXT[c]}'")
            index += 1
        if small is not None and c in small["launch"]:
            blocks.append(f"{small['summary']['bytes'] / MB:.6f} {small['launch'][c]['median']:.6f}")
            plots.append(f"'{data_path}' index {index} using 1:2 with points pt 5 ps 1.6 "
                         f"lc rgb '{COLOURS[c]}' notitle")
            index += 1
    with open(data_path, "w") as f:
        f.write("\n\n\n".join(blocks) + "\n")
    label = ""
    if small is not None:
        x = small["summary"]["bytes"] / MB
        y = max(small["launch"][c]["median"] for c in small["launch"])
        label = (f"set label 1 'small-files tree, {small['summary']['entries']:,} files (squares)' "
                 f"at {x:.6f},{y * 1.6:.6f} center\n")
    script = f"""set terminal pngcairo size 1000,650 font 'DejaVu Sans,11'
set output '{plot_path}'
set title 'One launch whose child exits at once: median of the runs'
set logscale xy
set xlabel 'payload size (MB, 10^6 bytes; log scale)'
set ylabel 'time (s; log scale)'
set format y '%g'
set format x '%g'
set grid xtics ytics mxtics mytics lc rgb '#dddddd'
set key top left box opaque
{label}plot {", ".join(plots)}
"""
    script_path = os.path.join(work_dir, "plot.gp")
    with open(script_path, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", script_path], check=True)


def rss_stats(samples, field):
    values = [s[field] for s in samples]
    return (statistics.median(values), max(values)) if values else (float("nan"), float("nan"))


def targets(trees):
    rows = []

    def add(text, measured, met):
        verdict = "not measured" if met is None else ("**met**" if met else "**missed**")
        rows.append((text, measured, verdict))

    real = by_name(trees, "realistic")
    small = by_name(trees, "small-files")
    tiny = by_name(trees, "tiny")

    def floor_target(tree, limit, text, floor="floor"):
        if tree is None or floor not in tree["launch"]:
            add(text, "", None)
            return
        l, f = tree["launch"]["morvex"], tree["launch"][floor]
        label = CONTENDER_TEXT[floor]
        r = ratio(l["median"], f["median"])
        r_min = ratio(l["min"], f["min"])
        both = tree["interleaved"]
        if both is not None and floor in both:
            # Judged by the interleaved runs; the back-to-back ones beside them.
            li, fi = both["morvex"], both[floor]
            ri = ratio(li["median_s"], fi["median_s"])
            add(text, f"interleaved: {fmt_time(li['median_s'])} against "
                      f"{fmt_time(fi['median_s'])}: {ri:.2f} × {label} ({li['runs']} runs each, "
                      f"fastest runs: {ratio(li['min_s'], fi['min_s']):.2f} ×); back to back: "
                      f"{r:.2f} × (fastest runs: {r_min:.2f} ×)", ri <= limit)
            return
        add(text, f"{fmt_time(l['median'])} against {fmt_time(f['median'])}: "
                  f"{r:.2f} × {label} (fastest runs: {r_min:.2f} ×)", r <= limit)

    floor_target(real, 1.05, "Launcher time ≤ 1.05 × floor, realistic tree")
    if real is None:
        add("≥ 8 × faster than makeself --nocomp, realistic tree", "", None)
    else:
        l = real["launch"]["morvex"]["median"]
        m = real["launch"]["makeself"]["median"]
        n = real["launch"]["makeself-nosum"]["median"]
        add("≥ 8 × faster than makeself --nocomp, realistic tree",
            f"makeself {fmt_time(m)} against {fmt_time(l)}: {ratio(m, l):.2f} × "
            f"(fastest runs: {ratio(real['launch']['makeself']['min'], real['launch']['morvex']['min']):.2f} ×; "
            f"without its checksums: {fmt_time(n)}, {ratio(n, l):.2f} ×)", ratio(m, l) >= 8)
    floor_target(small, 1.10, "10,000 small files ≤ 1.10 × floor")
    floor_target(tiny, 1.0, "Tiny payload ≤ 1.0 × floor (the launcher is a static image)")
    # Below the single-threaded floors: what unpacking on several cores must reach.
    floor_target(real, 0.6, "Realistic tree ≤ 0.6 × kernel-copy floor (4 or more cores)",
                 "floor-copy")
    floor_target(small, 0.6, "10,000 small files ≤ 0.6 × floor (4 or more cores)")

    def cached_target(tree, share, text):
        if tree is None or "morvex-cached" not in tree["launch"]:
            add(text, "", None)
            return
        c, l = tree["launch"]["morvex-cached"], tree["launch"]["morvex"]
        r = ratio(c["median"], l["median"])
        add(text, f"{fmt_time(c['median'])} against a fresh launch's {fmt_time(l['median'])}: "
                  f"1/{1 / r:.1f} (floor {fmt_time(tree['launch']['floor']['median'])})",
            r <= share)

    cached_target(real, 1 / 10, "Cached re-launch ≤ 1/10 of a fresh launch, realistic tree")
    cached_target(small, 1 / 5, "Cached re-launch ≤ 1/5 of a fresh launch, 10,000 small files")
    def pair_target(tree, text, label, name, other, limit):
        both = tree["interleaved"] if tree is not None else None
        if both is None or name not in both or other not in both:
            add(label, "", None)
            return
        a, b = both[name], both[other]
        r = ratio(a["median_s"], b["median_s"])
        back = ""
        if name in tree["launch"] and other in tree["launch"]:
            back = (f"; back to back: "
                    f"{ratio(tree['launch'][name]['median'], tree['launch'][other]['median']):.2f} ×")
        add(label, f"interleaved: {fmt_time(a['median_s'])} against {fmt_time(b['median_s'])}: "
                   f"{r:.2f} × (fastest runs: {ratio(a['min_s'], b['min_s']):.2f} ×; "
                   f"{a['runs']} runs each, in random order{back})", r <= limit)

    for tree, text in ((real, "realistic tree"), (tiny, "tiny payload")):
        pair_target(tree, text, f"A fresh --exec launch ≤ 1.02 × a fresh fork-mode launch, {text}",
                    "morvex-exec", "morvex", 1.02)
    for tree, text in ((real, "realistic tree"), (tiny, "tiny payload")):
        pair_target(tree, text,
                    "A cached re-launch with eviction (the default --cache-keep 2) ≤ 1.02 × one "
                    f"with --cache-keep 0, {text}", "morvex-cached", "morvex-cached-keep0", 1.02)
    exec_rss = [s["watcher_rss_kib"] for t in trees for s in t["rss"].get("launcher-exec", [])
                if s.get("watcher_rss_kib", -1) >= 0]
    if exec_rss:
        runs = sum(len(t["rss"].get("launcher-exec", [])) for t in trees)
        add("The --exec watcher's RSS ≤ 512 KiB while it waits",
            f"VmRSS {fmt_kib(max(exec_rss))} (largest of {len(exec_rss)} watchers found in "
            f"{runs} runs over every tree)", max(exec_rss) <= 512 and len(exec_rss) == runs)
    else:
        add("The --exec watcher's RSS ≤ 512 KiB while it waits", "", None)
    if real is None or not real["rss"]["launcher"]:
        add("RSS while the child runs ≤ 2 MiB", "", None)
        add("Peak RSS while unpacking ≤ 16 MiB", "", None)
    else:
        samples = real["rss"]["launcher"]
        _, rss_max = rss_stats(samples, "vm_rss_kib")
        _, hwm_max = rss_stats(samples, "vm_hwm_kib")
        anon = max(s["rss_anon_kib"] for s in samples)
        file = max(s["rss_file_kib"] for s in samples)
        add("RSS while the child runs ≤ 2 MiB",
            f"VmRSS {fmt_kib(rss_max)} (largest of {len(samples)} runs; "
            f"anonymous {fmt_kib(anon)}, file-backed {fmt_kib(file)})", rss_max <= 2 * MIB_KIB)
        add("Peak RSS while unpacking ≤ 16 MiB",
            f"VmHWM {fmt_kib(hwm_max)} (largest of {len(samples)} runs)", hwm_max <= 16 * MIB_KIB)
    for name, text in (("realistic", "realistic tree"), ("realistic-400MB", "400 MB tree")):
        t = next((t for t in trees if t["name"] == name), None)
        label = f"morvex-pack build ≤ 1.3 × cp -r, {text}"
        if t is None or not t["build"]:
            add(label, "", None)
            continue
        b, c = t["build"]["morvex-pack build"], t["build"]["cp -r"]
        add(label, f"{fmt_time(b['median'])} against {fmt_time(c['median'])}: "
                   f"{ratio(b['median'], c['median']):.2f} ×", ratio(b["median"], c["median"]) <= 1.3)
    for name, text in (("realistic", "realistic tree"), ("realistic-400MB", "400 MB tree")):
        t = next((t for t in trees if t["name"] == name), None)
        label = f"Peak RSS of morvex-pack build ≤ 32 MiB, {text}"
        if t is None or not t["pack_rss"]:
            add(label, "", None)
        else:
            peak = max(s["ru_maxrss_kib"] for s in t["pack_rss"])
            add(label, f"ru_maxrss {fmt_kib(peak)} (largest of {len(t['pack_rss'])} runs)",
                peak <= 32 * MIB_KIB)
    return rows


def sweep_rows(sweep):
    """The sweep's target, from bench/sweep_cost.py's figures."""
    label = "The sweep costs ≤ 1 ms of CPU with 1,000 entries in TMPDIR"
    if not sweep:
        return [(label, "", "not measured")]
    extra = (sweep["foreign"]["median_ns"] - sweep["empty"]["median_ns"]) / 1e6
    locked = (sweep["locked"]["median_ns"] - sweep["empty"]["median_ns"]) / 1e6
    met = extra <= 1.0
    return [(label, f"{extra:.2f} ms more than beside an empty TMPDIR, 1,000 other programs' "
                    f"entries (1,000 locked run directories: {locked:.2f} ms; no target)",
             "**met**" if met else "**missed**")]


def sweep_section(sweep):
    if not sweep:
        return []
    out = ["## The sweep of what dead runs left\n",
           "A fresh launch looks, once its application has started, for run directories that "
           "killed runs of the same template left beside its own. `bench/sweep_cost.py` starts "
           "the tiny tree's one file with `TMPDIR` set to one of three directories, waits until "
           "the launcher is blocked in its wait for the child (the sweep is over then), and "
           "reads the launcher's own time on the CPU from `/proc/<pid>/schedstat`: unpacking, "
           "starting the child and the sweep. The difference to the empty directory is what "
           f"the sweep costs. {sweep['empty']['runs']} launches each, interleaved.\n",
           "| TMPDIR holds | Launcher CPU, median | Fastest | More than beside an empty TMPDIR |",
           "|---|---:|---:|---:|"]
    base = sweep["empty"]["median_ns"]
    for key, text in (("empty", "nothing else"),
                      ("foreign", f"{sweep['entries']:,} files of other programs"),
                      ("locked", f"{sweep['entries']:,} run directories of live runs (shaped "
                                 "like ours, mode 0700, old, each locked): each must be opened "
                                 "and its lock tried")):
        r = sweep[key]
        out.append(f"| {text} | {r['median_ns'] / 1e6:.2f} ms | {r['min_ns'] / 1e6:.2f} ms | "
                   f"{(r['median_ns'] - base) / 1e6:.2f} ms |")
    out.append("")
    return out


def launch_table(trees):
    out = []
    w = out.append
    w("| Contender | " + " | ".join(tree_label(t) for t in trees) + " |")
    w("|---|" + "---:|" * len(trees))
    for c in CONTENDERS:
        cells = []
        for t in trees:
            r = t["launch"].get(c)
            if r is None:
                cells.append("")
                continue
            floors = [t["launch"][x]["median"] for x in ("floor", "floor-copy") if x in t["launch"]]
            cells.append(f"{fmt_time(r['median'])} ("
                         + " / ".join(f"{ratio(r['median'], f):.2f} ×" for f in floors) + ")")
        w(f"| {CONTENDER_TEXT[c]} | " + " | ".join(cells) + " |")
    w("")
    return out


def targets_table(rows, rows_two_cores):
    out = []
    w = out.append
    if rows_two_cores is None:
        w("| Target | Measured | |")
        w("|---|---|---|")
        for text, measured, verdict in rows:
            w(f"| {text} | {measured} | {verdict} |")
    else:
        other = {text: (measured, verdict) for text, measured, verdict in rows_two_cores}
        w("| Target | Measured on all cores | | Measured on two cores | |")
        w("|---|---|---|---|---|")
        for text, measured, verdict in rows:
            m2, v2 = other.get(text, ("", "not measured"))
            w(f"| {text} | {measured} | {verdict} | {m2} | {v2} |")
    w("")
    return out


def two_core_section(two):
    """The second pass, pinned to two cores: its launches and compressed launches."""
    meta2, trees2, _ = two
    out = []
    w = out.append
    w("## On two cores\n")
    w(f"Every measurement above made again under `taskset -c {meta2.get('cpu_list', '0,1')}`, "
      f"from {meta2['start']} to {meta2['end']} (UTC), on commit `{meta2['commit']}`; the "
      "targets above give both columns.\n")
    busy = [v for t in trees2 for vs in t["background"].values() for v in vs]
    if busy and max(busy) >= 5:
        w(f"**The machine was not idle during this pass**: up to {max(busy):.1f} % busy.\n")
    w("### One launch on two cores\n")
    out.extend(launch_table(trees2))
    w("### Build time on two cores\n")
    w("| Tree | morvex-pack build | cp -r | Ratio |")
    w("|---|---:|---:|---:|")
    for t in trees2:
        b, c = t["build"]["morvex-pack build"], t["build"]["cp -r"]
        w(f"| {TREE_TEXT.get(t['name'], t['name'])} | {fmt_time(b['median'])} | "
          f"{fmt_time(c['median'])} | {ratio(b['median'], c['median']):.2f} × |")
    w("")
    compressed = compressed_report.section(meta2["results_dir"])
    if compressed:
        out.extend("#" + line if line.startswith("## ") else line for line in compressed)
    return out


def render(meta, trees, fs, mach, kept, plot_name, two=None):
    out = []
    w = out.append
    runs_note = ", ".join(
        f"{t['name']} {t['launch']['floor']['runs']}" for t in trees)
    w("# Benchmarks\n")
    w("Generated by `make bench` (`bench/run.sh`, `bench/report.py`) from what it measured; "
      "regenerate rather than edit. Only the section *Where the time goes* is written by hand, "
      "and regeneration keeps it.\n")
    if meta.get("quick") == "1":
        w("**BENCH_QUICK=1: small trees and few runs, for trying the machinery out. "
          "These figures say nothing about the targets.**\n")
    dirty = [f"{meta[k]} at the {when}" for k, when in (("dirty_at_start", "start"),
             ("dirty_at_end", "end"), ("dirty_sources", "end")) if meta.get(k, "0") != "0"]
    w(f"- Measured from {meta['start']} to {meta['end']} (UTC), on commit `{meta['commit']}`, "
      "with the launcher and morvex-pack as built in the build directory then; uncommitted "
      "changes to their sources: " + (", ".join(dirty) if dirty else "none") + ".")
    w(f"- Every contender unpacks into `TMPDIR={meta['tmpdir']}` ({mach['fs']}); the trees "
      "and the artifacts built from them lie on the same filesystem.")
    w(f"- {meta.get('rounds', '1')} rounds: each round measures every tree in turn (launches, "
      "memory, builds), and a contender's figures cover its runs of all rounds, so a change in "
      "the background load falls on all contenders alike.")
    w("- Page cache warm: every artifact has been run before it is timed, and hyperfine runs "
      "warm-up runs first. Nothing is dropped from the cache between runs.\n")

    w("## Machine\n")
    w("| | |\n|---|---|")
    w(f"| CPU | {mach['cpu']} |")
    w(f"| Cores | {mach['cores']} |")
    w(f"| Memory | {mach['memory']} |")
    w(f"| Kernel | Linux {mach['kernel']} ({mach['distro']}) |")
    w(f"| Filesystem of {meta['tmpdir']} | {mach['fs']} |")
    w(f"| Its mount options | `{mach['mount_options']}` |")
    for tool, version in mach["versions"].items():
        w(f"| {tool} | {version} |")
    w("")
    w(f"Every one file measured is for this machine's own processor ({platform.machine()}), "
      "written from the packer's launcher image for it. One files for the other machine the "
      "packer makes them for would run here only under emulation, which says nothing of their "
      "speed: they are not measured.\n")
    w(f"Single operations in `{meta['tmpdir']}`, measured by `bench/fs_probe.py` at the start "
      "of each round (median time per call over 5 × 64 calls, microseconds):\n")
    w("| Round | mkdir | create + write 4 KiB + close | unlink of that file | rmdir of a fresh "
      "empty directory | rmdir of an empty directory after sync |")
    w("|---:|---:|---:|---:|---:|---:|")
    for index, probe in enumerate(fs, 1):
        w(f"| {index} | {probe['mkdir']:.0f} | {probe['create_write_4k_close']:.0f} | "
          f"{probe['unlink_fresh_file']:.0f} | {probe['rmdir_fresh_empty_dir']:.0f} | "
          f"{probe['rmdir_synced_empty_dir']:.0f} |")
    w("")
    if fs:
        rmdir_lo = min(p["rmdir_fresh_empty_dir"] for p in fs)
        rmdir_hi = max(p["rmdir_fresh_empty_dir"] for p in fs)
        create = statistics.median(p["create_write_4k_close"] for p in fs)
        if rmdir_lo > 5 * max(create, 1):
            most_dirs = max(trees, key=lambda t: t["summary"]["directories"])
            dirs = most_dirs["summary"]["directories"] + 1
            def span(lo, hi):
                a, b = f"{lo:.0f}", f"{hi:.0f}"
                return a if a == b else f"{a} to {b}"
            w(f"Removing a directory costs {span(rmdir_lo / create, rmdir_hi / create)} "
              "times as much as creating and writing a small file on this filesystem, so "
              "rmdir calls weigh heavily in every contender's clean-up: the "
              f"{dirs} directories of the {TREE_TEXT.get(most_dirs['name'], most_dirs['name'])} "
              "tree (its run directory included) take about "
              f"{span(dirs * rmdir_lo / 1000, dirs * rmdir_hi / 1000)} ms to remove at the "
              "rates measured.\n")

    w("## Trees\n")
    w("Generated by `bench/generate_tree.py` with a fixed seed; contents are pseudo-random, "
      "so nothing compresses. The main executable `app` is `bench/child.c` compiled, padded "
      "with random bytes to its size where the tree wants it larger; it exits 0 at once.\n")
    w("| Tree | Files | Directories | Bytes | Launcher file |")
    w("|---|---:|---:|---:|---:|")
    for t in trees:
        s = t["summary"]
        w(f"| {TREE_TEXT.get(t['name'], t['name'])} | {s['entries']:,} | {s['directories']} | "
          f"{s['bytes']:,} | {t['sizes'].get('launcher', 0):,} |")
    w("")
    w("- *realistic*: a 60 MB main, 42 extension modules (`*.so`, 33 MB in all), 10 shared "
      "libraries with versioned names (`libssl.so.3`, 9.7 MB in all), `LICENSE.txt`, "
      "`config.yaml` and `certifi/cacert.pem` (240 KB in all); 13 subdirectories hold 18 of "
      "the 56 entries. The scaled trees have the same entries with every size multiplied.")
    w("- *small files*: files of 128 B to 16 KiB (log-uniform) spread evenly over 200 "
      "directories in two levels, plus the main (the child, unpadded).\n")

    w("## Contenders\n")
    w("Each is timed with `hyperfine -N` (no shell in between) for one whole launch: unpack, "
      "run the child, wait for it, remove what was unpacked, exit with the child's code.\n")
    w("| Contender | Built with | Run as |")
    w("|---|---|---|")
    w("| floor | `bench/floor.c` + `bench/floor_blob.S`, which links the payload of "
      "`morvex-pack payload TREE -o payload.bin --main app` into a read-only section | `floor` |")
    w("| kernel-copy floor | the same built with `-DKERNEL_COPY` | `floor-copy` |")
    w("| morvex launcher | `morvex-pack build TREE -o launcher --main app` | `launcher` |")
    w("| morvex launcher, --exec | the same with `--exec`: the application runs in place of "
      "the launcher, and a watcher process removes the run directory once it has ended | "
      "`launcher-exec` |")
    w("| morvex launcher, cached re-launch | the same with `--run-dir "
      "'{TEMP}/morvex-bench-cache/TREE'`, published by its warm-up runs, so every timed run "
      "checks the published tree (one read of its record, one `lstat` per entry) and runs the "
      "child | `launcher-cached` |")
    w("| morvex launcher, cached re-launch, --cache-keep 0 | the same cached one file without "
      "eviction of older builds' trees, beside it in `{TEMP}/morvex-bench-cache-keep0/TREE` | "
      "`launcher-cached-keep0` |")
    w("| tar | `tar -cf tree.tar -C TREE .` (uncompressed) | "
      "`bash bench/tar_run.sh tree.tar app` |")
    w("| makeself --nocomp | `makeself --nocomp --nox11 TREE makeself.run LABEL ./app` | "
      "`makeself.run --quiet` |")
    w("| makeself --nocomp --nomd5 --nocrc | `makeself --nocomp --nomd5 --nocrc --nox11 TREE "
      "makeself-nosum.run LABEL ./app` | `makeself-nosum.run --quiet` |")
    w("")
    w("- **floor**: the least a program that carries the tree in its own memory can do. It "
      "makes `$TMPDIR/floor_<pid>_<µs>`, walks the same payload bytes as the launcher "
      "carries, makes each directory once with `mkdir`, writes each file with `write()` calls "
      "of 256 KiB straight from its mapped data into a file opened with `O_CREAT` and its "
      "final mode (so the exec bit costs no extra call), starts the main with `posix_spawn`, "
      "waits, and removes the tree with an `openat`/`readdir`/`unlinkat` walk. No checks, no "
      "name template, no record of what it made, no signal handling.")
    w("- **kernel-copy floor**: the floor, except that each file's bytes go from the floor's own "
      "file to the new file by `sendfile`, so the kernel copies them from the page cache without "
      "their passing through the program's memory. Like the floor it works on one thread: the "
      "least a launcher on one core can do.")
    w("- **tar**: `bench/tar_run.sh` makes `$TMPDIR/tar_<pid>_<random>` with `mkdir -m 700`, "
      "runs `tar -xf tree.tar -C DIR`, runs `DIR/app`, then `rm -rf DIR`, and exits with "
      "the child's code: the bash start-up and three programs besides the child are part of it.")
    w("- **makeself**: its normal path when run: `--quiet` prints nothing (and so uses its "
      "`dd` copy without the progress display); it checks the archive's size, verifies its "
      "CRC (`cksum`) and MD5 (`md5sum`) over the whole archive, checks free space with `df`, "
      "extracts with `dd | tar` into `$TMPDIR/selfgz<pid><random>`, runs `./app` there and "
      "removes the directory with `rm -rf`. The *--nomd5 --nocrc* archive is the same without "
      "the two checksums, makeself's documented way to skip the integrity check.\n")

    w("## One launch\n")
    w(f"Median of the runs (runs per contender: {runs_note}), and in brackets the ratio to "
      "the floor's median and to the kernel-copy floor's.\n")
    out.extend(launch_table(trees))
    w("The targets that compare two of these launches (ours against the floor, `--exec` "
      "against fork mode, the cached pair) are judged, for the tiny and the realistic tree, "
      "by `bench/interleaved.py`: each round runs every contender once, in a new random "
      "order, so that what one launch leaves behind (pages to write back, a directory to "
      "remove) falls on all of them alike. Measured back to back as above, the same build's "
      "ratios moved by up to a tenth between runs of the bench.\n")
    w(f"![One launch against payload size]({plot_name})\n")
    w("<details><summary>Every figure, per tree (mean ± standard deviation, fastest and "
      "slowest run)</summary>\n")
    for t in trees:
        w(f"**{tree_label(t)}**\n")
        w("| Contender | Median | Mean ± σ | Min | Max | Runs | Median / floor | Min / floor |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|")
        f = t["launch"]["floor"]
        for c in CONTENDERS:
            r = t["launch"].get(c)
            if r is None:
                continue
            w(f"| {CONTENDER_TEXT[c]} | {fmt_time(r['median'])} | {fmt_time(r['mean'])} ± "
              f"{fmt_time(r['stddev'])} | {fmt_time(r['min'])} | {fmt_time(r['max'])} | "
              f"{r['runs']} | {ratio(r['median'], f['median']):.2f} | "
              f"{ratio(r['min'], f['min']):.2f} |")
        w("")
    w("</details>\n")

    w("## Memory of the launcher\n")
    w("`bench/rss_probe LAUNCHER` starts the launcher with two pipe descriptors as arguments, "
      "which reach the child: the child writes a byte to the first once it runs (so unpacking "
      "is over) and then waits for the second to close. In between the probe reads "
      "`/proc/<launcher pid>/status` of the launcher process alone: `VmHWM` (its own peak so "
      "far, which covers the unpacking) and `VmRSS` with its parts (its size while the child "
      "runs). After the launcher ends, `wait4` gives `ru_maxrss`: the largest of the "
      "launcher's whole life and of its waited-for children (Linux counts both there), so it "
      f"also covers the clean-up. {meta.get('rss_runs', '?')} runs each; the floor, probed "
      "the same way, shows what carrying the payload in mapped memory costs by itself.\n")
    w("| Tree | Process | VmHWM (peak) | VmRSS while the child runs | of it anonymous | "
      "of it file-backed | ru_maxrss |")
    w("|---|---|---:|---:|---:|---:|---:|")
    for t in trees:
        for x, text in (("launcher", "morvex launcher"), ("floor", "floor")):
            s = t["rss"][x]
            if not s:
                continue

            def span(field):
                lo = min(v[field] for v in s)
                hi = max(v[field] for v in s)
                return fmt_kib(hi) if lo == hi else f"{fmt_kib(lo)} – {fmt_kib(hi)}"
            w(f"| {TREE_TEXT.get(t['name'], t['name'])} | {text} | {span('vm_hwm_kib')} | "
              f"{span('vm_rss_kib')} | {span('rss_anon_kib')} | {span('rss_file_kib')} | "
              f"{span('ru_maxrss_kib')} |")
    w("")
    watchers = [(t, [v["watcher_rss_kib"] for v in t["rss"].get("launcher-exec", [])])
                for t in trees]
    if any(v for _, v in watchers):
        w("")
        w("The watcher of an `--exec` one file, probed the same way: the process that runs the "
          "one file's image beside the application while it waits for it to end "
          "(`bench/rss_probe` finds it by `/proc/<pid>/exe`; -1 means it was not found).\n")
        w("| Tree | Watcher VmRSS while the application runs |")
        w("|---|---:|")
        for t, values in watchers:
            if values:
                lo, hi = min(values), max(values)
                w(f"| {TREE_TEXT.get(t['name'], t['name'])} | "
                  f"{fmt_kib(hi) if lo == hi else f'{fmt_kib(lo)} – {fmt_kib(hi)}'} |")
        w("")
    w("A range is the smallest and largest of the runs. File-backed resident pages are pages of "
      "the program's own file (its code and the payload it has read) that are mapped in; they "
      "count in RSS although the kernel can drop them at any time.\n")

    w("## Build time\n")
    w("`morvex-pack build TREE -o pack-out --main app` against `cp -r TREE cp-out` of the "
      "same tree into the same directory; hyperfine's `--prepare` removes both outputs before "
      "every run. No compiler runs: the packer copies its launcher image and writes the "
      "payload into it. Peak memory is `ru_maxrss` of one more build per round.\n")
    w("| Tree | morvex-pack build | cp -r | Ratio | Runs | Peak RSS of the build |")
    w("|---|---:|---:|---:|---:|---:|")
    for t in trees:
        b, c = t["build"]["morvex-pack build"], t["build"]["cp -r"]
        peak = max((s["ru_maxrss_kib"] for s in t["pack_rss"]), default=None)
        w(f"| {TREE_TEXT.get(t['name'], t['name'])} | {fmt_time(b['median'])} | "
          f"{fmt_time(c['median'])} | {ratio(b['median'], c['median']):.2f} × | {b['runs']} | "
          f"{fmt_kib(peak) if peak is not None else '-'} |")
    w("")

    w("## Targets\n")
    w("Computed from the figures above: the medians, and for memory the largest run.\n")
    rows = targets(trees) + sweep_rows(meta.get("sweep"))
    rows_two = None
    if two is not None:
        rows_two = targets(two[1]) + sweep_rows(two[0].get("sweep"))
    out.extend(targets_table(rows, rows_two))

    w("## Conditions\n")
    busy = [(t["name"], phase, v) for t in trees for phase, vs in t["background"].items()
            for v in vs]
    most = max(busy, key=lambda b: b[2]) if busy else None
    spread = []
    for t in trees:
        for c, r in t["launch"].items():
            if r["median"] > 0:
                spread.append((r["stddev"] / r["mean"] if r["mean"] else 0, t["name"], c))
    spread.sort(reverse=True)
    w("Before the launch measurements and the build measurements of each tree, the bench "
      "idled for 2 s and sampled how busy the machine's cores were (from `/proc/stat`): "
      "that is load from other processes.\n")
    w("| Tree | Busy before launches, each round | Busy before builds, each round |")
    w("|---|---:|---:|")
    for t in trees:
        bg = t["background"]
        cells = [", ".join(f"{v:.0f} %" for v in bg.get(p, [])) for p in ("launch", "build")]
        w(f"| {TREE_TEXT.get(t['name'], t['name'])} | {cells[0]} | {cells[1]} |")
    w("")
    if most is not None and most[2] >= 5:
        w(f"**The machine was not idle during this run**: up to {most[2]:.1f} % of its cores "
          f"were busy with other work (before the {most[1]} measurements of {most[0]}). "
          "Other processes compete for the two cores and for the disk, so single runs "
          "vary; the medians and the fastest runs are less affected than the means, and within "
          "each round the contenders of one tree were measured back to back.")
    else:
        w("The machine was close to idle in every sample.")
    if spread:
        worst = spread[0]
        w(f"The largest relative standard deviation was {worst[0] * 100:.0f} % "
          f"({CONTENDER_TEXT.get(worst[2], worst[2])}, {worst[1]}).\n")

    out.extend(sweep_section(meta.get("sweep")))
    compressed = compressed_report.section(meta["results_dir"])
    if compressed:
        out.extend(compressed)
    libraries = libraries_report.section(meta["results_dir"])
    if libraries:
        out.extend(libraries)
    if two is not None:
        out.extend(two_core_section(two))

    w("## Where the time goes\n")
    w(BEGIN)
    w(kept.rstrip("\n"))
    w(END)
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--results", required=True)
    parser.add_argument("--doc", required=True)
    parser.add_argument("--plot", required=True)
    parser.add_argument("--keep-from", help="document whose hand-written section to keep")
    parser.add_argument("--two-cores", help="results of the same measurements on two cores")
    args = parser.parse_args()

    meta, trees, fs = load(args.results)
    meta["results_dir"] = args.results
    if not trees:
        # Only the compressed tree or the libraries' trees were asked for.
        parts = [part for part in (compressed_report.section(args.results),
                                   libraries_report.section(args.results)) if part]
        if parts:
            with open(args.doc, "w") as f:
                f.write("\n".join(line for part in parts for line in part) + "\n")
            return 0
    if not trees:
        print("report: no results", file=sys.stderr)
        return 1
    mach = machine(meta["tmpdir"])
    kept = kept_section(args.keep_from or args.doc)
    os.makedirs(os.path.dirname(os.path.abspath(args.doc)), exist_ok=True)
    write_plot(trees, os.path.abspath(args.plot), args.results)
    plot_name = os.path.relpath(os.path.abspath(args.plot), os.path.dirname(os.path.abspath(args.doc)))
    two = None
    if args.two_cores:
        two = load(args.two_cores)
        two[0]["results_dir"] = args.two_cores
    text = render(meta, trees, fs, mach, kept, plot_name, two)
    with open(args.doc, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
