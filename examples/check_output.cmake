# Runs PROGRAM and checks its standard output against the file EXPECTED, and that it exits with
# 0 and writes nothing on standard error. EXPECTED is made of groups of lines separated by blank
# lines: the groups come in this order, the lines of a group in any order, since the jobs that
# print them run at the same time.
# Usage: cmake -DPROGRAM=<binary> -DEXPECTED=<file> -P check_output.cmake
execute_process(COMMAND ${PROGRAM}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 50)
if(NOT status STREQUAL "0" OR NOT errors STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ended with ${status}\nstdout:\n${output}\nstderr:\n${errors}")
endif()

string(REGEX REPLACE "\n$" "" trimmed "${output}")
string(REPLACE "\n" ";" outputLines "${trimmed}")

# Compares the next group of expected lines with as many output lines, both sorted.
set(position 0)
list(LENGTH outputLines outputCount)
macro(compare_group)
  list(LENGTH group size)
  if(size GREATER 0)
    math(EXPR last "${position} + ${size} - 1")
    if(last GREATER_EQUAL outputCount)
      message(FATAL_ERROR "output ended before the group '${group}'\nstdout:\n${output}")
    endif()
    set(actual "")
    foreach(i RANGE ${position} ${last})
      list(GET outputLines ${i} line)
      list(APPEND actual "${line}")
    endforeach()
    list(SORT actual)
    list(SORT group)
    if(NOT actual STREQUAL group)
      message(FATAL_ERROR "expected the lines '${group}' (in any order), got '${actual}'\n"
                          "stdout:\n${output}")
    endif()
    math(EXPR position "${last} + 1")
  endif()
  set(group "")
endmacro()

# file(STRINGS) drops empty lines, so the groups are read again with them kept.
file(READ ${EXPECTED} expectedText)
string(REGEX REPLACE "\n$" "" expectedText "${expectedText}")
string(REPLACE "\n" ";" expectedLines "${expectedText}")
set(group "")
foreach(line IN LISTS expectedLines)
  if(line STREQUAL "")
    compare_group()
  else()
    list(APPEND group "${line}")
  endif()
endforeach()
compare_group()
if(NOT position EQUAL outputCount)
  message(FATAL_ERROR "more output than expected\nstdout:\n${output}")
endif()
