// Makes the seed segments of the metrics fuzz target: small persistent
// segments as the set-up writes them, holding bucketed and sparse histogram
// records with samples, a segment that is full, and one with a record in
// the making (allocated, not published). Built with the fuzz targets:
//
//   out-fuzz/fuzz/make_metrics_seeds fuzz/corpus/metrics
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sparse_histogram.h"

namespace {

using base::HistogramBase;
using base::PersistentHistogramAllocator;
using base::PersistentMemoryAllocator;

// The backing memory is held as 64-bit words so the buffer is 8-byte aligned; words is declared
// before allocator, so the allocator, which writes into that external memory, is destroyed first.
struct Segment {
  // Every size used below is a multiple of 8, so the words cover exactly the size bytes the
  // allocator is told about.
  explicit Segment(size_t size) : words(size / 8, 0) {
    allocator = std::make_unique<PersistentHistogramAllocator>(
        std::make_unique<PersistentMemoryAllocator>(
            PersistentMemoryAllocator::Memory{
                words.data(), PersistentMemoryAllocator::MEM_EXTERNAL},
            size, 0, 0x5EED, "SeedMetrics",
            PersistentMemoryAllocator::kReadWrite));
  }

  // A published record of the layout of |layout| (its ranges), or sparse
  // when |layout| is null; with |samples| recorded into it.
  void Add(const std::string& name, const HistogramBase* layout,
           const std::vector<int>& samples, bool publish = true) {
    const base::BucketRanges* ranges = nullptr;
    int minimum = 0;
    int maximum = 0;
    base::HistogramType type = base::SPARSE_HISTOGRAM;
    // A bucketed layout supplies its ranges, the first and last inner boundaries as minimum and
    // maximum, and its own type; null leaves a sparse record with no ranges.
    if (layout) {
      // Only a base::Histogram or a subclass may be passed here (the linear, exponential and
      // boolean layouts in main); a sparse record must pass null.
      const auto* bucketed = static_cast<const base::Histogram*>(layout);
      ranges = bucketed->bucket_ranges();
      minimum = ranges->range(1);
      maximum = ranges->range(ranges->size() - 2);
      type = layout->GetHistogramType();
    }
    // Filled in by CreateHistogramRecord and needed by FinishHistogramRecord to name the record.
    uint32_t reference = 0;
    std::unique_ptr<HistogramBase> histogram =
        allocator->CreateHistogramRecord(
            type, name, base::HashHistogramName(name), minimum, maximum,
            ranges, HistogramBase::kTargetedFlag, &reference);
    // When the segment has no room the record is skipped without error; the full segment relies on
    // this.
    if (!histogram) return;
    for (int sample : samples) histogram->Add(sample);
    // With publish false the record stays allocated but unpublished, which gives the record in the
    // making.
    allocator->FinishHistogramRecord(reference, publish);
  }

  bool Write(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // The file is the raw segment bytes; success needs every word written and the close to
    // succeed.
    const size_t n = std::fwrite(words.data(), 8, words.size(), file);
    return std::fclose(file) == 0 && n == words.size();
  }

  std::vector<uint64_t> words;
  std::unique_ptr<PersistentHistogramAllocator> allocator;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string out = std::string(argv[1]) + "/";
  // These registered histograms serve only as layouts: Add copies their ranges and type, and their
  // own samples never enter a segment.
  HistogramBase* linear =
      base::LinearHistogram::FactoryGet("Seed.Layout.Linear", 1, 10, 6, 0);
  HistogramBase* exponential =
      base::Histogram::FactoryGet("Seed.Layout.Exponential", 1, 1000, 8, 0);
  HistogramBase* boolean =
      base::BooleanHistogram::FactoryGet("Seed.Layout.Boolean", 0);
  bool ok = true;

  {
    Segment s(4096);
    // 12 lies above the linear maximum of 10.
    s.Add("Setup.Install.Result", linear, {1, 1, 3, 9, 12});
    ok &= s.Write(out + "linear");
  }
  {
    Segment s(4096);
    s.Add("Setup.Install.Size", exponential, {0, 5, 50, 500, 5000});
    s.Add("Setup.Install.Flag", boolean, {0, 1, 1});
    ok &= s.Write(out + "exponential_and_boolean");
  }
  {
    Segment s(4096);
    // A sparse record keeps any int, negatives and large values included.
    s.Add("Setup.Install.Sparse", nullptr, {-3, 7, 7, 100000});
    ok &= s.Write(out + "sparse");
  }
  {
    Segment s(2048);
    s.Add("Setup.A", linear, {2});
    s.Add("Setup.B", nullptr, {4});
    s.Add("Setup.Unpublished", linear, {5}, /*publish=*/false);
    s.allocator->CreateUsageHistogram("SeedMetrics");
    s.allocator->RecordUsage();
    ok &= s.Write(out + "mixed_with_an_unpublished_record");
  }
  {
    Segment s(1024);
    // The loop does not stop when space runs out; later Adds return early once the 1024 bytes are
    // used up.
    for (int i = 0; i < 16; ++i)
      s.Add("Setup.Fill" + std::to_string(i), linear, {i});
    ok &= s.Write(out + "full");
  }
  {
    // No records at all.
    Segment s(256);
    ok &= s.Write(out + "empty");
  }
  // 2 is for a wrong argument count, 1 for any failed write.
  return ok ? 0 : 1;
}
