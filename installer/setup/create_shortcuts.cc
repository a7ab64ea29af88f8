/*
 * Turns the initial preferences, the install level and the operation into the browser's Desktop,
 * Quick Launch and Start menu shortcuts. CreateOrUpdateShortcuts reads the opt-out preferences,
 * builds one set of shortcut properties and copies it per location. Each copy goes through
 * CreateLogged, which logs via LogShortcutOperation before ShellUtil makes the shortcut and again
 * when that fails. Only the Start menu copy carries the pin request and the toast activator, and
 * its pin result is recorded when pinning is possible.
 */
#include "installer/setup/create_shortcuts.h"

#include <cstring>
#include <string>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/product/install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_util.h"
#include "installer/util/shell_util.h"

namespace installer {

namespace {

constexpr char kDoNotCreateAnyShortcuts[] = "do_not_create_any_shortcuts";
constexpr char kDoNotCreateDesktopShortcut[] = "do_not_create_desktop_shortcut";
constexpr char kDoNotCreateQuickLaunchShortcut[] =
    "do_not_create_quick_launch_shortcut";
constexpr char kDoNotCreateTaskbarShortcut[] = "do_not_create_taskbar_shortcut";

// A preference that is absent or not a boolean leaves value false, so every opt-out defaults to
// making the shortcut.
bool Preference(const InitialPreferences& prefs, const char* name) {
  bool value = false;
  prefs.GetBool(name, &value);
  return value;
}

// Compares every byte with a value-initialised GUID, so an all-zero activator counts as none.
bool IsZero(const win32::GUID& guid) {
  static constexpr win32::GUID kZero = {};
  return std::memcmp(&guid, &kZero, sizeof(guid)) == 0;
}

// Logs the attempt, makes the shortcut and logs again when it failed.
void CreateLogged(ShellUtil::ShortcutLocation location,
                  const ShellUtil::ShortcutProperties& properties,
                  ShellUtil::ShortcutOperation operation,
                  bool* pinned = nullptr) {
  // Logged before the call, so a failure gives two lines: the attempt and a "Failed:" one.
  LogShortcutOperation(location, properties, operation, /*failed=*/false);
  if (!ShellUtil::CreateOrUpdateShortcut(location, properties, operation,
                                         pinned)) {
    LogShortcutOperation(location, properties, operation, /*failed=*/true);
  }
}

}  // namespace

void CreateOrUpdateShortcuts(const base::FilePath& browser_exe,
                             const InitialPreferences& prefs, int install_level,
                             int operation) {
  // Returns before any log line, shortcut or pinned flag is written.
  if (Preference(prefs, kDoNotCreateAnyShortcuts)) return;
  const bool no_desktop = Preference(prefs, kDoNotCreateDesktopShortcut);
  const bool no_quick_launch =
      Preference(prefs, kDoNotCreateQuickLaunchShortcut);
  // Only a per-user install pins: an all-users shortcut belongs to no
  // single user's taskbar.
  const bool no_taskbar_pin =
      Preference(prefs, kDoNotCreateTaskbarShortcut) || install_level != 0;

  // Operations 2 and above all become SHELL_SHORTCUT_REPLACE_EXISTING, while 0 and 1 are cast to
  // the enum as they are, so 3 replaces just like 2.
  const bool replace = operation >= 2;
  const auto shell_operation = static_cast<ShellUtil::ShortcutOperation>(
      replace ? ShellUtil::SHELL_SHORTCUT_REPLACE_EXISTING : operation);

  ShellUtil::ShortcutProperties properties(
      install_level == 1 ? ShellUtil::SYSTEM_LEVEL : ShellUtil::CURRENT_USER);
  ShellUtil::AddDefaultShortcutProperties(browser_exe, &properties);

  // When replacing, the opt-outs are ignored: an existing shortcut is updated whatever the
  // preferences say, and a missing one fails and is logged.
  if (replace || !no_desktop) {
    CreateLogged(ShellUtil::SHORTCUT_LOCATION_DESKTOP, properties,
                 shell_operation);
  }

  if (replace || !no_quick_launch) {
    // Quick Launch shortcuts are always the user's own.
    ShellUtil::ShortcutProperties quick_launch(properties);
    quick_launch.level = ShellUtil::CURRENT_USER;
    CreateLogged(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH, quick_launch,
                 shell_operation);
  }

  ShellUtil::ShortcutProperties start_menu(properties);
  // A replace never calls set_pin_to_taskbar, so the pin request stays as
  // AddDefaultShortcutProperties left it.
  if (!replace) start_menu.set_pin_to_taskbar(!no_taskbar_pin);
  const win32::GUID* toast_activator = InstallModeToastActivatorClsid();
  // The activator is set only on the Start menu copy and only when it is present and non-zero, so
  // Desktop and Quick Launch carry none.
  if (toast_activator && !IsZero(*toast_activator))
    start_menu.set_toast_activator_clsid(*toast_activator);
  bool pinned = false;
  CreateLogged(ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT, start_menu,
               shell_operation, &pinned);

  // The flag is true only when a pin was asked for and ShellUtil reports one; in every other case
  // false is written.
  if (CanPinToTaskbar())
    SetInstallerPinnedFlag(pinned && start_menu.pin_to_taskbar);
}

void LogShortcutOperation(ShellUtil::ShortcutLocation location,
                          const ShellUtil::ShortcutProperties& properties,
                          ShellUtil::ShortcutOperation operation, bool failed) {
  std::string message;
  if (failed) message += "Failed: ";
  // Operations ordered below REPLACE_EXISTING read "Creating" and the rest "Overwriting"; only a
  // failed replace gets the hint that the shortcut may be missing.
  message += operation < ShellUtil::SHELL_SHORTCUT_REPLACE_EXISTING
                 ? "Creating "
                 : "Overwriting ";
  if (failed && operation == ShellUtil::SHELL_SHORTCUT_REPLACE_EXISTING)
    message += "(maybe the shortcut doesn't exist?) ";
  message +=
      properties.level == ShellUtil::CURRENT_USER ? "per-user " : "all-users ";
  switch (location) {
  case ShellUtil::SHORTCUT_LOCATION_DESKTOP:
    message += "Desktop ";
    break;
  case ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT:
    message += "Start menu ";
    break;
  // Any other location, Quick Launch included, is logged as Quick Launch.
  default:
    message += "Quick Launch ";
    break;
  }
  // Uses the explicit shortcut name when one was set, else the localized product name.
  const std::u16string name =
      (properties.options &
       ShellUtil::ShortcutProperties::PROPERTIES_SHORTCUT_NAME)
          ? properties.shortcut_name
          : InstallUtil::GetLocalizedProductName();
  message += "\"" + base::UTF16ToUTF8(name) + "\"";
  message += " shortcut to " + base::UTF16ToUTF8(properties.target.value());
  if (properties.options & ShellUtil::ShortcutProperties::PROPERTIES_ARGUMENTS)
    message += base::UTF16ToUTF8(properties.arguments);
  if (properties.pin_to_taskbar && CanPinToTaskbar())
    message += " and pinning to the taskbar";
  message += ".";

  if (failed) {
    LOG(WARNING) << message;
  } else {
    VLOG(1) << message;
  }
}

}  // namespace installer
