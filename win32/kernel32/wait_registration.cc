/*
 * Runs a callback on a dedicated thread each time a handle is signalled or the wait times out,
 * until the registration is cancelled. RegisterWaitForSingleObject builds a shared Registration,
 * files it in a global map under a new id and starts a detached WaitThread holding its own
 * reference. UnregisterWaitEx removes the id from the map and sets the cancel event. Both threads
 * read and write in_callback, finished and notify_when_done under the registration's lock. That
 * lock lets the caller know whether a callback is still running and have the completion event
 * signalled once the thread ends.
 */
#include "win32/kernel32/wait_registration.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

// The state shared by a wait thread and UnregisterWaitEx, kept alive by shared_ptr after the map
// entry is erased. The wait thread closes object and cancel when it ends.
struct Registration {
  HANDLE object = nullptr;  // our own duplicate
  HANDLE cancel = nullptr;  // manual-reset event
  WAITORTIMERCALLBACK callback = nullptr;
  void* context = nullptr;
  ULONG milliseconds = INFINITE;
  bool once = false;
  std::mutex lock;
  bool in_callback = false;
  bool finished = false;
  HANDLE notify_when_done = nullptr;
};

// Allocated once and never freed, so the lock stays usable during static destruction.
std::mutex& RegistrationsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<uintptr_t, std::shared_ptr<Registration>>& Registrations() {
  static auto* map = new std::map<uintptr_t, std::shared_ptr<Registration>>;
  return *map;
}
// Ids advance by 4 from this start, so each registration gets a distinct handle value.
std::atomic<uintptr_t> g_next_id{0x7100};

void WaitThread(std::shared_ptr<Registration> registration) {
  // Cancel comes first: when both are signalled, WaitForMultipleObjects reports the lowest index,
  // so cancellation wins.
  HANDLE handles[2] = {registration->cancel, registration->object};
  for (;;) {
    const DWORD result =
        WaitForMultipleObjects(2, handles, FALSE, registration->milliseconds);
    // Leaves on cancel (WAIT_OBJECT_0) and on any failure or abandoned result.
    if (result != WAIT_OBJECT_0 + 1 && result != WAIT_TIMEOUT) break;
    {
      std::lock_guard<std::mutex> lock(registration->lock);
      // Checked again under the lock because UnregisterWaitEx sets cancel under the same lock.
      // Either no callback starts, or Unregister sees in_callback true.
      if (WaitForSingleObject(registration->cancel, 0) == WAIT_OBJECT_0) break;
      registration->in_callback = true;
    }
    registration->callback(registration->context,
                           result == WAIT_TIMEOUT ? TRUE : FALSE);
    {
      std::lock_guard<std::mutex> lock(registration->lock);
      registration->in_callback = false;
    }
    // With WT_EXECUTEONLYONCE the thread ends after the first callback, signalled or timed out.
    if (registration->once) break;
  }
  HANDLE notify;
  {
    // Marking finished and taking notify_when_done in one locked step makes Unregister either see
    // finished and signal the event itself, or store the event for this thread to signal.
    std::lock_guard<std::mutex> lock(registration->lock);
    registration->finished = true;
    notify = registration->notify_when_done;
    registration->notify_when_done = nullptr;
  }
  if (notify != nullptr) {
    SetEvent(notify);
    CloseHandle(notify);
  }
  // The thread owns its duplicated object handle and the cancel event, and closes them itself.
  CloseHandle(registration->object);
  CloseHandle(registration->cancel);
}

}  // namespace

BOOL RegisterWaitForSingleObject(HANDLE* wait, HANDLE object,
                                 WAITORTIMERCALLBACK callback, void* context,
                                 ULONG milliseconds, ULONG flags) {
  // On these errors *wait is left untouched; past this point it is cleared before anything else
  // can fail.
  if (wait == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wait = nullptr;
  if (DWORD error = fault::Check("RegisterWaitForSingleObject", u"")) {
    SetLastError(error);
    return FALSE;
  }
  auto registration = std::make_shared<Registration>();
  // Its own duplicate lets the caller close |object| while the wait continues; on failure the
  // error from DuplicateHandle stands.
  if (!DuplicateHandle(GetCurrentProcess(), object, GetCurrentProcess(),
                       &registration->object, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return FALSE;
  }
  registration->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  registration->callback = callback;
  registration->context = context;
  registration->milliseconds = milliseconds;
  // Only WT_EXECUTEONLYONCE is read from |flags|.
  registration->once = (flags & WT_EXECUTEONLYONCE) != 0;
  const uintptr_t id = g_next_id.fetch_add(4);
  {
    std::lock_guard<std::mutex> lock(RegistrationsLock());
    // Registered before the thread starts, so the id is valid as soon as it is returned.
    Registrations()[id] = registration;
  }
  std::thread(&WaitThread, registration).detach();
  *wait = reinterpret_cast<HANDLE>(id);
  return TRUE;
}

BOOL UnregisterWaitEx(HANDLE wait, HANDLE completion_event) {
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard<std::mutex> lock(RegistrationsLock());
    auto it = Registrations().find(reinterpret_cast<uintptr_t>(wait));
    if (it == Registrations().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    registration = it->second;
    // Erased at once, so a second unregister of the same id fails with ERROR_INVALID_HANDLE.
    Registrations().erase(it);
  }
  bool running;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(registration->lock);
    SetEvent(registration->cancel);
    running = registration->in_callback;
    finished = registration->finished;
    // A duplicate is stored for the wait thread, which signals and closes it when it ends.
    if (!finished && completion_event != nullptr &&
        completion_event != INVALID_HANDLE_VALUE) {
      DuplicateHandle(GetCurrentProcess(), completion_event,
                      GetCurrentProcess(), &registration->notify_when_done, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    }
  }
  if (finished && completion_event != nullptr &&
      completion_event != INVALID_HANDLE_VALUE) {
    SetEvent(completion_event);
  }
  // INVALID_HANDLE_VALUE blocks, polling every millisecond until the thread has marked itself
  // finished.
  if (completion_event == INVALID_HANDLE_VALUE) {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(registration->lock);
        if (registration->finished) break;
      }
      Sleep(1);
    }
    return TRUE;
  }
  // Without an event, a callback in progress is reported as FALSE with ERROR_IO_PENDING, though
  // the cancel stays in effect.
  if (running && completion_event == nullptr) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win32
