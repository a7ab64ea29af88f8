# The linker and the amount of debug information; tools/build.sh sets both
# from LINKER and DEBUG_INFO (tools/build_config.sh).
#
# QUISK_LINKER: lld (default when ld.lld is there), mold, gold, or bfd (the
# system's GNU ld). lld links the test binaries in about 40% of GNU ld's CPU
# time, with either compiler.
#
# QUISK_DEBUG_INFO for Debug builds: line (-g1, default: functions and line
# tables, enough for a debugger's stack and a sanitizer's file:line), full
# (-g: types and locals too, for stepping through code in a debugger) or none
# (-g0). No test reads debug information: stack traces come from the ELF
# symbol tables.
if(NOT DEFINED QUISK_LINKER)
  find_program(QUISK_LLD_PROGRAM ld.lld)
  if(QUISK_LLD_PROGRAM)
    set(quisk_default_linker lld)
  else()
    set(quisk_default_linker bfd)
  endif()
endif()
set(QUISK_LINKER "${quisk_default_linker}" CACHE STRING
    "Linker: lld, mold, gold or bfd")
set_property(CACHE QUISK_LINKER PROPERTY STRINGS lld mold gold bfd)
if(QUISK_LINKER MATCHES "^(lld|mold|gold)$")
  add_link_options(-fuse-ld=${QUISK_LINKER})
elseif(NOT QUISK_LINKER STREQUAL "bfd")
  message(FATAL_ERROR "QUISK_LINKER is lld, mold, gold or bfd, "
                      "not '${QUISK_LINKER}'")
endif()

set(QUISK_DEBUG_INFO line CACHE STRING
    "Debug information of Debug builds: line, full or none")
set_property(CACHE QUISK_DEBUG_INFO PROPERTY STRINGS line full none)
if(QUISK_DEBUG_INFO STREQUAL "line")
  set(quisk_debug_flag -g1)
elseif(QUISK_DEBUG_INFO STREQUAL "full")
  set(quisk_debug_flag -g)
elseif(QUISK_DEBUG_INFO STREQUAL "none")
  set(quisk_debug_flag -g0)
else()
  message(FATAL_ERROR "QUISK_DEBUG_INFO is line, full or none, "
                      "not '${QUISK_DEBUG_INFO}'")
endif()
set(CMAKE_CXX_FLAGS_DEBUG "-O0 ${quisk_debug_flag}")
set(CMAKE_C_FLAGS_DEBUG "-O0 ${quisk_debug_flag}")

# Clang's precompiled headers carry the time they were made, which ccache
# cannot reproduce: without it ccache can cache them and the files that use
# them (tools/build.sh gives ccache the sloppiness that this needs).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# Clang checks the locking that win32/thread_annotations.h states: which lock
# guards which members and which functions need it held. Like every
# warning, a finding fails the build. Other compilers ignore the
# annotations.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()

# Every function and datum goes in a section of its own, and the linker
# drops the sections that no program reaches: setup.exe then carries none
# of the libraries' test-only entry points (the ...ForTesting setters and
# resets), which only the tests call. Fuzzing builds keep every section, as
# the coverage instrumentation's tables follow the code they describe.
if(NOT QUISK_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
