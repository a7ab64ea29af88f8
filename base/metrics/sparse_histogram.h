// A histogram that counts each distinct sample value on its own, for
// samples with no useful order or range (error codes, name hashes).
#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <map>
#include <string_view>

#include "base/metrics/histogram_base.h"
#include "base/synchronization/lock.h"

namespace base {

class SparseHistogram : public HistogramBase {
 public:
  // The registered sparse histogram of the name, created when absent; the
  // dummy when the name belongs to another kind.
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
  static HistogramBase* FactoryGet(const char* name, int32_t flags);

  ~SparseHistogram() override;

  uint64_t name_hash() const override { return name_hash_; }
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                size_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;

 private:
  SparseHistogram(std::string_view name, uint64_t name_hash);

  const uint64_t name_hash_;
  mutable Lock lock_;
  std::map<Sample, Count> counts_;  // guarded by lock_
  int64_t sum_ = 0;                 // guarded by lock_
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
