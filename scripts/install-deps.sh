#!/usr/bin/env bash
# Installs the Debian packages that building needs, when they are missing,
# and unpacks the zstd sources that the launcher image's decoder is built
# from. With --tests, also what only the test suite needs: its packages, an
# older Debian release's root for the test of an older glibc and a root of
# this release's libc6 alone for the tests of collected libraries. Further
# arguments are more packages to install. Safe to run any number of times;
# does nothing when all are there.
set -euo pipefail

tests=0
if [ "${1:-}" = "--tests" ]; then
  tests=1
  shift
fi

# musl-tools and musl-dev: the C library the launcher image is linked
# against statically; dpkg-dev: dpkg-source, which unpacks and checks a
# source package; libsodium-dev: the packer's keys and signatures.
packages=(cmake g++ ninja-build make libzstd-dev libxxhash-dev musl-dev musl-tools dpkg-dev
  libsodium-dev)
# The tests': musl is its dynamic loader, for the test of a root that has
# nothing else; minisign is what the tests check keys and signatures against.
[ $tests -eq 0 ] || packages+=(libgtest-dev python3 valgrind strace zstd file gdb xxhash musl util-linux
  minisign)
# The aarch64 launcher image and its tests: the cross compilers, musl for
# arm64 through Debian's multiarch (musl-dev:arm64 sits beside the amd64 one,
# in /usr/lib/aarch64-linux-musl), the arm64 C library that the tests'
# static probe links, and qemu's user-mode emulator, which binfmt-support
# registers with the kernel.
cross_packages=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user-static
  binfmt-support musl-dev:arm64)
packages+=("${cross_packages[@]}")
packages+=("$@")

# Where the zstd decoder's sources go (CMake's MORVEX_ZSTD_SOURCE_DIR).
zstd_source_dir=${MORVEX_ZSTD_SOURCE_DIR:-/usr/local/src/morvex-onefile/libzstd}
# A root made of an older Debian release's libc6 and dash, for the test that
# a one file runs against an older glibc (tests/process/bare_root_tests.cpp
# skips itself without it).
old_root_dir=${MORVEX_OLD_GLIBC_ROOT:-/usr/local/src/morvex-onefile/bullseye-root}
old_suite=bullseye

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
need_zstd_source=0
[ -f "$zstd_source_dir/lib/decompress/zstd_decompress.c" ] || need_zstd_source=1
need_old_root=0
[ $tests -eq 0 ] || [ -f "$old_root_dir/.complete" ] || need_old_root=1
# A root holding only this release's libc6, for the tests of one files that
# carry their own libraries (tests/process/collected_libraries_tests.cpp
# skips itself without it): nothing but what a one file collected can
# satisfy a library there.
libc_root_dir=${MORVEX_LIBC6_ROOT:-/usr/local/src/morvex-onefile/libc6-root}
need_libc_root=0
[ $tests -eq 0 ] || [ -f "$libc_root_dir/.complete" ] || need_libc_root=1
# arm64 builds of the libraries the packer and its tests link, for the
# packer's own cross build (`make cross-aarch64`, cmake/aarch64-linux-gnu.cmake).
arm64_sysroot_dir=${MORVEX_AARCH64_SYSROOT:-/usr/local/src/morvex-onefile/arm64-sysroot}
arm64_sysroot_packages=(libzstd-dev:arm64 libzstd1:arm64 libxxhash-dev:arm64 libxxhash0:arm64
  libgtest-dev:arm64 libsodium-dev:arm64 libsodium23:arm64)
need_arm64_sysroot=0
[ "$(cat "$arm64_sysroot_dir/.packages" 2>/dev/null)" = "${arm64_sysroot_packages[*]}" ] ||
  need_arm64_sysroot=1
# For the tests of aarch64 trees with collected libraries: arm64's libc6
# and libzstd1 installed through multiarch beside the host's (in
# /usr/lib/aarch64-linux-gnu), as a machine that packs for aarch64 has them, each at the version of the host's own package
# (dpkg keeps a multiarch library's versions equal, so any other would
# upgrade the host's C library); and a root of arm64's libc6 alone, in which
# the one file runs under qemu.
arm64_runtime=()
native_arch=$(dpkg --print-architecture)
if [ $tests -eq 1 ]; then
  for package in libc6 libzstd1; do
    dpkg-query -W -f='${Status}' "$package:arm64" 2>/dev/null | grep -q "install ok installed" ||
      arm64_runtime+=("$package")
  done
fi
arm64_libc_root_dir=${MORVEX_ARM64_LIBC6_ROOT:-/usr/local/src/morvex-onefile/libc6-arm64-root}
need_arm64_libc_root=0
[ $tests -eq 0 ] || [ -f "$arm64_libc_root_dir/.complete" ] || need_arm64_libc_root=1
[ ${#missing[@]} -eq 0 ] && [ $need_zstd_source -eq 0 ] && [ $need_old_root -eq 0 ] &&
  [ $need_libc_root -eq 0 ] && [ $need_arm64_sysroot -eq 0 ] && [ ${#arm64_runtime[@]} -eq 0 ] &&
  [ $need_arm64_libc_root -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -eq 0 ] && [ $need_zstd_source -eq 0 ]; then
    [ $need_old_root -eq 0 ] && [ $need_libc_root -eq 0 ] ||
      echo "install-deps: no $old_suite root or libc6 root (run as root to fetch them); their tests will skip" >&2
    [ $need_arm64_sysroot -eq 0 ] ||
      echo "install-deps: no arm64 libraries in $arm64_sysroot_dir (run as root to fetch them); make cross-aarch64 needs them" >&2
    [ ${#arm64_runtime[@]} -eq 0 ] && [ $need_arm64_libc_root -eq 0 ] ||
      echo "install-deps: no arm64 libc6 and libzstd1 or no arm64 libc6 root (run as root to fetch them); the tests of aarch64 trees with collected libraries will skip" >&2
    exit 0
  fi
  [ ${#missing[@]} -eq 0 ] || echo "install-deps: missing packages: ${missing[*]}" >&2
  [ $need_zstd_source -eq 0 ] || echo "install-deps: missing the zstd sources in $zstd_source_dir" >&2
  echo "install-deps: run as root, or install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  # musl-dev:arm64 is another architecture's package: dpkg must know it.
  if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "install-deps: adding the arm64 architecture to dpkg" >&2
    dpkg --add-architecture arm64
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# unpack_debs DIR DEB...: DIR made afresh with the DEBs' files in it, each
# package only unpacked, never installed.
unpack_debs() {
  local dir=$1 deb
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  for deb in "$@"; do dpkg-deb -x "$deb" "$dir"; done
}

# The older release's root: libc6 and dash of Debian's $old_suite, fetched
# with an apt configuration of its own (the system's sources stay as they
# are) against the same archive key ring, so apt checks the signed index and
# each package's checksum. Only unpacked, never installed. A failure here
# costs one test (it skips, saying why), not the build.
fetch_old_root() {
  local work
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $old_suite main" \
    >"$work/sources.list"
  local options=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Dir::State::status=/dev/null)
  if apt-get "${options[@]}" update -qq >/dev/null 2>&1 &&
    (cd "$work/debs" && apt-get "${options[@]}" download libc6 dash >/dev/null 2>&1); then
    unpack_debs "$old_root_dir" "$work"/debs/*.deb
    if [ -x "$old_root_dir/bin/dash" ] && [ -e "$old_root_dir/lib/x86_64-linux-gnu/libc.so.6" ]; then
      (cd "$work/debs" && ls ./*.deb) >"$old_root_dir/.complete"
      echo "install-deps: a $old_suite root (libc6, dash) in $old_root_dir" >&2
    fi
  else
    echo "install-deps: couldn't fetch $old_suite's libc6 and dash; the test of an older glibc will skip" >&2
  fi
  rm -rf "$work"
}
[ $need_old_root -eq 0 ] || fetch_old_root

# This release's libc6, the version installed here, fetched through the
# system's own apt sources (checked as any download is) and only unpacked.
fetch_libc_root() {
  local work version
  work=$(mktemp -d)
  version=$(dpkg-query -W -f='${Version}' "libc6:$native_arch")
  if (cd "$work" && apt-get download -qq "libc6=$version" >/dev/null 2>&1); then
    unpack_debs "$libc_root_dir" "$work"/libc6_*.deb
    if [ -e "$libc_root_dir/lib/x86_64-linux-gnu/libc.so.6" ]; then
      (cd "$work" && ls ./*.deb) >"$libc_root_dir/.complete"
      echo "install-deps: this release's libc6 alone in $libc_root_dir" >&2
    fi
  else
    echo "install-deps: couldn't fetch libc6 $version; the tests of collected libraries will skip" >&2
  fi
  rm -rf "$work"
}
[ $need_libc_root -eq 0 ] || fetch_libc_root
# Downloaded by apt, which checks each against the archive's signed index,
# and only unpacked: installing them would make dpkg upgrade the host's own
# C library to the arm64 one's version. A failure costs `make cross-aarch64`,
# not the build.
fetch_arm64_sysroot() {
  local work
  work=$(mktemp -d)
  chmod 755 "$work"
  if (cd "$work" && apt-get download "${arm64_sysroot_packages[@]}" >/dev/null 2>&1); then
    unpack_debs "$arm64_sysroot_dir" "$work"/*.deb
    echo "${arm64_sysroot_packages[*]}" >"$arm64_sysroot_dir/.packages"
    echo "install-deps: arm64 libraries for the packer's cross build in $arm64_sysroot_dir" >&2
  else
    echo "install-deps: couldn't fetch ${arm64_sysroot_packages[*]}; make cross-aarch64 will fail" >&2
  fi
  rm -rf "$work"
}
[ $need_arm64_sysroot -eq 0 ] || fetch_arm64_sysroot

if [ ${#arm64_runtime[@]} -ne 0 ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  pinned=()
  for package in "${arm64_runtime[@]}"; do
    pinned+=("$package:arm64=$(dpkg-query -W -f='${Version}' "$package:$native_arch")")
  done
  echo "install-deps: installing ${pinned[*]}" >&2
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${pinned[@]}" >/dev/null; }; then
    echo "install-deps: couldn't install ${pinned[*]}; the tests of aarch64 trees with collected libraries will skip" >&2
  fi
fi
# arm64's libc6 at the version installed, only unpacked, as the host's
# libc6 root above.
fetch_arm64_libc_root() {
  local work version
  work=$(mktemp -d)
  chmod 755 "$work"
  version=$(dpkg-query -W -f='${Version}' "libc6:$native_arch")
  if (cd "$work" && apt-get download -qq "libc6:arm64=$version" >/dev/null 2>&1); then
    rm -rf "$arm64_libc_root_dir"
    mkdir -p "$arm64_libc_root_dir"
    dpkg-deb -x "$work"/libc6_*.deb "$arm64_libc_root_dir"
    if [ -e "$arm64_libc_root_dir/lib/aarch64-linux-gnu/libc.so.6" ]; then
      (cd "$work" && ls ./*.deb) >"$arm64_libc_root_dir/.complete"
      echo "install-deps: arm64's libc6 alone in $arm64_libc_root_dir" >&2
    fi
  else
    echo "install-deps: couldn't fetch libc6:arm64 $version; the tests of aarch64 trees with collected libraries will skip" >&2
  fi
  rm -rf "$work"
}
[ $need_arm64_libc_root -eq 0 ] || fetch_arm64_libc_root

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
