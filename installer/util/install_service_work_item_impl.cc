/*
 * Carries out the service work item against the service control manager and the registry. DoImpl
 * installs or upgrades the service first, then queues and runs the COM registration work items.
 * RollbackImpl undoes the registration and then follows flags set during DoImpl: it restores an
 * upgraded configuration, or deletes a new service and restores or re-creates the old service and
 * its recorded name. Every create, open and display-name step reads the service name back from the
 * registry value, so writing a fresh name there redirects them. The object owns the SCM handle and
 * at most one service handle and closes them when they are replaced or the object is destroyed.
 */
#include "installer/util/install_service_work_item_impl.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/registry_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/user32/char_case.h"

namespace installer {

namespace {

// HKEY_LOCAL_MACHINE key prefixes, each joined to a GUID string from WStringFromGuid to name one
// registration key.
constexpr char16_t kClsidPrefix[] = u"Software\\Classes\\CLSID\\";
constexpr char16_t kAppIdPrefix[] = u"Software\\Classes\\AppID\\";
constexpr char16_t kInterfacePrefix[] = u"Software\\Classes\\Interface\\";
constexpr char16_t kTypeLibPrefix[] = u"Software\\Classes\\TypeLib\\";
constexpr char16_t kUniversalMarshaler[] =
    u"{00020424-0000-0000-C000-000000000046}";
// Access for every service handle opened or created here: DELETE serves DeleteServiceByHandle,
// SERVICE_CHANGE_CONFIG serves both ChangeServiceConfig calls, and SERVICE_QUERY_CONFIG serves
// GetServiceConfig.
constexpr win32::DWORD kServiceAccess =
    win32::DELETE | win32::SERVICE_CHANGE_CONFIG | win32::SERVICE_QUERY_CONFIG;
// Fixed buffer for QueryServiceConfigW; a configuration that does not fit makes the query fail,
// and the upgrade fails with it.
constexpr win32::DWORD kQueryBufferSize = 8192;

// Records an SCM call's error code, 0 for success, in a sparse histogram; for example,
// "OpenService" goes to "Setup.Install.SCM.OpenService.Result".
void RecordResult(const char* call, win32::DWORD error) {
  base::RecordSparseHistogram(std::string("Setup.Install.SCM.") + call +
                                  ".Result",
                              static_cast<int>(error));
}

// True only when Data1, Data2, Data3 and each Data4 byte are all zero.
bool IsAllZero(const win32::GUID& guid) {
  if (guid.Data1 || guid.Data2 || guid.Data3) return false;
  for (uint8_t byte : guid.Data4) {
    if (byte) return false;
  }
  return true;
}

// Used so that paths and display names differing only in letter case compare equal.
std::u16string Upper(const std::u16string& text) {
  return win32::ToUpperCase(text);
}

}  // namespace

InstallServiceWorkItemImpl::ServiceConfig::ServiceConfig() = default;
InstallServiceWorkItemImpl::ServiceConfig::ServiceConfig(
    win32::DWORD type, win32::DWORD start_type, win32::DWORD error_control,
    const std::u16string& binary_path, std::vector<char16_t> dependencies,
    const std::u16string& display_name)
    : type(type), start_type(start_type), error_control(error_control),
      binary_path(binary_path), dependencies(std::move(dependencies)),
      display_name(display_name) {}
InstallServiceWorkItemImpl::ServiceConfig::ServiceConfig(const ServiceConfig&) =
    default;
InstallServiceWorkItemImpl::ServiceConfig&
InstallServiceWorkItemImpl::ServiceConfig::operator=(const ServiceConfig&) =
    default;
InstallServiceWorkItemImpl::ServiceConfig::~ServiceConfig() = default;

// Binary path and display name compare without regard to case; dependencies compare char for char,
// including the NULs, and is_valid is not compared.
bool InstallServiceWorkItemImpl::ServiceConfig::operator==(
    const ServiceConfig& other) const {
  return type == other.type && start_type == other.start_type &&
         error_control == other.error_control &&
         Upper(binary_path) == Upper(other.binary_path) &&
         dependencies == other.dependencies &&
         Upper(display_name) == Upper(other.display_name);
}

// The COM work item list is created here, so RollbackImpl can roll it back even when DoImpl
// stopped before InstallComService.
InstallServiceWorkItemImpl::InstallServiceWorkItemImpl(
    const std::u16string& service_name, const std::u16string& display_name,
    const std::u16string& description, win32::DWORD start_type,
    const base::CommandLine& service_cmd_line,
    const base::CommandLine& com_service_cmd_line_args,
    const std::u16string& registry_path, std::span<const win32::GUID> clsids,
    std::span<const win32::GUID> iids, std::span<const win32::GUID> legacy_iids)
    : com_registration_work_items_(WorkItem::CreateWorkItemList()),
      service_name_(service_name), display_name_(display_name),
      description_(description), start_type_(start_type),
      service_cmd_line_(service_cmd_line),
      com_service_cmd_line_args_(com_service_cmd_line_args),
      registry_path_(registry_path), clsids_(clsids.begin(), clsids.end()),
      iids_(iids.begin(), iids.end()),
      legacy_iids_(legacy_iids.begin(), legacy_iids.end()) {}

// Closes the service handle before the SCM handle.
InstallServiceWorkItemImpl::~InstallServiceWorkItemImpl() {
  ResetService(nullptr);
  if (scm_) win32::CloseServiceHandle(scm_);
}

// COM registration runs only after the service step succeeds, so it names the service that now
// exists.
bool InstallServiceWorkItemImpl::DoImpl() {
  return InstallOrUpgradeService() && InstallComService();
}

// Reads the value named |service_name_| under |registry_path_| in the 32-bit view. A missing key,
// unreadable value or empty string yields |service_name_|; after a fallback rename to "svc1d5a0",
// it yields "svc1d5a0".
std::u16string InstallServiceWorkItemImpl::GetCurrentServiceName() const {
  base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                             win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE);
  std::u16string name;
  if (!key.Valid() || key.ReadValue(service_name_.c_str(), &name) != 0 ||
      name.empty()) {
    return service_name_;
  }
  return name;
}

// Appends the current FILETIME as two unpadded hex words, high then low: high 0x1d and low 0x5a0
// turn "svc" into "svc1d5a0".
std::u16string InstallServiceWorkItemImpl::GenerateUniqueServiceName() const {
  const win32::FILETIME filetime = base::Time::Now().ToFileTime();
  char text[32];
  std::snprintf(text, sizeof(text), "%lx%lx",
                static_cast<unsigned long>(filetime.dwHighDateTime),
                static_cast<unsigned long>(filetime.dwLowDateTime));
  return service_name_ + base::ASCIIToWide(text);
}

InstallServiceWorkItemImpl::ServiceConfig
InstallServiceWorkItemImpl::NewServiceConfig() const {
  // A double-NUL-terminated list: five letters, the explicit NUL and the literal's own terminator
  // make the 7 chars copied. The display name carries the current service name, as in "Updater
  // (svc)".
  static constexpr char16_t kDependencies[] = u"RPCSS\0";
  return ServiceConfig(win32::SERVICE_WIN32_OWN_PROCESS, start_type_,
                       win32::SERVICE_ERROR_NORMAL,
                       service_cmd_line_.GetCommandLineString(),
                       std::vector<char16_t>(kDependencies, kDependencies + 7),
                       display_name_ + u" (" + GetCurrentServiceName() + u")");
}

// First tries the normal path: upgrade the service in place when it opens, or install it under the
// current name when it does not. If that fails, installs under a unique name, deletes the old
// service, and keeps what RollbackImpl needs to undo that.
bool InstallServiceWorkItemImpl::InstallOrUpgradeService() {
  scm_ = win32::OpenSCManagerW(nullptr, nullptr,
                               win32::SC_MANAGER_CREATE_SERVICE |
                                   win32::SC_MANAGER_CONNECT);
  if (!scm_) {
    const win32::DWORD error = win32::GetLastError();
    PLOG(ERROR) << "::OpenSCManager Failed";
    RecordResult("OpenSCManager", error);
    return false;
  }
  RecordResult("OpenSCManager", 0);

  if (OpenService()) {
    if (UpgradeService()) return true;
    PLOG(ERROR) << "Failed to upgrade service "
                << base::UTF16ToUTF8(GetCurrentServiceName());
  } else {
    VLOG(1) << "Attempting to install new service following failure to open: "
            << logging::SystemErrorCodeToString(
                   logging::GetLastSystemErrorCode());
    if (InstallNewService()) return true;
    PLOG(ERROR) << "Failed to install service "
                << base::UTF16ToUTF8(GetCurrentServiceName());
  }

  // Install afresh under a unique name and retire the old service.
  original_service_name_ = GetCurrentServiceName();
  {
    // Keeps the recorded name before it is overwritten. An engaged outer optional marks that the
    // fallback ran; an inner nullopt means no value existed, so RestoreRecordedName deletes the
    // value rather than rewriting it.
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE,
                               registry_path_.c_str(),
                               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE);
    std::u16string recorded;
    if (key.Valid() && key.ReadValue(service_name_.c_str(), &recorded) == 0) {
      recorded_name_before_.emplace(recorded);
    } else {
      recorded_name_before_.emplace(std::nullopt);
    }
  }
  // Writing the name is what makes the following CreateService use it, because the name is read
  // back from the registry.
  if (!SetServiceName(GenerateUniqueServiceName())) {
    PLOG(ERROR) << "Failed to create and set unique service name";
  }
  // Detaches the old handle so that CreateService's ResetService does not close it while it is
  // still needed for the deletion.
  win32::SC_HANDLE original_service = TakeService();
  if (InstallNewService()) {
    // An old service whose configuration could not be read could not be
    // re-created on rollback, so it is left in place.
    if (!original_service_config_.is_valid) {
      if (original_service) win32::CloseServiceHandle(original_service);
      original_service_still_exists_ = true;
    } else if (!DeleteServiceByHandle(original_service)) {
      // A failed deletion does not fail the install; the flag makes rollback restore only the
      // recorded name instead of re-creating the service.
      original_service_still_exists_ = true;
    }
    return true;
  }
  PLOG(ERROR) << "Failed to install service with new name "
              << base::UTF16ToUTF8(GetCurrentServiceName());
  // Nothing takes over the detached handle on this path.
  if (original_service) win32::CloseServiceHandle(original_service);
  return false;
}

// Success sets the flag that makes rollback delete the service. A failed description is only
// logged and does not fail the install.
bool InstallServiceWorkItemImpl::InstallNewService() {
  const bool created = CreateService(NewServiceConfig());
  RecordResult("CreateService", created ? 0 : win32::GetLastError());
  if (!created) {
    PLOG(WARNING) << "Failed to create service "
                  << base::UTF16ToUTF8(GetCurrentServiceName());
    return false;
  }
  rollback_new_service_ = true;
  SetServiceDescription();
  return true;
}

// Reads the current configuration, then changes only the fields that differ from NewServiceConfig.
bool InstallServiceWorkItemImpl::UpgradeService() {
  ServiceConfig original;
  if (!GetServiceConfig(&original)) {
    const win32::DWORD error = win32::GetLastError();
    PLOG(ERROR) << "QueryServiceConfig failed "
                << base::UTF16ToUTF8(GetCurrentServiceName());
    RecordResult("QueryServiceConfig", error);
    return false;
  }
  RecordResult("QueryServiceConfig", 0);
  // Kept whether or not the service is changed in place: a fallback that
  // deletes the service re-creates it from this on rollback.
  original_service_config_ = original;

  ServiceConfig wanted = MakeUpgradeServiceConfig(original);
  bool success = false;
  // A wanted configuration that differs from a default ServiceConfig is applied and marked for
  // restore. Otherwise the original display name is passed back together with the remaining
  // fields.
  if (!(wanted == ServiceConfig())) {
    success = ChangeServiceConfig(wanted);
    if (success) rollback_existing_service_ = true;
  } else {
    wanted.display_name = original.display_name;
    success = ChangeServiceConfig(wanted);
  }
  // A description failure is logged but does not change the result.
  SetServiceDescription();
  return success;
}

// Replaces and closes any held handle; the held handle is null when opening fails.
bool InstallServiceWorkItemImpl::OpenService() {
  ResetService(win32::OpenServiceW(scm_, GetCurrentServiceName().c_str(),
                                   kServiceAccess));
  RecordResult("OpenService", service_ ? 0 : win32::GetLastError());
  return service_ != nullptr;
}

bool InstallServiceWorkItemImpl::GetServiceConfig(ServiceConfig* config) const {
  // Aligned so the buffer can be read as the QUERY_SERVICE_CONFIGW header, whose string pointers
  // point into the same buffer.
  alignas(win32::QUERY_SERVICE_CONFIGW) unsigned char buffer[kQueryBufferSize];
  auto* query = reinterpret_cast<win32::QUERY_SERVICE_CONFIGW*>(buffer);
  win32::DWORD needed = 0;
  if (!win32::QueryServiceConfigW(service_, query, kQueryBufferSize, &needed)) {
    return false;
  }
  config->is_valid = true;
  config->type = query->dwServiceType;
  config->start_type = query->dwStartType;
  config->error_control = query->dwErrorControl;
  config->binary_path = query->lpBinaryPathName ? query->lpBinaryPathName : u"";
  config->dependencies.clear();
  if (query->lpDependencies) {
    // Up to and including the closing double NUL (one NUL for none).
    const char16_t* p = query->lpDependencies;
    const char16_t* end =
        reinterpret_cast<const char16_t*>(buffer + kQueryBufferSize);
    // Each pass skips one NUL-terminated name. For "RPCSS\0\0", p stops on index 6 and copying
    // through p + 1 keeps all 7 chars, the form NewServiceConfig builds, so the two compare equal.
    // An empty list "\0" keeps its single NUL.
    while (p < end && *p) {
      while (p < end && *p) ++p;
      ++p;
    }
    // A list that does not end inside the buffer fails the read.
    if (p >= end) return false;
    config->dependencies.assign(
        static_cast<const char16_t*>(query->lpDependencies), p + 1);
  } else {
    // A missing list is stored as a single NUL, the same form an empty list takes.
    config->dependencies.assign(1, u'\0');
  }
  config->display_name = query->lpDisplayName ? query->lpDisplayName : u"";
  return true;
}

// Starts from the new configuration and blanks each field equal to the original: numbers become
// SERVICE_NO_CHANGE, and strings and lists become empty, which ChangeServiceConfig passes as null.
// If only the binary path changed, it is the only field left set.
InstallServiceWorkItemImpl::ServiceConfig
InstallServiceWorkItemImpl::MakeUpgradeServiceConfig(
    const ServiceConfig& original) const {
  ServiceConfig wanted = NewServiceConfig();
  if (wanted.type == original.type) wanted.type = win32::SERVICE_NO_CHANGE;
  if (wanted.start_type == original.start_type) {
    wanted.start_type = win32::SERVICE_NO_CHANGE;
  }
  if (wanted.error_control == original.error_control) {
    wanted.error_control = win32::SERVICE_NO_CHANGE;
  }
  if (Upper(wanted.binary_path) == Upper(original.binary_path)) {
    wanted.binary_path.clear();
  }
  if (wanted.dependencies == original.dependencies) {
    wanted.dependencies.clear();
  }
  if (Upper(wanted.display_name) == Upper(original.display_name)) {
    wanted.display_name.clear();
  }
  return wanted;
}

// Creates under the name read from the registry, with the shared access mask; an empty dependency
// list is passed as null. The new handle replaces any held one.
bool InstallServiceWorkItemImpl::CreateService(const ServiceConfig& config) {
  win32::SC_HANDLE service = win32::CreateServiceW(
      scm_, GetCurrentServiceName().c_str(), config.display_name.c_str(),
      kServiceAccess, config.type, config.start_type, config.error_control,
      config.binary_path.c_str(), nullptr, nullptr,
      config.dependencies.empty() ? nullptr : config.dependencies.data(),
      nullptr, nullptr);
  if (!service) return false;
  ResetService(service);
  return true;
}

// Empty strings and lists go to the API as null, leaving those fields unchanged; a full
// configuration such as original_service_config_ sets every field.
bool InstallServiceWorkItemImpl::ChangeServiceConfig(
    const ServiceConfig& config) {
  const bool changed = win32::ChangeServiceConfigW(
      service_, config.type, config.start_type, config.error_control,
      config.binary_path.empty() ? nullptr : config.binary_path.c_str(),
      nullptr, nullptr,
      config.dependencies.empty() ? nullptr : config.dependencies.data(),
      nullptr, nullptr,
      config.display_name.empty() ? nullptr : config.display_name.c_str());
  RecordResult("ChangeServiceConfig", changed ? 0 : win32::GetLastError());
  if (!changed) {
    PLOG(WARNING) << "Failed to change service config "
                  << base::UTF16ToUTF8(GetCurrentServiceName());
  }
  return changed;
}

// An empty description leaves the service untouched and counts as success.
bool InstallServiceWorkItemImpl::SetServiceDescription() {
  if (description_.empty()) return true;
  win32::SERVICE_DESCRIPTIONW info{const_cast<char16_t*>(description_.c_str())};
  const bool set = win32::ChangeServiceConfig2W(
      service_, win32::SERVICE_CONFIG_DESCRIPTION, &info);
  RecordResult("ChangeServiceConfig2", set ? 0 : win32::GetLastError());
  if (!set) {
    PLOG(WARNING) << "Failed to set service description: "
                  << base::UTF16ToUTF8(GetCurrentServiceName()) << ": "
                  << base::UTF16ToUTF8(description_);
  }
  return set;
}

// Creates the key if needed and stores |name| in the value named |service_name_|. Registry errors
// are copied into the last error so that PLOG reports them.
bool InstallServiceWorkItemImpl::SetServiceName(
    const std::u16string& name) const {
  base::win::RegistryKey key;
  win32::LONG result =
      key.Create(win32::HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                 win32::KEY_WOW64_32KEY | win32::KEY_SET_VALUE);
  if (result != 0) {
    win32::SetLastError(static_cast<win32::DWORD>(result));
    PLOG(ERROR) << "key.Open failed";
    return false;
  }
  result = key.WriteValue(service_name_.c_str(), name.c_str());
  if (result != 0) {
    win32::SetLastError(static_cast<win32::DWORD>(result));
    PLOG(ERROR) << "key.WriteValue failed";
    return false;
  }
  return true;
}

// Undoes the fallback's SetServiceName. Nothing to do if the fallback never ran; rewrite the old
// value if there was one; otherwise delete the value, so the base name applies again.
bool InstallServiceWorkItemImpl::RestoreRecordedName() const {
  if (!recorded_name_before_) return true;
  if (*recorded_name_before_) return SetServiceName(**recorded_name_before_);
  return DeleteRegistryValue(win32::HKEY_LOCAL_MACHINE, registry_path_,
                             win32::KEY_WOW64_32KEY, service_name_);
}

// Null yields false. A non-null handle is always closed, and a service already marked for deletion
// counts as deleted.
bool InstallServiceWorkItemImpl::DeleteServiceByHandle(
    win32::SC_HANDLE service) const {
  if (!service) return false;
  bool deleted = win32::DeleteService(service);
  if (deleted) {
    RecordResult("DeleteService", 0);
  } else {
    const win32::DWORD error = win32::GetLastError();
    PLOG(WARNING) << "DeleteService failed "
                  << base::UTF16ToUTF8(GetCurrentServiceName());
    RecordResult("DeleteService", error);
    deleted = error == win32::ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  win32::CloseServiceHandle(service);
  return deleted;
}

// The caller takes over the handle and must close or delete it.
win32::SC_HANDLE InstallServiceWorkItemImpl::TakeService() {
  return std::exchange(service_, nullptr);
}

// Closing the old handle first keeps at most one service handle held.
void InstallServiceWorkItemImpl::ResetService(win32::SC_HANDLE service) {
  if (service_) win32::CloseServiceHandle(service_);
  service_ = service;
}

// Queues all registry changes on the work item list and runs them in one Do; the list's own
// rollback undoes them.
bool InstallServiceWorkItemImpl::InstallComService() {
  WorkItemList* list = com_registration_work_items_.get();
  const win32::HKEY root = win32::HKEY_LOCAL_MACHINE;
  for (const win32::GUID& iid : legacy_iids_) {
    // An all-zero id would name the null interface's key, which is not
    // ours to delete.
    if (IsAllZero(iid)) continue;
    const std::u16string guid = base::win::WStringFromGuid(iid);
    // Legacy interfaces are removed from both registry views, along with the TypeLib key under the
    // same GUID.
    list->AddDeleteRegKeyWorkItem(root, kInterfacePrefix + guid,
                                  win32::KEY_WOW64_32KEY);
    list->AddDeleteRegKeyWorkItem(root, kInterfacePrefix + guid,
                                  win32::KEY_WOW64_64KEY);
    list->AddDeleteRegKeyWorkItem(root, kTypeLibPrefix + guid, 0);
  }

  // Read after the service step, so after a fallback "LocalService" names the freshly named
  // service.
  const std::u16string service_name = GetCurrentServiceName();
  const std::u16string parameters =
      com_service_cmd_line_args_.GetArgumentsString();
  for (const win32::GUID& clsid : clsids_) {
    const std::u16string guid = base::win::WStringFromGuid(clsid);
    const std::u16string clsid_key = kClsidPrefix + guid;
    const std::u16string appid_key = kAppIdPrefix + guid;
    list->AddCreateRegKeyWorkItem(root, clsid_key, 0);
    list->AddSetRegStringValueWorkItem(root, clsid_key, 0, u"AppID", guid,
                                       true);
    list->AddCreateRegKeyWorkItem(root, appid_key, 0);
    list->AddSetRegStringValueWorkItem(root, appid_key, 0, u"LocalService",
                                       service_name, true);
    // Parameters left by an earlier install are removed when no arguments are given.
    if (!parameters.empty()) {
      list->AddSetRegStringValueWorkItem(
          root, appid_key, 0, u"ServiceParameters", parameters, true);
    } else {
      list->AddDeleteRegValueWorkItem(root, appid_key, 0, u"ServiceParameters");
    }
  }

  // Both platform entries of each type library point at the service program.
  const std::u16string program = service_cmd_line_.GetProgram().value();
  for (const win32::GUID& iid : iids_) {
    const std::u16string guid = base::win::WStringFromGuid(iid);
    const std::u16string interface_key = kInterfacePrefix + guid;
    const std::u16string typelib_key = kTypeLibPrefix + guid;
    // Each interface is written to both registry views, with the universal marshaler as its proxy
    // stub and a type library under the interface's own GUID, version 1.0.
    for (const win32::DWORD view :
         {win32::KEY_WOW64_32KEY, win32::KEY_WOW64_64KEY}) {
      list->AddCreateRegKeyWorkItem(root, interface_key + u"\\ProxyStubClsid32",
                                    view);
      list->AddSetRegStringValueWorkItem(root,
                                         interface_key + u"\\ProxyStubClsid32",
                                         view, u"", kUniversalMarshaler, true);
      list->AddCreateRegKeyWorkItem(root, interface_key + u"\\TypeLib", view);
      list->AddSetRegStringValueWorkItem(root, interface_key + u"\\TypeLib",
                                         view, u"", guid, true);
      list->AddSetRegStringValueWorkItem(root, interface_key + u"\\TypeLib",
                                         view, u"Version", u"1.0", true);
      list->AddSetRegStringValueWorkItem(root, interface_key, view, u"",
                                         u"Interface " + guid, true);
    }
    for (const char16_t* platform : {u"win32", u"win64"}) {
      const std::u16string key = typelib_key + u"\\1.0\\0\\" + platform;
      list->AddCreateRegKeyWorkItem(root, key, 0);
      list->AddSetRegStringValueWorkItem(root, key, 0, u"", program, true);
    }
    list->AddSetRegStringValueWorkItem(root, typelib_key + u"\\1.0", 0, u"",
                                       u"TypeLib for Interface " + guid, true);
  }
  return list->Do();
}

// Undoes the COM registration first, then takes one path chosen by the flags DoImpl set: restore
// an in-place change, undo a fallback that created nothing, or delete the new service and restore
// or re-create the old one.
bool InstallServiceWorkItemImpl::RollbackImpl() {
  com_registration_work_items_->Rollback();
  bool complete = com_registration_work_items_->rollback_complete();

  // An in-place upgrade never renames or creates a service, so restoring the original
  // configuration is the whole undo.
  if (rollback_existing_service_) {
    if (!ChangeServiceConfig(original_service_config_)) {
      PLOG(ERROR) << "Failed to restore the configuration of service "
                  << base::UTF16ToUTF8(GetCurrentServiceName());
      complete = false;
    }
    return complete;
  }
  if (!rollback_new_service_) {
    // A fallback that created nothing may still have stored a new name.
    if (recorded_name_before_ && !RestoreRecordedName()) {
      PLOG(ERROR) << "Failed to restore service name to "
                  << base::UTF16ToUTF8(original_service_name_);
      complete = false;
    }
    return complete;
  }

  // Deletes the service this item created.
  if (!DeleteServiceByHandle(TakeService())) complete = false;
  // An empty original name means the fallback never ran, so there is no old service to restore.
  if (original_service_name_.empty()) return complete;
  if (original_service_still_exists_) {
    if (!RestoreRecordedName()) {
      PLOG(ERROR) << "Failed to restore service name to "
                  << base::UTF16ToUTF8(original_service_name_);
      complete = false;
    }
    return complete;
  }
  // The old service was deleted; only a configuration that was actually
  // read can bring it back. Its own name is used when it is free again.
  if (!original_service_config_.is_valid) return false;
  // The old description is not read back; the product's own is the one its
  // older service carried.
  if (RestoreRecordedName() && CreateService(original_service_config_)) {
    // The name is restored first, so CreateService re-created the old service under it. A failed
    // description only marks the rollback incomplete, and the handle is released because nothing
    // else uses it.
    if (!SetServiceDescription()) complete = false;
    ResetService(nullptr);
    return complete;
  }
  // Under a fresh name the product still has its service, but the machine
  // is not as it was.
  LOG(ERROR) << "Failed to re-create service "
             << base::UTF16ToUTF8(original_service_name_);
  // Re-creates the old configuration under another fresh name; the result stays false either way.
  if (!SetServiceName(GenerateUniqueServiceName())) {
    PLOG(ERROR) << "Failed to create and set unique service name";
  }
  if (CreateService(original_service_config_)) {
    SetServiceDescription();
    ResetService(nullptr);
  }
  return false;
}

// Registration keys are deleted before the service step and stay deleted even if that step fails.
// The SCM is opened with connect rights only, while OpenService asks for kServiceAccess.
bool InstallServiceWorkItemImpl::DeleteServiceImpl() {
  const win32::HKEY root = win32::HKEY_LOCAL_MACHINE;
  for (const win32::GUID& clsid : clsids_) {
    const std::u16string guid = base::win::WStringFromGuid(clsid);
    DeleteRegistryKey(root, kClsidPrefix + guid, 0);
    DeleteRegistryKey(root, kAppIdPrefix + guid, 0);
  }
  for (const win32::GUID& iid : iids_) {
    const std::u16string guid = base::win::WStringFromGuid(iid);
    DeleteRegistryKey(root, kInterfacePrefix + guid, win32::KEY_WOW64_32KEY);
    DeleteRegistryKey(root, kInterfacePrefix + guid, win32::KEY_WOW64_64KEY);
    DeleteRegistryKey(root, kTypeLibPrefix + guid, 0);
  }

  scm_ = win32::OpenSCManagerW(nullptr, nullptr, win32::SC_MANAGER_CONNECT);
  RecordResult("OpenSCManager", scm_ ? 0 : win32::GetLastError());
  if (!scm_) return false;
  // Failing to open or delete the service returns false and leaves the recorded name untouched.
  if (!OpenService()) return false;
  if (!DeleteServiceByHandle(TakeService())) return false;

  base::win::RegistryKey key;
  win32::LONG result = key.Open(root, registry_path_.c_str(),
                                win32::KEY_WOW64_32KEY | win32::KEY_SET_VALUE);
  // A missing key or value means no name was recorded, which counts as success.
  if (result != 0) {
    return result == win32::ERROR_FILE_NOT_FOUND ||
           result == win32::ERROR_PATH_NOT_FOUND;
  }
  result = key.DeleteValue(service_name_.c_str());
  return result == 0 || result == win32::ERROR_FILE_NOT_FOUND ||
         result == win32::ERROR_PATH_NOT_FOUND;
}

}  // namespace installer
