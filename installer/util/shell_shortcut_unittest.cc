// Shortcut creation, removal and retargeting at the browser's shortcut
// locations, with the shortcut files and pins the shell keeps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/base_paths_win.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/path_service.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/shortcut.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/shell_util.h"
#include "win32/errors.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

constexpr char16_t kExe[] =
    u"C:\\Program Files\\Quisk\\QUISK Browser\\Application\\lumora.exe";
constexpr char16_t kNewExe[] =
    u"C:\\Program Files\\Quisk\\QUISK Browser\\Application\\new\\lumora.exe";

// Looks up a shortcut folder through ShellUtil::GetShortcutPath. A failed lookup is recorded as a
// test failure, but the test goes on with an empty path, so the later path checks fail as well
// rather than the test stopping here.
base::FilePath Folder(ShellUtil::ShortcutLocation location,
                      ShellUtil::ShellChange level) {
  base::FilePath folder;
  EXPECT_TRUE(ShellUtil::GetShortcutPath(location, level, &folder));
  return folder;
}

// Reads every property of an existing link. The path is streamed into the failure message, so a
// missing or unreadable link names itself in the output.
base::win::ShortcutProperties Resolve(const base::FilePath& path) {
  base::win::ShortcutProperties properties;
  EXPECT_TRUE(base::win::ResolveShortcutProperties(
      path, base::win::ShortcutProperties::PROPERTIES_ALL, &properties))
      << base::UTF16ToUTF8(path.value());
  return properties;
}

// Writes a link whose working directory is always the target's folder, and sets arguments and icon
// only when they are given. SHORTCUT_CREATE_ALWAYS overwrites any link already at the path, which
// later tests use to reset a link between steps.
void MakeLink(const base::FilePath& path, const base::FilePath& target,
              const std::u16string& args,
              const base::FilePath& icon = base::FilePath(), int index = 0) {
  base::win::ShortcutProperties properties;
  properties.set_target(target);
  properties.set_working_dir(target.DirName());
  if (!args.empty()) properties.set_arguments(args);
  if (!icon.empty()) properties.set_icon(icon, index);
  ASSERT_TRUE(base::win::CreateOrUpdateShortcutLink(
      path, properties, base::win::SHORTCUT_CREATE_ALWAYS));
}

// Each test runs as an elevated administrator against a system-level install, so both the
// all-users and the per-user shortcut folders can be written.
class ShellShortcutTest : public win32::test::MachineTest {
 protected:
  // Faults injected by one test, such as the refused unpin below, are cleared here so they cannot
  // reach the next test.
  void TearDown() override { win32::fault::ClearAll(); }

  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  ScopedInstallDetails details_{/*system_level=*/true};
  const base::FilePath exe_{kExe};
};

// The defaults fill in target, icon, app id and description from the executable. A CREATE_ALWAYS
// operation is the only kind after which CreateOrUpdateShortcut pins, so the pin goes ahead.
TEST_F(ShellShortcutTest, DefaultPropertiesMakeABrowserShortcut) {
  ShellUtil::ShortcutProperties properties(ShellUtil::CURRENT_USER);
  ShellUtil::AddDefaultShortcutProperties(exe_, &properties);
  properties.set_pin_to_taskbar(true);
  bool pinned = false;
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(
      ShellUtil::SHORTCUT_LOCATION_DESKTOP, properties,
      ShellUtil::SHELL_SHORTCUT_CREATE_ALWAYS, &pinned));
  // With no shortcut name set, PrepareShortcut names the link after the localized product name
  // plus ".lnk".
  const base::FilePath link =
      Folder(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER)
          .Append(u"QUISK Browser.lnk");
  const base::win::ShortcutProperties read = Resolve(link);
  EXPECT_EQ(exe_.value(), read.target.value());
  EXPECT_EQ(exe_.DirName().value(), read.working_dir.value());
  EXPECT_EQ(exe_.value(), read.icon.value());
  EXPECT_EQ(0, read.icon_index);
  EXPECT_EQ(u"Access the Internet", read.description);
  EXPECT_EQ(u"QUISKBrowser", read.app_id);
  // A successful pin is reported through the out-parameter, and the shell's pinned list then holds
  // exactly this one link.
  EXPECT_TRUE(pinned);
  EXPECT_EQ(std::vector<std::u16string>{link.value()},
            win32::TaskbarPinnedPaths());
}

// Each spelling, whether it has no extension, an upper-case one or a lower-case one, must give a
// path ending in a single ".lnk". PrepareShortcut appends the extension only when no
// case-insensitive match is already there.
TEST_F(ShellShortcutTest, ShortcutNamesGetOneExtension) {
  for (const char16_t* name : {u"Browse", u"Browse.LNK", u"Browse.lnk"}) {
    ShellUtil::ShortcutProperties properties(ShellUtil::CURRENT_USER);
    properties.set_target(exe_);
    properties.set_shortcut_name(name);
    base::win::ShortcutOperation op;
    base::win::ShortcutProperties link;
    bool should_install = false;
    base::FilePath path;
    // PrepareShortcut only computes the path, operation and properties and writes nothing, so the
    // loop needs no cleanup between names.
    ASSERT_TRUE(ShellUtil::PrepareShortcut(
        ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT, properties,
        ShellUtil::SHELL_SHORTCUT_CREATE_ALWAYS, &op, &link, &should_install,
        &path));
    EXPECT_TRUE(should_install);
    EXPECT_TRUE(base::EndsWith(path.value(), u"\\Browse.lnk",
                               base::CompareCase::kInsensitiveASCII))
        << base::UTF16ToUTF8(path.value());
    EXPECT_FALSE(base::EndsWith(path.value(), u".lnk.lnk",
                                base::CompareCase::kInsensitiveASCII));
  }
}

// A CURRENT_USER shortcut requested with CREATE_IF_NO_SYSTEM_LEVEL is skipped when an all-users
// link of the same name exists. The pin still happens, but it is applied to the all-users link.
TEST_F(ShellShortcutTest, AllUsersShortcutStandsInForThePerUserOne) {
  ShellUtil::ShortcutProperties properties(ShellUtil::CURRENT_USER);
  ShellUtil::AddDefaultShortcutProperties(exe_, &properties);
  const base::FilePath common =
      Folder(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::SYSTEM_LEVEL)
          .Append(u"QUISK Browser.lnk");
  // The all-users desktop link is made first so that PrepareShortcut finds it and clears
  // should_install.
  MakeLink(common, exe_, u"");
  properties.set_pin_to_taskbar(true);
  bool pinned = false;
  EXPECT_TRUE(ShellUtil::CreateOrUpdateShortcut(
      ShellUtil::SHORTCUT_LOCATION_DESKTOP, properties,
      ShellUtil::SHELL_SHORTCUT_CREATE_IF_NO_SYSTEM_LEVEL, &pinned));
  EXPECT_FALSE(base::PathExists(
      Folder(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER)
          .Append(u"QUISK Browser.lnk")));
  EXPECT_TRUE(pinned);
  EXPECT_EQ(std::vector<std::u16string>{common.value()},
            win32::TaskbarPinnedPaths());

  // Quick launch has no all-users folder: the per-user shortcut is made.
  EXPECT_TRUE(ShellUtil::CreateOrUpdateShortcut(
      ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH, properties,
      ShellUtil::SHELL_SHORTCUT_CREATE_IF_NO_SYSTEM_LEVEL));
  EXPECT_EQ(exe_.value(),
            Resolve(Folder(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                           ShellUtil::CURRENT_USER)
                        .Append(u"QUISK Browser.lnk"))
                .target.value());
}

// Taskbar pins, app shortcuts and startup fall past the start-menu apps folder in
// PrepareShortcut's range check, so creating a shortcut at any of them returns false.
TEST_F(ShellShortcutTest, OnlyCreatableLocationsAndNoPinOnUpdate) {
  ShellUtil::ShortcutProperties properties(ShellUtil::CURRENT_USER);
  ShellUtil::AddDefaultShortcutProperties(exe_, &properties);
  for (auto location : {ShellUtil::SHORTCUT_LOCATION_TASKBAR_PINS,
                        ShellUtil::SHORTCUT_LOCATION_APP_SHORTCUTS,
                        ShellUtil::SHORTCUT_LOCATION_STARTUP}) {
    EXPECT_FALSE(ShellUtil::CreateOrUpdateShortcut(
        location, properties, ShellUtil::SHELL_SHORTCUT_CREATE_ALWAYS));
  }
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_APPS_DIR, properties,
      ShellUtil::SHELL_SHORTCUT_CREATE_ALWAYS));
  // Pinning is requested on an update. CreateOrUpdateShortcut pins only after a
  // SHORTCUT_CREATE_ALWAYS operation, so pinned stays false while the new arguments are still
  // written.
  properties.set_pin_to_taskbar(true);
  properties.set_arguments(u"--flag");
  bool pinned = false;
  EXPECT_TRUE(ShellUtil::CreateOrUpdateShortcut(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_APPS_DIR, properties,
      ShellUtil::SHELL_SHORTCUT_UPDATE_EXISTING, &pinned));
  EXPECT_FALSE(pinned);
  EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());
  EXPECT_EQ(u"--flag",
            Resolve(Folder(ShellUtil::SHORTCUT_LOCATION_START_MENU_APPS_DIR,
                           ShellUtil::CURRENT_USER)
                        .Append(u"QUISK Browser.lnk"))
                .arguments);
}

TEST_F(ShellShortcutTest, LinksKeepOldArgumentsAndUntouchedFields) {
  const base::FilePath link(u"C:\\Users\\Public\\New Folder\\a.lnk");
  base::win::ShortcutProperties properties;
  properties.set_target(exe_);
  // Replacing a missing link fails; creating makes the folder.
  EXPECT_FALSE(base::win::CreateOrUpdateShortcutLink(
      link, properties, base::win::SHORTCUT_REPLACE_EXISTING));
  // The link is made with arguments and icon index 3. Replacing it with a target-only property set
  // keeps the old arguments but drops the icon, as the two checks below show.
  MakeLink(link, exe_, u"--old", exe_, 3);
  EXPECT_TRUE(base::win::CreateOrUpdateShortcutLink(
      link, properties, base::win::SHORTCUT_REPLACE_EXISTING));
  base::win::ShortcutProperties read = Resolve(link);
  EXPECT_EQ(u"--old", read.arguments);
  EXPECT_EQ(u"", read.icon.value());

  base::win::ShortcutProperties app_id_only;
  app_id_only.set_app_id(u"Some.App");
  // The link is re-created with fresh values so the update starts from a known state.
  // SHORTCUT_UPDATE_EXISTING then changes only the app id, leaving target, arguments and icon
  // index as they were.
  MakeLink(link, exe_, u"--kept", exe_, 5);
  EXPECT_TRUE(base::win::CreateOrUpdateShortcutLink(
      link, app_id_only, base::win::SHORTCUT_UPDATE_EXISTING));
  read = Resolve(link);
  EXPECT_EQ(exe_.value(), read.target.value());
  EXPECT_EQ(u"--kept", read.arguments);
  EXPECT_EQ(5, read.icon_index);
  EXPECT_EQ(u"Some.App", read.app_id);

  // No app id stored: an empty one, marked as read.
  MakeLink(link, exe_, u"");
  read = Resolve(link);
  EXPECT_TRUE(read.options & base::win::ShortcutProperties::PROPERTIES_APP_ID);
  EXPECT_EQ(u"", read.app_id);
}

// A filter with no argument rule removes every link whose target is the executable, with or
// without arguments, and leaves links to other programs in place.
TEST_F(ShellShortcutTest, RemovalDeletesBrowserShortcutsOnly) {
  const base::FilePath desktop =
      Folder(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER);
  // An all upper-case copy of the executable path checks that target matching ignores letter case:
  // upper.lnk must be removed.
  std::u16string upper_exe = exe_.value();
  for (char16_t& c : upper_exe) {
    if (c >= u'a' && c <= u'z') c = c - u'a' + u'A';
  }
  MakeLink(desktop.Append(u"plain.lnk"), exe_, u"");
  MakeLink(desktop.Append(u"args.lnk"), exe_, u"--profile=2");
  MakeLink(desktop.Append(u"upper.lnk"), base::FilePath(upper_exe), u"");
  MakeLink(desktop.Append(u"other.lnk"), base::FilePath(u"C:\\other.exe"), u"");
  EXPECT_TRUE(ShellUtil::RemoveShortcutsAtLocation(
      ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER, {exe_}));
  EXPECT_FALSE(base::PathExists(desktop.Append(u"plain.lnk")));
  EXPECT_FALSE(base::PathExists(desktop.Append(u"args.lnk")));
  EXPECT_FALSE(base::PathExists(desktop.Append(u"upper.lnk")));
  EXPECT_TRUE(base::PathExists(desktop.Append(u"other.lnk")));

  // An unreadable shortcut is left alone and reported.
  ASSERT_TRUE(base::WriteFile(desktop.Append(u"junk.lnk"), "junk"));
  // The earlier links are already gone, so only junk.lnk fails to resolve. The batch keeps walking
  // the folder after that failure and then returns false.
  EXPECT_FALSE(ShellUtil::RemoveShortcutsAtLocation(
      ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER, {exe_}));
  EXPECT_TRUE(base::PathExists(desktop.Append(u"junk.lnk")));

  // Quick launch has no all-users folder. A system-level removal there returns true at once,
  // without looking up any path.
  EXPECT_TRUE(ShellUtil::RemoveShortcutsAtLocation(
      ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH, ShellUtil::SYSTEM_LEVEL,
      {exe_}));
}

// The apps folder is deleted only when removal succeeded and the folder is left empty, so a file
// that is not a shortcut keeps it in place.
TEST_F(ShellShortcutTest, AppsFolderGoesWithItsLastShortcut) {
  const base::FilePath apps =
      Folder(ShellUtil::SHORTCUT_LOCATION_START_MENU_APPS_DIR,
             ShellUtil::CURRENT_USER);
  EXPECT_EQ(u"QUISK Browser Apps", apps.BaseName().value());
  MakeLink(apps.Append(u"app.lnk"), exe_, u"--app-id=x");
  // notes.txt does not match the "*.lnk" enumeration, so it is never resolved, and its presence
  // keeps the folder from being empty.
  ASSERT_TRUE(base::WriteFile(apps.Append(u"notes.txt"), "keep"));
  EXPECT_TRUE(ShellUtil::RemoveShortcutsAtLocation(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_APPS_DIR, ShellUtil::CURRENT_USER,
      {exe_}));
  EXPECT_TRUE(base::DirectoryExists(apps));
  ASSERT_TRUE(base::DeleteFile(apps.Append(u"notes.txt")));
  // The link is re-created because the first removal deleted it. With notes.txt gone, the second
  // removal empties the folder and then deletes it.
  MakeLink(apps.Append(u"app.lnk"), exe_, u"--app-id=x");
  EXPECT_TRUE(ShellUtil::RemoveShortcutsAtLocation(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_APPS_DIR, ShellUtil::CURRENT_USER,
      {exe_}));
  EXPECT_FALSE(base::DirectoryExists(apps));
}

// The pins folder is the shell's: its links are unpinned (the shell takes a
// link away with its pin), never deleted, so a link the shell does not
// unpin stays.
TEST_F(ShellShortcutTest, TaskbarPinsAreUnpinnedNotDeleted) {
  const base::FilePath pins = Folder(ShellUtil::SHORTCUT_LOCATION_TASKBAR_PINS,
                                     ShellUtil::CURRENT_USER);
  // Refused.lnk gets pinned, but its unpin is made to fail. Stray.lnk sits in the pins folder
  // without ever being pinned.
  const base::FilePath refused = pins.Append(u"Refused.lnk");
  const base::FilePath stray = pins.Append(u"Stray.lnk");
  MakeLink(refused, exe_, u"");
  MakeLink(stray, exe_, u"");
  // The Start menu link, pinned as an install pins it, then removed before
  // the pins are: the pin's own link in the pins folder is what is unpinned.
  const base::FilePath start_menu =
      Folder(ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT,
             ShellUtil::CURRENT_USER)
          .Append(u"QUISK Browser.lnk");
  MakeLink(start_menu, exe_, u"");
  ASSERT_TRUE(PinShortcutToTaskbar(start_menu));
  ASSERT_TRUE(PinShortcutToTaskbar(refused));
  const base::FilePath pinned = pins.Append(u"QUISK Browser.lnk");
  ASSERT_TRUE(base::PathExists(pinned));
  ASSERT_TRUE(base::DeleteFile(start_menu));
  // The pinned-list change is made to fail with access denied for the Refused link, so that link
  // keeps its pin, as the check below confirms.
  win32::fault::Inject("PinnedListModify", win32::ERROR_ACCESS_DENIED,
                       u"Refused");
  // The call returns true even though two unpins fail, because the unpin action never reports
  // failure. Only a link that cannot be resolved would make the result false.
  EXPECT_TRUE(ShellUtil::RemoveShortcutsAtLocation(
      ShellUtil::SHORTCUT_LOCATION_TASKBAR_PINS, ShellUtil::CURRENT_USER,
      {exe_}));
  EXPECT_EQ(std::vector<std::u16string>{refused.value()},
            win32::TaskbarPinnedPaths());
  // The Start menu pin's own link in the pins folder disappears with its pin. The refused and
  // stray links stay on disk because nothing in the pins folder is deleted.
  EXPECT_FALSE(base::PathExists(pinned));
  EXPECT_TRUE(base::PathExists(refused));
  EXPECT_TRUE(base::PathExists(stray));
}

// Retargeting touches only links that have arguments. The icon follows the target only when it
// pointed at the old executable, and the working directory is kept.
TEST_F(ShellShortcutTest, RetargetMovesShortcutsWithArguments) {
  const base::FilePath desktop =
      Folder(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER);
  const base::FilePath new_exe(kNewExe);
  const base::FilePath own_icon = desktop.Append(u"own.lnk");
  const base::FilePath other_icon = desktop.Append(u"other.lnk");
  const base::FilePath no_args = desktop.Append(u"noargs.lnk");
  MakeLink(own_icon, exe_, u"--p=1", exe_, 2);
  MakeLink(other_icon, exe_, u"--p=2", base::FilePath(u"C:\\icons.dll"), 7);
  MakeLink(no_args, exe_, u"", exe_, 0);
  EXPECT_TRUE(ShellUtil::RetargetShortcuts(ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                                           ShellUtil::CURRENT_USER, exe_,
                                           new_exe));
  base::win::ShortcutProperties read = Resolve(own_icon);
  EXPECT_EQ(new_exe.value(), read.target.value());
  EXPECT_EQ(new_exe.value(), read.icon.value());
  EXPECT_EQ(2, read.icon_index);
  // The update sets only the target and maybe the icon, so the working directory still names the
  // old executable's folder.
  EXPECT_EQ(exe_.DirName().value(), read.working_dir.value());
  read = Resolve(other_icon);
  EXPECT_EQ(new_exe.value(), read.target.value());
  EXPECT_EQ(u"C:\\icons.dll", read.icon.value());
  EXPECT_EQ(7, read.icon_index);
  // noargs.lnk has empty arguments, so the filter built with require_args rejects it and its
  // target stays the old executable.
  EXPECT_EQ(exe_.value(), Resolve(no_args).target.value());
}

}  // namespace
}  // namespace installer
