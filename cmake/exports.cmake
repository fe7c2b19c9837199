# The fourteen exports, in ordinal order, with the bytes of arguments each
# pops (the stdcall decoration of the 32-bit build).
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
  fnRecvUnpackFileForSFTP 28)

# Writes a .def file that exports the plain names at ordinals 1..14. On i686
# each plain name is bound to the decorated stdcall symbol, so no decorated
# alias is exported beside it.
function(plinkard_write_def path decorate)
  set(text "LIBRARY plinkard.dll\nEXPORTS\n")
  set(ordinal 1)
  list(LENGTH PLINKARD_EXPORTS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET PLINKARD_EXPORTS ${i} name)
    list(GET PLINKARD_EXPORTS ${j} bytes)
    if(decorate)
      string(APPEND text "  ${name} = ${name}@${bytes} @${ordinal}\n")
    else()
      string(APPEND text "  ${name} @${ordinal}\n")
    endif()
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  file(WRITE ${path} "${text}")
endfunction()

# Writes the .def file the import libraries are made from: on i686 each entry
# is the decorated stdcall symbol a host's compiler asks for (fnOpenSocket@12)
# with its ordinal; the tools' -k then binds it to the plain name the DLL
# exports. On x86-64 there is no decoration and the names stand as they are.
function(plinkard_write_import_def path decorate)
  set(text "LIBRARY plinkard.dll\nEXPORTS\n")
  set(ordinal 1)
  list(LENGTH PLINKARD_EXPORTS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET PLINKARD_EXPORTS ${i} name)
    list(GET PLINKARD_EXPORTS ${j} bytes)
    if(decorate)
      string(APPEND text "  ${name}@${bytes} @${ordinal}\n")
    else()
      string(APPEND text "  ${name} @${ordinal}\n")
    endif()
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  file(WRITE ${path} "${text}")
endfunction()
