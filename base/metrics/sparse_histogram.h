// A histogram that counts each distinct sample value on its own, for
// samples with no useful order or range (error codes, name hashes).
#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <memory>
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

  // A sparse histogram over the given containers, for the persistent
  // store. The name must outlive the histogram.
  static std::unique_ptr<HistogramBase>
  CreateWithSamples(std::string_view name,
                    std::unique_ptr<HistogramSamples> unlogged,
                    std::unique_ptr<HistogramSamples> logged);

  ~SparseHistogram() override;

  uint64_t name_hash() const override;
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                size_t bucket_count) const override;
  // Values are kept as given, not clamped.
  void AddCount(Sample value, int count) override;
  void AddSamples(const HistogramSamples& samples) override;
  bool AddSamplesFromPickle(PickleIterator* iterator) override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnloggedSamples() const override;
  void MarkSamplesAsLogged(const HistogramSamples& samples) override;
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  Value::Dict ToGraphDict() const override;
  Value::Dict GetParameters() const override;

 protected:
  void SerializeInfoImpl(Pickle* pickle) const override;

 private:
  SparseHistogram(std::string_view name,
                  std::unique_ptr<HistogramSamples> unlogged,
                  std::unique_ptr<HistogramSamples> logged);

  mutable Lock lock_;
  mutable bool final_delta_created_ = false;          // guarded by lock_
  const std::unique_ptr<HistogramSamples> unlogged_;  // guarded by lock_
  const std::unique_ptr<HistogramSamples> logged_;    // guarded by lock_
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
