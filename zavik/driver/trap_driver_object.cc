/*
 * Serializes the delivery of trap events to one handler. Events from RaiseEvent and Close pass
 * through DispatchOrQueueEvent under one mutex. The first thread in becomes the dispatcher: it
 * delivers with the mutex released, then drains the events its own handler calls raised. Other
 * threads wait on a condition variable until the dispatcher finishes.
 */
#include "zavik/driver/trap_driver_object.h"

#include "base/check.h"
#include "win32/kernel32/handles.h"

namespace zavik::driver {

TrapDriverObject::~TrapDriverObject() = default;

void TrapDriverObject::AddTrigger(uint64_t key, Ref<TrapTrigger> trigger) {
  std::lock_guard<std::mutex> guard(lock_);
  triggers_.emplace_back(key, std::move(trigger));
}

void TrapDriverObject::Deliver(std::unique_lock<std::mutex>& lock,
                               const TrapEvent& event) {
  // The lock is released so the handler can raise events, which take the lock, without deadlock;
  // those same-thread calls are what land in pending_.
  lock.unlock();
  handler_(&event);
  lock.lock();
}

void TrapDriverObject::DispatchOrQueueEvent(std::unique_lock<std::mutex>& lock,
                                            TrapTrigger* trigger,
                                            const TrapEvent& event) {
  const uint32_t self = win32::GetCurrentThreadId();
  if (dispatching_ && dispatching_thread_ == self) {
    // The added reference keeps the trigger alive until the queue is drained and cleared.
    pending_.emplace_back(WrapRefCounted(trigger), event);
    return;
  }
  while (dispatching_) {
    // waiters_ lets the finishing dispatcher skip the notify when nobody waits.
    ++waiters_;
    dispatch_done_.wait(lock);
    --waiters_;
  }
  dispatching_ = true;
  dispatching_thread_ = self;
  // A removed trigger still gets its cancellation; any other event for it is dropped, here and in
  // the queue below.
  if (!trigger->removed() || event.result == TrapEvent::kResultCancelled) {
    Deliver(lock, event);
  }
  // A handler may queue more; re-read the count after every delivery.
  for (size_t i = 0; i < pending_.size(); ++i) {
    // Copied because pending_ may grow and move its storage while Deliver has the lock released.
    const TrapEvent queued = pending_[i].second;
    if (pending_[i].first->removed() &&
        queued.result != TrapEvent::kResultCancelled) {
      continue;
    }
    Deliver(lock, queued);
  }
  // Clearing releases the references taken when events were queued.
  pending_.clear();
  dispatching_ = false;
  dispatching_thread_ = 0;
  if (waiters_ != 0) dispatch_done_.notify_one();
}

void TrapDriverObject::RaiseEvent(TrapTrigger* trigger,
                                  const TrapEvent& event) {
  std::unique_lock<std::mutex> lock(lock_);
  DispatchOrQueueEvent(lock, trigger, event);
}

void TrapDriverObject::Close() {
  std::unique_lock<std::mutex> lock(lock_);
  std::vector<std::pair<uint64_t, Ref<TrapTrigger>>> triggers =
      std::move(triggers_);
  // Cleared because a moved-from vector's contents are unspecified; the empty list makes a second
  // Close deliver nothing.
  triggers_.clear();
  for (auto& [key, trigger] : triggers) {
    trigger->set_armed(false);
    // A trigger already removed gets no second cancellation.
    if (trigger->removed()) continue;
    trigger->set_removed();
    TrapEvent event;
    event.flags = TrapEvent::kFlagWithinApiCall;
    event.trigger_context = trigger->context();
    event.result = TrapEvent::kResultCancelled;
    DispatchOrQueueEvent(lock, trigger.get(), event);
  }
  // The triggers are released with the lock still held; releasing one runs
  // no handler.
  triggers.clear();
}

}  // namespace zavik::driver
