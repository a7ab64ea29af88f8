/*
 * Exercises the per-file provider record through the public calls on a fresh machine. SetUp
 * creates an empty file at kPath for each test, OpenForRequest opens it without data access, and
 * Query reads the record back. The tests cover a record surviving a move, the order in which bad
 * requests are rejected, and the test hooks, including hiding the module.
 */
#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/module.h"
#include "win32/machine/fault_injection.h"
#include "win32/test/scoped_machine.h"
#include "win32/wofutil/wof.h"

namespace win32 {
namespace {

class WofTest : public test::MachineTest {
 protected:
  static constexpr char16_t kPath[] = u"C:\\Users\\Public\\en-US.pak";

  // CREATE_NEW fails if the file exists, so each test starts from a file that has no record.
  void SetUp() override {
    HANDLE file =
        CreateFileW(kPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }

  // The file opened without data access, as a compression request opens it.
  HANDLE OpenForRequest() {
    return CreateFileW(kPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }

  static std::pair<BOOL, ULONG> Query(const char16_t* path = kPath) {
    // Seeds that no valid result holds, so an output left unwritten shows up as a mismatch.
    BOOL external = 2;
    ULONG provider = 99;
    EXPECT_EQ(WofIsExternalFile(path, &external, &provider, nullptr, nullptr),
              S_OK);
    return {external, provider};
  }
};

TEST_F(WofTest, CompressionRecordFollowsTheFile) {
  // A newly created file carries no record.
  EXPECT_EQ(Query(), std::make_pair(FALSE, ULONG{0}));

  HANDLE file = OpenForRequest();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FileProviderExternalInfo lzx = {FILE_PROVIDER_COMPRESSION_LZX, 0};
  EXPECT_EQ(WofSetFileDataLocation(file, WOF_PROVIDER_FILE, &lzx, sizeof(lzx)),
            S_OK);
  CloseHandle(file);
  EXPECT_EQ(Query(), std::make_pair(TRUE, WOF_PROVIDER_FILE));

  // The record moves with the file, as the file's contents do.
  constexpr char16_t kMoved[] = u"C:\\Users\\Public\\moved.pak";
  // The record is an attribute of the host file, so a move keeps it.
  ASSERT_TRUE(MoveFileExW(kPath, kMoved, 0));
  EXPECT_EQ(Query(kMoved), std::make_pair(TRUE, WOF_PROVIDER_FILE));

  // The old path now names no file, so the query fails rather than answering FALSE.
  BOOL external = FALSE;
  ULONG provider = 0;
  EXPECT_EQ(WofIsExternalFile(kPath, &external, &provider, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(WofTest, RejectsWhatTheFileProviderCannotTake) {
  HANDLE file = OpenForRequest();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FileProviderExternalInfo lzx = {FILE_PROVIDER_COMPRESSION_LZX, 0};
  // Algorithm 7 lies past XPRESS16K (3).
  const FileProviderExternalInfo unknown = {7, 0};
  struct Case {
    ULONG provider;
    const FileProviderExternalInfo* info;
    ULONG length;
  } cases[] = {
      {WOF_PROVIDER_WIM, &lzx, sizeof(lzx)},
      {WOF_PROVIDER_FILE, &lzx, sizeof(lzx) - 1},
      {WOF_PROVIDER_FILE, nullptr, sizeof(lzx)},
      {WOF_PROVIDER_FILE, &unknown, sizeof(unknown)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WofSetFileDataLocation(file, c.provider, c.info, c.length),
              E_INVALIDARG);
  }
  // The fault is checked only after arguments and handle pass, so valid arguments are needed to
  // reach it.
  fault::Inject("WofSetFileDataLocation", ERROR_ACCESS_DENIED);
  EXPECT_EQ(WofSetFileDataLocation(file, WOF_PROVIDER_FILE, &lzx, sizeof(lzx)),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  fault::ClearAll();
  CloseHandle(file);
  // After CloseHandle the lookup finds no object.
  EXPECT_EQ(WofSetFileDataLocation(file, WOF_PROVIDER_FILE, &lzx, sizeof(lzx)),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  // No rejected call wrote a record.
  EXPECT_EQ(Query(), std::make_pair(FALSE, ULONG{0}));
}

TEST_F(WofTest, TestControls) {
  // The hook accepts any provider, including WIM, which WofSetFileDataLocation refuses.
  ASSERT_TRUE(SetWofProviderForTesting(kPath, WOF_PROVIDER_WIM));
  EXPECT_EQ(Query(), std::make_pair(TRUE, WOF_PROVIDER_WIM));
  ASSERT_TRUE(SetWofProviderForTesting(kPath, 0));
  EXPECT_EQ(Query(), std::make_pair(FALSE, ULONG{0}));

  SetWofutilPresentForTesting(false);
  // Hiding the module makes LoadLibraryW return null.
  EXPECT_EQ(LoadLibraryW(u"wofutil.dll"), nullptr);
  SetWofutilPresentForTesting(true);
  HMODULE module = LoadLibraryW(u"wofutil.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_NE(GetProcAddress(module, "WofIsExternalFile"), nullptr);
  EXPECT_NE(GetProcAddress(module, "WofSetFileDataLocation"), nullptr);
  FreeLibrary(module);
}

}  // namespace
}  // namespace win32
