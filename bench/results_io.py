"""Reading what the bench wrote: JSON files, JSON lines, and the times of
hyperfine's exports, and the cells the report's sections share. Used by
bench/report.py and the sections it includes."""

import json
import os


def read_json(path):
    with open(path) as f:
        return json.load(f)


def read_jsonl(path):
    """The objects of a JSON-lines file; none when the file is missing."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def command_times(paths):
    """command -> every run's time in seconds, over the hyperfine exports
    at `paths` taken together."""
    times = {}
    for path in paths:
        for r in read_json(path)["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    return times


def round_paths(results, prefix):
    """RESULTS/PREFIX.1.json, PREFIX.2.json, ...: one export per round, as
    many as there are."""
    paths, index = [], 1
    while os.path.exists(os.path.join(results, f"{prefix}.{index}.json")):
        paths.append(os.path.join(results, f"{prefix}.{index}.json"))
        index += 1
    return paths


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def mb(n):
    return f"{n / 1e6:.1f} MB"


def met(ok):
    return "met" if ok else "**not met**"
