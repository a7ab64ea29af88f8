#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/location.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_name_registry.h"
#include "base/threading/thread_restrictions.h"
#include "base/win/scoped_handle.h"
#include "corvane/thread_stack_registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"

namespace base {

namespace {

using win32::DWORD;

// What the creating thread hands to the new one; the new thread frees it.
struct ThreadParams {
  PlatformThread::Delegate* delegate;
  bool joinable;
  ThreadType thread_type;
};

DWORD ThreadFunc(void* argument) {
  auto* params = static_cast<ThreadParams*>(argument);
  PlatformThread::Delegate* const delegate = params->delegate;

  // A non-joinable thread may outlive the at-exit manager, so it must not
  // touch lazily created singletons.
  if (!params->joinable) DisallowSingletonsOnCurrentThread();

  if (params->thread_type != ThreadType::kDefault) {
    SetCurrentThreadType(params->thread_type);
  }

  // A real handle of this thread, so the name registry can tell it from a
  // later thread that reuses the id.
  win32::HANDLE thread_handle = nullptr;
  const bool registered = win32::DuplicateHandle(
      win32::GetCurrentProcess(), win32::GetCurrentThread(),
      win32::GetCurrentProcess(), &thread_handle, 0, win32::FALSE,
      win32::DUPLICATE_SAME_ACCESS);
  corvane::ThreadStackRegistry::AddCurrentThread();
  const PlatformThreadId id = PlatformThread::CurrentId();
  if (registered) {
    ThreadNameRegistry::GetInstance()->RegisterThread(thread_handle, id);
  }

  delete params;
  delegate->ThreadMain();

  if (registered)
    ThreadNameRegistry::GetInstance()->RemoveName(thread_handle, id);
  corvane::ThreadStackRegistry::RemoveCurrentThread();
  // Leave at normal priority whatever the thread lowered itself to.
  if (win32::GetThreadPriority(win32::GetCurrentThread()) <
      win32::THREAD_PRIORITY_NORMAL) {
    SetCurrentThreadType(ThreadType::kDefault);
  }
  if (registered) win::ScopedHandle closer(thread_handle);
  return 0;
}

bool IsOutOfMemoryError(DWORD error) {
  return error == win32::ERROR_NOT_ENOUGH_MEMORY ||
         error == win32::ERROR_OUTOFMEMORY ||
         error == win32::ERROR_COMMITMENT_MINIMUM ||
         error == win32::ERROR_COMMITMENT_LIMIT;
}

bool CreateThreadWithParams(size_t stack_size,
                            PlatformThread::Delegate* delegate,
                            PlatformThreadHandle* out_handle,
                            ThreadType thread_type) {
  auto* params = new ThreadParams{delegate, out_handle != nullptr, thread_type};
  const DWORD flags = stack_size ? win32::STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  win32::HANDLE handle = win32::CreateThread(nullptr, stack_size, &ThreadFunc,
                                             params, flags, nullptr);
  if (handle) {
    if (out_handle) {
      *out_handle = PlatformThreadHandle(handle);
    } else {
      win32::CloseHandle(handle);
    }
    return true;
  }

  const DWORD error = win32::GetLastError();
  if (IsOutOfMemoryError(error)) {
    TerminateBecauseOutOfMemory(stack_size);
  }
  static debug::CrashKey* const last_error_key = debug::AllocateCrashKey(
      "create_thread_last_error", debug::CrashKeySize::Size32);
  debug::SetCrashKeyValue(last_error_key, std::to_string(error));
  delete params;
  return false;
}

// The platform priority of each thread type; background also begins the
// platform's background mode (see SetThreadType).
constexpr int kPriorityOfType[] = {
    win32::THREAD_PRIORITY_LOWEST,         // kBackground (see SetThreadType)
    win32::THREAD_PRIORITY_BELOW_NORMAL,   // kUtility
    win32::THREAD_PRIORITY_NORMAL,         // kDefault
    win32::THREAD_PRIORITY_ABOVE_NORMAL,   // kRaised
    win32::THREAD_PRIORITY_HIGHEST,        // kHigh
    win32::THREAD_PRIORITY_TIME_CRITICAL,  // kTimeCritical
};

void SetThreadType(win32::HANDLE thread, ThreadType type) {
  const int32_t value = static_cast<int32_t>(type);
  CHECK(value >= 0 && value <= static_cast<int32_t>(ThreadType::kMaxValue))
      << "thread type out of range";
  if (type == ThreadType::kBackground) {
    // Background mode lowers the thread's I/O and memory priority; memory is
    // kept at normal priority so the thread's pages are not trimmed first.
    win32::SetThreadPriority(thread, win32::THREAD_MODE_BACKGROUND_BEGIN);
    win32::MEMORY_PRIORITY_INFORMATION memory{win32::MEMORY_PRIORITY_NORMAL};
    win32::SetThreadInformation(thread, win32::ThreadMemoryPriority, &memory,
                                sizeof(memory));
    if (win32::GetThreadPriority(thread) >=
        win32::THREAD_PRIORITY_BELOW_NORMAL) {
      win32::SetThreadPriority(thread, win32::THREAD_PRIORITY_LOWEST);
    }
  } else {
    // Fails harmlessly when the thread is not in background mode.
    win32::SetThreadPriority(thread, win32::THREAD_MODE_BACKGROUND_END);
    win32::SetThreadPriority(thread, kPriorityOfType[value]);
  }
  const win32::ULONG throttle =
      type <= ThreadType::kUtility
          ? win32::THREAD_POWER_THROTTLING_EXECUTION_SPEED
          : 0;
  win32::THREAD_POWER_THROTTLING_STATE state{
      win32::THREAD_POWER_THROTTLING_CURRENT_VERSION, throttle, throttle};
  win32::SetThreadInformation(thread, win32::ThreadPowerThrottling, &state,
                              sizeof(state));
}

using SetThreadDescriptionFunction = win32::HRESULT (*)(win32::HANDLE,
                                                        win32::LPCWSTR);

SetThreadDescriptionFunction LookUpSetThreadDescription() {
  win32::HMODULE kernel32 = win32::GetModuleHandleW(u"Kernel32.dll");
  if (!kernel32) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFunction>(
      win32::GetProcAddress(kernel32, "SetThreadDescription"));
}

}  // namespace

// static
PlatformThreadId PlatformThread::CurrentId() {
  return win32::GetCurrentThreadId();
}

// static
win32::HANDLE PlatformThread::CurrentHandle() {
  return win32::GetCurrentThread();
}

// static
void PlatformThread::YieldCurrentThread() { win32::Sleep(0); }

// static
void PlatformThread::Sleep(TimeDelta duration) {
  if (!duration.is_positive()) return;
  TimeTicks now = TimeTicks::Now();
  const TimeTicks deadline = now + duration;
  for (; now < deadline; now = TimeTicks::Now()) {
    const TimeDelta remaining = deadline - now;
    DWORD milliseconds = win32::INFINITE;
    if (!deadline.is_max()) {
      const int64_t rounded_up = remaining.InMillisecondsRoundedUp();
      // A finite wait never asks for INFINITE; longer ones take more passes.
      milliseconds = rounded_up >= win32::INFINITE
                         ? win32::INFINITE - 1
                         : static_cast<DWORD>(rounded_up);
    }
    win32::Sleep(milliseconds);
  }
}

// static
bool PlatformThread::CreateWithType(size_t stack_size, Delegate* delegate,
                                    PlatformThreadHandle* handle,
                                    ThreadType type) {
  CHECK(handle);
  return CreateThreadWithParams(stack_size, delegate, handle, type);
}

// static
bool PlatformThread::CreateNonJoinable(size_t stack_size, Delegate* delegate) {
  return CreateNonJoinableWithType(stack_size, delegate, ThreadType::kDefault);
}

// static
bool PlatformThread::CreateNonJoinableWithType(size_t stack_size,
                                               Delegate* delegate,
                                               ThreadType type) {
  return CreateThreadWithParams(stack_size, delegate, nullptr, type);
}

// static
void PlatformThread::Join(PlatformThreadHandle handle) {
  CHECK(!handle.is_null());
  // Kept on the stack for crash reports of a failed wait.
  volatile DWORD thread_id = win32::GetThreadId(handle.platform_handle());
  volatile DWORD last_error = thread_id ? 0 : win32::GetLastError();
  (void)thread_id;
  (void)last_error;

  // The blocking scope closes after the handle.
  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE,
                                                    BlockingType::kMayBlock);
  const DWORD result =
      win32::WaitForSingleObject(handle.platform_handle(), win32::INFINITE);
  CHECK(result == win32::WAIT_OBJECT_0) << "joining a thread failed";
  CloseThreadHandle(handle.platform_handle());
}

// static
void PlatformThread::CloseThreadHandle(win32::HANDLE handle) {
  win32::CloseHandle(handle);
}

// static
void PlatformThread::SetName(const std::string& name) {
  ThreadNameRegistry::GetInstance()->SetName(name);

  // The description shows in debuggers and crash reports; the platform may
  // lack the call.
  static const SetThreadDescriptionFunction set_thread_description =
      LookUpSetThreadDescription();
  if (set_thread_description) {
    set_thread_description(win32::GetCurrentThread(),
                           UTF8ToUTF16(name).c_str());
  }
}

// static
void PlatformThread::SetCurrentThreadTypeImpl(ThreadType type) {
  SetThreadType(win32::GetCurrentThread(), type);
}

// static
bool PlatformThread::SetThreadTypeOfHandle(win32::HANDLE thread,
                                           ThreadType type) {
  SetThreadType(thread, type);
  return true;
}

// static
void PlatformThread::SetThreadTypeOfHandleNoResult(win32::HANDLE thread,
                                                   ThreadType type) {
  SetThreadType(thread, type);
}

}  // namespace base
