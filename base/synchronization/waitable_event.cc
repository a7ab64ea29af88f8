#include "base/synchronization/waitable_event.h"

#include <optional>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/immediate_crash.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"

namespace base {

namespace {

// The line that crash reports and traces name for the blocking scope of a
// multiple wait.
constexpr int kWaitManyLine = 92;

constexpr size_t kFlowCategory =
    TRACE_EVENT_CATEGORY_INDEX("wakeup.flow,toplevel.flow");

void EmitFlowEnd(const WaitableEvent* event, const char* name) {
  trace_event::internal::Emit(kFlowCategory, perfetto::EventType::kInstant,
                              name, [event](perfetto::EventArgs& args) {
                                args.AddTerminatingFlow(
                                    perfetto::Flow::FromPointer(event));
                              });
}

// A wait that failed leaves the program unable to know whether the event
// was signalled; going on could lose a wake-up for good. The error goes
// into a crash key for the report.
[[noreturn]] void StopAfterFailedWait() {
  const win32::DWORD error = win32::GetLastError();
  static debug::CrashKey* const key = debug::AllocateCrashKey(
      "WaitableEvent-last_error", debug::CrashKeySize::Size32);
  debug::SetCrashKeyValue(key, std::to_string(error));
  ImmediateCrash();
}

}  // namespace

namespace internal {

win32::DWORD WaitMillisecondsFor(TimeDelta remaining) {
  if (remaining.is_max()) return win32::INFINITE;
  const int64_t milliseconds = remaining.InMillisecondsRoundedUp();
  if (milliseconds <= 0) return 0;
  if (milliseconds >= int64_t{1} << 32) return win32::INFINITE;
  return static_cast<win32::DWORD>(milliseconds);
}

}  // namespace internal

WaitableEvent::WaitableEvent(ResetPolicy reset_policy,
                             InitialState initial_state) {
  // Set keeps the creation's last error for the caller.
  handle_.Set(win32::CreateEventW(nullptr, reset_policy == ResetPolicy::kManual,
                                  initial_state == InitialState::kSignaled,
                                  nullptr));
  CHECK(handle_.IsValid());
}

WaitableEvent::WaitableEvent(win::ScopedHandle event_handle)
    : handle_(std::move(event_handle)) {
  CHECK(handle_.IsValid());
}

WaitableEvent::~WaitableEvent() {
  // The zero-timeout test consumes an automatic event's signal, which no
  // longer matters to an event that goes away.
  if (ShouldTrace() && IsSignaled())
    EmitFlowEnd(this, "~WaitableEvent while Signaled");
}

bool WaitableEvent::ShouldTrace() const {
  return !only_used_while_idle_ &&
         trace_event::BuiltinTraceCategories::IsEnabled(kFlowCategory);
}

void WaitableEvent::Signal() {
  trace_event::internal::ScopedTraceSlice slice(kFlowCategory);
  if (!only_used_while_idle_) {
    slice.Begin("WaitableEvent::Signal", [this](perfetto::EventArgs& args) {
      args.AddFlow(perfetto::Flow::FromPointer(this));
    });
  }
  win32::SetEvent(handle_.Get());
}

void WaitableEvent::Reset() { win32::ResetEvent(handle_.Get()); }

bool WaitableEvent::IsSignaled() {
  return win32::WaitForSingleObject(handle_.Get(), 0) == win32::WAIT_OBJECT_0;
}

void WaitableEvent::Wait(const Location& location) {
  TimedWait(TimeDelta::Max(), location);
}

bool WaitableEvent::TimedWait(TimeDelta timeout, const Location& location) {
  if (timeout <= TimeDelta()) return IsSignaled();

  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking_call;
  if (!only_used_while_idle_) {
    // An event that is already signalled needs no blocking scope.
    if (IsSignaled()) return true;
    blocking_call.emplace(location, BlockingType::kWillBlock);
  }
  const bool signaled = TimedWaitImpl(timeout);
  if (signaled && ShouldTrace())
    EmitFlowEnd(this, "WaitableEvent::Wait Complete");
  return signaled;
}

bool WaitableEvent::TimedWaitImpl(TimeDelta timeout) {
  const bool infinite = timeout.is_max();
  TimeTicks deadline = TimeTicks::Max();
  TimeDelta remaining = timeout;
  if (!infinite) {
    if (timeout <= TimeDelta()) return false;
    deadline = TimeTicks::Now() + timeout;
  }
  for (;;) {
    const win32::DWORD result = win32::WaitForSingleObject(
        handle_.Get(), internal::WaitMillisecondsFor(remaining));
    if (result == win32::WAIT_OBJECT_0) return true;
    if (result == win32::WAIT_FAILED) StopAfterFailedWait();
    if (infinite) continue;
    // The wait may end before the deadline; resume it with what is left.
    const TimeTicks now = TimeTicks::Now();
    if (now >= deadline) return false;
    remaining = deadline - now;
  }
}

// static
size_t WaitableEvent::WaitMany(WaitableEvent** events, size_t count) {
  CHECK(count > 0);
  for (size_t i = 0; i < count; ++i) {
    if (events[i]->IsSignaled()) return i;
  }
  ScopedBlockingCallWithBaseSyncPrimitives blocking_call(
      Location::Current("WaitMany", __FILE__, kWaitManyLine),
      BlockingType::kWillBlock);
  const size_t index = WaitForMultiple(events, count);
  if (events[index]->ShouldTrace())
    EmitFlowEnd(events[index], "WaitableEvent::WaitMany Complete");
  return index;
}

// static
size_t WaitableEvent::WaitForMultiple(WaitableEvent** events, size_t count) {
  CHECK(count > 0 && count <= win32::MAXIMUM_WAIT_OBJECTS);
  // Zeroed so that GCC at -O3 does not take the unused tail for an
  // uninitialised read.
  win32::HANDLE handles[win32::MAXIMUM_WAIT_OBJECTS] = {};
  for (size_t i = 0; i < count; ++i) handles[i] = events[i]->handle();
  const win32::DWORD result =
      win32::WaitForMultipleObjects(static_cast<win32::DWORD>(count), handles,
                                    /*wait_all=*/false, win32::INFINITE);
  // Anything but one of the events (a failure, an abandoned mutex adopted
  // as an event) must not pass for event 0: its waiter would act on a
  // signal that never came.
  if (result >= win32::WAIT_OBJECT_0 + count) StopAfterFailedWait();
  return result - win32::WAIT_OBJECT_0;
}

}  // namespace base
