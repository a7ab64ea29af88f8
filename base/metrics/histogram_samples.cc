#include "base/metrics/histogram_samples.h"

namespace base {

HistogramSamples::HistogramSamples(std::vector<Bucket> buckets, int64_t sum)
    : buckets_(std::move(buckets)), sum_(sum) {}

HistogramSamples::Count HistogramSamples::GetCount(Sample value) const {
  for (const Bucket& bucket : buckets_) {
    if (bucket.min <= value && value < bucket.max) return bucket.count;
  }
  return 0;
}

HistogramSamples::Count HistogramSamples::TotalCount() const {
  // Counts wrap like the bucket counters they come from.
  uint32_t total = 0;
  for (const Bucket& bucket : buckets_)
    total += static_cast<uint32_t>(bucket.count);
  return static_cast<Count>(total);
}

}  // namespace base
