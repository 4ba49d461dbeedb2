#!/usr/bin/env bash
# The packing peer for compressed trees: tar of the tree into zstd on every
# core at the given level. Usage: tar_zstd_pack.sh TREE LEVEL OUT
set -o pipefail
tar -cf - -C "$1" . | zstd -q -T0 "-$2" -o "$3" -f
