// Tells a delegate, on the sequence that started the watch, when a kernel
// object is signalled. The wait itself runs on a wait thread of the
// platform; the delegate is reached through a posted task.
#ifndef BASE_WIN_OBJECT_WATCHER_H_
#define BASE_WIN_OBJECT_WATCHER_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "win32/types.h"

namespace base {

class SequencedTaskRunner;

namespace win {

class ObjectWatcher {
 public:
  class Delegate {
   public:
    virtual void OnObjectSignaled(win32::HANDLE object) = 0;

   protected:
    virtual ~Delegate() = default;
  };

  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  // Stops watching first.
  ~ObjectWatcher();

  // On a thread with a default sequenced runner. False when the wait
  // cannot be registered.
  bool StartWatchingOnce(win32::HANDLE object, Delegate* delegate,
                         const Location& from_here = Location::Current());
  bool
  StartWatchingMultipleTimes(win32::HANDLE object, Delegate* delegate,
                             const Location& from_here = Location::Current());
  // Returns once no callback of the wait runs any more; true when a watch
  // was stopped.
  bool StopWatching();
  bool IsWatching() const { return wait_object_ != nullptr; }
  win32::HANDLE GetWatchedObject() const { return object_; }

 private:
  bool StartWatchingInternal(win32::HANDLE object, Delegate* delegate,
                             bool execute_only_once, const Location& from_here);
  static void DoneWaiting(void* param, win32::BOOLEAN timed_out);
  void Signal(Delegate* delegate);
  void Reset();

  win32::HANDLE object_ = nullptr;
  win32::HANDLE wait_object_ = nullptr;
  scoped_refptr<SequencedTaskRunner> task_runner_;
  Location location_;
  bool run_once_ = true;
  RepeatingClosure callback_;
  WeakPtrFactory<ObjectWatcher> weak_factory_{this};
};

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_OBJECT_WATCHER_H_
