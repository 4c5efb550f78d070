# Runs inside ctest (see SuiteTests.cmake): lists the executable's suites and adds their tests.
if(NOT EXISTS "${NV_SUITE_EXE}")
  # Not built: one failing test says so instead of silently running nothing.
  add_test("${NV_SUITE_TARGET}_NOT_BUILT" "${NV_SUITE_TARGET}_NOT_BUILT")
  set_tests_properties("${NV_SUITE_TARGET}_NOT_BUILT" PROPERTIES LABELS "${NV_SUITE_LABEL}")
  return()
endif()
if(NOT EXISTS "${NV_SUITE_LIST}" OR "${NV_SUITE_EXE}" IS_NEWER_THAN "${NV_SUITE_LIST}")
  execute_process(COMMAND "${NV_SUITE_EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${NV_SUITE_WORKDIR}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors
                  RESULT_VARIABLE listing_result TIMEOUT 120)
  if(NOT listing_result EQUAL 0)
    message(WARNING "${NV_SUITE_EXE} --gtest_list_tests failed (${listing_result}): ${listing_errors}")
    add_test("${NV_SUITE_TARGET}_LISTING_FAILED" "${NV_SUITE_EXE}" --gtest_list_tests)
    set_tests_properties("${NV_SUITE_TARGET}_LISTING_FAILED" PROPERTIES LABELS "${NV_SUITE_LABEL}")
    return()
  endif()
  file(WRITE "${NV_SUITE_LIST}" "${listing}")
endif()
# The listing prints parameter values after '#', which may hold brackets and semicolons: as
# CMake list elements an unmatched '[' would swallow the lines after it, and the suites there
# would never run. Suite names hold none of them.
file(READ "${NV_SUITE_LIST}" listing)
foreach(special "[" "]" ";" "\\")
  string(REPLACE "${special}" "" listing "${listing}")
endforeach()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ...").
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}.*" "${NV_SUITE_EXE}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}.*" PROPERTIES LABELS "${NV_SUITE_LABEL}"
                         TIMEOUT "${NV_SUITE_TIMEOUT}" WORKING_DIRECTORY "${NV_SUITE_WORKDIR}")
    if(NOT NV_SUITE_XVFB STREQUAL "" AND suite MATCHES "${NV_SUITE_XVFB}")
      set_tests_properties("${suite}.*" PROPERTIES RESOURCE_LOCK xvfb)
    endif()
  endif()
endforeach()
