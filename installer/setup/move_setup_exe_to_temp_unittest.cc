#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "installer/setup/uninstall.h"
#include "installer/util/test/log_capture.h"
#include "win32/errors.h"
#include "win32/kernel32/system_directories.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

// A user's uninstall moves its set-up into the user's Temp; an unelevated
// process cannot schedule the deletion for the restart, so a system process
// deletes it later.
class MoveSetupExeToTempTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::GetCurrentDirectoryW(&saved_directory_));
    ASSERT_TRUE(base::CreateDirectory(setup_exe_.DirName()));
    ASSERT_TRUE(base::WriteFile(setup_exe_, "setup"));
    limited_.emplace(win32::test::AdministratorSettings(/*elevated=*/false));
    ASSERT_TRUE(base::GetTempDir(&temp_dir_));
  }
  void TearDown() override {
    win32::fault::ClearAll();
    base::SetCurrentDirectoryW(saved_directory_);
  }

  std::vector<base::FilePath> TempFiles() const {
    std::vector<base::FilePath> files;
    base::FileEnumerator enumerator(temp_dir_, false,
                                    base::FileEnumerator::TYPE_FILES);
    for (base::FilePath file = enumerator.Next(); !file.empty();
         file = enumerator.Next()) {
      files.push_back(file);
    }
    return files;
  }

  // Made with the machine's first (elevated) token, before the limited one.
  win32::test::ScopedTokenSettings elevated_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  std::optional<win32::test::ScopedTokenSettings> limited_;
  const base::FilePath setup_exe_{
      u"C:\\Users\\Public\\Lumora\\Application\\1.0\\Installer\\setup.exe"};
  base::FilePath temp_dir_;
  base::FilePath saved_directory_;
};

// The empty file made to receive the set-up does not stay behind when the
// set-up cannot move into it.
TEST_F(MoveSetupExeToTempTest, AFailedMoveLeavesNoTemporaryFile) {
  ASSERT_TRUE(TempFiles().empty());
  win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED, u"setup.exe");
  test::LogCapture log;
  EXPECT_FALSE(MoveSetupExeToTemp(setup_exe_));
  EXPECT_TRUE(log.Contains("Failed to move setup.exe"));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(base::PathExists(setup_exe_));
}

// Without the system program that would delete it, the moved set-up stays,
// and the log says so.
TEST_F(MoveSetupExeToTempTest, AMovedSetupThatNothingDeletesIsLogged) {
  char16_t system[win32::MAX_PATH];
  ASSERT_NE(0u, win32::GetSystemDirectoryW(system, win32::MAX_PATH));
  {
    win32::test::ScopedTokenSettings elevated(
        win32::test::AdministratorSettings(/*elevated=*/true));
    ASSERT_TRUE(
        base::DeleteFile(base::FilePath(system).Append(u"rundll32.exe")));
  }
  test::LogCapture log;
  EXPECT_TRUE(MoveSetupExeToTemp(setup_exe_));
  EXPECT_FALSE(base::PathExists(setup_exe_));
  const std::vector<base::FilePath> files = TempFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(log.Contains("Failed to schedule the deletion of"));
  EXPECT_TRUE(log.Contains(files[0].BaseName().AsUTF8Unsafe()));
}

}  // namespace
}  // namespace installer
