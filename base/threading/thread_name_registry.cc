/*
 * Process-wide singleton that maps thread id to handle and handle to an interned name, all under
 * one lock. RegisterThread gives a thread the empty name, SetName interns a name and records it in
 * a thread_local, GetName resolves an id through its handle, and RemoveName drops the entries.
 */
#include "base/threading/thread_name_registry.h"

#include <atomic>
#include <cstdint>

#include "base/check.h"
#include "base/lazy_instance_helpers.h"
#include "base/trace_event/task_context_tracker.h"

namespace base {

namespace {

std::atomic<uintptr_t> g_registry_state{0};

// The interned name of the current thread.
thread_local const std::string* t_thread_name = nullptr;

}  // namespace

// static
ThreadNameRegistry* ThreadNameRegistry::GetInstance() {
  return GetOrCreateLazyPointer<ThreadNameRegistry>(
      g_registry_state, [] { return new ThreadNameRegistry; }, nullptr,
      nullptr);
}

ThreadNameRegistry::ThreadNameRegistry() : empty_name_(Intern(std::string())) {}

// The map key is its own copy of the name, and the value points at a heap copy that is never
// deleted. A repeated name returns the existing pointer, so two threads named "worker" share one
// string.
const std::string* ThreadNameRegistry::Intern(const std::string& name) {
  auto it = name_to_interned_.find(name);
  if (it != name_to_interned_.end()) return it->second;
  const std::string* copy = new std::string(name);
  name_to_interned_.emplace(*copy, copy);
  return copy;
}

void ThreadNameRegistry::RegisterThread(win32::HANDLE handle,
                                        PlatformThreadId id) {
  AutoLock lock(lock_);
  // A recycled id that is registered again overwrites the old handle.
  thread_id_to_handle_[id] = handle;
  thread_handle_to_name_[handle] = empty_name_;
}

void ThreadNameRegistry::SetName(const std::string& name) {
  const PlatformThreadId id = PlatformThread::CurrentId();
  const std::string* interned;
  {
    AutoLock lock(lock_);
    interned = Intern(name);
    t_thread_name = interned;
    auto id_entry = thread_id_to_handle_.find(id);
    // A thread that was never registered is recorded as the main thread, and the function returns
    // before the task-context name is set.
    if (id_entry == thread_id_to_handle_.end()) {
      main_process_name_ = interned;
      main_process_id_ = id;
      return;
    }
    thread_handle_to_name_[id_entry->second] = interned;
  }
  trace_event::SetTaskContextThreadName(interned->c_str());
}

void ThreadNameRegistry::RemoveName(win32::HANDLE handle, PlatformThreadId id) {
  AutoLock lock(lock_);
  auto name_entry = thread_handle_to_name_.find(handle);
  CHECK(name_entry != thread_handle_to_name_.end());
  thread_handle_to_name_.erase(name_entry);
  auto id_entry = thread_id_to_handle_.find(id);
  CHECK(id_entry != thread_id_to_handle_.end());
  // The id entry is erased only if it still maps to this handle, since a reused id may now belong
  // to a newer thread.
  if (id_entry->second == handle) thread_id_to_handle_.erase(id_entry);
}

const char* ThreadNameRegistry::GetName(PlatformThreadId id) {
  AutoLock lock(lock_);
  // The main-thread name is checked before the maps.
  if (main_process_name_ && id == main_process_id_) {
    return main_process_name_->c_str();
  }
  auto id_entry = thread_id_to_handle_.find(id);
  if (id_entry == thread_id_to_handle_.end()) return empty_name_->c_str();
  auto name_entry = thread_handle_to_name_.find(id_entry->second);
  return name_entry == thread_handle_to_name_.end()
             ? empty_name_->c_str()
             : name_entry->second->c_str();
}

// static
const char* ThreadNameRegistry::GetNameForCurrentThread() {
  // Reads the thread_local without the lock, because only SetName on this same thread writes it.
  return t_thread_name ? t_thread_name->c_str() : "";
}

}  // namespace base
