/*
 * Runs a callback once after a registry change. StartWatching arms a manual-reset event through
 * RegNotifyChangeKeyValue for the key and its whole subtree, then has the ObjectWatcher wait once
 * on that event. When the event is signalled, OnObjectSignaled runs the stored callback. The event
 * is created on first use and reused afterwards, and each start resets it first.
 */
#include "base/win/registry_key_watcher.h"

#include <utility>

#include "win32/advapi32/registry_notify.h"
#include "win32/errors.h"
#include "win32/kernel32/synch.h"

namespace base::win {

RegistryKeyWatcher::RegistryKeyWatcher() = default;

RegistryKeyWatcher::~RegistryKeyWatcher() {
  callback_ = OnceClosure();
  object_watcher_.StopWatching();
}

bool RegistryKeyWatcher::StartWatching(win32::HKEY key, OnceClosure callback) {
  if (!event_.IsValid()) {
    event_.Set(
        win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr));
    if (!event_.IsValid()) return false;
  }
  // The event is manual-reset, so a signal left from an earlier change would otherwise fire the
  // new watch at once.
  win32::ResetEvent(event_.Get());
  constexpr win32::DWORD kFilter =
      win32::REG_NOTIFY_CHANGE_NAME | win32::REG_NOTIFY_CHANGE_ATTRIBUTES |
      win32::REG_NOTIFY_CHANGE_LAST_SET | win32::REG_NOTIFY_CHANGE_SECURITY |
      win32::REG_NOTIFY_THREAD_AGNOSTIC;
  // Asynchronous and thread-agnostic: the notification only signals the event, and it is not tied
  // to the lifetime of the calling thread.
  if (win32::RegNotifyChangeKeyValue(key, win32::TRUE, kFilter, event_.Get(),
                                     win32::TRUE) != win32::ERROR_SUCCESS) {
    return false;
  }
  // Any earlier wait is cancelled before the callback is replaced.
  object_watcher_.StopWatching();
  callback_ = std::move(callback);
  return object_watcher_.StartWatchingOnce(event_.Get(), this);
}

void RegistryKeyWatcher::OnObjectSignaled(win32::HANDLE) {
  // The callback is moved out before it runs, so the slot is already empty while it executes.
  OnceClosure callback = std::move(callback_);
  if (callback) std::move(callback).Run();
}

}  // namespace base::win
