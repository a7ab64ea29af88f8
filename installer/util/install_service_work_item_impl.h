// The work of InstallServiceWorkItem: talks to the service manager, keeps
// what rollback needs, and registers the hosted COM server through a work
// item list of its own.
#ifndef INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_
#define INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "win32/advapi32/service.h"
#include "win32/types.h"

namespace installer {

class WorkItemList;

class InstallServiceWorkItemImpl {
 public:
  // A service's configuration. SERVICE_NO_CHANGE numbers and empty strings
  // mean "leave as is" when the configuration is applied.
  struct ServiceConfig {
    ServiceConfig();
    ServiceConfig(win32::DWORD type, win32::DWORD start_type,
                  win32::DWORD error_control, const std::u16string& binary_path,
                  std::vector<char16_t> dependencies,
                  const std::u16string& display_name);
    ServiceConfig(const ServiceConfig&);
    ServiceConfig& operator=(const ServiceConfig&);
    ~ServiceConfig();

    // Every field but |is_valid|; paths and display names without case.
    bool operator==(const ServiceConfig& other) const;

    // Filled from a real query.
    bool is_valid = false;
    win32::DWORD type = win32::SERVICE_NO_CHANGE;
    win32::DWORD start_type = win32::SERVICE_NO_CHANGE;
    win32::DWORD error_control = win32::SERVICE_NO_CHANGE;
    std::u16string binary_path;
    // Double-NUL-terminated list.
    std::vector<char16_t> dependencies;
    std::u16string display_name;
  };

  InstallServiceWorkItemImpl(const std::u16string& service_name,
                             const std::u16string& display_name,
                             const std::u16string& description,
                             win32::DWORD start_type,
                             const base::CommandLine& service_cmd_line,
                             const base::CommandLine& com_service_cmd_line_args,
                             const std::u16string& registry_path,
                             std::span<const win32::GUID> clsids,
                             std::span<const win32::GUID> iids,
                             std::span<const win32::GUID> legacy_iids);
  InstallServiceWorkItemImpl(const InstallServiceWorkItemImpl&) = delete;
  InstallServiceWorkItemImpl&
  operator=(const InstallServiceWorkItemImpl&) = delete;
  ~InstallServiceWorkItemImpl();

  bool DoImpl();
  // False when part of the change could not be undone.
  bool RollbackImpl();
  bool DeleteServiceImpl();

  // The name in use: the value under the registry path, else the base name.
  std::u16string GetCurrentServiceName() const;
  // The base name followed by the current time's FILETIME halves in
  // lower-case hexadecimal.
  std::u16string GenerateUniqueServiceName() const;

 private:
  bool InstallOrUpgradeService();
  bool InstallNewService();
  bool UpgradeService();
  bool InstallComService();
  bool OpenService();
  bool GetServiceConfig(ServiceConfig* config) const;
  ServiceConfig MakeUpgradeServiceConfig(const ServiceConfig& original) const;
  ServiceConfig NewServiceConfig() const;
  bool CreateService(const ServiceConfig& config);
  bool ChangeServiceConfig(const ServiceConfig& config);
  // False when a description was to be set and could not be.
  bool SetServiceDescription();
  bool SetServiceName(const std::u16string& name) const;
  // Puts the recorded name back as it was before the item ran: the old
  // value, or no value when there was none.
  bool RestoreRecordedName() const;
  bool DeleteServiceByHandle(win32::SC_HANDLE service) const;
  win32::SC_HANDLE TakeService();
  void ResetService(win32::SC_HANDLE service);

  std::unique_ptr<WorkItemList> com_registration_work_items_;
  const std::u16string service_name_;
  const std::u16string display_name_;
  const std::u16string description_;
  const win32::DWORD start_type_;
  const base::CommandLine service_cmd_line_;
  const base::CommandLine com_service_cmd_line_args_;
  const std::u16string registry_path_;
  const std::vector<win32::GUID> clsids_;
  const std::vector<win32::GUID> iids_;
  const std::vector<win32::GUID> legacy_iids_;

  win32::SC_HANDLE scm_ = nullptr;
  win32::SC_HANDLE service_ = nullptr;

  bool rollback_existing_service_ = false;
  bool rollback_new_service_ = false;
  // The installed service's configuration as it was read; invalid when it
  // could not be read.
  ServiceConfig original_service_config_;
  std::u16string original_service_name_;
  bool original_service_still_exists_ = false;
  // The recorded name before the item changed it; nullopt when the value
  // was absent. Set when the fallback stores a new name.
  std::optional<std::optional<std::u16string>> recorded_name_before_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_
