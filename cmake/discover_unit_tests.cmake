# Runs at test time, from each unit-test binary's CTest include file: lists
# the binary's tests and adds one CTest test per test case, each run in a
# process of its own. Expects QUISK_TEST_BINARY.
if(NOT EXISTS "${QUISK_TEST_BINARY}")
  add_test(missing_${QUISK_TEST_BINARY} "${QUISK_TEST_BINARY}")
  return()
endif()

execute_process(COMMAND "${QUISK_TEST_BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE listing_result
                TIMEOUT 120)
if(NOT listing_result EQUAL 0)
  get_filename_component(name "${QUISK_TEST_BINARY}" NAME)
  add_test(${name}_listing "${QUISK_TEST_BINARY}" --gtest_list_tests)
  return()
endif()

# Tests known to run for minutes start first, so that on a machine with few
# cores the run does not end waiting for one of them alone. CTest learns
# every test's cost after a run; a fresh build folder has no such record.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/long_tests.txt" long_tests
     REGEX "^[^#]")

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  # Drop the comments that parameterised tests carry.
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(test "${suite}${CMAKE_MATCH_1}")
    add_test("${test}" "${QUISK_TEST_BINARY}" "--gtest_filter=${test}")
    set_tests_properties("${test}" PROPERTIES
      TIMEOUT 300
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    list(FIND long_tests "${test}" long_index)
    if(NOT long_index EQUAL -1)
      set_tests_properties("${test}" PROPERTIES COST 1000)
    endif()
  else()
    set(suite "${line}")
  endif()
endforeach()
