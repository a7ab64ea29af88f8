// The process-wide record of the machine's power state and the observers
// that want to hear of suspend and resume on their own sequence. Nothing in
// the program feeds it power events; a power source would call the Notify
// operations.
#ifndef BASE_POWER_MONITOR_POWER_MONITOR_H_
#define BASE_POWER_MONITOR_POWER_MONITOR_H_

#include <cstdint>

#include "base/memory/scoped_refptr.h"
#include "base/observer_list_threadsafe.h"
#include "base/synchronization/lock.h"

namespace base {

class PowerSuspendObserver {
 public:
  virtual void OnSuspend() {}
  virtual void OnResume() {}

 protected:
  virtual ~PowerSuspendObserver() = default;
};

class PowerMonitor {
 public:
  enum class BatteryPowerStatus : int32_t {
    kUnknown = 0,
    kBatteryPower = 1,
    kExternalPower = 2,
  };

  static PowerMonitor* GetInstance();

  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Whether the list had observers / still has observers.
  bool AddPowerSuspendObserver(PowerSuspendObserver* observer);
  bool RemovePowerSuspendObserver(PowerSuspendObserver* observer);

  // For a power source: records the change and tells the observers.
  void NotifySuspend();
  void NotifyResume();
  bool IsSuspended();

  // When a tracing session starts: the current state on its tracks, once a
  // power source made the monitor initialised.
  void OnTraceSessionStart();
  void set_initialized(bool initialized) { initialized_ = initialized; }

 private:
  PowerMonitor();

  void EmitSuspendedTrace();
  void EmitBatteryPowerTrace();

  Lock suspended_lock_;
  bool suspended_ = false;
  Lock battery_lock_;
  BatteryPowerStatus battery_status_ = BatteryPowerStatus::kUnknown;
  bool initialized_ = false;
  scoped_refptr<ThreadSafeObserverList<PowerSuspendObserver>>
      suspend_observers_;
};

}  // namespace base

#endif  // BASE_POWER_MONITOR_POWER_MONITOR_H_
