#include "base/metrics/sparse_histogram.h"

#include "base/check.h"
#include "base/check_op.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

// static
HistogramBase* SparseHistogram::FactoryGet(std::string_view name,
                                           int32_t flags) {
  const uint64_t hash = HashHistogramName(name);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(hash);
  if (!histogram) {
    if (!StatisticsRecorder::ShouldRecordHistogram(
            static_cast<uint32_t>(hash >> 32))) {
      return DummyHistogram::GetInstance();
    }
    auto* created = new SparseHistogram(GetPermanentName(name), hash);
    created->SetFlags(static_cast<uint16_t>(flags) & ~kIsPersistentFlag);
    histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(created);
  }
  if (histogram->GetHistogramType() == SPARSE_HISTOGRAM) return histogram;
  RecordSparseHistogram("Histogram.MismatchedConstructionArguments",
                        static_cast<Sample>(static_cast<uint32_t>(hash)));
  return DummyHistogram::GetInstance();
}

// static
HistogramBase* SparseHistogram::FactoryGet(const char* name, int32_t flags) {
  CHECK(name);
  return FactoryGet(std::string_view(name), flags);
}

SparseHistogram::SparseHistogram(std::string_view name, uint64_t name_hash)
    : HistogramBase(name), name_hash_(name_hash) {}

SparseHistogram::~SparseHistogram() = default;

HistogramType SparseHistogram::GetHistogramType() const {
  return SPARSE_HISTOGRAM;
}

bool SparseHistogram::HasConstructionArguments(Sample, Sample, size_t) const {
  return false;
}

void SparseHistogram::AddCount(Sample value, int count) {
  CHECK_GE(count, 1);
  AutoLock hold(lock_);
  // Counts wrap like those of the bucketed kinds.
  Count& slot = counts_[value];
  slot = static_cast<Count>(static_cast<uint32_t>(slot) +
                            static_cast<uint32_t>(count));
  sum_ += static_cast<int64_t>(value) * count;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotSamples() const {
  AutoLock hold(lock_);
  std::vector<HistogramSamples::Bucket> buckets;
  for (const auto& [value, count] : counts_) {
    if (count != 0)
      buckets.push_back({value, static_cast<int64_t>(value) + 1, count});
  }
  return std::make_unique<HistogramSamples>(std::move(buckets), sum_);
}

}  // namespace base
