#!/usr/bin/env bash
# The pipeline floor for compressed trees: what the fastest shell pipeline
# does with a zstd-compressed tar. Usage: zstd_tar_run.sh ARCHIVE: decodes
# ARCHIVE into tar, extracting into a fresh directory below $TMPDIR, then
# removes the directory. Nothing is run: this is the floor for unpacking.
archive=$1
dir="${TMPDIR:-/tmp}/zstdtar_$$_$RANDOM"
mkdir -m 700 "$dir" || exit 2
zstd -q -dc "$archive" | tar -xf - -C "$dir" || { rm -rf "$dir"; exit 2; }
rm -rf "$dir"
