// The shortcut child's work: which shortcuts the preferences, the install
// level and the operation give, their properties, the taskbar pin and its
// record, and the log line of each.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/shortcut.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/create_shortcuts.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/shell_util.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

// The file name the tests expect in every shortcut folder.
constexpr char16_t kLinkName[] = u"QUISK Browser.lnk";

// Path the browser shortcut would have at |location| for |level|; a failed folder lookup fails the
// test but still returns a path.
FilePath Link(ShellUtil::ShortcutLocation location,
              ShellUtil::ShellChange level) {
  FilePath folder;
  EXPECT_TRUE(ShellUtil::GetShortcutPath(location, level, &folder));
  return folder.Append(kLinkName);
}

// Reads InstallerPinned from the product key under HKEY_CURRENT_USER; nullopt means the key or
// value is missing, which differs from a written 0.
std::optional<win32::DWORD> InstallerPinned() {
  base::win::RegistryKey key;
  win32::DWORD value = 0;
  if (key.Open(win32::HKEY_CURRENT_USER, GetProductRegistryPath().c_str(),
               win32::KEY_QUERY_VALUE) != win32::ERROR_SUCCESS ||
      key.ReadValueDW(u"InstallerPinned", &value) != win32::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Turns on verbose lines for the scope.
class ScopedVerbose {
 public:
  // Level -1 lets VLOG(1) lines through, so LogCapture sees the "Creating" lines; the previous
  // level comes back when the scope ends.
  ScopedVerbose() : previous_(logging::GetMinLogLevel()) {
    logging::SetMinLogLevel(-1);
  }
  ~ScopedVerbose() { logging::SetMinLogLevel(previous_); }

 private:
  int previous_;
};

class CreateShortcutsTest : public win32::test::MachineTest {
 protected:
  // Must run first in each test, since exe_ and the install details depend on the level chosen.
  void Init(bool system_level) {
    details_ = std::make_unique<ScopedInstallDetails>(system_level);
    exe_ = GetDefaultInstallDirectory(system_level).Append(u"lumora.exe");
  }

  // Wraps the given members in a "distribution" object, so Prefs("") gives empty preferences.
  static InitialPreferences Prefs(const std::string& distribution) {
    return InitialPreferences("{\"distribution\": {" + distribution + "}}");
  }

  // Expected log text for the default name and no arguments, e.g. Line("Creating per-user ",
  // "Desktop") gives Creating per-user Desktop "QUISK Browser" shortcut to the exe path; the
  // caller adds the ending.
  std::string Line(const char* head, const char* place) const {
    return std::string(head) + place + " \"QUISK Browser\" shortcut to " +
           exe_.AsUTF8Unsafe();
  }

  std::unique_ptr<ScopedInstallDetails> details_;
  FilePath exe_;
  ScopedVerbose verbose_;
};

TEST_F(CreateShortcutsTest, PerUserInstallMakesThreeShortcutsAndPins) {
  Init(/*system_level=*/false);
  test::LogCapture log;
  CreateOrUpdateShortcuts(exe_, Prefs(""), /*install_level=*/0,
                          /*operation=*/0);

  const FilePath start_menu = Link(ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT,
                                   ShellUtil::CURRENT_USER);
  for (const FilePath& link :
       {Link(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER),
        Link(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
             ShellUtil::CURRENT_USER),
        start_menu}) {
    base::win::ShortcutProperties read;
    ASSERT_TRUE(base::win::ResolveShortcutProperties(
        link, base::win::ShortcutProperties::PROPERTIES_ALL, &read))
        << link.AsUTF8Unsafe();
    EXPECT_EQ(read.target, exe_);
    EXPECT_EQ(read.working_dir, exe_.DirName());
    EXPECT_EQ(read.icon, exe_);
    EXPECT_EQ(read.description, u"Access the Internet");
    EXPECT_EQ(read.app_id, ShellUtil::GetBrowserModelId(true));
    // Only the Start menu shortcut activates the browser's notifications.
    const win32::GUID* toast = InstallModeToastActivatorClsid();
    // Compares the raw GUID bytes: only the Start menu link holds the activator.
    EXPECT_EQ(std::memcmp(&read.toast_activator_clsid, toast, sizeof(*toast)) ==
                  0,
              link == start_menu)
        << link.AsUTF8Unsafe();
  }
  // Exactly one pinned path, the Start menu link, and the flag written as 1.
  EXPECT_EQ(win32::TaskbarPinnedPaths(),
            std::vector<std::u16string>{start_menu.value()});
  EXPECT_EQ(InstallerPinned(), 1u);

  EXPECT_TRUE(log.Contains(Line("Creating per-user ", "Desktop") + "."));
  EXPECT_TRUE(log.Contains(Line("Creating per-user ", "Quick Launch") + "."));
  EXPECT_TRUE(log.Contains(Line("Creating per-user ", "Start menu") +
                           " and pinning to the taskbar."));
  EXPECT_FALSE(log.Contains("Failed: "));
}

TEST_F(CreateShortcutsTest, NoShortcutsAtAllWritesAndLogsNothing) {
  Init(/*system_level=*/false);
  test::LogCapture log;
  CreateOrUpdateShortcuts(exe_, Prefs("\"do_not_create_any_shortcuts\": true"),
                          0, 0);
  for (auto location : {ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                        ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                        ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT}) {
    EXPECT_FALSE(base::PathExists(Link(location, ShellUtil::CURRENT_USER)));
  }
  EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());
  // nullopt: the flag is not written at all, not even as 0.
  EXPECT_FALSE(InstallerPinned());
  // Not even the attempt lines appear, since the call returns before any shortcut work.
  EXPECT_TRUE(log.lines().empty());
}

// Each preference takes away its own shortcut or the pin, and nothing else.
TEST_F(CreateShortcutsTest, PreferencesChooseShortcutsAndPin) {
  struct {
    const char* preference;
    bool desktop;
    bool quick_launch;
    bool pinned;
  } const kCases[] = {
      {"\"do_not_create_desktop_shortcut\": true", false, true, true},
      {"\"do_not_create_quick_launch_shortcut\": true", true, false, true},
      {"\"do_not_create_taskbar_shortcut\": true", true, true, false},
      // Not a boolean: counts as absent.
      {"\"do_not_create_desktop_shortcut\": \"yes\"", true, true, true},
  };
  Init(/*system_level=*/false);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.preference);
    // A fresh machine per row, so shortcuts and pins from the previous row do not count.
    win32::test::ScopedMachine machine;
    CreateOrUpdateShortcuts(exe_, Prefs(c.preference), 0, 0);
    EXPECT_EQ(base::PathExists(Link(ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                                    ShellUtil::CURRENT_USER)),
              c.desktop);
    EXPECT_EQ(base::PathExists(Link(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                                    ShellUtil::CURRENT_USER)),
              c.quick_launch);
    // The Start menu shortcut has no opt-out of its own, so it exists in every row.
    EXPECT_TRUE(
        base::PathExists(Link(ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT,
                              ShellUtil::CURRENT_USER)));
    EXPECT_EQ(win32::TaskbarPinnedPaths().size(), c.pinned ? 1u : 0u);
    // The flag follows the pin: 1 when pinned, 0 written when the pin was turned off.
    EXPECT_EQ(InstallerPinned(), c.pinned ? 1u : 0u);
  }
}

// Replacing touches only shortcuts that exist, whatever the preferences say,
// and never pins.
TEST_F(CreateShortcutsTest, ReplaceUpdatesExistingOnesOnly) {
  Init(/*system_level=*/false);
  const FilePath desktop =
      Link(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::CURRENT_USER);
  base::win::ShortcutProperties old;
  old.set_target(FilePath(u"C:\\old\\lumora.exe"));
  // A stale desktop shortcut to another target, so the replace has something to overwrite.
  ASSERT_TRUE(base::win::CreateOrUpdateShortcutLink(
      desktop, old, base::win::SHORTCUT_CREATE_ALWAYS));

  test::LogCapture log;
  // Values above 2 replace too.
  CreateOrUpdateShortcuts(
      exe_, Prefs("\"do_not_create_desktop_shortcut\": true"), 0, 3);
  base::win::ShortcutProperties read;
  ASSERT_TRUE(base::win::ResolveShortcutProperties(
      desktop, base::win::ShortcutProperties::PROPERTIES_ALL, &read));
  EXPECT_EQ(read.target, exe_);
  EXPECT_TRUE(log.Contains(Line("Overwriting per-user ", "Desktop") + "."));

  // Neither of these existed, so the replace creates neither and logs each as a failed overwrite
  // with the hint.
  EXPECT_FALSE(base::PathExists(Link(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                                     ShellUtil::CURRENT_USER)));
  EXPECT_FALSE(base::PathExists(Link(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT, ShellUtil::CURRENT_USER)));
  EXPECT_TRUE(log.Contains(
      Line("Failed: Overwriting (maybe the shortcut doesn't exist?) per-user ",
           "Quick Launch") +
      "."));
  EXPECT_TRUE(log.Contains(
      Line("Failed: Overwriting (maybe the shortcut doesn't exist?) per-user ",
           "Start menu") +
      "."));
  EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());
  // 0 rather than nullopt: the flag is still written, as false, when replacing.
  EXPECT_EQ(InstallerPinned(), 0u);
}

TEST_F(CreateShortcutsTest, AllUsersLevelKeepsQuickLaunchPerUserAndNoPin) {
  // All-users shortcuts are made under an elevated administrator token.
  win32::test::ScopedTokenSettings token(
      win32::test::AdministratorSettings(/*elevated=*/true));
  Init(/*system_level=*/true);
  test::LogCapture log;
  CreateOrUpdateShortcuts(exe_, Prefs(""), /*install_level=*/1, 0);
  EXPECT_TRUE(base::PathExists(
      Link(ShellUtil::SHORTCUT_LOCATION_DESKTOP, ShellUtil::SYSTEM_LEVEL)));
  EXPECT_TRUE(base::PathExists(Link(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT, ShellUtil::SYSTEM_LEVEL)));
  // Quick Launch stays per-user even at install level 1.
  EXPECT_TRUE(base::PathExists(Link(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                                    ShellUtil::CURRENT_USER)));
  for (auto location : {ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                        ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT}) {
    EXPECT_FALSE(base::PathExists(Link(location, ShellUtil::CURRENT_USER)));
  }
  EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());
  // Level 1 turns the pin off, yet the flag is still written as 0.
  EXPECT_EQ(InstallerPinned(), 0u);
  EXPECT_TRUE(log.Contains(Line("Creating all-users ", "Start menu") + "."));
  EXPECT_TRUE(log.Contains(Line("Creating per-user ", "Quick Launch") + "."));
}

TEST_F(CreateShortcutsTest, LogLineNamesArgumentsAndGivenName) {
  Init(/*system_level=*/false);
  // SYSTEM_LEVEL properties with a name and arguments give the all-users wording, the given name
  // in place of the product name, and the arguments after the target.
  ShellUtil::ShortcutProperties properties(ShellUtil::SYSTEM_LEVEL);
  properties.set_target(exe_);
  properties.set_arguments(u" --flag");
  properties.set_shortcut_name(u"Browse");
  test::LogCapture log;
  LogShortcutOperation(ShellUtil::SHORTCUT_LOCATION_DESKTOP, properties,
                       ShellUtil::SHELL_SHORTCUT_CREATE_IF_NO_SYSTEM_LEVEL,
                       /*failed=*/true);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  // failed=true sends the line to LOG(WARNING).
  EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
  EXPECT_NE(line.find("Failed: Creating all-users Desktop \"Browse\" shortcut "
                      "to " +
                      exe_.AsUTF8Unsafe() + " --flag.\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace installer
