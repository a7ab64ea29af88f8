/*
 * Lets tests count only the samples added after a tester was constructed. The constructor stores
 * every registered histogram's buckets and sum by name, and the getters subtract that baseline
 * from a fresh snapshot. A histogram created later has no baseline, so all of its samples count.
 */
#include "base/metrics/test/histogram_tester.h"

#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

std::vector<HistogramTester::Bucket> Buckets(const HistogramSamples& samples) {
  std::vector<HistogramTester::Bucket> buckets;
  // The iterator yields one entry per bucket that has samples, with the bucket's bounds and count.
  for (auto it = samples.Iterator(); !it->Done(); it->Next()) {
    HistogramTester::Bucket bucket;
    it->Get(&bucket.min, &bucket.max, &bucket.count);
    buckets.push_back(bucket);
  }
  return buckets;
}

}  // namespace

HistogramTester::HistogramTester() {
  for (HistogramBase* histogram : StatisticsRecorder::GetHistograms()) {
    std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
    std::string name(histogram->histogram_name());
    // The baseline is keyed by name rather than hash, since the getters take names.
    start_sums_[name] = samples->sum();
    start_[std::move(name)] = Buckets(*samples);
  }
}

HistogramTester::~HistogramTester() = default;

std::vector<HistogramTester::Bucket>
HistogramTester::GetAllSamples(std::string_view name) const {
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
  if (!histogram) return {};
  std::vector<Bucket> now = Buckets(*histogram->SnapshotSamples());
  auto start = start_.find(name);
  // A histogram with no baseline is returned in full.
  if (start == start_.end()) return now;
  std::vector<Bucket> delta;
  for (Bucket bucket : now) {
    for (const Bucket& before : start->second) {
      // Buckets are matched by their lower bound. For example, 3 counts before and 5 now give 2,
      // and a bucket whose difference is zero is dropped.
      if (before.min == bucket.min) bucket.count -= before.count;
    }
    if (bucket.count != 0) delta.push_back(bucket);
  }
  return delta;
}

int HistogramTester::GetBucketCount(std::string_view name, int sample) const {
  for (const Bucket& bucket : GetAllSamples(name)) {
    // Buckets are half-open, so a sample equal to `max` belongs to the next bucket.
    if (bucket.min <= sample && sample < bucket.max) return bucket.count;
  }
  return 0;
}

int HistogramTester::GetTotalCount(std::string_view name) const {
  int total = 0;
  for (const Bucket& bucket : GetAllSamples(name)) total += bucket.count;
  return total;
}

int64_t HistogramTester::GetTotalSum(std::string_view name) const {
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
  if (!histogram) return 0;
  auto start = start_sums_.find(name);
  // The sum is found the same way: the current sum minus the stored one, or minus zero without a
  // baseline.
  return histogram->SnapshotSamples()->sum() -
         (start == start_sums_.end() ? 0 : start->second);
}

}  // namespace base
