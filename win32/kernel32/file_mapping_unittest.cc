/*
 * Exercises sections and views on a test machine: a writable section lengthening its file, aligned
 * views written and flushed, unmapping by an inner address, views outliving their handles,
 * refusals for empty files, read-only handles, misaligned or oversized views and narrowed handles,
 * sharing between views of a paging-file section, and injected faults. Each test starts and ends
 * with an empty fault table so injections cannot reach another test.
 */
#include "win32/kernel32/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/file_api.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

// The 64 KiB allocation granularity that view offsets and addresses follow.
constexpr DWORD kGranularity = 64 * 1024;

class FileMappingTest : public test::MachineTest {
 protected:
  void SetUp() override { fault::ClearAll(); }
  void TearDown() override { fault::ClearAll(); }

  // Read and write access, sharing reading only.
  static HANDLE OpenReadWrite(const char16_t* path, DWORD disposition) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                       nullptr, disposition, 0, nullptr);
  }
};

TEST_F(FileMappingTest, AWritableSectionGrowsItsFile) {
  const char16_t kPath[] = u"C:\\metrics.pma";
  HANDLE file = OpenReadWrite(kPath, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 3 * 65536 + 100 = 196708 bytes, not a whole number of granules, so the file must grow to
  // exactly that size.
  const DWORD size = 3 * kGranularity + 100;
  HANDLE section =
      CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, size, nullptr);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  LARGE_INTEGER length;
  ASSERT_TRUE(GetFileSizeEx(file, &length));
  EXPECT_EQ(length.QuadPart, size);

  // A view of the last part: its offset is a multiple of the granularity,
  // and so is its address.
  auto* tail = static_cast<char*>(
      MapViewOfFile(section, FILE_MAP_WRITE, 0, 2 * kGranularity, 0));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(tail) % kGranularity, 0u);
  // The view starts at file offset 131072 and holds 65636 bytes; offset 65536 + 90 inside it is
  // file offset 196698, so the ten bytes are the file's last ten.
  memcpy(tail + kGranularity + 90, "last bytes", 10);
  // Flushes from an inner address to the end of the view (|bytes| 0).
  EXPECT_TRUE(FlushViewOfFile(tail + kGranularity, 0));
  // Any address inside the view unmaps it.
  EXPECT_TRUE(UnmapViewOfFile(tail + 5));
  // The view is gone after the first unmap, so the start address no longer names one.
  EXPECT_FALSE(UnmapViewOfFile(tail));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  // The file cannot be cut below a live section.
  LARGE_INTEGER start{};
  ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
  // Cutting the file to 0 bytes would go below the live 196708-byte section, even with no view
  // mapped.
  EXPECT_FALSE(SetEndOfFile(file));
  EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE);
  CloseHandle(section);
  CloseHandle(file);
  // The bytes written through the shared view reached the file.
  EXPECT_EQ(test::ReadTestFile(kPath).substr(size - 10), "last bytes");
}

TEST_F(FileMappingTest, AViewOutlivesItsSectionHandle) {
  const char16_t kPath[] = u"C:\\data.bin";
  ASSERT_TRUE(test::WriteTestFile(kPath, "0123456789"));
  HANDLE file = CreateFileW(kPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE section =
      CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(section, nullptr);
  // The section holds its own duplicate descriptor, so closing the file first does not matter.
  CloseHandle(file);
  const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  // The view's reference keeps the section alive after its only handle closes.
  CloseHandle(section);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(view), 10), "0123456789");
  EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(FileMappingTest, RefusedSectionsAndViews) {
  const char16_t kPath[] = u"C:\\small.bin";
  ASSERT_TRUE(test::WriteTestFile(kPath, ""));
  HANDLE file = CreateFileW(kPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // An empty file cannot be mapped whole, a read-only section cannot grow
  // it, and a read-only handle gives no writable section.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  // Same refusal as below: a read-only section cannot make the empty file 10 bytes long.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 10, nullptr),
            nullptr);
  // The file handle lacks write access, so no writable section.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 10, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);

  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                         2 * kGranularity, nullptr);
  ASSERT_NE(section, nullptr);
  // Offset 100 is not a multiple of 64 KiB.
  EXPECT_EQ(MapViewOfFile(section, FILE_MAP_READ, 0, 100, 10), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  // Offset 65536 plus 65537 bytes runs one byte past the 131072-byte section.
  EXPECT_EQ(
      MapViewOfFile(section, FILE_MAP_READ, 0, kGranularity, kGranularity + 1),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A handle without the right to map for writing maps for reading only.
  HANDLE reduced = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(),
                              &reduced, SECTION_MAP_READ | SECTION_QUERY, FALSE,
                              0));
  // FILE_MAP_WRITE needs SECTION_MAP_WRITE, which the duplicate lacks; reading still works.
  EXPECT_EQ(MapViewOfFile(reduced, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  void* view = MapViewOfFile(reduced, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  UnmapViewOfFile(view);
  CloseHandle(reduced);
  CloseHandle(section);
}

TEST_F(FileMappingTest, PagefileSectionsAreSharedBetweenViews) {
  // A one-byte section; each view covers the one page holding it.
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, 0, 1, nullptr);
  ASSERT_NE(section, nullptr);
  auto* first = static_cast<char*>(
      MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 1));
  auto* second =
      static_cast<char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both views map the same memfd shared, so a write through one shows in the other.
  first[0] = 'x';
  EXPECT_EQ(second[0], 'x');
  UnmapViewOfFile(first);
  UnmapViewOfFile(second);
  CloseHandle(section);
  // A paging-file section needs a size.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                               0, nullptr),
            nullptr);
}

TEST_F(FileMappingTest, AFullDiskFailsTheSectionNotTheProcess) {
  const char16_t kPath[] = u"C:\\grow.pma";
  HANDLE file = OpenReadWrite(kPath, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Injected for this file's name; it fails the call before any space is allocated, so the file
  // stays at 0 bytes.
  fault::Inject("CreateFileMappingW", ERROR_DISK_FULL, u"grow.pma");
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 1024 * 1024,
                               nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  LARGE_INTEGER length;
  ASSERT_TRUE(GetFileSizeEx(file, &length));
  EXPECT_EQ(length.QuadPart, 0);

  fault::ClearAll();
  // Injected only on views: the section is made, and its view fails.
  fault::Inject("MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY);
  HANDLE section =
      CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  CloseHandle(section);
  CloseHandle(file);
}

}  // namespace
}  // namespace win32
