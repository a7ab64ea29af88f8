# quisk_area(NAME <lib> DIR <folder> [DEPS <libs...>] [TEST_DEPS <libs...>]
#            [EXCLUDE <regex>])
#
# One static library per area from every .cc under DIR (recursively), except
# *_unittest.cc, *_main.cc and anything under a test/ folder. Files under
# test/ (other than *_main.cc) form <lib>_test_support. Every *_unittest.cc
# forms one unit-test binary <lib>_unittests; CTest runs each of its test
# cases in a process of its own.
# The standard headers that most files include, compiled once per library
# (clang builds, libraries of 8 files or more): a library file spends most of
# its compile time parsing them, and loading clang's precompiled form costs
# about a third of that. g++ builds leave them out (its precompiled headers
# cost much system time to load), and so show a missing #include.
set(QUISK_STD_PCH_HEADERS
    <algorithm> <array> <atomic> <cstddef> <cstdint> <cstring> <functional>
    <limits> <map> <memory> <mutex> <optional> <ostream> <set> <span>
    <sstream> <string> <string_view> <tuple> <type_traits> <unordered_map>
    <utility> <variant> <vector>)

# The test framework's headers (and, with clang, the standard ones),
# precompiled once for all unit-test binaries. A binary that reuses them is
# compiled with the same options; the defines that test binaries add for
# themselves (the paths of their helper programs) touch none of these headers.
# Test binaries are executables, compiled as position-independent
# executable code (-fPIE), which the header must be compiled as too.
add_library(quisk_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
target_link_libraries(quisk_test_pch PRIVATE GTest::gtest GTest::gmock)
set_target_properties(quisk_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(quisk_test_pch PRIVATE -fPIE)
target_precompile_headers(quisk_test_pch PRIVATE <gtest/gtest.h>
                          <gmock/gmock.h>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_precompile_headers(quisk_test_pch PRIVATE ${QUISK_STD_PCH_HEADERS})
endif()

function(quisk_area)
  cmake_parse_arguments(A "" "NAME;DIR;EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${A_DIR}/*.cc ${CMAKE_SOURCE_DIR}/${A_DIR}/*.c)
  set(lib_srcs)
  set(support_srcs)
  set(test_srcs)
  foreach(f ${all})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/${A_DIR} ${f})
    if(A_EXCLUDE AND rel MATCHES "${A_EXCLUDE}")
      continue()
    endif()
    if(rel MATCHES "_main\\.cc$")
      continue()
    elseif(rel MATCHES "_unittest\\.cc$")
      list(APPEND test_srcs ${f})
    elseif(rel MATCHES "(^|/)test/")
      list(APPEND support_srcs ${f})
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()

  if(lib_srcs)
    add_library(${A_NAME} STATIC ${lib_srcs})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
    list(LENGTH lib_srcs lib_count)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND lib_count GREATER_EQUAL 8)
      target_precompile_headers(${A_NAME} PRIVATE ${QUISK_STD_PCH_HEADERS})
    endif()
  else()
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()

  if(support_srcs)
    add_library(${A_NAME}_test_support STATIC ${support_srcs})
    target_link_libraries(${A_NAME}_test_support PUBLIC ${A_NAME} ${A_TEST_DEPS}
                          GTest::gtest GTest::gmock)
    set(support ${A_NAME}_test_support)
  else()
    set(support)
  endif()

  if(test_srcs)
    add_executable(${A_NAME}_unittests ${test_srcs})
    target_link_libraries(${A_NAME}_unittests PRIVATE ${support} ${A_NAME}
                          ${A_TEST_DEPS} win32_test_environment
                          GTest::gtest_main GTest::gmock)
    # The test framework's headers are the heaviest part of every test file:
    # every test binary reads the one precompiled form of them.
    set_target_properties(${A_NAME}_unittests PROPERTIES
                          PRECOMPILE_HEADERS_REUSE_FROM quisk_test_pch)
    quisk_discover_tests(${A_NAME}_unittests)
  endif()
endfunction()

# Lists the binary's test cases when CTest runs, one CTest test each.
function(quisk_discover_tests target)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(QUISK_TEST_BINARY \"$<TARGET_FILE:${target}>\")
include(\"${CMAKE_SOURCE_DIR}/cmake/discover_unit_tests.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# quisk_test_child(<name> SOURCE <file> LINK <libs...> FOR <test binaries...>
#                  DEFINE <macro>)
#
# A helper program that tests start as a child process: built before the
# test binaries that start it, whose code finds it through <macro>, the
# quoted path of the program.
function(quisk_test_child name)
  cmake_parse_arguments(C "" "SOURCE;DEFINE" "LINK;FOR" ${ARGN})
  add_executable(${name} ${C_SOURCE})
  target_link_libraries(${name} PRIVATE ${C_LINK})
  foreach(test_binary ${C_FOR})
    add_dependencies(${test_binary} ${name})
    target_compile_definitions(${test_binary} PRIVATE
                               ${C_DEFINE}="$<TARGET_FILE:${name}>")
  endforeach()
endfunction()
