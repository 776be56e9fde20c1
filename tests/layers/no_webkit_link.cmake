# The program must not link WebKit: the shell opens it when the first window is made, so a later
# launch that only hands on its link loads none of it. Linking it to quiet an undefined
# reference (a WebKit call or cast macro that bypasses the shell's table) would undo that.
# Arguments (-D): READELF, PROGRAM.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${READELF}" -d "${PROGRAM}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed:\n${err}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${out}")
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entries in ${PROGRAM}: the check would prove nothing")
endif()
foreach(entry IN LISTS needed)
  if(entry MATCHES "libwebkit2gtk|libjavascriptcoregtk")
    message(FATAL_ERROR "${PROGRAM} links WebKit: ${entry}")
  endif()
endforeach()
