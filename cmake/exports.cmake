# The exports, in ordinal order, with the bytes of arguments each
# pops (the stdcall decoration of the 32-bit build). The one list: the .def
# files, the ELF version script and the export check are made from it, and
# a test (tests/exports/check_header.py) holds include/plinkard.h to it.
set(PLINKARD_EXPORTS
  fnOpenSocket 12
  fnCloseSocket 0
  fnSendFile 4
  fnRecvFile 8
  fnPackFile 8
  fnUnPackFile 20
  fnPackSendFile 16
  fnRecvUnPackFile 32
  fnPackSendFileForAll 24
  fnRecvFileForEDI 28
  fnLogFileDesc 4
  fnDialUp 20
  fnHangUp 0
  fnRecvUnpackFileForSFTP 28
  fnGetErrorText 8
  fnSetProgress 4
  fnCancel 0)

# Writes a .def file of the functions at ordinals 1, 2 and on. With
# decorate (i686), each entry is named by the format decorated, in which
# NAME and SIZE stand for the plain name and the stdcall argument bytes;
# without it (x86-64) the plain names stand as they are.
function(plinkard_write_def_entries path decorate decorated)
  set(text "LIBRARY plinkard.dll\nEXPORTS\n")
  set(ordinal 1)
  list(LENGTH PLINKARD_EXPORTS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET PLINKARD_EXPORTS ${i} name)
    list(GET PLINKARD_EXPORTS ${j} bytes)
    set(entry ${name})
    if(decorate)
      string(REPLACE NAME ${name} entry "${decorated}")
      string(REPLACE SIZE ${bytes} entry "${entry}")
    endif()
    string(APPEND text "  ${entry} @${ordinal}\n")
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  file(WRITE ${path} "${text}")
endfunction()

# The DLL's own .def: the plain names, on i686 each bound to the decorated
# stdcall symbol, so no decorated alias is exported beside it.
function(plinkard_write_def path decorate)
  plinkard_write_def_entries(${path} ${decorate} "NAME = NAME@SIZE")
endfunction()

# The .def file the import libraries are made from: on i686 each entry is
# the decorated stdcall symbol a host's compiler asks for (fnOpenSocket@12)
# with its ordinal; the tools' -k then binds it to the plain name the DLL
# exports.
function(plinkard_write_import_def path decorate)
  plinkard_write_def_entries(${path} ${decorate} "NAME@SIZE")
endfunction()

# Writes the ELF version script that makes libplinkard.so export exactly the
# listed functions. Rewritten only when its text changes, so a new configure
# run does not relink the library.
function(plinkard_write_map path)
  set(text "/* libplinkard.so exports exactly the functions of cmake/exports.cmake. */\n{\n  global:\n")
  list(LENGTH PLINKARD_EXPORTS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    list(GET PLINKARD_EXPORTS ${i} name)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()
