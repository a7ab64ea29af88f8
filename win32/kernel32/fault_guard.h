// The stand-in's form of a guarded block with an exception filter, for the
// one kind of hardware exception a program may want to survive: a fault
// while touching memory, such as an in-page error on a mapped file whose
// pages cannot be read in or written out.
//
// On this platform such a fault is SIGBUS. A SIGBUS with code BUS_ADRERR
// (the page behind a valid address cannot be had: a mapped file's device
// failed or the file is shorter than the view) is EXCEPTION_IN_PAGE_ERROR
// with the information words {0, faulting address, STATUS_IO_DEVICE_ERROR};
// any other SIGBUS is EXCEPTION_DATATYPE_MISALIGNMENT (BUS_ADRALN) or
// EXCEPTION_ACCESS_VIOLATION with {0, faulting address}.
#ifndef WIN32_KERNEL32_FAULT_GUARD_H_
#define WIN32_KERNEL32_FAULT_GUARD_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr DWORD STATUS_IO_DEVICE_ERROR = 0xC0000185;

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  LPVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[15];
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  // The machine context of the fault (the platform's ucontext).
  LPVOID ContextRecord;
};

// Answers EXCEPTION_EXECUTE_HANDLER to take the exception or
// EXCEPTION_CONTINUE_SEARCH to pass it on. It runs while the fault is being
// delivered: it may compare and store, but must not allocate, lock or log.
using ExceptionFilter = LONG (*)(EXCEPTION_POINTERS* pointers, void* context);

// Runs |body|(|body_context|). When a memory fault of the calling thread
// happens inside it, the filters of the active guards are asked, innermost
// first; the first to take it abandons its body (without running the
// destructors of the body's own frames) and its GuardedCall returns false.
// A fault that no filter takes reaches the process's previous handling, as
// if no guard were there. True when the body ran to its end.
bool GuardedCall(void (*body)(void*), void* body_context,
                 ExceptionFilter filter, void* filter_context);

}  // namespace win32

#endif  // WIN32_KERNEL32_FAULT_GUARD_H_
