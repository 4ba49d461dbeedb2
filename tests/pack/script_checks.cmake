# What the package tests' scripts check with: the variables they must be
# given and an empty work directory to start in, a command that must succeed
# (its output kept in last_out and last_err) or must print a text, and a
# text that must or must not hold another. include()d by installed_package_test.cmake and
# debian_package_test.cmake.

# Stops unless each variable named was given (-Dvar=...), then empties
# WORK_DIR, which is always one of them.
function(start_script_check)
  foreach(var ${ARGN})
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} not given")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
endfunction()

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
  set(last_err "${err}" PARENT_SCOPE)
endfunction()

# Runs the command that follows, which must succeed and print `expected`
# exactly: "<shown> printed '...'" otherwise.
function(expect_prints running shown expected)
  run_checked("${running}" ${ARGN})
  if(NOT "${last_out}" STREQUAL "${expected}")
    message(FATAL_ERROR "${shown} printed '${last_out}'")
  endif()
  set(last_out "${last_out}" PARENT_SCOPE)
  set(last_err "${last_err}" PARENT_SCOPE)
endfunction()

function(expect_contains what haystack needle)
  string(FIND "${haystack}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: expected to find '${needle}' in:\n${haystack}")
  endif()
endfunction()

function(expect_lacks what haystack needle)
  string(FIND "${haystack}" "${needle}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${what}: did not expect '${needle}' in:\n${haystack}")
  endif()
endfunction()
