/*
 * Exercises the persistent histogram store from end to end. Records written by
 * CreateHistogramRecord are checked word by word against the segment's layout, damaged on purpose
 * and reloaded with LoadHistogram, and read back from a byte copy by a second allocator. Sparse
 * sample maps are tested through the shared record index, including records that another user
 * publishes after a map has looked, and segments too full to hold any more records. The
 * process-wide store is installed from memory, from files and from a rotating directory, and
 * threads record into it concurrently through the factory. Segments are leaked on purpose because
 * registered histograms keep pointing into them.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

using PMA = PersistentMemoryAllocator;
using Reference = PMA::Reference;

// Record field offsets, as the file format has them.
constexpr uint32_t kBucketCountOffset = 16;
// Offsets count from the record's payload, which the tests take as the reference plus 16 bytes of
// block header. The name starts at byte 80 and must end in a zero byte inside the block.
constexpr uint32_t kRangesRefOffset = 20;
constexpr uint32_t kChecksumOffset = 24;
constexpr uint32_t kCountsRefOffset = 28;
constexpr uint32_t kUnloggedIdOffset = 32;
// The ids are 64 bits wide: the zero-id case clears both words from byte 56, and the word checks
// compare only the low 32 bits of the hash.
constexpr uint32_t kLoggedIdOffset = 56;
constexpr uint32_t kNameOffset = 80;

// Reads four bytes at a byte offset from the segment's start. memcpy keeps the read legal at any
// alignment, and it also reads header words such as the block size found at the reference itself.
uint32_t Word(const PMA& memory, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, static_cast<const char*>(memory.data()) + offset, 4);
  return value;
}

// Writes in place, so a test can damage a record after it is built, and LoadHistogram then reads
// the damaged bytes.
void SetWord(PMA& memory, uint32_t offset, uint32_t value) {
  std::memcpy(const_cast<char*>(static_cast<const char*>(memory.data())) +
                  offset,
              &value, 4);
}

// Memory that stays valid for the rest of the process: histograms registered
// from it keep pointing into it. A process-wide list holds it, so it is kept
// on purpose rather than lost.
void* LeakedSegment(size_t size) {
  // uint64_t elements give 8-byte alignment, and make_unique value-initializes them, so each
  // segment starts zeroed. The size is divided by 8, and every size used here is a multiple of 8.
  static auto* kept = new std::vector<std::unique_ptr<uint64_t[]>>();
  kept->push_back(std::make_unique<uint64_t[]>(size / 8));
  return kept->back().get();
}

std::unique_ptr<PersistentHistogramAllocator>
MakeAllocator(size_t size = 64 << 10, size_t page_size = 0) {
  // MEM_EXTERNAL with kReadWrite lays out a new segment in the leaked memory; the defaults give 64
  // KiB under the name "test" with id 0.
  return std::make_unique<PersistentHistogramAllocator>(
      std::make_unique<PMA>(PMA::Memory{LeakedSegment(size), PMA::MEM_EXTERNAL},
                            size, page_size, 0, "test", PMA::kReadWrite));
}

// The canonical ranges of a linear layout.
const BucketRanges* LinearRanges(int minimum, int maximum, size_t buckets) {
  // A layout of `buckets` buckets has buckets + 1 boundaries, for example 12 for the 11 buckets
  // used below.
  auto ranges = std::make_unique<BucketRanges>(buckets + 1);
  LinearHistogram::InitializeBucketRanges(minimum, maximum, ranges.get());
  // Returns the recorder's canonical object: when equal ranges are already registered, the new
  // object is deleted and the registered one is returned.
  return StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges.release());
}

std::unique_ptr<HistogramBase> CreateLinear(PersistentHistogramAllocator& a,
                                            std::string_view name,
                                            Reference* reference) {
  // Linear 1..10 in 11 buckets with no flags. The record stays unpublished, because these helpers
  // never call FinishHistogramRecord.
  return a.CreateHistogramRecord(LINEAR_HISTOGRAM, name,
                                 HashHistogramName(name), 1, 10,
                                 LinearRanges(1, 10, 11), 0, reference);
}

std::unique_ptr<HistogramBase> CreateSparse(PersistentHistogramAllocator& a,
                                            std::string_view name,
                                            Reference* reference) {
  // Sparse records carry no bounds and no layout: minimum and maximum are 0 and the ranges pointer
  // is null.
  return a.CreateHistogramRecord(SPARSE_HISTOGRAM, name,
                                 HashHistogramName(name), 0, 0, nullptr, 0,
                                 reference);
}

class ProcessAllocatorTest : public win32::test::MachineTest {
 protected:
  // Each fixture test installs a store, and the header requires that none be installed yet, so
  // uninstalling here lets the next test install its own.
  void TearDown() override {
    // Kept alive: the recorder's histograms point into its memory.
    ReleaseProcessHistogramAllocatorForTesting();
  }
};

TEST(PersistentHistogramAllocatorTest, RecordsHoldTheHistogramsLayout) {
  auto allocator = MakeAllocator();
  const PMA& memory = *allocator->memory_allocator();
  Reference reference = 0;
  std::unique_ptr<HistogramBase> histogram =
      CreateLinear(*allocator, "Rec.Twelve12", &reference);
  ASSERT_TRUE(histogram);
  ASSERT_NE(reference, 0u);
  // The record just made is the one this allocator's own import would skip.
  EXPECT_EQ(allocator->last_created(), reference);
  EXPECT_TRUE(histogram->HasFlags(HistogramBase::kIsPersistentFlag));

  // 12 characters and 81 bytes of fields and terminator: 93 bytes.
  EXPECT_EQ(Word(memory, reference), 112u);
  // The block size is 16 bytes of header plus 93 of payload, 109, rounded up to 112. After the
  // size come the kind, a word expected to be 0x40, the minimum 1 and the maximum 10.
  const uint32_t data = reference + 16;
  EXPECT_EQ(Word(memory, data + 0), uint32_t{LINEAR_HISTOGRAM});
  EXPECT_EQ(Word(memory, data + 4), 0x40u);
  EXPECT_EQ(Word(memory, data + 8), 1u);
  EXPECT_EQ(Word(memory, data + 12), 10u);
  EXPECT_EQ(Word(memory, data + kBucketCountOffset), 11u);
  // The stored checksum must equal that of the canonical ranges for 1..10 in 11 buckets.
  EXPECT_EQ(Word(memory, data + kChecksumOffset),
            LinearRanges(1, 10, 11)->checksum());
  EXPECT_EQ(Word(memory, data + kCountsRefOffset), 0u);
  const uint64_t hash = HashHistogramName("Rec.Twelve12");
  // A linear record holds the name's hash in both ids; only the low word is compared.
  EXPECT_EQ(Word(memory, data + kUnloggedIdOffset),
            static_cast<uint32_t>(hash));
  EXPECT_EQ(Word(memory, data + kLoggedIdOffset), static_cast<uint32_t>(hash));
  EXPECT_EQ(
      std::string(static_cast<const char*>(memory.data()) + data + kNameOffset),
      "Rec.Twelve12");

  // The ranges record: 12 boundaries.
  const uint32_t ranges_ref = Word(memory, data + kRangesRefOffset);
  size_t ranges_size = 0;
  // The ranges reference must resolve under the ranges type (kTypeIdRangesArray) to 12 four-byte
  // boundaries, 48 bytes.
  ASSERT_TRUE(memory.ResolveBlock(ranges_ref, 0xBCEA225B, 48, &ranges_size));
  EXPECT_EQ(ranges_size, 48u);

  // Short names still take the 88 bytes of fields; a second histogram of
  // the layout shares its ranges record.
  Reference second = 0;
  ASSERT_TRUE(CreateLinear(*allocator, "Rec.5", &second));
  // "Rec.5" has 86 payload bytes; with the 16-byte header that is 102, rounded up to 104.
  EXPECT_EQ(Word(memory, second), 104u);
  EXPECT_EQ(Word(memory, second + 16 + kRangesRefOffset), ranges_ref);

  // Counts appear only when a second bucket is recorded.
  histogram->Add(3);
  histogram->Add(3);
  EXPECT_EQ(Word(memory, data + kCountsRefOffset), 0u);
  // The counts record then resolves under the counts type at 88 bytes, 8 for each of the 11
  // buckets.
  histogram->Add(7);
  const uint32_t counts_ref = Word(memory, data + kCountsRefOffset);
  size_t counts_size = 0;
  ASSERT_TRUE(memory.ResolveBlock(counts_ref, 0x53215531, 88, &counts_size));
  EXPECT_EQ(counts_size, 88u);

  // Sparse records: logged id one above the unlogged one.
  Reference sparse = 0;
  ASSERT_TRUE(CreateSparse(*allocator, "Rec.Sparse", &sparse));
  // The kind is SPARSE_HISTOGRAM with bucket count 0. The logged id is the name's hash plus one,
  // so the unlogged and logged sample maps get distinct ids.
  EXPECT_EQ(Word(memory, sparse + 16), uint32_t{SPARSE_HISTOGRAM});
  EXPECT_EQ(Word(memory, sparse + 16 + kBucketCountOffset), 0u);
  EXPECT_EQ(Word(memory, sparse + 16 + kLoggedIdOffset),
            static_cast<uint32_t>(HashHistogramName("Rec.Sparse") + 1));
}

TEST(PersistentHistogramAllocatorTest, LoadingChecksTheRecord) {
  // Each case builds a fresh record, applies `damage` to its payload at d (reference + 16), and
  // states whether LoadHistogram must still return a histogram.
  struct Case {
    const char* what;
    bool sparse;
    std::function<void(PMA&, uint32_t data)> damage;
    bool loads;
  };
  // Linear records load with equal ids; sparse records need the logged id to differ from the
  // unlogged one.
  const Case cases[] = {
      {"linear, logged id equal to the unlogged one", false,
       [](PMA&, uint32_t) {}, true},
      {"intact sparse", true, [](PMA&, uint32_t) {}, true},
      {"sparse with equal ids", true,
       [](PMA& m, uint32_t d) {
         SetWord(m, d + kLoggedIdOffset, Word(m, d + kUnloggedIdOffset));
       },
       false},
      {"id not the name's hash", false,
       [](PMA& m, uint32_t d) {
         // Both ids are overwritten, so they still agree with each other but no longer hold the
         // name's hash.
         SetWord(m, d + kUnloggedIdOffset, 5);
         SetWord(m, d + kLoggedIdOffset, 5);
       },
       false},
      {"zero id", false,
       [](PMA& m, uint32_t d) {
         // Clears both words of the 64-bit logged id.
         SetWord(m, d + kLoggedIdOffset, 0);
         SetWord(m, d + kLoggedIdOffset + 4, 0);
       },
       false},
      {"name without a zero byte", false,
       [](PMA& m, uint32_t d) {
         // "Ld.5" then fill to the block's end.
         for (uint32_t i = kNameOffset; i < 88; i += 4)
           SetWord(m, d + i, 0x78787878);
       },
       false},
      {"empty name", false,
       [](PMA& m, uint32_t d) { SetWord(m, d + kNameOffset, 0); }, false},
      {"one bucket", false,
       [](PMA& m, uint32_t d) { SetWord(m, d + kBucketCountOffset, 1); },
       false},
      {"more buckets than boundaries", false,
       [](PMA& m, uint32_t d) { SetWord(m, d + kBucketCountOffset, 12); },
       false},
      {"bad checksum", false,
       [](PMA& m, uint32_t d) {
         // Flipping the low bit makes the stored checksum disagree with the layout's boundaries.
         SetWord(m, d + kChecksumOffset, Word(m, d + kChecksumOffset) ^ 1);
       },
       false},
      {"no ranges record", false,
       [](PMA& m, uint32_t d) { SetWord(m, d + kRangesRefOffset, 8); }, false},
      {"counts reference to no counts", false,
       [](PMA& m, uint32_t d) {
         // The record's own block has the histogram type, not the counts type, so resolving it as
         // counts fails.
         SetWord(m, d + kCountsRefOffset, d - 16);  // the record itself
       },
       false},
      {"unknown kind", false, [](PMA& m, uint32_t d) { SetWord(m, d, 9); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh allocator for each case keeps one case's damage from reaching the next.
    auto allocator = MakeAllocator();
    Reference reference = 0;
    // "Ld.5" gives 85 payload bytes in a 104-byte block, so the payload area ends at byte 88, and
    // the no-zero-byte case fills bytes 80 to 87.
    const std::string name = c.sparse ? "Ld.S" : "Ld.5";
    ASSERT_TRUE(c.sparse ? CreateSparse(*allocator, name, &reference)
                         : CreateLinear(*allocator, name, &reference));
    c.damage(*allocator->memory_allocator(), reference + 16);
    std::unique_ptr<HistogramBase> loaded = allocator->LoadHistogram(reference);
    // Only the cases marked to load return a histogram, and a loaded histogram keeps the record's
    // name.
    EXPECT_EQ(loaded != nullptr, c.loads);
    if (loaded) {
      EXPECT_EQ(loaded->histogram_name(), name);
    }
    // In none of these cases does rejecting a record mark the segment corrupt.
    EXPECT_FALSE(allocator->memory_allocator()->IsSegmentCorrupt());
  }
}

TEST(PersistentHistogramAllocatorTest, SamplesSurviveInTheSegmentsBytes) {
  auto writer = MakeAllocator();
  Reference linear_ref = 0;
  Reference single_ref = 0;
  Reference sparse_ref = 0;
  Reference custom_ref = 0;
  {
    auto linear = CreateLinear(*writer, "Keep.Linear", &linear_ref);
    auto single = CreateLinear(*writer, "Keep.Single", &single_ref);
    auto sparse = CreateSparse(*writer, "Keep.Sparse", &sparse_ref);
    // The custom layout is built from {5, 50, 500}. The minimum and maximum passed are the
    // canonical ranges' second boundary and the one before the last.
    auto custom_ranges = CustomHistogram::CreateRanges({5, 50, 500});
    const BucketRanges* custom_canonical =
        StatisticsRecorder::RegisterOrDeleteDuplicateRanges(
            custom_ranges.release());
    auto custom = writer->CreateHistogramRecord(
        CUSTOM_HISTOGRAM, "Keep.Custom", HashHistogramName("Keep.Custom"),
        custom_canonical->range(1),
        custom_canonical->range(custom_canonical->size() - 2), custom_canonical,
        0, &custom_ref);
    ASSERT_TRUE(linear && single && sparse && custom);
    // The linear sum is 2 × 3 + 9 × 1 = 15, checked after reloading.
    linear->AddCount(2, 3);
    linear->AddCount(9, 1);
    single->AddCount(4, 2);
    // Sparse values need no layout, so both -7 and 1000 are kept.
    sparse->AddCount(-7, 2);
    sparse->AddCount(1000, 1);
    custom->AddCount(60, 4);
    custom->AddCount(6, 1);
    // The histograms go; their samples stay in the segment.
  }

  // Another reader of a copy of the bytes.
  const PMA& written = *writer->memory_allocator();
  // Only the bytes in use are copied; the rest of the copy is already zero from LeakedSegment.
  const size_t used = written.UsedBytes();
  void* copy = LeakedSegment(64 << 10);
  std::memcpy(copy, written.data(), used);
  // kReadWriteExisting opens the segment already in the copy instead of laying out a new one, and
  // the name is left empty.
  PersistentHistogramAllocator reader(
      std::make_unique<PMA>(PMA::Memory{copy, PMA::MEM_EXTERNAL}, 64 << 10, 0,
                            0, "", PMA::kReadWriteExisting));

  auto linear = reader.LoadHistogram(linear_ref);
  ASSERT_TRUE(linear);
  auto samples = linear->SnapshotSamples();
  EXPECT_EQ(samples->GetCount(2), 3);
  EXPECT_EQ(samples->GetCount(9), 1);
  EXPECT_EQ(samples->sum(), 15);

  auto single = reader.LoadHistogram(single_ref);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->SnapshotSamples()->GetCount(4), 2);

  // The sparse counts are rebuilt from the copy's sample records alone: 2 + 1 = 3 in all.
  auto sparse = reader.LoadHistogram(sparse_ref);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->GetHistogramType(), SPARSE_HISTOGRAM);
  auto sparse_samples = sparse->SnapshotSamples();
  EXPECT_EQ(sparse_samples->GetCount(-7), 2);
  EXPECT_EQ(sparse_samples->GetCount(1000), 1);
  EXPECT_EQ(sparse_samples->TotalCount(), 3);

  auto custom = reader.LoadHistogram(custom_ref);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->GetHistogramType(), CUSTOM_HISTOGRAM);
  auto custom_samples = custom->SnapshotSamples();
  // 6 and 60 fall into different buckets of the custom layout, holding 1 and 4 samples.
  EXPECT_EQ(custom_samples->GetCount(60), 4);
  EXPECT_EQ(custom_samples->GetCount(6), 1);

  // Recording through the reader reaches the same counts record.
  linear->AddCount(2, 1);
  // A fresh load reads the counts record that the earlier load wrote to: 3 + 1 = 4.
  EXPECT_EQ(reader.LoadHistogram(linear_ref)->SnapshotSamples()->GetCount(2),
            4);
}

TEST(PersistentHistogramAllocatorTest, PersistentHistogramsPrintAsHeapOnes) {
  auto allocator = MakeAllocator();
  Reference reference = 0;
  auto persistent = CreateLinear(*allocator, "Print.Same", &reference);
  ASSERT_TRUE(persistent);
  // The factory's histogram must not be persistent, so that the two histograms differ only in
  // their flags.
  HistogramBase* heap = LinearHistogram::FactoryGet("Print.Same", 1, 10, 11, 0);
  ASSERT_FALSE(heap->HasFlags(HistogramBase::kIsPersistentFlag));
  for (int value : {1, 4, 4, 9}) {
    persistent->Add(value);
    heap->Add(value);
  }
  std::string persistent_text;
  std::string heap_text;
  // The texts are compared from the first newline, which leaves out the first line, where the
  // flags appear.
  persistent->WriteAscii(&persistent_text);
  heap->WriteAscii(&heap_text);
  // Only the flags differ.
  EXPECT_EQ(persistent_text.substr(persistent_text.find('\n')),
            heap_text.substr(heap_text.find('\n')));
  // The samples 1, 4, 4 and 9 give a mean of 18 / 4 = 4.5.
  EXPECT_NE(persistent_text.find("recorded 4 samples, mean = 4.5"),
            std::string::npos);
}

TEST(PersistentSampleMapTest, RecordsOfOtherMapsAndLateRecordsAreImported) {
  auto allocator = MakeAllocator();
  PMA* memory = allocator->memory_allocator();
  constexpr uint64_t kId = 0x1000;
  // Records already in the segment: two of this map, one of the logged map.
  auto add_record = [&](uint64_t id, int value, int count) {
    // The count is written straight into byte 12 of the record's payload, where the map reads it.
    const Reference reference =
        PersistentSampleMap::CreatePersistentRecord(memory, id, value);
    ASSERT_NE(reference, 0u);
    auto* data = static_cast<char*>(memory->ResolveBlock(reference, 0, 16));
    std::memcpy(data + 12, &count, 4);
  };
  add_record(kId, 1, 5);
  // kId + 1 is the id a logged map of the same histogram would use; its count of 100 must stay out
  // of this map's totals.
  add_record(kId + 1, 1, 100);
  add_record(kId, 2, 7);

  HistogramSamples::Metadata meta;
  // The new map picks up the records of kId already in the segment: 5 + 7 = 12.
  PersistentSampleMap map(kId, allocator.get(), &meta);
  EXPECT_EQ(map.GetCount(2), 7);
  EXPECT_EQ(map.GetCount(1), 5);
  EXPECT_EQ(map.TotalCount(), 12);

  // A record published by another user after this map looked.
  add_record(kId, 3, 1);
  // Asking for the total reads records published since the last look, so the late count of 1 gives
  // 13.
  EXPECT_EQ(map.TotalCount(), 13);
  map.Accumulate(2, 1);
  EXPECT_EQ(map.GetCount(2), 8);

  // A second map of the same id shares the records.
  HistogramSamples::Metadata other_meta;
  // The same id shares the same list in the index, so each map sees the records the other makes.
  PersistentSampleMap other(kId, allocator.get(), &other_meta);
  other.Accumulate(4, 2);
  EXPECT_EQ(other.GetCount(2), 8);
  EXPECT_EQ(map.GetCount(4), 2);

  // The iteration runs in value order and leaves out the other map's
  // record.
  auto iterator = map.Iterator();
  std::vector<int> values;
  // Each sparse bucket spans one value, so the maximum is the minimum plus one.
  for (; !iterator->Done(); iterator->Next()) {
    int minimum;
    int64_t maximum;
    int count;
    iterator->Get(&minimum, &maximum, &count);
    EXPECT_EQ(maximum, minimum + 1);
    values.push_back(minimum);
  }
  // Value 1 appears once, although the kId + 1 map also has a record for 1.
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4}));
}

TEST(PersistentSampleMapTest, AFullSegmentStillCounts) {
  // Room for the sparse record, then nothing.
  auto allocator = MakeAllocator(224);
  Reference reference = 0;
  auto histogram = CreateSparse(*allocator, "Full.Sparse", &reference);
  ASSERT_TRUE(histogram);
  // After 9 is added the segment is full; the count is still reported, yet no sample record exists
  // in the segment.
  histogram->Add(9);
  EXPECT_TRUE(allocator->memory_allocator()->IsSegmentFull());
  EXPECT_EQ(histogram->SnapshotSamples()->GetCount(9), 1);
  PMA::BlockIterator iterator(allocator->memory_allocator());
  // NextOfType returns 0 when no block of the sample-record type is found.
  EXPECT_EQ(iterator.NextOfType(PersistentSampleMap::kTypeIdSampleRecord), 0u);
}

TEST(PersistentSampleVectorTest, AFullSegmentCountsOnTheHeap) {
  // Room for the record and its ranges, but not its counts.
  auto allocator = MakeAllocator(344);
  Reference reference = 0;
  auto histogram = CreateLinear(*allocator, "Full.Linear", &reference);
  ASSERT_TRUE(histogram);
  // Both samples must be reported even though the counts record could not be made.
  histogram->Add(2);
  histogram->Add(5);
  EXPECT_TRUE(allocator->memory_allocator()->IsSegmentFull());
  auto samples = histogram->SnapshotSamples();
  EXPECT_EQ(samples->GetCount(2), 1);
  EXPECT_EQ(samples->GetCount(5), 1);
}

TEST_F(ProcessAllocatorTest, ImportRegistersOtherUsersHistogramsOnce) {
  constexpr size_t kSize = 64 << 10;
  void* memory = LeakedSegment(kSize);
  // Page size 0 and id 0. Once installed, the store receives every histogram the factory creates.
  CreateProcessHistogramAllocatorInMemory(memory, kSize, 0, 0, "Shared");
  ProcessHistogramAllocator* process = GetProcessHistogramAllocator();
  ASSERT_TRUE(process);

  // Made here: in the segment, and in the recorder once.
  HistogramBase* own = LinearHistogram::FactoryGet("Import.Own", 1, 10, 11, 0);
  EXPECT_TRUE(own->HasFlags(HistogramBase::kIsPersistentFlag));
  own->Add(3);

  // Made by another user of the same memory.
  PersistentHistogramAllocator other(
      std::make_unique<PMA>(PMA::Memory{memory, PMA::MEM_EXTERNAL}, kSize, 0, 0,
                            "", PMA::kReadWriteExisting));
  Reference reference = 0;
  // A second allocator over the same bytes stands for another user; its record is published only
  // when FinishHistogramRecord runs.
  auto foreign = CreateLinear(other, "Import.Foreign", &reference);
  ASSERT_TRUE(foreign);
  foreign->Add(5);
  other.FinishHistogramRecord(reference, true);

  const size_t before = StatisticsRecorder::GetHistogramCount();
  // The lookup itself brings the foreign histogram into the recorder: the count rises by one, and
  // the samples are those written through `other`.
  HistogramBase* found = StatisticsRecorder::FindHistogram("Import.Foreign");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->SnapshotSamples()->GetCount(5), 1);
  EXPECT_EQ(StatisticsRecorder::GetHistogramCount(), before + 1);
  // Repeated imports find nothing new, so neither the foreign record nor the store's own record is
  // registered a second time.
  process->ImportHistograms();
  process->ImportHistograms();
  EXPECT_EQ(StatisticsRecorder::GetHistogramCount(), before + 1);
  // The recorder still holds the factory's own object for "Import.Own".
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Import.Own"), own);
}

TEST_F(ProcessAllocatorTest, ADumpInsideAnAllocationAllocatesSafely) {
  // Small pages, so that a block soon misses the rest of a page: the report
  // of the wasted tail records a histogram, which allocates in the same
  // segment while the first allocation is under way.
  constexpr size_t kSize = 16 << 10;
  CreateProcessHistogramAllocatorInMemory(LeakedSegment(kSize), kSize, 1024, 0,
                                          "Nested");
  PMA* memory = GetProcessHistogramAllocator()->memory_allocator();
  ASSERT_EQ(
      StatisticsRecorder::FindHistogram("Stability.DumpWithoutCrashingStatus"),
      nullptr);
  // Leave 40 bytes in the current page.
  auto rest = [&] { return 1024 - memory->UsedBytes() % 1024; };
  // rest() is the number of bytes left in the current 1024-byte page. When fewer than 64 remain,
  // the page is filled first, 16 bytes of it going to the block header.
  if (rest() < 64) {
    ASSERT_NE(memory->AllocateBlock(rest() - 16, 0x77), 0u);
  }
  // For example, with 200 bytes used, rest is 824; a 768-byte payload plus 16 of header leaves 40.
  ASSERT_NE(memory->AllocateBlock(rest() - 40 - 16, 0x77), 0u);
  ASSERT_EQ(rest(), 40u);

  // 100 bytes do not fit in 40, so the page tail is wasted. The report then records its histogram
  // in this same segment during this allocation, and the outer block must still resolve with the
  // segment intact.
  const Reference outer = memory->AllocateBlock(100, 0x77);
  EXPECT_NE(outer, 0u);
  EXPECT_NE(memory->ResolveBlock(outer, 0x77, 100), nullptr);
  EXPECT_FALSE(memory->IsSegmentCorrupt());

  HistogramBase* status =
      StatisticsRecorder::FindHistogram("Stability.DumpWithoutCrashingStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->HasFlags(HistogramBase::kIsPersistentFlag));
  // The report recorded at least one sample of 0.
  EXPECT_GE(status->SnapshotSamples()->GetCount(0), 1);
  // The nested record is published and does not overlap the outer block.
  PMA::BlockIterator iterator(memory);
  size_t nested_size = 0;
  const Reference nested = iterator.NextOfType(
      PersistentHistogramAllocator::kTypeIdHistogram, &nested_size);
  ASSERT_NE(nested, 0u);
  // The outer block spans 16 + 100, rounded up to 120 bytes; the nested record must end before it
  // or start after it.
  EXPECT_TRUE(nested + 16 + nested_size <= outer || outer + 120 <= nested);
}

TEST_F(ProcessAllocatorTest, FilesBackTheStoreAndDamagedFilesAreSafe) {
  const FilePath directory(u"C:\\metrics");
  ASSERT_TRUE(CreateDirectory(directory));

  // A new file is made at the given size and backs the store.
  const FilePath fresh = directory.AppendASCII("fresh.pma");
  ASSERT_TRUE(
      CreateProcessHistogramAllocatorWithFile(fresh, 8192, 0, "Fresh", true));
  ProcessHistogramAllocator* process = GetProcessHistogramAllocator();
  EXPECT_EQ(process->BackingFilePath(), fresh);
  EXPECT_EQ(GetFileSize(fresh), 8192);
  // One store per process: a second file is refused and not made.
  const FilePath second = directory.AppendASCII("second.pma");
  // While a store is installed, both the file form and the directory form refuse and create no
  // file.
  EXPECT_FALSE(
      CreateProcessHistogramAllocatorWithFile(second, 8192, 0, "Second", true));
  EXPECT_FALSE(
      CreateProcessHistogramAllocatorInDirectory(directory, 8192, 0, "Second"));
  EXPECT_FALSE(PathExists(second));
  EXPECT_FALSE(PathExists(ActiveMetricsFilePath(directory, "Second")));
  // The store is uninstalled before the damaged files are tried, because each of them installs its
  // own.
  ReleaseProcessHistogramAllocatorForTesting();

  // A valid segment to damage.
  std::string valid(1024, '\0');
  {
    // The first PMA lays out a new segment in the string's buffer. The writer then opens it as
    // existing and adds a finished, registered linear histogram with samples 2 and 4.
    PMA segment(PMA::Memory{valid.data(), PMA::MEM_EXTERNAL}, valid.size(), 0,
                0, "Damaged", PMA::kReadWrite);
    PersistentHistogramAllocator writer(
        std::make_unique<PMA>(PMA::Memory{valid.data(), PMA::MEM_EXTERNAL},
                              valid.size(), 0, 0, "", PMA::kReadWriteExisting));
    Reference reference = 0;
    auto histogram = CreateLinear(writer, "Damaged.Linear", &reference);
    ASSERT_TRUE(histogram);
    histogram->Add(2);
    histogram->Add(4);
    writer.FinishHistogramRecord(reference, true);
  }
  // The segment was built in place in the string's buffer, whose 8-byte alignment this checks.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(valid.data()) % 8, 0u);

  // Copies the valid segment and overwrites one header word at a byte offset.
  auto with_word = [&](uint32_t offset, uint32_t value) {
    std::string bytes = valid;
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
  };
  enum Outcome {
    kRefused,
    kSkipped,  // accepted, but the damaged histogram is not imported
    kCorrupt,  // accepted and marked corrupt
  };
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
  } const cases[] = {
      {"empty", "", kRefused},
      {"shorter than a header", valid.substr(0, 56), kRefused},
      {"length not a multiple of 8", valid.substr(0, 1020), kRefused},
      {"cut after the histogram's record", valid.substr(0, 200), kSkipped},
      {"cut inside the histogram's record", valid.substr(0, 160), kCorrupt},
      {"unknown version", with_word(12, 9), kCorrupt},
      {"no free pointer", with_word(40, 0), kCorrupt},
      {"stored size not a multiple of 8", with_word(4, 1020), kCorrupt},
      {"stored page size not a divisor", with_word(8, 1000), kCorrupt},
      {"queue link out of the segment", with_word(60, 0x10000000), kCorrupt},
      {"garbage without a cookie", std::string(1024, 'g'), kCorrupt},
  };
  int index = 0;
  // Each case is written to a file of its own and opened with exclusive_write false. Empty, too
  // short or odd-length files are refused; the others are accepted and judged on import.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FilePath path =
        directory.AppendASCII("damaged" + std::to_string(index++) + ".pma");
    ASSERT_TRUE(win32::test::WriteTestFile(path.value(), c.bytes));
    // 8192 is the size for a file the call would make; each of these files exists already.
    EXPECT_EQ(CreateProcessHistogramAllocatorWithFile(path, 8192, 0, "Damaged",
                                                      false),
              c.outcome != kRefused);
    // A file that was there before is never deleted.
    EXPECT_TRUE(PathExists(path));
    if (c.outcome == kRefused) {
      EXPECT_EQ(GetProcessHistogramAllocator(), nullptr);
      continue;
    }
    ProcessHistogramAllocator* damaged = GetProcessHistogramAllocator();
    ASSERT_NE(damaged, nullptr);
    // Importing is where the damage shows. The file cut at 200 bytes loses the histogram without
    // being marked corrupt, while every other accepted case marks the segment corrupt.
    damaged->ImportHistograms();
    if (c.outcome == kSkipped) {
      EXPECT_EQ(StatisticsRecorder::FindHistogram("Damaged.Linear"), nullptr);
      EXPECT_FALSE(damaged->memory_allocator()->IsSegmentCorrupt());
    } else {
      EXPECT_TRUE(damaged->memory_allocator()->IsSegmentCorrupt());
    }
    // Recording still works, on the heap.
    LinearHistogram::FactoryGet("Damaged.After" + std::to_string(index), 1, 10,
                                11, 0)
        ->Add(1);
    // Uninstalls the store so that the next case can install its file.
    ReleaseProcessHistogramAllocatorForTesting();
  }

  // A size that cannot carry a segment: the file this call made goes again.
  const FilePath odd = directory.AppendASCII("odd.pma");
  // 100 bytes cannot hold a segment, so the call fails after making the file and then deletes it.
  EXPECT_FALSE(
      CreateProcessHistogramAllocatorWithFile(odd, 100, 0, "Odd", false));
  EXPECT_FALSE(PathExists(odd));
}

std::string g_reported_file_name;
// Runs in place of a dump and keeps the value the file-name crash key has at that moment.
void KeepFileNameKey() {
  g_reported_file_name =
      debug::ReadCrashKeyValue("PMA-DBG-file_name").value_or("");
}

TEST_F(ProcessAllocatorTest, AWastedPageTailNamesTheBackingFile) {
  // The crash key backend lets the key be set and read, and the dump function is replaced by
  // KeepFileNameKey.
  debug::CreateCrashKeyBackend();
  debug::SetDumpWithoutCrashingFunction(&KeepFileNameKey);
  debug::ResetDumpWithoutCrashingForTesting(nullptr);
  const FilePath path(u"C:\\Tail.pma");
  ASSERT_TRUE(
      CreateProcessHistogramAllocatorWithFile(path, 8192, 0, "Tail", false));
  // Any segment's page-tail report names the process store's file.
  PMA paged(PMA::Memory{LeakedSegment(4096), PMA::MEM_EXTERNAL}, 4096, 1024, 0,
            "", PMA::kReadWrite);
  // Leaves 40 bytes in the first page: 1024 - 64 - 40 = 920, of which 16 bytes are the block
  // header.
  ASSERT_NE(paged.AllocateBlock(1024 - 64 - 40 - 16, 0x77), 0u);
  // 100 bytes do not fit in 40, so the block starts on the next page, at 1024, and the wasted tail
  // is reported.
  EXPECT_EQ(paged.AllocateBlock(100, 0x77), 1024u);
  // The report gives only the base name of the process store's file, even though this segment has
  // no file.
  EXPECT_EQ(g_reported_file_name, "Tail.pma");
  // Cleared after the report.
  EXPECT_EQ(debug::ReadCrashKeyValue("PMA-DBG-file_name").value_or(""), "");
  debug::SetDumpWithoutCrashingFunction(nullptr);
}

TEST_F(ProcessAllocatorTest, TheDirectoryFormRotatesItsFiles) {
  const FilePath directory(u"C:\\crash_metrics");
  ASSERT_TRUE(CreateDirectory(directory));
  const FilePath base = directory.AppendASCII("Rotating.pma");
  const FilePath active = ActiveMetricsFilePath(directory, "Rotating");
  const FilePath spare = SpareMetricsFilePath(directory, "Rotating");
  EXPECT_EQ(active, directory.AppendASCII("Rotating-active.pma"));
  EXPECT_EQ(spare, directory.AppendASCII("Rotating-spare.pma"));
  // The previous run's active file holds text, not a segment; the spare holds 4096 zero bytes.
  ASSERT_TRUE(win32::test::WriteTestFile(active.value(), "previous run"));
  ASSERT_TRUE(win32::test::WriteTestFile(spare.value(), std::string(4096, 0)));

  ASSERT_TRUE(CreateProcessHistogramAllocatorInDirectory(directory, 8192, 0,
                                                         "Rotating"));
  // The old active file is renamed to Rotating.pma with its content unchanged, and the spare is
  // gone because it became the active file.
  EXPECT_EQ(win32::test::ReadTestFile(base.value()), "previous run");
  EXPECT_FALSE(PathExists(spare));
  // The spare was mapped whole.
  EXPECT_EQ(GetFileSize(active), 4096);
  ProcessHistogramAllocator* process = GetProcessHistogramAllocator();
  EXPECT_EQ(process->BackingFilePath(), active);
  // The segment takes the spare's size, 4096, not the 8192 asked for.
  EXPECT_EQ(process->memory_allocator()->size(), 4096u);
  EXPECT_EQ(process->memory_allocator()->SegmentName(), "Rotating");
}

// Threads create and record the same histograms in the process's segment:
// one record per name, and no sample lost while counts records are made.
TEST(PersistentHistogramConcurrencyTest, ThreadsRecordIntoTheSegment) {
  constexpr size_t kSize = 256 << 10;
  CreateProcessHistogramAllocatorInMemory(LeakedSegment(kSize), kSize, 0, 0,
                                          "Threads");
  constexpr int kThreads = 4;
  constexpr int kSamples = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread adds 300 samples to each shared histogram and to a histogram named after the
    // thread.
    threads.emplace_back([t] {
      for (int i = 0; i < kSamples; ++i) {
        LinearHistogram::FactoryGet("Threads.Linear", 1, 100, 20, 0)
            ->Add(i % 50);
        SparseHistogram::FactoryGet("Threads.Sparse", 0)->Add(i % 7);
        LinearHistogram::FactoryGet("Threads.Own" + std::to_string(t), 1, 10,
                                    11, 0)
            ->Add(i % 3);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  ProcessHistogramAllocator* process = GetProcessHistogramAllocator();
  EXPECT_FALSE(process->memory_allocator()->IsSegmentCorrupt());
  HistogramBase* linear = StatisticsRecorder::FindHistogram("Threads.Linear");
  ASSERT_NE(linear, nullptr);
  EXPECT_TRUE(linear->HasFlags(HistogramBase::kIsPersistentFlag));
  // 4 threads × 300 samples = 1200 in each shared histogram, with none lost.
  EXPECT_EQ(linear->SnapshotSamples()->TotalCount(), kThreads * kSamples);
  HistogramBase* sparse = StatisticsRecorder::FindHistogram("Threads.Sparse");
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->SnapshotSamples()->TotalCount(), kThreads * kSamples);

  // Each name has one published record.
  PMA::BlockIterator iterator(process->memory_allocator());
  std::multiset<std::string> names;
  // Walks the published histogram records and collects the names read at payload offset 80.
  while (const Reference reference = iterator.NextOfType(
             PersistentHistogramAllocator::kTypeIdHistogram)) {
    names.insert(
        static_cast<const char*>(
            process->memory_allocator()->ResolveBlock(reference, 0, 88)) +
        kNameOffset);
  }
  EXPECT_EQ(names.count("Threads.Linear"), 1u);
  EXPECT_EQ(names.count("Threads.Sparse"), 1u);
  // Only thread 0 creates "Threads.Own0", and it must still have exactly one record.
  EXPECT_EQ(names.count("Threads.Own0"), 1u);
  // The store is uninstalled here, because this test does not use the fixture.
  ReleaseProcessHistogramAllocatorForTesting();
}

}  // namespace
}  // namespace base
