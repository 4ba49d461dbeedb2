# Writes the options that send the launcher's calls to the fault shim's
# interposers: --wrap=CALL for every __wrap_CALL the compiled shim defines.
# They come from the object, not from fault.c's text, since the name a call
# is wrapped under is the one the C library's headers give it (musl's
# getdents64 is getdents). malloc is left out: it is wrapped in the final
# link, for the whole image.
#
# cmake -DNM=nm -DSHIM=fault.c.o -DOUTPUT=wrap-options -P wrap_options.cmake
execute_process(COMMAND ${NM} --defined-only --extern-only ${SHIM}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} couldn't list ${SHIM}")
endif()
string(REGEX MATCHALL " T __wrap_[A-Za-z0-9_]+" wrapped "${symbols}")
set(options "")
foreach(symbol ${wrapped})
  string(REPLACE " T __wrap_" "" call "${symbol}")
  if(NOT call STREQUAL "malloc")
    string(APPEND options "--wrap=${call}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "${SHIM} defines no interposer")
endif()
file(WRITE ${OUTPUT} "${options}")
