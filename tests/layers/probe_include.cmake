# One include probe: compiles a source holding only `#include "<HEADER>"` with the include
# directories that a source of the probed target gets, and checks the outcome.
#   EXPECT=reachable    the header compiles
#   EXPECT=unreachable  the compiler fails because it cannot find that header, and for no other
#                       reason
# Arguments (-D): COMPILER, STD_FLAG, INCLUDES and IMPLICIT (directories joined with "|": the
# target's, and the compiler's own, which are left out as CMake does), SOURCE_DIR (src/, where
# the header must exist), HEADER, EXPECT, SOURCE (the probe file to write).
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${SOURCE_DIR}/${HEADER}")
  message(FATAL_ERROR "no header ${HEADER} in ${SOURCE_DIR}: the probe would prove nothing")
endif()
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
string(REPLACE "|" ";" implicit_dirs "${IMPLICIT}")
set(flags "")
foreach(dir IN LISTS include_dirs)
  if(NOT dir IN_LIST implicit_dirs)
    list(APPEND flags "-I${dir}")
  endif()
endforeach()
file(WRITE "${SOURCE}" "#include \"${HEADER}\"\n")
execute_process(
  COMMAND "${COMPILER}" ${STD_FLAG} -fsyntax-only ${flags} "${SOURCE}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)

if(EXPECT STREQUAL "reachable")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" should compile here:\n${out}")
  endif()
elseif(EXPECT STREQUAL "unreachable")
  string(FIND "${out}" "${HEADER}: No such file or directory" missing)
  if(status EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" is reachable but belongs to a layer above or inside another")
  elseif(missing EQUAL -1)
    message(FATAL_ERROR "the probe failed for another reason than a missing \"${HEADER}\":\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be reachable or unreachable, not \"${EXPECT}\"")
endif()
