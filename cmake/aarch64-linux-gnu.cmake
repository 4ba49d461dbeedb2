# Debian's cross compilers for aarch64 (gcc-aarch64-linux-gnu,
# g++-aarch64-linux-gnu), for the launcher image's cross build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A build of the packer itself for aarch64 (make cross-aarch64, and the
# test pack_unit_tests_aarch64) also
# needs arm64 builds of the libraries the packer and its tests link (zstd,
# xxHash, GoogleTest): Debian's arm64 packages, unpacked by
# scripts/install-deps.sh into a directory of their own, so the host's own
# C library is left as it is.
set(MORVEX_AARCH64_SYSROOT /usr/local/src/morvex-onefile/arm64-sysroot)
if(IS_DIRECTORY ${MORVEX_AARCH64_SYSROOT}/usr/include)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MORVEX_AARCH64_SYSROOT})
  set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(CMAKE_C_FLAGS_INIT "-isystem ${MORVEX_AARCH64_SYSROOT}/usr/include")
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${MORVEX_AARCH64_SYSROOT}/usr/include")
endif()
# Programs built here that the build runs (the errno texts' generator) run
# under qemu, which finds the machine's loader and libraries here; through
# qemu named, so that no binfmt_misc entry is needed.
find_program(MORVEX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(MORVEX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=/usr/aarch64-linux-gnu ${MORVEX_QEMU_AARCH64})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=/usr/aarch64-linux-gnu)
endif()
