"""Reading what the bench wrote: JSON files, JSON lines, and the times of
hyperfine's exports. Shared by bench/report.py and bench/compressed_report.py."""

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
