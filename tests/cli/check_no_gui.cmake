# 517cli must run over SSH without a display: it links no GUI library and
# answers a command's --help with DISPLAY and WAYLAND_DISPLAY unset.
#   cmake -DREADELF=... -DCLI=.../517cli -P check_no_gui.cmake
execute_process(COMMAND "${READELF}" -d "${CLI}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${CLI}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(library IN LISTS needed)
  if(library MATCHES "gtk|gdk|X11|wx_gtk|wayland|cairo|pango")
    message(FATAL_ERROR "517cli links a GUI library: ${library}")
  endif()
endforeach()
if(NOT needed MATCHES "wx_baseu")
  message(FATAL_ERROR "517cli does not link wxBase; the check looks at the wrong file:\n${needed}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY "${CLI}" upload --help
                OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT help MATCHES "517cli upload")
  message(FATAL_ERROR "517cli upload --help without a display failed (${rc}):\n${help}")
endif()
