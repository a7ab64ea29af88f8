#include "win32/kernel32/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

namespace win32 {
namespace {

struct Guard {
  sigjmp_buf jump;
  ExceptionFilter filter;
  void* context;
  Guard* outer;
};

thread_local Guard* g_innermost = nullptr;

std::mutex g_install_lock;
struct sigaction g_previous_action;

void OnBusError(int, siginfo_t* info, void* machine_context) {
  EXCEPTION_RECORD record = {};
  record.ExceptionAddress = info->si_addr;
  record.NumberParameters = 2;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  if (info->si_code == BUS_ADRERR) {
    record.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
    record.NumberParameters = 3;
    record.ExceptionInformation[2] = STATUS_IO_DEVICE_ERROR;
  } else if (info->si_code == BUS_ADRALN) {
    record.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
  } else {
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  }
  EXCEPTION_POINTERS pointers = {&record, machine_context};
  for (Guard* guard = g_innermost; guard; guard = guard->outer) {
    if (guard->filter(&pointers, guard->context) == EXCEPTION_EXECUTE_HANDLER) {
      g_innermost = guard->outer;
      siglongjmp(guard->jump, 1);
    }
  }
  // Nobody takes it: the faulting access runs again under the handling the
  // process had before, which ends it or handles it as it would have.
  sigaction(SIGBUS, &g_previous_action, nullptr);
}

void InstallHandler() {
  std::lock_guard<std::mutex> lock(g_install_lock);
  struct sigaction current;
  sigaction(SIGBUS, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBusError)
    return;
  g_previous_action = current;
  struct sigaction action = {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

bool GuardedCall(void (*body)(void*), void* body_context,
                 ExceptionFilter filter, void* filter_context) {
  InstallHandler();
  Guard guard;
  guard.filter = filter;
  guard.context = filter_context;
  guard.outer = g_innermost;
  // The signal mask is saved so that the jump out of the handler unblocks
  // SIGBUS again.
  if (sigsetjmp(guard.jump, 1) != 0) return false;
  g_innermost = &guard;
  body(body_context);
  g_innermost = guard.outer;
  return true;
}

}  // namespace win32
