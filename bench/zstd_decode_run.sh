#!/usr/bin/env bash
# The frame of a compressed payload decoded and thrown away: how long the
# decoding alone takes, without a byte written to a file.
zstd -q -dc "$1" >/dev/null
