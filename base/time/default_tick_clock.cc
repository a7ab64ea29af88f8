#include "base/time/default_tick_clock.h"

namespace base {

DefaultTickClock::~DefaultTickClock() = default;

// static
const DefaultTickClock* DefaultTickClock::GetInstance() {
  // Never destroyed: threads may read it while the process exits.
  static const DefaultTickClock* const instance = new DefaultTickClock;
  return instance;
}

TimeTicks DefaultTickClock::NowTicks() const { return TimeTicks::Now(); }

}  // namespace base
