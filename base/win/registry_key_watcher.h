// Runs a callback once, on the sequence that started the watch, when a
// registry key or anything below it changes, in this or any other process.
#ifndef BASE_WIN_REGISTRY_KEY_WATCHER_H_
#define BASE_WIN_REGISTRY_KEY_WATCHER_H_

#include "base/functional/callback.h"
#include "base/win/object_watcher.h"
#include "base/win/scoped_handle.h"
#include "win32/types.h"

namespace base::win {

class RegistryKeyWatcher : public ObjectWatcher::Delegate {
 public:
  RegistryKeyWatcher();
  RegistryKeyWatcher(const RegistryKeyWatcher&) = delete;
  RegistryKeyWatcher& operator=(const RegistryKeyWatcher&) = delete;
  // Drops a callback not yet run, stops the object watcher, closes the
  // event.
  ~RegistryKeyWatcher() override;

  // |key| must stay open while the watch runs. False when the notification
  // or the wait cannot be set up.
  bool StartWatching(win32::HKEY key, OnceClosure callback);

 private:
  void OnObjectSignaled(win32::HANDLE object) override;

  ScopedHandle event_;
  ObjectWatcher object_watcher_;
  OnceClosure callback_;
};

}  // namespace base::win

#endif  // BASE_WIN_REGISTRY_KEY_WATCHER_H_
