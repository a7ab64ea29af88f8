// A work item that installs a service, or brings an installed one up to
// date, and registers the COM server it hosts (class ids, interfaces and
// their type library). An installed service is changed in place where its
// configuration differs; when that fails, a new service is installed under
// a fresh name, recorded in the registry, and the old one is deleted.
// Rollback undoes exactly what was done.
#ifndef INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
#define INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_

#include <memory>
#include <span>
#include <string>

#include "installer/util/work_item.h"
#include "win32/types.h"

namespace base {
class CommandLine;
}  // namespace base

namespace installer {

class InstallServiceWorkItemImpl;

class InstallServiceWorkItem : public WorkItem {
 public:
  // |registry_path| is a key under HKEY_LOCAL_MACHINE (32-bit view) whose
  // value named |service_name| records the name of the service in use.
  // |legacy_iids| are interfaces of older versions whose registration is
  // removed; all-zero ids among them are skipped.
  InstallServiceWorkItem(const std::u16string& service_name,
                         const std::u16string& display_name,
                         const std::u16string& description,
                         win32::DWORD start_type,
                         const base::CommandLine& service_cmd_line,
                         const base::CommandLine& com_service_cmd_line_args,
                         const std::u16string& registry_path,
                         std::span<const win32::GUID> clsids,
                         std::span<const win32::GUID> iids,
                         std::span<const win32::GUID> legacy_iids);
  InstallServiceWorkItem(const InstallServiceWorkItem&) = delete;
  InstallServiceWorkItem& operator=(const InstallServiceWorkItem&) = delete;
  ~InstallServiceWorkItem() override;

  // Removes the COM registration, the service and the recorded name. False
  // when the service could not be opened or deleted; a missing recorded
  // name still counts as success.
  static bool DeleteService(const std::u16string& service_name,
                            const std::u16string& registry_path,
                            std::span<const win32::GUID> clsids,
                            std::span<const win32::GUID> iids);

  // Whether the COM server |clsid| is registered as hosted by a service.
  static bool IsComServiceInstalled(const win32::GUID& clsid);

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  std::unique_ptr<InstallServiceWorkItemImpl> impl_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
