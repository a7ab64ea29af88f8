// Shell shortcuts (.lnk files) through the shell's link object and its
// property store, and the system settings pages for default apps.
// Callers initialise COM on the calling thread first.
#ifndef BASE_WIN_SHORTCUT_H_
#define BASE_WIN_SHORTCUT_H_

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "win32/types.h"

namespace base::win {

struct ShortcutProperties {
  enum Options : uint32_t {
    PROPERTIES_TARGET = 0x01,
    PROPERTIES_WORKING_DIR = 0x02,
    PROPERTIES_ARGUMENTS = 0x04,
    PROPERTIES_DESCRIPTION = 0x08,
    PROPERTIES_ICON = 0x10,
    PROPERTIES_APP_ID = 0x20,
    PROPERTIES_TOAST_ACTIVATOR_CLSID = 0x40,
    PROPERTIES_ALL = 0x7F,
  };

  ShortcutProperties();
  ShortcutProperties(const ShortcutProperties&);
  ShortcutProperties& operator=(const ShortcutProperties&);
  ~ShortcutProperties();

  void set_target(const FilePath& value) {
    target = value;
    options |= PROPERTIES_TARGET;
  }
  void set_working_dir(const FilePath& value) {
    working_dir = value;
    options |= PROPERTIES_WORKING_DIR;
  }
  void set_arguments(const std::u16string& value) {
    arguments = value;
    options |= PROPERTIES_ARGUMENTS;
  }
  void set_description(const std::u16string& value) {
    description = value;
    options |= PROPERTIES_DESCRIPTION;
  }
  void set_icon(const FilePath& value, int index) {
    icon = value;
    icon_index = index;
    options |= PROPERTIES_ICON;
  }
  void set_app_id(const std::u16string& value) {
    app_id = value;
    options |= PROPERTIES_APP_ID;
  }
  void set_toast_activator_clsid(const win32::GUID& value) {
    toast_activator_clsid = value;
    options |= PROPERTIES_TOAST_ACTIVATOR_CLSID;
  }

  FilePath target;
  FilePath working_dir;
  std::u16string arguments;
  std::u16string description;
  FilePath icon;
  int icon_index = -1;
  std::u16string app_id;
  win32::GUID toast_activator_clsid = {};
  uint32_t options = 0;
};

enum ShortcutOperation : int32_t {
  // A new link; its folder is created first.
  SHORTCUT_CREATE_ALWAYS = 0,
  // A new link over an existing file, keeping its arguments when none are
  // given.
  SHORTCUT_REPLACE_EXISTING = 1,
  // The existing link, changed in place.
  SHORTCUT_UPDATE_EXISTING = 2,
};

bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShortcutProperties& properties,
                                ShortcutOperation operation);

// Reads the fields of |options| (at most PROPERTIES_ALL) into |properties|,
// whose options then say which were read.
bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShortcutProperties* properties);

// Either output may be null when it is not wanted.
bool ResolveShortcut(const FilePath& shortcut_path, FilePath* target_path,
                     std::u16string* args);

// Opens the default-apps settings page, at the entry of |protocol| when
// the system has one per protocol.
bool LaunchDefaultAppsSettingsModernDialog(const std::u16string& protocol);

// Opens the default-apps settings of a registered application.
bool LaunchDefaultAppsForApp(const std::u16string& registered_app_name,
                             bool is_per_user);

}  // namespace base::win

#endif  // BASE_WIN_SHORTCUT_H_
