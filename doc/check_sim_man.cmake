# Checks 517sim's manual page against the program: it formats without
# warnings, and every option that `517sim --help` lists is in it. Run as:
#   cmake -DGROFF=... -DPAGE=.../517sim.1 -DSIM=.../517sim -P check_sim_man.cmake
include(${CMAKE_CURRENT_LIST_DIR}/man_page_text.cmake)

execute_process(COMMAND "${SIM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "517sim --help failed (${rc})")
endif()
string(REGEX MATCHALL "--[a-z]+(-[a-z]+)*" options "${help}")
# The fault modes too, each as the page names it.
string(REGEX MATCHALL "\n          [a-z]+" modes "${help}")
list(APPEND options ${modes})
list(REMOVE_DUPLICATES options)
set(missing "")
foreach(option IN LISTS options)
  string(STRIP "${option}" option)
  string(FIND "${page}" "${option}" pos)
  if(pos EQUAL -1)
    list(APPEND missing "${option}")
  endif()
endforeach()
if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "517sim.1 lacks what 517sim --help lists:\n  ${missing}")
endif()
