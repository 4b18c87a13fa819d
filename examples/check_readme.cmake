# Fails unless the first C++ code block of the README's "Using the library" section is the
# file EXAMPLE, byte for byte.
# Usage: cmake -DREADME=<README.md> -DEXAMPLE=<file> -P check_readme.cmake
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "\n## Using the library\n" section)
if(section EQUAL -1)
  message(FATAL_ERROR "${README} has no section 'Using the library'")
endif()
string(SUBSTRING "${readme}" ${section} -1 readme)
string(FIND "${readme}" "\n```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "the section 'Using the library' of ${README} has no cpp code block")
endif()
math(EXPR start "${start} + 8")
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```\n" end)
string(SUBSTRING "${readme}" 0 ${end} block)
if(NOT block STREQUAL example)
  message(FATAL_ERROR "the README's first example differs from ${EXAMPLE}; copy the file into "
                      "the README's code block.\nREADME:\n${block}\nfile:\n${example}")
endif()
