# QUISK_SANITIZE selects a sanitizer build (tools/build.sh sets it from
# SANITIZE): "address" is AddressSanitizer together with
# UndefinedBehaviorSanitizer, where any undefined behaviour ends the process;
# "thread" is ThreadSanitizer. Both need clang and its run-time libraries.
set(QUISK_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
set_property(CACHE QUISK_SANITIZE PROPERTY STRINGS "" address thread)

if(QUISK_SANITIZE STREQUAL "address")
  set(quisk_sanitizer_flags -fsanitize=address,undefined
                            -fno-sanitize-recover=undefined)
elseif(QUISK_SANITIZE STREQUAL "thread")
  set(quisk_sanitizer_flags -fsanitize=thread)
elseif(QUISK_SANITIZE)
  message(FATAL_ERROR "QUISK_SANITIZE is address, thread or empty, "
                      "not '${QUISK_SANITIZE}'")
endif()

if(quisk_sanitizer_flags)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Sanitizer builds use clang (CXX=clang++)")
  endif()
  # Frame pointers give the reports whole stacks at no real cost.
  add_compile_options(${quisk_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${quisk_sanitizer_flags})
endif()
