# Manual pages for the tools, made from their --help and --version by
# help2man when it is there (native builds only: the program has to run).
find_program(PLINKARD_HELP2MAN help2man)
find_program(PLINKARD_GZIP gzip)
if(PLINKARD_HELP2MAN AND PLINKARD_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(PLINKARD_MAN_PAGES ON)
else()
  set(PLINKARD_MAN_PAGES OFF)
endif()

# plinkard_add_man_page(TARGET NAME SUMMARY [INCLUDE FILE]): NAME.1.gz,
# installed in section 1. FILE holds help2man sections of the page's own
# (ENVIRONMENT, FILES); an EXIT STATUS section is made from the program's
# --help table.
function(plinkard_add_man_page target name summary)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "INCLUDE" "")
  if(NOT PLINKARD_MAN_PAGES)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  set(include)
  set(include_depends)
  if(arg_INCLUDE)
    set(h2m ${CMAKE_CURRENT_BINARY_DIR}/${name}.h2m)
    add_custom_command(OUTPUT ${h2m}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DSOURCE=${arg_INCLUDE}
              -DOUTPUT=${h2m} -P ${PROJECT_SOURCE_DIR}/cmake/man_include.cmake
      DEPENDS ${target} ${arg_INCLUDE} ${PROJECT_SOURCE_DIR}/cmake/man_include.cmake VERBATIM)
    set(include --include=${h2m})
    set(include_depends ${h2m})
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${PLINKARD_HELP2MAN} --no-info --section=1 --name=${summary} ${include}
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${PLINKARD_GZIP} -9nf ${page}
    DEPENDS ${target} ${include_depends} VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
