#!/usr/bin/env python3
"""The CPU time a fresh launch spends on looking for what dead runs left.

Usage: sweep_cost.py LAUNCHER WORK_DIR RUNS OUT_JSON

LAUNCHER is a fresh one file (the default template) whose main is
bench/child.c. Each launch gets TMPDIR set to one of three directories below
WORK_DIR:

  empty    nothing but the run's own directory;
  foreign  1,000 files of other programs' names;
  locked   1,000 directories shaped like run directories, ours, mode 0700,
           old enough, each held by a shared lock of this script: what the
           launcher must open and try to lock before it can pass them over
           (the costliest entries that stay from one run to the next).

The child is started with "READY_FD GO_FD": once it runs, the launcher has
unpacked and gone on to its sweep. The script waits until the launcher is
blocked in its wait for signals (/proc/<pid>/syscall names rt_sigtimedwait
and the process sleeps), which it reaches once the sweep is over, then reads the launcher's own time on the CPU from
/proc/<pid>/schedstat (nanoseconds), and only then lets the child end. The
differences between the directories are what the sweep costs.
"""

import fcntl
import json
import os
import statistics
import sys
import time

ENTRIES = 1000
# rt_sigtimedwait on x86-64: where the launcher's wait loop blocks.
WAIT_SYSCALLS = {"128"}
MINIMUM_AGE = 11  # seconds: older than what the sweep considers fresh


def wait_blocked(pid):
    while True:
        with open(f"/proc/{pid}/syscall") as f:
            number = f.read().split(" ", 1)[0]
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if number in WAIT_SYSCALLS and state == "S":
            return
        time.sleep(0.0005)


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def one_launch(launcher, tmpdir):
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    os.set_inheritable(ready_w, True)
    os.set_inheritable(go_r, True)
    env = dict(os.environ, TMPDIR=tmpdir)
    pid = os.posix_spawn(launcher, [launcher, str(ready_w), str(go_r)], env,
                         file_actions=[(os.POSIX_SPAWN_CLOSE, ready_r),
                                       (os.POSIX_SPAWN_CLOSE, go_w)])
    os.close(ready_w)
    os.close(go_r)
    if os.read(ready_r, 1) != b"r":
        raise SystemExit("sweep_cost: the child never said it runs")
    wait_blocked(pid)
    used = cpu_ns(pid)
    os.close(go_w)
    os.close(ready_r)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"sweep_cost: the launch ended with {status}")
    if len(os.listdir(tmpdir)) != expected_entries[tmpdir]:
        raise SystemExit(f"sweep_cost: {tmpdir} changed: the sweep removed what it must keep")
    return used


expected_entries = {}


def main():
    launcher, work, runs, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    dirs = {name: os.path.join(work, name) for name in ("empty", "foreign", "locked")}
    for path in dirs.values():
        if os.path.exists(path):
            os.system(f"rm -rf -- '{path}'")
        os.makedirs(path)
    for i in range(ENTRIES):
        with open(os.path.join(dirs["foreign"], f"tmp.{i:04d}.sock-{os.getpid()}"), "w"):
            pass
    held = []
    for i in range(ENTRIES):
        path = os.path.join(dirs["locked"], f"onefile_{100000 + i}_{i % 1000000:06d}_abcdefgh{i:03d}")
        os.mkdir(path, 0o700)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_SH)
        held.append(fd)
    made = time.time()
    for name, path in dirs.items():
        expected_entries[path] = len(os.listdir(path))
    while time.time() - made < MINIMUM_AGE:
        # The empty and foreign directories warm up meanwhile.
        for name in ("empty", "foreign"):
            one_launch(launcher, dirs[name])
    samples = {name: [] for name in dirs}
    for _ in range(runs):
        for name, path in dirs.items():
            samples[name].append(one_launch(launcher, path))
    for fd in held:
        os.close(fd)
    for path in dirs.values():
        os.system(f"rm -rf -- '{path}'")
    result = {name: {"median_ns": statistics.median(v), "min_ns": min(v), "runs": len(v)}
              for name, v in samples.items()}
    result["entries"] = ENTRIES
    with open(out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
