#include "base/metrics/histogram_base.h"

#include <set>
#include <string>

#include "base/check.h"
#include "base/synchronization/lock.h"

namespace base {

const char* HistogramTypeToString(HistogramType type) {
  switch (type) {
    case HISTOGRAM:
      return "HISTOGRAM";
    case LINEAR_HISTOGRAM:
      return "LINEAR_HISTOGRAM";
    case BOOLEAN_HISTOGRAM:
      return "BOOLEAN_HISTOGRAM";
    case CUSTOM_HISTOGRAM:
      return "CUSTOM_HISTOGRAM";
    case SPARSE_HISTOGRAM:
      return "SPARSE_HISTOGRAM";
    case DUMMY_HISTOGRAM:
      return "DUMMY_HISTOGRAM";
  }
  NOTREACHED();
}

std::string_view GetPermanentName(std::string_view name) {
  struct Names {
    Lock lock;
    std::set<std::string, std::less<>> names;  // guarded by lock
  };
  static Names* permanent = new Names;
  AutoLock hold(permanent->lock);
  return *permanent->names.emplace(name).first;
}

HistogramBase::HistogramBase(std::string_view name)
    : name_(name.substr(0, std::numeric_limits<uint16_t>::max())) {}

HistogramBase::~HistogramBase() = default;

void HistogramBase::SetFlags(uint16_t flags) {
  flags_.fetch_or(flags, std::memory_order_relaxed);
}

void HistogramBase::AddTimeMilliseconds(TimeDelta duration) {
  Add(ClampToSample(duration.InMilliseconds()));
}

void HistogramBase::AddTimeMicrosecondsIfHighResolution(TimeDelta duration) {
  if (!TimeTicks::IsHighResolution()) return;
  Add(ClampToSample(duration.InMicroseconds()));
}

bool HistogramBase::HasFlags(uint16_t flags) const {
  return (this->flags() & flags) == flags;
}

}  // namespace base
