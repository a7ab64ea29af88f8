/*
 * Keeps a map from sub-key name to AppCommand. Initialize fills it from an open Commands key: each
 * sub-key is opened in the same view and parsed by AppCommand::Initialize, and sub-keys without a
 * readable command line are dropped. Get copies one entry out by name.
 */
#include "installer/util/app_commands.h"

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

AppCommands::AppCommands() = default;
AppCommands::AppCommands(const AppCommands&) = default;
AppCommands& AppCommands::operator=(const AppCommands&) = default;
AppCommands::~AppCommands() = default;

bool AppCommands::Initialize(const base::win::RegistryKey& key,
                             win32::DWORD wow64access) {
  if (!key.Valid()) {
    LOG(ERROR) << "Cannot initialize AppCommands from an invalid key.";
    return false;
  }
  // Both checks run before the map is cleared, so an invalid key or view leaves the old contents
  // in place. Combining the 32-bit and 64-bit flags is rejected.
  if (wow64access != 0 && wow64access != win32::KEY_WOW64_64KEY &&
      wow64access != win32::KEY_WOW64_32KEY) {
    LOG(ERROR) << "Invalid wow64access supplied to AppCommands.";
    return false;
  }
  commands_.clear();
  for (base::win::RegistryKeyIterator it(key.Handle(), u"", wow64access);
       it.Valid(); ++it) {
    const std::u16string name = it.Name();
    base::win::RegistryKey command_key;
    const win32::LONG result = command_key.Open(
        key.Handle(), name.c_str(), win32::KEY_QUERY_VALUE | wow64access);
    if (result != win32::ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to open key \"" << base::UTF16ToUTF8(name)
                 << "\" with last-error code " << result;
      continue;
    }
    AppCommand command(name, std::u16string());
    if (command.Initialize(command_key)) {
      // The map is keyed by sub-key name, so a repeated name keeps the last command read.
      commands_.insert_or_assign(name, command);
    } else {
      VLOG(1) << "Skipping over key \"" << base::UTF16ToUTF8(name)
              << "\" as it does not appear to hold a product command.";
    }
  }
  return true;
}

void AppCommands::Clear() { commands_.clear(); }

bool AppCommands::Get(const std::u16string& name, AppCommand* command) const {
  auto it = commands_.find(name);
  // On a miss, *command is left untouched.
  if (it == commands_.end()) return false;
  *command = it->second;
  return true;
}

}  // namespace installer
