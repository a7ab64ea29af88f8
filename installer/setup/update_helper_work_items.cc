#include "installer/setup/update_helper_work_items.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/downgrade_cleanup.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/installation_state.h"
#include "installer/util/localized_strings.h"
#include "installer/util/product_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/advapi32/service.h"

namespace installer {

namespace {

constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;
constexpr char16_t kWerHelperName[] = u"lumora_wer.dll";
// Versions below this one cannot run on the installation without the
// downgrade clean-up.
constexpr char16_t kCleanInstallRequiredForVersionBelow[] = u"85.0.4169.0";
// "Provides system tracing services for $1. ..."
constexpr int kTracingServiceDescriptionId = 3158;
constexpr win32::DWORD kServiceDemandStart = 3;

std::unique_ptr<InstallServiceWorkItem>
MakeTracingServiceItem(const base::CommandLine& command) {
  const win32::GUID clsids[] = {*InstallModeTracingClsid()};
  const win32::GUID iids[] = {*InstallModeTracingIid()};
  const win32::GUID legacy_iids[] = {InstallModeTracingIid2()};
  return std::make_unique<InstallServiceWorkItem>(
      GetTracingServiceName(), GetTracingServiceDisplayName(),
      GetLocalizedStringF(kTracingServiceDescriptionId, {InstallModeAppName()}),
      kServiceDemandStart, command, base::CommandLine{base::FilePath()},
      GetProductStateKeyPath(), clsids, iids, legacy_iids);
}

// The command line the installed tracing service runs; nullopt when it
// cannot be read.
std::optional<base::CommandLine> ReadTracingServiceCommand() {
  // The service in use may have a name of its own, recorded beside the
  // product's state.
  std::u16string name = GetTracingServiceName();
  {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE,
                               GetProductStateKeyPath().c_str(),
                               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE);
    std::u16string recorded;
    if (key.Valid() && key.ReadValue(name.c_str(), &recorded) == 0 &&
        !recorded.empty()) {
      name = recorded;
    }
  }
  std::optional<base::CommandLine> command;
  const win32::SC_HANDLE scm =
      win32::OpenSCManagerW(nullptr, nullptr, win32::SC_MANAGER_CONNECT);
  if (!scm) return command;
  if (const win32::SC_HANDLE service =
          win32::OpenServiceW(scm, name.c_str(), win32::SERVICE_QUERY_CONFIG)) {
    alignas(win32::QUERY_SERVICE_CONFIGW) unsigned char buffer[8192];
    auto* config = reinterpret_cast<win32::QUERY_SERVICE_CONFIGW*>(buffer);
    win32::DWORD needed = 0;
    if (win32::QueryServiceConfigW(service, config, sizeof(buffer), &needed) &&
        config->lpBinaryPathName && *config->lpBinaryPathName) {
      command = base::CommandLine::FromString(config->lpBinaryPathName);
    }
    win32::CloseServiceHandle(service);
  }
  win32::CloseServiceHandle(scm);
  return command;
}

// What the removal of the tracing service keeps for putting it back.
struct RemovedTracingService {
  // The program the service ran, read before the removal.
  std::optional<base::CommandLine> command;
  // The installed version's program, for a service whose own could not be
  // read; empty when no version is installed.
  base::FilePath installed_program;
};

bool RemoveTracingService(const std::shared_ptr<RemovedTracingService>& removed,
                          const CallbackWorkItem&) {
  removed->command = ReadTracingServiceCommand();
  const win32::GUID clsids[] = {*InstallModeTracingClsid()};
  const win32::GUID iids[] = {*InstallModeTracingIid()};
  return InstallServiceWorkItem::DeleteService(
      GetTracingServiceName(), GetProductStateKeyPath(), clsids, iids);
}

// Puts the removed service back as it ran: a rollback keeps the installed
// version and removes the new one, so the service never runs the new
// version's program. Without a program to run it stays removed.
void ReinstallTracingService(
    const std::shared_ptr<RemovedTracingService>& removed,
    const CallbackWorkItem& item) {
  std::optional<base::CommandLine> command = removed->command;
  if (!command && !removed->installed_program.empty())
    command = base::CommandLine(removed->installed_program);
  if (!command) {
    LOG(ERROR) << "Cannot put back the tracing service: the program it ran "
                  "is not known.";
    item.ReportRollbackIncomplete();
    return;
  }
  if (!MakeTracingServiceItem(*command)->Do()) {
    LOG(ERROR) << "Failed reinstalling the tracing service.";
    item.ReportRollbackIncomplete();
  }
}

// Keeps an installed tracing service current; a service of a dev-channel
// product (or of no product at this level) is removed instead. An install
// never adds the service: only its own switch does.
void AddTracingServiceWorkItems(const InstallationState& installation_state,
                                const base::FilePath& target,
                                const base::Version& new_version,
                                WorkItemList* list) {
  const base::FilePath path = GetTracingServicePath(target, new_version);
  if (path.empty()) {
    LOG(ERROR) << "The path to tracing_service.exe is invalid.";
    return;
  }
  if (!InstallServiceWorkItem::IsComServiceInstalled(
          *InstallModeTracingClsid())) {
    return;
  }
  const ProductState* product =
      installation_state.GetProductState(InstallDetailsIsSystemLevel());
  if (product && product->channel() != u"dev") {
    std::unique_ptr<InstallServiceWorkItem> service_item =
        MakeTracingServiceItem(base::CommandLine(path));
    service_item->set_ignore_failure(true);
    list->AddWorkItem(std::move(service_item));
    return;
  }
  auto removed = std::make_shared<RemovedTracingService>();
  if (product && product->version() && product->version()->IsValid()) {
    removed->installed_program =
        GetTracingServicePath(target, *product->version());
  }
  list->AddCallbackWorkItem(base::BindOnce(&RemoveTracingService, removed),
                            base::BindOnce(&ReinstallTracingService, removed))
      ->set_ignore_failure(true);
}

}  // namespace

void AddUpdateHelperWorkItems(const InstallationState& installation_state,
                              const base::Version& new_version,
                              const InstallerState& installer_state,
                              const base::FilePath& new_setup_path,
                              WorkItemList* list) {
  const win32::HKEY root = installer_state.root_key();
  const base::FilePath& target = installer_state.target_path();

  AddDowngradeCleanupWorkItems(new_version, list);
  AddWerHelperWorkItems(root, target, list);
  AddWerHelperRegistrationWorkItems(root, GetWerHelperPath(target, new_version),
                                    list);
  if (installer_state.IsSystemLevel()) {
    AddTracingServiceWorkItems(installation_state, target, new_version, list);
  }

  const std::u16string state_key = GetProductStateKeyPath();
  list->AddSetRegStringValueWorkItem(
      root, state_key, kWow64, u"DowngradeCleanupCommand",
      BuildDowngradeCleanupCommandTemplate(new_setup_path, installer_state),
      /*overwrite=*/true);
  list->AddSetRegStringValueWorkItem(root, state_key, kWow64,
                                     u"CleanInstallRequiredForVersionBelow",
                                     kCleanInstallRequiredForVersionBelow,
                                     /*overwrite=*/true);
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"experiment_labels")
      ->set_ignore_failure(true);
}

void AddWerHelperWorkItems(win32::HKEY root, const base::FilePath& target_path,
                           WorkItemList* list) {
  std::u16string prefix = target_path.value();
  if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
  const std::u16string suffix = std::u16string(u"\\") + kWerHelperName;
  const std::u16string key = GetWerHelperRegistryPath();

  for (base::win::RegistryValueIterator value(root, key.c_str()); value.Valid();
       ++value) {
    const std::u16string_view name(value.Name());
    if (name.size() <= prefix.size() + suffix.size() ||
        !base::StartsWith(name, prefix, base::CompareCase::kInsensitiveASCII) ||
        !base::EndsWith(name, suffix, base::CompareCase::kInsensitiveASCII)) {
      continue;
    }
    const std::u16string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Narrowing other text to 8 bits could turn it into a version of
    // digits and dots, and delete an entry that names no version directory.
    if (!base::IsStringASCII(middle) ||
        !base::Version(base::WideToASCII(middle)).IsValid()) {
      continue;
    }
    list->AddDeleteRegValueWorkItem(root, key, 0, std::u16string(name))
        ->set_ignore_failure(true);
  }
}

void AddWerHelperRegistrationWorkItems(win32::HKEY root,
                                       const base::FilePath& helper_path,
                                       WorkItemList* list) {
  const std::u16string key = GetWerHelperRegistryPath();
  list->AddCreateRegKeyWorkItem(root, key, 0)->set_ignore_failure(true);
  list->AddSetRegDwordValueWorkItem(root, key, 0, helper_path.value(), 0,
                                    /*overwrite=*/true)
      ->set_ignore_failure(true);
}

}  // namespace installer
