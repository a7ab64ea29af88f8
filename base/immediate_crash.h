// Ends the process at once with a breakpoint trap, leaving the faulting
// place in the crash report.
#ifndef BASE_IMMEDIATE_CRASH_H_
#define BASE_IMMEDIATE_CRASH_H_

namespace base {

[[noreturn]] inline void ImmediateCrash() {
  __asm__ volatile("int3");
  __builtin_unreachable();
}

}  // namespace base

#endif  // BASE_IMMEDIATE_CRASH_H_
