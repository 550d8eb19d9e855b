# cmake -DCONFIG=<build>/CPackConfig.cmake -P check_cpack_config.cmake
# CPack reads its configuration as CMake code. A value that does not parse
# only draws a warning there and is then taken as it stands; here it is an
# error, and the shortcut lines must come out as the NSIS script needs them.
cmake_policy(SET CMP0010 NEW)
include(${CONFIG})

set(wanted_create
  "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\517 Utility.lnk' '$INSTDIR\\517utility.exe'"
  "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\517 User Manual.lnk' '$INSTDIR\\517_manual.pdf'"
  "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\517cli Command Prompt.lnk' '$SYSDIR\\cmd.exe' '/k 517cli --help'")
set(wanted_delete
  "Delete '$SMPROGRAMS\\$MUI_TEMP\\517 Utility.lnk'"
  "Delete '$SMPROGRAMS\\$MUI_TEMP\\517 User Manual.lnk'"
  "Delete '$SMPROGRAMS\\$MUI_TEMP\\517cli Command Prompt.lnk'")
foreach(pair "CREATE;wanted_create" "DELETE;wanted_delete")
  list(GET pair 0 which)
  list(GET pair 1 wanted)
  set(value "${CPACK_NSIS_${which}_ICONS_EXTRA}")
  foreach(line IN LISTS ${wanted})
    string(FIND "${value}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "CPACK_NSIS_${which}_ICONS_EXTRA lacks the line\n  ${line}\nit is:\n${value}")
    endif()
  endforeach()
endforeach()
