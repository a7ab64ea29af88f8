// The pump of threads that need neither window messages nor IO
// completions: it sleeps on an event that ScheduleWork signals.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

#include <optional>

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();
  ~MessagePumpDefault() override;

  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

  // Forces the busy-wait decision; unset: decided from the wait history.
  void SetBusyWaitOverrideForTesting(std::optional<bool> value) {
    busy_wait_override_ = value;
  }

 private:
  // Polls the event until it is signalled or the busy-wait limit passes;
  // true when work arrived.
  bool BusyWaitOnEvent(TimeTicks start, TimeDelta timeout);
  // Waits for the event until |delayed_run_time|; true when it was signalled.
  bool WaitUntil(const NextWorkInfo& info);

  bool keep_running_ = true;
  WaitableEvent event_;
  TimeDelta last_wait_duration_;
  TimeDelta average_wait_duration_;
  std::optional<bool> busy_wait_override_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
