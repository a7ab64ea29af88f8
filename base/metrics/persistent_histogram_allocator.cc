/*
 * Keeps histograms in a persistent memory segment: each record holds fixed fields, two sample
 * metadata blocks and the name, and BuildHistogramFromRecord wraps a record in a live histogram
 * whose counts or sparse samples stay in the segment. CreateHistogramRecord makes records, and
 * FinishHistogramRecord then publishes or retypes them; LoadHistogram validates records found
 * later. SparseSampleRecordIndex reads sparse sample records once through one shared iterator,
 * files them by id and hands them out in order through per-id cursors. One
 * ProcessHistogramAllocator per process lives in an atomic global, and the file helpers map its
 * backing file and rotate the base, active and spare files.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/files/memory_mapped_file.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

using Reference = PersistentMemoryAllocator::Reference;

// Records read from the segment per lock acquisition, when that many remain.
constexpr size_t kMinimumRecordsPerLoad = 10;

// Null until InstallProcessHistogramAllocator compare-exchanges an allocator in;
// GetProcessHistogramAllocator reads it with acquire ordering.
std::atomic<ProcessHistogramAllocator*> g_process_allocator{nullptr};

}  // namespace

// The histogram record's layout in the segment (little-endian words).
struct PersistentHistogramAllocator::HistogramRecord {
  int32_t histogram_type;
  int32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  // Block of the bucket boundaries, bucket_count + 1 Samples, which records in the same segment
  // may share.
  uint32_t ranges_ref;
  // LoadHistogram rejects the record unless the checksum recomputed from the stored boundaries
  // matches this.
  uint32_t ranges_checksum;
  // Zero until the counts block is allocated; that one block holds the unlogged counts and then
  // the logged counts, bucket_count entries each.
  uint32_t counts_ref;
  // LoadHistogram accepts a record only when this id equals the hash of the stored name.
  HistogramSamples::Metadata samples_metadata;
  HistogramSamples::Metadata logged_metadata;
  char name_start[8];  // the name and its zero byte run into the block

  // Eight 4-byte fields (32 bytes) plus two 24-byte metadata blocks (48 bytes) put the name at
  // byte 80.
  static constexpr size_t kNameOffset = 80;
  // 80 bytes of fixed fields plus the 8 name bytes of name_start.
  static constexpr size_t kMinimumSize = 88;
};

// The offsets 80 and 88 depend on this size, so changing Metadata breaks every stored record.
static_assert(sizeof(HistogramSamples::Metadata) == 24);
// The metadata atomics live in shared segment memory, so they must work without a lock.
static_assert(std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<int32_t>::is_always_lock_free);

// --- Sparse sample records --------------------------------------------------

SparseSampleRecordIndex::SparseSampleRecordIndex(
    PersistentMemoryAllocator* allocator)
    : allocator_(allocator), iterator_(allocator) {}

SparseSampleRecordIndex::~SparseSampleRecordIndex() = default;

// records_[id] creates an empty list for an id not seen yet, so the cursor always has a list to
// read into.
std::unique_ptr<SampleRecordCursor>
SparseSampleRecordIndex::OpenRecords(uint64_t id) {
  auto cursor = std::make_unique<SampleRecordCursor>(this, id);
  AutoLock hold(lock_);
  cursor->list_ = &records_[id];
  return cursor;
}

// Reads from the shared iterator until at least 10 records have been read and one entry for the
// cursor's id is waiting, or until the iterator runs out. Every record read is filed under its own
// id, so other cursors find theirs later without reading again. Returns entries from handed_out_
// onward and stops after the first whose value equals stop. With handed_out_ 2 and values 3, 7, 9
// after it, a stop of 7 returns two references.
std::vector<Reference>
SparseSampleRecordIndex::LoadRecords(SampleRecordCursor* cursor,
                                     std::optional<int32_t> stop) {
  AutoLock hold(lock_);
  EntryList& list = *cursor->list_;
  // Entries already filed by another cursor's load count as found, but the loop still reads its
  // minimum batch.
  bool found = list.size() > cursor->handed_out_;
  size_t read = 0;
  while (!found || read < kMinimumRecordsPerLoad) {
    uint64_t id;
    int32_t value;
    const Reference reference = PersistentSampleMap::GetNextPersistentRecord(
        allocator_.get(), iterator_, &id, &value);
    // A null reference means the iterator is exhausted, so the result may be empty.
    if (!reference) break;
    ++read;
    records_[id].push_back({reference, value});
    if (id == cursor->id_) found = true;
  }

  std::vector<Reference> result;
  for (size_t i = cursor->handed_out_; i < list.size(); ++i) {
    result.push_back(list[i].reference);
    // The entry holding the stop value is included, because it is pushed before the break.
    if (stop && list[i].value == *stop) break;
  }
  return result;
}

SampleRecordCursor::SampleRecordCursor(SparseSampleRecordIndex* index,
                                       uint64_t id)
    : index_(index), id_(id), list_(nullptr) {}

// Advancing by the returned count makes the next call start after these; entries past a stop hit
// come back next time.
std::vector<Reference>
SampleRecordCursor::NextRecords(std::optional<int32_t> stop) {
  std::vector<Reference> result = index_->LoadRecords(this, stop);
  handed_out_ += result.size();
  return result;
}

// The new record goes only to the segment, not the index, and joins its id's list only when a
// later LoadRecords reads it.
Reference SampleRecordCursor::CreateRecord(int32_t value) {
  return PersistentSampleMap::CreatePersistentRecord(index_->allocator_.get(),
                                                     id_, value);
}

// --- Histogram records ------------------------------------------------------

PersistentHistogramAllocator::PersistentHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : memory_(std::move(memory)), index_(memory_.get()) {}

PersistentHistogramAllocator::~PersistentHistogramAllocator() = default;

std::unique_ptr<SampleRecordCursor>
PersistentHistogramAllocator::OpenRecords(uint64_t id) {
  return index_.OpenRecords(id);
}

std::unique_ptr<HistogramBase>
PersistentHistogramAllocator::CreateHistogramRecord(
    HistogramType type, std::string_view name, uint64_t name_hash,
    HistogramBase::Sample minimum, HistogramBase::Sample maximum,
    const BucketRanges* ranges, int32_t flags, uint32_t* reference) {
  // A corrupt segment is refused before anything is allocated.
  if (memory_->IsSegmentCorrupt()) return nullptr;

  // The name needs its own bytes plus a zero byte after the 80 fixed bytes. A 3-byte name needs
  // 84, raised to 88. A 20-byte name needs 101.
  const size_t record_size =
      std::max(name.size() + HistogramRecord::kNameOffset + 1,
               HistogramRecord::kMinimumSize);
  const Reference record_ref =
      memory_->AllocateBlock(record_size, kTypeIdHistogram);
  void* block =
      memory_->ResolveBlock(record_ref, kTypeIdHistogram, record_size);
  auto* record = static_cast<HistogramRecord*>(block);
  // Record stays null when the block can't be resolved. A non-sparse type still writes its ranges
  // first and returns null at the check below.
  if (record) {
    // The name runs past the fixed fields into the rest of the block.
    char* name_bytes = static_cast<char*>(block) + HistogramRecord::kNameOffset;
    // Clearing the fixed 88 bytes zeroes the ranges, counts and metadata fields; the name copy
    // then overwrites the start of name_start.
    std::memset(block, 0, HistogramRecord::kMinimumSize);
    std::memcpy(name_bytes, name.data(), name.size());
    // A name of 7 bytes or more ends with this terminator in the last requested byte; shorter
    // names end inside the zeroed 88 bytes.
    name_bytes[name.size()] = '\0';
    record->histogram_type = type;
    record->flags = flags | HistogramBase::kIsPersistentFlag;
    record->counts_ref = 0;
  }

  if (type != SPARSE_HISTOGRAM) {
    // At least two boundaries are needed to form one bucket.
    if (!ranges || ranges->size() < 2) return nullptr;
    const size_t boundaries = ranges->size();
    const size_t ranges_bytes = boundaries * sizeof(HistogramBase::Sample);
    Reference ranges_ref = ranges->persistent_reference();
    // The canonical layout may carry the record of another segment.
    if (ranges_ref) {
      const auto* held = static_cast<const HistogramBase::Sample*>(
          memory_->ResolveBlock(ranges_ref, kTypeIdRangesArray, ranges_bytes));
      bool same = held != nullptr;
      // Compared one value at a time. A block that can't be resolved, or any different value,
      // forces a fresh copy.
      for (size_t i = 0; same && i < boundaries; ++i)
        same = held[i] == ranges->range(i);
      if (!same) ranges_ref = 0;
    }
    if (!ranges_ref) {
      ranges_ref = memory_->AllocateBlock(ranges_bytes, kTypeIdRangesArray);
      auto* boundaries_data = static_cast<HistogramBase::Sample*>(
          memory_->ResolveBlock(ranges_ref, kTypeIdRangesArray, ranges_bytes));
      if (!boundaries_data) return nullptr;
      for (size_t i = 0; i < boundaries; ++i)
        boundaries_data[i] = ranges->range(i);
      // The ranges object now points at this block, so later records in this segment reuse it.
      ranges->set_persistent_reference(ranges_ref);
    }
    if (!record) return nullptr;
    record->minimum = minimum;
    record->maximum = maximum;
    // Eleven boundaries give ten buckets.
    record->bucket_count = static_cast<uint32_t>(boundaries - 1);
    record->ranges_ref = ranges_ref;
    record->ranges_checksum = ranges->checksum();
  } else if (!record) {
    return nullptr;
  }

  // The name view points at the copy in the segment, not at the caller's string.
  std::unique_ptr<HistogramBase> histogram = BuildHistogramFromRecord(
      record,
      std::string_view(static_cast<const char*>(block) +
                           HistogramRecord::kNameOffset,
                       name.size()),
      name_hash);
  const Reference made = memory_->ReferenceOfData(record, kTypeIdHistogram);
  if (reference) *reference = made;
  // Release ordering pairs with the acquire load behind last_created(), which ImportHistograms
  // uses to skip this record.
  last_created_.store(made, std::memory_order_release);
  return histogram;
}

// Publishes the block of a histogram the caller registered. Otherwise it retypes the block to 0
// from kTypeIdHistogram, so NextOfType(kTypeIdHistogram) scans no longer match it.
void PersistentHistogramAllocator::FinishHistogramRecord(uint32_t reference,
                                                         bool registered) {
  if (registered)
    memory_->PublishBlock(reference);
  else
    memory_->RetypeBlock(reference, 0, kTypeIdHistogram, false);
}

std::unique_ptr<HistogramBase>
PersistentHistogramAllocator::LoadHistogram(Reference reference) {
  static_assert(sizeof(HistogramRecord) == HistogramRecord::kMinimumSize);
  size_t data_size = 0;
  void* block = memory_->ResolveBlock(
      reference, kTypeIdHistogram, HistogramRecord::kMinimumSize, &data_size);
  if (!block) return nullptr;
  auto* record = static_cast<HistogramRecord*>(block);
  const char* bytes = static_cast<const char*>(block);
  const char* name_bytes = bytes + HistogramRecord::kNameOffset;
  // The scan stops before the block's last byte. With data_size 88 it reads at most 7 name bytes,
  // and the last byte is checked separately for a zero.
  const std::string_view name(
      name_bytes,
      strnlen(name_bytes, data_size - HistogramRecord::kNameOffset - 1));
  const uint64_t name_hash = HashHistogramName(name);
  const uint64_t unlogged_id = record->samples_metadata.id;
  const uint64_t logged_id = record->logged_metadata.id;
  const uint64_t logged_offset =
      record->histogram_type == SPARSE_HISTOGRAM ? 1 : 0;
  // Both ids must match the name's hash. A sparse record with unlogged id H needs logged id H + 1,
  // and the other types need H for both.
  if (name.empty() || bytes[data_size - 1] != '\0' || unlogged_id == 0 ||
      logged_id == 0 || unlogged_id != name_hash ||
      logged_id != unlogged_id + logged_offset) {
    return nullptr;
  }
  return BuildHistogramFromRecord(record, name, name_hash);
}

std::unique_ptr<HistogramBase>
PersistentHistogramAllocator::BuildHistogramFromRecord(HistogramRecord* record,
                                                       std::string_view name,
                                                       uint64_t name_hash) {
  const int32_t type = record->histogram_type;
  if (type == SPARSE_HISTOGRAM) {
    auto unlogged = std::make_unique<PersistentSampleMap>(
        name_hash, this, &record->samples_metadata);
    // The +1 keeps logged sample records apart from unlogged ones, because the index files records
    // by id.
    const uint64_t logged_id = unlogged->id() + 1;
    auto logged = std::make_unique<PersistentSampleMap>(
        logged_id, this, &record->logged_metadata);
    std::unique_ptr<HistogramBase> histogram =
        SparseHistogram::CreateWithSamples(name, std::move(unlogged),
                                           std::move(logged));
    histogram->SetFlags(static_cast<uint16_t>(record->flags));
    return histogram;
  }

  size_t ranges_size = 0;
  const auto* stored = static_cast<const HistogramBase::Sample*>(
      memory_->ResolveBlock(record->ranges_ref, kTypeIdRangesArray,
                            sizeof(HistogramBase::Sample), &ranges_size));
  const uint32_t bucket_count = record->bucket_count;
  // Needs at least two buckets and a ranges block large enough for bucket_count + 1 Samples, so
  // the copy below stays inside the block.
  if (!stored || bucket_count < 2 || bucket_count > 0x3FFFFFFE ||
      ranges_size <
          (size_t{bucket_count} + 1) * sizeof(HistogramBase::Sample)) {
    return nullptr;
  }
  auto ranges = std::make_unique<BucketRanges>(
      std::vector<HistogramBase::Sample>(stored, stored + bucket_count + 1));
  // Rebuilt boundaries must match the stored checksum, and range(1) and range(bucket_count - 1)
  // must equal the stored minimum and maximum.
  if (ranges->size() != bucket_count + 1 ||
      ranges->CalculateChecksum() != record->ranges_checksum ||
      ranges->range(1) != record->minimum ||
      ranges->range(bucket_count - 1) != record->maximum) {
    return nullptr;
  }
  // From here on, only the returned canonical object is used, because ours may have been deleted
  // as a duplicate.
  const BucketRanges* canonical =
      StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges.release());

  // Ten buckets give 20 counts: the unlogged half first, then the logged half at an offset of
  // bucket_count counts.
  const uint32_t counts_bytes = bucket_count * 2 * sizeof(HistogramBase::Count);
  // A zero counts_ref is accepted because the block is made later; a nonzero one must resolve with
  // room for both halves.
  if (record->counts_ref != 0 &&
      !memory_->ResolveBlock(record->counts_ref, kTypeIdCountsArray,
                             counts_bytes)) {
    return nullptr;
  }
  if (type != HISTOGRAM && type != LINEAR_HISTOGRAM &&
      type != BOOLEAN_HISTOGRAM && type != CUSTOM_HISTOGRAM) {
    return nullptr;
  }
  // Both deferred blocks share &record->counts_ref, with offsets 0 and bucket_count counts, so the
  // two halves come from one block.
  const PersistentMemoryAllocator::DeferredBlock unlogged_counts(
      memory_.get(), kTypeIdCountsArray, counts_bytes, 0, &record->counts_ref);
  const PersistentMemoryAllocator::DeferredBlock logged_counts(
      memory_.get(), kTypeIdCountsArray, counts_bytes,
      bucket_count * sizeof(HistogramBase::Count), &record->counts_ref);
  auto unlogged = std::make_unique<PersistentSampleVector>(
      name, name_hash, canonical, &record->samples_metadata, unlogged_counts);
  auto logged = std::make_unique<PersistentSampleVector>(
      name, name_hash, canonical, &record->logged_metadata, logged_counts);
  std::unique_ptr<HistogramBase> histogram = Histogram::CreateWithSamples(
      static_cast<HistogramType>(type), name, canonical, std::move(unlogged),
      std::move(logged));
  if (histogram) histogram->SetFlags(static_cast<uint16_t>(record->flags));
  return histogram;
}

// --- The process-wide store -------------------------------------------------

ProcessHistogramAllocator::ProcessHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : PersistentHistogramAllocator(std::move(memory)),
      import_iterator_(memory_allocator()) {}

ProcessHistogramAllocator::~ProcessHistogramAllocator() = default;

// The import iterator resumes where the last call stopped. A record that fails to load ends this
// call, but the iterator has already passed it, so it is never retried.
void ProcessHistogramAllocator::ImportHistograms() {
  // This process registered its own last record already; any other of its
  // records that comes back is deleted by the recorder as a duplicate.
  const Reference skip = last_created();
  while (true) {
    const Reference reference = import_iterator_.NextOfType(kTypeIdHistogram);
    if (!reference) return;
    if (reference == skip) continue;
    std::unique_ptr<HistogramBase> histogram = LoadHistogram(reference);
    if (!histogram) return;
    StatisticsRecorder::RegisterOrDeleteDuplicate(histogram.release());
  }
}

// Acquire pairs with the compare-exchange in InstallProcessHistogramAllocator, so a non-null
// result points at a fully built allocator.
ProcessHistogramAllocator* GetProcessHistogramAllocator() {
  return g_process_allocator.load(std::memory_order_acquire);
}

// Null, or a second install, fails the CHECK. The allocator becomes the persistent store and is
// never freed. With segment name "Foo" and 12 histograms registered earlier, it records 12 into
// "UMA.PersistentAllocator.EarlyHistograms.Foo".
void InstallProcessHistogramAllocator(
    std::unique_ptr<ProcessHistogramAllocator> allocator) {
  CHECK(allocator);
  ProcessHistogramAllocator* expected = nullptr;
  CHECK(g_process_allocator.compare_exchange_strong(expected, allocator.get()))
      << "a process keeps one histogram allocator";
  ProcessHistogramAllocator* installed = allocator.release();  // never freed
  SetPersistentHistogramStore(installed);

  // Counted after the store is set, so this is the number of histograms created before persistence
  // began.
  const size_t early = StatisticsRecorder::GetHistogramCount();
  const std::string_view name = installed->memory_allocator()->SegmentName();
  if (early > 0 && !name.empty()) {
    std::string histogram_name = "UMA.PersistentAllocator.EarlyHistograms.";
    histogram_name.append(name);
    RecordCounts100Histogram(histogram_name, static_cast<int>(early));
  }
}

// Detaches the store first, then clears the global. The released allocator moves into a static
// vector that is never freed, so it is not destroyed.
void ReleaseProcessHistogramAllocatorForTesting() {
  SetPersistentHistogramStore(nullptr);
  static auto* retired =
      new std::vector<std::unique_ptr<ProcessHistogramAllocator>>();
  if (ProcessHistogramAllocator* released =
          g_process_allocator.exchange(nullptr)) {
    retired->emplace_back(released);
  }
}

// Wraps caller-owned memory as MEM_EXTERNAL. A second call CHECK-fails inside
// InstallProcessHistogramAllocator rather than returning false.
void CreateProcessHistogramAllocatorInMemory(void* base, size_t size,
                                             size_t page_size, uint64_t id,
                                             std::string_view name) {
  InstallProcessHistogramAllocator(std::make_unique<ProcessHistogramAllocator>(
      std::make_unique<PersistentMemoryAllocator>(
          PersistentMemoryAllocator::Memory{
              base, PersistentMemoryAllocator::MEM_EXTERNAL},
          size, page_size, id, name, PersistentMemoryAllocator::kReadWrite)));
}

bool CreateProcessHistogramAllocatorWithFile(const FilePath& path, size_t size,
                                             uint64_t id, std::string_view name,
                                             bool exclusive_write) {
  // One store per process: a second one (the crash handler's, in a
  // process that keeps the set-up's) is refused before the file is touched.
  if (GetProcessHistogramAllocator()) return false;

  // FLAG_OPEN_ALWAYS opens an existing file or creates one, and file.created() says which
  // happened.
  uint32_t flags = File::FLAG_OPEN_ALWAYS | File::FLAG_READ | File::FLAG_WRITE |
                   File::FLAG_SHARE_DELETE;
  if (exclusive_write) flags |= File::FLAG_EXCLUSIVE_WRITE;
  File file(path, flags);
  if (!file.IsValid()) return false;
  const bool created = file.created();

  auto mapped = std::make_unique<MemoryMappedFile>();
  // A new file is mapped with extension to size. An existing file is mapped at its own length, and
  // size is ignored.
  const bool mapped_ok =
      created ? mapped->Initialize(std::move(file),
                                   {0, static_cast<uint64_t>(size)},
                                   MemoryMappedFile::ACCESS_READ_WRITE_EXTEND)
              : mapped->Initialize(std::move(file),
                                   MemoryMappedFile::ACCESS_READ_WRITE);
  // The mapping is written to, so it must pass the read-write rules (a
  // length that is a multiple of 8 among them).
  if (!mapped_ok ||
      !FileBackedMemoryAllocator::IsMappedFileUsable(*mapped,
                                                     /*read_only=*/false)) {
    // The mapping is dropped before the delete so it no longer holds the file. A file that already
    // existed is left in place.
    mapped.reset();
    if (created) DeleteFile(path);
    return false;
  }

  auto allocator = std::make_unique<ProcessHistogramAllocator>(
      std::make_unique<FileBackedMemoryAllocator>(
          std::move(mapped), 0, id, name,
          PersistentMemoryAllocator::kReadWrite));
  allocator->SetBackingFilePath(path);
  InstallProcessHistogramAllocator(std::move(allocator));
  return true;
}

// With name "Foo" this gives directory/Foo-active.pma.
FilePath ActiveMetricsFilePath(const FilePath& directory,
                               std::string_view name) {
  std::string base_name(name);
  base_name += "-active";
  return directory.AppendASCII(base_name).AddExtension(u".pma");
}

// With name "Foo" this gives directory/Foo-spare.pma.
FilePath SpareMetricsFilePath(const FilePath& directory,
                              std::string_view name) {
  std::string base_name(name);
  base_name += "-spare";
  return directory.AppendASCII(base_name).AddExtension(u".pma");
}

// Rotates the files, then opens the active file without exclusive write. The old active file
// becomes the base, and the spare, when present, becomes the new active file.
bool CreateProcessHistogramAllocatorInDirectory(const FilePath& directory,
                                                size_t size, uint64_t id,
                                                std::string_view name) {
  if (GetProcessHistogramAllocator()) return false;
  const FilePath base_path = directory.AppendASCII(name).AddExtension(u".pma");
  const FilePath active_path = ActiveMetricsFilePath(directory, name);
  const FilePath spare_path = SpareMetricsFilePath(directory, name);
  // The previous run's active file becomes the base file.
  if (!ReplaceFileW(active_path, base_path, nullptr)) DeleteFile(base_path);
  // An active file still present means the move failed, so nothing is opened over it.
  if (PathExists(active_path)) return false;
  // The result is ignored. Without a spare, CreateProcessHistogramAllocatorWithFile creates a
  // fresh active file of the given size.
  ReplaceFileW(spare_path, active_path, nullptr);
  return CreateProcessHistogramAllocatorWithFile(active_path, size, id, name,
                                                 /*exclusive_write=*/false);
}

}  // namespace base
