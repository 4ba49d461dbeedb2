"""The compressed part of the benchmark report: the Python tree's sizes,
launch times, memory and packing times, with the targets they are held to.
bench/report.py includes this section when bench/compressed.sh has run."""

import os
import statistics

from results_io import command_times, mb as _mb, met as _met, ms as _ms, read_json, read_jsonl, round_paths

MIB_KIB = 1024


def _cell(text):
    """`text` as a table cell: a bar would end the cell."""
    return text.replace("|", "\\|")


def section(results):
    """Markdown lines, or None when the compressed bench did not run."""
    sizes_path = os.path.join(results, "python.sizes.json")
    if not os.path.exists(sizes_path):
        return None
    sizes = read_json(sizes_path)
    tree = read_json(os.path.join(results, "python.tree.json"))
    launch = command_times(round_paths(results, "python.launch"))
    build = command_times(round_paths(results, "python.build"))
    level = sizes["level"]
    out = []
    w = out.append
    part = tree["request"].get("part_mb")
    w("## Compressed one files: a tree made from this machine's Python\n")
    what = ("the python3.11 interpreter, libpython3.11.so and the standard library from "
            "/usr/lib/python3.11 without its test suites" if part is None else
            f"the first {part} MB of the standard library from /usr/lib/python3.11 (BENCH_QUICK)")
    w(f"`bench/python_tree.py` makes the tree from {what}: {tree['files']:,} files, "
      f"{tree['links']} links, {_mb(tree['bytes'])}. The main is the benchmark child, which "
      "exits at once, so a launch is unpacking, starting and cleaning up. Ours compressed is "
      f"`morvex-pack build --compress` at its default level, {level}; the pipeline floor is "
      f"`zstd -dc tree.tar.zst | tar -x` into a fresh directory and `rm -rf` of it, with the "
      f"tar compressed at the same level. Ours compressed and cached carries the same "
      f"payload with `--run-dir '{{TEMP}}/morvex-bench-cache/python'`: its warm-up runs "
      f"publish the tree, and each timed run checks it and starts the child.\n")

    w("| File | Size | Against the tree's tar |")
    w("|---|---:|---:|")
    tar = sizes["tree_tar"]
    for label, key in (("tar of the tree", "tree_tar"),
                       (f"`tar -c TREE \\| zstd -{level}`", "tree_tar_zst"),
                       ("ours, uncompressed", "launcher"),
                       (f"ours, `--compress` (level {level})", "launcher_zstd"),
                       ("its payload alone", "launcher_zstd_payload"),
                       ("ours, `--compress --compress-frames`", "launcher_zstd_frames"),
                       ("`makeself --zstd`", "makeself_zstd"),
                       ("`makeself --gzip`", "makeself_gzip")):
        if key in sizes:
            w(f"| {label} | {_mb(sizes[key])} ({sizes[key]:,} bytes) | {sizes[key] / tar:.3f} |")
    w("")

    frames = "morvex --compress --compress-frames"
    names = ["floor", "morvex", "morvex --compress", "morvex --compress, cached", frames,
             "zstd -dc | tar -x", "makeself --zstd", "makeself --gzip"]
    med = {n: statistics.median(launch[n]) for n in names if n in launch}
    runs = {n: len(launch[n]) for n in names if n in launch}
    w("One launch, median over the runs of every round (the rounds interleave the "
      "contenders):\n")
    w("| Contender | Median | Fastest | Runs | Against ours uncompressed |")
    w("|---|---:|---:|---:|---:|")
    for n in names:
        if n in med:
            w(f"| {_cell(n)} | {_ms(med[n])} | {_ms(min(launch[n]))} | {runs[n]} | "
              f"{med[n] / med['morvex']:.2f} |")
    w("")

    rss = {x: read_jsonl(os.path.join(results, f"python.rss-{x}.jsonl"))
           for x in ("launcher", "launcher-zstd", "launcher-zstd-frames")}
    w("Memory of our launcher (`bench/rss_probe`), largest over its runs:\n")
    w("| Launcher | Peak resident (VmHWM) | Resident while the child runs (VmRSS) |")
    w("|---|---:|---:|")
    for x, label in (("launcher", "uncompressed"), ("launcher-zstd", "compressed"),
                     ("launcher-zstd-frames", "compressed in frames")):
        if rss[x]:
            peak = max(s["vm_hwm_kib"] for s in rss[x])
            now = max(s["vm_rss_kib"] for s in rss[x])
            w(f"| {label} | {peak / MIB_KIB:.2f} MiB | {now / MIB_KIB:.2f} MiB |")
    w("")

    decode_path = os.path.join(results, "python.decode.json")
    decode = command_times([decode_path]) if os.path.exists(decode_path) else {}
    decode_med = statistics.median(decode["zstd -dc frame > /dev/null"]) if decode else None
    if decode_med is not None and "floor" in med and "morvex --compress" in med:
        bound = max(decode_med, med["floor"])
        w(f"The physical bound on this machine: decoding the frame alone with zstd's own "
          f"tool (`zstd -dc` of our payload's frame to /dev/null) takes {_ms(decode_med)}, "
          f"and the floor writes and removes the uncompressed tree in {_ms(med['floor'])}. "
          f"A launch that pipelines that decoding with the writing can't beat the larger of "
          f"the two, {_ms(bound)}; ours compressed takes {_ms(med['morvex --compress'])}, "
          f"{med['morvex --compress'] / bound:.2f} × that bound"
          + (" (its decoder works in huge pages and decodes straight into the buffer the files "
             "are written from, which the tool does not)" if med["morvex --compress"] < bound
             else "")
          + ". The frame is one stream, decoded on one core: however many cores the machine "
          "has, the decoding stays the longer part of the launch.\n")

    w("Packing time (one run each, after the tree is in the page cache):\n")
    w("| Packer | Time |")
    w("|---|---:|")
    for n, t in build.items():
        w(f"| `{_cell(n)}` | {_ms(statistics.median(t))} |")
    w("")

    w("Targets:\n")
    w("| Target | Measured | |")
    w("|---|---:|---|")
    file_ratio = sizes["launcher_zstd"] / sizes["tree_tar_zst"]
    w(f"| compressed file at most 1.05 × `tar -c TREE \\| zstd -{level}` | {file_ratio:.3f} × | "
      f"{_met(file_ratio <= 1.05)} |")
    if "morvex --compress" in med:
        slow = med["morvex --compress"] / med["morvex"]
        w(f"| compressed launch at most 1.15 × ours uncompressed | {slow:.2f} × | "
          f"{_met(slow <= 1.15)} |")
        if frames in med:
            slow = med[frames] / med["morvex"]
            w(f"| the same in frames (`--compress-frames`) | {slow:.2f} × | {_met(slow <= 1.15)} |")
        if "makeself --zstd" in med:
            fast = med["makeself --zstd"] / med["morvex --compress"]
            w(f"| compressed launch at least 3 × faster than `makeself --zstd` | {fast:.2f} × | "
              f"{_met(fast >= 3)} |")
        if "zstd -dc | tar -x" in med:
            pipe = med["morvex --compress"] / med["zstd -dc | tar -x"]
            w(f"| compressed launch against `zstd -dc \\| tar -x` of the same tree (no target) "
              f"| {pipe:.2f} × | |")
    pack_key, peer_key = "morvex-pack build --compress", f"tar -c | zstd -{level} -T0"
    if pack_key in build and peer_key in build:
        slow = statistics.median(build[pack_key]) / statistics.median(build[peer_key])
        w(f"| compressed packing at level {level} at most 1.2 × `tar -c \\| zstd -{level} -T0` "
          f"| {slow:.2f} × | {_met(slow <= 1.2)} |")
    for name, text in (("realistic", "realistic tree (103 MB)"),
                       ("incompressible-1GiB", "1 GiB that doesn't compress")):
        samples = read_jsonl(os.path.join(results, f"level3-{name}.rss.jsonl"))
        if samples:
            peak = max(s["vm_hwm_kib"] for s in samples) / MIB_KIB
            w(f"| compressed at level 3, {text}: peak resident at most 16 MiB, largest of "
              f"{len(samples)} runs | {peak:.2f} MiB | {_met(peak <= 16)} |")
    if rss["launcher-zstd-frames"]:
        peak = max(s["vm_hwm_kib"] for s in rss["launcher-zstd-frames"]) / MIB_KIB
        w(f"| compressed in frames: peak resident at most 16 MiB, largest of "
          f"{len(rss['launcher-zstd-frames'])} runs | {peak:.2f} MiB | {_met(peak <= 16)} |")
        if sizes.get("launcher_zstd_frames"):
            ratio = sizes["launcher_zstd_frames"] / sizes["tree_tar_zst"]
            w(f"| compressed file in frames against `tar -c TREE \\| zstd -{level}` (no target) "
              f"| {ratio:.3f} × | |")
    if rss["launcher-zstd"]:
        peak = max(s["vm_hwm_kib"] for s in rss["launcher-zstd"]) / MIB_KIB
        now = max(s["vm_rss_kib"] for s in rss["launcher-zstd"]) / MIB_KIB
        w(f"| compressed: peak resident at most 16 MiB, largest of {len(rss['launcher-zstd'])} runs "
          f"| {peak:.2f} MiB | {_met(peak <= 16)} |")
        w(f"| compressed: resident while the child runs at most 2 MiB | {now:.2f} MiB | "
          f"{_met(now <= 2)} |")
    w("")
    return out
