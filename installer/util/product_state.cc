/*
 * Reads a product's installed state from the registry into ProductState, and finds a matching MSI
 * product among the Uninstall keys. Initialize clears every field, then reads the versions,
 * channel and commands, then the other values and flag bits, all from the product's state key in
 * the 32-bit view. It fails only when no valid "pv" version was read. Otherwise it fills gaps: it
 * builds a setup.exe uninstall command when none was stored, and for system-level installs it
 * searches for the MSI product GUID. Each getter reports its value only when the matching flag bit
 * was set while reading.
 */
#include "installer/util/product_state.h"

#include <utility>

#include "base/files/file_path.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

// The trailing backslash lets a subkey name be appended directly.
constexpr char16_t kUninstallRoot[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char16_t kEnterpriseProductPrefix[] = u"EnterpriseProduct";
// The array size counts the terminating null, so one is subtracted.
constexpr size_t kEnterpriseProductPrefixLength =
    std::size(kEnterpriseProductPrefix) - 1;

std::unique_ptr<base::Version> ReadVersion(const base::win::RegistryKey& key,
                                           const char16_t* name) {
  std::u16string text;
  if (key.ReadValue(name, &text) != win32::ERROR_SUCCESS) return nullptr;
  auto version = std::make_unique<base::Version>(base::WideToASCII(text));
  // An unparsable string gives null, the same as a missing value, so callers treat both as absent.
  if (!version->IsValid()) return nullptr;
  return version;
}

// "{...}" of 38 characters loses its braces; MSI keys name products by the
// bare form.
std::u16string StripBraces(std::u16string guid) {
  // A braced GUID of 38 characters becomes the 36 characters inside the braces; any other string
  // is returned unchanged.
  if (guid.size() == 38 && guid.front() == u'{' && guid.back() == u'}') {
    return guid.substr(1, 36);
  }
  return guid;
}

bool UninstallEntryHasDisplayName(const std::u16string& display_name,
                                  const std::u16string& sub_key,
                                  win32::REGSAM view) {
  base::win::RegistryKey key;
  // view is 0 for the default view or KEY_WOW64_32KEY for the 32-bit one; a key that cannot be
  // opened counts as no match.
  if (key.Open(win32::HKEY_LOCAL_MACHINE,
               (std::u16string(kUninstallRoot) + sub_key).c_str(),
               win32::KEY_QUERY_VALUE | view) != win32::ERROR_SUCCESS) {
    return false;
  }
  std::u16string name;
  return key.ReadValue(u"DisplayName", &name) == win32::ERROR_SUCCESS &&
         name == display_name;
}

}  // namespace

std::u16string
FindMsiProductGuidByDisplayName(const std::u16string& display_name,
                                const std::u16string& known_guid) {
  static constexpr win32::REGSAM kViews[] = {0, win32::KEY_WOW64_32KEY};
  // The GUID already known is checked in both views before falling back to enumerating every
  // Uninstall subkey.
  if (!known_guid.empty()) {
    for (win32::REGSAM view : kViews) {
      if (UninstallEntryHasDisplayName(display_name, u"{" + known_guid + u"}",
                                       view)) {
        return known_guid;
      }
    }
  }
  for (win32::REGSAM view : kViews) {
    for (base::win::RegistryKeyIterator it(win32::HKEY_LOCAL_MACHINE,
                                           kUninstallRoot, view);
         it.Valid(); ++it) {
      const std::u16string name = it.Name();
      // Only subkey names shaped like a braced GUID are compared.
      if (name.size() != 38 || name.front() != u'{' || name.back() != u'}') {
        continue;
      }
      if (UninstallEntryHasDisplayName(display_name, name, view)) {
        // Returned without braces, matching what StripBraces gives for a stored GUID.
        return name.substr(1, 36);
      }
    }
  }
  // An empty result means that no entry in either view has this display name.
  return std::u16string();
}

ProductState::ProductState() = default;
ProductState::ProductState(ProductState&&) = default;
ProductState& ProductState::operator=(ProductState&&) = default;
ProductState::~ProductState() = default;

void ProductState::Clear() {
  version_.reset();
  old_version_.reset();
  channel_.clear();
  brand_.clear();
  oem_install_.clear();
  uninstall_command_ = base::CommandLine();
  product_guid_.clear();
  commands_.Clear();
  eula_accepted_ = 0;
  usagestats_ = 0;
  flags_ = 0;
}

bool ProductState::Initialize(bool system_level) {
  // flags_ only gains bits through |=, so without Clear a reused object would keep stale flags and
  // values.
  Clear();
  const win32::HKEY root =
      system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
  const std::u16string path = GetProductStateKeyPath();
  ReadVersionsAndCommands(root, path);
  ReadStateValues(root, path);
  if (!version_) return false;

  // Only a stored command without a program is replaced by one built from the installed version's
  // directory.
  if (uninstall_command_.GetProgram().empty()) {
    BuildUninstallCommand(system_level);
  }
  // Searched at system level when the product is not marked as MSI, or is marked but has no
  // recorded GUID; a match sets kMsi.
  if (system_level && (!is_msi() || product_guid_.empty())) FindMsiProduct();
  return true;
}

void ProductState::ReadVersionsAndCommands(win32::HKEY root,
                                           const std::u16string& path) {
  base::win::RegistryKey key;
  if (key.Open(root, path.c_str(),
               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE) !=
      win32::ERROR_SUCCESS) {
    return;
  }
  version_ = ReadVersion(key, u"pv");
  old_version_ = ReadVersion(key, u"opv");
  // Cleared on failure, so a failed read always leaves the channel empty.
  if (key.ReadValue(u"channel", &channel_) != win32::ERROR_SUCCESS) {
    channel_.clear();
  }
  base::win::RegistryKey commands_key;
  // Commands are cleared when the Commands key is missing or cannot be read, so they never hold a
  // partial set.
  if (commands_key.Open(key.Handle(), u"Commands",
                        win32::KEY_WOW64_32KEY | win32::KEY_ENUMERATE_SUB_KEYS |
                            win32::KEY_QUERY_VALUE) != win32::ERROR_SUCCESS ||
      !commands_.Initialize(commands_key, win32::KEY_WOW64_32KEY)) {
    commands_.Clear();
  }
}

void ProductState::ReadStateValues(win32::HKEY root,
                                   const std::u16string& path) {
  base::win::RegistryKey key;
  if (key.Open(root, path.c_str(),
               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE) !=
      win32::ERROR_SUCCESS) {
    return;
  }
  if (key.ReadValue(u"brand", &brand_) != win32::ERROR_SUCCESS) brand_.clear();

  std::u16string program;
  std::u16string arguments;
  // Failures are ignored here. A missing UninstallString leaves program empty, and Initialize
  // checks the resulting command's program to decide whether to build one.
  key.ReadValue(u"UninstallString", &program);
  key.ReadValue(u"UninstallArguments", &arguments);
  uninstall_command_ = InstallUtil::MakeUninstallCommand(program, arguments);

  if (key.ReadValueDW(u"usagestats", &usagestats_) == win32::ERROR_SUCCESS) {
    flags_ |= kHasUsageStats;
  }
  if (key.ReadValue(u"oeminstall", &oem_install_) == win32::ERROR_SUCCESS) {
    flags_ |= kHasOemInstall;
  } else {
    oem_install_.clear();
  }
  if (key.ReadValueDW(u"eulaaccepted", &eula_accepted_) ==
      win32::ERROR_SUCCESS) {
    flags_ |= kHasEulaAccepted;
  }
  win32::DWORD msi = 0;
  // A present but zero "msi" value leaves kMsi unset.
  if (key.ReadValueDW(u"msi", &msi) == win32::ERROR_SUCCESS && msi != 0) {
    flags_ |= kMsi;
  }

  // Takes the first value name that starts with "EnterpriseProduct" in any ASCII case. The rest of
  // the name is the GUID, with braces stripped if it has them.
  for (base::win::RegistryValueIterator it(root, path.c_str(),
                                           win32::KEY_WOW64_32KEY);
       it.Valid(); ++it) {
    const std::u16string_view name = it.Name();
    if (name.size() >= kEnterpriseProductPrefixLength &&
        base::StartsWith(name, kEnterpriseProductPrefix,
                         base::CompareCase::kInsensitiveASCII)) {
      product_guid_ = StripBraces(
          std::u16string(name.substr(kEnterpriseProductPrefixLength)));
      break;
    }
  }
}

void ProductState::BuildUninstallCommand(bool system_level) {
  const base::FilePath directory =
      FindInstalledVersionDirectory(system_level, *version_);
  // When no directory is found, the uninstall command stays as it was read.
  if (directory.empty()) return;
  base::CommandLine command(
      directory.Append(u"Installer").Append(u"setup.exe"));
  command.AppendSwitch("uninstall");
  InstallUtil::AppendModeAndChannelSwitches(&command);
  // The channel switch added by AppendModeAndChannelSwitches is replaced by the stored channel, or
  // left out when none was read.
  command.RemoveSwitch("channel");
  if (!channel_.empty()) command.AppendSwitchNative("channel", channel_);
  if (system_level) command.AppendSwitch("system-level");
  command.AppendSwitch("verbose-logging");
  uninstall_command_ = std::move(command);
}

void ProductState::FindMsiProduct() {
  const std::u16string guid = FindMsiProductGuidByDisplayName(
      InstallUtil::GetLocalizedProductName(), product_guid_);
  if (guid.empty()) return;
  flags_ |= kMsi;
  product_guid_ = guid;
  // Avoids adding a second msi switch to a stored command that already has one.
  if (!uninstall_command_.HasSwitch("msi")) {
    uninstall_command_.AppendSwitch("msi");
  }
}

bool ProductState::GetOemInstall(std::u16string* oem_install) const {
  // The output is written only when the flag shows the value was read; otherwise it is left as it
  // was.
  if (!(flags_ & kHasOemInstall)) return false;
  *oem_install = oem_install_;
  return true;
}

bool ProductState::GetEulaAccepted(win32::DWORD* eula_accepted) const {
  if (!(flags_ & kHasEulaAccepted)) return false;
  *eula_accepted = eula_accepted_;
  return true;
}

bool ProductState::GetUsageStats(win32::DWORD* usagestats) const {
  if (!(flags_ & kHasUsageStats)) return false;
  *usagestats = usagestats_;
  return true;
}

}  // namespace installer
