/*
 * Exercises ProcessMemoryDump: how guids are derived, name reuse, background filtering and edge
 * precedence. It also covers suballocation and global names, the size of a dump, and resident-byte
 * counting on real pages and with a recorded, failing working-set query.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "base/hash/sha1.h"
#include "base/trace_event/process_memory_dump.h"
#include "win32/test/machine_access.h"

namespace base::trace_event {
namespace {

// The high half prints as "0123456789ABCDEF" and the low half as fifteen zeros and a 1.
constexpr Token kToken(0x0123456789ABCDEFull, 0x1);

ProcessMemoryDump MakeDump(MemoryDumpLevelOfDetail level) {
  return ProcessMemoryDump(kToken, MemoryDumpArgs{level});
}

TEST(ProcessMemoryDumpTest, GuidIsTheSha1PrefixOfTokenAndName) {
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  const SHA1Digest digest =
      SHA1HashString("0123456789ABCDEF0000000000000001:malloc");
  uint64_t expected = 0;
  // Rebuilds the guid from the first eight digest bytes, with byte 0 lowest, to match the
  // little-endian copy.
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | digest[i];
  EXPECT_EQ(pmd.GetDumpId("malloc").ToUint64(), expected);
  MemoryAllocatorDump* dump = pmd.CreateAllocatorDump("malloc");
  EXPECT_EQ(dump->guid().ToUint64(), expected);
  char text[17];
  // Guid text is lower-case hex without leading zeros.
  std::snprintf(text, sizeof(text), "%" PRIx64, expected);
  EXPECT_EQ(dump->guid().ToString(), text);
  // Another process token, another guid.
  ProcessMemoryDump other(Token(2, 3), MemoryDumpArgs{});
  EXPECT_NE(other.GetDumpId("malloc"), pmd.GetDumpId("malloc"));
}

TEST(ProcessMemoryDumpTest, ExistingNameReturnsTheExistingDump) {
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  MemoryAllocatorDump* first = pmd.CreateAllocatorDump("sqlite");
  first->AddScalar("size", "bytes", 5);
  // The guid 42 is ignored because "sqlite" already exists, so the hashed guid and the entry from
  // the first call remain.
  MemoryAllocatorDump* second =
      pmd.CreateAllocatorDump("sqlite", MemoryAllocatorDumpGuid(42));
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->guid(), pmd.GetDumpId("sqlite"));
  EXPECT_EQ(second->entries().size(), 1u);
}

TEST(ProcessMemoryDumpTest, BackgroundRefusesNamesOffTheAllowlist) {
  ProcessMemoryDump background = MakeDump(MemoryDumpLevelOfDetail::kBackground);
  MemoryAllocatorDump* refused = background.CreateAllocatorDump("my/cache");
  EXPECT_EQ(refused->absolute_name(), "discarded");
  EXPECT_EQ(refused, background.GetBlackHoleDump());
  EXPECT_EQ(background.GetAllocatorDump("my/cache"), nullptr);
  // The black-hole dump lives outside the map, so neither the refused name nor the black-hole name
  // is found.
  EXPECT_EQ(background.GetAllocatorDump("discarded"), nullptr);
  EXPECT_NE(background.CreateAllocatorDump("malloc"), refused);

  // No suballocation, no edge.
  background.AddSuballocation(MemoryAllocatorDumpGuid(7), "malloc");
  // Only "malloc" is stored: in background mode no suballocation child is made and no edge is
  // added.
  EXPECT_EQ(background.allocator_dumps().size(), 1u);
  EXPECT_TRUE(background.allocator_dumps_edges().empty());
  // Writing a string to the black-hole dump is expected to end the process.
  EXPECT_DEATH(refused->AddString("name", "", "x"), "");

  // Filtering applies only in background mode; the light level stores any name.
  ProcessMemoryDump light = MakeDump(MemoryDumpLevelOfDetail::kLight);
  EXPECT_EQ(light.CreateAllocatorDump("my/cache")->absolute_name(), "my/cache");
  EXPECT_NE(light.GetAllocatorDump("my/cache"), nullptr);
}

TEST(ProcessMemoryDumpTest, EdgesKeepStrongOverOverridable) {
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  const MemoryAllocatorDumpGuid a(1), b(2), c(3);
  pmd.AddOwnershipEdge(a, b);
  // The overridable edge arrives after a strong one and is dropped.
  pmd.AddOverridableOwnershipEdge(a, c, 5);
  EXPECT_EQ(pmd.allocator_dumps_edges().at(a).target, b);
  EXPECT_FALSE(pmd.allocator_dumps_edges().at(a).overridable);

  pmd.AddOverridableOwnershipEdge(b, c, 2);
  // A strong edge replaces an overridable one but keeps its positive importance of 2.
  pmd.AddOwnershipEdge(b, a);
  const MemoryAllocatorDumpEdge& edge = pmd.allocator_dumps_edges().at(b);
  EXPECT_EQ(edge.target, a);
  EXPECT_EQ(edge.importance, 2);
  EXPECT_FALSE(edge.overridable);
}

TEST(ProcessMemoryDumpTest, SuballocationAndSharedGlobalNames) {
  ProcessMemoryDump pmd = MakeDump(MemoryDumpLevelOfDetail::kDetailed);
  const MemoryAllocatorDumpGuid source(0xABC);
  pmd.AddSuballocation(source, "malloc/allocated_objects");
  MemoryAllocatorDump* child =
      pmd.GetAllocatorDump("malloc/allocated_objects/__abc");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(pmd.allocator_dumps_edges().at(source).target, child->guid());

  const MemoryAllocatorDumpGuid global(0x1F);
  EXPECT_EQ(pmd.GetSharedGlobalAllocatorDump(global), nullptr);
  MemoryAllocatorDump* shared = pmd.CreateSharedGlobalAllocatorDump(global);
  EXPECT_EQ(shared->absolute_name(), "global/1f");
  EXPECT_EQ(shared->guid(), global);
  // Re-creating the global dump returns the same dump and clears the weak flag, which leaves the
  // flags at 0.
  shared->set_flags(MemoryAllocatorDump::kWeak);
  EXPECT_EQ(pmd.CreateSharedGlobalAllocatorDump(global), shared);
  EXPECT_EQ(shared->flags(), 0u);
}

TEST(MemoryAllocatorDumpTest, SizeIsTheFirstSizeInBytes) {
  MemoryAllocatorDump dump("x", MemoryDumpLevelOfDetail::kDetailed,
                           MemoryAllocatorDumpGuid(1));
  dump.AddScalar("size", "objects", 9);
  // A "size" in objects does not count, and a second "size" in bytes does not replace the first.
  EXPECT_EQ(dump.GetSizeInternal(), 0u);
  dump.AddScalar("size", "bytes", 12);
  dump.AddScalar("size", "bytes", 13);
  EXPECT_EQ(dump.GetSizeInternal(), 12u);
}

TEST(CountResidentBytesTest, CountsTouchedPagesWithinTheRange) {
  EXPECT_EQ(CountResidentBytes(nullptr, 0), 0u);

  constexpr size_t kPages = 4;
  void* mapped = mmap(nullptr, kPages * 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* base = static_cast<char*>(mapped);
  // Fresh anonymous pages are expected to be non-resident until written, so only pages 0 and 2
  // count.
  std::memset(base, 1, 4096);             // page 0 resident
  std::memset(base + 2 * 4096, 1, 4096);  // page 2 resident
  struct {
    size_t offset;
    size_t size;
    size_t resident;
  } cases[] = {
      {0, kPages * 4096, 2 * 4096},
      {100, 4096, 4096 - 100},  // starts inside a resident page
      {4096, 4096, 0},
      {3 * 4096, 4096, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountResidentBytes(base + c.offset, c.size), c.resident)
        << c.offset;
  }
  // A shared-memory view counts from its page's start.
  EXPECT_EQ(CountResidentBytesInSharedMemory(base + 100, 10), 110u);
  munmap(mapped, kPages * 4096);
}

TEST(CountResidentBytesTest, QueriesInChunksAndFailsWithTheQuery) {
  // 20 MiB of static storage that is never touched. The query runs whatever the residency, so a
  // value (possibly zero) is returned and three queries are recorded.
  static char region[20 * 1024 * 1024];
  win32::fault::StartRecording();
  EXPECT_TRUE(CountResidentBytes(region, sizeof(region)));
  size_t queries = 0;
  for (const auto& call : win32::fault::StopRecording())
    queries += call.call == "QueryWorkingSetEx";
  EXPECT_EQ(queries, 3u);  // 8, 8 and 4 MiB

  // With the query injected to fail, even a one-page range yields no value.
  win32::fault::Inject("QueryWorkingSetEx", 5);
  EXPECT_EQ(CountResidentBytes(region, 4096), std::nullopt);
  win32::fault::ClearAll();
}

}  // namespace
}  // namespace base::trace_event
