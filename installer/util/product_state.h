// What the registry says about one installation of the browser at one
// level: version, previous version, channel, brand, uninstall command, app
// commands, MSI origin and the usage-statistics and licence choices. A
// snapshot: nothing here writes to the registry.
#ifndef INSTALLER_UTIL_PRODUCT_STATE_H_
#define INSTALLER_UTIL_PRODUCT_STATE_H_

#include <memory>
#include <string>

#include "base/command_line.h"
#include "installer/util/app_commands.h"
#include "win32/types.h"

namespace base {
class Version;
}  // namespace base

namespace installer {

class ProductState {
 public:
  ProductState();
  ProductState(ProductState&&);
  ProductState& operator=(ProductState&&);
  ProductState(const ProductState&) = delete;
  ProductState& operator=(const ProductState&) = delete;
  ~ProductState();

  // Clears, then reads the product state key at the level. True when a
  // valid version was found.
  bool Initialize(bool system_level);
  void Clear();

  // Null when absent or not a valid version.
  const base::Version* version() const { return version_.get(); }
  const base::Version* old_version() const { return old_version_.get(); }
  const std::u16string& channel() const { return channel_; }
  const std::u16string& brand() const { return brand_; }
  bool GetOemInstall(std::u16string* oem_install) const;
  const base::CommandLine& uninstall_command() const {
    return uninstall_command_;
  }
  // Without braces, as MSI keys name it.
  const std::u16string& product_guid() const { return product_guid_; }
  const AppCommands& commands() const { return commands_; }
  bool GetEulaAccepted(win32::DWORD* eula_accepted) const;
  bool GetUsageStats(win32::DWORD* usagestats) const;
  bool is_msi() const { return (flags_ & kMsi) != 0; }

 private:
  static constexpr uint8_t kMsi = 1 << 0;
  static constexpr uint8_t kHasEulaAccepted = 1 << 1;
  static constexpr uint8_t kHasOemInstall = 1 << 2;
  static constexpr uint8_t kHasUsageStats = 1 << 3;

  void ReadVersionsAndCommands(win32::HKEY root, const std::u16string& path);
  void ReadStateValues(win32::HKEY root, const std::u16string& path);
  void BuildUninstallCommand(bool system_level);
  void FindMsiProduct();

  std::unique_ptr<base::Version> version_;
  std::unique_ptr<base::Version> old_version_;
  std::u16string channel_;
  std::u16string brand_;
  std::u16string oem_install_;
  base::CommandLine uninstall_command_;
  std::u16string product_guid_;
  AppCommands commands_;
  win32::DWORD eula_accepted_ = 0;
  win32::DWORD usagestats_ = 0;
  uint8_t flags_ = 0;
};

// The GUID (without braces) of the uninstall entry under HKEY_LOCAL_MACHINE
// whose "DisplayName" is |display_name|: |known_guid| when its entry
// matches, else the first braced entry that does; empty when none.
std::u16string
FindMsiProductGuidByDisplayName(const std::u16string& display_name,
                                const std::u16string& known_guid);

}  // namespace installer

#endif  // INSTALLER_UTIL_PRODUCT_STATE_H_
