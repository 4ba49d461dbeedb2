#!/usr/bin/env bash
# `make bench`: one launch of a one-file application whose child exits at
# once, timed for morvex's launcher and its peers side by side on the same
# trees, plus the launcher's memory and morvex-pack's build time and memory. Writes
# docs/benchmarks.md and docs/benchmarks.png from what it measured.
#
# Environment:
#   BUILD_DIR     the Release build that holds morvex-pack (default: build)
#   BENCH_QUICK=1 small trees and few runs, to try the machinery out; the
#                 report then goes to $BUILD_DIR/bench-quick/, not docs/
#   BENCH_TMPDIR  where every contender unpacks (default: /tmp)
#   BENCH_TREES   only these trees, e.g. "tiny realistic python": for trying
#                 things out, so the report goes to $BUILD_DIR/bench*/, not
#                 docs/ ("python" is the compressible tree of compressed.sh,
#                 "libraries" the realistic tree with real libraries of
#                 libraries.sh)
#   BENCH_TWO_CORES=0  measure on all cores only; by default every measurement
#                 is made a second time on two cores (taskset -c 0,1), and the
#                 report gives both
#
# Internal: BENCH_CPUS (a taskset list) and BENCH_MEASURE_ONLY=1 are how the
# script runs its own second pass, pinned, into results-two-cores/.
set -euo pipefail

if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  exec env BENCH_PINNED=1 taskset -c "$BENCH_CPUS" bash "${BASH_SOURCE[0]}" "$@"
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
cd "$root"
build_dir=$(cd "${BUILD_DIR:-build}" && pwd)
pack=$build_dir/morvex-pack
quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then work=$build_dir/bench-quick; else work=$build_dir/bench; fi
export TMPDIR=${BENCH_TMPDIR:-/tmp}

# hyperfine -N splits commands at spaces.
case "$root$work$TMPDIR" in *' '*) echo "bench: paths with spaces are not supported" >&2; exit 1 ;; esac
[ -x "$pack" ] || { echo "bench: $pack is missing: run make first" >&2; exit 1; }

bash "$root/scripts/install-deps.sh" hyperfine makeself gnuplot-nox

measure_only=${BENCH_MEASURE_ONLY:-0}
bin=$work/bin trees=$work/trees art=$work/art results=$work/${BENCH_RESULTS_NAME:-results}
rm -rf "$results"
mkdir -p "$bin" "$trees" "$art" "$results"
log() { printf 'bench: %s\n' "$*" >&2; }

# name | generate_tree.py arguments | warm-up runs | launch runs | build runs
# (runs per round; every tree is measured in each of $rounds rounds, so a
# change in the machine's background load spreads over all contenders)
if [ "$quick" = 1 ]; then
  tree_table=(
    "tiny|tiny|1|2|1"
    "small-files|small-files --files 300 --dirs 20|1|2|1"
    "realistic-10MB|realistic --total-mb 0.5|1|2|1"
    "realistic|realistic --total-mb 2|1|2|1"
    "realistic-400MB|realistic --total-mb 4|1|2|1"
  )
  rounds=2 rss_repeats=1
else
  tree_table=(
    "tiny|tiny|3|15|3"
    "small-files|small-files --files 10000 --dirs 200|1|6|2"
    "realistic-10MB|realistic --total-mb 10|2|10|3"
    "realistic|realistic|1|10|3"
    "realistic-400MB|realistic --total-mb 400|1|3|2"
  )
  rounds=3 rss_repeats=2
fi

selected() { [ -z "${BENCH_TREES:-}" ] || [[ " $BENCH_TREES " == *" $1 "* ]]; }

# Share of both cores busy over two seconds while the bench itself idles:
# the background load that the measurement after it competed with.
background_busy() {
  local a b
  read -r -a a < /proc/stat
  sleep 2
  read -r -a b < /proc/stat
  local total=0 idle i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  idle=$((b[4] - a[4] + b[5] - a[5]))
  echo $(((total - idle) * 1000 / (total > 0 ? total : 1)))
}

# Uncommitted changes to what the launcher and packer are built from, when
# the run starts and when it ends (others may be editing the same tree).
dirty_sources() {
  git -C "$root" status --porcelain -- launcher payload paths pack CMakeLists.txt 2>/dev/null | wc -l
}
start_time=$(date -u +%Y-%m-%dT%H:%M:%SZ)
dirty_at_start=$(dirty_sources)
log "compiling the child, the memory probe"
cc=${CC:-gcc}
"$cc" -O2 -Wall -Wextra -o "$bin/child" "$here/child.c"
"$cc" -O2 -Wall -Wextra -o "$bin/rss_probe" "$here/rss_probe.c"

# Every artifact of one tree, rebuilt each run: the trees are cached, what
# is made from them comes from the current build.
make_artifacts() {
  local name=$1 tree=$2 out=$3
  rm -rf "$out"
  mkdir -p "$out"
  "$pack" build "$tree" -o "$out/launcher" --main app
  # Cached: the warm-up runs publish the tree, the timed ones reuse it.
  rm -rf "$TMPDIR/morvex-bench-cache/$name"
  "$pack" build "$tree" -o "$out/launcher-cached" --main app \
    --run-dir "{TEMP}/morvex-bench-cache/$name" 2>/dev/null
  "$pack" build "$tree" -o "$out/launcher-exec" --main app --exec 2>/dev/null
  # The same cached one file without eviction, where this packer has it: a
  # re-launch must cost the same either way.
  if [ "$cache_keep" = 1 ]; then
    rm -rf "$TMPDIR/morvex-bench-cache-keep0/$name"
    "$pack" build "$tree" -o "$out/launcher-cached-keep0" --main app --cache-keep 0 \
      --run-dir "{TEMP}/morvex-bench-cache-keep0/$name" 2>/dev/null
  fi
  "$pack" payload "$tree" -o "$out/payload.bin" --main app
  "$cc" -O2 -Wall -Wextra -o "$out/floor" "$here/floor.c" "$here/floor_blob.S" \
    -DPAYLOAD_FILE="\"$out/payload.bin\""
  "$cc" -O2 -Wall -Wextra -DKERNEL_COPY -o "$out/floor-copy" "$here/floor.c" "$here/floor_blob.S" \
    -DPAYLOAD_FILE="\"$out/payload.bin\""
  rm -f "$out/payload.bin"
  makeself --quiet --nocomp --nox11 "$tree" "$out/makeself.run" "bench $name" ./app >/dev/null
  makeself --quiet --nocomp --nomd5 --nocrc --nox11 "$tree" "$out/makeself-nosum.run" \
    "bench $name" ./app >/dev/null
  tar -cf "$out/tree.tar" -C "$tree" .
}

cache_keep=0
"$pack" build --help | grep -q -- --cache-keep && cache_keep=1
names=()
for row in "${tree_table[@]}"; do
  IFS='|' read -r name gen warmup runs build_runs <<<"$row"
  selected "$name" || continue
  names+=("$name")
  # shellcheck disable=SC2086 # gen is a word list
  python3 "$here/generate_tree.py" $gen "$trees/$name" --child "$bin/child" --seed 20240601
  cp "$trees/$name.json" "$results/$name.tree.json"
  log "$name: building the launcher, the floor, the makeself archives, the tar"
  make_artifacts "$name" "$trees/$name" "$art/$name"
  # Each must run and exit 0 before it is timed.
  for x in launcher launcher-cached launcher-exec floor floor-copy; do
    "$art/$name/$x" >/dev/null || { log "$name: $x failed"; exit 1; }
  done
  for x in makeself.run makeself-nosum.run; do
    "$art/$name/$x" --quiet >/dev/null || { log "$name: $x failed"; exit 1; }
  done
  if [ "$cache_keep" = 1 ]; then
    "$art/$name/launcher-cached-keep0" >/dev/null || { log "$name: launcher-cached-keep0 failed"; exit 1; }
  fi
  bash "$here/tar_run.sh" "$art/$name/tree.tar" app || { log "$name: tar run failed"; exit 1; }
  stat -c '%n %s' "$art/$name"/* >"$results/$name.sizes"
done

for round in $(seq "$rounds"); do
  log "round $round: single filesystem operations in $TMPDIR"
  python3 "$here/fs_probe.py" "$TMPDIR" >>"$results/fs_probe.jsonl"
  for row in "${tree_table[@]}"; do
    IFS='|' read -r name gen warmup runs build_runs <<<"$row"
    selected "$name" || continue
    a=$art/$name r=$results/$name
    echo "launch $(background_busy)" >>"$r.background"
    log "$name, round $round of $rounds: one launch, $runs runs each after $warmup warm-up runs"
    keep0=()
    [ "$cache_keep" = 1 ] && keep0=(-n morvex-cached-keep0 "$a/launcher-cached-keep0")
    hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
      --export-json "$r.launch.$round.json" \
      -n floor "$a/floor" \
      -n floor-copy "$a/floor-copy" \
      -n morvex "$a/launcher" \
      -n morvex-cached "$a/launcher-cached" \
      "${keep0[@]}" \
      -n morvex-exec "$a/launcher-exec" \
      -n tar "bash $here/tar_run.sh $a/tree.tar app" \
      -n makeself "$a/makeself.run --quiet" \
      -n makeself-nosum "$a/makeself-nosum.run --quiet" >&2

    log "$name, round $round: memory of the launcher and of the floor while the child runs"
    for x in launcher launcher-exec floor; do
      for _ in $(seq "$rss_repeats"); do
        "$bin/rss_probe" "$a/$x" >>"$r.rss-$x.jsonl"
      done
    done

    echo "build $(background_busy)" >>"$r.background"
    log "$name, round $round: morvex-pack build against cp -r, $build_runs runs each"
    hyperfine -N --style basic --warmup 1 --runs "$build_runs" \
      --export-json "$r.build.$round.json" \
      --prepare "rm -rf $a/pack-out $a/cp-out" \
      -n "morvex-pack build" "$pack build $trees/$name -o $a/pack-out --main app" \
      -n "cp -r" "cp -r $trees/$name $a/cp-out" >&2
    rm -rf "$a/pack-out" "$a/cp-out"

    log "$name, round $round: peak memory of morvex-pack build"
    python3 - "$pack" build "$trees/$name" -o "$a/pack-out" --main app >>"$r.pack-rss.jsonl" <<'PY'
import json, resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(json.dumps({"ru_maxrss_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
PY
    rm -rf "$a/pack-out"
  done
done
# The ratios the targets judge, launched interleaved: hyperfine measures each
# command's runs back to back, and on this kind of machine the order moved
# a ratio by up to a tenth between runs of the same build.
for name in tiny realistic; do
  selected "$name" || continue
  log "$name: the launches the targets compare, interleaved"
  pair=("floor=$art/$name/floor" "floor-copy=$art/$name/floor-copy" "morvex=$art/$name/launcher" "morvex-exec=$art/$name/launcher-exec"
    "morvex-cached=$art/$name/launcher-cached")
  [ "$cache_keep" = 1 ] && pair+=("morvex-cached-keep0=$art/$name/launcher-cached-keep0")
  python3 "$here/interleaved.py" "$([ "$quick" = 1 ] && echo 20 || { [ "$name" = tiny ] && echo 300 || echo 60; })" \
    "$results/$name.interleaved.json" "${pair[@]}"
done
if selected tiny; then
  log "the sweep of what dead runs left: a fresh launch's CPU time beside 1,000 entries"
  python3 "$here/sweep_cost.py" "$art/tiny/launcher" "$work/sweep" \
    "$([ "$quick" = 1 ] && echo 3 || echo 20)" "$results/sweep.json"
fi
if selected python; then
  bash "$here/compressed.sh" "$pack" "$bin" "$work" "$results" "$quick" "$rounds"
fi
if selected libraries; then
  bash "$here/libraries.sh" "$pack" "$bin" "$work" "$results" "$quick" "$rounds"
fi
end_time=$(date -u +%Y-%m-%dT%H:%M:%SZ)
rm -rf "$TMPDIR/morvex-bench-cache" "$TMPDIR/morvex-bench-cache-keep0"

{
  echo "start=$start_time"
  echo "end=$end_time"
  echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "dirty_at_start=$dirty_at_start"
  echo "dirty_at_end=$(dirty_sources)"
  echo "trees=${names[*]}"
  echo "quick=$quick"
  echo "tmpdir=$TMPDIR"
  echo "rss_runs=$((rss_repeats * rounds))"
  echo "rounds=$rounds"
  echo "cpus=$(nproc)"
  echo "cpu_list=${BENCH_CPUS:-all}"
} >"$results/meta"

[ "$measure_only" = 1 ] && exit 0
two_cores=()
if [ "${BENCH_TWO_CORES:-1}" = 1 ] && [ "$(nproc)" -gt 2 ]; then
  log "every measurement again, on two cores (taskset -c 0,1)"
  BENCH_CPUS=0,1 BENCH_MEASURE_ONLY=1 BENCH_RESULTS_NAME=results-two-cores bash "${BASH_SOURCE[0]}"
  two_cores=(--two-cores "$work/results-two-cores")
fi

if [ "$quick" = 1 ] || [ -n "${BENCH_TREES:-}" ]; then
  out_doc=$work/benchmarks.md; out_png=$work/benchmarks.png
else out_doc=$root/docs/benchmarks.md; out_png=$root/docs/benchmarks.png; fi
python3 "$here/report.py" --results "$results" "${two_cores[@]}" --doc "$out_doc" --plot "$out_png" \
  --keep-from "$root/docs/benchmarks.md"
log "wrote $out_doc and $out_png"
