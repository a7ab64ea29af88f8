/*
 * Tests DeleteOldVersions on an install directory at C:\app. Make writes a file with an optional
 * FileVersion resource, and MakeVersion fills a version directory with setup.exe and lumora.dll.
 * The tests check which directories and executables go, that a version with a file in use stays
 * whole, and that nothing is touched when no kept version can be read.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "installer/util/delete_old_versions.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/test/scoped_machine.h"
#include "win32/version/version_resource.h"

namespace installer {
namespace {

using base::FilePath;

class DeleteOldVersionsTest : public win32::test::MachineTest {
 protected:
  FilePath Path(const char16_t* relative) const {
    return install_.Append(relative);
  }

  // A file, with a version resource when |version| is given.
  void Make(const char16_t* relative, const char16_t* version = nullptr) {
    const FilePath path = Path(relative);
    ASSERT_TRUE(base::CreateDirectory(path.DirName()));
    ASSERT_TRUE(base::WriteFile(path, "binary"));
    if (version) {
      win32::VersionStamp stamp;
      stamp.strings = {{u"FileVersion", version}};
      ASSERT_TRUE(win32::StampFileVersion(path.value(), stamp));
    }
  }

  // A version directory with an executable and a library in it.
  void MakeVersion(const char16_t* version) {
    const std::u16string dir(version);
    Make((dir + u"\\installer\\setup.exe").c_str());
    Make((dir + u"\\lumora.dll").c_str());
  }

  bool Exists(const char16_t* relative) const {
    return base::PathExists(Path(relative));
  }

  const FilePath install_{u"C:\\app"};
};

TEST_F(DeleteOldVersionsTest, DeletesWhatNoExecutableNeeds) {
  Make(u"lumora.exe", u"2.0.0.2");
  Make(u"new_lumora.exe", u"2.0.0.3");
  MakeVersion(u"2.0.0.2");
  MakeVersion(u"2.0.0.3");
  MakeVersion(u"2.0.0.1");
  Make(u"old_lumora.exe", u"2.0.0.1");
  MakeVersion(u"2.0.0.0");  // stray: no old executable refers to it
  Make(u"old_lumora_9.exe", u"1.9.0.0");  // stray: its directory is gone
  Make(u"old_lumora_x.exe");              // stray: no version at all
  MakeVersion(u"2.0.0");                  // not a four-part version
  MakeVersion(u"notes");

  test::LogCapture log;
  EXPECT_TRUE(DeleteOldVersions(install_));

  for (const char16_t* gone : {u"2.0.0.1", u"old_lumora.exe", u"2.0.0.0",
                               u"old_lumora_9.exe", u"old_lumora_x.exe"}) {
    EXPECT_FALSE(Exists(gone)) << FilePath(gone).AsUTF8Unsafe();
  }
  for (const char16_t* kept :
       {u"lumora.exe", u"new_lumora.exe", u"2.0.0.2\\lumora.dll",
        u"2.0.0.3\\installer\\setup.exe", u"2.0.0\\lumora.dll",
        u"notes\\lumora.dll"}) {
    EXPECT_TRUE(Exists(kept)) << FilePath(kept).AsUTF8Unsafe();
  }
  EXPECT_TRUE(
      log.Contains("Attempting to delete stray directory C:\\app\\2.0.0.0"));
  EXPECT_TRUE(log.Contains(
      "Attempting to delete stray executable C:\\app\\old_lumora_9.exe"));
}

TEST_F(DeleteOldVersionsTest, AVersionInUseStaysWhole) {
  Make(u"lumora.exe", u"3.0.0.0");
  MakeVersion(u"3.0.0.0");
  MakeVersion(u"2.0.0.0");
  Make(u"old_lumora.exe", u"2.0.0.0");
  base::File in_use(Path(u"2.0.0.0\\lumora.dll"),
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ASSERT_TRUE(in_use.IsValid());

  test::LogCapture log;
  EXPECT_FALSE(DeleteOldVersions(install_));
  EXPECT_TRUE(log.Contains("Failed to delete old version C:\\app\\2.0.0.0 "
                           "because C:\\app\\2.0.0.0\\lumora.dll is in use."));
  EXPECT_TRUE(Exists(u"2.0.0.0\\lumora.dll"));
  EXPECT_TRUE(Exists(u"2.0.0.0\\installer\\setup.exe"));
  EXPECT_TRUE(Exists(u"old_lumora.exe"));

  in_use.Close();
  // With the handle closed, a second run deletes the version and its executable and leaves the
  // kept version alone.
  EXPECT_TRUE(DeleteOldVersions(install_));
  EXPECT_FALSE(Exists(u"2.0.0.0"));
  EXPECT_FALSE(Exists(u"old_lumora.exe"));
  EXPECT_TRUE(Exists(u"3.0.0.0\\lumora.dll"));
}

TEST_F(DeleteOldVersionsTest, WithoutAVersionToKeepNothingIsDeleted) {
  // The browser's version cannot be read, and no new one waits.
  Make(u"lumora.exe");
  MakeVersion(u"3.0.0.0");
  MakeVersion(u"2.0.0.0");
  Make(u"old_lumora.exe", u"2.0.0.0");
  // Both kept versions are empty while old items exist, so the call must fail. Comparing snapshots
  // shows that nothing in the install directory changed.
  const test::SnapshotScope scope{{install_}, {}};
  const std::vector<std::string> before = test::TakeSnapshot(scope);
  EXPECT_FALSE(DeleteOldVersions(install_));
  EXPECT_EQ(test::TakeSnapshot(scope), before);
}

TEST_F(DeleteOldVersionsTest, NothingToDoIsSuccess) {
  // No install directory at all.
  EXPECT_TRUE(DeleteOldVersions(install_));
  // Only the browser, versionless, and nothing that looks old.
  Make(u"lumora.exe");
  MakeVersion(u"notes");
  // Neither "notes" nor a versionless browser counts as old, so the guard against an empty keep
  // list does not trigger and the call succeeds.
  EXPECT_TRUE(DeleteOldVersions(install_));
  EXPECT_TRUE(Exists(u"notes\\lumora.dll"));
}

}  // namespace
}  // namespace installer
