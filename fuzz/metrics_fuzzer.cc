// Metrics files from anywhere (a previous run's file, damaged or made up):
// the bytes, adopted as a persistent segment for reading and for writing,
// are iterated, every histogram record is loaded, printed as text and as a
// graph, and recorded into, and the segment's usage is recorded; nothing
// reads or writes outside the segment, divides by what it read or ends the
// process.
//
// Input: the segment's bytes (padded with zeros to the 64 bytes a segment
// needs at least and to a multiple of 8).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "fuzz/fuzz_check.h"

namespace {

using base::PersistentHistogramAllocator;
using base::PersistentMemoryAllocator;

// Larger segments add nothing a smaller one cannot show, only time.
constexpr size_t kMaxSegmentSize = 1 << 20;
// Iteration stops at damage or a loop; this only bounds a run's time.
constexpr int kMaxRecords = 256;

void Exercise(const uint8_t* bytes, size_t size,
              PersistentMemoryAllocator::AccessMode mode) {
  const size_t segment_size = std::max<size_t>(64, (size + 7) & ~size_t{7});
  std::vector<uint64_t> words(segment_size / 8, 0);
  if (size) std::memcpy(words.data(), bytes, size);
  FUZZ_CHECK(PersistentMemoryAllocator::IsMemoryAcceptable(
      words.data(), segment_size, 0,
      mode == PersistentMemoryAllocator::kReadOnly));
  const bool writable = mode != PersistentMemoryAllocator::kReadOnly;

  PersistentHistogramAllocator allocator(
      std::make_unique<PersistentMemoryAllocator>(
          PersistentMemoryAllocator::Memory{
              words.data(), PersistentMemoryAllocator::MEM_EXTERNAL},
          segment_size, 0, 0x5EED, "FuzzSegment", mode));
  PersistentMemoryAllocator* memory = allocator.memory_allocator();
  FUZZ_CHECK(memory->UsedBytes() <= memory->size());
  memory->SegmentName();
  memory->SegmentId();

  PersistentMemoryAllocator::BlockIterator iterator(memory);
  uint32_t type = 0;
  for (int i = 0; i < kMaxRecords; ++i) {
    size_t data_size = 0;
    const PersistentMemoryAllocator::Reference reference =
        iterator.Next(&type, &data_size);
    if (!reference) break;
    FUZZ_CHECK(reference + data_size <= memory->size());
    if (type != PersistentHistogramAllocator::kTypeIdHistogram) continue;
    std::unique_ptr<base::HistogramBase> histogram =
        allocator.LoadHistogram(reference);
    if (!histogram) continue;
    std::string text;
    histogram->WriteAscii(&text);
    histogram->ToGraphDict();
    std::unique_ptr<base::HistogramSamples> samples =
        histogram->SnapshotSamples();
    samples->TotalCount();
    if (writable && !memory->IsSegmentCorrupt()) {
      histogram->Add(1);
      histogram->AddCount(1000, 3);
      histogram->WriteAscii(&text);
    }
  }

  if (writable) {
    allocator.CreateUsageHistogram("FuzzSegment");
    allocator.RecordUsage();
    // A new record in whatever the segment has left.
    const PersistentMemoryAllocator::Reference made =
        memory->AllocateBlock(40, 0x1234);
    if (made) memory->PublishBlock(made);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damage is logged each time it is found; the run is about what follows.
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > kMaxSegmentSize) return 0;
  for (auto mode : {PersistentMemoryAllocator::kReadOnly,
                    PersistentMemoryAllocator::kReadWriteExisting,
                    PersistentMemoryAllocator::kReadWrite}) {
    Exercise(bytes, size, mode);
  }
  return 0;
}
