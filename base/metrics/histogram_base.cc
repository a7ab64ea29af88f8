/*
 * Holds the non-virtual part of every histogram: the type names, a process-wide store of permanent
 * name copies, name and flag handling, helpers that turn durations into clamped samples, text
 * output and the callbacks run after a sample. Each Add helper ends in the virtual AddCount that
 * the concrete kinds supply. Text output takes a full snapshot through SnapshotSamples and lets
 * HistogramSamples::ToGraphDict render it; WriteAscii then joins the header and body of that dict.
 */
#include "base/metrics/histogram_base.h"

#include <set>
#include <string>

#include "base/check.h"
#include "base/metrics/statistics_recorder.h"
#include "base/process/process_info.h"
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
  // Reached only when `type` holds a value outside the six enumerators, such as one cast from a
  // damaged integer.
  NOTREACHED();
}

std::string_view GetPermanentName(std::string_view name) {
  struct Names {
    Lock lock;
    std::set<std::string, std::less<>> names;  // guarded by lock
  };
  // Never deleted, so each returned view stays valid until the process exits, even during static
  // destruction.
  static Names* permanent = new Names;
  AutoLock hold(permanent->lock);
  // emplace returns the element already stored for a duplicate name, so equal names share one
  // copy. std::set nodes never move, so the view survives later insertions.
  return *permanent->names.emplace(name).first;
}

HistogramBase::HistogramBase(std::string_view name)
    : name_(name.substr(0, std::numeric_limits<uint16_t>::max())) {}

HistogramBase::~HistogramBase() = default;

void HistogramBase::SetFlags(uint16_t flags) {
  // fetch_or only adds bits, so no call can clear a flag once it is set. With relaxed order
  // another thread may see a new flag late.
  flags_.fetch_or(flags, std::memory_order_relaxed);
}

bool HistogramBase::HasFlags(uint16_t flags) const {
  // True only when every requested bit is set. With flags 0x41, HasFlags(0x41) is true and
  // HasFlags(0x21) is false. HasFlags(0) is always true.
  return (this->flags() & flags) == flags;
}

void HistogramBase::AddTimeMilliseconds(TimeDelta duration) {
  Add(ClampToSample(duration.InMilliseconds()));
}

void HistogramBase::AddTimeMicrosecondsIfHighResolution(TimeDelta duration) {
  // Checked on each call, so a sample is dropped rather than recorded coarsely while the tick
  // clock is low-resolution.
  if (!TimeTicks::IsHighResolution()) return;
  Add(ClampToSample(duration.InMicroseconds()));
}

// The base reports no inconsistencies for any samples.
uint32_t HistogramBase::FindCorruption(const HistogramSamples&) const {
  return kNoInconsistencies;
}

void HistogramBase::WriteAscii(std::string* output) const {
  const Value::Dict dict = ToGraphDict();
  const std::string* header = dict.FindString("header");
  const std::string* body = dict.FindString("body");
  // Leaves `output` untouched when either string is missing.
  if (!header || !body) return;
  *output += *header;
  *output += '\n';
  *output += *body;
}

Value::Dict HistogramBase::ToGraphDict() const {
  // Built from a fresh snapshot of logged and unlogged samples, so samples recorded later do not
  // change the result.
  return SnapshotSamples()->ToGraphDict(histogram_name(), flags());
}

void HistogramBase::SerializeInfo(Pickle* pickle) const {
  SerializeInfoImpl(pickle);
}

void HistogramBase::FindAndRunCallbacks(Sample sample) const {
  // Read once, so both callback paths get the same event id.
  const std::optional<uint64_t> event_id = GetCurrentThreadEventId();
  // The global callback sees every sample of every histogram while one is installed. The per-name
  // lookup below runs only for histograms flagged kCallbackExistsFlag.
  if (StatisticsRecorder::GlobalSampleCallback callback =
          StatisticsRecorder::global_sample_callback()) {
    callback(histogram_name(), name_hash(), sample, event_id);
  }
  if (HasFlags(kCallbackExistsFlag)) {
    StatisticsRecorder::FindAndRunHistogramCallbacks(
        histogram_name(), name_hash(), sample, event_id);
  }
}

}  // namespace base
