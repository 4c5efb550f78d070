# Registers one ctest test per GoogleTest suite of a test executable ("Suite.*", run with
# --gtest_filter=Suite.*). A process per test case spent most of the suites' time starting
# processes and bringing up the GL driver; a process per suite keeps suites apart and lets
# `ctest -R '^Suite\.'` pick them.
#
# nv_suite_tests(TARGET LABEL label [TIMEOUT seconds] [XVFB_SUITES regex] [WHOLE_SHUFFLED])
# The suites are listed when ctest runs (the executable answers --gtest_list_tests), again
# only after the executable changed. Suites matching XVFB_SUITES start an X server of their
# own: they take the "xvfb" resource lock, so that no two servers start side by side (two
# starting at once can end up on one display).
#
# WHOLE_SHUFFLED (the GL test programs): in the normal build the executable runs as one
# test, all its cases in one process in shuffled order, so that state one case leaves on the
# process-wide GL context reaches others and fails there. GoogleTest prints the seed
# ("Randomizing tests' orders with a seed of N"); --gtest_shuffle --gtest_random_seed=N
# replays the order. The sanitizer builds keep one process per suite (a whole GL program
# under a sanitizer takes too long); nothing runs twice in either build.

set(NV_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/SuiteTestsAtTestTime.cmake)

function(nv_suite_tests TARGET)
  cmake_parse_arguments(ARG "WHOLE_SHUFFLED" "LABEL;TIMEOUT;XVFB_SUITES" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(ARG_WHOLE_SHUFFLED AND "${NV_SANITIZE}" STREQUAL "")
    add_test(NAME ${TARGET}.Shuffled COMMAND ${TARGET} --gtest_shuffle)
    set_tests_properties(${TARGET}.Shuffled PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 1200
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    if(NOT "${ARG_XVFB_SUITES}" STREQUAL "")
      set_tests_properties(${TARGET}.Shuffled PROPERTIES RESOURCE_LOCK xvfb)
    endif()
    return()
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(NV_SUITE_EXE \"$<TARGET_FILE:${TARGET}>\")
set(NV_SUITE_TARGET \"${TARGET}\")
set(NV_SUITE_LABEL \"${ARG_LABEL}\")
set(NV_SUITE_TIMEOUT \"${ARG_TIMEOUT}\")
set(NV_SUITE_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(NV_SUITE_XVFB \"${ARG_XVFB_SUITES}\")
set(NV_SUITE_LIST \"${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_suites.txt\")
include(\"${NV_SUITE_TESTS_SCRIPT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
