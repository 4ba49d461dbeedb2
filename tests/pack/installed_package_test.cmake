# The installed form, as a packager and a user meet it: `cmake --install`
# into a DESTDIR, the prefix then moved elsewhere (everything must be found
# relative to itself), and examples/cmake-consumer configured, built and run
# against it with find_package(MorvexOnefile). Then the one file must follow
# its tree: rebuilt when a file is added, changed or is a dangling link, and
# left alone when nothing changed.
#
# The consumer is built with nothing on PATH: its own compiler is named by
# absolute path (and told where its assembler and linker are), so the
# packing step finds no toolchain at all, as on a packaging machine
# without one.
#
# Run by ctest as:
#   cmake -DBUILD_DIR=.. -DSOURCE_DIR=.. -DWORK_DIR=.. -DCXX=.. -DNINJA=.. -P this-file
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake)
start_script_check(BUILD_DIR SOURCE_DIR WORK_DIR CXX NINJA)

# ---- install with DESTDIR, then move the prefix ------------------------
set(ENV{DESTDIR} "${WORK_DIR}/destdir")
run_checked("cmake --install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /opt/morvex)
unset(ENV{DESTDIR})
set(staged "${WORK_DIR}/destdir/opt/morvex")
# The packer alone, carrying its launcher image, the CMake package, and the
# manual page, completion and copyright file that go with a tool.
file(GLOB_RECURSE everything_installed RELATIVE "${staged}" "${staged}/*")
list(SORT everything_installed)
set(expected_installed bin/morvex-pack
    lib/cmake/MorvexOnefile/MorvexOnefileConfig.cmake
    lib/cmake/MorvexOnefile/MorvexOnefileConfigVersion.cmake
    lib/cmake/MorvexOnefile/MorvexOnefileFunctions.cmake
    share/bash-completion/completions/morvex-pack
    share/doc/morvex-onefile/copyright
    share/man/man1/morvex-pack.1.gz)
if(NOT everything_installed STREQUAL expected_installed)
  message(FATAL_ERROR "cmake --install installed ${everything_installed}")
endif()
foreach(installed bin/morvex-pack
        lib/cmake/MorvexOnefile/MorvexOnefileConfig.cmake
        lib/cmake/MorvexOnefile/MorvexOnefileConfigVersion.cmake
        lib/cmake/MorvexOnefile/MorvexOnefileFunctions.cmake)
  if(NOT EXISTS "${staged}/${installed}")
    message(FATAL_ERROR "cmake --install did not install ${installed} under DESTDIR")
  endif()
endforeach()
set(prefix "${WORK_DIR}/moved prefix")
file(RENAME "${staged}" "${prefix}")

# ---- the consumer project ----------------------------------------------
set(consumer "${WORK_DIR}/consumer")
file(MAKE_DIRECTORY "${WORK_DIR}/empty-path")
set(ENV{PATH} "${WORK_DIR}/empty-path")
get_filename_component(cxx_tools "${CXX}" DIRECTORY)
# A key for the signed one file, made by the installed packer.
run_checked("making a signing key" "${prefix}/bin/morvex-pack" keygen -o "${WORK_DIR}/release"
  --no-password)
run_checked("configuring the consumer"
  ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/cmake-consumer" -B "${consumer}" -G Ninja
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=-B${cxx_tools}/"
  "-DCMAKE_MAKE_PROGRAM=${NINJA}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DGREET_SIGN_KEY=${WORK_DIR}/release.key")
run_checked("building the consumer" ${CMAKE_COMMAND} --build "${consumer}")
expect_contains("first build" "${last_out}" "Packing")

set(onefile "${consumer}/greet.run")
expect_prints("running the one file" "the one file"
  "Hello from inside the one file, Ada Lovelace\n" "${onefile}" Ada Lovelace)

set(pack "${prefix}/bin/morvex-pack")

# The compressed one file of the same tree.
set(small "${consumer}/greet-small.run")
expect_prints("running the compressed one file" "the compressed one file"
  "Hello from inside the one file, Ada\n" "${small}" Ada)
run_checked("listing the compressed one file" "${pack}" list --json "${small}")
expect_contains("compressed listing" "${last_out}" "\"compression\": {\"method\": \"zstd\", \"level\": 3,")
# ARGS come before the user's own; EXCLUDE left the notes out, which the
# plain one file carries; COMPRESS_FRAMES made frames.
set(args_onefile "${consumer}/greet-args.run")
expect_prints("running the one file with ARGS" "the one file with ARGS"
  "Hello from inside the one file, from Greeter to Ada\n" "${args_onefile}" Ada)
run_checked("listing the one file with ARGS" "${pack}" list --json "${args_onefile}")
expect_contains("ARGS listing" "${last_out}" "\"args\": [\"from {PRODUCT}\", \"to\"],")
expect_contains("ARGS listing" "${last_out}" "\"frame_bytes\": 2097152}")
expect_lacks("ARGS listing" "${last_out}" "share/notes.txt")
run_checked("listing the plain one file" "${pack}" list --json "${onefile}")
expect_contains("plain listing" "${last_out}" "\"name\": \"share/notes.txt\"")
function(list_onefile)
  run_checked("listing the one file" "${pack}" list --json "${onefile}")
  set(listing "${last_out}" PARENT_SCOPE)
endfunction()

# SIGN_KEY signs the one file as it is written.
run_checked("verifying the signed one file" "${pack}" verify "${consumer}/greet-signed.run" --key
  "${WORK_DIR}/release.pub")
expect_contains("signed verify" "${last_out}" "; signature ok: by key ")
expect_prints("running the signed one file" "the signed one file"
  "Hello from inside the one file, Ada\n" "${consumer}/greet-signed.run" Ada)

# Nothing changed: nothing is packed again.
run_checked("rebuilding unchanged" ${CMAKE_COMMAND} --build "${consumer}")
expect_lacks("unchanged rebuild" "${last_out}" "Packing")

# A file added to the tree.
file(WRITE "${consumer}/greet-app/share/added.txt" "new\n")
run_checked("rebuilding after an addition" ${CMAKE_COMMAND} --build "${consumer}")
expect_contains("rebuild after an addition" "${last_out}" "Packing")
list_onefile()
expect_contains("listing after an addition" "${listing}" "\"size\": 4, \"target\": null, \"name\": \"share/added.txt\"")

# The same file changed.
file(WRITE "${consumer}/greet-app/share/added.txt" "changed\n")
run_checked("rebuilding after a change" ${CMAKE_COMMAND} --build "${consumer}")
expect_contains("rebuild after a change" "${last_out}" "Packing")
list_onefile()
expect_contains("listing after a change" "${listing}" "\"size\": 8, \"target\": null, \"name\": \"share/added.txt\"")

# A link that dangles at build time is carried, with a warning, and does
# not make the build tool look for a missing input.
file(CREATE_LINK /nonexistent/elsewhere "${consumer}/greet-app/outside" SYMBOLIC)
run_checked("rebuilding with a dangling link" ${CMAKE_COMMAND} --build "${consumer}")
expect_contains("rebuild with a dangling link" "${last_out}${last_err}" "warning: ")
list_onefile()
expect_contains("listing with a dangling link" "${listing}" "\"target\": \"/nonexistent/elsewhere\", \"name\": \"outside\"")

expect_prints("running the rebuilt one file" "the rebuilt one file"
  "Hello from inside the one file\n" "${onefile}")

# GRACE_PERIOD reaches the record.
run_checked("listing the compressed one file" "${pack}" list --json "${consumer}/greet-small.run")
expect_contains("compressed listing" "${last_out}" "\"grace_period\": 10,")

# RUN_DIR, EXEC and CACHE_KEEP reach the record; the cached one file unpacks once below
# XDG_CACHE_HOME and then runs from there.
set(service "${consumer}/greet-service.run")
run_checked("listing the service one file" "${pack}" list --json "${service}")
expect_contains("service listing" "${last_out}"
  "\"run_directory\": {\"template\": \"{CACHE_DIR}/{PRODUCT}/{VERSION}\", \"cached\": true}")
expect_contains("service listing" "${last_out}" "\"forward_signals\": false,\n  \"exec\": true")
expect_contains("service listing" "${last_out}" "\"exec\": true,\n  \"cache_keep\": 3,")
set(exec_onefile "${consumer}/greet-exec.run")
run_checked("listing the exec one file" "${pack}" list --json "${exec_onefile}")
expect_contains("exec listing" "${last_out}" "\"cached\": false},\n  \"forward_signals\": false,\n  \"exec\": true")
# ENV reaches the record as given, in order, a value with a space included.
expect_contains("exec listing" "${last_out}"
  "\"env\": [{\"name\": \"GREET_DATA\", \"value\": \"{RUN_DIR}/share\"}, {\"name\": \"GREET_NOTE\", \"value\": \"packed by cmake\"}]")
# Built without MAIN: the tree's one executable at the top is the main.
expect_contains("exec listing" "${last_out}" "\"main\": \"greet\",")
expect_prints("running the exec one file" "the exec one file"
  "Hello from inside the one file, Ada\n" "${exec_onefile}" Ada)
foreach(pass first second)
  run_checked("running the service one file (${pass})"
    ${CMAKE_COMMAND} -E env "XDG_CACHE_HOME=${WORK_DIR}/cache" "${service}" Ada)
  if(NOT last_out STREQUAL "Hello from inside the one file, Ada\n")
    message(FATAL_ERROR "the service one file printed '${last_out}' (${pass} run)")
  endif()
endforeach()
if(NOT EXISTS "${WORK_DIR}/cache/Greeter/1.0/share/message.txt")
  message(FATAL_ERROR "the cached run directory is not where RUN_DIR names it")
endif()

# Without MAIN the rule is the command line's: a tree with two executables
# at the top fails to pack, naming them; one with a single one packs.
set(ambiguous "${WORK_DIR}/ambiguous")
file(WRITE "${ambiguous}/app/one" "#!/bin/sh\necho one\n")
file(WRITE "${ambiguous}/app/two" "#!/bin/sh\necho two\n")
file(CHMOD "${ambiguous}/app/one" "${ambiguous}/app/two"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${ambiguous}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.20)\n"
  "project(no-main LANGUAGES NONE)\n"
  "find_package(MorvexOnefile REQUIRED)\n"
  "morvex_add_onefile(two APP_DIR app OUTPUT two.run)\n")
run_checked("configuring the project without MAIN"
  ${CMAKE_COMMAND} -S "${ambiguous}" -B "${ambiguous}/build" -G Ninja
  "-DCMAKE_MAKE_PROGRAM=${NINJA}" "-DCMAKE_PREFIX_PATH=${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --build "${ambiguous}/build"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "a tree with two executables and no MAIN was packed:\n${out}${err}")
endif()
expect_contains("packing without MAIN" "${out}${err}"
  "2 executable files at the top of the directory (one, two); name the main one with --main")
file(REMOVE "${ambiguous}/app/two")
run_checked("building the project without MAIN, one executable left"
  ${CMAKE_COMMAND} --build "${ambiguous}/build")
expect_prints("running its one file" "the one file without MAIN"
  "one\n" "${ambiguous}/build/two.run")

# LAUNCHER gives the packer another launcher image of the same build.
set(with_launcher "${WORK_DIR}/with-launcher")
file(WRITE "${with_launcher}/app/run" "#!/bin/sh\necho launched\n")
file(CHMOD "${with_launcher}/app/run" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${with_launcher}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.20)\n"
  "project(with-launcher LANGUAGES NONE)\n"
  "find_package(MorvexOnefile REQUIRED)\n"
  "morvex_add_onefile(run APP_DIR app OUTPUT run.run LAUNCHER \"${BUILD_DIR}/morvex-launcher\")\n")
run_checked("configuring the project with LAUNCHER"
  ${CMAKE_COMMAND} -S "${with_launcher}" -B "${with_launcher}/build" -G Ninja
  "-DCMAKE_MAKE_PROGRAM=${NINJA}" "-DCMAKE_PREFIX_PATH=${prefix}")
run_checked("building the project with LAUNCHER" ${CMAKE_COMMAND} --build "${with_launcher}/build"
  -v)
expect_contains("building with LAUNCHER" "${last_out}" "--launcher ${BUILD_DIR}/morvex-launcher")
expect_prints("running its one file" "the one file with LAUNCHER"
  "launched\n" "${with_launcher}/build/run.run")

file(REMOVE_RECURSE "${WORK_DIR}")
