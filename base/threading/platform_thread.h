// The thin layer over the platform's threads: create (joinable or not),
// join, sleep, yield, name, and apply a thread type as a scheduling
// priority. Thread types as requested by code, with votes and boosts, are
// in thread_type.h and scoped_thread_type_boost.h.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <cstddef>
#include <string>

#include "base/threading/thread_type.h"
#include "base/time/time.h"
#include "win32/types.h"

namespace base {

using PlatformThreadId = win32::DWORD;

// A joinable thread's handle, owned until Join closes it.
class PlatformThreadHandle {
 public:
  PlatformThreadHandle() = default;
  explicit PlatformThreadHandle(win32::HANDLE handle) : handle_(handle) {}

  bool is_null() const { return !handle_; }
  win32::HANDLE platform_handle() const { return handle_; }

 private:
  win32::HANDLE handle_ = nullptr;
};

class PlatformThread {
 public:
  // What a created thread runs.
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  PlatformThread() = delete;

  static PlatformThreadId CurrentId();
  // The pseudo-handle of the calling thread; valid only on it.
  static win32::HANDLE CurrentHandle();
  static void YieldCurrentThread();
  // Sleeps at least |duration| (in whole milliseconds of the platform); zero
  // or negative returns at once.
  static void Sleep(TimeDelta duration);

  // Start a thread that runs |delegate|->ThreadMain(), with a stack of
  // |stack_size| bytes (0: the default) and |type| applied first. They
  // return whether the thread was created; a failure for lack of memory
  // ends the process. A joinable thread's handle goes to |handle| and must
  // be passed to Join.
  static bool CreateWithType(size_t stack_size, Delegate* delegate,
                             PlatformThreadHandle* handle, ThreadType type);
  static bool Create(size_t stack_size, Delegate* delegate,
                     PlatformThreadHandle* handle) {
    return CreateWithType(stack_size, delegate, handle, ThreadType::kDefault);
  }
  static bool CreateNonJoinable(size_t stack_size, Delegate* delegate);
  static bool CreateNonJoinableWithType(size_t stack_size, Delegate* delegate,
                                        ThreadType type);

  // Waits for the thread to end and closes its handle. A failed wait stops
  // the process.
  static void Join(PlatformThreadHandle handle);
  static void CloseThreadHandle(win32::HANDLE handle);

  // Names the current thread in the name registry and, where the platform
  // supports it, in the thread's description.
  static void SetName(const std::string& name);

  // Apply the priority and power-throttling state that stand for |type|
  // (0 to 5; other values stop the process). These do not change the
  // recorded type of the thread: code asks for types through
  // SetCurrentThreadType and the votes and boosts.
  static void SetCurrentThreadTypeImpl(ThreadType type);
  static bool SetThreadTypeOfHandle(win32::HANDLE thread, ThreadType type);
  static void SetThreadTypeOfHandleNoResult(win32::HANDLE thread,
                                            ThreadType type);
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
