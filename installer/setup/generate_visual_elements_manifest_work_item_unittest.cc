#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/version.h"
#include "installer/setup/generate_visual_elements_manifest_work_item.h"
#include "installer/setup/test/install_fixture.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"

namespace installer {
namespace {

using base::FilePath;

// The whole manifest for 153.0.8010.52 and this product's empty logo
// suffix, byte for byte.
constexpr char kExpectedManifest[] =
    "<Application xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\r\n"
    "  <VisualElements\r\n"
    "      ShowNameOnSquare150x150Logo='on'\r\n"
    "      Square150x150Logo='153.0.8010.52\\VisualElements\\Logo.png'\r\n"
    "      Square70x70Logo='153.0.8010.52\\VisualElements\\SmallLogo.png'\r\n"
    "      Square44x44Logo='153.0.8010.52\\VisualElements\\SmallLogo.png'\r\n"
    "      ForegroundText='light'\r\n"
    "      BackgroundColor='#5F6368'/>\r\n"
    "</Application>\r\n";

class VisualElementsManifestTest : public test::InstallFixture {
 protected:
  void SetUp() override {
    InitStates({});
    ASSERT_TRUE(base::CreateDirectory(target_));
    manifest_ = target_.Append(u"lumora.VisualElementsManifest.xml");
  }

  FilePath manifest_;
};

TEST_F(VisualElementsManifestTest, WritesTheManifestAndRollsBack) {
  GenerateVisualElementsManifestWorkItem item(target_,
                                              base::Version("153.0.8010.52"));
  ASSERT_TRUE(item.Do());
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(manifest_, &contents));
  EXPECT_EQ(contents, kExpectedManifest);
  item.Rollback();
  EXPECT_FALSE(base::PathExists(manifest_));
}

TEST_F(VisualElementsManifestTest, SuffixAndDirectoryAreInsertedLiterally) {
  // A "%s" in a substitute is text, not another place to fill.
  const std::string text = GenerateVisualElementsManifestWorkItem::ManifestText(
      base::Version("1.2.3.4"), "%s");
  EXPECT_NE(text.find("Square150x150Logo='1.2.3.4\\VisualElements\\Logo%s.png'"
                      "\r\n"),
            std::string::npos);
  // The template less its six markers, plus three directories of 22
  // characters and three suffixes of 2.
  EXPECT_EQ(text.size(), 338u - 12u + 3u * (22u + 2u));
}

TEST_F(VisualElementsManifestTest,
       ExistingManifestIsNeitherReplacedNorDeleted) {
  ASSERT_TRUE(base::WriteFile(manifest_, "older"));
  GenerateVisualElementsManifestWorkItem item(target_, base::Version("2.0"));
  EXPECT_FALSE(item.Do());
  item.Rollback();
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(manifest_, &contents));
  EXPECT_EQ(contents, "older");
}

TEST_F(VisualElementsManifestTest, FailedWriteLeavesNoFile) {
  win32::fault::Inject("WriteFile", win32::ERROR_DISK_FULL);
  GenerateVisualElementsManifestWorkItem item(target_, base::Version("2.0"));
  const bool done = item.Do();
  win32::fault::ClearAll();
  EXPECT_FALSE(done);
  EXPECT_FALSE(base::PathExists(manifest_));
}

// A manifest the rollback cannot delete is reported, and one whose write
// failed and that could not be marked for deletion is deleted by the
// rollback: a failed first install leaves no manifest that names a version
// which is not there.
TEST_F(VisualElementsManifestTest, RollbackDeletesWhatDoLeftOrSaysItCouldNot) {
  const struct {
    const char* name;
    const char* do_fault;
    bool rollback_fails;
    bool done;
  } cases[] = {
      {"written, deleted", nullptr, false, true},
      {"written, not deleted", nullptr, true, true},
      {"write failed, not marked", "SetFileInformationByHandle", false, false},
      {"write failed, not marked or deleted", "SetFileInformationByHandle",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeleteFile(manifest_));
    if (c.do_fault) {
      win32::fault::Inject("WriteFile", win32::ERROR_DISK_FULL);
      win32::fault::Inject(c.do_fault, win32::ERROR_ACCESS_DENIED);
    }
    GenerateVisualElementsManifestWorkItem item(target_, base::Version("2.0"));
    EXPECT_EQ(item.Do(), c.done);
    win32::fault::ClearAll();
    EXPECT_TRUE(base::PathExists(manifest_));
    if (c.rollback_fails) {
      win32::fault::Inject("DeleteFileW", win32::ERROR_ACCESS_DENIED);
    }
    item.Rollback();
    win32::fault::ClearAll();
    EXPECT_EQ(item.rollback_complete(), !c.rollback_fails);
    EXPECT_EQ(base::PathExists(manifest_), c.rollback_fails);
  }
  ASSERT_TRUE(base::DeleteFile(manifest_));
}

}  // namespace
}  // namespace installer
