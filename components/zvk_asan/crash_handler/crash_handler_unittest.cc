/*
 * Tests the crash handler's analysis of guarded allocator and detector crashes against a fake
 * crashed process. Each fixture places a state record, a metadata array and a slot-to-metadata
 * table in the fake process memory at fixed addresses, points a module annotation at the state,
 * and puts the faulting address in the exception's second parameter. Produce publishes those
 * records, runs the stream source and parses the stream back into a Crash message. Tests then
 * check its fields, the log lines captured through a global handler, and the per-allocator result
 * histograms. The detector fixture swaps the annotation for the detector's and adds its own record
 * array.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/metrics/test/histogram_tester.h"
#include "components/zvk_asan/common/allocator_state.h"
#include "components/zvk_asan/crash_handler/crash.pb.h"
#include "components/zvk_asan/crash_handler/crash_handler.h"
#include "deps/crashpad/test/fake_process_snapshot.h"

namespace zvk_asan {
namespace {

using crashpad::test::FakeExceptionSnapshot;
using crashpad::test::FakeProcessSnapshot;

// The fake region is one leading guard page followed by kReservedSlots pairs of slot page and
// guard page, so kRegionEnd is kRegionBase + 9 pages and the slot pages begin at 0x10001000,
// 0x10003000, 0x10005000 and 0x10007000.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kRegionBase = 0x10000000;
constexpr uint64_t kReservedSlots = 4;
constexpr uint64_t kFirstSlotPage = kRegionBase + kPage;
constexpr uint64_t kRegionEnd = kRegionBase + kPage * (2 * kReservedSlots + 1);
// kStateAddress is the address the fixture's annotation value names; the metadata and table
// addresses are simply where Publish puts those arrays.
constexpr uint64_t kStateAddress = 0x5000;
constexpr uint64_t kMetadataAddress = 0x600000;
constexpr uint64_t kTableAddress = 0x700000;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr char kMallocHistogram[] =
    "Security.ZvkAsan.CrashAnalysisResult.Malloc";
constexpr char kCorvaneHistogram[] =
    "Security.ZvkAsan.CrashAnalysisResult.Corvane";

// One sample of `value` in an enumeration histogram's bucket.
std::vector<base::HistogramTester::Bucket> Only(int value) {
  // A Bucket holds min, exclusive max and count, so value 4 becomes {4, 5, 1}.
  return {{value, value + 1, 1}};
}

// Slot 1 starts at 0x10003000: the leading guard page plus two pages for slot 0.
uint64_t SlotPage(uint64_t slot) { return kFirstSlotPage + 2 * slot * kPage; }

// Describes the fixture region with 4 requested and 4 reserved slots and two metadata records,
// each field agreeing with the constants above, so IsPlausible accepts it and each spoiled case
// below changes only a field or a few.
GuardedAllocatorState PlausibleState() {
  GuardedAllocatorState state = {};
  state.region_base = kRegionBase;
  state.region_end = kRegionEnd;
  state.first_slot_page = kFirstSlotPage;
  state.metadata_count = 2;
  state.requested_slots = 4;
  state.reserved_slots = kReservedSlots;
  state.page_size = kPage;
  state.metadata_address = kMetadataAddress;
  state.slot_to_metadata_address = kTableAddress;
  return state;
}

// Appends one zigzag varint.
void AppendVarint(std::vector<uint8_t>* out, int64_t difference) {
  // Zigzag turns small negative differences into small odd numbers: -8 becomes 15 and +16 becomes
  // 32, so a trace of nearby addresses packs into about one byte per frame.
  uint64_t value = (static_cast<uint64_t>(difference) << 1) ^
                   static_cast<uint64_t>(difference >> 63);
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    // The high bit marks that another 7-bit group follows; the last byte has it clear.
    if (value) byte |= 0x80;
    out->push_back(byte);
  } while (value);
}

std::vector<uint8_t> PackTrace(const std::vector<uint64_t>& frames) {
  std::vector<uint8_t> packed;
  // Starting from 0 encodes the first frame as itself and each later one as its difference from
  // the one before, e.g. {0x1000, 0x1010, 0x1008} packs 0x1000, 0x10 and -8.
  uint64_t previous = 0;
  for (uint64_t frame : frames) {
    AppendVarint(&packed, static_cast<int64_t>(frame - previous));
    previous = frame;
  }
  return packed;
}

// Non-null only while a fixture lives; CaptureLine keeps the text from message_start on and drops
// one trailing newline, so tests compare bare messages.
std::vector<std::string>* g_log_lines = nullptr;
bool CaptureLine(int, const char*, int, size_t message_start,
                 const std::string& line) {
  if (g_log_lines) {
    std::string text = line.substr(message_start);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    g_log_lines->push_back(text);
  }
  return true;
}

// A crashed process whose guarded allocator (malloc flavour) holds two
// allocations: metadata 0 in slot 2, metadata 1 in slot 1.
class GuardedAllocatorCrashTest : public testing::Test {
 public:
  GuardedAllocatorCrashTest() {
    g_log_lines = &log_lines_;
    // Routes log output into log_lines_ for the fixture's lifetime; the destructor undoes both
    // steps so later tests log normally.
    logging::SetLogMessageHandler(&CaptureLine);
    state_ = PlausibleState();
    metadata_.resize(2);
    std::memset(metadata_.data(), 0, metadata_.size() * sizeof(SlotRecord));
    metadata_[0].alloc_address = SlotPage(2) + 16;
    metadata_[0].alloc_size = 32;
    metadata_[1].alloc_address = SlotPage(1);
    metadata_[1].alloc_size = 100;
    // Slot 1 maps to metadata 1 and slot 2 to metadata 0, while slots 0 and 3 have no metadata.
    table_ = {GuardedAllocatorState::kFreeMetadataIndex, 1, 0,
              GuardedAllocatorState::kFreeMetadataIndex};
    snapshot_.AddModule()->AddAnnotation("zvk-asan-malloc", 1, "0x5000");
    snapshot_.exception.emplace();
    snapshot_.exception->code = kAccessViolation;
  }
  ~GuardedAllocatorCrashTest() override {
    logging::SetLogMessageHandler(nullptr);
    g_log_lines = nullptr;
  }

  void CrashAt(uint64_t address) {
    // The first parameter stays 0; the analysis takes the second as the faulting address.
    snapshot_.exception->parameters = {0, address};
  }

  // Lays the records out in the fake process's memory.
  void Publish() {
    snapshot_.memory->Add(kStateAddress, &state_, sizeof(state_));
    snapshot_.memory->Add(kMetadataAddress, metadata_.data(),
                          metadata_.size() * sizeof(SlotRecord));
    snapshot_.memory->Add(kTableAddress, table_.data(),
                          table_.size() * sizeof(uint16_t));
  }

  // The stream's message, or nullopt when no stream was added.
  std::optional<Crash> Produce() {
    Publish();
    GuardedAllocationCrashStreamSource source;
    auto stream = source.ProduceStreamData(&snapshot_);
    // A null stream means neither allocator explained the crash.
    if (!stream) return std::nullopt;
    EXPECT_EQ(stream->stream_type(), kGuardedAllocationCrashStreamType);
    Crash crash;
    EXPECT_TRUE(crash.ParseFromString(
        static_cast<crashpad::BufferedUserStream*>(stream.get())->data()));
    return crash;
  }

  // Packs frames into the record's shared trace pool at offset and marks info collected; the
  // assertion keeps the copy inside the pool, and callers pick offsets so that traces don't
  // overlap.
  void SetTrace(SlotRecord* record, size_t offset, SlotTraceInfo* info,
                const std::vector<uint64_t>& frames, uint32_t thread) {
    const std::vector<uint8_t> packed = PackTrace(frames);
    ASSERT_LE(offset + packed.size(), SlotRecord::kTracePoolSize);
    std::memcpy(record->trace_pool + offset, packed.data(), packed.size());
    info->thread_id = thread;
    info->trace_length = static_cast<uint16_t>(packed.size());
    info->trace_collected = 1;
  }

  GuardedAllocatorState state_;
  std::vector<SlotRecord> metadata_;
  std::vector<uint16_t> table_;
  FakeProcessSnapshot snapshot_;
  std::vector<std::string> log_lines_;
  base::HistogramTester histograms_;
};

// Guard pages between slots split at their middle: the lower half belongs to the slot before and
// the upper half to the slot after, while the leading and trailing guard pages belong to slots 0
// and 3.
TEST(GuardedAllocatorStateTest, SlotForAddress) {
  const GuardedAllocatorState state = PlausibleState();
  struct Case {
    uint64_t address;
    uint16_t slot;
  } const cases[] = {
      {kRegionBase, 0},  // first guard page
      {kRegionBase + kPage - 1, 0},
      {SlotPage(0) + 5, 0},
      {SlotPage(0) + kPage + 100, 0},   // lower half of a guard page
      {SlotPage(0) + kPage + 2048, 1},  // upper half
      {SlotPage(1) + kPage - 1, 1},
      {SlotPage(3), 3},
      {SlotPage(3) + kPage + 3000, 3},  // last guard page
      {kRegionEnd - 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state.SlotForAddress(c.address), c.slot) << std::hex << c.address;
  }
}

// Each case copies the plausible state and changes one aspect, e.g. requested_slots 5 exceeds
// reserved_slots 4, metadata_count 5 exceeds requested_slots 4, and region_end + kPage makes the
// region one page longer than the nine that the slot counts give.
TEST(GuardedAllocatorStateTest, Plausibility) {
  EXPECT_TRUE(PlausibleState().IsPlausible());
  struct Case {
    const char* what;
    void (*spoil)(GuardedAllocatorState*);
  } const cases[] = {
      {"page size", [](GuardedAllocatorState* s) { s->page_size = 8192; }},
      {"no page size", [](GuardedAllocatorState* s) { s->page_size = 0; }},
      {"no requested slots",
       [](GuardedAllocatorState* s) { s->requested_slots = 0; }},
      {"too many requested",
       [](GuardedAllocatorState* s) { s->requested_slots = 0x8000; }},
      {"fewer reserved than requested",
       [](GuardedAllocatorState* s) { s->requested_slots = 5; }},
      {"no metadata", [](GuardedAllocatorState* s) { s->metadata_count = 0; }},
      {"more metadata than requested",
       [](GuardedAllocatorState* s) { s->metadata_count = 5; }},
      {"unaligned region",
       [](GuardedAllocatorState* s) {
         s->region_base += 8;
         s->region_end += 8;
         s->first_slot_page += 8;
       }},
      {"first slot page",
       [](GuardedAllocatorState* s) { s->first_slot_page += kPage; }},
      {"region size", [](GuardedAllocatorState* s) { s->region_end += kPage; }},
      {"metadata address",
       [](GuardedAllocatorState* s) { s->metadata_address = 0; }},
      {"table address",
       [](GuardedAllocatorState* s) { s->slot_to_metadata_address = 0; }},
  };
  for (const Case& c : cases) {
    GuardedAllocatorState state = PlausibleState();
    c.spoil(&state);
    EXPECT_FALSE(state.IsPlausible()) << c.what;
  }
}

// Slot 1 maps to metadata 1, whose collected deallocation trace makes a fault at SlotPage(1) + 8 a
// use after free; bucket 1 is kGuardedAllocatorCrash, and the Corvane histogram stays empty.
TEST_F(GuardedAllocatorCrashTest, UseAfterFreeWithBothTraces) {
  // The deallocation trace follows the allocation trace in the pool.
  SetTrace(&metadata_[1], 0, &metadata_[1].alloc_info, {0x7000, 0x7010}, 11);
  // Offset alloc_info.trace_length places the second trace right after the first.
  SetTrace(&metadata_[1], metadata_[1].alloc_info.trace_length,
           &metadata_[1].dealloc_info, {0x9000, 0x8ff0, 0x9100}, 12);
  CrashAt(SlotPage(1) + 8);
  const std::optional<Crash> crash = Produce();
  ASSERT_TRUE(crash);
  EXPECT_FALSE(crash->missing_metadata());
  EXPECT_EQ(crash->error_type(), Crash::USE_AFTER_FREE);
  EXPECT_EQ(crash->allocation_address(), SlotPage(1));
  EXPECT_EQ(crash->allocation_size(), 100u);
  EXPECT_EQ(crash->allocator(), Crash::MALLOC);
  EXPECT_EQ(crash->detection_mode(), Crash::CLASSIC);
  EXPECT_EQ(crash->region_start(), kRegionBase);
  EXPECT_EQ(crash->region_size(), kRegionEnd - kRegionBase);
  EXPECT_FALSE(crash->has_free_invalid_address());
  EXPECT_FALSE(crash->has_internal_error());
  EXPECT_EQ(crash->allocation_info().thread_id(), 11u);
  EXPECT_EQ(
      std::vector<uint64_t>(crash->allocation_info().stack_frames().begin(),
                            crash->allocation_info().stack_frames().end()),
      (std::vector<uint64_t>{0x7000, 0x7010}));
  EXPECT_EQ(crash->deallocation_info().thread_id(), 12u);
  EXPECT_EQ(
      std::vector<uint64_t>(crash->deallocation_info().stack_frames().begin(),
                            crash->deallocation_info().stack_frames().end()),
      (std::vector<uint64_t>{0x9000, 0x8ff0, 0x9100}));
  EXPECT_EQ(log_lines_,
            (std::vector<std::string>{
                "Detected ZVK-ASan crash for allocation at 0x10003000 "
                "(malloc) of type heap-use-after-free"}));
  EXPECT_EQ(histograms_.GetBucketCount(kMallocHistogram, 1), 1);
  EXPECT_EQ(histograms_.GetTotalCount(kCorvaneHistogram), 0);
}

// Only the allocation trace is collected, so the allocation is live and the kind follows from
// where the fault lies: a guard page before the slot page is an underflow and one after it an
// overflow. A fault in the live slot page itself is reported as UNKNOWN with a log line about a
// racy free.
TEST_F(GuardedAllocatorCrashTest, ErrorKindsOfALiveAllocation) {
  struct Case {
    uint64_t address;
    uint16_t slot;
    Crash::ErrorType type;
  } const cases[] = {
      {kRegionBase + 10, 0, Crash::BUFFER_UNDERFLOW},  // before every slot
      {SlotPage(1) - 10, 1, Crash::BUFFER_UNDERFLOW},  // guard, upper half
      {SlotPage(1) + kPage + 10, 1, Crash::BUFFER_OVERFLOW},  // lower half
      {SlotPage(1) + 5, 1, Crash::UNKNOWN},  // a live slot page: a racy free
      {kRegionEnd - 10, 3, Crash::BUFFER_OVERFLOW},  // past every slot
  };
  for (const Case& c : cases) {
    // Each case rebuilds the table so that only c.slot points at metadata 1, and moves that
    // allocation to c.slot's page.
    table_.assign(kReservedSlots, GuardedAllocatorState::kFreeMetadataIndex);
    table_[c.slot] = 1;
    metadata_[1].alloc_address = SlotPage(c.slot);
    metadata_[1].alloc_info.trace_collected = 1;
    CrashAt(c.address);
    const std::optional<Crash> crash = Produce();
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->error_type(), c.type) << std::hex << c.address;
    EXPECT_FALSE(crash->missing_metadata());
  }
  EXPECT_NE(std::find(log_lines_.begin(), log_lines_.end(),
                      "Hit impossible error condition, likely caused by a "
                      "racy use-after-free"),
            log_lines_.end());
}

// Slot 3's entry is kFreeMetadataIndex, so the crash is still attributed (bucket 1) but carries no
// allocation details.
TEST_F(GuardedAllocatorCrashTest, SlotWithoutMetadata) {
  CrashAt(SlotPage(3) + 1);
  const std::optional<Crash> crash = Produce();
  ASSERT_TRUE(crash);
  EXPECT_TRUE(crash->missing_metadata());
  EXPECT_FALSE(crash->has_allocation_address());
  EXPECT_FALSE(crash->has_internal_error());
  EXPECT_EQ(log_lines_, (std::vector<std::string>{
                            "Detected ZVK-ASan crash with missing metadata."}));
  EXPECT_EQ(histograms_.GetBucketCount(kMallocHistogram, 1), 1);
}

// A table entry naming a record of another slot, or an index not below metadata_count 2, still
// yields a stream with missing_metadata, an internal error and bucket 11 or 10 instead of 1.
TEST_F(GuardedAllocatorCrashTest, MetadataLookUpFailures) {
  struct Case {
    uint16_t entry;
    uint64_t recorded;
    const char* error;
  } const cases[] = {
      // Metadata 0 describes slot 2, not slot 1.
      {0, 11,
       "Outdated metadata index 0: slot for 10005010 does not match "
       "10003008"},
      {7, 10, "Bad metadata index 7 >= 2"},
  };
  for (const Case& c : cases) {
    table_[1] = c.entry;
    log_lines_.clear();
    // A fresh tester per case sees only that case's sample.
    base::HistogramTester histograms;
    CrashAt(SlotPage(1) + 8);
    const std::optional<Crash> crash = Produce();
    ASSERT_TRUE(crash);
    EXPECT_TRUE(crash->missing_metadata());
    EXPECT_EQ(crash->internal_error(), c.error);
    EXPECT_EQ(log_lines_,
              (std::vector<std::string>{
                  "Detected ZVK-ASan crash with missing metadata.",
                  std::string("Experienced internal error: ") + c.error}));
    EXPECT_EQ(histograms.GetAllSamples(kMallocHistogram),
              Only(static_cast<int>(c.recorded)));
  }
}

TEST_F(GuardedAllocatorCrashTest, CrashAddressChoice) {
  // A double free wins over an invalid free and over the exception.
  state_.double_free_address = SlotPage(1);
  state_.free_invalid_address = SlotPage(2);
  // The exception code is not an access violation, yet the recorded double free alone attributes
  // the crash; the invalid free address is reported too and sets the error type.
  snapshot_.exception->code = 0x80000003;
  std::optional<Crash> crash = Produce();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->allocation_address(), SlotPage(1));
  EXPECT_EQ(crash->free_invalid_address(), SlotPage(2));
  EXPECT_EQ(crash->error_type(), Crash::FREE_INVALID_ADDRESS);
  EXPECT_NE(std::find(log_lines_.begin(), log_lines_.end(),
                      "Invalid address passed to free() is 10005000"),
            log_lines_.end());

  // Neither set: only an access violation inside the region counts.
  state_.double_free_address = state_.free_invalid_address = 0;
  snapshot_.exception->code = kAccessViolation;
  // kRegionEnd is one byte past the last guard page and kRegionBase - 1 one byte before the first,
  // so neither lies inside the region.
  CrashAt(kRegionEnd);
  EXPECT_FALSE(Produce());
  CrashAt(kRegionBase - 1);
  EXPECT_FALSE(Produce());
  snapshot_.exception->code = 0x80000003;
  CrashAt(SlotPage(1));
  EXPECT_FALSE(Produce());
  // Only the first, attributed Produce left a sample, because unattributed crashes record nothing.
  EXPECT_EQ(histograms_.GetTotalCount(kMallocHistogram), 1);
}

// Each case resets annotation, exception, memory and state and then spoils one of them. The first
// four cases record nothing; the rest record their AnalysisResult value, e.g. 6 for kNoContext,
// and none of them adds a stream.
TEST_F(GuardedAllocatorCrashTest, ReadFailuresAreRecordedWithoutAStream) {
  struct Case {
    const char* what;
    void (*spoil)(GuardedAllocatorCrashTest*);
    int recorded;  // 0: nothing
  } const cases[] = {
      {"no annotation",
       [](GuardedAllocatorCrashTest* t) { t->snapshot_.modules.clear(); }, 0},
      {"annotation of another type",
       [](GuardedAllocatorCrashTest* t) {
         t->snapshot_.modules[0]->annotations[0].type = 2;
       },
       0},
      {"unparsable annotation",
       [](GuardedAllocatorCrashTest* t) {
         t->snapshot_.modules[0]->annotations[0].value = {'x', '1'};
       },
       0},
      {"no exception",
       [](GuardedAllocatorCrashTest* t) { t->snapshot_.exception.reset(); }, 0},
      {"no context",
       [](GuardedAllocatorCrashTest* t) {
         t->snapshot_.exception->context.reset();
       },
       6},
      {"32-bit context",
       [](GuardedAllocatorCrashTest* t) {
         t->snapshot_.exception->context->is_64_bit = false;
       },
       7},
      {"no memory reader",
       [](GuardedAllocatorCrashTest* t) { t->snapshot_.memory.reset(); }, 2},
      {"state unreadable",
       [](GuardedAllocatorCrashTest* t) {
         // The value parses, but nothing is published at that address, so reading the state fails.
         t->snapshot_.modules[0]->annotations[0].value = {'9', '9'};
       },
       3},
      {"state implausible",
       [](GuardedAllocatorCrashTest* t) { t->state_.page_size = 1; }, 4},
  };
  for (const Case& c : cases) {
    GuardedAllocatorCrashTest* test = this;
    test->snapshot_.modules.clear();
    // The value has no 0x prefix, and the state is still read from kStateAddress, as the
    // implausible-state case shows.
    test->snapshot_.AddModule()->AddAnnotation("zvk-asan-malloc", 1, "5000");
    test->snapshot_.exception.emplace();
    test->snapshot_.exception->code = kAccessViolation;
    test->snapshot_.memory.emplace();
    test->state_ = PlausibleState();
    CrashAt(SlotPage(1));
    c.spoil(test);
    base::HistogramTester histograms;
    // With the memory reader gone there is nowhere to publish.
    if (snapshot_.memory) Publish();
    GuardedAllocationCrashStreamSource source;
    EXPECT_EQ(source.ProduceStreamData(&snapshot_), nullptr) << c.what;
    if (c.recorded) {
      EXPECT_EQ(histograms.GetAllSamples(kMallocHistogram), Only(c.recorded))
          << c.what;
    } else {
      EXPECT_EQ(histograms.GetTotalCount(kMallocHistogram), 0) << c.what;
    }
  }
}

// With the table's range erased, the state and metadata stay readable: the crash is still
// attributed, with an internal error and bucket 12 (kSlotTableUnreadable).
TEST_F(GuardedAllocatorCrashTest, UnreadableArraysEndInAnInternalError) {
  CrashAt(SlotPage(1));
  Publish();
  snapshot_.memory->ranges.erase(kTableAddress);
  GuardedAllocationCrashStreamSource source;
  auto stream = source.ProduceStreamData(&snapshot_);
  ASSERT_TRUE(stream);
  Crash crash;
  ASSERT_TRUE(crash.ParseFromString(
      static_cast<crashpad::BufferedUserStream*>(stream.get())->data()));
  EXPECT_EQ(crash.internal_error(), "Failed to read slot_to_metadata.");
  EXPECT_TRUE(crash.missing_metadata());
  EXPECT_EQ(histograms_.GetBucketCount(kMallocHistogram, 12), 1);

  // The table is still missing too, yet the metadata failure is the one reported, bucket 9.
  snapshot_.memory->ranges.erase(kMetadataAddress);
  stream = source.ProduceStreamData(&snapshot_);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(crash.ParseFromString(
      static_cast<crashpad::BufferedUserStream*>(stream.get())->data()));
  EXPECT_EQ(crash.internal_error(), "Failed to read metadata.");
  EXPECT_EQ(histograms_.GetBucketCount(kMallocHistogram, 9), 1);
}

TEST(UnpackStackTraceTest, DecodesAndRejectsMalformedTraces) {
  // The buffer size matches the capacity passed in each call.
  uint64_t frames[400];
  std::vector<uint8_t> packed = PackTrace({0x1000, 0x1010, 0x1008});
  ASSERT_EQ(GuardedAllocationCrashAnalyzer::UnpackStackTrace(
                packed.data(), packed.size(), frames, 400),
            3u);
  EXPECT_EQ(std::vector<uint64_t>(frames, frames + 3),
            (std::vector<uint64_t>{0x1000, 0x1010, 0x1008}));

  // 401 valid varints: the capacity ends the trace, not an error.
  std::vector<uint8_t> many(401, 0x02);
  // Each 0x02 byte decodes to +1, so frame i holds i + 1 and the 400th holds 400.
  EXPECT_EQ(GuardedAllocationCrashAnalyzer::UnpackStackTrace(
                many.data(), many.size(), frames, 400),
            400u);
  EXPECT_EQ(frames[399], 400u);

  // Ten continuation bytes plus a terminator make an 11-byte varint, which is rejected; nine plus
  // a terminator (10 bytes) decodes to one frame.
  std::vector<uint8_t> eleven(10, 0x81);
  eleven.push_back(0x01);
  EXPECT_EQ(GuardedAllocationCrashAnalyzer::UnpackStackTrace(
                eleven.data(), eleven.size(), frames, 400),
            0u);
  std::vector<uint8_t> ten(9, 0x81);
  ten.push_back(0x01);
  EXPECT_EQ(GuardedAllocationCrashAnalyzer::UnpackStackTrace(
                ten.data(), ten.size(), frames, 400),
            1u);
  // 0x84 has its continuation bit set and no byte follows, so the whole trace counts as malformed
  // although its first frame decoded.
  const uint8_t cut[] = {0x02, 0x84};
  EXPECT_EQ(
      GuardedAllocationCrashAnalyzer::UnpackStackTrace(cut, 2, frames, 400),
      0u);
}

// The pool holds a two-frame trace at offset 0 and again at 398. A trace whose offset plus length
// passes pool_size, a trace longer than the pool, or one not collected yields no frames, while
// thread_id is copied in every case.
TEST(FillAllocationInfoTest, TraceOutsideThePoolKeepsOnlyTheThread) {
  uint8_t pool[400] = {0x02, 0x02};
  struct Case {
    size_t offset;
    uint16_t length;
    uint8_t collected;
    size_t frames;
  } const cases[] = {
      {0, 2, 1, 2},   {398, 2, 1, 2},
      {399, 2, 1, 0},  // offset + length past the pool
      {0, 401, 1, 0},  // longer than the pool
      {0, 2, 0, 0},    // not collected
  };
  for (const Case& c : cases) {
    Crash crash;
    const SlotTraceInfo info{9, c.length, c.collected, 0};
    // Bytes 398 and 399 hold the second copy of the trace; the initializer set only bytes 0 and 1.
    pool[398] = pool[399] = 0x02;
    GuardedAllocationCrashAnalyzer::FillAllocationInfo(
        pool, c.offset, info, crash.mutable_allocation_info(), 400);
    EXPECT_EQ(crash.allocation_info().thread_id(), 9u);
    EXPECT_EQ(static_cast<size_t>(crash.allocation_info().stack_frames_size()),
              c.frames)
        << c.offset << " " << c.length;
  }
}

// The detector's records: identifier 5 lives in entry 5 % 4 = 1 and
// identifier 6 in entry 2.
class DetectorCrashTest : public GuardedAllocatorCrashTest {
 public:
  // The constructor's second parameter ~0 stands for no reported address; attribution then rests
  // on registers that hold poison values.
  static constexpr uint64_t kDetectorAddress = 0x8000;
  static constexpr uint64_t kRecordsAddress = 0x900000;

  DetectorCrashTest() {
    snapshot_.modules.clear();
    // Replaces the malloc annotation with the detector's, whose value is kDetectorAddress.
    snapshot_.AddModule()->AddAnnotation("lightweight-uaf-detector", 1, "8000");
    detector_ = {};
    detector_.mode = 1;
    detector_.metadata_count = 4;
    detector_.metadata_address = kRecordsAddress;
    records_.resize(4);
    std::memset(records_.data(), 0, records_.size() * sizeof(records_[0]));
    records_[1].id = 5;
    records_[1].alloc_address = 0xABC000;
    records_[1].alloc_size = 64;
    records_[1].dealloc_info.thread_id = 77;
    records_[2].id = 6;
    snapshot_.exception->parameters = {0, ~uint64_t{0}};
  }

  // Poison(5) is 0xEFED000000050010: the identifier occupies bits 16 to 47, between a fixed top 16
  // bits and low bits 0x10.
  static uint64_t Poison(uint32_t id) {
    return (uint64_t{0xEFED} << 48) | (uint64_t{id} << 16) | 0x10;
  }

  // Publishes the detector state and records, then Produce publishes the malloc records and runs
  // the source.
  std::optional<Crash> ProduceDetector() {
    snapshot_.memory->Add(kDetectorAddress, &detector_, sizeof(detector_));
    snapshot_.memory->Add(kRecordsAddress, records_.data(),
                          records_.size() * sizeof(records_[0]));
    return Produce();
  }

  UafDetectorState detector_;
  std::vector<UafDetectorRecord> records_;
};

// A poison whose identifier matches its entry's id attributes the crash (bucket 13), even when two
// registers hold it. Identifier 7 lands in entry 3, whose id is 0, so it is invalid (15), and 5
// and 6 together conflict (17). A reported address other than ~0, or no poisoned register, gives
// neither a stream nor a sample.
TEST_F(DetectorCrashTest, AttributionRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint64_t>> registers;
    uint64_t second_parameter;
    int recorded;       // 0: nothing
    const char* error;  // null: attributed, "": no stream
  } const cases[] = {
      {"one valid id twice",
       {{3, Poison(5)}, {16, Poison(5)}},
       ~uint64_t{0},
       13,
       nullptr},
      {"poison with an unknown id",
       {{0, Poison(7)}},
       ~uint64_t{0},
       15,
       "The computed lightweight metadata index was invalid or outdated."},
      {"conflicting ids",
       {{0, Poison(5)}, {1, Poison(6)}},
       ~uint64_t{0},
       17,
       "Found conflicting lightweight metadata IDs."},
      {"an address the processor reported", {{0, Poison(5)}}, 0x1234, 0, ""},
      {"no poison", {{0, 0x1234}}, ~uint64_t{0}, 0, ""},
  };
  for (const Case& c : cases) {
    // Clears every register so that values from the previous case are not seen.
    snapshot_.exception->context->registers = {};
    for (auto [index, value] : c.registers)
      snapshot_.exception->context->registers.registers[index] = value;
    snapshot_.exception->parameters = {0, c.second_parameter};
    base::HistogramTester histograms;
    log_lines_.clear();
    const std::optional<Crash> crash = ProduceDetector();
    // A null error means attributed and an empty one means no stream; any other error still
    // produces a stream.
    EXPECT_EQ(crash.has_value(), c.error == nullptr || *c.error) << c.what;
    if (c.recorded) {
      EXPECT_EQ(histograms.GetAllSamples(kCorvaneHistogram), Only(c.recorded))
          << c.what;
    } else {
      EXPECT_EQ(histograms.GetTotalCount(kCorvaneHistogram), 0) << c.what;
    }
    if (!crash) continue;
    EXPECT_EQ(crash->detection_mode(), Crash::LIGHTWEIGHT_DETECTOR_BRP);
    if (c.error) {
      EXPECT_TRUE(crash->missing_metadata()) << c.what;
      EXPECT_EQ(crash->internal_error(), c.error);
      EXPECT_FALSE(crash->has_allocator());
    } else {
      EXPECT_FALSE(crash->missing_metadata());
      EXPECT_EQ(crash->allocator(), Crash::CORVANE);
      EXPECT_EQ(crash->allocation_address(), 0xABC000u);
      EXPECT_EQ(crash->allocation_size(), 64u);
      EXPECT_EQ(crash->deallocation_info().thread_id(), 77u);
      EXPECT_EQ(log_lines_,
                (std::vector<std::string>{
                    "Detected ZVK-ASan crash for allocation at 0xabc000 "
                    "(corvane) of type heap-use-after-free"}));
    }
  }
}

TEST_F(DetectorCrashTest, RecordsThatCannotBeUsed) {
  // Register 2 holds identifier 5 in every step, so each step isolates one failure in the records
  // or the context.
  snapshot_.exception->context->registers.registers[2] = Poison(5);

  // No records at all: no identifier can be valid.
  detector_.metadata_count = 0;
  // Spans all four steps, so the final check sees one sample each of 15, 14, 4 and 16.
  base::HistogramTester histograms;
  std::optional<Crash> crash = ProduceDetector();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->internal_error(),
            "The computed lightweight metadata index was invalid or outdated.");

  detector_.metadata_count = 4;
  // Only the detector state is put back, and Produce, unlike ProduceDetector, does not publish the
  // records, so reading them fails (bucket 14).
  snapshot_.memory->ranges.clear();
  snapshot_.memory->Add(kDetectorAddress, &detector_, sizeof(detector_));
  crash = Produce();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->internal_error(), "Failed to read lightweight metadata.");

  // An implausible count is refused before anything is read or allocated.
  detector_.metadata_count = 0x8001;
  // A single read means only the state was read before the count was refused, with bucket 4 and no
  // stream.
  snapshot_.memory->reads = 0;
  EXPECT_FALSE(ProduceDetector());
  EXPECT_EQ(snapshot_.memory->reads, 1);

  detector_.metadata_count = 4;
  // An x86 context, not x86-64, is refused with bucket 16 and no stream.
  snapshot_.exception->context->arch = crashpad::kCPUArchitectureX86;
  EXPECT_FALSE(ProduceDetector());
  EXPECT_EQ(histograms.GetAllSamples(kCorvaneHistogram),
            (std::vector<base::HistogramTester::Bucket>{
                {4, 5, 1}, {14, 15, 1}, {15, 16, 1}, {16, 17, 1}}));
}

}  // namespace
}  // namespace zvk_asan
