#!/usr/bin/env python3
"""Times launches of several one files interleaved: every round runs each
once, in a new random order, so that what a launch leaves behind (pages to
write back, a directory to remove) falls on all of them alike. For pairs
whose difference is smaller than what running them one after the other
does to them (hyperfine measures each command's runs back to back).

Usage: interleaved.py ROUNDS OUT_JSON NAME=PATH...
Writes {NAME: {"median_s", "min_s", "runs"}} to OUT_JSON.
"""

import json
import os
import random
import statistics
import sys
import time


def main():
    rounds, out = int(sys.argv[1]), sys.argv[2]
    programs = dict(a.split("=", 1) for a in sys.argv[3:])
    times = {name: [] for name in programs}
    order = list(programs)
    rng = random.Random(20240601)
    # A few runs each first, so that every one file's pages are in the cache.
    for name in order * 3:
        pid = os.posix_spawn(programs[name], [programs[name]], os.environ)
        os.waitpid(pid, 0)
    for _ in range(rounds):
        rng.shuffle(order)
        for name in order:
            start = time.perf_counter()
            pid = os.posix_spawn(programs[name], [programs[name]], os.environ)
            _, status = os.waitpid(pid, 0)
            times[name].append(time.perf_counter() - start)
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit(f"interleaved: {name} ended with {status}")
    with open(out, "w") as f:
        json.dump({n: {"median_s": statistics.median(v), "min_s": min(v), "runs": len(v)}
                   for n, v in times.items()}, f, indent=1)


if __name__ == "__main__":
    main()
