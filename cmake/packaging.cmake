# Release packages (cpack in a build tree):
#   Linux:   cpack -G DEB  a .deb with the library, the headers, the tools,
#            their manual pages and the documentation, under /usr.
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
      "${CMAKE_BINARY_DIR};plinkard;runtime;/${arch}"
      "${CMAKE_BINARY_DIR};plinkard;development;/${arch}"
      "${CMAKE_BINARY_DIR};plinkard;documentation;/")
  if(PLINKARD_SDK_OTHER_BUILD_DIR)
    if(arch STREQUAL "i686")
      set(other x86_64)
    else()
      set(other i686)
    endif()
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
         "${PLINKARD_SDK_OTHER_BUILD_DIR};plinkard;runtime;/${other}"
         "${PLINKARD_SDK_OTHER_BUILD_DIR};plinkard;development;/${other}")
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
                 ${CMAKE_BINARY_DIR}/package/cpack_options.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/cpack_options.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLINKARD_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
plinkard is a library a host program loads to log in to a central
transfer server, upload and download files, pack and unpack packages
and run whole jobs in one call. The package holds the shared library,
its headers with the CMake and pkg-config files, the plinkard
command-line host and the plinkard-server test server.")
  # Depends from the files' own needs; a shlibs file and the ldconfig
  # trigger for the shared library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
endif()

include(CPack)
