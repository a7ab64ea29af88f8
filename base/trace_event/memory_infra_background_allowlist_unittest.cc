/*
 * Table-driven checks of the background allowlist: provider names match only exactly, dump names
 * are normalized before lookup, and normalization turns each "0x" and its hex run into "0x?".
 */
#include <gtest/gtest.h>

#include "base/trace_event/memory_infra_background_allowlist.h"

namespace base::trace_event {
namespace {

TEST(MemoryInfraBackgroundAllowlistTest, ProviderNamesMatchWhole) {
  struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"Malloc", true},
      {"malloc", false},
      {"LevelDB", true},
      {"SharedMemoryTracker", true},
      {"Sql", true},
      {"Corvane", true},
      {"vulkan", true},
      {"AXPlatformNode", true},
      {"AXPlatformNod", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsMemoryDumpProviderAllowedInBackground(c.name), c.allowed)
        << c.name;
}

// "db_0x1F3A" and the empty run "db_0x" both normalize to "db_0x?". "0X" is not rewritten, so that
// name is refused. After "shared_memory/", "-" is not a hex digit.
TEST(MemoryInfraBackgroundAllowlistTest, DumpNamesAreNormalizedThenMatched) {
  struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"global/1a2B", true},
      {"global/", true},
      {"global/xyz", false},
      {"shared_memory/00FF", true},
      {"shared_memory/12-34", false},
      {"leveldatabase/db_0x1F3A/block_cache", true},
      {"leveldatabase/db_0x/block_cache", true},  // an empty run
      {"leveldatabase/db_0X1F", false},           // upper-case X
      {"malloc/partitions/allocator/buckets/bucket_0000032", false},
      {"malloc", true},
      {"malloc/win_heap", true},
      {"sqlite", true},
      {"discarded", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsMemoryDumpNameAllowedInBackground(c.name), c.allowed) << c.name;
}

// A run ends at the first non-hex character. In "x_0x0x5" the run is the single "0", which leaves
// "x5" behind it. Digits without "0x" before them stay as they are.
TEST(MemoryInfraBackgroundAllowlistTest, NormalizationOfHexRuns) {
  struct {
    const char* name;
    const char* normalized;
  } cases[] = {
      {"a_0x12g", "a_0x?g"},
      {"x_0x0x5", "x_0x?x5"},
      {"ends_0x", "ends_0x?"},
      {"db_0xDEADbeef/cache", "db_0x?/cache"},
      {"bucket_0000032", "bucket_0000032"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeMemoryDumpNameForBackground(c.name), c.normalized);
}

}  // namespace
}  // namespace base::trace_event
