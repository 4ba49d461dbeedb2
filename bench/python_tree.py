#!/usr/bin/env python3
"""Writes a compressible benchmark tree from this machine's own Python.

The tree holds what a packed Python application carries: the python3.11
interpreter (bin/python3.11), libpython3.11.so when the system has it
(lib/), and the standard library from /usr/lib/python3.11 (lib/python3.11/)
without its test suites. Its main is the benchmark child (app), which exits
at once, so a launch measures unpacking and nothing else.

Beside OUT it writes OUT.json: where each part came from, the file, link and
byte counts. A tree whose OUT.json already matches is left as it is.
"""

import argparse
import json
import os
import shutil
import sys

INTERPRETER = "/usr/bin/python3.11"
LIBRARY = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0"
STDLIB = "/usr/lib/python3.11"
# Test suites: the package of the regression tests and the tests that
# other packages carry inside them.
TEST_DIRS = {"test", "tests", "idle_test"}
MAIN_NAME = "app"


def copy_stdlib(source, destination, budget):
    """Copies up to `budget` bytes of files (None: all of them)."""
    copied = 0
    for root, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if d not in TEST_DIRS)
        relative = os.path.relpath(root, source)
        target = os.path.join(destination, relative)
        os.makedirs(target, exist_ok=True)
        for name in sorted(files):
            path = os.path.join(root, name)
            out = os.path.join(target, name)
            if os.path.islink(path):
                os.symlink(os.readlink(path), out)
            elif os.path.isfile(path):
                size = os.path.getsize(path)
                if budget is not None and copied + size > budget:
                    return
                shutil.copyfile(path, out)
                copied += size
        # Links to directories are carried as links, not walked.
        for name in list(dirs):
            path = os.path.join(root, name)
            if os.path.islink(path):
                os.symlink(os.readlink(path), os.path.join(target, name))
                dirs.remove(name)


def describe(tree):
    files = links = size = 0
    for root, dirs, names in os.walk(tree):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            if os.path.islink(path):
                links += 1
            else:
                files += 1
                size += os.path.getsize(path)
    return {"files": files, "links": links, "bytes": size}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--child", required=True, help="the compiled bench child, the main")
    parser.add_argument("--part-mb", type=float, default=None,
                        help="only this much of the standard library, and neither the "
                             "interpreter nor libpython (for quick trials)")
    args = parser.parse_args()
    if not os.path.isfile(INTERPRETER) or not os.path.isdir(STDLIB):
        sys.exit(f"python_tree: {INTERPRETER} and {STDLIB} are needed")

    request = {
        "kind": "python",
        "interpreter": INTERPRETER,
        "library": LIBRARY if os.path.isfile(LIBRARY) else None,
        "stdlib": STDLIB,
        "child_bytes": os.path.getsize(args.child),
        "part_mb": args.part_mb,
    }
    meta_path = args.out + ".json"
    if os.path.isdir(args.out) and os.path.isfile(meta_path):
        with open(meta_path) as f:
            if json.load(f).get("request") == request:
                return

    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(os.path.join(args.out, "bin"))
    shutil.copyfile(args.child, os.path.join(args.out, MAIN_NAME))
    os.chmod(os.path.join(args.out, MAIN_NAME), 0o755)
    whole = args.part_mb is None
    if whole:
        shutil.copyfile(INTERPRETER, os.path.join(args.out, "bin", "python3.11"))
        os.chmod(os.path.join(args.out, "bin", "python3.11"), 0o755)
    if whole and request["library"]:
        os.makedirs(os.path.join(args.out, "lib"), exist_ok=True)
        shutil.copyfile(LIBRARY, os.path.join(args.out, "lib", "libpython3.11.so.1.0"))
        os.symlink("libpython3.11.so.1.0", os.path.join(args.out, "lib", "libpython3.11.so"))
    budget = None if whole else int(args.part_mb * 1000 * 1000)
    copy_stdlib(STDLIB, os.path.join(args.out, "lib", "python3.11"), budget)

    meta = {"request": request, "kind": "python", **describe(args.out)}
    meta["total_bytes"] = meta["bytes"]
    with open(meta_path, "w") as f:
        json.dump(meta, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
