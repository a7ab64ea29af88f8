/*
 * Lets exactly one thread create a process-wide object. That thread wins the exchange of 0 for
 * kLazyInstanceStateCreating; any later caller either finds the published address or waits until
 * the state leaves the creating value. The release store in CompleteLazyInstance pairs with the
 * acquire loads here, so a waiter sees the fully built object.
 */
#include "base/lazy_instance_helpers.h"

#include "base/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

bool NeedsLazyInstance(std::atomic<uintptr_t>& state) {
  uintptr_t expected = 0;
  if (state.compare_exchange_strong(expected, kLazyInstanceStateCreating,
                                    std::memory_order_acquire)) {
    return true;
  }
  // Any other value is a published address, so there is nothing to wait for.
  if (expected != kLazyInstanceStateCreating) return false;

  // Another thread is creating it; creation is usually quick, so yield for
  // the first millisecond before sleeping.
  const TimeTicks start = TimeTicks::Now();
  while (state.load(std::memory_order_acquire) == kLazyInstanceStateCreating) {
    if (TimeTicks::Now() - start <= Microseconds(999)) {
      PlatformThread::YieldCurrentThread();
    } else {
      PlatformThread::Sleep(Milliseconds(1));
    }
  }
  return false;
}

void CompleteLazyInstance(std::atomic<uintptr_t>& state, void* new_instance,
                          void (*destructor)(void*),
                          void* destructor_argument) {
  // A null object stores 0, which lets the next NeedsLazyInstance call win the exchange again.
  state.store(reinterpret_cast<uintptr_t>(new_instance),
              std::memory_order_release);
  if (new_instance && destructor) {
    AtExitManager::RegisterCallback(destructor, destructor_argument);
  }
}

}  // namespace base
