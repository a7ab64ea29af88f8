// All app commands of a "Commands" key, by sub-key name.
#ifndef INSTALLER_UTIL_APP_COMMANDS_H_
#define INSTALLER_UTIL_APP_COMMANDS_H_

#include <map>
#include <string>

#include "installer/util/app_command.h"
#include "win32/types.h"

namespace base::win {
class RegistryKey;
}  // namespace base::win

namespace installer {

class AppCommands {
 public:
  using CommandMap = std::map<std::u16string, AppCommand>;

  AppCommands();
  AppCommands(const AppCommands&);
  AppCommands& operator=(const AppCommands&);
  ~AppCommands();

  // Replaces the map with the commands under |key|, read in the view
  // |wow64access| (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY). Sub-keys that
  // cannot be opened or hold no command line are skipped. False, with the
  // map untouched, for an invalid key or view.
  bool Initialize(const base::win::RegistryKey& key, win32::DWORD wow64access);
  void Clear();

  const CommandMap& commands() const { return commands_; }
  bool Get(const std::u16string& name, AppCommand* command) const;

 private:
  CommandMap commands_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_APP_COMMANDS_H_
