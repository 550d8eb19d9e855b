# Included by the manual page checks: formats ${PAGE} into the variable
# `page` as plain text (no overstriking or escapes), plain hyphens, wrapped
# lines joined; fails when groff warns.
execute_process(COMMAND "${GROFF}" -t -man -Tutf8 -P-cbou -ww "${PAGE}"
                OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff cannot format ${PAGE} cleanly (${rc}):\n${warnings}")
endif()
string(REPLACE "‐" "-" page "${page}")
string(REPLACE "−" "-" page "${page}")
string(REGEX REPLACE "[ \t\r\n]+" " " page "${page}")
