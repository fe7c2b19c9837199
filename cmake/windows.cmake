# What a Windows host links against and what ships beside plinkard.dll:
#   libplinkard.dll.a  import library for mingw-w64 (GNU dlltool)
#   plinkard.lib       import library for Visual C++ (llvm-dlltool)
#   plinkard.def       the decorated names and ordinals both are made from
#   plinkard.dll.debug the DLL's debug information; the DLL itself is stripped
#                      and names this file in its .gnu_debuglink section.
# The linker's own import library names the plain exports, which a host
# compiling plinkard.h (stdcall, decorated) cannot link; it is kept out of
# the way so that nothing picks it up by mistake.

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PLINKARD_DLLTOOL_MACHINE i386)
  set(PLINKARD_WINE_ARCH win32)
else()
  set(PLINKARD_DLLTOOL_MACHINE i386:x86-64)
  set(PLINKARD_WINE_ARCH win64)
endif()

# What every program run under wine gets: the build's own prefix, of the
# build's architecture. Wine stores a file name in the Unix locale's
# character set, so a locale that cannot hold a name outside ASCII (C, as in
# containers, cron and env -i) would refuse names that Windows holds.
set(PLINKARD_WINE_ENV "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix;WINEARCH=${PLINKARD_WINE_ARCH}"
    "WINEDEBUG=-all;LC_ALL=C.UTF-8")

set_target_properties(plinkard PROPERTIES
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/CMakeFiles/plinkard-linker-implib)

set(PLINKARD_IMPORT_DEF ${PROJECT_BINARY_DIR}/plinkard-import/plinkard.def)
plinkard_write_import_def(${PLINKARD_IMPORT_DEF} ${PLINKARD_DEF_DECORATE})

if(CMAKE_DLLTOOL)
  set(PLINKARD_DLLTOOL ${CMAKE_DLLTOOL})
else()
  find_program(PLINKARD_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool dlltool REQUIRED)
endif()
find_program(PLINKARD_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)

set(PLINKARD_MINGW_IMPLIB ${PROJECT_BINARY_DIR}/libplinkard.dll.a)
set(PLINKARD_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/plinkard.lib)
set(implib_commands
  COMMAND ${PLINKARD_DLLTOOL} -k -m ${PLINKARD_DLLTOOL_MACHINE} -D plinkard.dll
          -d ${PLINKARD_IMPORT_DEF} -l ${PLINKARD_MINGW_IMPLIB})
set(implib_outputs ${PLINKARD_MINGW_IMPLIB})
if(PLINKARD_LLVM_DLLTOOL)
  list(APPEND implib_commands
    COMMAND ${PLINKARD_LLVM_DLLTOOL} -k -m ${PLINKARD_DLLTOOL_MACHINE} -D plinkard.dll
            -d ${PLINKARD_IMPORT_DEF} -l ${PLINKARD_MSVC_IMPLIB})
  list(APPEND implib_outputs ${PLINKARD_MSVC_IMPLIB})
else()
  message(WARNING "llvm-dlltool not found: no plinkard.lib for Visual C++ hosts")
  set(PLINKARD_MSVC_IMPLIB "")
endif()
add_custom_command(OUTPUT ${implib_outputs} ${implib_commands}
  DEPENDS ${PLINKARD_IMPORT_DEF} ${CMAKE_CURRENT_LIST_DIR}/exports.cmake
  COMMENT "Import libraries for plinkard.dll" VERBATIM)
add_custom_target(plinkard_import_libs ALL DEPENDS ${implib_outputs})

# Debug information: compiled in, then moved to plinkard.dll.debug.
option(PLINKARD_SPLIT_DEBUG "Strip plinkard.dll; its debug information goes to plinkard.dll.debug" ON)
if(PLINKARD_SPLIT_DEBUG)
  target_compile_options(plinkard_objects PRIVATE -g)
  target_compile_options(plinkard_shipped_objects PRIVATE -g)
  if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objcopy REQUIRED)
  endif()
  add_custom_command(TARGET plinkard POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug plinkard.dll plinkard.dll.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all plinkard.dll
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=plinkard.dll.debug plinkard.dll
    WORKING_DIRECTORY $<TARGET_FILE_DIR:plinkard>
    BYPRODUCTS ${PROJECT_BINARY_DIR}/plinkard.dll.debug
    VERBATIM)
endif()
