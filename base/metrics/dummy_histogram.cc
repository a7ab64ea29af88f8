/*
 * Implements a histogram that records nothing: one shared instance accepts every call, reports
 * success, and hands out fresh sample sets that stay empty and iterate over nothing. Each snapshot
 * is a new DummySampleCount owned by the caller.
 */
#include "base/metrics/dummy_histogram.h"

#include "base/metrics/metrics_hashes.h"

namespace base {

// static
DummyHistogram* DummyHistogram::GetInstance() {
  // Created on the first call and never deleted; the function-local static makes concurrent first
  // calls share one object.
  static DummyHistogram* instance = new DummyHistogram;
  return instance;
}

DummyHistogram::DummyHistogram() : HistogramBase("dummy_histogram") {}

uint64_t DummyHistogram::name_hash() const {
  // Hashed from the fixed name on each call rather than stored.
  return HashHistogramName(histogram_name());
}

HistogramType DummyHistogram::GetHistogramType() const {
  return DUMMY_HISTOGRAM;
}

bool DummyHistogram::HasConstructionArguments(Sample, Sample, size_t) const {
  // True for any arguments, so a lookup that checks the layout never rejects the dummy.
  return true;
}

void DummyHistogram::AddCount(Sample, int) {}

void DummyHistogram::AddSamples(const HistogramSamples&) {}

// Reports success without reading from the iterator.
bool DummyHistogram::AddSamplesFromPickle(PickleIterator*) { return true; }

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotSamples() const {
  return std::make_unique<DummySampleCount>();
}

std::unique_ptr<HistogramSamples>
DummyHistogram::SnapshotUnloggedSamples() const {
  return std::make_unique<DummySampleCount>();
}

void DummyHistogram::MarkSamplesAsLogged(const HistogramSamples&) {}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotDelta() {
  return std::make_unique<DummySampleCount>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotFinalDelta() const {
  return std::make_unique<DummySampleCount>();
}

Value::Dict DummyHistogram::ToGraphDict() const { return Value::Dict(); }

Value::Dict DummyHistogram::GetParameters() const { return Value::Dict(); }

void DummyHistogram::SerializeInfoImpl(Pickle*) const {}

DummySampleCount::DummySampleCount() : HistogramSamples(0, nullptr) {}

void DummySampleCount::Accumulate(Sample, Count) {}

HistogramSamples::Count DummySampleCount::GetCount(Sample) const { return 0; }

HistogramSamples::Count DummySampleCount::TotalCount() const { return 0; }

std::unique_ptr<SampleCountIterator> DummySampleCount::Iterator() const {
  return std::make_unique<EmptySampleCountIterator>();
}

std::unique_ptr<SampleCountIterator> DummySampleCount::ExtractingIterator() {
  return std::make_unique<EmptySampleCountIterator>();
}

// Reports success with nothing stored, so adding or subtracting samples leaves every count at
// zero.
bool DummySampleCount::AddSubtractImpl(SampleCountIterator*, Operator) {
  return true;
}

}  // namespace base
