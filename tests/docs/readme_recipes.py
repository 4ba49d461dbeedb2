#!/usr/bin/env python3
"""Runs every recipe of the README exactly as written and checks its output.

A recipe is a ```sh block that follows a line "<!-- recipe: NAME -->"; the
first ```text block after it is what the recipe must print on stdout. Each
runs under `bash -euo pipefail` in an empty directory of its own, with the
packer under test first on the PATH as `morvex-pack`, and HOME and TMPDIR
pointing at scratch directories, so nothing of the user's is touched and
nothing is left behind.

Usage: readme_recipes.py README MORVEX_PACK [NAME...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- recipe: ([a-z0-9-]+) -->$")


def recipes(text):
    found = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        i += 1
        if not m:
            continue
        blocks = []
        while len(blocks) < 2 and i < len(lines):
            if MARK.match(lines[i]):
                break
            fence = lines[i]
            if fence in ("```sh", "```text"):
                body = []
                i += 1
                while i < len(lines) and lines[i] != "```":
                    body.append(lines[i])
                    i += 1
                blocks.append((fence[3:], "\n".join(body) + "\n"))
            i += 1
        if [kind for kind, _ in blocks] != ["sh", "text"]:
            raise SystemExit(f"recipe {m.group(1)}: wants a ```sh block and then a ```text block")
        found.append((m.group(1), blocks[0][1], blocks[1][1]))
    return found


def run(name, script, expected, pack):
    scratch = tempfile.mkdtemp(prefix=f"morvex-recipe-{name}-")
    try:
        work, home, tmp, bindir = (os.path.join(scratch, d) for d in ("work", "home", "tmp", "bin"))
        for d in (work, home, tmp, bindir):
            os.mkdir(d)
        os.symlink(os.path.abspath(pack), os.path.join(bindir, "morvex-pack"))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MORVEX_", "XDG_"))}
        env.update(HOME=home, TMPDIR=tmp, PATH=bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=1200)
        ok = done.returncode == 0 and done.stdout == expected
        if not ok:
            print(f"recipe {name}: FAILED (exit {done.returncode})")
            print(f"--- expected stdout\n{expected}--- got stdout\n{done.stdout}--- stderr\n{done.stderr}")
        else:
            print(f"recipe {name}: ok")
        return ok
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    readme, pack, only = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    with open(readme) as f:
        found = recipes(f.read())
    if not found:
        raise SystemExit("no recipes found")
    results = [run(n, s, e, pack) for n, s, e in found if not only or n in only]
    if not results:
        raise SystemExit(f"no recipe named {' '.join(sorted(only))}")
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
