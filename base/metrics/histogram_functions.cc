/*
 * Implements the one-call recorders. Each one picks a fixed layout or the caller's layout, gets
 * the histogram from a factory with kTargetedFlag and adds one sample. The const char* overloads
 * stop the process on a null name and then forward to the string_view forms. The time forms leave
 * the unit conversion and clamping to the base's AddTime helpers.
 */
#include "base/metrics/histogram_functions.h"

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"

namespace base {

void RecordSparseHistogram(std::string_view name, int sample) {
  SparseHistogram::FactoryGet(name, HistogramBase::kTargetedFlag)->Add(sample);
}

void RecordSparseHistogram(const char* name, int sample) {
  // Building a string_view from a null pointer is undefined, so a null name stops the process
  // here.
  CHECK(name);
  RecordSparseHistogram(std::string_view(name), sample);
}

void RecordExactLinearHistogram(std::string_view name, int sample,
                                int exclusive_max) {
  // Minimum 1, maximum exclusive_max and exclusive_max + 1 buckets give one bucket per value below
  // exclusive_max, plus the overflow bucket. For example, 10 gives 11 buckets with boundaries 0,
  // 1, ..., 10, max. The size_t cast widens the value before 1 is added.
  LinearHistogram::FactoryGet(name, 1, exclusive_max,
                              static_cast<size_t>(exclusive_max) + 1,
                              HistogramBase::kTargetedFlag)
      ->Add(sample);
}

void RecordExactLinearHistogram(const char* name, int sample,
                                int exclusive_max) {
  CHECK(name);
  RecordExactLinearHistogram(std::string_view(name), sample, exclusive_max);
}

void RecordPercentageHistogram(std::string_view name, int percent) {
  // A maximum of 101 with 102 buckets gives one bucket for each value 0..100, and 101 starts the
  // overflow bucket.
  LinearHistogram::FactoryGet(name, 1, 101, 102, HistogramBase::kTargetedFlag)
      ->Add(percent);
}

void RecordCounts100Histogram(std::string_view name, int count) {
  Histogram::FactoryGet(name, 1, 100, 50, HistogramBase::kTargetedFlag)
      ->Add(count);
}

void RecordTimesHistogram(std::string_view name, TimeDelta duration) {
  // The fixed layout: 1 ms to 10 s in 50 buckets.
  RecordCustomTimesHistogram(name, duration, Milliseconds(1), Seconds(10), 50);
}

void RecordTimesHistogram(const char* name, TimeDelta duration) {
  CHECK(name);
  RecordTimesHistogram(std::string_view(name), duration);
}

void RecordCustomTimesHistogram(std::string_view name, TimeDelta duration,
                                TimeDelta minimum, TimeDelta maximum,
                                size_t bucket_count) {
  // FactoryTimeGet takes the bounds as durations. The sample goes in as whole milliseconds.
  Histogram::FactoryTimeGet(name, minimum, maximum, bucket_count,
                            HistogramBase::kTargetedFlag)
      ->AddTimeMilliseconds(duration);
}

void RecordCustomCountsHistogram(std::string_view name, TimeDelta duration,
                                 TimeDelta minimum, TimeDelta maximum,
                                 size_t bucket_count) {
  // The bounds become microseconds clamped to the sample range, so a long maximum cannot wrap. The
  // histogram is created even while the clock is coarse; only the sample is dropped.
  Histogram::FactoryGet(name,
                        HistogramBase::ClampToSample(minimum.InMicroseconds()),
                        HistogramBase::ClampToSample(maximum.InMicroseconds()),
                        bucket_count, HistogramBase::kTargetedFlag)
      ->AddTimeMicrosecondsIfHighResolution(duration);
}

}  // namespace base
