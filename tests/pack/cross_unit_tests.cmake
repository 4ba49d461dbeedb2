# The packer's unit tests built for aarch64 with Debian's cross compilers
# and run under qemu's user-mode emulator: the packer's sources build and
# pass for that machine as they do here. The build directory (WORK_DIR)
# stays between runs, so a later run rebuilds only what changed. Skips,
# with one line saying why, where the cross tools, the arm64 libraries
# (scripts/install-deps.sh) or qemu are missing.
#
# Arguments: SOURCE_DIR, WORK_DIR, TOOLCHAIN, QEMU, NINJA,
# MORVEX_ZSTD_SOURCE_DIR.

set(sysroot /usr/local/src/morvex-onefile/arm64-sysroot)
set(multiarch usr/lib/aarch64-linux-gnu)

# Followed by return() at each use, which ends the script.
function(skip why)
  message("pack_unit_tests_aarch64 skipped: ${why}")
endfunction()

find_program(cross_cxx aarch64-linux-gnu-g++)
if(NOT cross_cxx)
  skip("no aarch64-linux-gnu-g++ (g++-aarch64-linux-gnu; scripts/install-deps.sh installs it)")
  return()
endif()
if(NOT QEMU OR NOT EXISTS "${QEMU}")
  skip("no qemu-aarch64 (qemu-user-static; scripts/install-deps.sh installs it)")
  return()
endif()
foreach(file ${multiarch}/libgtest.a ${multiarch}/libzstd.so ${multiarch}/libxxhash.so
    ${multiarch}/libsodium.so)
  if(NOT EXISTS ${sysroot}/${file})
    skip("no ${sysroot}/${file} (scripts/install-deps.sh unpacks the arm64 libraries as root)")
    return()
  endif()
endforeach()
if(NOT EXISTS /lib/ld-linux-aarch64.so.1 OR NOT EXISTS /usr/aarch64-linux-gnu/lib/libstdc++.so.6)
  skip("no arm64 C library through multiarch (libc6:arm64; scripts/install-deps.sh --tests installs "
    "it) or no arm64 C++ library (libstdc++6-arm64-cross)")
  return()
endif()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

if(NOT EXISTS ${WORK_DIR}/build.ninja)
  run("configuring the aarch64 build" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja
    -DCMAKE_MAKE_PROGRAM=${NINJA}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=Release
    -DMORVEX_WERROR=ON
    -DMORVEX_ZSTD_SOURCE_DIR=${MORVEX_ZSTD_SOURCE_DIR})
endif()
# Two jobs: the rest of the suite runs beside it.
run("building the aarch64 unit tests" ${CMAKE_COMMAND} --build ${WORK_DIR} -j 2 --target pack_unit_tests)

# The loader and the C library are multiarch's own, where the program
# names them; the other libraries come from the unpacked arm64 packages and
# the C++ library from the cross compiler's. No QEMU_LD_PREFIX: under one,
# qemu's user mode hangs in the fork of a dynamically linked program, which
# the tests that run a program do.
run("the aarch64 unit tests" ${CMAKE_COMMAND} -E env
  --unset=QEMU_LD_PREFIX
  LD_LIBRARY_PATH=/lib/aarch64-linux-gnu:${sysroot}/${multiarch}:/usr/aarch64-linux-gnu/lib
  ${QEMU} ${WORK_DIR}/tests/pack/pack_unit_tests --gtest_brief=1)
