// Small helpers around callbacks: a scope that runs a closure when it ends,
// and the binding that withdraws a factory's weak pointers before running.
#ifndef BASE_FUNCTIONAL_CALLBACK_HELPERS_H_
#define BASE_FUNCTIONAL_CALLBACK_HELPERS_H_

#include "base/functional/callback.h"

namespace base {

class WeakPtrFactoryBase;

// Runs its closure when destroyed, unless it was released first.
class [[nodiscard]] ScopedCallbackRunner {
 public:
  ScopedCallbackRunner() = default;
  explicit ScopedCallbackRunner(OnceClosure callback);
  ScopedCallbackRunner(ScopedCallbackRunner&& other) noexcept = default;
  // Runs this runner's closure (if any), then takes |other|'s. Assigning a
  // runner to itself does nothing.
  ScopedCallbackRunner& operator=(ScopedCallbackRunner&& other) noexcept;
  ~ScopedCallbackRunner();

  explicit operator bool() const { return !callback_.is_null(); }

  // Runs the closure now, leaving the runner empty.
  void RunAndReset();
  // Hands the closure back without running it.
  [[nodiscard]] OnceClosure Release() { return std::move(callback_); }

 private:
  OnceClosure callback_;
};

// A closure that first invalidates every weak pointer of |factory|, then
// runs |callback| (which must not be null). The factory must outlive the
// closure.
OnceClosure BindInvalidateAllThenRun(WeakPtrFactoryBase* factory,
                                     OnceClosure callback);

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_HELPERS_H_
