// Typed callbacks: a function with arguments fixed in advance (bind.h), held
// behind one pointer to shared bound state.
//
// A OnceCallback runs at most once: Run is called on an rvalue
// (std::move(cb).Run(...)), which empties the holder. A RepeatingCallback may
// be copied (each copy shares the state) and run any number of times.
#ifndef BASE_FUNCTIONAL_CALLBACK_H_
#define BASE_FUNCTIONAL_CALLBACK_H_

#include <cstddef>
#include <utility>

#include "base/functional/callback_base.h"
#include "base/functional/callback_forward.h"

namespace base {

namespace internal {

// Drops the reference taken out of a once callback after its run, also when
// the run returns a value.
// Stops the process when |state| is null: running a null callback.
void CheckRunnable(const BindState* state);

class ScopedStateRelease {
 public:
  // Stops the process when |state| is null.
  explicit ScopedStateRelease(BindState* state);
  ScopedStateRelease(const ScopedStateRelease&) = delete;
  ScopedStateRelease& operator=(const ScopedStateRelease&) = delete;
  ~ScopedStateRelease();

 private:
  BindState* state_;
};

// Runs a state whose reference the caller took out of its holder, then
// drops that reference.
template <typename R, typename... Args>
R RunAndRelease(BindState* state, Args&&... args) {
  ScopedStateRelease release(state);
  return reinterpret_cast<R (*)(BindState*, Args && ...)>(state->invoke)(
      state, std::forward<Args>(args)...);
}

}  // namespace internal

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public Callback {
 public:
  using RunType = R(Args...);

  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  // Takes over the single reference of a new state.
  explicit OnceCallback(BindState* state) : Callback(state) {}

  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;

  // A repeating callback may stand in for a once callback.
  OnceCallback(const RepeatingCallback<RunType>& other)  // NOLINT
      : Callback(other) {}
  OnceCallback(RepeatingCallback<RunType>&& other) noexcept  // NOLINT
      : Callback(std::move(other)) {}

  // Runs the callback and drops it. Running a null callback stops the
  // process.
  R Run(Args... args) && {
    return internal::RunAndRelease<R, Args...>(Take(),
                                               std::forward<Args>(args)...);
  }
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public Callback {
 public:
  using RunType = R(Args...);
  using InvokeType = R (*)(BindState*, Args&&...);

  RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  explicit RepeatingCallback(BindState* state) : Callback(state) {}

  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  // Runs the callback, which stays usable. Running a null callback stops
  // the process.
  R Run(Args... args) const& {
    BindState* bound = state();
    internal::CheckRunnable(bound);
    return reinterpret_cast<InvokeType>(bound->invoke)(
        bound, std::forward<Args>(args)...);
  }

  // Runs and drops this holder's reference.
  R Run(Args... args) && {
    return internal::RunAndRelease<R, Args...>(Take(),
                                               std::forward<Args>(args)...);
  }

  friend bool operator==(const RepeatingCallback& a,
                         const RepeatingCallback& b) {
    return a.state() == b.state();
  }
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_H_
