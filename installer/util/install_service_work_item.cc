/*
 * Passes the work item's do and rollback steps to an InstallServiceWorkItemImpl built from the
 * constructor's arguments. It also offers two static helpers: one deletes a service and its COM
 * registration through a temporary impl, and one checks the registry for a COM server hosted by a
 * service.
 */
#include "installer/util/install_service_work_item.h"

#include "base/command_line.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/install_service_work_item_impl.h"
#include "win32/advapi32/registry.h"

namespace installer {

InstallServiceWorkItem::InstallServiceWorkItem(
    const std::u16string& service_name, const std::u16string& display_name,
    const std::u16string& description, win32::DWORD start_type,
    const base::CommandLine& service_cmd_line,
    const base::CommandLine& com_service_cmd_line_args,
    const std::u16string& registry_path, std::span<const win32::GUID> clsids,
    std::span<const win32::GUID> iids, std::span<const win32::GUID> legacy_iids)
    : impl_(std::make_unique<InstallServiceWorkItemImpl>(
          service_name, display_name, description, start_type, service_cmd_line,
          com_service_cmd_line_args, registry_path, clsids, iids,
          legacy_iids)) {}

InstallServiceWorkItem::~InstallServiceWorkItem() = default;

// static
bool InstallServiceWorkItem::DeleteService(const std::u16string& service_name,
                                           const std::u16string& registry_path,
                                           std::span<const win32::GUID> clsids,
                                           std::span<const win32::GUID> iids) {
  // Only the name, registry path and ids matter for deletion, so the display text, start type and
  // command lines are placeholders and no legacy ids are given.
  InstallServiceWorkItemImpl impl(service_name, std::u16string(),
                                  std::u16string(), win32::SERVICE_DISABLED,
                                  base::CommandLine(), base::CommandLine(),
                                  registry_path, clsids, iids, {});
  return impl.DeleteServiceImpl();
}

// static
bool InstallServiceWorkItem::IsComServiceInstalled(const win32::GUID& clsid) {
  const std::u16string path =
      u"Software\\Classes\\AppID\\" + base::win::WStringFromGuid(clsid);
  base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, path.c_str(),
                             win32::KEY_QUERY_VALUE);
  // InstallComService writes "LocalService" under this AppID key, so its presence marks a
  // service-hosted server.
  return key.Valid() && key.HasValue(u"LocalService");
}

bool InstallServiceWorkItem::DoImpl() { return impl_->DoImpl(); }

void InstallServiceWorkItem::RollbackImpl() {
  // A false result from the impl marks the rollback incomplete for the work item list.
  if (!impl_->RollbackImpl()) set_rollback_incomplete();
}

}  // namespace installer
