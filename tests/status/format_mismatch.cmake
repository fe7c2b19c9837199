# Compiles tests/status/format_mismatch.cpp once without a mismatch, which
# must build, and once for each case below, which must be refused with the
# argument check's own text and with no other error.
#   cmake -DCXX=<compiler> -DSOURCE=<format_mismatch.cpp> -DINCLUDE=<src> -P format_mismatch.cmake
set(count_text "message arguments: their number differs from the conversions")
set(type_text "message argument: its type does not fit its conversion")
set(cases
    "1|${count_text}"
    "2|${count_text}"
    "3|${type_text}"
    "4|${type_text}"
    "5|${type_text}"
    "6|${type_text}"
    "7|${count_text}")

function(compile mismatch result_var output_var)
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -DPLINKARD_MISMATCH=${mismatch} ${SOURCE}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    TIMEOUT 120)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

compile(0 result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fitting calls do not build:\n${output}")
endif()

set(failed "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 mismatch)
  list(GET parts 1 expected)
  compile(${mismatch} result output)
  string(REGEX MATCHALL "error:" errors "${output}")
  list(LENGTH errors error_count)
  if(result EQUAL 0)
    string(APPEND failed "case ${mismatch}: built, but must be refused\n")
  elseif(NOT output MATCHES "${expected}")
    string(APPEND failed "case ${mismatch}: refused without \"${expected}\":\n${output}\n")
  elseif(NOT error_count EQUAL 1)
    string(APPEND failed "case ${mismatch}: ${error_count} errors, the check's alone expected:\n${output}\n")
  else()
    message(STATUS "case ${mismatch}: refused: ${expected}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
