# Manual pages for the tools, made from their --help and --version by
# help2man when it is there (native builds only: the program has to run).
find_program(PLINKARD_HELP2MAN help2man)
find_program(PLINKARD_GZIP gzip)
if(PLINKARD_HELP2MAN AND PLINKARD_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(PLINKARD_MAN_PAGES ON)
else()
  set(PLINKARD_MAN_PAGES OFF)
endif()

# plinkard_add_man_page(TARGET NAME SUMMARY): NAME.1.gz, installed in section 1.
function(plinkard_add_man_page target name summary)
  if(NOT PLINKARD_MAN_PAGES)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${PLINKARD_HELP2MAN} --no-info --section=1 --name=${summary} --output=${page}
            $<TARGET_FILE:${target}>
    COMMAND ${PLINKARD_GZIP} -9nf ${page}
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documentation)
endfunction()
