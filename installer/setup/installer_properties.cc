/*
 * Rewrites the version, estimated size and install date recorded for an MSI-installed product. The
 * values live in its Windows Installer InstallProperties key and in its Uninstall key in both
 * registry views. Only values already present are replaced, except that a size of 0 removes
 * EstimatedSize. WaitForMsiMutexAndOverwriteProperties first tries to take the Windows Installer
 * execute mutex, and it signals and closes the caller's start-up event before any wait or write.
 * Results are Windows error codes, with ERROR_SUCCESS when the update counts as done.
 */
#include "installer/setup/installer_properties.h"

#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "installer/util/install_util.h"
#include "win32/advapi32/access_rights.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"

namespace installer {

namespace {

constexpr char16_t kDisplayVersion[] = u"DisplayVersion";
constexpr char16_t kEstimatedSize[] = u"EstimatedSize";
constexpr char16_t kInstallDate[] = u"InstallDate";

std::string Utf8(const std::u16string& text) { return base::WideToUTF8(text); }

std::u16string InstallPropertiesKeyPath(const std::u16string& product_id) {
  return u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData"
         u"\\S-1-5-18\\Products\\" +
         InstallUtil::GetMsiProductPackedGuid(product_id) +
         u"\\InstallProperties";
}

std::u16string UninstallKeyPath(const std::u16string& product_id) {
  // The product id is wrapped in braces here but passed bare to the packed-GUID helper above.
  return u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" +
         product_id + u"}";
}

// Replaces one string value that exists; its error, or 0.
win32::LONG OverwriteString(base::win::RegistryKey& key,
                            const std::u16string& key_path,
                            const char16_t* name, const std::u16string& data) {
  std::u16string old_value;
  // Reading first makes this a replacement only: a missing value is logged, its read error is
  // returned, and nothing is created.
  win32::LONG result = key.ReadValue(name, &old_value);
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to set " << Utf8(name) << ": " << Utf8(name)
               << " not found under " << Utf8(key_path);
    return result;
  }
  result = key.WriteValue(name, data.c_str());
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to set " << Utf8(name) << ": " << Utf8(name)
               << " could not be written under " << Utf8(key_path);
    return result;
  }
  VLOG(1) << "Set " << Utf8(name) << " at " << Utf8(key_path) << " to "
          << Utf8(data) << " from " << Utf8(old_value);
  return result;
}

win32::LONG OverwriteSize(base::win::RegistryKey& key,
                          const std::u16string& key_path, uint32_t size_kib) {
  const std::string name = Utf8(kEstimatedSize);
  win32::DWORD old_value = 0;
  // Read first, as for strings, so a missing EstimatedSize is never created, not even by a nonzero
  // size.
  win32::LONG result = key.ReadValueDW(kEstimatedSize, &old_value);
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to set " << name << ": " << name
               << " not found under " << Utf8(key_path);
    return result;
  }
  // A size of 0 removes the value instead of writing 0.
  if (size_kib == 0) {
    result = key.DeleteValue(kEstimatedSize);
    if (result != win32::ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to delete " << name << ": " << name
                 << " could not be deleted under " << Utf8(key_path);
    } else {
      VLOG(1) << "Deleted " << name << " at " << Utf8(key_path);
    }
    return result;
  }
  result = key.WriteValue(kEstimatedSize, win32::DWORD{size_kib});
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to set " << name << ": " << name
               << " could not be written under " << Utf8(key_path);
    return result;
  }
  VLOG(1) << "Set " << name << " at " << Utf8(key_path) << " to " << size_kib
          << " from " << old_value;
  return result;
}

}  // namespace

win32::DWORD SetInstallerPropertyValues(const std::u16string& key_path,
                                        win32::REGSAM view,
                                        const std::u16string& version,
                                        uint32_t size_kib) {
  base::win::RegistryKey key;
  const win32::LONG open_result =
      key.Open(win32::HKEY_LOCAL_MACHINE, key_path.c_str(),
               view | win32::KEY_QUERY_VALUE | win32::KEY_SET_VALUE);
  // A key missing from one view is expected, so it is logged at verbose level only; its open error
  // is still returned.
  if (open_result != win32::ERROR_SUCCESS) {
    VLOG(1) << "Skipping installer properties update because registry key "
            << Utf8(key_path) << " does not exist in "
            << (view == win32::KEY_WOW64_32KEY ? "32" : "64") << "bit hive";
    return static_cast<win32::DWORD>(open_result);
  }
  // All three values are attempted even when an earlier one fails, so one missing value does not
  // stop the others.
  const win32::LONG version_result =
      OverwriteString(key, key_path, kDisplayVersion, version);
  const win32::LONG size_result = OverwriteSize(key, key_path, size_kib);
  const win32::LONG date_result = OverwriteString(
      key, key_path, kInstallDate, InstallUtil::GetCurrentDate());
  // The first failure in the order version, size, date is the one returned.
  for (win32::LONG result : {version_result, size_result, date_result}) {
    if (result != win32::ERROR_SUCCESS)
      return static_cast<win32::DWORD>(result);
  }
  return win32::ERROR_SUCCESS;
}

win32::DWORD OverwriteInstallerProperties(const std::u16string& product_id,
                                          const std::u16string& version,
                                          uint32_t size_kib) {
  const win32::DWORD properties_result =
      SetInstallerPropertyValues(InstallPropertiesKeyPath(product_id),
                                 win32::KEY_WOW64_64KEY, version, size_kib);
  const std::u16string uninstall = UninstallKeyPath(product_id);
  const win32::DWORD uninstall_64_result = SetInstallerPropertyValues(
      uninstall, win32::KEY_WOW64_64KEY, version, size_kib);
  const win32::DWORD uninstall_32_result = SetInstallerPropertyValues(
      uninstall, win32::KEY_WOW64_32KEY, version, size_kib);
  // All three keys are written before any result is looked at, and an InstallProperties failure
  // takes precedence. For example, if InstallProperties succeeds, the 64-bit Uninstall key is
  // missing and the 32-bit one is written, the result is ERROR_SUCCESS. If both views fail, the
  // 32-bit error is returned.
  if (properties_result != win32::ERROR_SUCCESS) return properties_result;
  // The Uninstall key counts as updated when either view worked.
  return uninstall_64_result == win32::ERROR_SUCCESS ? win32::ERROR_SUCCESS
                                                     : uninstall_32_result;
}

void SignalAndCloseEvent(base::win::ScopedHandle* event) {
  // SetEvent is attempted only on a valid handle.
  if (event->IsValid() && !win32::SetEvent(event->Get())) {
    const win32::DWORD error = win32::GetLastError();
    // ERROR_INVALID_HANDLE is not dumped. Any other failure produces a dump without crashing,
    // limited to one a day from this place.
    if (error != win32::ERROR_INVALID_HANDLE)
      base::debug::DumpWithoutCrashing(FROM_HERE, base::Days(1));
    // Whatever the handle is, it is not an event this process can use.
    (void)event->Take();
  }
  // After a failed SetEvent the handle was released without being closed, so only a handle that
  // was signalled is closed here. Either way the event is invalid on return.
  if (event->IsValid()) event->Close();
}

win32::DWORD WaitForMsiMutexAndOverwriteProperties(
    base::win::ScopedHandle* startup_event, const std::u16string& product_id,
    const std::u16string& version, uint32_t size_kib) {
  win32::DWORD result = win32::ERROR_SUCCESS;
  const win32::HANDLE mutex = win32::OpenMutexW(
      win32::SYNCHRONIZE, /*inherit=*/0, kMsiExecuteMutexName);
  // When the mutex cannot be opened, the event is signalled and the properties are written at
  // once.
  if (!mutex) {
    PLOG(ERROR) << "Overwriting installer properties immediately after "
                   "failing to open the MSI mutex";
    SignalAndCloseEvent(startup_event);
    result = OverwriteInstallerProperties(product_id, version, size_kib);
  } else {
    VLOG(1) << "Blocking to acquire MSI mutex.";
    // Priority is raised before the event is signalled and the wait begins. raised records whether
    // the raise took effect, so priority is lowered again only in that case.
    const bool raised = win32::SetPriorityClass(win32::GetCurrentProcess(),
                                                win32::REALTIME_PRIORITY_CLASS);
    SignalAndCloseEvent(startup_event);
    const win32::DWORD wait =
        win32::WaitForSingleObject(mutex, win32::INFINITE);
    // A wait that ends on an abandoned mutex still leaves this thread owning it, so both results
    // lead to the write and the release.
    if (wait == win32::WAIT_OBJECT_0 || wait == win32::WAIT_ABANDONED_0) {
      VLOG(1) << "Acquired MSI mutex; overwriting installer properties.";
      result = OverwriteInstallerProperties(product_id, version, size_kib);
      if (raised) {
        win32::SetPriorityClass(win32::GetCurrentProcess(),
                                win32::NORMAL_PRIORITY_CLASS);
      }
      win32::ReleaseMutex(mutex);
    } else {
      // On any other wait result the mutex is not owned and so is not released; the write is tried
      // anyway after a fixed 10-second pause.
      PLOG(ERROR) << "Overwriting installer properties in 10s after failing "
                     "to wait for the MSI mutex";
      base::PlatformThread::Sleep(base::Seconds(10));
      result = OverwriteInstallerProperties(product_id, version, size_kib);
      if (raised) {
        win32::SetPriorityClass(win32::GetCurrentProcess(),
                                win32::NORMAL_PRIORITY_CLASS);
      }
    }
    // Closed after either branch of the wait, whether or not the mutex was owned.
    win32::CloseHandle(mutex);
  }
  if (startup_event->IsValid()) startup_event->Close();
  return result;
}

}  // namespace installer
