#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_table.h"

namespace win32 {
namespace {

TEST(VirtualMemoryTest, AViewIsOneMappedAllocation) {
  const DWORD size = 2 * 65536 + 10;
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, 0, size, nullptr);
  ASSERT_NE(section, nullptr);
  auto* view =
      static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size));
  ASSERT_NE(view, nullptr);

  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(view + 5000, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.BaseAddress, view + 4096);
  EXPECT_EQ(info.AllocationBase, view);
  // From that page to the view's end, rounded up to a whole page.
  EXPECT_EQ(info.RegionSize, 2 * 65536u);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_MAPPED);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);

  ASSERT_TRUE(UnmapViewOfFile(view));
  ASSERT_EQ(VirtualQuery(view, &info, sizeof(info)), sizeof(info));
  EXPECT_NE(info.Type, MEM_MAPPED);

  auto* read_view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(read_view, nullptr);
  ASSERT_EQ(VirtualQuery(read_view, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Protect, PAGE_READONLY);
  EXPECT_TRUE(UnmapViewOfFile(read_view));
  EXPECT_TRUE(CloseHandle(section));
}

TEST(VirtualMemoryTest, OtherMemoryComesFromTheHostMap) {
  int on_stack = 0;
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(&on_stack, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_LE(info.AllocationBase, info.BaseAddress);
  EXPECT_GT(info.RegionSize, 0u);

  // Page 0 is never mapped.
  ASSERT_EQ(VirtualQuery(nullptr, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_FREE);
  EXPECT_GT(info.RegionSize, 0u);

  EXPECT_EQ(VirtualQuery(&on_stack, &info, sizeof(info) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(VirtualMemoryTest, ReservationsLieOnTheGranularityAndCommitReadsZero) {
  constexpr SIZE_T kSize = 3 * 65536 + 100;
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(Address(base) % kAllocationGranularity, 0u);

  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(base + 5000, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.AllocationBase, base);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  // The whole reservation, rounded up to pages, from that page on.
  EXPECT_EQ(info.RegionSize, 3 * 65536u + 4096 - 4096);

  // Commit two pages in the middle, dirty them, decommit and recommit.
  char* middle = base + 65536;
  ASSERT_EQ(VirtualAlloc(middle, 8192, MEM_COMMIT, PAGE_READWRITE), middle);
  ASSERT_EQ(VirtualQuery(middle, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_EQ(info.RegionSize, 8192u);
  memset(middle, 0x5A, 8192);
  ASSERT_TRUE(VirtualFree(middle, 8192, MEM_DECOMMIT));
  ASSERT_EQ(VirtualQuery(middle, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_RESERVE);
  ASSERT_EQ(VirtualAlloc(middle, 8192, MEM_COMMIT, PAGE_READWRITE), middle);
  for (int i = 0; i < 8192; i += 512) EXPECT_EQ(middle[i], 0) << i;

  // Discarded pages stay committed.
  middle[0] = 1;
  EXPECT_EQ(DiscardVirtualMemory(middle, 4096), 0u);
  ASSERT_EQ(VirtualQuery(middle, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_COMMIT);
  middle[0] = 2;

  // Only whole reservations are released.
  EXPECT_FALSE(VirtualFree(base, kSize, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VirtualFree(middle, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_FREE);
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

void DecommitAndRecommit(SIZE_T size) {
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  // Pages 2-5 committed and dirtied, then decommitted.
  char* pages = base + 2 * 4096;
  ASSERT_EQ(VirtualAlloc(pages, 4 * 4096, MEM_COMMIT, PAGE_READWRITE), pages);
  memset(pages, 0x5A, 4 * 4096);
  ASSERT_TRUE(VirtualFree(pages, 4 * 4096, MEM_DECOMMIT));
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, size);

  // Page 3 alone, then page 5 read-only: each reads zero, and the pages
  // between stay reserved.
  char* page3 = base + 3 * 4096;
  ASSERT_EQ(VirtualAlloc(page3, 4096, MEM_COMMIT, PAGE_READWRITE), page3);
  char* page5 = base + 5 * 4096;
  ASSERT_EQ(VirtualAlloc(page5, 4096, MEM_COMMIT, PAGE_READONLY), page5);
  for (int i = 0; i < 4096; i += 64) {
    ASSERT_EQ(page3[i], 0) << i;
    ASSERT_EQ(page5[i], 0) << i;
  }
  struct Run {
    int page;
    DWORD state;
    SIZE_T size;
  } runs[] = {{0, MEM_RESERVE, 3 * 4096},
              {3, MEM_COMMIT, 4096},
              {4, MEM_RESERVE, 4096},
              {5, MEM_COMMIT, 4096},
              {6, MEM_RESERVE, size - 6 * 4096}};
  for (const Run& run : runs) {
    ASSERT_EQ(VirtualQuery(base + run.page * 4096, &info, sizeof(info)),
              sizeof(info));
    EXPECT_EQ(info.State, run.state) << run.page;
    EXPECT_EQ(info.RegionSize, run.size) << run.page;
  }
  EXPECT_EQ(info.Protect, 0u);
  ASSERT_EQ(VirtualAlloc(pages, 4 * 4096, MEM_COMMIT, PAGE_READWRITE), pages);
  for (int i = 0; i < 4 * 4096; i += 64) ASSERT_EQ(pages[i], 0) << i;
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// Decommitted pages that the host still keeps read as reserved, a run of
// them joins the reserved pages beside it, and whatever part is committed
// again reads zero, with any protection; in a small reservation and in a
// large one, whose accessible pages are tracked.
TEST(VirtualMemoryTest, DecommittedPagesReadReservedAndRecommitZero) {
  for (const SIZE_T size : {SIZE_T{8 * 4096}, SIZE_T{32} << 20}) {
    SCOPED_TRACE(size);
    DecommitAndRecommit(size);
  }
}

// More decommitted ranges than the host keeps: the oldest go back to the
// host, and each still reads zero when committed again.
TEST(VirtualMemoryTest, ManyDecommitsStillRecommitZero) {
  constexpr int kRanges = 1100;
  constexpr SIZE_T kRange = 2 * 4096;
  // Every other range is decommitted, so that no two ranges join. Committed
  // after the reservation, so that its pages are tracked.
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, 2 * kRanges * kRange, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(
      VirtualAlloc(base, 2 * kRanges * kRange, MEM_COMMIT, PAGE_READWRITE),
      base);
  for (int i = 0; i < kRanges; ++i) {
    char* range = base + 2 * i * kRange;
    memset(range, 0x77, kRange);
    ASSERT_TRUE(VirtualFree(range, kRange, MEM_DECOMMIT)) << i;
  }
  // A decommit larger than what is kept goes back at once.
  auto* large = static_cast<char*>(
      VirtualAlloc(nullptr, SIZE_T{257} << 20, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(VirtualAlloc(large, SIZE_T{257} << 20, MEM_COMMIT, PAGE_READWRITE),
            large);
  large[0] = 1;
  ASSERT_TRUE(VirtualFree(large, SIZE_T{257} << 20, MEM_DECOMMIT));
  ASSERT_EQ(VirtualAlloc(large, 4096, MEM_COMMIT, PAGE_READWRITE), large);
  EXPECT_EQ(large[0], 0);
  for (int i = 0; i < kRanges; ++i) {
    char* range = base + 2 * i * kRange;
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(range, &info, sizeof(info)), sizeof(info));
    ASSERT_EQ(info.State, MEM_RESERVE) << i;
    ASSERT_EQ(VirtualAlloc(range, kRange, MEM_COMMIT, PAGE_READWRITE), range);
    ASSERT_EQ(range[0], 0) << i;
    ASSERT_EQ(range[kRange - 1], 0) << i;
    range[0] = 1;
  }
  EXPECT_TRUE(VirtualFree(large, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// Ranges decommitted out of address order: each still reads reserved, a
// commit across several of them (and the committed pages between) zeroes
// exactly the decommitted pages, and a commit of part of one leaves the
// rest of it reserved.
TEST(VirtualMemoryTest, RangesDecommittedOutOfOrderRecommitZero) {
  constexpr SIZE_T kPage = 4096;
  constexpr SIZE_T kSize = SIZE_T{32} << 20;
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(VirtualAlloc(base, 64 * kPage, MEM_COMMIT, PAGE_READWRITE), base);
  memset(base, 0x33, 64 * kPage);
  for (const int first : {40, 10, 30, 20}) {
    ASSERT_TRUE(VirtualFree(base + first * kPage, 2 * kPage, MEM_DECOMMIT))
        << first;
  }
  auto state = [base](int page) {
    MEMORY_BASIC_INFORMATION info;
    EXPECT_EQ(VirtualQuery(base + page * kPage, &info, sizeof(info)),
              sizeof(info));
    return info.State;
  };
  for (const int page : {10, 11, 20, 21, 30, 31, 40, 41}) {
    EXPECT_EQ(state(page), MEM_RESERVE) << page;
  }
  ASSERT_EQ(
      VirtualAlloc(base + 15 * kPage, 20 * kPage, MEM_COMMIT, PAGE_READWRITE),
      base + 15 * kPage);
  ASSERT_EQ(VirtualAlloc(base + 41 * kPage, kPage, MEM_COMMIT, PAGE_READWRITE),
            base + 41 * kPage);
  struct Expected {
    int page;
    DWORD state;
    char value;  // Of its first and last byte, when committed.
  } expected[] = {
      {9, MEM_COMMIT, 0x33},  {10, MEM_RESERVE, 0},   {11, MEM_RESERVE, 0},
      {15, MEM_COMMIT, 0x33}, {19, MEM_COMMIT, 0x33}, {20, MEM_COMMIT, 0},
      {21, MEM_COMMIT, 0},    {22, MEM_COMMIT, 0x33}, {30, MEM_COMMIT, 0},
      {31, MEM_COMMIT, 0},    {40, MEM_RESERVE, 0},   {41, MEM_COMMIT, 0},
      {42, MEM_COMMIT, 0x33}};
  for (const Expected& e : expected) {
    EXPECT_EQ(state(e.page), e.state) << e.page;
    if (e.state != MEM_COMMIT) continue;
    EXPECT_EQ(base[e.page * kPage], e.value) << e.page;
    EXPECT_EQ(base[e.page * kPage + kPage - 1], e.value) << e.page;
  }
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// The same pages of a large reservation decommitted and recommitted again
// and again, written between (partly, wholly, after a discard): each
// recommit reads zero.
TEST(VirtualMemoryTest, RepeatedRecommitsReadZero) {
  constexpr SIZE_T kPage = 4096;
  constexpr SIZE_T kSize = SIZE_T{32} << 20;
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  char* pages = base + 16 * kPage;
  constexpr SIZE_T kLength = 8 * kPage;
  // What each round writes before the decommit: [from, to) of the pages.
  const struct {
    SIZE_T from;
    SIZE_T to;
    bool discard_first;
  } rounds[] = {{0, kLength, false},
                {kPage, 2 * kPage, false},
                {0, kLength, false},
                {3 * kPage, kLength, true},
                {kLength - 1, kLength, false}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.from);
    ASSERT_EQ(VirtualAlloc(pages, kLength, MEM_COMMIT, PAGE_READWRITE), pages);
    for (SIZE_T i = 0; i < kLength; i += 64) ASSERT_EQ(pages[i], 0) << i;
    ASSERT_EQ(pages[kLength - 1], 0);
    if (round.discard_first) {
      ASSERT_EQ(DiscardVirtualMemory(pages, kLength), ERROR_SUCCESS);
    }
    memset(pages + round.from, 0x6B, round.to - round.from);
    ASSERT_TRUE(VirtualFree(pages, kLength, MEM_DECOMMIT));
  }
  ASSERT_EQ(VirtualAlloc(pages, kLength, MEM_COMMIT, PAGE_READWRITE), pages);
  for (SIZE_T i = 0; i < kLength; i += 64) ASSERT_EQ(pages[i], 0) << i;
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// A recommit whose pages alternate between ones a previous recommit
// cleared, ones written only since and ones never touched, over more than
// one 2 MiB window of pages: every page reads zero.
TEST(VirtualMemoryTest, RecommitClearsMixedPagesAcrossWindows) {
  constexpr SIZE_T kPage = 4096;
  constexpr SIZE_T kSize = SIZE_T{32} << 20;
  constexpr SIZE_T kPages = 700;
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  char* pages = base + 16 * kPage;
  constexpr SIZE_T kLength = kPages * kPage;
  // Round 0 writes the pages whose index modulo 3 is 0 (the next recommit
  // clears them, and so knows them); round 1 writes some of the others, in
  // a pattern that no shift by a run's or a window's start repeats, so
  // that the recommit after it must tell written pages from untouched ones
  // page by page.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(VirtualAlloc(pages, kLength, MEM_COMMIT, PAGE_READWRITE), pages);
    // No page is read before the last recommit: a read would bring in the
    // pages that are to stay untouched.
    for (SIZE_T page = 0; page < kPages; ++page) {
      if (round == 0 ? page % 3 == 0 : page % 3 == 1 && page % 7 != 0) {
        memset(pages + page * kPage, 0x5A, kPage);
      }
    }
    ASSERT_TRUE(VirtualFree(pages, kLength, MEM_DECOMMIT));
  }
  ASSERT_EQ(VirtualAlloc(pages, kLength, MEM_COMMIT, PAGE_READWRITE), pages);
  for (SIZE_T page = 0; page < kPages; ++page) {
    for (SIZE_T i = 0; i < kPage; i += 512) {
      ASSERT_EQ(pages[page * kPage + i], 0) << page << " " << i;
    }
  }
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(VirtualMemoryTest, ExactPlacementNeverReplacesAMapping) {
  auto* taken = static_cast<char*>(
      VirtualAlloc(nullptr, 4 * 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(taken, nullptr);
  // Overlapping an existing reservation, or the stack, fails.
  EXPECT_EQ(VirtualAlloc(taken + 65536, 65536, MEM_RESERVE, PAGE_NOACCESS),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  int on_stack = 0;
  EXPECT_EQ(
      VirtualAlloc(&on_stack, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  on_stack = 1;
  EXPECT_EQ(on_stack, 1);
  // Once released, the same range can be placed exactly; an address inside
  // a granule is rounded down to it.
  ASSERT_TRUE(VirtualFree(taken, 0, MEM_RELEASE));
  void* placed = VirtualAlloc(taken + 100, 2 * 65536, MEM_RESERVE | MEM_COMMIT,
                              PAGE_READWRITE);
  ASSERT_EQ(placed, taken);
  taken[65536] = 7;
  EXPECT_TRUE(VirtualFree(placed, 0, MEM_RELEASE));
}

TEST(VirtualMemoryTest, RefusedCalls) {
  struct Case {
    void* address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
    DWORD error;
  } cases[] = {
      {nullptr, 0, MEM_RESERVE, PAGE_NOACCESS, ERROR_INVALID_PARAMETER},
      {nullptr, 65536, MEM_RESERVE, 0x1234, ERROR_INVALID_PARAMETER},
      {nullptr, 65536, MEM_DECOMMIT, PAGE_NOACCESS, ERROR_INVALID_PARAMETER},
      // Committing where nothing is reserved.
      {reinterpret_cast<void*>(0x10000), 4096, MEM_COMMIT, PAGE_READWRITE,
       ERROR_INVALID_ADDRESS},
      {nullptr, SIZE_MAX / 2, MEM_RESERVE, PAGE_NOACCESS,
       ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr);
    EXPECT_EQ(GetLastError(), c.error) << c.size << " " << c.type;
  }
}

TEST(VirtualMemoryTest, InjectedFaults) {
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  fault::Inject("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY, u"mem_reserve", 2);
  fault::Inject("VirtualAlloc", ERROR_COMMITMENT_LIMIT, u"MEM_COMMIT");
  fault::Inject("DiscardVirtualMemory", ERROR_NOT_SUPPORTED);
  // The first reservation passes, the second fails; commits always fail.
  void* first = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(VirtualAlloc(base, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_COMMITMENT_LIMIT);
  EXPECT_EQ(DiscardVirtualMemory(base, 4096), ERROR_NOT_SUPPORTED);
  fault::ClearAll();
  EXPECT_EQ(VirtualAlloc(base, 4096, MEM_COMMIT, PAGE_READWRITE), base);
  EXPECT_TRUE(VirtualFree(first, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

}  // namespace
}  // namespace win32
