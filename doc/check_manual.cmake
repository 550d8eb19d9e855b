# Checks the formatted manual: run as cmake -DGS=... -DPDF=... -P check_manual.cmake
execute_process(
  COMMAND "${GS}" -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=txtwrite -sOutputFile=- "${PDF}"
  OUTPUT_VARIABLE text
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ghostscript cannot read ${PDF} (${rc})")
endif()
# Text extraction loses some blanks between words set in different fonts,
# and phrases may wrap: compare without any white space.
string(REGEX REPLACE "[ \t\r\n]+" "" text "${text}")

set(missing "")
foreach(phrase
    "WHAT THE PROGRAM IS FOR" "CONNECTING THE DEVICE" "CHOOSING A PORT"
    "READING A DEVICE" "UPLOADING FIRMWARE" "TRYING IT WITHOUT A DEVICE"
    "usermod -aG dialout" "systemctl stop ModemManager" "apt-get remove brltty"
    "ENV{ID_MM_DEVICE_IGNORE}=\"1\"" "ports.conf" "AutoDetect=0" "517sim --com 5"
    "COM33 to COM64" "COM65 to COM96" "Latency Timer (msec)"
    "No Serial Ports Found!" "permission denied. Add your user to the dialout group"
    "Failed to open serial port" "The device is not an Ulvenor 517"
    "No Response (Code: 4:" "Unexpected Response (Code: 3:"
    "Unexpected Error (Code: 5:" "Invalid Response (Code: 6:"
    "Device Replies Out of Step (Code: 7:"
    "The serial port stopped working"
    "There was an unexpected error" "Successfully Uploaded Firmware Image."
    "Unrecognized Firmware File" "Zip file contains too many files"
    "Zip file contains no firmware files" "Failed to Extract Firmware File from Archive"
    "Invalid firmware image" "Checksum failed at line" "Missing start code at line"
    "Illegal extended linear address record"
    "The previously selected serial port"
    "The 517 User Manual is not installed."
    "did not confirm the new firmware" "then repeat the upload"
    "0401" "No program could be started to show the 517 User Manual."
    "/usr/share/517utility"
    "517cli upload" "SERVICE RECORD" "service-record.csv")
  string(REGEX REPLACE "[ \t]+" "" bare "${phrase}")
  string(FIND "${text}" "${bare}" pos)
  if(pos EQUAL -1)
    list(APPEND missing "${phrase}")
  endif()
endforeach()
if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "the manual lacks:\n  ${missing}")
endif()
message(STATUS "manual text: ${PDF} is complete")
