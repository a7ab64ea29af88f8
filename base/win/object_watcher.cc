/*
 * Starting a watch registers a platform wait whose callback, DoneWaiting, runs on a wait thread
 * and posts callback_ to the default sequenced runner of the starting thread. callback_ reaches
 * Signal through a weak pointer, so tasks still queued after Reset do nothing. StopWatching
 * unregisters the wait and blocks until a running callback ends; Reset then clears every field so
 * a new watch can start.
 */
#include "base/win/object_watcher.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/wait_registration.h"

namespace base::win {

ObjectWatcher::ObjectWatcher() = default;

ObjectWatcher::~ObjectWatcher() { StopWatching(); }

bool ObjectWatcher::StartWatchingOnce(win32::HANDLE object, Delegate* delegate,
                                      const Location& from_here) {
  return StartWatchingInternal(object, delegate, true, from_here);
}

bool ObjectWatcher::StartWatchingMultipleTimes(win32::HANDLE object,
                                               Delegate* delegate,
                                               const Location& from_here) {
  return StartWatchingInternal(object, delegate, false, from_here);
}

bool ObjectWatcher::StartWatchingInternal(win32::HANDLE object,
                                          Delegate* delegate,
                                          bool execute_only_once,
                                          const Location& from_here) {
  CHECK(delegate != nullptr);
  CHECK(wait_object_ == nullptr) << "Already watching an object";
  // Taken here because DoneWaiting, on another thread, posts to it.
  task_runner_ = SequencedTaskRunner::GetThreadDefault();
  run_once_ = execute_only_once;
  location_ = from_here;
  callback_ = BindRepeating(&ObjectWatcher::Signal, weak_factory_.MakeWeakPtr(),
                            delegate);
  object_ = object;
  // WT_EXECUTEONLYONCE makes the platform fire the callback at most once; otherwise it fires on
  // every signal.
  if (!win32::RegisterWaitForSingleObject(
          &wait_object_, object, &ObjectWatcher::DoneWaiting, this,
          win32::INFINITE,
          execute_only_once ? win32::WT_EXECUTEONLYONCE
                            : win32::WT_EXECUTEDEFAULT)) {
    // Clears what was set above, so IsWatching stays false.
    Reset();
    return false;
  }
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (wait_object_ == nullptr) return false;
  WaitableEvent callback_done;
  // With an event given, ERROR_IO_PENDING means a callback was still running; the event is
  // signalled once it ends.
  const win32::BOOL ok =
      win32::UnregisterWaitEx(wait_object_, callback_done.handle());
  if (ok || win32::GetLastError() == win32::ERROR_IO_PENDING) {
    // A callback that is running still uses this object.
    callback_done.Wait(FROM_HERE);
  }
  Reset();
  return true;
}

// On the wait thread; the object outlives it (StopWatching waits).
void ObjectWatcher::DoneWaiting(void* param, win32::BOOLEAN) {
  auto* that = static_cast<ObjectWatcher*>(param);
  that->task_runner_->PostTask(that->location_, that->callback_);
}

void ObjectWatcher::Signal(Delegate* delegate) {
  // Copied first: StopWatching in the run-once case nulls object_.
  win32::HANDLE object = object_;
  if (run_once_) {
    // The wait is over: release it before telling the delegate, who may
    // start a new one.
    StopWatching();
  }
  delegate->OnObjectSignaled(object);
}

void ObjectWatcher::Reset() {
  // Signal tasks already posted but not yet run become no-ops.
  weak_factory_.InvalidateAll();
  object_ = nullptr;
  wait_object_ = nullptr;
  task_runner_ = nullptr;
  callback_ = RepeatingClosure();
}

}  // namespace base::win
