# The Debian package as a user meets it: made by CPack as `make deb` makes
# it, its control fields and contents checked, unpacked into a scratch root
# with dpkg -x, and the tool from that root used: a tree packed and run, the
# manual page read, the completion loaded, the CMake package found there.
# Where apt is, it is also asked whether the package would install.
#
# Run by ctest as:
#   cmake -DBUILD_DIR=.. -DWORK_DIR=.. -DVERSION=.. -DCPACK=.. -DNINJA=.. -P this-file
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake)
start_script_check(BUILD_DIR WORK_DIR VERSION CPACK NINJA)

# ---- made, under the name apt and people expect -------------------------
run_checked("cpack" "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB -B "${WORK_DIR}/out")
set(deb "${WORK_DIR}/out/morvex-onefile_${VERSION}_amd64.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${WORK_DIR}/out/*.deb")
  message(FATAL_ERROR "no ${deb}; cpack made: ${made}")
endif()

# ---- its control fields -------------------------------------------------
foreach(field_value "Package=morvex-onefile" "Version=${VERSION}" "Architecture=amd64")
  string(REPLACE "=" ";" pair "${field_value}")
  list(GET pair 0 field)
  list(GET pair 1 value)
  run_checked("reading ${field}" dpkg-deb -f "${deb}" ${field})
  string(STRIP "${last_out}" got)
  if(NOT got STREQUAL value)
    message(FATAL_ERROR "${field} is '${got}', not '${value}'")
  endif()
endforeach()
# The packer links the C and C++ libraries, libzstd, libxxhash and
# libsodium, and each must be a dependency, with the version it was built
# against.
run_checked("reading Depends" dpkg-deb -f "${deb}" Depends)
foreach(library libc6 libstdc++6 libgcc-s1 libzstd1 libxxhash0 libsodium23)
  expect_contains("Depends" "${last_out}" "${library} (>= ")
endforeach()
# Its completion is loaded by bash-completion, which the package recommends.
run_checked("reading Recommends" dpkg-deb -f "${deb}" Recommends)
expect_contains("Recommends" "${last_out}" "bash-completion")
run_checked("reading the description" dpkg-deb -f "${deb}" Description)
expect_contains("Description" "${last_out}" "MIT")

# ---- its contents ---------------------------------------------------------
run_checked("listing the package" dpkg-deb -c "${deb}")
foreach(path ./usr/bin/morvex-pack
        ./usr/lib/cmake/MorvexOnefile/MorvexOnefileConfig.cmake
        ./usr/lib/cmake/MorvexOnefile/MorvexOnefileFunctions.cmake
        ./usr/share/man/man1/morvex-pack.1.gz
        ./usr/share/bash-completion/completions/morvex-pack
        ./usr/share/doc/morvex-onefile/copyright)
  expect_contains("package contents" "${last_out}" " ${path}\n")
endforeach()

# ---- unpacked into a scratch root, and used from there ------------------
set(root "${WORK_DIR}/root")
run_checked("dpkg -x" dpkg -x "${deb}" "${root}")
set(pack "${root}/usr/bin/morvex-pack")
run_checked("morvex-pack --version" "${pack}" --version)
if(NOT last_out STREQUAL "morvex-pack ${VERSION}\n")
  message(FATAL_ERROR "the installed packer says '${last_out}'")
endif()
file(READ "${root}/usr/share/doc/morvex-onefile/copyright" copyright)
expect_contains("copyright" "${copyright}" "License: Expat")
expect_contains("copyright" "${copyright}" "Copyright (c) 2026 the morvex-onefile developers")

set(tree "${WORK_DIR}/tree")
file(WRITE "${tree}/share/greeting.txt" "hello from the package")
file(WRITE "${tree}/greet" "#!/bin/sh\nprintf '%s, %s\\n' \"$(cat \"$(dirname \"$0\")/share/greeting.txt\")\" \"$1\"\n")
file(CHMOD "${tree}/greet" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
run_checked("packing with the installed packer" "${pack}" build "${tree}" -o "${WORK_DIR}/greet.run")
expect_prints("running what it packed" "the one file"
  "hello from the package, Ada\n" "${WORK_DIR}/greet.run" Ada)
run_checked("verifying it with the installed packer" "${pack}" verify "${WORK_DIR}/greet.run")
expect_contains("verify" "${last_out}" ": ok: ")

find_program(MAN man)
if(MAN)
  run_checked("reading the manual page" ${CMAKE_COMMAND} -E env MANWIDTH=80
    "${MAN}" -l "${root}/usr/share/man/man1/morvex-pack.1.gz")
  expect_contains("manual page" "${last_out}" "morvex-pack - pack an application directory")
endif()

run_checked("loading the completion" bash -c
  "source \"$1\" && complete -p morvex-pack" bash
  "${root}/usr/share/bash-completion/completions/morvex-pack")
expect_contains("completion" "${last_out}" "-F _morvex_pack morvex-pack")

# The CMake package, found in the root by a project of its own.
set(project "${WORK_DIR}/project")
file(WRITE "${project}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.20)\n"
  "project(from-the-package LANGUAGES NONE)\n"
  "find_package(MorvexOnefile ${VERSION} REQUIRED)\n"
  "morvex_add_onefile(greet APP_DIR \"${tree}\" OUTPUT greet.run)\n")
run_checked("configuring against the unpacked package"
  ${CMAKE_COMMAND} -S "${project}" -B "${project}/build" -G Ninja
  "-DCMAKE_MAKE_PROGRAM=${NINJA}" "-DCMAKE_PREFIX_PATH=${root}/usr")
run_checked("building against the unpacked package" ${CMAKE_COMMAND} --build "${project}/build")
expect_prints("running its one file" "the one file of the CMake project"
  "hello from the package, Grace\n" "${project}/build/greet.run" Grace)

# ---- would apt install it? ------------------------------------------------
find_program(APT_GET apt-get)
if(APT_GET)
  # Without what it only recommends (bash-completion), which a machine
  # without network may not have in its cache: the package installs on its
  # dependencies alone.
  run_checked("apt-get install --simulate" "${APT_GET}" install --simulate --no-download
    --no-install-recommends "${deb}")
  expect_contains("apt-get install --simulate" "${last_out}" "Inst morvex-onefile (${VERSION}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
