// Histograms kept inside a persistent segment: each histogram is a record
// naming its kind, layout and name, with its bucket boundaries and counts in
// records of their own, so that the segment alone is enough to rebuild every
// histogram and its samples, here or in another process that reads the
// segment or its file. The process-wide instance receives every histogram
// the factory creates while it is installed.
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_persistence.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/synchronization/lock.h"

namespace base {

class BucketRanges;
class SampleRecordCursor;

// The sample records of every sparse histogram in one segment, sorted by
// the id of the map they belong to as they are found.
class SparseSampleRecordIndex {
 public:
  using Reference = PersistentMemoryAllocator::Reference;

  explicit SparseSampleRecordIndex(PersistentMemoryAllocator* allocator);
  SparseSampleRecordIndex(const SparseSampleRecordIndex&) = delete;
  SparseSampleRecordIndex& operator=(const SparseSampleRecordIndex&) = delete;
  ~SparseSampleRecordIndex();

  // A cursor over the records of `id`, with nothing handed out yet.
  std::unique_ptr<SampleRecordCursor> OpenRecords(uint64_t id);

 private:
  friend class SampleRecordCursor;

  struct Entry {
    Reference reference;
    int32_t value;
  };
  using EntryList = std::vector<Entry>;

  // The references of the cursor's list past those handed out, after
  // reading at least 10 more records from the segment when any remain;
  // stops after the entry whose value is `stop`.
  std::vector<Reference> LoadRecords(SampleRecordCursor* cursor,
                                     std::optional<int32_t> stop);

  const CheckedPtr<PersistentMemoryAllocator> allocator_;
  Lock lock_;
  PersistentMemoryAllocator::BlockIterator iterator_;  // guarded by lock_
  std::map<uint64_t, EntryList> records_;              // guarded by lock_
};

// One sparse sample map's view of the index.
class SampleRecordCursor {
 public:
  using Reference = PersistentMemoryAllocator::Reference;

  SampleRecordCursor(SparseSampleRecordIndex* index, uint64_t id);
  SampleRecordCursor(const SampleRecordCursor&) = delete;
  SampleRecordCursor& operator=(const SampleRecordCursor&) = delete;

  // The records of this id not handed out before, up to (and including)
  // the one holding `stop` when given; empty when none are left.
  std::vector<Reference> NextRecords(std::optional<int32_t> stop);
  // A new, published record for the value; 0 on failure.
  Reference CreateRecord(int32_t value);

  uint64_t id() const { return id_; }

 private:
  friend class SparseSampleRecordIndex;

  SparseSampleRecordIndex* const index_;
  const uint64_t id_;
  uint64_t handed_out_ = 0;
  SparseSampleRecordIndex::EntryList* list_;  // in the index, guarded there
};

class PersistentHistogramAllocator : public PersistentHistogramStore {
 public:
  using Reference = PersistentMemoryAllocator::Reference;

  static constexpr uint32_t kTypeIdHistogram = 0xF1645913;
  static constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
  static constexpr uint32_t kTypeIdCountsArray = 0x53215531;

  explicit PersistentHistogramAllocator(
      std::unique_ptr<PersistentMemoryAllocator> memory);
  PersistentHistogramAllocator(const PersistentHistogramAllocator&) = delete;
  PersistentHistogramAllocator&
  operator=(const PersistentHistogramAllocator&) = delete;
  ~PersistentHistogramAllocator() override;

  PersistentMemoryAllocator* memory_allocator() { return memory_.get(); }
  const PersistentMemoryAllocator* memory_allocator() const {
    return memory_.get();
  }

  // PersistentHistogramStore: records made here stay unpublished until
  // FinishHistogramRecord; only the process-wide allocator imports.
  std::unique_ptr<HistogramBase> CreateHistogramRecord(
      HistogramType type, std::string_view name, uint64_t name_hash,
      HistogramBase::Sample minimum, HistogramBase::Sample maximum,
      const BucketRanges* ranges, int32_t flags, uint32_t* reference) override;
  void FinishHistogramRecord(uint32_t reference, bool registered) override;
  void ImportHistograms() override {}

  // The histogram of a record, or null when the record fails its checks.
  std::unique_ptr<HistogramBase> LoadHistogram(Reference reference);

  // The sample records of a sparse map of this segment.
  std::unique_ptr<SampleRecordCursor> OpenRecords(uint64_t id);

  void CreateUsageHistogram(std::string_view name) {
    memory_->CreateUsageHistogram(name);
  }
  void RecordUsage() { memory_->RecordUsage(); }

  // The record this allocator made last, which its own import skips.
  Reference last_created() const {
    return last_created_.load(std::memory_order_acquire);
  }

 private:
  struct HistogramRecord;

  std::unique_ptr<HistogramBase>
  BuildHistogramFromRecord(HistogramRecord* record, std::string_view name,
                           uint64_t name_hash);

  const std::unique_ptr<PersistentMemoryAllocator> memory_;
  SparseSampleRecordIndex index_;
  std::atomic<Reference> last_created_{0};
};

// The process-wide store. Once installed it lives until the process ends.
class ProcessHistogramAllocator : public PersistentHistogramAllocator {
 public:
  explicit ProcessHistogramAllocator(
      std::unique_ptr<PersistentMemoryAllocator> memory);
  ~ProcessHistogramAllocator() override;

  // Registers the histograms published since the last call, each once; a
  // record that fails its checks ends the call (the next one goes on after
  // it).
  void ImportHistograms() override;

  const FilePath& BackingFilePath() const { return backing_file_path_; }
  bool HasBackingFile() const { return !backing_file_path_.empty(); }
  void SetBackingFilePath(const FilePath& path) { backing_file_path_ = path; }

 private:
  PersistentMemoryAllocator::BlockIterator import_iterator_;
  FilePath backing_file_path_;
};

// The installed store, or null.
ProcessHistogramAllocator* GetProcessHistogramAllocator();
// Installs `allocator`; there must be none yet.
void InstallProcessHistogramAllocator(
    std::unique_ptr<ProcessHistogramAllocator> allocator);

// The store over memory the caller keeps for the life of the process.
void CreateProcessHistogramAllocatorInMemory(void* base, size_t size,
                                             size_t page_size, uint64_t id,
                                             std::string_view name);
// The store over a mapped file, made `size` bytes long when absent; false
// when a store is installed already or the file cannot be opened, mapped
// or used (a file this call made is deleted again).
bool CreateProcessHistogramAllocatorWithFile(const FilePath& path, size_t size,
                                             uint64_t id, std::string_view name,
                                             bool exclusive_write);
// The store over `<directory>\<name>-active.pma`: the previous run's active
// file becomes `<name>.pma` and a spare file, when present, the new active
// one.
bool CreateProcessHistogramAllocatorInDirectory(const FilePath& directory,
                                                size_t size, uint64_t id,
                                                std::string_view name);
FilePath ActiveMetricsFilePath(const FilePath& directory,
                               std::string_view name);
FilePath SpareMetricsFilePath(const FilePath& directory, std::string_view name);

// Uninstalls the store without destroying it: histograms registered from
// it keep pointing into its memory, so it is kept for the rest of the
// process.
void ReleaseProcessHistogramAllocatorForTesting();

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
