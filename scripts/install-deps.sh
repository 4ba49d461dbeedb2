#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing. Safe to run any number of times; does nothing when all are there.
set -euo pipefail

packages=(cmake g++ ninja-build make libgtest-dev python3 valgrind strace libzstd-dev zstd file gdb
  libxxhash-dev xxhash)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
