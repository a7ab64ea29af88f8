/*
 * Tests locale compression on a simulated machine whose wofutil exports and per-file providers the
 * tests can set, hide or fault. Each test starts with a version folder holding three packs, a text
 * file and a nested pack under Locales, plus a file beside Locales. The tests check which files
 * end up held by the file provider, read back through WofIsExternalFile. TearDown restores the
 * system's functions and clears the one-time resolution, so the next test starts from a fresh
 * state.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "installer/setup/locale_compression.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/errors.h"
#include "win32/kernel32/module.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/wofutil/wof.h"

namespace installer {
namespace {

using base::FilePath;

class LocaleCompressionTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Reset before anything runs, so a resolution made under an earlier test's hidden exports is
    // not reused.
    ResetWofFunctionsForTesting();
    for (const char16_t* name :
         {u"Locales\\en-US.pak", u"Locales\\fr.pak", u"Locales\\de.pak",
          u"Locales\\notes.txt", u"Locales\\extra\\it.pak", u"lumora.dll"}) {
      // The parent folder is created first; for it.pak that is the nested extra folder.
      ASSERT_TRUE(base::CreateDirectory(version_dir_.Append(name).DirName()));
      ASSERT_TRUE(base::WriteFile(version_dir_.Append(name), "data"));
    }
  }
  void TearDown() override {
    win32::SetWofutilPresentForTesting(true);
    win32::SetExportHiddenForTesting(u"wofutil.dll", "WofSetFileDataLocation",
                                     false);
    ResetWofFunctionsForTesting();
  }

  // The provider that stores |name| below the version directory; 0 for
  // none.
  win32::ULONG Provider(const char16_t* name) const {
    win32::BOOL external = win32::FALSE;
    win32::ULONG provider = 0;
    EXPECT_EQ(
        win32::WofIsExternalFile(version_dir_.Append(name).value().c_str(),
                                 &external, &provider, nullptr, nullptr),
        win32::S_OK);
    // Only an external file reports a provider; a plain file counts as 0 whatever was written to
    // provider.
    return external ? provider : 0;
  }

  // Runs a list that holds what AddWofCompressLocalesWorkItem added.
  void RunList() {
    auto list = WorkItem::CreateWorkItemList();
    AddWofCompressLocalesWorkItem(version_dir_, list.get());
    // Do must succeed in every test, the faulted one included, because the item ignores failure.
    ASSERT_TRUE(list->Do());
  }

  const FilePath version_dir_{u"C:\\app\\2.0.0.0"};
};

TEST_F(LocaleCompressionTest, CompressesOnlyThePacksOfTheLocalesDirectory) {
  // fr.pak is held by the file provider already, de.pak by another one.
  ASSERT_TRUE(win32::SetWofProviderForTesting(
      version_dir_.Append(u"Locales\\fr.pak").value(),
      win32::WOF_PROVIDER_FILE));
  ASSERT_TRUE(win32::SetWofProviderForTesting(
      version_dir_.Append(u"Locales\\de.pak").value(),
      win32::WOF_PROVIDER_WIM));

  // Records each platform call, so the test sees which paths got a compression request and not
  // just the end state.
  win32::fault::StartRecording();
  RunList();
  std::vector<std::u16string> compressed;
  for (const win32::fault::CheckedCall& call : win32::fault::StopRecording()) {
    if (call.call == "WofSetFileDataLocation")
      compressed.push_back(call.argument);
  }
  // Sorted because the enumeration order is not fixed.
  std::sort(compressed.begin(), compressed.end());
  // fr.pak is missing because the file provider already held it. de.pak, held by the WIM provider,
  // was asked again and moved to the file provider.
  EXPECT_EQ(compressed,
            (std::vector<std::u16string>{
                version_dir_.Append(u"Locales\\de.pak").value(),
                version_dir_.Append(u"Locales\\en-US.pak").value()}));
  EXPECT_EQ(Provider(u"Locales\\en-US.pak"), win32::WOF_PROVIDER_FILE);
  EXPECT_EQ(Provider(u"Locales\\de.pak"), win32::WOF_PROVIDER_FILE);
  // The text file fails the *.pak filter, it.pak lies in a subfolder, and the DLL sits outside
  // Locales, so none of them is touched.
  EXPECT_EQ(Provider(u"Locales\\notes.txt"), 0u);
  EXPECT_EQ(Provider(u"Locales\\extra\\it.pak"), 0u);
  EXPECT_EQ(Provider(u"lumora.dll"), 0u);
  // The contents read as before.
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(version_dir_.Append(u"Locales\\de.pak"),
                                     &contents));
  EXPECT_EQ(contents, "data");
}

TEST_F(LocaleCompressionTest, WithoutTheSystemsFunctionsNothingIsAdded) {
  win32::SetWofutilPresentForTesting(false);
  RunList();
  // With wofutil absent, no item is added and the list runs empty.
  EXPECT_EQ(Provider(u"Locales\\en-US.pak"), 0u);

  // One function without the other counts as none.
  ResetWofFunctionsForTesting();
  win32::SetWofutilPresentForTesting(true);
  win32::SetExportHiddenForTesting(u"wofutil.dll", "WofSetFileDataLocation",
                                   true);
  // Hiding WofSetFileDataLocation alone still leaves the table empty, so again nothing is
  // compressed.
  RunList();
  EXPECT_EQ(Provider(u"Locales\\en-US.pak"), 0u);
}

TEST_F(LocaleCompressionTest, RefusedCompressionNeverFailsTheList) {
  win32::fault::Inject("WofSetFileDataLocation", win32::ERROR_ACCESS_DENIED);
  RunList();
  win32::fault::ClearAll();
  // The refused request leaves the pack uncompressed, yet Do in RunList still succeeded.
  EXPECT_EQ(Provider(u"Locales\\en-US.pak"), 0u);
  // Nor does a version directory without locales.
  EXPECT_TRUE(CompressLocaleFiles(FilePath(u"C:\\nowhere")));
}

}  // namespace
}  // namespace installer
