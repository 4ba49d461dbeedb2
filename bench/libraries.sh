#!/usr/bin/env bash
# The libraries part of `make bench`, run by bench/run.sh: the realistic
# tree with its ten shared libraries made real (this machine's own, in
# place of the generator's stand-ins), and a main that needs them. Packed
# twice: by `morvex-pack build --collect-libraries` from the tree without
# them, and by a plain build of the same tree with the same files copied in
# by hand beside a main that finds them through its own run path ($ORIGIN).
# The two builds are timed against each other, and the two one files'
# launches interleaved, with a third: the collected tree with --portable.
#
# Usage: libraries.sh PACK BIN_DIR WORK_DIR RESULTS_DIR QUICK ROUNDS
# Writes into RESULTS_DIR: libraries.tree.json, libraries.sizes.json,
# libraries.build.<round>.json and libraries.interleaved.json.
set -euo pipefail

pack=$1 bin=$2 work=$3 results=$4 quick=$5 rounds=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
log() { printf 'bench: libraries: %s\n' "$*" >&2; }

# The realistic tree's ten libraries (bench/generate_tree.py), by soname.
libraries=(libcrypto.so.3 libssl.so.3 libsqlite3.so.0 liblzma.so.5 libreadline.so.8
  libtinfo.so.6 libexpat.so.1 libffi.so.8 libz.so.1 libbz2.so.1.0)
if [ "$quick" = 1 ]; then
  gen=(realistic --total-mb 2)
  build_runs=1 launch_rounds=20
else
  gen=(realistic)
  build_runs=3 launch_rounds=60
fi

# The benchmark child, needing every one of them (kept, although it calls
# none), without a run path and with $ORIGIN's.
needs=(-Wl,--no-as-needed)
for library in "${libraries[@]}"; do needs+=("-l:$library"); done
cc=${CC:-gcc}
"$cc" -O2 -Wall -Wextra -o "$bin/child-libraries" "$here/child.c" "${needs[@]}"
"$cc" -O2 -Wall -Wextra -o "$bin/child-libraries-origin" "$here/child.c" "${needs[@]}" \
  -Wl,--disable-new-dtags,-rpath,'$ORIGIN'

collect=$work/trees/libraries-collect by_hand=$work/trees/libraries-by-hand
art=$work/art/libraries
rm -rf "$art"
mkdir -p "$art"
log "making the trees: ${gen[*]}, its libraries left out, and copied in by hand"
python3 "$here/generate_tree.py" "${gen[@]}" "$collect" --child "$bin/child-libraries" \
  --seed 20240601 >/dev/null
python3 "$here/generate_tree.py" "${gen[@]}" "$by_hand" --child "$bin/child-libraries-origin" \
  --seed 20240601 >/dev/null
for library in "${libraries[@]}"; do rm -f "$collect/$library" "$by_hand/$library"; done

"$pack" build "$collect" -o "$art/launcher-collected" --main app --collect-libraries 2>/dev/null
# The very files the collection read, under the names it gave them.
"$pack" list --json "$art/launcher-collected" | python3 -c '
import json, shutil, sys
for library in json.load(sys.stdin)["collected_libraries"]:
    shutil.copyfile(library["from"], sys.argv[1] + "/" + library["name"])
' "$by_hand"
"$pack" build "$by_hand" -o "$art/launcher-by-hand" --main app 2>/dev/null
# The same tree with its C library and loader carried as well.
"$pack" build "$collect" -o "$art/launcher-portable" --main app --portable 2>/dev/null
for x in launcher-collected launcher-by-hand launcher-portable; do
  "$art/$x" >/dev/null || { log "$x failed"; exit 1; }
done
"$pack" list --json "$art/launcher-collected" | python3 -c '
import json, sys
listed = json.load(sys.stdin)
collected = listed["collected_libraries"]
json.dump({"request": sys.argv[1], "collected": [c["name"] for c in collected],
           "from": [c["from"] for c in collected]}, open(sys.argv[2], "w"), indent=1)
' "${gen[*]}" "$results/libraries.tree.json"
python3 - "$collect" "$by_hand" "$art" >"$results/libraries.sizes.json" <<'PY'
import json, os, sys
def tree(top):
    files = sizes = 0
    for directory, _, names in os.walk(top):
        for name in names:
            files += 1
            sizes += os.lstat(os.path.join(directory, name)).st_size
    return {"files": files, "bytes": sizes}
art = sys.argv[3]
print(json.dumps({"tree_without": tree(sys.argv[1]), "tree_by_hand": tree(sys.argv[2]),
                  "launcher_collected": os.stat(art + "/launcher-collected").st_size,
                  "launcher_by_hand": os.stat(art + "/launcher-by-hand").st_size,
                  "launcher_portable": os.stat(art + "/launcher-portable").st_size}, indent=1))
PY

for round in $(seq "$rounds"); do
  log "round $round of $rounds: the two builds, $build_runs runs each"
  hyperfine -N --style basic --warmup 1 --runs "$build_runs" \
    --export-json "$results/libraries.build.$round.json" \
    --prepare "rm -f $art/collect-out $art/by-hand-out" \
    -n "build --collect-libraries" \
    "$pack build $collect -o $art/collect-out --main app --collect-libraries" \
    -n "build, libraries copied in by hand" "$pack build $by_hand -o $art/by-hand-out --main app" >&2
  rm -f "$art/collect-out" "$art/by-hand-out"
done
log "the three one files' launches, interleaved, $launch_rounds rounds"
python3 "$here/interleaved.py" "$launch_rounds" "$results/libraries.interleaved.json" \
  "collected=$art/launcher-collected" "by-hand=$art/launcher-by-hand" \
  "portable=$art/launcher-portable"
