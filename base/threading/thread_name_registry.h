// The process-wide record of which thread carries which name. Threads
// started through PlatformThread are registered by handle and id while they
// run; a thread that names itself without being registered is taken to be
// the process's main thread. Names are interned and never freed, so the
// pointers handed out stay valid for the life of the process.
#ifndef BASE_THREADING_THREAD_NAME_REGISTRY_H_
#define BASE_THREADING_THREAD_NAME_REGISTRY_H_

#include <map>
#include <string>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

class ThreadNameRegistry {
 public:
  // Created on first use and never destroyed.
  static ThreadNameRegistry* GetInstance();

  ThreadNameRegistry(const ThreadNameRegistry&) = delete;
  ThreadNameRegistry& operator=(const ThreadNameRegistry&) = delete;

  // Gives the thread |id| with |handle| the empty name.
  void RegisterThread(win32::HANDLE handle, PlatformThreadId id);
  // Names the current thread.
  void SetName(const std::string& name);
  // Forgets the thread's name; the id entry only while it still maps to
  // |handle| (a recycled id may have been registered again). Stops the
  // process when either entry is missing.
  void RemoveName(win32::HANDLE handle, PlatformThreadId id);

  // The name of the thread |id| ("" when it has none).
  const char* GetName(PlatformThreadId id);
  // The name the current thread gave itself ("" when none).
  static const char* GetNameForCurrentThread();

 private:
  ThreadNameRegistry();
  ~ThreadNameRegistry() = delete;

  // The lasting copy of |name|. Under the lock.
  const std::string* Intern(const std::string& name);

  Lock lock_;
  std::map<std::string, const std::string*, std::less<>> name_to_interned_;
  std::map<PlatformThreadId, win32::HANDLE> thread_id_to_handle_;
  std::map<win32::HANDLE, const std::string*> thread_handle_to_name_;
  const std::string* const empty_name_;
  const std::string* main_process_name_ = nullptr;
  PlatformThreadId main_process_id_ = 0;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_NAME_REGISTRY_H_
