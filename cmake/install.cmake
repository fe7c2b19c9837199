# Install rules, the CMake package (plinkard::plinkard) and plinkard.pc.
# Components: runtime (the library), development (headers, import
# libraries, the package files), tools (the programs, their unit, completion
# and manual pages), documentation. Every path is relative to the
# prefix, so an install moved elsewhere (the Windows SDK zip) still works.
include(CMakePackageConfigHelpers)

set(PLINKARD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plinkard)
set(PLINKARD_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Hosts built against the library see the public header and the version
# header, nothing of the internals.
target_include_directories(plinkard INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PLINKARD_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(FILES include/plinkard.h ${PLINKARD_GENERATED_INCLUDE_DIR}/plinkard_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(WIN32)
  # plinkard.dll goes as built (stripped, with its debug file); the linker's
  # import library stays behind, the two made from the .def go instead.
  install(FILES $<TARGET_FILE:plinkard> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(PLINKARD_SPLIT_DEBUG)
    install(FILES ${PROJECT_BINARY_DIR}/plinkard.dll.debug DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT runtime)
  endif()
  install(FILES ${PLINKARD_MINGW_IMPLIB} ${PLINKARD_MSVC_IMPLIB} ${PLINKARD_IMPORT_DEF}
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  file(RELATIVE_PATH PLINKARD_CONFIG_TO_PREFIX /prefix/${PLINKARD_CMAKE_DIR} /prefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/plinkardTargets-windows.cmake.in
                 ${PROJECT_BINARY_DIR}/package/plinkardTargets.cmake @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/plinkardTargets.cmake
          DESTINATION ${PLINKARD_CMAKE_DIR} COMPONENT development)
else()
  install(TARGETS plinkard EXPORT plinkardTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                  NAMELINK_COMPONENT development)
  install(EXPORT plinkardTargets NAMESPACE plinkard:: DESTINATION ${PLINKARD_CMAKE_DIR}
          COMPONENT development)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plinkardConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/plinkardConfig.cmake
  INSTALL_DESTINATION ${PLINKARD_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# The exported functions and their ABI stay as they are within a major
# version, as the SONAME says.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/plinkardConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/plinkardConfig.cmake
              ${PROJECT_BINARY_DIR}/package/plinkardConfigVersion.cmake
        DESTINATION ${PLINKARD_CMAKE_DIR} COMPONENT development)

# Installed under /usr (the system's packages), the prefix is /usr itself:
# pkg-config passes a relative one on as it stands (-I/usr/lib/...pkgconfig/
# ../../../include), which no longer matches the system folders it leaves
# out and can make the linker pick another copy of the library. Elsewhere it
# stays relative to the file, for an install moved after it was made.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(PLINKARD_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH PLINKARD_PC_TO_PREFIX /prefix/${PLINKARD_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" PLINKARD_PC_TO_PREFIX "${PLINKARD_PC_TO_PREFIX}")
  set(PLINKARD_PC_PREFIX "\${pcfiledir}/${PLINKARD_PC_TO_PREFIX}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/plinkard.pc.in ${PROJECT_BINARY_DIR}/package/plinkard.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/plinkard.pc DESTINATION ${PLINKARD_PKGCONFIG_DIR}
        COMPONENT development)

# A project that embeds plinkard installs no documentation of plinkard's.
if(NOT PLINKARD_INSTALL_DOCS)
  return()
endif()

# Documentation: on Windows at the top of the install (the SDK's root),
# elsewhere in the documentation directory.
# Each destination is written out whole: "./docs" is not a normalised path,
# which newer CMake warns about (and would rewrite).
if(WIN32)
  set(PLINKARD_DOC_DESTINATION .)
  set(PLINKARD_DOCS_DESTINATION docs)
else()
  set(PLINKARD_DOC_DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(PLINKARD_DOCS_DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()
install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${PLINKARD_DOC_DESTINATION}
        COMPONENT documentation)
install(DIRECTORY docs/ DESTINATION ${PLINKARD_DOCS_DESTINATION} COMPONENT documentation
        FILES_MATCHING PATTERN "*.md" PATTERN "*.c")
