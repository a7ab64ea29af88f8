/*
 * Drives the shortcut and default-apps functions against a simulated machine and checks what they
 * leave behind: the link's read-back fields, the shell change notifications, the app activations
 * and the shell opens, each kept in a journal. Faults injected by function name make one platform
 * call fail, so each test can check both the false result and that nothing else happened.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/win/shortcut.h"
#include "win32/errors.h"
#include "win32/shell32/shell_execute_url.h"
#include "win32/shell32/shell_notify.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace base::win {
namespace {

constexpr char16_t kControlPanel[] =
    u"windows.immersivecontrolpanel_cw5n1h2txyewy"
    u"!microsoft.windows.immersivecontrolpanel";

// Each test starts with empty journals, so counts and indexes such as journal[0] cover only its
// own calls. It ends with no injected fault left over to break the next test.
class ShortcutTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    win32::ClearActivationJournal();
    win32::ClearShellOpenJournal();
    win32::ClearShellChangeJournal();
  }
  void TearDown() override { win32::fault::ClearAll(); }
};

TEST_F(ShortcutTest, EveryFieldRoundTripsAndTheShellIsTold) {
  // None of the folders above the link exist beforehand, so SHORTCUT_CREATE_ALWAYS has to make
  // them.
  const FilePath link(u"C:\\Users\\Public\\Deep\\Folder\\x.lnk");
  ShortcutProperties properties;
  properties.set_target(FilePath(u"C:\\a b\\x.exe"));
  properties.set_working_dir(FilePath(u"C:\\a b"));
  // Quotes, backslashes and a newline in the arguments, non-ASCII text in the description and a
  // negative icon index all have to come back unchanged.
  properties.set_arguments(u"--line=\"one\\two\"\nthree");
  properties.set_description(u"D\u00e9j\u00e0 vu");
  properties.set_icon(FilePath(u"C:\\icons.dll"), -3);
  properties.set_app_id(u"Quisk.App");
  const win32::GUID clsid = {
      0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  properties.set_toast_activator_clsid(clsid);
  ASSERT_TRUE(
      CreateOrUpdateShortcutLink(link, properties, SHORTCUT_CREATE_ALWAYS));
  ShortcutProperties read;
  ASSERT_TRUE(ResolveShortcutProperties(
      link, ShortcutProperties::PROPERTIES_ALL, &read));
  EXPECT_EQ(ShortcutProperties::PROPERTIES_ALL, read.options);
  EXPECT_EQ(properties.target, read.target);
  EXPECT_EQ(properties.working_dir, read.working_dir);
  EXPECT_EQ(properties.arguments, read.arguments);
  EXPECT_EQ(properties.description, read.description);
  EXPECT_EQ(properties.icon, read.icon);
  EXPECT_EQ(-3, read.icon_index);
  EXPECT_EQ(u"Quisk.App", read.app_id);
  EXPECT_TRUE(win32::IsEqualGUID(clsid, read.toast_activator_clsid));

  ASSERT_TRUE(
      CreateOrUpdateShortcutLink(link, properties, SHORTCUT_UPDATE_EXISTING));
  // The create and the in-place update each notify the shell once, in that order, and the update
  // names the link's own path.
  const auto journal = win32::ShellChangeJournal();
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ(win32::SHCNE_CREATE, journal[0].event_id);
  EXPECT_EQ(win32::SHCNE_UPDATEITEM, journal[1].event_id);
  EXPECT_EQ(link.value(), journal[1].path);

  FilePath target;
  std::u16string args;
  // A null arguments output is allowed, and a link that does not exist makes resolution fail.
  EXPECT_TRUE(ResolveShortcut(link, &target, nullptr));
  EXPECT_EQ(properties.target, target);
  EXPECT_FALSE(ResolveShortcut(FilePath(u"C:\\missing.lnk"), &target, &args));
}

TEST_F(ShortcutTest, FailingLinkCreationWritesNothing) {
  const FilePath link(u"C:\\Users\\Public\\y.lnk");
  ShortcutProperties properties;
  properties.set_target(FilePath(u"C:\\x.exe"));
  // With the shell link object unavailable, creation reports false and the shell is told of
  // nothing.
  win32::fault::Inject("CoCreateInstance", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(
      CreateOrUpdateShortcutLink(link, properties, SHORTCUT_CREATE_ALWAYS));
  EXPECT_TRUE(win32::ShellChangeJournal().empty());
}

TEST_F(ShortcutTest, SettingsDialogTargetsTheProtocolsEntry) {
  // The machine runs Windows 11: only the page itself is opened.
  EXPECT_TRUE(LaunchDefaultAppsSettingsModernDialog(u"HTTP"));
  auto journal = win32::ActivationJournal();
  ASSERT_EQ(1u, journal.size());
  EXPECT_EQ(kControlPanel, journal[0].app_user_model_id);
  EXPECT_EQ(u"page=SettingsPageAppsDefaults", journal[0].arguments);

  // A failed activation makes the call report false whatever the protocol.
  win32::fault::Inject("ActivateApplication", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(LaunchDefaultAppsSettingsModernDialog(u"ftp"));
}

TEST_F(ShortcutTest, AppNameReachesTheSettingsPageAsOneValue) {
  // Space, ampersand and equals are percent-encoded so the name stays one query value: "QUISK
  // Browser & Co=1" becomes "QUISK%20Browser%20%26%20Co%3D1". is_per_user true picks
  // registeredAppUser, and false picks registeredAppMachine.
  EXPECT_TRUE(LaunchDefaultAppsForApp(u"QUISK Browser & Co=1", true));
  EXPECT_TRUE(LaunchDefaultAppsForApp(u"QUISK", false));
  const auto journal = win32::ShellOpenJournal();
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ(u"ms-settings:defaultapps?registeredAppUser=QUISK%20Browser%20%26%"
            u"20Co%3D1",
            journal[0].file);
  EXPECT_EQ(u"open", journal[0].operation);
  EXPECT_EQ(u"ms-settings:defaultapps?registeredAppMachine=QUISK",
            journal[1].file);
  win32::fault::Inject("ShellExecuteW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(LaunchDefaultAppsForApp(u"QUISK", false));
}

}  // namespace
}  // namespace base::win
