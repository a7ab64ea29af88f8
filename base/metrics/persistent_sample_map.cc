/*
 * Keeps a sparse histogram's per-value counts in SampleRecord blocks of a persistent segment and
 * mirrors them in sample_counts_, a map from each value to the atomic count inside its record.
 * Lookups check the map first, then ImportSamples pulls newly published records through the lazily
 * opened records_ reader. Only when a value is still missing is a record created and then imported
 * again, so the cell used is whichever record the import returns. If no record can be made, a heap
 * cell takes the value for the map's lifetime. Iterators read the cells in place, and the
 * extracting one zeroes each cell as it reads it.
 */
#include "base/metrics/persistent_sample_map.h"

#include <cstring>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/location.h"
#include "base/metrics/persistent_histogram_allocator.h"

namespace base {

namespace {

using Count = HistogramSamples::Count;
using Sample = HistogramSamples::Sample;

// The record's layout in the segment.
struct SampleRecord {
  uint64_t id;
  Sample value;
  std::atomic<Count> count;
};
// 8 bytes of id, 4 of value and 4 of count; AllocateBlock is asked for exactly this size.
static_assert(sizeof(SampleRecord) == 16);
// The count is updated in place in the segment's bytes, so its atomic must need no lock.
static_assert(std::atomic<Count>::is_always_lock_free);

constexpr char kSourceFile[] = "../../base/metrics/persistent_sample_map.cc";
constexpr int kCreateRecordLine = 148;
constinit char g_create_record_site = 0;

// Negates in unsigned arithmetic so that the most negative count wraps to itself instead of
// overflowing.
Count Negate(Count count) {
  return static_cast<Count>(0u - static_cast<uint32_t>(count));
}

// Entries in ascending value order, those holding 0 skipped.
class PersistentSampleMapIterator : public SampleCountIterator {
 public:
  using Cells = std::map<Sample, std::atomic<Count>*>;

  // Skipping here makes Done true at once when every cell holds 0.
  PersistentSampleMapIterator(const Cells* cells, bool extracting)
      : cells_(cells), extracting_(extracting), it_(cells->begin()) {
    SkipEmpty();
  }
  bool Done() const override { return it_ == cells_->end(); }
  void Next() override {
    CHECK(!Done());
    ++it_;
    SkipEmpty();
  }
  // Each entry is a one-value bucket, so maximum is minimum plus one; the extracting form swaps
  // the count for 0 in the same step.
  void Get(Sample* minimum, int64_t* maximum, Count* count) override {
    CHECK(!Done());
    *minimum = it_->first;
    *maximum = int64_t{it_->first} + 1;
    *count = extracting_ ? it_->second->exchange(0, std::memory_order_relaxed)
                         : it_->second->load(std::memory_order_relaxed);
  }

 private:
  void SkipEmpty() {
    while (it_ != cells_->end() &&
           it_->second->load(std::memory_order_relaxed) == 0) {
      ++it_;
    }
  }

  const Cells* const cells_;
  const bool extracting_;
  Cells::const_iterator it_;
};

}  // namespace

PersistentSampleMap::PersistentSampleMap(
    uint64_t id, PersistentHistogramAllocator* allocator, Metadata* meta)
    : HistogramSamples(id, meta), allocator_(allocator) {}

PersistentSampleMap::~PersistentSampleMap() = default;

void PersistentSampleMap::Accumulate(Sample value, Count count) {
  GetOrCreateSampleCountStorage(value)->fetch_add(count,
                                                  std::memory_order_relaxed);
  IncreaseSumAndCount(int64_t{value} * count, count);
}

// Only imports and never creates a record, so asking for an absent value adds nothing to the
// segment.
Count PersistentSampleMap::GetCount(Sample value) const {
  auto it = sample_counts_.find(value);
  CountCell* cell = it != sample_counts_.end() ? it->second : nullptr;
  if (!cell) cell = ImportSamples(value);
  return cell ? cell->load(std::memory_order_relaxed) : 0;
}

Count PersistentSampleMap::TotalCount() const {
  ImportSamples(std::nullopt);
  // Summing as uint32_t makes a total past the Count range wrap instead of overflowing.
  uint32_t total = 0;
  for (const auto& [value, cell] : sample_counts_)
    total += static_cast<uint32_t>(cell->load(std::memory_order_relaxed));
  return static_cast<Count>(total);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::Iterator() const {
  ImportSamples(std::nullopt);
  return std::make_unique<PersistentSampleMapIterator>(&sample_counts_, false);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::ExtractingIterator() {
  ImportSamples(std::nullopt);
  return std::make_unique<PersistentSampleMapIterator>(&sample_counts_, true);
}

bool PersistentSampleMap::AddSubtractImpl(SampleCountIterator* iterator,
                                          Operator op) {
  // Buckets already applied stay applied when a later one fails the width check.
  for (; !iterator->Done(); iterator->Next()) {
    Sample minimum;
    int64_t maximum;
    Count count;
    iterator->Get(&minimum, &maximum, &count);
    // A zero count is skipped so that it does not create a record.
    if (count == 0) continue;
    if (maximum != int64_t{minimum} + 1) return false;
    GetOrCreateSampleCountStorage(minimum)->fetch_add(
        op == ADD ? count : Negate(count), std::memory_order_relaxed);
  }
  return true;
}

PersistentSampleMap::CountCell*
PersistentSampleMap::GetOrCreateSampleCountStorage(Sample value) {
  auto it = sample_counts_.find(value);
  if (it != sample_counts_.end() && it->second) return it->second;
  if (CountCell* cell = ImportSamples(value)) return cell;

  // The import, not the creation, decides which record serves the value:
  // when two users of the segment make one at once, every map settles on
  // the one published first.
  if (!records_) records_ = allocator_->OpenRecords(id());
  if (records_->CreateRecord(value)) {
    if (CountCell* cell = ImportSamples(value)) return cell;
  }

  // No record: count on the heap for the life of the map.
  CountCell* cell = heap_cells_.emplace_back(new CountCell(0)).get();
  sample_counts_[value] = cell;
  return cell;
}

PersistentSampleMap::CountCell*
PersistentSampleMap::ImportSamples(std::optional<Sample> sought) const {
  if (!records_) records_ = allocator_->OpenRecords(id());
  PersistentMemoryAllocator* memory = allocator_->memory_allocator();
  while (true) {
    const std::vector<Reference> batch = records_->NextRecords(sought);
    if (batch.empty()) return nullptr;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto* record =
          memory->GetAsObject<SampleRecord>(batch[i], kTypeIdSampleRecord);
      if (!record) continue;
      // try_emplace keeps the first cell registered for a value, so a later duplicate record for
      // it is ignored.
      sample_counts_.try_emplace(record->value, &record->count);
      if (sought && record->value == *sought) {
        // The sought record must end the batch; otherwise records after it would be dropped
        // unregistered.
        CHECK_EQ(i + 1, batch.size());
        return sample_counts_[record->value];
      }
    }
  }
}

// static
PersistentSampleMap::Reference PersistentSampleMap::CreatePersistentRecord(
    PersistentMemoryAllocator* allocator, uint64_t sample_map_id,
    Sample value) {
  const Reference reference =
      allocator->AllocateBlock(sizeof(SampleRecord), kTypeIdSampleRecord);
  auto* record =
      allocator->GetAsObject<SampleRecord>(reference, kTypeIdSampleRecord);
  if (!record) {
    // A full segment is an expected failure and returns 0 without a report.
    if (allocator->IsSegmentFull()) return 0;
    static debug::CrashKey* const corrupted_key = debug::AllocateCrashKey(
        "PersistentSampleMap-corrupted", debug::CrashKeySize::Size32);
    const bool corrupt = allocator->IsSegmentCorrupt();
    debug::ScopedCrashKey scope(corrupted_key, corrupt ? "true" : "false");
    // Other failures are reported with a crash key saying whether the segment is corrupt.
    logging::CheckError::NotReached(
        Location::CreateForTesting("CreatePersistentRecord", kSourceFile,
                                   kCreateRecordLine, &g_create_record_site))
            .stream()
        << "corrupt=" << (corrupt ? 1 : 0);
    return 0;
  }
  record->id = sample_map_id;
  record->value = value;
  record->count.store(0, std::memory_order_relaxed);
  // Published only after all fields are written, so an iterator never sees a half-filled record.
  allocator->PublishBlock(reference);
  return reference;
}

// static
PersistentSampleMap::Reference PersistentSampleMap::GetNextPersistentRecord(
    const PersistentMemoryAllocator* allocator,
    PersistentMemoryAllocator::BlockIterator& iterator, uint64_t* sample_map_id,
    Sample* value) {
  while (true) {
    const Reference reference = iterator.NextOfType(kTypeIdSampleRecord);
    if (!reference) return 0;
    const auto* record =
        allocator->GetAsObject<SampleRecord>(reference, kTypeIdSampleRecord);
    // A reference that no longer resolves as a record is skipped rather than ending the walk.
    if (!record) continue;
    *sample_map_id = record->id;
    *value = record->value;
    return reference;
  }
}

}  // namespace base
