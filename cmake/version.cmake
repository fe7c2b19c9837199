# The project's version number reaches the code through a generated header
# (include/plinkard_version.h in the build tree, installed beside plinkard.h)
# and the Windows files through a version resource made from the same number.

set(PLINKARD_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/plinkard_version.h.in
               ${PLINKARD_GENERATED_INCLUDE_DIR}/plinkard_version.h @ONLY)

# plinkard_add_version_resource(TARGET DESCRIPTION): a VERSIONINFO resource
# for TARGET's file (a DLL or an executable) on Windows; nothing elsewhere.
function(plinkard_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(PLINKARD_RC_FILE_TYPE VFT_DLL)
    set(PLINKARD_RC_FILE_NAME ${name}.dll)
  else()
    set(PLINKARD_RC_FILE_TYPE VFT_APP)
    set(PLINKARD_RC_FILE_NAME ${name}.exe)
  endif()
  set(PLINKARD_RC_INTERNAL_NAME ${name})
  set(PLINKARD_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${plinkard_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
