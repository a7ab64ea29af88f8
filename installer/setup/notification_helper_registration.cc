/*
 * Builds the work items that re-register the toast activator COM class with the notification
 * helper as its local server, and asks COM whether that class is currently registered. The list
 * first deletes the class key in both the 32-bit and 64-bit registry views. It then runs the
 * probe, creates the LocalServer32 subkey, and writes its default and ServerExecutable values.
 */
#include "installer/setup/notification_helper_registration.h"

#include <cstdio>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "installer/product/install_details.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/ole32/com.h"

namespace installer {

namespace {

// Do step of the callback item. A false answer would fail the item, but the item is marked to
// ignore failure, so in practice it only logs.
bool ProbeOnDo(const win32::GUID& clsid, const CallbackWorkItem&) {
  return ProbeComClassUnregistered(clsid);
}

// Rollback step: probes again and discards the answer.
void ProbeOnRollback(const win32::GUID& clsid, const CallbackWorkItem&) {
  ProbeComClassUnregistered(clsid);
}

}  // namespace

bool ProbeComClassUnregistered(const win32::GUID& clsid) {
  void* object = nullptr;
  const win32::HRESULT hr = win32::CoCreateInstance(
      clsid, nullptr, win32::CLSCTX_LOCAL_SERVER, win32::IID_IUnknown, &object);
  // Every result except class-not-registered is logged, success included. For example, hr
  // 0x80080005 prints as "80080005": eight digits plus the terminator fill text[9].
  if (hr != win32::REGDB_E_CLASSNOTREG) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(hr));
    LOG(ERROR) << "Unexpected result creating NotificationActivator; hr=0x"
               << text;
  }
  // A created object is released at once; the probe needs only the HRESULT.
  if (object) static_cast<win32::IUnknown*>(object)->Release();
  return hr == win32::REGDB_E_CLASSNOTREG;
}

void AddNotificationHelperWorkItems(
    win32::HKEY root, const base::FilePath& notification_helper_path,
    WorkItemList* list) {
  // An empty path adds no items, so the caller's list still runs and succeeds without touching the
  // registration.
  if (notification_helper_path.empty()) {
    LOG(ERROR) << "The path to notification_helper.exe is invalid.";
    return;
  }
  const std::u16string class_key = InstallUtil::GetClsidKeyPath();
  if (class_key.empty()) {
    LOG(ERROR) << "Cannot retrieve the toast activator registry path";
    return;
  }

  // An earlier version may have registered the class in either view.
  list->AddDeleteRegKeyWorkItem(root, class_key, win32::KEY_WOW64_32KEY);
  list->AddDeleteRegKeyWorkItem(root, class_key, win32::KEY_WOW64_64KEY);

  // Copied by value into both bound callbacks.
  const win32::GUID clsid = *InstallModeToastActivatorClsid();
  list->AddCallbackWorkItem(base::BindOnce(&ProbeOnDo, clsid),
                            base::BindOnce(&ProbeOnRollback, clsid))
      ->set_ignore_failure(true);

  const std::u16string server_key = class_key + u"\\LocalServer32";
  const std::u16string& path = notification_helper_path.value();
  list->AddCreateRegKeyWorkItem(root, server_key, /*wow64_access=*/0);
  // The default value quotes the path so that one with spaces, such as a path under Program Files,
  // names a single program. ServerExecutable holds the path bare.
  list->AddSetRegStringValueWorkItem(root, server_key, 0, u"",
                                     u"\"" + path + u"\"", /*overwrite=*/true);
  list->AddSetRegStringValueWorkItem(root, server_key, 0, u"ServerExecutable",
                                     path, /*overwrite=*/true);
}

}  // namespace installer
