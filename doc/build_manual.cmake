# Formats the manual: groff (man macros, tbl) to PostScript, then ps2pdf.
# Run as: cmake -DGROFF=... -DPS2PDF=... -DSOURCE=... -DOUTPUT=... -P build_manual.cmake
# groff's warnings fail the build, so that a broken request in the source
# does not silently drop text from the document.
set(ps "${OUTPUT}.ps")
execute_process(
  COMMAND "${GROFF}" -t -man -Tps -ww "${SOURCE}"
  OUTPUT_FILE "${ps}"
  ERROR_VARIABLE warnings
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  file(REMOVE "${ps}")
  message(FATAL_ERROR "groff failed on ${SOURCE} (${rc}):\n${warnings}")
endif()
execute_process(
  COMMAND "${PS2PDF}" "${ps}" "${OUTPUT}.tmp"
  RESULT_VARIABLE rc
  ERROR_VARIABLE err)
file(REMOVE "${ps}")
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "ps2pdf failed (${rc}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
