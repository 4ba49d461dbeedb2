#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing, and unpacks the zstd sources that the launcher image's decoder is
# built from. Safe to run any number of times; does nothing when all are
# there.
set -euo pipefail

# musl-tools and musl-dev: the C library the launcher image is linked
# against statically; musl: its dynamic loader, for the test of a root that
# has nothing else; dpkg-dev: dpkg-source, which unpacks and checks a source
# package.
packages=(cmake g++ ninja-build make libgtest-dev python3 valgrind strace libzstd-dev zstd file gdb
  musl musl-dev musl-tools dpkg-dev util-linux)
packages+=("$@")

# Where the zstd decoder's sources go (CMake's MORVEX_ZSTD_SOURCE_DIR).
zstd_source_dir=${MORVEX_ZSTD_SOURCE_DIR:-/usr/local/src/morvex-onefile/libzstd}

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
need_zstd_source=0
[ -f "$zstd_source_dir/lib/decompress/zstd_decompress.c" ] || need_zstd_source=1
[ ${#missing[@]} -eq 0 ] && [ $need_zstd_source -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] || echo "install-deps: missing packages: ${missing[*]}" >&2
  [ $need_zstd_source -eq 0 ] || echo "install-deps: missing the zstd sources in $zstd_source_dir" >&2
  echo "install-deps: run as root, or install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ $need_zstd_source -eq 0 ] && exit 0

# The decoder is compiled for musl from Debian's own libzstd source package.
# apt fetches it from the same archive as the binary packages: the Sources
# index is covered by the archive's signature, and dpkg-source checks the
# .dsc's checksums of every file it unpacks (and refuses what doesn't match).
sources_list=/etc/apt/sources.list.d/morvex-onefile-src.sources
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  echo "install-deps: adding source entries for Debian's archive ($sources_list)" >&2
  cat >"$sources_list" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi
apt-get update -qq

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# The version of the installed libzstd-dev first, whose headers the packer
# builds against; then any other version the archive has, newest first (a
# mirror may list a version whose files it doesn't serve).
installed=$(dpkg-query -W -f='${source:Version}' libzstd-dev)
fetched=""
for version in "$installed" $(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -urV); do
  if (cd "$work" && apt-get source -qq "libzstd=$version" >/dev/null 2>&1); then
    fetched=$version
    break
  fi
  rm -rf "${work:?}"/*
done
if [ -z "$fetched" ]; then
  echo "install-deps: couldn't fetch Debian's libzstd source package" >&2
  exit 1
fi
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)
[ -f "$tree/lib/decompress/zstd_decompress.c" ] || {
  echo "install-deps: the libzstd source package has no lib/decompress" >&2
  exit 1
}
rm -rf "$zstd_source_dir"
mkdir -p "$(dirname "$zstd_source_dir")"
mkdir "$zstd_source_dir"
cp -a "$tree/lib" "$tree/LICENSE" "$tree/COPYING" "$zstd_source_dir/"
echo "$fetched" >"$zstd_source_dir/DEBIAN_VERSION"
echo "install-deps: zstd sources $fetched in $zstd_source_dir" >&2
