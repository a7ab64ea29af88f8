#include "win32/kernel32/working_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

constexpr SIZE_T kPage = 4096;
constexpr SIZE_T kSize = 64 * kPage;

// Whether the host has the page at |address| in the process's memory (its
// page table entry is present), from the host's page map.
bool Resident(const void* address) {
  const int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return false;
  uint64_t entry = 0;
  const off_t offset = static_cast<off_t>(
      reinterpret_cast<uintptr_t>(address) / kPage * sizeof(entry));
  const bool read = pread(fd, &entry, sizeof(entry), offset) ==
                    static_cast<ssize_t>(sizeof(entry));
  close(fd);
  return read && (entry >> 63) != 0;
}

void Fill(uint8_t* memory, SIZE_T size) {
  for (SIZE_T i = 0; i < size; ++i) memory[i] = static_cast<uint8_t>(i * 7);
}

bool Filled(const uint8_t* memory, SIZE_T size) {
  for (SIZE_T i = 0; i < size; ++i) {
    if (memory[i] != static_cast<uint8_t>(i * 7)) return false;
  }
  return true;
}

class VirtualUnlockTest : public test::MachineTest {
 protected:
  // A view of a new file of kSize bytes; FILE_MAP_WRITE or FILE_MAP_COPY.
  // |base|, when given, is where the view goes.
  uint8_t* MapFile(const char16_t* path, DWORD access, void* base = nullptr) {
    file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, 0, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return nullptr;
    section_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, 0, kSize,
                                  nullptr);
    if (!section_) return nullptr;
    view_ = static_cast<uint8_t*>(
        MapViewOfFileEx(section_, access, 0, 0, 0, base));
    return view_;
  }

  void TearDown() override {
    if (view_) {
      EXPECT_TRUE(UnmapViewOfFile(view_));
    }
    if (section_) CloseHandle(section_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE section_ = nullptr;
  uint8_t* view_ = nullptr;
};

TEST_F(VirtualUnlockTest, SharedViewPagesLeaveAndComeBackWithTheirContents) {
  uint8_t* view = MapFile(u"C:\\shared.bin", FILE_MAP_WRITE);
  ASSERT_NE(view, nullptr);
  Fill(view, kSize);
  ASSERT_TRUE(Resident(view + 8 * kPage));
  // An unaligned range lets every page it touches go, and no other.
  SetLastError(0);
  EXPECT_FALSE(VirtualUnlock(view + 8 * kPage + 100, 8 * kPage - 200));
  EXPECT_EQ(ERROR_NOT_LOCKED, GetLastError());
  EXPECT_TRUE(Resident(view + 7 * kPage));
  for (SIZE_T page = 8; page < 16; ++page)
    EXPECT_FALSE(Resident(view + page * kPage)) << page;
  EXPECT_TRUE(Resident(view + 16 * kPage));
  EXPECT_TRUE(Filled(view, kSize));
  EXPECT_TRUE(Resident(view + 8 * kPage));
}

TEST_F(VirtualUnlockTest, PrivatePagesKeepTheirContents) {
  // A copy-on-write view's written pages, committed memory and the heap's
  // blocks exist nowhere else: they stay as they are.
  uint8_t* copy = MapFile(u"C:\\copy.bin", FILE_MAP_COPY);
  ASSERT_NE(copy, nullptr);
  auto* committed = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(committed, nullptr);
  std::vector<uint8_t> heap(kSize);
  for (uint8_t* memory : {copy, committed, heap.data()}) {
    Fill(memory, kSize);
    SetLastError(0);
    EXPECT_FALSE(VirtualUnlock(memory, kSize));
    EXPECT_EQ(ERROR_NOT_LOCKED, GetLastError());
    EXPECT_TRUE(Filled(memory, kSize));
  }
  EXPECT_TRUE(VirtualFree(committed, 0, MEM_RELEASE));
}

TEST_F(VirtualUnlockTest, RangesWithPagesNotCommittedChangeNothing) {
  // The view goes where nothing follows it.
  void* free_space = VirtualAlloc(nullptr, 2 * kSize, MEM_RESERVE,
                                  PAGE_READWRITE);
  ASSERT_NE(free_space, nullptr);
  ASSERT_TRUE(VirtualFree(free_space, 0, MEM_RELEASE));
  uint8_t* view = MapFile(u"C:\\edge.bin", FILE_MAP_WRITE, free_space);
  ASSERT_EQ(view, free_space);
  Fill(view, kSize);
  auto* reserved = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(reserved, nullptr);
  auto* released = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(released, nullptr);
  ASSERT_TRUE(VirtualFree(released, 0, MEM_RELEASE));
  struct {
    void* address;
    SIZE_T size;
    DWORD error;
  } const cases[] = {
      {reserved, kPage, ERROR_INVALID_ADDRESS},
      {released, kSize, ERROR_INVALID_ADDRESS},
      // From the view's last page on past its end: the view's pages stay.
      {view + kSize - kPage, 2 * kPage, ERROR_INVALID_ADDRESS},
      {view, 0, ERROR_INVALID_PARAMETER},
      {reinterpret_cast<void*>(UINTPTR_MAX - kPage), kPage,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(VirtualUnlock(c.address, c.size)) << c.address;
    EXPECT_EQ(c.error, GetLastError()) << c.address;
  }
  EXPECT_TRUE(Resident(view + kSize - kPage));
  EXPECT_TRUE(Filled(view, kSize));
  EXPECT_TRUE(VirtualFree(reserved, 0, MEM_RELEASE));
}

}  // namespace
}  // namespace win32
