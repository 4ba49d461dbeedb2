#!/usr/bin/env bash
# The tar contender: what a launcher built from tar and a shell script does.
# Usage: tar_run.sh ARCHIVE MAIN [ARGS...]: extracts the uncompressed ARCHIVE
# into a fresh directory below $TMPDIR, runs MAIN from it with ARGS, removes
# the directory and exits with MAIN's code.
archive=$1 main=$2
shift 2
dir="${TMPDIR:-/tmp}/tar_$$_$RANDOM"
mkdir -m 700 "$dir" || exit 2
tar -xf "$archive" -C "$dir" || { rm -rf "$dir"; exit 2; }
"$dir/$main" "$@"
code=$?
rm -rf "$dir"
exit $code
