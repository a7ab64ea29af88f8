/*
 * Checks start records against their rules. A round trip through Encode and Decode keeps every
 * block and call. Allocate, Write and Queue refuse what lies past the bounds or has the wrong kind
 * of argument. Decode refuses records that break a rule even when they were built without Record's
 * methods. Most cases start from DeletionRecord's one block and three calls.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/machine/start_record.h"

namespace win32::start_record {
namespace {

// The record of a deferred deletion: a path, then a sleep, the deletion and
// the exit.
Record DeletionRecord(uintptr_t* path_address) {
  Record record;
  DWORD error = 0;
  // Sixteen wide characters with the terminator, so the block is 32 bytes and the path ends inside
  // it.
  static const char16_t kPath[] = u"C:\\Temp\\old.exe";
  *path_address = record.Allocate(sizeof(kPath), &error);
  EXPECT_NE(*path_address, 0u);
  EXPECT_TRUE(record.Write(*path_address, kPath, sizeof(kPath)));
  EXPECT_TRUE(record.Queue(StartFunction::kSleep, 10000, &error));
  EXPECT_TRUE(record.Queue(StartFunction::kDeleteFileW, *path_address, &error));
  EXPECT_TRUE(record.Queue(StartFunction::kExitProcess, 0, &error));
  return record;
}

TEST(StartRecordTest, TravelsWhole) {
  uintptr_t path = 0;
  const Record record = DeletionRecord(&path);
  const std::string bytes = Encode(record);
  Record decoded;
  ASSERT_TRUE(Decode(bytes, &decoded));
  ASSERT_EQ(decoded.blocks.size(), 1u);
  EXPECT_EQ(decoded.blocks[0].address, path);
  EXPECT_EQ(decoded.blocks[0].bytes, record.blocks[0].bytes);
  ASSERT_EQ(decoded.calls.size(), 3u);
  EXPECT_EQ(decoded.calls[1].function, StartFunction::kDeleteFileW);
  EXPECT_EQ(decoded.calls[1].argument, path);
  // A record cut anywhere, or with anything after it, is refused whole.
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(Decode(bytes.substr(0, size), &decoded)) << size;
  }
  // One trailing byte leaves the reader not done.
  EXPECT_FALSE(Decode(bytes + '\0', &decoded));
}

TEST(StartRecordTest, BoundsAndArguments) {
  Record record;
  DWORD error = 0;
  EXPECT_EQ(record.Allocate(0, &error), 0u);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  // Refused by the memory bound with nothing yet allocated, so the error is
  // ERROR_NOT_ENOUGH_MEMORY rather than invalid parameter.
  EXPECT_EQ(record.Allocate(kMaxMemory + 1, &error), 0u);
  EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
  const uintptr_t first = record.Allocate(16, &error);
  ASSERT_NE(first, 0u);
  for (size_t i = 1; i < kMaxBlocks; ++i) {
    ASSERT_NE(record.Allocate(16, &error), 0u);
  }
  // Eight blocks of 16 bytes are far under kMaxMemory; this ninth block fails on the block count.
  EXPECT_EQ(record.Allocate(16, &error), 0u);
  EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);

  // Writes stay inside one block.
  const char kBytes[17] = {};
  EXPECT_TRUE(record.Write(first + 8, kBytes, 8));
  // Offset 8 leaves 8 bytes in the 16-byte block, so 8 bytes fit and 9 do not; first - 1 lies
  // below the lowest block.
  EXPECT_FALSE(record.Write(first + 8, kBytes, 9));
  EXPECT_FALSE(record.Write(first - 1, kBytes, 1));

  // first + 16 is the end of a 16-byte block, and the next block starts 64 KiB later, so it lies
  // in none; 42 lies below every block.
  struct Case {
    StartFunction function;
    uint64_t argument;
    bool queued;
  } cases[] = {
      {StartFunction::kSleep, 0xFFFFFFFFu, true},
      {StartFunction::kSleep, uint64_t{1} << 32, false},
      {StartFunction::kExitProcess, uint64_t{1} << 32, false},
      {StartFunction::kDeleteFileW, first, true},
      {StartFunction::kDeleteFileW, first + 1, false},   // Not aligned.
      {StartFunction::kDeleteFileW, first + 16, false},  // Past the block.
      {StartFunction::kDeleteFileW, 42, false},
  };
  for (const Case& c : cases) {
    error = 0;
    EXPECT_EQ(record.Queue(c.function, c.argument, &error), c.queued)
        << static_cast<int>(c.function) << " " << c.argument;
    if (!c.queued) {
      EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    }
  }
  // Two calls from the cases are queued; filling to kMaxCalls makes the next call fail on the call
  // bound.
  while (record.calls.size() < kMaxCalls) {
    ASSERT_TRUE(record.Queue(StartFunction::kSleep, 0, &error));
  }
  EXPECT_FALSE(record.Queue(StartFunction::kSleep, 0, &error));
  EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
}

// What the child is given is checked before anything of it runs: a record
// that another writer made up is refused.
TEST(StartRecordTest, RefusesRecordsTheParentCouldNotHaveMade) {
  struct Case {
    const char* what;
    void (*spoil)(Record* record);
  } cases[] = {
      {"unknown function",
       [](Record* r) { r->calls[0].function = static_cast<StartFunction>(9); }},
      {"path without its terminator",
       [](Record* r) {
         std::string& bytes = r->blocks[0].bytes;
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = 'a';
       }},
      {"path outside the memory",
       [](Record* r) { r->calls[1].argument = r->blocks[0].address - 2; }},
      {"overlapping blocks",
       [](Record* r) {
         // The first block holds 32 bytes, so a block starting 2 bytes into it overlaps.
         r->blocks.push_back(Block{r->blocks[0].address + 2, "xx"});
       }},
      {"too many calls",
       [](Record* r) {
         r->calls.resize(kMaxCalls + 1, Call{StartFunction::kSleep, 0});
       }},
      {"too much memory",
       [](Record* r) {
         // Placed 1 MiB away so that it does not overlap; 32 + kMaxMemory bytes break only the
         // memory bound.
         r->blocks.push_back(Block{r->blocks[0].address + (1 << 20),
                                   std::string(kMaxMemory, 'x')});
       }},
  };
  for (const Case& c : cases) {
    uintptr_t path = 0;
    Record record = DeletionRecord(&path);
    c.spoil(&record);
    Record decoded;
    // Encode writes the spoiled record as it is, so only Decode's checks stop it.
    EXPECT_FALSE(Decode(Encode(record), &decoded)) << c.what;
  }
}

}  // namespace
}  // namespace win32::start_record
