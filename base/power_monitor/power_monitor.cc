/*
 * A process-wide singleton that records whether the machine is suspended and tells registered
 * observers of each suspend and resume. suspended_, guarded by suspended_lock_, lets each
 * transition through only once, and observers are notified after that lock is released. While a
 * transition holds the lock, and again when a trace session starts, the current suspend state and
 * battery status are written as trace events.
 */
#include "base/power_monitor/power_monitor.h"

#include "base/check.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/trace_event/trace_event.h"

namespace base {

PowerMonitor* PowerMonitor::GetInstance() {
  static PowerMonitor* instance = new PowerMonitor;
  return instance;
}

PowerMonitor::PowerMonitor()
    : suspend_observers_(
          MakeRefCounted<ThreadSafeObserverList<PowerSuspendObserver>>()) {}

bool PowerMonitor::AddPowerSuspendObserver(PowerSuspendObserver* observer) {
  return suspend_observers_->AddObserver(observer);
}

bool PowerMonitor::RemovePowerSuspendObserver(PowerSuspendObserver* observer) {
  return suspend_observers_->RemoveObserver(observer);
}

void PowerMonitor::NotifySuspend() {
  {
    AutoLock lock(suspended_lock_);
    // A second suspend without a resume in between is ignored, so observers see each transition
    // once.
    if (suspended_) return;
    suspended_ = true;
    if (TRACE_EVENT_CATEGORY_ENABLED("base.power")) EmitSuspendedTrace();
  }
  // Runs after the scope ends, so suspended_lock_ is not held while observers are notified.
  suspend_observers_->Notify(FROM_HERE, &PowerSuspendObserver::OnSuspend);
}

void PowerMonitor::NotifyResume() {
  {
    AutoLock lock(suspended_lock_);
    if (!suspended_) return;
    suspended_ = false;
  }
  suspend_observers_->Notify(FROM_HERE, &PowerSuspendObserver::OnResume);
}

bool PowerMonitor::IsSuspended() {
  AutoLock lock(suspended_lock_);
  return suspended_;
}

void PowerMonitor::OnTraceSessionStart() {
  if (!initialized_) return;
  {
    AutoLock lock(suspended_lock_);
    if (suspended_ && TRACE_EVENT_CATEGORY_ENABLED("base.power")) {
      EmitSuspendedTrace();
    }
  }
  // battery_status_ is read under battery_lock_.
  AutoLock lock(battery_lock_);
  if (TRACE_EVENT_CATEGORY_ENABLED("base.power")) EmitBatteryPowerTrace();
}

void PowerMonitor::EmitSuspendedTrace() {
  TRACE_EVENT_BEGIN("base.power", "PowerMonitor::Suspended");
}

void PowerMonitor::EmitBatteryPowerTrace() {
  switch (battery_status_) {
  case BatteryPowerStatus::kUnknown:
    TRACE_EVENT_BEGIN("base.power", "Unknown");
    return;
  case BatteryPowerStatus::kBatteryPower:
    TRACE_EVENT_BEGIN("base.power", "BatteryPower");
    return;
  case BatteryPowerStatus::kExternalPower:
    TRACE_EVENT_BEGIN("base.power", "ExternalPower");
    return;
  }
  // Reached only when battery_status_ holds a value outside the three listed ones.
  CHECK(false) << "Unknown battery power status";
}

}  // namespace base
