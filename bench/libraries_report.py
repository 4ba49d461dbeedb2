"""The libraries part of the benchmark report: the realistic tree with real
libraries, packed with --collect-libraries and with the same libraries
copied in by hand, its builds and launches side by side, with the targets
they are held to. bench/report.py includes this section when
bench/libraries.sh has run."""

import os
import statistics

from results_io import command_times, mb as _mb, met as _met, ms as _ms, read_json, round_paths

COLLECT = "build --collect-libraries"
BY_HAND = "build, libraries copied in by hand"


def section(results):
    """Markdown lines, or None when the libraries bench did not run."""
    sizes_path = os.path.join(results, "libraries.sizes.json")
    if not os.path.exists(sizes_path):
        return None
    sizes = read_json(sizes_path)
    tree = read_json(os.path.join(results, "libraries.tree.json"))
    build = command_times(round_paths(results, "libraries.build"))
    launch_path = os.path.join(results, "libraries.interleaved.json")
    launch = read_json(launch_path) if os.path.exists(launch_path) else {}
    out = []
    w = out.append
    w("## Collected libraries: the realistic tree with real libraries\n")
    w(f"`bench/libraries.sh` makes the tree `{tree['request']}` of `bench/generate_tree.py` "
      "with its ten stand-in libraries replaced by this machine's own "
      f"({', '.join(tree['collected'])}), and a main (the benchmark child) that needs them "
      f"all: {sizes['tree_by_hand']['files']} files, {_mb(sizes['tree_by_hand']['bytes'])} with "
      "the libraries. Packed twice: `morvex-pack build --collect-libraries` of the tree "
      "without them, which finds them as the loader does, carries them and writes a run path "
      "into the packed copy of the main; and a plain `morvex-pack build` of the same tree "
      "with the same files copied in by hand, beside a main linked with `-rpath '$ORIGIN'`. "
      "The launches are interleaved (each round runs both, in a new random order).\n")
    w("| | collected | copied in by hand |")
    w("|---|---:|---:|")
    w(f"| one file | {_mb(sizes['launcher_collected'])} | {_mb(sizes['launcher_by_hand'])} |")
    if "launcher_portable" in sizes:
        w(f"| one file with `--portable` | {_mb(sizes['launcher_portable'])} | |")
    if COLLECT in build and BY_HAND in build:
        w(f"| build, median of {len(build[COLLECT])} runs | "
          f"{_ms(statistics.median(build[COLLECT]))} | {_ms(statistics.median(build[BY_HAND]))} |")
    if "collected" in launch and "by-hand" in launch:
        c, h = launch["collected"], launch["by-hand"]
        w(f"| launch, median of {c['runs']} runs (fastest) | {_ms(c['median_s'])} "
          f"({_ms(c['min_s'])}) | {_ms(h['median_s'])} ({_ms(h['min_s'])}) |")
    if "portable" in launch:
        p = launch["portable"]
        w(f"| launch with `--portable`, median of {p['runs']} runs (fastest) | "
          f"{_ms(p['median_s'])} ({_ms(p['min_s'])}) | |")
    w("")
    w("| Target | Measured | |")
    w("|---|---:|---|")
    if COLLECT in build and BY_HAND in build:
        slow = statistics.median(build[COLLECT]) / statistics.median(build[BY_HAND])
        w(f"| `build --collect-libraries` at most 1.10 × the build of the same tree with the "
          f"libraries copied in by hand | {slow:.3f} × | {_met(slow <= 1.10)} |")
    if "collected" in launch and "by-hand" in launch:
        slow = launch["collected"]["median_s"] / launch["by-hand"]["median_s"]
        w(f"| a launch with collected libraries at most 1.02 × the same tree with them copied "
          f"in by hand | {slow:.3f} × | {_met(slow <= 1.02)} |")
    if "collected" in launch and "portable" in launch:
        slow = launch["portable"]["median_s"] / launch["collected"]["median_s"]
        w(f"| a launch with `--portable` at most 1.02 × the same tree with `--collect-libraries` "
          f"only | {slow:.3f} × | {_met(slow <= 1.02)} |")
    w("")
    return out
