// Defaults for the sanitizer runtimes of every fuzz target. A failed check
// ends the process with a breakpoint trap; the runtime must catch it so that
// the fuzzer records the input like any other crash.
extern "C" const char* __asan_default_options() {
  return "handle_sigtrap=1:handle_abort=1:detect_stack_use_after_return=1";
}

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
