// A named command line that the installation publishes under its product
// state key ("Commands\<name>"), so that an updater can run it for the
// browser, with the flags that say how.
#ifndef INSTALLER_UTIL_APP_COMMAND_H_
#define INSTALLER_UTIL_APP_COMMAND_H_

#include <string>

#include "win32/types.h"

namespace base::win {
class RegistryKey;
}  // namespace base::win

namespace installer {

class WorkItemList;

class AppCommand {
 public:
  AppCommand();
  AppCommand(const std::u16string& name, const std::u16string& command_line);
  AppCommand(const AppCommand&);
  AppCommand& operator=(const AppCommand&);
  ~AppCommand();

  // Reads the command line and flags from the command's open key. False,
  // with nothing changed, when the key is invalid or has no command line;
  // a missing flag counts as clear.
  bool Initialize(const base::win::RegistryKey& key);

  // Adds the items that write the command under root; a clear flag's value
  // is deleted, so a stale one from an older version goes.
  void AddCreateAppCommandWorkItems(win32::HKEY predefined_root,
                                    WorkItemList* item_list) const;
  void AddDeleteAppCommandWorkItems(win32::HKEY predefined_root,
                                    WorkItemList* item_list) const;

  // The product state key + "\Commands\" + name (32-bit view).
  std::u16string GetCommandKeyPath() const;

  const std::u16string& name() const { return name_; }
  const std::u16string& command_line() const { return command_line_; }
  void set_command_line(const std::u16string& command_line) {
    command_line_ = command_line;
  }
  bool sends_pings() const { return sends_pings_; }
  void set_sends_pings(bool value) { sends_pings_ = value; }
  bool is_web_accessible() const { return is_web_accessible_; }
  void set_is_web_accessible(bool value) { is_web_accessible_ = value; }
  bool is_auto_run_on_os_upgrade() const { return is_auto_run_on_os_upgrade_; }
  void set_is_auto_run_on_os_upgrade(bool value) {
    is_auto_run_on_os_upgrade_ = value;
  }
  bool is_run_as_user() const { return is_run_as_user_; }
  void set_is_run_as_user(bool value) { is_run_as_user_ = value; }

 private:
  std::u16string name_;
  std::u16string command_line_;
  bool sends_pings_ = false;
  bool is_web_accessible_ = false;
  bool is_auto_run_on_os_upgrade_ = false;
  bool is_run_as_user_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_APP_COMMAND_H_
