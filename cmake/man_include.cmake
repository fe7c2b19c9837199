# Writes a help2man include file: the static sections of SOURCE, then an
# EXIT STATUS section made from the "Exit status:" table of the program's
# --help, so that the page's table is the program's own.
#   cmake -DPROGRAM=... -DSOURCE=... -DOUTPUT=... -P man_include.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
file(READ ${SOURCE} text)
string(FIND "${help}" "Exit status:" at)
if(at GREATER -1)
  string(SUBSTRING "${help}" ${at} -1 table)
  string(REPLACE "Exit status:\n" "" table "${table}")
  string(REPLACE "\\" "\\\\" table "${table}")
  string(REPLACE "-" "\\-" table "${table}")
  set(rows "")
  # A ";" in a text would split the list of lines: it waits under a name of
  # its own meanwhile.
  string(REPLACE ";" "@SEMICOLON@" table "${table}")
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +([0-9]+)  (.*)$")
      string(APPEND rows ".TP\n.B ${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}\n")
    elseif(line MATCHES "^ +(.+)$")
      string(APPEND rows "${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(REPLACE "@SEMICOLON@" ";" rows "${rows}")
  string(APPEND text "\n[EXIT STATUS]\n${rows}")
endif()
file(WRITE ${OUTPUT} "${text}")
