// The driver's trap: triggers that each watch one handle, and one handler
// that receives their events. Events reach the handler one at a time: never
// nested on one thread (an event raised during a handler call on the same
// thread waits until the call returns) and never on two threads at once (a
// thread that finds another delivering waits for it).
#ifndef ZAVIK_DRIVER_TRAP_DRIVER_OBJECT_H_
#define ZAVIK_DRIVER_TRAP_DRIVER_OBJECT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zavik/driver/driver_object_base.h"

namespace zavik::driver {

struct TrapEvent {
  static constexpr uint32_t kFlagWithinApiCall = 1;
  static constexpr uint32_t kResultCancelled = 1;

  uint32_t size = sizeof(TrapEvent);
  uint32_t flags = 0;
  uint64_t trigger_context = 0;
  uint32_t result = 0;
  uint32_t reserved = 0;
  uint64_t signals_state = 0;
};
static_assert(sizeof(TrapEvent) == 32);

class TrapTrigger : public RefCounted {
 public:
  explicit TrapTrigger(uint64_t context) : context_(context) {}
  uint64_t context() const { return context_; }
  bool removed() const { return removed_; }
  void set_removed() { removed_ = true; }
  bool armed() const { return armed_; }
  void set_armed(bool armed) { armed_ = armed; }

 private:
  const uint64_t context_;
  bool armed_ = false;
  bool removed_ = false;
};

class TrapDriverObject : public DriverObject {
 public:
  using EventHandler = void (*)(const TrapEvent* event);

  explicit TrapDriverObject(EventHandler handler) : handler_(handler) {}

  // Adds a trigger; triggers are created by whoever arms the trap.
  void AddTrigger(uint64_t key, Ref<TrapTrigger> trigger);

  // Delivers |event| for |trigger| now, or queues it behind the delivery
  // under way on this thread. Called with |lock| held (|lock| must be
  // lock()); returns with it held.
  void DispatchOrQueueEvent(std::unique_lock<std::mutex>& lock,
                            TrapTrigger* trigger, const TrapEvent& event);

  // Raises |event| for |trigger| from outside: takes the lock and delivers.
  void RaiseEvent(TrapTrigger* trigger, const TrapEvent& event);

  std::mutex& lock() { return lock_; }

  // Cancels every trigger, each with a final cancellation event.
  void Close() override;

 private:
  ~TrapDriverObject() override;

  void Deliver(std::unique_lock<std::mutex>& lock, const TrapEvent& event);

  const EventHandler handler_;
  std::mutex lock_;
  std::condition_variable dispatch_done_;
  bool dispatching_ = false;
  uint32_t dispatching_thread_ = 0;
  uint32_t waiters_ = 0;
  std::vector<std::pair<uint64_t, Ref<TrapTrigger>>> triggers_;
  absl::InlinedVector<std::pair<Ref<TrapTrigger>, TrapEvent>, 4> pending_;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_TRAP_DRIVER_OBJECT_H_
