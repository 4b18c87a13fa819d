# Builds each target of CASES (comma-separated) in BUILD_DIR, and passes when every one of the
# builds fails with REASON in its output: a call that must not compile, refused for its reason.
string(REPLACE "," ";" cases "${CASES}")
foreach(case IN LISTS cases)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${case}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${case} compiled")
  endif()
  string(FIND "${output}" "${REASON}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${case} did not compile, but not for the reason expected:\n${output}")
  endif()
  message(STATUS "${case}: refused, with its reason")
endforeach()
