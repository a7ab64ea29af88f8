/*
 * Maps code addresses to modules and caches what it finds. A lookup first searches the cached
 * non-native modules, then the cached native ones. If neither holds the address, it asks the
 * platform's loader for the module holding it, then an auxiliary provider if one is set, and keeps
 * any result in the native set. A loader module holds a reference on its module, and takes its
 * build id and debug name from the image's debug record.
 */
#include "base/profiler/module_cache.h"

#include <algorithm>
#include <atomic>

#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/pe_image.h"
#include "base/win/win_util.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/process_memory.h"
#include "win32/kernel32/system_info.h"

namespace base {

namespace {

// A module of the platform's loader. It holds a reference on the module,
// released when it is destroyed.
class LoadedModule : public ModuleCache::Module {
 public:
  LoadedModule(win32::HMODULE handle, const win32::MODULEINFO& info,
               std::string build_id, FilePath debug_base_name)
      : handle_(handle), info_(info), build_id_(std::move(build_id)),
        debug_base_name_(std::move(debug_base_name)) {}
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  // Drops the reference that GetModuleHandleExW added; it was taken without the unchanged-refcount
  // flag.
  ~LoadedModule() override { win32::FreeLibrary(handle_); }

  uintptr_t GetBaseAddress() const override {
    return reinterpret_cast<uintptr_t>(info_.lpBaseOfDll);
  }
  std::string GetBuildId() const override { return build_id_; }
  FilePath GetDebugBaseName() const override { return debug_base_name_; }
  size_t GetSize() const override { return info_.SizeOfImage; }
  bool IsNative() const override { return true; }

 private:
  win32::HMODULE handle_;
  win32::MODULEINFO info_;
  std::string build_id_;
  FilePath debug_base_name_;
};

struct ApplicationRange {
  uintptr_t lowest;
  uintptr_t highest;
};

const ApplicationRange& GetApplicationRange() {
  // The range is computed once, on first use, from the system's application address bounds.
  static const ApplicationRange range = [] {
    win32::SYSTEM_INFO info = {};
    win32::GetSystemInfo(&info);
    return ApplicationRange{
        reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress),
        reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress)};
  }();
  return range;
}

uintptr_t ModuleEnd(const ModuleCache::Module& module) {
  // The end is one past the last byte, so a module covers [base, end).
  return module.GetBaseAddress() + module.GetSize();
}

}  // namespace

std::string BuildIdFromDebugRecord(const win32::GUID& guid, uint32_t age) {
  std::u16string text = win::WStringFromGuid(guid);
  // Only braces and hyphens are removed, leaving the GUID's digits. The age follows in decimal, so
  // an age of 12 appends "12".
  std::erase_if(text,
                [](char16_t c) { return c == u'{' || c == u'}' || c == u'-'; });
  text += UintToWString(age);
  return WideToUTF8(text);
}

std::unique_ptr<const ModuleCache::Module>
CreateModuleForAddress(uintptr_t address) {
  const ApplicationRange& range = GetApplicationRange();
  // Addresses outside the application range are rejected before the loader is asked.
  if (address < range.lowest || address > range.highest) return nullptr;

  win32::HMODULE handle = nullptr;
  if (!win32::GetModuleHandleExW(win32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<win32::LPCWSTR>(address),
                                 &handle)) {
    return nullptr;
  }

  win32::MODULEINFO info = {};
  if (!win32::K32GetModuleInformation(win32::GetCurrentProcess(), handle, &info,
                                      sizeof(info))) {
    // The reference taken by GetModuleHandleExW is dropped, since no module will own it.
    win32::FreeLibrary(handle);
    return nullptr;
  }

  std::string build_id;
  FilePath debug_base_name;
  win32::GUID guid = {};
  uint32_t age = 0;
  const char* pdb_name = nullptr;
  size_t pdb_name_length = 0;
  const win::PEImage image(info.lpBaseOfDll, info.SizeOfImage);
  // Without a readable debug record the module is still returned, with an empty build id and debug
  // name.
  if (image.GetDebugId(&guid, &age, &pdb_name, &pdb_name_length)) {
    std::u16string wide_name;
    // A name that is not valid UTF-8 leaves the module without identity.
    if (UTF8ToWide(pdb_name, pdb_name_length, &wide_name)) {
      debug_base_name = FilePath(wide_name).BaseName();
      build_id = BuildIdFromDebugRecord(guid, age);
    }
  }
  return std::make_unique<LoadedModule>(handle, info, std::move(build_id),
                                        std::move(debug_base_name));
}

bool ModuleCache::ModuleAndAddressCompare::operator()(
    const std::unique_ptr<const Module>& a,
    const std::unique_ptr<const Module>& b) const {
  // Native modules are ordered by base address, so two modules with the same base count as one.
  return a->GetBaseAddress() < b->GetBaseAddress();
}

// A module compares below an address when it ends at or before it, and
// above it when it starts after it: the module holding the address is equal.
bool ModuleCache::ModuleAndAddressCompare::operator()(
    const std::unique_ptr<const Module>& a, uintptr_t address) const {
  // For example, a module at 0x1000 of size 0x1000 ends at 0x2000, so it is below address 0x2000
  // but not below 0x1FFF.
  return ModuleEnd(*a) <= address;
}

bool ModuleCache::ModuleAndAddressCompare::operator()(
    uintptr_t address, const std::unique_ptr<const Module>& b) const {
  // Together with the overload above, find on native_modules_ returns the module whose range holds
  // the address, as long as modules do not overlap.
  return address < b->GetBaseAddress();
}

ModuleCache::ModuleCache() = default;
ModuleCache::~ModuleCache() = default;

const ModuleCache::Module* ModuleCache::GetModuleForAddress(uintptr_t address) {
  if (const Module* cached = FindCachedModule(address)) return cached;
  std::unique_ptr<const Module> module = CreateModuleForAddress(address);
  // The auxiliary provider is asked only when the loader finds nothing.
  if (!module && auxiliary_module_provider_) {
    module = auxiliary_module_provider_->TryCreateModuleForAddress(address);
  }
  if (!module) return nullptr;
  // An equal base address keeps the module already in the set.
  return native_modules_.insert(std::move(module)).first->get();
}

const ModuleCache::Module*
ModuleCache::FindCachedModule(uintptr_t address) const {
  {
    AutoLock hold(non_native_lock_);
    // upper_bound finds the first module that ends after the address, and that module holds the
    // address only if it also starts at or before it. For example, with [0x1000,0x2000) and
    // [0x3000,0x4000), address 0x2800 finds the second module but lies below its base, so there is
    // no hit.
    auto it = std::upper_bound(
        non_native_modules_.begin(), non_native_modules_.end(), address,
        [](uintptr_t a, const std::unique_ptr<const Module>& module) {
          return a < ModuleEnd(*module);
        });
    if (it != non_native_modules_.end() && (*it)->GetBaseAddress() <= address)
      return it->get();
  }
  // This search is reached only when no non-native module holds the address, so a non-native
  // module wins over a native one covering the same address.
  auto it = native_modules_.find(address);
  return it == native_modules_.end() ? nullptr : it->get();
}

}  // namespace base
