// One-call record helpers: each looks the histogram up (creating it with its
// layout on first use) and adds one sample. A name used earlier with another
// layout records into the dummy histogram instead.
#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <cstddef>
#include <string_view>

#include "base/time/time.h"

namespace base {

// Into the sparse histogram of the name.
void RecordSparseHistogram(std::string_view name, int sample);
void RecordSparseHistogram(const char* name, int sample);

// Into the linear histogram with buckets 0, 1, ..., exclusive_max - 1 and an
// overflow bucket for exclusive_max and above.
void RecordExactLinearHistogram(std::string_view name, int sample,
                                int exclusive_max);
void RecordExactLinearHistogram(const char* name, int sample,
                                int exclusive_max);

// 0..100, with 101 and above in the last bucket.
void RecordPercentageHistogram(std::string_view name, int percent);

// Exponential buckets from 1 to 100.
void RecordCounts100Histogram(std::string_view name, int count);

// The duration in milliseconds, exponential buckets from 1 ms to 10 s (50).
void RecordTimesHistogram(std::string_view name, TimeDelta duration);
void RecordTimesHistogram(const char* name, TimeDelta duration);
// The duration in milliseconds, with the given bounds.
void RecordCustomTimesHistogram(std::string_view name, TimeDelta duration,
                                TimeDelta minimum, TimeDelta maximum,
                                size_t bucket_count);
// The duration in microseconds, with bounds in microseconds; recorded only
// while the tick clock is high-resolution.
void RecordCustomCountsHistogram(std::string_view name, TimeDelta duration,
                                 TimeDelta minimum, TimeDelta maximum,
                                 size_t bucket_count);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
