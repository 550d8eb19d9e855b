# Installs the build into a scratch directory (DESTDIR, prefix /usr as the
# package does) and checks that the program, its manual, the desktop entry,
# every icon and Debian's copyright, changelog and manual pages are where
# they belong.
# Run as: cmake -DBUILD_DIR=... -DSCRATCH=... [-DVALIDATE=desktop-file-validate]
#         [-DMANUAL=OFF when the manual is not built] -P check_install.cmake
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${SCRATCH} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()
set(root "${SCRATCH}/usr")
set(problems "")

foreach(program 517utility 517sim 517cli)
  if(NOT EXISTS "${root}/bin/${program}" OR IS_DIRECTORY "${root}/bin/${program}")
    list(APPEND problems "bin/${program} missing")
  else()
    execute_process(COMMAND test -x "${root}/bin/${program}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      list(APPEND problems "bin/${program} is not executable")
    endif()
  endif()
endforeach()

# The manual lies in the program's data directory, where Help > Manual finds
# it from the executable (bin/../share/517utility).
set(manual "${root}/share/517utility/517_manual.pdf")
if(DEFINED MANUAL AND NOT MANUAL)
  # built without the manual
elseif(NOT EXISTS "${manual}")
  list(APPEND problems "share/517utility/517_manual.pdf missing")
else()
  file(READ "${manual}" magic LIMIT 5 HEX)
  if(NOT magic STREQUAL "255044462d")   # %PDF-
    list(APPEND problems "the manual is not a PDF document")
  endif()
endif()

# Debian's files: the copyright file, the changelog and the manual pages,
# compressed with gzip.
if(NOT EXISTS "${root}/share/doc/517utility/copyright")
  list(APPEND problems "share/doc/517utility/copyright missing")
endif()
foreach(file share/doc/517utility/changelog.gz share/man/man1/517utility.1.gz share/man/man1/517sim.1.gz
             share/man/man1/517cli.1.gz)
  if(NOT EXISTS "${root}/${file}")
    list(APPEND problems "${file} missing")
  else()
    file(READ "${root}/${file}" magic LIMIT 2 HEX)
    if(NOT magic STREQUAL "1f8b")
      list(APPEND problems "${file} is not gzip-compressed")
    endif()
  endif()
endforeach()

# Every file a manual page sends the reader to is installed: `man 517cli`
# must not name a manual that is not there.
foreach(page 517utility 517sim 517cli)
  set(file "${root}/share/man/man1/${page}.1.gz")
  if(NOT EXISTS "${file}")
    continue()
  endif()
  execute_process(COMMAND gzip -dc "${file}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND problems "${page}.1.gz cannot be decompressed")
    continue()
  endif()
  string(REGEX MATCHALL "/usr/[A-Za-z0-9_./+-]*[A-Za-z0-9]" paths "${text}")
  list(REMOVE_DUPLICATES paths)
  foreach(path IN LISTS paths)
    if(path MATCHES "517_manual\\.pdf$" AND DEFINED MANUAL AND NOT MANUAL)
      continue()
    endif()
    if(NOT EXISTS "${SCRATCH}${path}")
      list(APPEND problems "${page}(1) names ${path}, which is not installed")
    endif()
  endforeach()
endforeach()

# Each icon must be a PNG of the size its directory promises.
foreach(size 16 24 32 48 64 128 256)
  set(icon "${root}/share/icons/hicolor/${size}x${size}/apps/517utility.png")
  if(NOT EXISTS "${icon}")
    list(APPEND problems "icon ${size}x${size} missing")
    continue()
  endif()
  file(READ "${icon}" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    list(APPEND problems "icon ${size}x${size} is not a ${size} by ${size} PNG (${width} by ${height})")
  endif()
endforeach()

# The entry starts the installed program with the icon from the theme, and
# sets no working directory: the program finds its manual on its own.
set(entry "${root}/share/applications/517utility.desktop")
if(NOT EXISTS "${entry}")
  list(APPEND problems "share/applications/517utility.desktop missing")
else()
  file(STRINGS "${entry}" lines)
  foreach(expected "Exec=/usr/bin/517utility" "Icon=517utility" "Type=Application" "Name=517 Utility")
    list(FIND lines "${expected}" found)
    if(found EQUAL -1)
      list(APPEND problems "the desktop entry lacks the line ${expected}")
    endif()
  endforeach()
  list(FILTER lines INCLUDE REGEX "^Path=")
  if(lines)
    list(APPEND problems "the desktop entry sets a working directory: ${lines}")
  endif()
  if(VALIDATE)
    execute_process(COMMAND "${VALIDATE}" "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0 OR out MATCHES "warning:")
      list(APPEND problems "desktop-file-validate: ${out}")
    endif()
  endif()
endif()

file(REMOVE_RECURSE "${SCRATCH}")
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "installation incomplete:\n  ${problems}")
endif()
