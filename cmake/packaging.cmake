# Release packages (cpack in a build tree):
#   Linux:   cpack -G DEB  the packages Debian would make of it, under /usr:
#            libplinkardN (the shared library, N its SONAME's number),
#            libplinkard-dev (headers, the libplinkard.so link, the CMake and
#            pkg-config files, the documentation) and plinkard-tools (the
#            command-line host, the server with its unit, their completion
#            and manual pages).
#   Windows: cpack -G ZIP  the SDK: this build tree's files under i686/ (or
#            x86_64/), those of the other architecture's build tree named by
#            PLINKARD_SDK_OTHER_BUILD_DIR beside them, the documentation at
#            the top.
set(CPACK_PACKAGE_NAME plinkard)
set(CPACK_PACKAGE_VENDOR "${PLINKARD_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Client library for exchanging business documents with a transfer server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(PLINKARD_PACKAGE_MAINTAINER "${PLINKARD_COPYRIGHT_HOLDER} <developers@plinkard.invalid>"
    CACHE STRING "The Maintainer field of the .deb")

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(arch i686)
  else()
    set(arch x86_64)
  endif()
  set(PLINKARD_SDK_OTHER_BUILD_DIR "" CACHE PATH
      "Build tree of the other Windows architecture whose files join the SDK zip")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME plinkard-${PROJECT_VERSION}-windows-sdk)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};plinkard;runtime;/${arch}"
      "${PROJECT_BINARY_DIR};plinkard;development;/${arch}"
      "${PROJECT_BINARY_DIR};plinkard;tools;/${arch}"
      "${PROJECT_BINARY_DIR};plinkard;documentation;/")
  if(PLINKARD_SDK_OTHER_BUILD_DIR)
    if(arch STREQUAL "i686")
      set(other x86_64)
    else()
      set(other i686)
    endif()
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
         "${PLINKARD_SDK_OTHER_BUILD_DIR};plinkard;runtime;/${other}"
         "${PLINKARD_SDK_OTHER_BUILD_DIR};plinkard;development;/${other}"
         "${PLINKARD_SDK_OTHER_BUILD_DIR};plinkard;tools;/${other}")
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The .deb's library goes where Debian puts it (/usr/lib/<multiarch>), the
  # folder GNUInstallDirs gives for the prefix /usr: the tree that makes the
  # package is configured with that prefix. cpack refuses any other tree
  # rather than make a package with the library in the wrong folder.
  set(PLINKARD_DEB_TREE_OK ON)
  if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(PLINKARD_DEB_TREE_OK OFF)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/cpack_options.cmake.in
                 ${PROJECT_BINARY_DIR}/package/cpack_options.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/cpack_options.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLINKARD_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  # One package per component, the documentation in the -dev package.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development documentation tools)
  set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)
  set(CPACK_COMPONENT_DOCUMENTATION_GROUP dev)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  # The runtime package is named after the SONAME (libplinkard.so.0 gives
  # libplinkard0), so that a later major version installs beside it.
  set(lib_package libplinkard${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lib_package})
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libplinkard-dev)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME plinkard-tools)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  # cpack indents the lines after the first and marks the empty ones.
  set(about "plinkard is a library a host program loads to log in to a central
transfer server, upload and download files, pack and unpack packages
and run whole jobs in one call.")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Library for exchanging business documents with a transfer server
${about}

This package holds the shared library.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files of the plinkard library
${about}

This package holds the headers, the CMake and pkg-config files and the
documentation for building hosts against the library.")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Command-line host and test server of the plinkard library
${about}

This package holds the plinkard command-line host and the plinkard-server
test server with its systemd unit.")
  # The one package of before held all of these files: each new one takes
  # over its share, and dpkg drops the old package once nothing is left in
  # it. The name plinkard is not used again, so the relations need no
  # version.
  foreach(component RUNTIME DEV TOOLS)
    set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS plinkard)
    set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES plinkard)
  endforeach()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lib_package} (= ${PROJECT_VERSION})")
  # Depends from the files' own needs; a shlibs file and the ldconfig
  # trigger for the shared library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
  # logrotate's file is a configuration file the admin may edit; systemd
  # rereads its units when the server's unit comes or goes.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/tools/conffiles
      ${CMAKE_CURRENT_LIST_DIR}/debian/tools/postinst
      ${CMAKE_CURRENT_LIST_DIR}/debian/tools/postrm)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Every Debian package has its licence and its changelog in
  # /usr/share/doc/PACKAGE. Only the packages install these: a plain install
  # has LICENSE and CHANGELOG.md.
  set(deb ${PROJECT_BINARY_DIR}/package/debian)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${deb}/copyright @ONLY)
  # The date of the build, or SOURCE_DATE_EPOCH's for a reproducible one.
  string(TIMESTAMP PLINKARD_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${deb}/changelog @ONLY)
  find_program(PLINKARD_GZIP gzip REQUIRED)
  execute_process(COMMAND ${PLINKARD_GZIP} -9nf -k ${deb}/changelog RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of the packages' changelog failed")
  endif()
  foreach(pair runtime:${lib_package} development:libplinkard-dev tools:plinkard-tools)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${deb}/copyright ${deb}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component}
            EXCLUDE_FROM_ALL)
  endforeach()
  set(PLINKARD_LIB_PACKAGE ${lib_package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libplinkard.overrides.in
                 ${deb}/overrides/${lib_package} @ONLY)
  install(FILES ${deb}/overrides/${lib_package} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT runtime EXCLUDE_FROM_ALL)
endif()

include(CPack)
