#!/usr/bin/env python3
"""What single file-system operations cost in a directory, for the report.

Usage: fs_probe.py DIR > out.json

Times, in a fresh directory below DIR, each of the operations a launch is
made of, on 64 fresh objects at a time, and prints the median per operation
in microseconds: mkdir; creating, writing 4 KiB into and closing a file;
unlinking such a file before any writeback; rmdir of a directory made just
before (empty); and the same after sync, when its block is on disk. Python's
own overhead per call is a microsecond or two.
"""

import json
import os
import statistics
import sys
import tempfile
import time

COUNT = 64
ROUNDS = 5


def per_op(fn, items):
    start = time.perf_counter()
    for item in items:
        fn(item)
    return (time.perf_counter() - start) / len(items) * 1e6


def write_file(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, b"x" * 4096)
    os.close(fd)


def main():
    base = tempfile.mkdtemp(prefix="fs_probe_", dir=sys.argv[1])
    results = {"mkdir": [], "create_write_4k_close": [], "unlink_fresh_file": [],
               "rmdir_fresh_empty_dir": [], "rmdir_synced_empty_dir": []}
    try:
        for r in range(ROUNDS):
            dirs = [os.path.join(base, f"d{r}_{i}") for i in range(COUNT)]
            files = [os.path.join(base, f"f{r}_{i}") for i in range(COUNT)]
            results["mkdir"].append(per_op(os.mkdir, dirs))
            results["create_write_4k_close"].append(per_op(write_file, files))
            results["unlink_fresh_file"].append(per_op(os.unlink, files))
            results["rmdir_fresh_empty_dir"].append(per_op(os.rmdir, dirs))
            for d in dirs:
                os.mkdir(d)
            os.sync()
            results["rmdir_synced_empty_dir"].append(per_op(os.rmdir, dirs))
    finally:
        for name in os.listdir(base):
            path = os.path.join(base, name)
            (os.rmdir if os.path.isdir(path) else os.unlink)(path)
        os.rmdir(base)
    json.dump({k: statistics.median(v) for k, v in results.items()}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
