/*
 * Resolves the product's path keys for the path service. PathProvider maps each key to a base
 * location and appends fixed names, then applies the key's creation or existence rule before
 * writing the result. A base location is another path service key, a shell folder query, or the
 * default user data directory. Every helper returns false without touching its output, so any
 * failure leaves the caller's result as it was. Keys built through the path service from
 * DIR_USER_DATA follow an override of it; keys built from GetDefaultUserData stay under local
 * application data. RegisterBrowserPathProvider must run before the path service is asked for any
 * of these keys.
 */
#include "common/lumora_paths.h"

#include <string>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/threading/thread_restrictions.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "win32/ole32/task_memory.h"
#include "win32/shell32/known_folders.h"

namespace lumora {

namespace {

// The last name of both the local and the roaming user data directories.
constexpr char16_t kUserDataDirname[] = u"User Data";
// Names of directories nothing in the set-up reads; the browser owns them.
constexpr char16_t kPushMessagingStoreDirname[] = u"Push Messaging Store";
constexpr char16_t kPredictionModelsDirname[] = u"Prediction Models";

// A negative HRESULT counts as failure and leaves |result| alone; on success the folder text fills
// a MAX_PATH buffer.
bool GetShellFolder(int csidl, base::FilePath* result) {
  char16_t buffer[win32::MAX_PATH];
  if (win32::SHGetFolderPathW(nullptr, csidl, nullptr,
                              win32::SHGFP_TYPE_CURRENT, buffer) < 0) {
    return false;
  }
  *result = base::FilePath(buffer);
  return true;
}

bool GetDownloadsFolder(base::FilePath* result) {
  win32::LPWSTR text = nullptr;
  const win32::HRESULT hr =
      win32::SHGetKnownFolderPath(win32::FOLDERID_Downloads, 0, nullptr, &text);
  // Success needs both a non-negative HRESULT and a non-null string.
  const bool ok = hr >= 0 && text;
  if (ok) *result = base::FilePath(text);
  // The shell's string is released on both outcomes.
  win32::CoTaskMemFree(text);
  return ok;
}

// The product's user data directory below the application data folder of
// |base_key|, ignoring any override.
bool GetUserDataBelow(int base_key, base::FilePath* result) {
  base::FilePath app_data;
  if (!base::PathService::Get(base_key, &app_data)) return false;
  std::u16string product;
  installer::AppendProductPathName(
      installer::kInstallModes[installer::kPrimaryInstallModeIndex],
      /*include_suffix=*/true, &product);
  *result = app_data.Append(product).Append(kUserDataDirname);
  return true;
}

// Computed directly rather than through DIR_USER_DATA, so an override of that key never reaches
// callers of this function.
bool GetDefaultUserData(base::FilePath* result) {
  return GetUserDataBelow(base::LOCAL_APP_DATA_DIR, result);
}

// Asks the path service for |key|, so overrides and other providers apply. When DIR_USER_DATA is
// not overridden, this re-enters PathProvider's DIR_USER_DATA case, which creates that directory
// as a side effect.
bool GetBelowKey(int key, std::u16string_view name, base::FilePath* result) {
  base::FilePath dir;
  if (!base::PathService::Get(key, &dir)) return false;
  *result = dir.Append(name);
  return true;
}

}  // namespace

bool PathProvider(int key, base::FilePath* result) {
  // Handled before the range check because it equals PATH_START, which the check below rejects.
  // Forwarding to the path service lets an override of DIR_USER_DATA show through.
  if (key == DIR_CURRENT_USER_DATA) {
    return base::PathService::Get(DIR_USER_DATA, result);
  }
  // Keys outside the product's range and PATH_RESERVED fail here, for example 999, 1029 and
  // PATH_END.
  if (key <= DIR_CURRENT_USER_DATA || key >= PATH_RESERVED) return false;

  base::FilePath cur;
  // The switch only picks the path; these two flags are applied after it, in the same way for
  // every key.
  bool create = false;
  bool must_exist = false;
  switch (key) {
  case DIR_USER_DATA:
    if (!GetDefaultUserData(&cur)) return false;
    create = true;
    break;
  case DIR_USER_DATA_LOOKUP:
    // Where the user data directory is, without making it exist: the
    // override when there is one, else the default computed afresh.
    if (base::PathService::IsOverridden(DIR_USER_DATA)) {
      if (!base::PathService::Get(DIR_USER_DATA, &cur)) return false;
    } else if (!GetDefaultUserData(&cur)) {
      return false;
    }
    break;
  // Built from the default, not the path service, so crash dumps stay under local application data
  // even when DIR_USER_DATA is overridden.
  case DIR_CRASH_DUMPS:
    if (!GetDefaultUserData(&cur)) return false;
    cur = cur.Append(u"Crashpad");
    create = true;
    break;
  // Goes through the path service, so it moves with an override of DIR_USER_DATA.
  case DIR_LOCAL_TRACES:
    if (!GetBelowKey(DIR_USER_DATA, u"Local Traces", &cur)) return false;
    create = true;
    break;
  case DIR_DIAGNOSTICS:
    if (!GetDefaultUserData(&cur)) return false;
    cur = cur.Append(u"Diagnostics");
    break;
  case DIR_ROAMING_USER_DATA:
    if (!GetUserDataBelow(base::ROAMING_APP_DATA_DIR, &cur)) return false;
    create = true;
    break;
  case DIR_RESOURCES:
    if (!GetBelowKey(base::ASSETS_DIR, u"resources", &cur)) return false;
    break;
  case DIR_DICTIONARIES:
    if (!GetBelowKey(base::EXE_DIR, u"Dictionaries", &cur)) return false;
    create = true;
    break;
  case DIR_USER_DOCUMENTS:
    if (!GetShellFolder(win32::CSIDL_PERSONAL, &cur)) return false;
    create = true;
    break;
  case DIR_USER_MUSIC:
    if (!GetShellFolder(win32::CSIDL_MYMUSIC, &cur)) return false;
    break;
  case DIR_USER_PICTURES:
    if (!GetShellFolder(win32::CSIDL_MYPICTURES, &cur)) return false;
    break;
  case DIR_USER_VIDEOS:
    if (!GetShellFolder(win32::CSIDL_MYVIDEO, &cur)) return false;
    break;
  case DIR_DOCUMENTS_DOWNLOADS:
    if (!GetShellFolder(win32::CSIDL_PERSONAL, &cur)) return false;
    cur = cur.Append(u"Downloads");
    break;
  case DIR_DEFAULT_DOWNLOADS:
    if (!GetDownloadsFolder(&cur)) {
      // The fallback returns straight from the recursive call, so the create and existence steps
      // below are skipped for this key.
      return lumora::PathProvider(DIR_DOCUMENTS_DOWNLOADS, result);
    }
    break;
  case DIR_BUNDLED_ASSETS:
    if (!base::PathService::Get(base::ASSETS_DIR, &cur)) return false;
    break;
  case DIR_EXTENSIONS:
    if (!GetBelowKey(base::MODULE_DIR, u"extensions", &cur)) return false;
    create = true;
    break;
  case FILE_LOCAL_STATE:
    if (!GetBelowKey(DIR_USER_DATA, u"Local State", &cur)) return false;
    break;
  case FILE_SCRIPT_LOG:
    if (!GetBelowKey(DIR_USER_DATA, u"script.log", &cur)) return false;
    break;
  case DIR_BUNDLED_CDM:
    if (!GetBelowKey(base::ASSETS_DIR, u"TremolinCdm", &cur)) return false;
    break;
  case DIR_COMPONENT_UPDATED_CDM:
    if (!GetBelowKey(DIR_USER_DATA, u"TremolinCdm", &cur)) return false;
    break;
  case FILE_COMPONENT_CDM_HINT:
    // This key sits two lookups deep: it needs DIR_COMPONENT_UPDATED_CDM, which in turn needs
    // DIR_USER_DATA.
    if (!GetBelowKey(DIR_COMPONENT_UPDATED_CDM,
                     u"latest-component-updated-tremolin-cdm", &cur)) {
      return false;
    }
    break;
  case FILE_RESOURCES_PACK:
  // Both keys resolve to the same file.
  case FILE_DEV_UI_RESOURCES_PACK:
    if (!GetBelowKey(base::ASSETS_DIR, u"resources.pak", &cur)) return false;
    break;
  case DIR_PUSH_MESSAGING_STORE:
    if (!GetBelowKey(DIR_USER_DATA, kPushMessagingStoreDirname, &cur)) {
      return false;
    }
    break;
  case DIR_TEST_DATA:
    if (!GetBelowKey(base::OUT_TEST_DATA_DIR, u"test_data", &cur)) {
      return false;
    }
    must_exist = true;
    break;
  case DIR_SOURCE_TEST_DATA:
    if (!base::PathService::Get(base::SOURCE_ROOT_DIR, &cur)) {
      return false;
    }
    cur = cur.Append(u"lumora").Append(u"test").Append(u"data");
    must_exist = true;
    break;
  case DIR_SOURCE_TEST_TOOLS:
    if (!base::PathService::Get(base::SOURCE_ROOT_DIR, &cur)) {
      return false;
    }
    cur = cur.Append(u"lumora").Append(u"tools").Append(u"test");
    must_exist = true;
    break;
  case DIR_PREDICTION_MODELS:
    if (!GetBelowKey(DIR_USER_DATA, kPredictionModelsDirname, &cur)) {
      return false;
    }
    create = true;
    break;
  default:
    return false;
  }

  // Keys that require existence fail here without creating anything.
  if (must_exist && !base::PathExists(cur)) return false;
  // Lets the existence check and creation below do blocking file I/O on threads that otherwise
  // forbid it, until the function returns.
  base::ScopedAllowBlocking allow_blocking;
  // An existing directory is left as is; a failed creation returns false with |result| untouched.
  if (create && !base::PathExists(cur) && !base::CreateDirectory(cur)) {
    return false;
  }
  *result = cur;
  return true;
}

void RegisterBrowserPathProvider() {
  // Keys in this range that the switch does not list come back false from the provider.
  base::PathService::RegisterProvider(PathProvider, PATH_START, PATH_END);
}

}  // namespace lumora
