// The histogram that factories return when a real one cannot or must not be
// created. Recording into it does nothing.
#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include "base/metrics/histogram_base.h"

namespace base {

// Every override does nothing or returns an empty result; the class declares no fields of its own.
class DummyHistogram : public HistogramBase {
 public:
  // The one shared instance; callers never own or delete it.
  static DummyHistogram* GetInstance();

  uint64_t name_hash() const override;
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                size_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  void AddSamples(const HistogramSamples& samples) override;
  bool AddSamplesFromPickle(PickleIterator* iterator) override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnloggedSamples() const override;
  void MarkSamplesAsLogged(const HistogramSamples& samples) override;
  // A new empty set on every call.
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  Value::Dict ToGraphDict() const override;
  Value::Dict GetParameters() const override;

 protected:
  void SerializeInfoImpl(Pickle* pickle) const override;

 private:
  // Private, so GetInstance is the only way to obtain one.
  DummyHistogram();
};

// The dummy's samples: always empty.
class DummySampleCount : public HistogramSamples {
 public:
  // Its set starts empty and Accumulate never adds to it, so GetCount and TotalCount stay 0.
  DummySampleCount();

  void Accumulate(Sample value, Count count) override;
  Count GetCount(Sample value) const override;
  Count TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  // Both iterators are empty, so a loop over them ends at once.
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;

 protected:
  // Returns true while keeping nothing.
  bool AddSubtractImpl(SampleCountIterator* iterator, Operator op) override;
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
