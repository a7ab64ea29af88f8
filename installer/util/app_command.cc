/*
 * Models one app command: a name, a command line and four flags. They are stored as values under
 * the product state key's Commands\<name> sub-key, in the 32-bit view. Initialize fills the object
 * from an already open key. The add methods only queue work items on a list, so the registry
 * changes when that list runs and can be rolled back with it. The read loop and the write loop use
 * the same value-name constants, so they agree on the names.
 */
#include "installer/util/app_command.h"

#include <utility>

#include "base/logging.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

constexpr char16_t kCommandLineValue[] = u"CommandLine";
constexpr char16_t kSendsPings[] = u"SendsPings";
constexpr char16_t kWebAccessible[] = u"WebAccessible";
constexpr char16_t kAutoRunOnOSUpgrade[] = u"AutoRunOnOSUpgrade";
constexpr char16_t kRunAsUser[] = u"RunAsUser";

}  // namespace

AppCommand::AppCommand() = default;

AppCommand::AppCommand(const std::u16string& name,
                       const std::u16string& command_line)
    : name_(name), command_line_(command_line) {}

AppCommand::AppCommand(const AppCommand&) = default;
AppCommand& AppCommand::operator=(const AppCommand&) = default;
AppCommand::~AppCommand() = default;

bool AppCommand::Initialize(const base::win::RegistryKey& key) {
  if (!key.Valid()) {
    LOG(ERROR) << "Cannot initialize an AppCommand from an invalid key.";
    return false;
  }
  std::u16string command_line;
  // command_line_ is assigned only after this read succeeds, so a failed Initialize leaves the
  // object unchanged.
  const win32::LONG result = key.ReadValue(kCommandLineValue, &command_line);
  if (result != win32::ERROR_SUCCESS) {
    LOG(WARNING) << "Error reading CommandLine value from registry: " << result;
    return false;
  }
  command_line_ = command_line;
  const std::pair<const char16_t*, bool*> flags[] = {
      {kSendsPings, &sends_pings_},
      {kWebAccessible, &is_web_accessible_},
      {kAutoRunOnOSUpgrade, &is_auto_run_on_os_upgrade_},
      {kRunAsUser, &is_run_as_user_},
  };
  for (const auto& [name, flag] : flags) {
    win32::DWORD value = 0;
    // The read's result is ignored, so a missing or unreadable flag keeps value at 0 and counts as
    // clear. Any nonzero DWORD, e.g. 5, counts as set.
    key.ReadValueDW(name, &value);
    *flag = value != 0;
  }
  return true;
}

void AppCommand::AddCreateAppCommandWorkItems(win32::HKEY predefined_root,
                                              WorkItemList* item_list) const {
  const std::u16string key_path = GetCommandKeyPath();
  // The key is created first, so the value items that follow have a key to write into.
  item_list
      ->AddCreateRegKeyWorkItem(predefined_root, key_path,
                                win32::KEY_WOW64_32KEY)
      ->set_log_message("creating AppCommand registry key");
  item_list
      ->AddSetRegStringValueWorkItem(predefined_root, key_path,
                                     win32::KEY_WOW64_32KEY, kCommandLineValue,
                                     command_line_, true)
      ->set_log_message("setting AppCommand CommandLine registry value");
  const std::pair<const char16_t*, bool> flags[] = {
      {kSendsPings, sends_pings_},
      {kWebAccessible, is_web_accessible_},
      {kAutoRunOnOSUpgrade, is_auto_run_on_os_upgrade_},
      {kRunAsUser, is_run_as_user_},
  };
  // A set flag is written as DWORD 1. A clear flag has its value deleted, so a leftover value
  // never reads back as set.
  for (const auto& [name, set] : flags) {
    if (set) {
      item_list->AddSetRegDwordValueWorkItem(
          predefined_root, key_path, win32::KEY_WOW64_32KEY, name, 1, true);
    } else {
      item_list->AddDeleteRegValueWorkItem(predefined_root, key_path,
                                           win32::KEY_WOW64_32KEY, name);
    }
  }
}

void AppCommand::AddDeleteAppCommandWorkItems(win32::HKEY predefined_root,
                                              WorkItemList* item_list) const {
  // The whole key goes, with all its values; the command line is not used, so callers may pass an
  // empty one.
  item_list->AddDeleteRegKeyWorkItem(predefined_root, GetCommandKeyPath(),
                                     win32::KEY_WOW64_32KEY);
}

std::u16string AppCommand::GetCommandKeyPath() const {
  return GetProductStateKeyPath() + u"\\Commands\\" + name_;
}

}  // namespace installer
