/*
 * Asks the system's overlay filter to store the language packs of an installed version compressed
 * with LZX. The two needed entry points are resolved from wofutil.dll once per process into a
 * shared table. Every public call triggers that resolution first and does nothing when the table
 * is empty. AddWofCompressLocalesWorkItem wraps CompressLocaleFiles in a callback work item that
 * ignores failure and has an empty undo, so compression neither fails nor rolls back the install
 * list.
 */
#include "installer/setup/locale_compression.h"

#include <mutex>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/native_library.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/types.h"

namespace installer {

namespace {

using WofIsExternalFileFunction = win32::HRESULT (*)(win32::LPCWSTR,
                                                     win32::BOOL*,
                                                     win32::ULONG*, void*,
                                                     win32::ULONG*);
using WofSetFileDataLocationFunction = win32::HRESULT (*)(win32::HANDLE,
                                                          win32::ULONG,
                                                          const void*,
                                                          win32::ULONG);

constexpr win32::ULONG kFileProvider = 2;
constexpr win32::ULONG kLzxAlgorithm = 1;

// The file provider's compression record: algorithm, then flags.
struct FileProviderInfo {
  win32::ULONG algorithm;
  win32::ULONG flags;
};
// The system receives exactly two 32-bit fields, and the assert keeps a field change or padding
// from altering the size passed along with the record.
static_assert(sizeof(FileProviderInfo) == 8);

struct WofFunctions {
  WofIsExternalFileFunction is_external_file = nullptr;
  WofSetFileDataLocationFunction set_file_data_location = nullptr;
};

// Kept on the heap because a std::once_flag cannot be reset or reassigned;
// ResetWofFunctionsForTesting swaps in a new one instead.
std::once_flag* g_load_once = new std::once_flag;
WofFunctions g_wof;

void DoLoadWofFunctions() {
  // Cleared first so every early return leaves the table empty rather than holding earlier
  // entries.
  g_wof = WofFunctions();
  // A pinned library stays loaded for the whole process, so the stored function pointers stay
  // usable.
  base::NativeLibrary library = base::PinSystemLibrary(u"wofutil.dll");
  if (!library) return;
  auto* is_external = reinterpret_cast<WofIsExternalFileFunction>(
      base::GetFunctionPointerFromNativeLibrary(library, "WofIsExternalFile"));
  auto* set_location = reinterpret_cast<WofSetFileDataLocationFunction>(
      base::GetFunctionPointerFromNativeLibrary(library,
                                                "WofSetFileDataLocation"));
  // One without the other is of no use.
  if (is_external && set_location) g_wof = {is_external, set_location};
}

bool CompressLocalesCallback(const base::FilePath& version_dir,
                             const CallbackWorkItem&) {
  return CompressLocaleFiles(version_dir);
}

void NoRollback(const CallbackWorkItem&) {}

}  // namespace

void LoadWofFunctions() { std::call_once(*g_load_once, &DoLoadWofFunctions); }

void AddWofCompressLocalesWorkItem(const base::FilePath& version_dir,
                                   WorkItemList* list) {
  LoadWofFunctions();
  // One pointer is enough to check, because DoLoadWofFunctions stores both or neither.
  if (!g_wof.is_external_file) return;
  WorkItem* item = list->AddCallbackWorkItem(
      base::BindOnce(&CompressLocalesCallback, version_dir),
      base::BindOnce(&NoRollback));
  item->set_ignore_failure(true);
  item->set_rollback_enabled(false);
}

bool CompressLocaleFiles(const base::FilePath& version_dir) {
  LoadWofFunctions();
  // Without the functions there is nothing to do, and that counts as success.
  if (!g_wof.is_external_file) return true;
  base::FileEnumerator files(version_dir.Append(u"Locales"),
                             /*recursive=*/false,
                             base::FileEnumerator::TYPE_FILES, u"*.pak");
  // The enumeration is not recursive, so packs in subfolders of Locales are left alone. A missing
  // Locales folder yields an empty path at once, and the loop ends.
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    win32::BOOL is_external = win32::FALSE;
    win32::ULONG provider = 0;
    const win32::HRESULT hr = g_wof.is_external_file(
        path.value().c_str(), &is_external, &provider, nullptr, nullptr);
    // Only files the file provider already holds are skipped. A failed query, or a file held by
    // another provider, still gets a compression request.
    if (hr >= 0 && is_external && provider == kFileProvider) continue;

    // No data access: the request changes how the file is stored, not what
    // it holds.
    base::File file(path, base::File::FLAG_OPEN_EXISTING);
    // A file that cannot be opened is skipped rather than treated as an error.
    if (!file.IsValid()) continue;
    const FileProviderInfo info = {kLzxAlgorithm, 0};
    // The result is ignored: a refused request leaves that file as it was, and the loop goes on.
    g_wof.set_file_data_location(file.GetPlatformFile(), kFileProvider, &info,
                                 sizeof(info));
  }
  return true;
}

void ResetWofFunctionsForTesting() {
  delete g_load_once;
  // A fresh flag lets the next LoadWofFunctions resolve the entry points again.
  g_load_once = new std::once_flag;
  g_wof = WofFunctions();
}

}  // namespace installer
