#!/usr/bin/env bash
# The compressed part of `make bench`, run by bench/run.sh: a tree made from
# this machine's Python (bench/python_tree.py), packed by us without and
# with compression and by the compressing peers, launched in interleaved
# rounds; the sizes, the launcher's memory and the packing times beside it.
#
# Usage: compressed.sh PACK BIN_DIR WORK_DIR RESULTS_DIR QUICK ROUNDS
# Writes into RESULTS_DIR: python.tree.json, python.sizes.json,
# python.launch.<round>.json, python.rss-<launcher>.jsonl,
# python.build.<round>.json, python.decode.json (the frame decoded alone),
# and for the level-3 memory trees level3-<tree>.rss.jsonl.
set -euo pipefail

pack=$1 bin=$2 work=$3 results=$4 quick=$5 rounds=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
log() { printf 'bench: python: %s\n' "$*" >&2; }

tree=$work/trees/python
art=$work/art/python
level=$("$pack" build --help | sed -n 's/.*(default \([0-9]*\): the smallest file.*/\1/p')
[ -n "$level" ] || { log "cannot tell the default level from morvex-pack build --help"; exit 1; }

if [ "$quick" = 1 ]; then
  part=(--part-mb 4)
  warmup=1 runs=3 build_runs=1 rss_repeats=1
else
  part=()
  warmup=2 runs=10 build_runs=1 rss_repeats=4
fi

log "making the tree from the system's Python"
python3 "$here/python_tree.py" "$tree" --child "$bin/child" "${part[@]}"
cp "$tree.json" "$results/python.tree.json"

rm -rf "$art"
mkdir -p "$art"
log "packing: ours plain, at level $level and cached, makeself --zstd and --gzip, tar and tar.zst"
"$pack" build "$tree" -o "$art/launcher" --main app 2>/dev/null
# The compressed payload is made once and embedded twice, fresh and cached,
# since compressing at the default level takes long. The cached one's
# warm-up runs publish its tree.
"$pack" payload "$tree" -o "$art/payload-zstd.bin" --main app --compress 2>/dev/null
"$pack" embed "$art/payload-zstd.bin" -o "$art/launcher-zstd" 2>/dev/null
# The zstd frame alone (it follows the compressed payload's 28-byte header),
# for the time to decode it without writing anything: with the floor's time
# to write the tree, the bound a pipelined launch can't beat.
tail -c +29 "$art/payload-zstd.bin" >"$art/frame.zst"
rm -rf "$TMPDIR/morvex-bench-cache/python"
"$pack" embed "$art/payload-zstd.bin" -o "$art/launcher-zstd-cached" \
  --run-dir "{TEMP}/morvex-bench-cache/python" 2>/dev/null
rm -f "$art/payload-zstd.bin"
"$pack" build "$tree" -o "$art/launcher-zstd-frames" --main app --compress --compress-frames \
  2>/dev/null
makeself --quiet --zstd --nox11 "$tree" "$art/makeself-zstd.run" "bench python" ./app >/dev/null
makeself --quiet --gzip --nox11 "$tree" "$art/makeself-gzip.run" "bench python" ./app >/dev/null
tar -cf "$art/tree.tar" -C "$tree" .
zstd -q -T0 "-$level" -c "$art/tree.tar" >"$art/tree.tar.zst"
"$pack" payload "$tree" -o "$art/payload.bin" --main app 2>/dev/null
"${CC:-gcc}" -O2 -Wall -Wextra -o "$art/floor" "$here/floor.c" "$here/floor_blob.S" \
  -DPAYLOAD_FILE="\"$art/payload.bin\""

for x in floor launcher launcher-zstd launcher-zstd-cached launcher-zstd-frames; do
  "$art/$x" >/dev/null || { log "$x failed"; exit 1; }
done
for x in makeself-zstd.run makeself-gzip.run; do
  "$art/$x" --quiet >/dev/null || { log "$x failed"; exit 1; }
done
bash "$here/zstd_tar_run.sh" "$art/tree.tar.zst" || { log "the pipeline failed"; exit 1; }

size() { stat -c %s "$1"; }
launcher_zstd_payload=$("$pack" list --json "$art/launcher-zstd" |
  sed -n 's/.*"compressed_bytes": \([0-9]*\).*/\1/p')
cat >"$results/python.sizes.json" <<JSON
{
  "level": $level,
  "tree_tar": $(size "$art/tree.tar"),
  "tree_tar_zst": $(size "$art/tree.tar.zst"),
  "payload": $(size "$art/payload.bin"),
  "launcher": $(size "$art/launcher"),
  "launcher_zstd": $(size "$art/launcher-zstd"),
  "launcher_zstd_payload": ${launcher_zstd_payload:-0},
  "launcher_zstd_frames": $(size "$art/launcher-zstd-frames"),
  "makeself_zstd": $(size "$art/makeself-zstd.run"),
  "makeself_gzip": $(size "$art/makeself-gzip.run")
}
JSON
rm -f "$art/payload.bin"

for round in $(seq "$rounds"); do
  log "round $round of $rounds: one launch, $runs runs each after $warmup warm-up runs"
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
    --export-json "$results/python.launch.$round.json" \
    -n "floor" "$art/floor" \
    -n "morvex" "$art/launcher" \
    -n "morvex --compress" "$art/launcher-zstd" \
    -n "morvex --compress, cached" "$art/launcher-zstd-cached" \
    -n "morvex --compress --compress-frames" "$art/launcher-zstd-frames" \
    -n "zstd -dc | tar -x" "bash $here/zstd_tar_run.sh $art/tree.tar.zst" \
    -n "makeself --zstd" "$art/makeself-zstd.run --quiet" \
    -n "makeself --gzip" "$art/makeself-gzip.run --quiet" >&2
  log "round $round: memory of our launchers while the child runs"
  for x in launcher launcher-zstd launcher-zstd-frames; do
    for _ in $(seq "$rss_repeats"); do "$bin/rss_probe" "$art/$x" >>"$results/python.rss-$x.jsonl"; done
  done
done

log "decoding the frame alone, $runs runs after $warmup warm-up runs"
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
  --export-json "$results/python.decode.json" \
  -n "zstd -dc frame > /dev/null" "bash $here/zstd_decode_run.sh $art/frame.zst" >&2

log "packing time at level $level, $build_runs run each"
hyperfine -N --style basic --runs "$build_runs" \
  --export-json "$results/python.build.1.json" \
  --prepare "rm -rf $art/out.run $art/out-ms.run" \
  -n "morvex-pack build" "$pack build $tree -o $art/out.run --main app" \
  -n "morvex-pack build --compress" "$pack build $tree -o $art/out.run --main app --compress" \
  -n "morvex-pack build --compress --compress-frames" \
  "$pack build $tree -o $art/out.run --main app --compress --compress-frames" \
  -n "tar -c | zstd -$level -T0" "bash $here/tar_zstd_pack.sh $tree $level $art/out-ms.run" \
  -n "makeself --zstd" "makeself --quiet --zstd --nox11 $tree $art/out-ms.run bench ./app" >&2
rm -f "$art/out.run" "$art/out-ms.run"

# Peak memory of a compressed launch at level 3, where frames are read
# fastest and the writes fall furthest behind: the realistic tree and a
# tree of 1 GiB that doesn't compress, each launched at least ten times.
for row in "realistic|realistic" "incompressible-1GiB|realistic --total-mb 1073.741824"; do
  IFS='|' read -r name gen <<<"$row"
  [ "$quick" = 1 ] && gen="${gen%% *} --total-mb 8"
  mem_tree=$work/trees/level3-$name
  # shellcheck disable=SC2086 # gen is a word list
  python3 "$here/generate_tree.py" $gen "$mem_tree" --child "$bin/child" --seed 20240601
  log "$name at level 3: $((rss_repeats * rounds < 10 ? 10 : rss_repeats * rounds)) launches for the peak memory"
  "$pack" build "$mem_tree" -o "$art/level3-$name" --main app --compress --compress-level 3 2>/dev/null
  "$art/level3-$name" >/dev/null || { log "level3-$name failed"; exit 1; }
  : >"$results/level3-$name.rss.jsonl"
  for _ in $(seq "$((rss_repeats * rounds < 10 ? 10 : rss_repeats * rounds))"); do
    "$bin/rss_probe" "$art/level3-$name" >>"$results/level3-$name.rss.jsonl"
  done
  stat -c %s "$art/level3-$name" >"$results/level3-$name.size"
  rm -f "$art/level3-$name"
done
