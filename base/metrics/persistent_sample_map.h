// The persistent container of a sparse histogram: every value's count lives
// in a 16-byte sample record of the histogram segment, so that the counts
// survive in the segment's file and are shared with other users of the
// segment; the heap map only points at those records. The owning histogram
// serialises every call; the map takes no lock.
#ifndef BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
#define BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class PersistentHistogramAllocator;
class SampleRecordCursor;

class PersistentSampleMap : public HistogramSamples {
 public:
  using Reference = PersistentMemoryAllocator::Reference;

  static constexpr uint32_t kTypeIdSampleRecord = 0x8FE6A6A0;

  // `allocator` and `meta` (inside the histogram's record) outlive the map.
  PersistentSampleMap(uint64_t id, PersistentHistogramAllocator* allocator,
                      Metadata* meta);
  ~PersistentSampleMap() override;

  void Accumulate(Sample value, Count count) override;
  Count GetCount(Sample value) const override;
  Count TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;

  // Makes and publishes the record of (id, value) with count 0; 0 when the
  // segment is full or damaged.
  static Reference CreatePersistentRecord(PersistentMemoryAllocator* allocator,
                                          uint64_t sample_map_id, Sample value);
  // The next published sample record that `iterator` meets, with its map id
  // and value; 0 when none is left.
  static Reference
  GetNextPersistentRecord(const PersistentMemoryAllocator* allocator,
                          PersistentMemoryAllocator::BlockIterator& iterator,
                          uint64_t* sample_map_id, Sample* value);

 protected:
  // Fails at an entry that is not exactly one value wide.
  bool AddSubtractImpl(SampleCountIterator* iterator, Operator op) override;

 private:
  using CountCell = std::atomic<Count>;

  // The value's cell: found, imported, in a new record, or (when no record
  // can be made) on the heap, neither persisted nor shared.
  CountCell* GetOrCreateSampleCountStorage(Sample value);
  // Enters the records published since the last call; with `sought`, stops
  // at that value's record and returns its cell.
  CountCell* ImportSamples(std::optional<Sample> sought) const;

  mutable std::map<Sample, CountCell*> sample_counts_;
  PersistentHistogramAllocator* const allocator_;
  mutable std::unique_ptr<SampleRecordCursor> records_;
  // The cells counted on the heap; freed with the map.
  std::vector<std::unique_ptr<CountCell>> heap_cells_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
