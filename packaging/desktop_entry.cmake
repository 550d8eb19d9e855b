# Writes the desktop entry for an installation prefix and validates it.
# Used in two ways:
#  - at build time (cmake -DPREFIX=... -P): writes it into the build tree, so
#    that a broken entry fails the build;
#  - at install time (included from the install rules, U517_DESKTOP_INSTALL
#    set): writes it for the prefix the files are really installed under
#    (cpack installs under /usr whatever the build was configured with) and
#    installs it into share/applications.
# Variables: U517_DESKTOP_TEMPLATE, U517_DESKTOP_OUTPUT, U517_BINDIR
# (relative to the prefix, or absolute), U517_APPLICATIONS_DIR,
# U517_DESKTOP_VALIDATE (may be empty), PREFIX (build time only).
if(U517_DESKTOP_INSTALL)
  set(PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(dir BINDIR)
  if(IS_ABSOLUTE "${U517_${dir}}")
    set(U517_FULL_${dir} "${U517_${dir}}")
  else()
    set(U517_FULL_${dir} "${PREFIX}/${U517_${dir}}")
  endif()
endforeach()
configure_file("${U517_DESKTOP_TEMPLATE}" "${U517_DESKTOP_OUTPUT}" @ONLY)

if(U517_DESKTOP_VALIDATE)
  execute_process(COMMAND "${U517_DESKTOP_VALIDATE}" "${U517_DESKTOP_OUTPUT}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # Errors give a non-zero exit status; warnings do not, but fail here too.
  # Hints are advice only.
  if(NOT rc EQUAL 0 OR out MATCHES "warning:")
    message(FATAL_ERROR "desktop-file-validate rejects ${U517_DESKTOP_OUTPUT}:\n${out}")
  endif()
endif()

if(U517_DESKTOP_INSTALL)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${U517_APPLICATIONS_DIR}"
       TYPE FILE FILES "${U517_DESKTOP_OUTPUT}")
endif()
