/*
 * Builds pumps by type and keeps the process-wide timing setting from which the leeway and the
 * alignment of delayed wake-ups are derived. It lazily gives threads that run the IO pump a
 * watcher that forwards registrations to the current sequence manager. It also turns a delayed run
 * time into a Windows wait timeout.
 */
#include "base/message_loop/message_pump.h"

#include <atomic>
#include <limits>

#include "base/check.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"
#include "base/task/current_sequence_manager.h"
#include "win32/kernel32/synch.h"

namespace base {

namespace {

// Leeway 16 ms, alignment off.
std::atomic<uint64_t> g_timing_setting{32};

// Forwards both registrations to the current thread's sequence manager and keeps no state of its
// own.
class CurrentThreadIOWatcher : public IOWatcher {
 public:
  bool RegisterIOHandler(win32::HANDLE file, IOHandler* handler) override {
    return CurrentSequenceManager::RegisterIOHandler(file, handler);
  }
  bool RegisterJobObject(win32::HANDLE job, IOHandler* handler) override {
    return CurrentSequenceManager::RegisterJobObject(job, handler);
  }
};

}  // namespace

MessagePump::MessagePump() = default;
MessagePump::~MessagePump() = default;

std::unique_ptr<MessagePump> MessagePump::Create(MessagePumpType type) {
  switch (type) {
  case MessagePumpType::kDefault:
    return std::make_unique<MessagePumpDefault>();
  case MessagePumpType::kUI:
    return std::make_unique<MessagePumpForUI>();
  case MessagePumpType::kIO: {
    auto pump = std::make_unique<MessagePumpForIO>();
    // A pump without a port would never wake: report it instead.
    if (!pump->IsValid()) return nullptr;
    return pump;
  }
  case MessagePumpType::kCustom:
    break;
  }
  // Reached only for kCustom, which breaks out of the switch.
  CHECK(false) << "No pump of this type can be created";
  return nullptr;
}

uint64_t MessagePump::GetTimingSetting() {
  return g_timing_setting.load(std::memory_order_relaxed);
}

void MessagePump::SetTimingSettingForTesting(uint64_t setting) {
  g_timing_setting.store(setting, std::memory_order_relaxed);
}

TimeDelta MessagePump::GetLeeway() {
  const uint64_t ms = GetTimingSetting() >> 1;
  // Above INT64_MAX / 1000 milliseconds, the count times 1000 would not fit in int64_t, so the
  // leeway is clamped to Max.
  if (ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000))
    return TimeDelta::Max();
  return Milliseconds(static_cast<int64_t>(ms));
}

TimeTicks MessagePump::AlignDelayedRunTime(TimeTicks earliest,
                                           TimeTicks run_time,
                                           TimeTicks latest) {
  (void)run_time;
  const TimeDelta leeway = GetLeeway();
  // Alignment needs bit 0 set and a leeway above 16 ms; otherwise the earliest time is used
  // unchanged.
  if ((GetTimingSetting() & 1) == 0 || leeway <= Milliseconds(16)) {
    return earliest;
  }
  // Snap up to the next multiple of the leeway counted from zero.
  const int64_t l = leeway.InMicroseconds();
  const int64_t e = (earliest - TimeTicks()).InMicroseconds();
  // The % keeps the sign of -e, so for positive e the remainder is negative and l is added. For
  // example, setting 41 gives l = 20000 us. With e = 25000 the remainder is -5000, then 15000, so
  // the wake-up moves to 40000 us unless latest comes first.
  int64_t offset = leeway.is_max() ? -e : (-e) % l;
  if (offset != 0 && e > 0) offset += l;
  const TimeTicks aligned = earliest + Microseconds(offset);
  return aligned < latest ? aligned : latest;
}

bool MessagePump::HandleNestedNativeLoop(bool) { return false; }

IOWatcher* MessagePump::GetIOWatcher() {
  // Created on the first call and kept. Threads not running the IO pump get null, even if a
  // watcher was made earlier.
  if (io_watcher_ == nullptr && CurrentSequenceManager::RunsIOPump()) {
    io_watcher_ = std::make_unique<CurrentThreadIOWatcher>();
  }
  return CurrentSequenceManager::RunsIOPump() ? io_watcher_.get() : nullptr;
}

win32::DWORD GetSleepTimeoutMs(TimeTicks delayed_run_time, TimeTicks now) {
  if (delayed_run_time.is_max()) return win32::INFINITE;
  const TimeDelta delay = delayed_run_time - now;
  if (delay <= TimeDelta()) return 0;
  // Rounded up so the timeout is never shorter than the delay: a delay of 1.2 ms waits 2 ms.
  const int64_t ms = delay.InMillisecondsRoundedUp();
  if (ms >= static_cast<int64_t>(win32::INFINITE)) return win32::INFINITE;
  return static_cast<win32::DWORD>(ms);
}

}  // namespace base
