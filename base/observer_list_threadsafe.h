// A list of observers that live on different sequences. Any thread may add,
// remove or notify; each observer is told on the sequence from which it
// registered, through a posted task, and only while it is still registered.
#ifndef BASE_OBSERVER_LIST_THREADSAFE_H_
#define BASE_OBSERVER_LIST_THREADSAFE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

namespace internal {
// The notification being delivered on this thread, for the catch-up of
// observers added meanwhile.
struct CurrentNotification {
  const void* list = nullptr;
  const void* notification = nullptr;
};
CurrentNotification& CurrentNotificationSlot();
}  // namespace internal

template <typename ObserverType>
class ThreadSafeObserverList
    : public RefCountedThreadSafe<ThreadSafeObserverList<ObserverType>> {
 public:
  ThreadSafeObserverList() = default;
  ThreadSafeObserverList(const ThreadSafeObserverList&) = delete;
  ThreadSafeObserverList& operator=(const ThreadSafeObserverList&) = delete;

  // From a thread with a default sequenced runner (else the process
  // stops). Returns whether the list had observers already. An observer
  // added while this thread delivers a notification of this list gets that
  // notification too.
  bool AddObserver(ObserverType* observer) {
    AutoLock lock(lock_);
    const bool had_observers = !observers_.empty();
    Registration& registration = observers_[observer];
    registration.runner = SequencedTaskRunner::GetThreadDefault();
    registration.number = ++registrations_;
    const internal::CurrentNotification& current =
        internal::CurrentNotificationSlot();
    if (current.list == this) {
      const auto* notification =
          static_cast<const Notification*>(current.notification);
      registration.runner->PostTask(
          notification->from_here,
          BindOnce(&ThreadSafeObserverList::Deliver,
                   scoped_refptr<ThreadSafeObserverList>(this), observer,
                   registration.number,
                   std::make_shared<Notification>(*notification)));
    }
    return had_observers;
  }

  // Returns whether observers remain.
  bool RemoveObserver(ObserverType* observer) {
    AutoLock lock(lock_);
    observers_.erase(observer);
    return !observers_.empty();
  }

  // Calls |method| with |args| on every observer, each on its sequence.
  template <typename Method, typename... Args>
  void Notify(const Location& from_here, Method method, Args&&... args) {
    auto notification = std::make_shared<Notification>();
    notification->from_here = from_here;
    notification->call = [method, args...](ObserverType* observer) {
      (observer->*method)(args...);
    };
    AutoLock lock(lock_);
    for (auto& [observer, registration] : observers_) {
      registration.runner->PostTask(
          from_here, BindOnce(&ThreadSafeObserverList::Deliver,
                              scoped_refptr<ThreadSafeObserverList>(this),
                              observer, registration.number, notification));
    }
  }

 private:
  friend struct DefaultRefCountedThreadSafeTraits<ThreadSafeObserverList>;
  ~ThreadSafeObserverList() = default;

  struct Registration {
    scoped_refptr<SequencedTaskRunner> runner;
    uint64_t number = 0;
  };
  struct Notification {
    Location from_here;
    std::function<void(ObserverType*)> call;
  };

  // Runs on the observer's sequence, only for the registration that it was
  // posted for.
  void Deliver(ObserverType* observer, uint64_t number,
               std::shared_ptr<Notification> notification) {
    {
      AutoLock lock(lock_);
      auto it = observers_.find(observer);
      if (it == observers_.end() || it->second.number != number) return;
    }
    internal::CurrentNotification& slot = internal::CurrentNotificationSlot();
    const internal::CurrentNotification previous = slot;
    slot = {this, notification.get()};
    notification->call(observer);
    slot = previous;
  }

  Lock lock_;
  uint64_t registrations_ = 0;
  std::unordered_map<ObserverType*, Registration> observers_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_THREADSAFE_H_
