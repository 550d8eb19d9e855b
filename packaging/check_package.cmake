# Builds the Debian package into a scratch directory and runs Debian's
# package checker on it: any error fails, and so does any warning.
# Run as: cmake -DBUILD_DIR=... -DSCRATCH=... -DLINTIAN=... -P check_package.cmake
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${SCRATCH}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}")
endif()
file(GLOB packages "${SCRATCH}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${SCRATCH}, found: ${packages}\n${out}")
endif()

# lintian refuses to run as root unless told that it may.
execute_process(
  COMMAND ${LINTIAN} --allow-root --fail-on error,warning --tag-display-limit 0 ${packages}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message(STATUS "lintian:\n${out}")
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian rejects the package (${rc}):\n${out}")
endif()
