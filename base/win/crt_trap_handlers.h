// Makes the run-time library's fatal programming errors (an invalid
// parameter to a library function, a pure virtual call) stop the process at
// once with a breakpoint trap, so that the crash report shows the faulting
// place instead of the library's own exit.
#ifndef BASE_WIN_CRT_TRAP_HANDLERS_H_
#define BASE_WIN_CRT_TRAP_HANDLERS_H_

namespace base::win {

void InstallCrtTrapHandlers();

}  // namespace base::win

#endif  // BASE_WIN_CRT_TRAP_HANDLERS_H_
