// The histogram that factories return when a real one cannot or must not be
// created. Recording into it does nothing.
#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include "base/metrics/histogram_base.h"

namespace base {

class DummyHistogram : public HistogramBase {
 public:
  static DummyHistogram* GetInstance();

  uint64_t name_hash() const override;
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                size_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;

 private:
  DummyHistogram();
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
