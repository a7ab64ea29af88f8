# Runs check_layers.cmake over small trees made here and compares what it
# reports with what it should.
#
#   cmake -DROOT=<source dir> -DWORK=<scratch dir> -P cmake/check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)

# Makes a tree under WORK/<name> from pairs of (path, text), runs the check
# on it, and compares its exit code and the lines that name problems.
function(expect name expected_result expected_lines)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  set(files "${ARGN}")  # quoted: keeps the empty texts
  while(files)
    list(POP_FRONT files path text)
    file(WRITE "${tree}/${path}" "${text}")
  endwhile()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DROOT=${tree}
            -P ${ROOT}/cmake/check_layers.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # The problem lines only: the closing error's text varies with CMake.
  string(REGEX MATCHALL "[^\n]*: [^\n]*(tier|private)[^\n]*" lines "${out}")
  list(FILTER lines EXCLUDE REGEX "^CMake Error|listed above")
  if(result EQUAL 0)
    set(failed FALSE)
  else()
    set(failed TRUE)
  endif()
  if(NOT failed STREQUAL expected_result OR NOT lines STREQUAL expected_lines)
    string(REPLACE ";" "\n  " shown "${lines}")
    string(REPLACE ";" "\n  " wanted "${expected_lines}")
    message(NOTICE "FAIL ${name}: failed=${failed} (wanted ${expected_result})"
            "\n got:\n  ${shown}\n wanted:\n  ${wanted}\n output:\n${out}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  else()
    message(NOTICE "ok ${name}")
  endif()
endfunction()

set(table [=[
# A comment, and lines in the two forms.
low        low/
mid.core   mid/
mid.core   mid/box/
mid.top    mid/box/shared_
mid.top    mid/top/
high       high/
private    low/machine/  low/
]=])

expect(allowed FALSE ""
  cmake/layers.txt "${table}"
  low/a.h "#include \"low/machine/m.h\"\n"
  low/machine/m.h ""
  mid/c.h "#include \"low/a.h\"\n#include <vector>\n#include \"absl/x.h\"\n"
  mid/box/ref.h "#include \"mid/c.h\"\n"
  mid/box/shared_map.cc "#include \"mid/box/ref.h\"\n#include \"mid/top/t.h\"\n"
  mid/top/t.h "#include \"mid/box/ref.h\"\n"
  mid/c_unittest.cc "#include \"mid/top/t.h\"\n"
  mid/test/helper.cc "#include \"mid/top/t.h\"\n"
  high/h.cc "#include \"mid/top/t.h\"\n")

expect(crossings TRUE
  "low/b.cc:4: low may not include \"mid/c.h\" of the higher tier mid.core;mid/box/ref.cc:2: mid.core may not include \"mid/box/shared_a+b.h\" of the higher tier mid.top;mid/c.h:1: \"low/machine/m.h\" is private to low/;mid/c_unittest.cc:2: a test of mid (up to mid.top) may not include \"high/h.h\" of the higher tier high;stray/s.h: has no tier: add a line to cmake/layers.txt"
  cmake/layers.txt "${table}\nlow stray/x\n"
  low/machine/m.h ""
  low/b.cc "// The line counts blank lines too.\n\n#include \"low/machine/m.h\"\n  #  include \"mid/c.h\"  // why\n"
  mid/c.h "#include \"low/machine/m.h\"\n"
  mid/box/ref.cc "#include \"mid/c.h\"\n#include \"mid/box/shared_a+b.h\"\n"
  mid/box/shared_a+b.h ""
  mid/c_unittest.cc "#include \"mid/top/t.h\"\n#include \"high/h.h\"\n"
  mid/top/t.h ""
  high/h.h ""
  stray/s.h "")

expect(bad_table TRUE ""
  cmake/layers.txt "low low/ extra\n"
  low/a.h "")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the layer check failed")
endif()
