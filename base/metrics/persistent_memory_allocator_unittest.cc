#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"

namespace base {
namespace {

using PMA = PersistentMemoryAllocator;

constexpr uint32_t kTypeA = 0x1111;
constexpr uint32_t kTypeB = 0x2222;

// Zeroed, 8-aligned memory for a segment.
class Segment {
 public:
  explicit Segment(size_t size) : words_((size + 7) / 8, 0), size_(size) {}
  void* data() { return words_.data(); }
  size_t size() const { return size_; }
  uint32_t Word(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(words_.data()) + offset,
                4);
    return value;
  }
  void SetWord(uint32_t offset, uint32_t value) {
    std::memcpy(reinterpret_cast<char*>(words_.data()) + offset, &value, 4);
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

std::unique_ptr<PMA> Attach(Segment& segment, size_t page_size = 0,
                            std::string_view name = {},
                            PMA::AccessMode mode = PMA::kReadWrite,
                            size_t size = 0) {
  return std::make_unique<PMA>(PMA::Memory{segment.data(), PMA::MEM_EXTERNAL},
                               size ? size : segment.size(), page_size, 0x1234,
                               name, mode);
}

// Counts the dumps that the allocator asks for, and keeps the crash keys
// that were set during the last one.
std::atomic<int> g_dumps{0};
std::string g_dump_ref;
std::string g_dump_block_size;
std::string g_dump_name;

void CountingDump() {
  ++g_dumps;
  g_dump_ref = debug::ReadCrashKeyValue("PMA-DBG-ref").value_or("");
  g_dump_block_size =
      debug::ReadCrashKeyValue("PMA-DBG-block_size").value_or("");
  g_dump_name = debug::ReadCrashKeyValue("PMA-DBG-name").value_or("");
}

class PersistentMemoryAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::CreateCrashKeyBackend();
    debug::SetDumpWithoutCrashingFunction(&CountingDump);
    debug::ResetDumpWithoutCrashingForTesting(nullptr);
    g_dumps = 0;
  }
  void TearDown() override {
    debug::SetDumpWithoutCrashingFunction(nullptr);
    debug::ResetDumpWithoutCrashingForTesting(nullptr);
  }
};

TEST_F(PersistentMemoryAllocatorTest, AFreshSegmentHasTheHeaderLayout) {
  Segment segment(1024);
  auto allocator = Attach(segment, 0, "abcdefghijkl");

  struct Field {
    uint32_t offset;
    uint32_t value;
  } const fields[] = {
      {0, 0x408305DC},  // cookie
      {4, 1024},        // size
      {8, 1024},        // page size: the whole segment when none is given
      {12, 3},          // version
      {16, 0x1234},     // id, low word
      {20, 0},          // id, high word
      {24, 64},         // name block
      {28, 0},          // reserved
      {32, 1},          // memory state (one byte) and three reserved bytes
      {36, 0},          // flags
      {40, 96},         // free pointer: header + a 32-byte name block
      {44, 48},         // tail: the queue is empty
      {48, 16},         // queue head: size,
      {52, 1},          //   cookie,
      {56, 0},          //   type,
      {60, 48},         //   next
      {64, 32},         // name block: 13 bytes of data take 32 in all
      {68, 0xC8799269}, {72, 0}, {76, 0},  // never published
  };
  for (const Field& field : fields) {
    EXPECT_EQ(segment.Word(field.offset), field.value)
        << "offset " << field.offset;
  }
  EXPECT_EQ(
      std::memcmp(static_cast<char*>(segment.data()) + 80, "abcdefghijkl", 13),
      0);
  EXPECT_EQ(allocator->SegmentName(), "abcdefghijkl");
  EXPECT_EQ(allocator->SegmentId(), 0x1234u);
  EXPECT_EQ(allocator->UsedBytes(), 96u);
  EXPECT_FALSE(allocator->IsSegmentCorrupt());
  EXPECT_FALSE(allocator->IsSegmentFull());

  uint32_t type;
  PMA::BlockIterator iterator(allocator.get());
  EXPECT_EQ(iterator.Next(&type), 0u);

  Segment unnamed(1024);
  auto plain = Attach(unnamed);
  EXPECT_EQ(unnamed.Word(24), 0u);
  EXPECT_EQ(plain->UsedBytes(), 64u);
  EXPECT_EQ(plain->SegmentName(), "");
}

TEST_F(PersistentMemoryAllocatorTest, BlockSizesRoundUpWithTheHeader) {
  struct Case {
    uint64_t request;
    uint32_t block_size;  // 0: refused
  } const cases[] = {
      {1, 24},         {8, 24},           {9, 32},
      {944, 960},                  // the rest of the segment, which is one page
      {0, 0},          {1009, 0},  // more than a page
      {0x3FFFFFF1, 0}, {~uint64_t{0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Segment segment(1024);
    auto allocator = Attach(segment);
    size_t usable = 0;
    const PMA::Reference reference =
        allocator->AllocateBlock(c.request, kTypeA, &usable);
    if (c.block_size == 0) {
      EXPECT_EQ(reference, 0u);
      EXPECT_EQ(allocator->UsedBytes(), 64u);
      EXPECT_FALSE(allocator->IsSegmentFull());
      EXPECT_FALSE(allocator->IsSegmentCorrupt());
      continue;
    }
    EXPECT_EQ(reference, 64u);
    EXPECT_EQ(segment.Word(reference), c.block_size);
    EXPECT_EQ(segment.Word(reference + 8), kTypeA);
    EXPECT_EQ(usable, c.block_size - 16u);
    EXPECT_EQ(allocator->UsedBytes(), 64u + c.block_size);
  }
}

TEST_F(PersistentMemoryAllocatorTest, ARequestThatCannotBeMetIsReported) {
  Segment segment(1024);
  auto allocator = Attach(segment, 256, "dumps");
  EXPECT_EQ(allocator->AllocateBlock(0, kTypeA), 0u);
  EXPECT_EQ(g_dumps, 1);
  EXPECT_EQ(g_dump_ref, "0");
  EXPECT_EQ(g_dump_block_size, "N/A");
  EXPECT_EQ(g_dump_name, "dumps");
  // The keys hold only while the dump is taken.
  EXPECT_EQ(debug::ReadCrashKeyValue("PMA-DBG-ref").value_or(""), "");
}

TEST_F(PersistentMemoryAllocatorTest, PageTailsAreTakenWholeOrWasted) {
  Segment segment(1024);
  auto allocator = Attach(segment, 256);
  // 64 + 136 leaves 56 bytes in the first page.
  ASSERT_EQ(allocator->AllocateBlock(120, kTypeA), 64u);
  // A 40-byte block would leave 16, too little for anything: it takes all.
  size_t usable = 0;
  EXPECT_EQ(allocator->AllocateBlock(24, kTypeA, &usable), 200u);
  EXPECT_EQ(segment.Word(200), 56u);
  EXPECT_EQ(usable, 40u);
  EXPECT_EQ(allocator->UsedBytes(), 256u);

  // 256 + 216 leaves 40 bytes in the second page; a 48-byte block does not
  // fit, so the 40 bytes are wasted and the block starts the next page.
  ASSERT_EQ(allocator->AllocateBlock(200, kTypeA), 256u);
  const int dumps_before = g_dumps;
  EXPECT_EQ(allocator->AllocateBlock(32, kTypeB), 512u);
  EXPECT_EQ(segment.Word(472), 40u);
  EXPECT_EQ(segment.Word(476), 0x4B594F52u);
  EXPECT_EQ(segment.Word(480), 0u);
  EXPECT_EQ(segment.Word(484), 0u);
  EXPECT_EQ(g_dumps, dumps_before + 1);
  EXPECT_FALSE(allocator->IsSegmentCorrupt());
  // A wasted tail is not a block.
  EXPECT_EQ(allocator->ResolveBlock(472, 0, 1), nullptr);
}

TEST_F(PersistentMemoryAllocatorTest, AFullSegmentIsNotACorruptOne) {
  Segment segment(128);
  auto allocator = Attach(segment);
  // 64 + 80 runs past 128.
  EXPECT_EQ(allocator->AllocateBlock(57, kTypeA), 0u);
  EXPECT_TRUE(allocator->IsSegmentFull());
  EXPECT_EQ(segment.Word(36), 2u);
  EXPECT_FALSE(allocator->IsSegmentCorrupt());
  EXPECT_EQ(allocator->UsedBytes(), 64u);
  // A smaller block still fits (and takes the rest of the page).
  EXPECT_EQ(allocator->AllocateBlock(40, kTypeA), 64u);
  EXPECT_EQ(allocator->UsedBytes(), 128u);
}

TEST_F(PersistentMemoryAllocatorTest, BlocksResolvePublishAndRetype) {
  Segment segment(1024);
  auto allocator = Attach(segment);
  const PMA::Reference a = allocator->AllocateBlock(8, kTypeA);
  const PMA::Reference b = allocator->AllocateBlock(20, kTypeB);
  const PMA::Reference c = allocator->AllocateBlock(8, kTypeA);
  ASSERT_TRUE(a && b && c);

  size_t size = 0;
  auto* data =
      static_cast<char*>(allocator->ResolveBlock(b, kTypeB, 20, &size));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(allocator->ResolveBlock(b, kTypeA, 1), nullptr);   // type
  EXPECT_EQ(allocator->ResolveBlock(b, kTypeB, 25), nullptr);  // size
  EXPECT_EQ(allocator->ResolveBlock(b + 8, 0, 1), nullptr);    // no block
  EXPECT_EQ(allocator->ResolveBlock(b + 4, 0, 1), nullptr);    // misaligned
  EXPECT_EQ(allocator->ResolveBlock(48, 0, 1), nullptr);       // queue head
  EXPECT_EQ(allocator->ReferenceOfData(data, kTypeB), b);
  EXPECT_EQ(allocator->ReferenceOfData(data, kTypeA), 0u);
  EXPECT_EQ(allocator->ReferenceOfData(data + 8, 0), 0u);

  // Publication order is iteration order; a second publication is ignored.
  allocator->PublishBlock(b);
  allocator->PublishBlock(a);
  allocator->PublishBlock(b);
  EXPECT_EQ(segment.Word(44), a);  // tail
  PMA::BlockIterator iterator(allocator.get());
  uint32_t type = 0;
  EXPECT_EQ(iterator.Next(&type, &size), b);
  EXPECT_EQ(type, kTypeB);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(iterator.Next(&type), a);
  EXPECT_EQ(iterator.Next(&type), 0u);
  // A block published later is found by the same iterator.
  allocator->PublishBlock(c);
  EXPECT_EQ(iterator.NextOfType(kTypeA), c);
  EXPECT_EQ(iterator.Next(&type), 0u);

  PMA::BlockIterator by_type(allocator.get());
  EXPECT_EQ(by_type.NextOfType(kTypeA), a);

  // Retyping needs the current type; clearing zeroes the data.
  std::memset(data, 0x5A, size);
  EXPECT_FALSE(allocator->RetypeBlock(b, kTypeA, kTypeA, false));
  EXPECT_TRUE(allocator->RetypeBlock(b, kTypeA, kTypeB, true));
  EXPECT_EQ(segment.Word(b + 8), kTypeA);
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(data[i], 0) << i;
  EXPECT_TRUE(allocator->RetypeBlock(b, 0, kTypeA, false));
  EXPECT_FALSE(allocator->IsSegmentCorrupt());
}

TEST_F(PersistentMemoryAllocatorTest, CyclicLinksEndTheIterationAsCorrupt) {
  Segment segment(1024);
  auto allocator = Attach(segment);
  const PMA::Reference a = allocator->AllocateBlock(8, kTypeA);
  const PMA::Reference b = allocator->AllocateBlock(8, kTypeA);
  allocator->PublishBlock(a);
  allocator->PublishBlock(b);
  segment.SetWord(b + 12, a);  // b -> a -> b -> ...

  PMA::BlockIterator iterator(allocator.get());
  const size_t limit = allocator->UsedBytes() / 24 + 1;
  size_t returned = 0;
  uint32_t type;
  while (iterator.Next(&type) && returned <= limit + 5) ++returned;
  EXPECT_LE(returned, limit);
  EXPECT_GE(returned, 2u);
  EXPECT_TRUE(allocator->IsSegmentCorrupt());
  EXPECT_EQ(segment.Word(36) & 1, 1u);

  // A damaged segment refuses further work without stopping the process.
  EXPECT_EQ(allocator->AllocateBlock(8, kTypeA), 0u);
}

TEST_F(PersistentMemoryAllocatorTest, PublishingIntoACircularQueueStops) {
  Segment segment(1024);
  auto allocator = Attach(segment);
  const PMA::Reference a = allocator->AllocateBlock(8, kTypeA);
  const PMA::Reference b = allocator->AllocateBlock(8, kTypeA);
  const PMA::Reference c = allocator->AllocateBlock(8, kTypeA);
  allocator->PublishBlock(a);
  allocator->PublishBlock(b);
  // The queue never reaches its end again: b -> a -> b, and the tail is a.
  segment.SetWord(b + 12, a);
  segment.SetWord(44, a);
  allocator->PublishBlock(c);  // returns instead of spinning
  EXPECT_TRUE(allocator->IsSegmentCorrupt());
}

TEST_F(PersistentMemoryAllocatorTest, DamagedBlocksMarkTheSegmentCorrupt) {
  Segment segment(1024);
  auto allocator = Attach(segment);
  const PMA::Reference a = allocator->AllocateBlock(8, kTypeA);
  segment.SetWord(a, 4096);  // the block runs past the segment's end
  EXPECT_EQ(allocator->ResolveBlock(a, kTypeA, 1), nullptr);
  EXPECT_TRUE(allocator->IsSegmentCorrupt());
  EXPECT_EQ(segment.Word(36) & 1, 1u);
  EXPECT_EQ(allocator->AllocateBlock(8, kTypeA), 0u);

  // A block whose header was written over (free space not zero) as well.
  Segment other(1024);
  other.SetWord(64 + 24 + 4, 7);
  auto second = Attach(other);
  ASSERT_EQ(second->AllocateBlock(8, kTypeA), 64u);
  EXPECT_EQ(second->AllocateBlock(8, kTypeA), 0u);
  EXPECT_TRUE(second->IsSegmentCorrupt());
}

TEST_F(PersistentMemoryAllocatorTest, AttachingChecksTheExistingSegment) {
  {
    // A segment made smaller than its mapping keeps its own size.
    Segment segment(2048);
    Attach(segment, 0, {}, PMA::kReadWrite, 1024);
    auto attached = Attach(segment, 0, {}, PMA::kReadWriteExisting);
    EXPECT_EQ(attached->size(), 1024u);
    EXPECT_EQ(attached->page_size(), 1024u);
    EXPECT_FALSE(attached->IsSegmentCorrupt());
  }
  {
    // Nothing to attach to: corrupt here, the memory left as it was.
    for (PMA::AccessMode mode : {PMA::kReadOnly, PMA::kReadWriteExisting}) {
      Segment segment(1024);
      auto attached = Attach(segment, 0, {}, mode);
      EXPECT_EQ(segment.Word(0), 0u);
      EXPECT_EQ(segment.Word(36), 0u);
      EXPECT_TRUE(attached->IsSegmentCorrupt());
    }
  }
  {
    // A header that does not hold up is corrupt.
    Segment segment(1024);
    Attach(segment);
    segment.SetWord(12, 9);  // version
    EXPECT_TRUE(Attach(segment, 0, {}, PMA::kReadOnly)->IsSegmentCorrupt());
    EXPECT_EQ(segment.Word(36), 0u);  // read-only never writes
  }
  // Written bytes where a new segment must be zero: the segment is marked
  // corrupt but still initialised.
  for (uint32_t offset : {4u, 40u, 60u, 64u, 76u}) {
    SCOPED_TRACE(offset);
    Segment segment(1024);
    segment.SetWord(offset, 0x77);
    auto allocator = Attach(segment);
    EXPECT_TRUE(allocator->IsSegmentCorrupt());
    EXPECT_EQ(segment.Word(0), 0x408305DCu);
    EXPECT_EQ(segment.Word(36) & 1, 1u);
  }
}

TEST_F(PersistentMemoryAllocatorTest, DeferredBlocksShareOneRecord) {
  Segment segment(1024);
  auto allocator = Attach(segment);
  const PMA::Reference holder = allocator->AllocateBlock(8, kTypeA);
  auto* slot =
      static_cast<uint32_t*>(allocator->ResolveBlock(holder, kTypeA, 8));
  const PMA::DeferredBlock low(allocator.get(), kTypeB, 32, 0, slot);
  const PMA::DeferredBlock high(allocator.get(), kTypeB, 32, 16, slot);
  EXPECT_EQ(low.reference(), 0u);

  const std::span<uint8_t> upper = high.Get();
  ASSERT_EQ(upper.size(), 16u);
  const PMA::Reference made = *slot;
  EXPECT_NE(made, 0u);
  const std::span<uint8_t> lower = low.Get();
  ASSERT_EQ(lower.size(), 32u);
  EXPECT_EQ(lower.data() + 16, upper.data());
  EXPECT_EQ(*slot, made);

  // A slot that names no block of the type gives nothing, and a report.
  *slot = holder;
  const int dumps_before = g_dumps;
  EXPECT_TRUE(low.Get().empty());
  EXPECT_EQ(g_dumps, dumps_before + 1);

  // No room: nothing, and the slot stays empty.
  Segment small(128);
  auto full = Attach(small);
  const PMA::Reference small_holder = full->AllocateBlock(8, kTypeA);
  auto* small_slot =
      static_cast<uint32_t*>(full->ResolveBlock(small_holder, kTypeA, 8));
  const PMA::DeferredBlock big(full.get(), kTypeB, 64, 0, small_slot);
  EXPECT_TRUE(big.Get().empty());
  EXPECT_EQ(*small_slot, 0u);
}

TEST_F(PersistentMemoryAllocatorTest, UsageOfLargeSegmentsIsNotOverflowed) {
  // 64 MiB: the used bytes times 100 do not fit 32 bits.
  LocalMemoryAllocator allocator(64 << 20, 0, "UsageTest");
  allocator.CreateUsageHistogram("UsageTest");
  ASSERT_NE(allocator.AllocateBlock(60 << 20, kTypeA), 0u);
  allocator.RecordUsage();
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(
      "UMA.PersistentAllocator.UsageTest.UsedPct");
  ASSERT_NE(histogram, nullptr);
  std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
  // (S - (S - F)) * 100 + 1600, over S, with F a little over 60 MiB.
  const int64_t size = 64 << 20;
  const int64_t used = allocator.UsedBytes();
  const int expected = static_cast<int>((used * 100 + 1600) / size);
  EXPECT_EQ(expected, 93);
  EXPECT_EQ(samples->GetCount(expected), 1);
  EXPECT_EQ(samples->TotalCount(), 1);
}

// A new segment of the smallest size is the header alone: what lies beyond
// it is not the segment's and is neither read nor taken for damage.
TEST_F(PersistentMemoryAllocatorTest, ASmallestSegmentEndsWithItsHeader) {
  Segment memory(96);
  for (uint32_t offset = 64; offset < 96; offset += 4)
    memory.SetWord(offset, 0x77);
  auto allocator =
      Attach(memory, 0, {}, PMA::kReadWrite, PMA::kSegmentMinSize);
  EXPECT_FALSE(allocator->IsSegmentCorrupt());
  EXPECT_EQ(memory.Word(0), 0x408305DCu);
  EXPECT_EQ(memory.Word(64), 0x77u);
  EXPECT_EQ(allocator->AllocateBlock(8, kTypeA), 0u);
}

// A header whose size or page size does not hold up, opened for writing:
// the segment is corrupt and answers as damaged, and recording its usage
// records nothing rather than dividing by the size it read (0 for one).
TEST_F(PersistentMemoryAllocatorTest, UsageOfADamagedHeaderIsNotRecorded) {
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t value;
  };
  const Case kCases[] = {
      {"size 0", 4, 0},
      {"size below a segment", 4, 40},
      {"size not a multiple of 8", 4, 1020},
      {"page size not a divisor", 8, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Segment segment(1024);
    Attach(segment);
    segment.SetWord(c.offset, c.value);
    auto allocator = Attach(segment, 0, {}, PMA::kReadWriteExisting);
    EXPECT_TRUE(allocator->IsSegmentCorrupt());
    EXPECT_EQ(allocator->AllocateBlock(8, kTypeA), 0u);
    PMA::BlockIterator iterator(allocator.get());
    uint32_t type = 0;
    EXPECT_EQ(iterator.Next(&type), 0u);
    const std::string histogram_name = std::string("DamagedHeader") +
                                       std::to_string(c.offset) + "_" +
                                       std::to_string(c.value);
    allocator->CreateUsageHistogram(histogram_name);
    allocator->RecordUsage();
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(
        "UMA.PersistentAllocator." + histogram_name + ".UsedPct");
    ASSERT_NE(histogram, nullptr);
    EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(), 0);
  }
}

// Threads allocate and publish while others iterate: every block is
// returned exactly once and nothing is taken for damage.
TEST(PersistentMemoryAllocatorConcurrencyTest, ThreadsShareTheSegment) {
  constexpr int kThreads = 4;
  constexpr int kBlocksPerThread = 200;
  LocalMemoryAllocator allocator(1 << 20, 0, "threads");
  PMA::BlockIterator shared_iterator(&allocator);
  std::atomic<int> writers_done{0};
  std::vector<std::vector<PMA::Reference>> made(kThreads);
  std::vector<std::vector<PMA::Reference>> seen(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        const PMA::Reference reference =
            allocator.AllocateBlock(8 + (i % 5) * 8, kTypeA + t);
        ASSERT_NE(reference, 0u);
        auto* data = static_cast<uint32_t*>(
            allocator.ResolveBlock(reference, kTypeA + t, 4));
        *data = static_cast<uint32_t>(i);
        allocator.PublishBlock(reference);
        made[t].push_back(reference);
      }
      ++writers_done;
    });
    threads.emplace_back([&, t] {
      while (true) {
        const bool done = writers_done.load() == kThreads;
        uint32_t type;
        PMA::Reference reference;
        while ((reference = shared_iterator.Next(&type)) != 0) {
          const auto* data = static_cast<const uint32_t*>(
              allocator.ResolveBlock(reference, type, 4));
          ASSERT_NE(data, nullptr);
          EXPECT_LT(*data, static_cast<uint32_t>(kBlocksPerThread));
          seen[t].push_back(reference);
        }
        if (done) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::multiset<PMA::Reference> all_seen;
  for (const auto& list : seen) all_seen.insert(list.begin(), list.end());
  std::multiset<PMA::Reference> all_made;
  for (const auto& list : made) all_made.insert(list.begin(), list.end());
  EXPECT_EQ(all_seen, all_made);
  EXPECT_FALSE(allocator.IsSegmentCorrupt());
}

}  // namespace
}  // namespace base
