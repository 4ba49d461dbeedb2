# What the test run leaves in the temporary directory. Every scratch
# directory the tests make there is named "morvex-test-TAG-..." or
# "morvex-fuzz-TAG-...", TAG being this build's own (see tests/CMakeLists.txt),
# so another build's tests, running at the same time, or anything else in
# the directory, can never count here.
#
#   cmake -DMODE=snapshot|check -DTAG=.. -DSTATE=file -P this-file
#
# snapshot, run before every test: writes the names there now to STATE.
# check, run after every test: fails, naming them, when names not in STATE
# remain.
cmake_minimum_required(VERSION 3.20)

foreach(var MODE TAG STATE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# Where the tests' scratch directories go: TMPDIR, as the harness takes it.
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(temp "$ENV{TMPDIR}")
else()
  set(temp /tmp)
endif()

file(GLOB present LIST_DIRECTORIES true RELATIVE "${temp}"
  "${temp}/morvex-test-${TAG}-*" "${temp}/morvex-fuzz-${TAG}-*")
list(SORT present)

if(MODE STREQUAL "snapshot")
  file(WRITE "${STATE}" "${present}")
elseif(MODE STREQUAL "check")
  if(NOT EXISTS "${STATE}")
    message(FATAL_ERROR "no snapshot at ${STATE}: the setup test did not run")
  endif()
  file(READ "${STATE}" before)
  set(left "")
  foreach(name IN LISTS present)
    if(NOT name IN_LIST before)
      list(APPEND left "${temp}/${name}")
    endif()
  endforeach()
  if(left)
    list(JOIN left "\n  " shown)
    message(FATAL_ERROR "the tests left in ${temp}:\n  ${shown}")
  endif()
  message(STATUS "nothing left in ${temp}")
else()
  message(FATAL_ERROR "MODE must be snapshot or check, not '${MODE}'")
endif()
