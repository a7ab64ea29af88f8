// A current time that one scheduling step reads from a clock at most once,
// so the whole step sees one consistent time and pays for at most one read.
#ifndef BASE_TASK_LAZY_NOW_H_
#define BASE_TASK_LAZY_NOW_H_

#include "base/time/time.h"

namespace base {

class TickClock;

class LazyNow {
 public:
  // A cache that already holds |now|; it never reads a clock.
  explicit LazyNow(TimeTicks now) : now_(now), has_value_(true) {}
  // An empty cache that reads |clock| on first use.
  explicit LazyNow(const TickClock* clock) : clock_(clock) {}
  LazyNow(const LazyNow&) = delete;
  LazyNow& operator=(const LazyNow&) = delete;
  LazyNow(LazyNow&& other) noexcept = default;

  // The cached time, read from the clock on the first call.
  TimeTicks Now();
  bool HasValue() const { return has_value_; }

 private:
  TimeTicks now_;
  bool has_value_ = false;
  const TickClock* clock_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_LAZY_NOW_H_
