#include "base/metrics/dummy_histogram.h"

#include "base/metrics/metrics_hashes.h"

namespace base {

// static
DummyHistogram* DummyHistogram::GetInstance() {
  static DummyHistogram* instance = new DummyHistogram;
  return instance;
}

DummyHistogram::DummyHistogram() : HistogramBase("dummy_histogram") {}

uint64_t DummyHistogram::name_hash() const {
  return HashHistogramName(histogram_name());
}

HistogramType DummyHistogram::GetHistogramType() const {
  return DUMMY_HISTOGRAM;
}

bool DummyHistogram::HasConstructionArguments(Sample, Sample, size_t) const {
  return true;
}

void DummyHistogram::AddCount(Sample, int) {}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotSamples() const {
  return std::make_unique<HistogramSamples>(
      std::vector<HistogramSamples::Bucket>(), 0);
}

}  // namespace base
