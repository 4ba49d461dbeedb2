# The launcher image for aarch64, built on an x86-64 host by a second CMake
# build of this source tree (MORVEX_IMAGE_ONLY) with Debian's cross
# compilers and musl-dev:arm64, which scripts/install-deps.sh installs. The
# packer carries it beside the host's image. Without the cross tools the
# build goes on with the host's image alone, and the packer says it has no
# aarch64 launcher when asked for one; MORVEX_AARCH64_IMAGE=ON makes their
# absence an error (CI), OFF leaves the image out.
#
# The sanitizer build makes no aarch64 image: its own image is a dynamic
# one against glibc, and the cross image would test nothing it adds.
set(MORVEX_AARCH64_IMAGE AUTO CACHE STRING "Build the aarch64 launcher image: AUTO, ON or OFF")
set_property(CACHE MORVEX_AARCH64_IMAGE PROPERTY STRINGS AUTO ON OFF)

set(MORVEX_AARCH64_IMAGE_PATH "")
set(MORVEX_AARCH64_PROBE_PATH "")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND MORVEX_STATIC_LAUNCHER
    AND NOT MORVEX_AARCH64_IMAGE STREQUAL "OFF")
  find_program(MORVEX_AARCH64_CXX aarch64-linux-gnu-g++)
  find_program(MORVEX_AARCH64_CC aarch64-linux-gnu-gcc)
  set(morvex_aarch64_musl /usr/lib/aarch64-linux-musl)
  set(morvex_aarch64_missing "")
  if(NOT MORVEX_AARCH64_CXX OR NOT MORVEX_AARCH64_CC)
    list(APPEND morvex_aarch64_missing "aarch64-linux-gnu-gcc and -g++ (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu)")
  endif()
  if(NOT EXISTS ${morvex_aarch64_musl}/libc.a OR NOT EXISTS /usr/include/aarch64-linux-musl/stdio.h)
    list(APPEND morvex_aarch64_missing "musl for arm64 (musl-dev:arm64)")
  endif()
  if(morvex_aarch64_missing)
    if(MORVEX_AARCH64_IMAGE STREQUAL "ON")
      message(FATAL_ERROR "no aarch64 launcher image without ${morvex_aarch64_missing}: "
        "run scripts/install-deps.sh as root")
    endif()
    message(STATUS "No aarch64 launcher image (missing ${morvex_aarch64_missing}); "
      "the packer makes x86-64 one files only")
  else()
    include(ExternalProject)
    set(morvex_aarch64_dir ${PROJECT_BINARY_DIR}/aarch64)
    # Built at every build of this one: the cross build's own Ninja decides
    # what is out of date, and relinks (and so touches) the image only then.
    ExternalProject_Add(morvex-launcher-aarch64
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${morvex_aarch64_dir}
      CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
        -DCMAKE_BUILD_TYPE=Release
        -DMORVEX_IMAGE_ONLY=ON
        -DMORVEX_WERROR=${MORVEX_WERROR}
        -DMORVEX_ZSTD_SOURCE_DIR=${MORVEX_ZSTD_SOURCE_DIR}
        -DMORVEX_ERROR_TEXTS_INPUT=${MORVEX_ERROR_TEXTS}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${morvex_aarch64_dir}/morvex-launcher ${morvex_aarch64_dir}/tests/morvex-probe
      DEPENDS morvex-error-texts-header
      USES_TERMINAL_BUILD ON)
    set(MORVEX_AARCH64_IMAGE_PATH ${morvex_aarch64_dir}/morvex-launcher)
    set(MORVEX_AARCH64_PROBE_PATH ${morvex_aarch64_dir}/tests/morvex-probe)
  endif()
endif()
